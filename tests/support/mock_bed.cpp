// umockdev.h first: gio has a member named "signals", which Qt's keywords would rewrite.
#include <umockdev.h>

#include "support/mock_bed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
// Written without the leading /sys, as umockdev's "P:" lines expect; the paths handed to callers
// get it added.
const std::string kBus = "/devices/pci0000:00/0000:00:14.0/usb1";
}

MockBed::MockBed() : m_bed(umockdev_testbed_new()) {}

MockBed::~MockBed()
{
    // The testbed goes first, so the held slaves keep their pty numbers taken for as long as it
    // exists. A failed open may have left a -1 in the list, which is skipped.
    g_object_unref(m_bed);
    for (int fd : m_heldTerminals)
        if (fd >= 0)
            ::close(fd);
}

void MockBed::Add(const std::string& description)
{
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_bed, description.c_str(), &error)) {
        // Marks the test as failed but lets it run on, so a bad description shows up with
        // umockdev's own message.
        ADD_FAILURE() << "umockdev: " << (error ? error->message : "?");
        if (error)
            g_error_free(error);
    }
}

std::string MockBed::AddUsbDevice(const std::string& usbName, const std::string& vendorId, const std::string& productId)
{
    const std::string usb = kBus + "/" + usbName;
    Add("P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: idVendor=" + vendorId + "\nA: idProduct=" + productId + "\nA: bcdDevice=0100\n");
    return "/sys" + usb;
}

MockPort MockBed::AddUsbSerialPort(const std::string& usbName, const std::string& tty, const std::string& vendorId,
                                   const std::string& productId, int minor)
{
    return AddUsbTtyPort(usbName, tty, vendorId, productId, minor, false);
}

MockPort MockBed::AddUsbSerialDriverPort(const std::string& usbName, const std::string& tty,
                                         const std::string& vendorId, const std::string& productId, int minor)
{
    return AddUsbTtyPort(usbName, tty, vendorId, productId, minor, true);
}

// Builds the chain from the USB device over its interface to the tty, each parent before its
// child. For "1-1" and "ttyUSB0" the tty lies at 1-1/1-1:1.0/tty/ttyUSB0, or with driverPortFolder
// at 1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0, so code that climbs a fixed number of levels to the ids
// would miss one of the two.
MockPort MockBed::AddUsbTtyPort(const std::string& usbName, const std::string& tty, const std::string& vendorId,
                                const std::string& productId, int minor, bool driverPortFolder)
{
    MockPort port;
    port.usbSyspath = AddUsbDevice(usbName, vendorId, productId);
    const std::string usbInterface = kBus + "/" + usbName + "/" + usbName + ":1.0";
    Add("P: " + usbInterface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n");
    std::string parent = usbInterface;
    if (driverPortFolder) {
        parent += "/" + tty;
        Add("P: " + parent + "\nE: SUBSYSTEM=usb-serial\n");
    }
    const std::string ttyPath = parent + "/tty/" + tty;
    // QSerialPortInfo-style readers take the ids from the tty's own properties as well.
    Add("P: " + ttyPath + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty + "\n"
        "E: ID_VENDOR_ID=" + vendorId + "\nE: ID_MODEL_ID=" + productId + "\nA: dev=166:" + std::to_string(minor) + "\n");
    port.ttySyspath = "/sys" + ttyPath;
    port.devnode = "/dev/" + tty;
    return port;
}

void MockBed::AddVirtualTty(const std::string& tty, int minor)
{
    // Has no USB parent and no ids, so a search by vendor and product has nothing to match.
    Add("P: /devices/virtual/tty/" + tty + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty +
        "\nA: dev=4:" + std::to_string(minor) + "\n");
}

int MockBed::MasterFd(const std::string& devnode) const { return umockdev_testbed_get_dev_fd(m_bed, devnode.c_str()); }

std::string MockBed::SlavePath(const std::string& devnode) const
{
    char slave[128] = {};
    const int master = MasterFd(devnode);
    // Gives an empty string when the device has no master or the name cannot be read.
    return master >= 0 && ::ptsname_r(master, slave, sizeof slave) == 0 ? slave : "";
}

std::string MockBed::RootDir() const
{
    gchar* root = umockdev_testbed_get_root_dir(m_bed);
    const std::string path = root ? root : "";
    // The root was handed over as an allocated string, so it is freed once copied; g_free accepts
    // null.
    g_free(root);
    return path;
}

void MockBed::Uevent(const std::string& syspath, const char* action)
{
    umockdev_testbed_uevent(m_bed, syspath.c_str(), action);
}

// Makes the port's far end vanish while its device stays listed: once the master is closed,
// readers of the slave see a hang-up. The slave's name must be asked for before that, as it comes
// from the master.
void MockBed::HangUp(const std::string& devnode)
{
    const int master = MasterFd(devnode);
    if (master < 0)
        return;
    // umockdev fails when a later device gets a pty number it has handed out before: an open
    // slave keeps the number taken after the master has gone.
    const std::string slave = SlavePath(devnode);
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting.
    if (!slave.empty())
        m_heldTerminals.push_back(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // The descriptor number stays the testbed's, which closes it at the end: /dev/null takes
    // the master's place under it.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, master);
    ::close(null);
}

void MockBed::RemoveDevice(const std::string& syspath) { umockdev_testbed_remove_device(m_bed, syspath.c_str()); }
