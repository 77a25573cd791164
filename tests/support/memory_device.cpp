/*
 * Keeps one input buffer with a read position and a log of writes. A successful write is logged
 * and handed to the responder, whose answer joins the end of the input. Each operation returns 1
 * first when the device is not open, before it uses up a planned failure.
 */
#include "support/memory_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void MemoryDevice::QueueInput(const std::vector<BYTE>& bytes)
{
    m_input.insert(m_input.end(), bytes.begin(), bytes.end());
}

int MemoryDevice::Write(const BYTE* buf, int len)
{
    if (!m_open)
        return 1;
    // A planned throw comes before a planned error code. In both cases the bytes are neither
    // logged nor answered.
    if (m_throwWrite > 0) {
        --m_throwWrite;
        throw std::runtime_error("write interrupted");
    }
    if (m_failWrite > 0) {
        --m_failWrite;
        return kWriteFailed;
    }
    std::vector<BYTE> written(buf, buf + len);
    m_writes.push_back(written);
    if (m_responder)
        QueueInput(m_responder(written));
    return 0;
}

int MemoryDevice::Take(void* buf, int len)
{
    const std::size_t available = m_input.size() - m_readPos;
    const std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(std::max(len, 0)));
    if (n != 0) // an empty vector's data() may be null, which memcpy must never get
        std::memcpy(buf, m_input.data() + m_readPos, n);
    m_readPos += n;
    if (m_readPos == m_input.size()) {
        m_input.clear();
        m_readPos = 0;
    }
    // With 3 bytes waiting and 5 asked for, the 3 are copied and used up, and the result is
    // kTimedOut.
    return n == static_cast<std::size_t>(len) ? 0 : kTimedOut;
}

int MemoryDevice::Read(void* buf, int len)
{
    if (!m_open)
        return 1;
    m_readLengths.push_back(len);
    return Take(buf, len);
}

int MemoryDevice::ReadByte(BYTE* b)
{
    if (!m_open)
        return 1;
    return Take(b, 1);
}

int MemoryDevice::ReadBuffer(void* buf, int* len)
{
    if (!m_open)
        return 1;
    return Read(buf, *len);
}

int MemoryDevice::ClearErrors()
{
    if (!m_open)
        return 1;
    if (m_failClear > 0) {
        --m_failClear;
        return kFailed;
    }
    return 0;
}

int MemoryDevice::PurgeInput()
{
    if (!m_open)
        return 1;
    if (m_failPurgeInput > 0) {
        --m_failPurgeInput;
        return kFailed;
    }
    m_input.clear();
    m_readPos = 0;
    return 0;
}
