/*
 * Builds the two kinds of link behind one interface. In memory, a write calls the responder, which
 * feeds the emulator and returns its output as the reply; over a pty, the bytes travel through the
 * server's slave line.
 */
#include "scanner_link.h"

#include <gtest/gtest.h>

#include "pty_device.h"
#include "pty_scanner_server.h"
#include "support/memory_device.h"

namespace {

class MemoryLink : public ScannerLink {
public:
    MemoryLink()
    {
        m_device.SetResponder([this](const std::vector<BYTE>& written) {
            m_emulator.Receive(written);
            return m_emulator.TakeOutput();
        });
        m_protocol.SetDevice(&m_device);
    }
    CBasicDevice* Device() override { return &m_device; }

private:
    MemoryDevice m_device;
};

class PtyLink : public ScannerLink {
public:
    // The emulator is a base class member, so it already exists when the server is given it.
    explicit PtyLink(int timeoutMs) : m_server(m_emulator), m_device(timeoutMs)
    {
        std::string error;
        EXPECT_TRUE(m_server.Open(&error)) << error;
        EXPECT_TRUE(m_device.Open(m_server.SlavePath()));
        m_protocol.SetDevice(&m_device);
    }
    ~PtyLink() override
    {
        // The slave side is closed before the server is unplugged.
        m_device.Close();
        m_server.Unplug();
    }
    CBasicDevice* Device() override { return &m_device; }

private:
    emulator::PtyScannerServer m_server;
    PtyDevice m_device;
};

} // namespace

std::unique_ptr<ScannerLink> MakeScannerLink(LinkKind kind, int readTimeoutMs)
{
    // The memory link takes no time-out, so readTimeoutMs has no effect on it.
    if (kind == LinkKind::Memory)
        return std::make_unique<MemoryLink>();
    return std::make_unique<PtyLink>(readTimeoutMs);
}

std::string LinkName(LinkKind kind)
{
    return kind == LinkKind::Memory ? "Memory" : "Pty";
}
