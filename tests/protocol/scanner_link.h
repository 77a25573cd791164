#pragma once
// A scanner emulator joined to a protocol object, either through the in-memory device or
// over a real pty served by the emulator's pty server, so that the same scenario runs on both.
#include <memory>
#include <string>

#include "link/scanner_protocol.h"
#include "scanner_emulator.h"

class ScannerLink {
public:
    virtual ~ScannerLink() = default;
    emulator::ScannerEmulator& Emulator() { return m_emulator; }
    CScannerProtocol& Protocol() { return m_protocol; }
    virtual CBasicDevice* Device() = 0;

protected:
    emulator::ScannerEmulator m_emulator;
    CScannerProtocol m_protocol;
};

enum class LinkKind { Memory, Pty };

// The pty link's reads time out after readTimeoutMs.
std::unique_ptr<ScannerLink> MakeScannerLink(LinkKind kind, int readTimeoutMs = 150);
std::string LinkName(LinkKind kind);
