#pragma once
// The abstract byte device the scanner protocol talks through. Every int result is 0 for
// success and 1 when the device is not open; other codes are the implementation's own.
#include <cstdint>

using BYTE = std::uint8_t;

class CBasicDevice {
public:
    virtual ~CBasicDevice() = default;
    virtual bool IsOpen() = 0;
    // Writes all len bytes; 0 only when the whole buffer went out.
    virtual int Write(const BYTE* buf, int len) = 0;
    virtual int WriteByte(BYTE b) = 0;
    // Reads exactly len bytes; 0 only when all arrived within the device's time-out.
    virtual int Read(void* buf, int len) = 0;
    virtual int ReadByte(BYTE* b) = 0;
    // Reads exactly *len bytes (in/out length); 0 only when all arrived.
    virtual int ReadBuffer(void* buf, int* len) = 0;
    virtual int ClearErrors() = 0;
    // Discards received, unread bytes.
    virtual int PurgeInput() = 0;
    // Discards bytes not yet sent.
    virtual int PurgeOutput() = 0;
};
