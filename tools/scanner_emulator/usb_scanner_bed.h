#pragma once
// A mocked USB scanner (0647:3339) for the standalone emulator: a umockdev testbed with one
// USB serial port whose /dev node is a pty. Programs that run with umockdev's preload and
// this process's UMOCKDEV_DIR find it through udev as they would find a real scanner.
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace emulator {

class UsbScannerBed {
public:
    UsbScannerBed();
    ~UsbScannerBed();
    UsbScannerBed(const UsbScannerBed&) = delete;
    UsbScannerBed& operator=(const UsbScannerBed&) = delete;

    // Adds the scanner's USB device and its tty; false with *error.
    bool AddScanner(std::string* error);
    // The pty master behind the tty's /dev node (owned by the testbed), -1 before AddScanner.
    int MasterFd() const;
    const std::string& DevNode() const { return m_devNode; }

private:
    UMockdevTestbed* m_bed = nullptr;
    std::string m_devNode;
};

// True when this process runs with umockdev's preload library.
bool UnderUmockdevPreload();
// The preload library's name, as umockdev-wrapper puts it into LD_PRELOAD.
inline constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

} // namespace emulator
