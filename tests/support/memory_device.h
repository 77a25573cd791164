#pragma once
// A byte device in memory for protocol tests. Whatever is written goes to a responder (such
// as a scanner emulator), whose answer becomes the input that reads take. Reads never wait:
// a read of more bytes than are waiting takes those there are and reports a time-out, as a
// serial port does when its time-out runs out.
#include <functional>
#include <vector>

#include "link/basic_device.h"

class MemoryDevice : public CBasicDevice {
public:
    // Result codes of this device (beside 0 and 1, not open).
    static constexpr int kWriteFailed = 4;
    static constexpr int kTimedOut = 6;
    static constexpr int kFailed = 2;

    using Responder = std::function<std::vector<BYTE>(const std::vector<BYTE>& written)>;

    void SetResponder(Responder responder) { m_responder = std::move(responder); }
    void QueueInput(const std::vector<BYTE>& bytes);
    void SetOpen(bool open) { m_open = open; }
    // The next `count` calls of the operation fail with its code (or throw, for Write).
    void FailClearErrors(int count) { m_failClear = count; }
    void FailPurgeInput(int count) { m_failPurgeInput = count; }
    void FailWrite(int count) { m_failWrite = count; }
    void ThrowOnWrite(int count) { m_throwWrite = count; }

    std::size_t PendingInput() const { return m_input.size() - m_readPos; }
    const std::vector<std::vector<BYTE>>& Writes() const { return m_writes; }
    // The lengths that Read was asked for, in order.
    const std::vector<int>& ReadLengths() const { return m_readLengths; }

    bool IsOpen() override { return m_open; }
    int Write(const BYTE* buf, int len) override;
    int WriteByte(BYTE b) override { return Write(&b, 1); }
    int Read(void* buf, int len) override;
    int ReadByte(BYTE* b) override;
    int ReadBuffer(void* buf, int* len) override;
    int ClearErrors() override;
    int PurgeInput() override;
    int PurgeOutput() override { return m_open ? 0 : 1; }

private:
    int Take(void* buf, int len);

    Responder m_responder;
    std::vector<BYTE> m_input;
    std::size_t m_readPos = 0;
    bool m_open = true;
    int m_failClear = 0;
    int m_failPurgeInput = 0;
    int m_failWrite = 0;
    int m_throwWrite = 0;
    std::vector<std::vector<BYTE>> m_writes;
    std::vector<int> m_readLengths;
};
