#pragma once
// A plain termios byte device on the slave side of a pty, so the protocol can be tested
// over a real terminal line against the emulator. A read times out when no byte has come
// for the time-out; a hang-up fails it.
#include <string>

#include "link/basic_device.h"

class PtyDevice : public CBasicDevice {
public:
    static constexpr int kFailed = 4;
    static constexpr int kTimedOut = 6;

    explicit PtyDevice(int timeoutMs) : m_timeoutMs(timeoutMs) {}
    ~PtyDevice() override { Close(); }

    bool Open(const std::string& path, int baud = 9600);
    void Close();
    bool SetBaud(int baud);

    bool IsOpen() override { return m_fd >= 0; }
    int Write(const BYTE* buf, int len) override;
    int WriteByte(BYTE b) override { return Write(&b, 1); }
    int Read(void* buf, int len) override;
    int ReadByte(BYTE* b) override { return Read(b, 1); }
    int ReadBuffer(void* buf, int* len) override { return Read(buf, *len); }
    int ClearErrors() override { return IsOpen() ? 0 : 1; }
    int PurgeInput() override;
    int PurgeOutput() override;

private:
    int m_fd = -1;
    int m_timeoutMs;
};
