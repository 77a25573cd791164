// umockdev.h before anything that could bring Qt's keywords in.
#include <umockdev.h>

#include "usb_scanner_bed.h"

#include <cstdlib>
#include <cstring>

namespace emulator {

namespace {

// The interface and tty paths are built by extending this one, because udev finds a device's
// parents by walking up its path; a tty outside this prefix would have no USB parent.
const std::string kUsbDevice = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
const std::string kTty = "ttyACM0";

} // namespace

UsbScannerBed::UsbScannerBed() : m_bed(umockdev_testbed_new()) {}

UsbScannerBed::~UsbScannerBed()
{
    g_object_unref(m_bed);
}

bool UsbScannerBed::AddScanner(std::string* error)
{
    // Three records, each ended by a blank line: the USB device, its interface, then the tty with
    // its /dev node.
    const std::string usbInterface = kUsbDevice + "/1-1:1.0";
    // The ids on the tty as well: some readers take them from the tty's own properties.
    const std::string description =
        "P: " + kUsbDevice + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=0647\nA: idProduct=3339\nA: bcdDevice=0100\n\n"
        "P: " + usbInterface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n"
        "P: " + usbInterface + "/tty/" + kTty + "\nN: " + kTty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + kTty + "\n"
        "E: ID_VENDOR_ID=0647\nE: ID_MODEL_ID=3339\nA: dev=166:0\n";
    GError* failure = nullptr;
    if (!umockdev_testbed_add_from_string(m_bed, description.c_str(), &failure)) {
        *error = std::string("umockdev: ") + (failure ? failure->message : "cannot add the scanner");
        // Freed only after the message has been copied into *error.
        if (failure)
            g_error_free(failure);
        return false;
    }
    // Set only on success, so after a failed call MasterFd() still returns -1.
    m_devNode = "/dev/" + kTty;
    return true;
}

int UsbScannerBed::MasterFd() const
{
    return m_devNode.empty() ? -1 : umockdev_testbed_get_dev_fd(m_bed, m_devNode.c_str());
}

bool UnderUmockdevPreload()
{
    const char* preload = std::getenv("LD_PRELOAD");
    // A substring match, since LD_PRELOAD may hold full paths and several libraries:
    // "/usr/lib/libumockdev-preload.so.0:other.so" counts, an unset variable does not.
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

} // namespace emulator
