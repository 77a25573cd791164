#pragma once
// A umockdev testbed with USB serial ports for the lookup, hot-plug and discovery tests.
// Each mocked tty's /dev node is a pty whose master side the test (or the scanner emulator)
// serves. Must run under umockdev-wrapper.
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

struct MockPort {
    std::string usbSyspath; // the USB device
    std::string ttySyspath; // its tty
    std::string devnode;    // /dev/<tty>
};

class MockBed {
public:
    MockBed();
    ~MockBed();
    MockBed(const MockBed&) = delete;
    MockBed& operator=(const MockBed&) = delete;

    // A USB device usbName (such as "1-1") of the given ids with one tty child.
    MockPort AddUsbSerialPort(const std::string& usbName, const std::string& tty, const std::string& vendorId,
                              const std::string& productId, int minor);
    MockPort AddScannerPort(const std::string& usbName, const std::string& tty, int minor)
    {
        return AddUsbSerialPort(usbName, tty, "0647", "3339", minor);
    }
    // The same as a usb-serial driver lays it out: the tty one folder deeper, under a port
    // device of the interface (<interface>/<tty>/tty/<tty>).
    MockPort AddUsbSerialDriverPort(const std::string& usbName, const std::string& tty, const std::string& vendorId,
                                    const std::string& productId, int minor);
    // A USB device without a serial port (a mouse, a memory stick).
    std::string AddUsbDevice(const std::string& usbName, const std::string& vendorId, const std::string& productId);
    // A virtual terminal: a tty without hardware behind it.
    void AddVirtualTty(const std::string& tty, int minor);

    // The pty master behind a mocked /dev node; owned by the testbed.
    int MasterFd(const std::string& devnode) const;
    // The pty slave behind a mocked /dev node, by its real path.
    std::string SlavePath(const std::string& devnode) const;
    // The testbed's own folder (the mocked /sys and /dev), for a test that lends it to a user.
    std::string RootDir() const;
    void Uevent(const std::string& syspath, const char* action);
    // Hangs the mocked tty's line up, as a real unplug does before udev reports anything:
    // the pty's master side goes, so the program's port reads EIO and reports POLLHUP, and it
    // cannot be opened again. Whoever serves the master must have stopped.
    void HangUp(const std::string& devnode);
    void RemoveDevice(const std::string& syspath);

private:
    void Add(const std::string& description);
    MockPort AddUsbTtyPort(const std::string& usbName, const std::string& tty, const std::string& vendorId,
                           const std::string& productId, int minor, bool driverPortFolder);

    UMockdevTestbed* m_bed = nullptr;
    std::vector<int> m_heldTerminals;
};
