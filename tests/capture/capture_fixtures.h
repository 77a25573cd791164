#pragma once
// A scanner emulator wired to a protocol object through the in-memory byte device, and the
// pictures the capture tests feed it.
#include <QImage>
#include <cstdint>
#include <vector>

#include "link/scanner_protocol.h"
#include "scanner_emulator.h"
#include "support/memory_device.h"

struct EmulatedScanner {
    EmulatedScanner();
    EmulatedScanner(const EmulatedScanner&) = delete;
    EmulatedScanner& operator=(const EmulatedScanner&) = delete;

    // The requests of one command, in order.
    std::vector<emulator::Request> RequestsOf(std::uint8_t command) const;

    emulator::ScannerEmulator emu;
    MemoryDevice device;
    CScannerProtocol protocol;
};

// Encoded picture bytes in a Qt format ("JPG", "PNG").
emulator::Bytes Encode(const QImage& image, const char* format);
// A grey picture whose level runs from `left` at the left edge to `right` at the right edge.
QImage GreyRamp(int width, int height, int left, int right);
inline QImage FlatGrey(int width, int height, int level) { return GreyRamp(width, height, level, level); }

// The address a memory request names (its first four parameter bytes, little-endian).
std::uint32_t RequestAddress(const emulator::Request& request);
