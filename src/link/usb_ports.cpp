#include "link/usb_ports.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

std::string ToUpper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Text(const char* value) { return value ? std::string(value) : std::string(); }

// The pattern every matching hardware id contains, upper-cased.
std::string HardwareIdPattern(const std::string& vendorId, const std::string& productId)
{
    return ToUpper("USB\\VID_" + vendorId + "&PID_" + productId);
}

// The USB hardware id of a tty's device in the form Windows gives it
// (USB\VID_xxxx&PID_yyyy&REV_zzzz), upper-cased; false when the tty is not on a USB device.
bool GetHardwareId(udev_device* tty, std::string& id)
{
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (!usb)
        return false;
    const std::string vendor = Text(udev_device_get_sysattr_value(usb, "idVendor"));
    const std::string product = Text(udev_device_get_sysattr_value(usb, "idProduct"));
    if (vendor.empty() || product.empty())
        return false;
    id = "USB\\VID_" + vendor + "&PID_" + product;
    const std::string revision = Text(udev_device_get_sysattr_value(usb, "bcdDevice"));
    if (!revision.empty())
        id += "&REV_" + revision;
    id = ToUpper(id);
    return true;
}

// A tty device that stands for a serial port: it has a device node and real hardware behind
// it. Virtual terminals and pseudo terminals have no parent device; legacy 8250 ports are
// registered whether or not a UART answers, and report type 0 when none does.
bool IsSerialPortDevice(udev_device* tty)
{
    if (!udev_device_get_devnode(tty))
        return false;
    udev_device* parent = udev_device_get_parent(tty);
    if (!parent)
        return false;
    const char* driver = udev_device_get_driver(parent);
    if (driver && std::strcmp(driver, "serial8250") == 0) {
        const char* type = udev_device_get_sysattr_value(tty, "type");
        if (!type || std::strcmp(type, "0") == 0)
            return false;
    }
    return true;
}

// True when the port name is the tty's device node or one of its symbolic links.
bool NamesDevice(udev_device* tty, const std::string& port)
{
    const char* node = udev_device_get_devnode(tty);
    if (node && port == node)
        return true;
    for (udev_list_entry* link = udev_device_get_devlinks_list_entry(tty); link;
         link = udev_list_entry_get_next(link)) {
        if (port == udev_list_entry_get_name(link))
            return true;
    }
    return false;
}

// Calls visit for every tty device in the order of the walk until it returns false; false
// when the device list cannot be had.
bool WalkTtyDevices(const std::function<bool(udev_device*)>& visit)
{
    UdevPtr context(udev_new());
    if (!context)
        return false;
    EnumeratePtr walk(udev_enumerate_new(context.get()));
    if (!walk || udev_enumerate_add_match_subsystem(walk.get(), "tty") < 0
        || udev_enumerate_scan_devices(walk.get()) < 0)
        return false;
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(walk.get()); entry;
         entry = udev_list_entry_get_next(entry)) {
        DevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device)
            continue;
        if (!visit(device.get()))
            break;
    }
    return true;
}

} // namespace

void EnumSerialPorts(std::vector<std::string>& ports)
{
    ports.clear();
    WalkTtyDevices([&](udev_device* tty) {
        if (IsSerialPortDevice(tty)) {
            const std::string node = udev_device_get_devnode(tty);
            if (std::find(ports.begin(), ports.end(), node) == ports.end())
                ports.push_back(node);
        }
        return true;
    });
}

bool FindUsbDevicePorts(const std::string& vendorId, const std::string& productId,
                        std::vector<PortEntry>* ports)
{
    if (!ports)
        return false;
    const std::string pattern = HardwareIdPattern(vendorId, productId);
    return WalkTtyDevices([&](udev_device* tty) {
        std::string id;
        const char* node = udev_device_get_devnode(tty);
        if (node && GetHardwareId(tty, id) && id.find(pattern) != std::string::npos)
            ports->push_back(PortEntry{node, id, 0});
        return true;
    });
}

bool IsUsbDevicePort(const std::string& port, const std::string& vendorId,
                     const std::string& productId, std::string* hardwareId)
{
    if (port.empty())
        return false;
    const std::string pattern = HardwareIdPattern(vendorId, productId);
    bool found = false;
    WalkTtyDevices([&](udev_device* tty) {
        if (!NamesDevice(tty, port))
            return true;
        std::string id;
        if (GetHardwareId(tty, id) && id.find(pattern) != std::string::npos) {
            found = true;
            if (hardwareId)
                *hardwareId = id;
        }
        return false; // one device carries this name
    });
    return found;
}
