#include "link/usb_ports.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

namespace {

namespace fs = std::filesystem;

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

// The pattern every matching hardware id contains, upper-cased.
std::string HardwareIdPattern(const std::string& vendorId, const std::string& productId)
{
    return ToUpper("USB\\VID_" + vendorId + "&PID_" + productId);
}

// The kernel's list of the USB devices and their interfaces: links into the device tree.
const char* const kUsbDeviceList = "/sys/bus/usb/devices";

// One attribute file of sysfs, without its line end; empty when it cannot be read.
std::string ReadAttribute(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string value;
    std::getline(in, value);
    return value;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) { return ToUpper(a) == ToUpper(b); }

// The hardware id of a USB device in the form Windows gives it
// (USB\VID_xxxx&PID_yyyy&REV_zzzz), upper-cased, read only when the vendor is the one sought:
// most devices cost one file. False for another vendor or a device without ids.
bool ReadHardwareId(const fs::path& usbDevice, const std::string& vendorId, std::string& id)
{
    const std::string vendor = ReadAttribute(usbDevice / "idVendor");
    if (vendor.empty() || !EqualsIgnoringCase(vendor, vendorId))
        return false;
    const std::string product = ReadAttribute(usbDevice / "idProduct");
    if (product.empty())
        return false;
    id = "USB\\VID_" + vendor + "&PID_" + product;
    const std::string revision = ReadAttribute(usbDevice / "bcdDevice");
    if (!revision.empty())
        id += "&REV_" + revision;
    id = ToUpper(id);
    return true;
}

// The entries of a folder, listed whole; error tells when it could not be read.
std::vector<fs::directory_entry> ListFolder(const fs::path& folder, std::error_code& error)
{
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    return entries;
}

// The folders that hold a USB device's ttys: <interface>/tty, or <interface>/<port>/tty for
// the usb-serial drivers. Links (driver, subsystem, port) are not followed.
std::vector<fs::path> TtyFolders(const fs::path& usbDevice)
{
    std::vector<fs::path> folders;
    std::error_code error;
    const std::string interfacePrefix = usbDevice.filename().string() + ":";
    for (const fs::directory_entry& child : ListFolder(usbDevice, error)) {
        if (!child.path().filename().string().starts_with(interfacePrefix) || child.is_symlink(error))
            continue;
        for (const fs::directory_entry& inner : ListFolder(child.path(), error)) {
            if (inner.is_symlink(error) || !inner.is_directory(error))
                continue;
            if (inner.path().filename() == "tty")
                folders.push_back(inner.path());
            else if (fs::is_directory(inner.path() / "tty", error))
                folders.push_back(inner.path() / "tty");
        }
    }
    return folders;
}

// One tty of a matching USB device.
struct UsbTty {
    DevicePtr device;
    std::string hardwareId;
};

// Calls visit for every tty with a device node of a present USB device whose hardware id
// contains the pattern, in the order of their device paths, until it returns false. Only
// those devices are asked about: the kernel's USB device list gives the ids, and the ttys
// are looked for below the matching devices alone, never among all the ttys of the machine
// (every virtual console among them). False when the device list cannot be read; a machine
// without USB has an empty one.
bool WalkUsbDeviceTtys(const std::string& vendorId, const std::string& productId,
                       const std::function<bool(udev_device*, const std::string&)>& visit)
{
    const std::string pattern = HardwareIdPattern(vendorId, productId);
    std::error_code error;
    const std::vector<fs::directory_entry> list = ListFolder(kUsbDeviceList, error);
    if (error)
        return error == std::errc::no_such_file_or_directory;

    UdevPtr context;
    std::vector<UsbTty> ttys;
    for (const fs::directory_entry& entry : list) {
        // Interfaces carry a colon in their names; their devices carry the ids.
        if (entry.path().filename().string().find(':') != std::string::npos)
            continue;
        std::string id;
        if (!ReadHardwareId(entry.path(), vendorId, id) || id.find(pattern) == std::string::npos)
            continue;
        // libudev resolves a path one folder at a time: the device's own folder in the tree
        // spares it the detour through the list's link.
        const fs::path target = fs::read_symlink(entry.path(), error);
        const fs::path device = error ? entry.path() : (entry.path().parent_path() / target).lexically_normal();
        for (const fs::path& folder : TtyFolders(device)) {
            for (const fs::directory_entry& tty : ListFolder(folder, error)) {
                if (!context)
                    context.reset(udev_new());
                if (!context)
                    return false;
                DevicePtr ttyDevice(udev_device_new_from_syspath(context.get(), tty.path().c_str()));
                if (ttyDevice && udev_device_get_devnode(ttyDevice.get()))
                    ttys.push_back(UsbTty {std::move(ttyDevice), id});
            }
        }
    }
    // The order of a walk of the device tree, whatever order the lists came in.
    std::sort(ttys.begin(), ttys.end(), [](const UsbTty& a, const UsbTty& b) {
        return fs::path(udev_device_get_syspath(a.device.get())) < fs::path(udev_device_get_syspath(b.device.get()));
    });
    for (const UsbTty& tty : ttys)
        if (!visit(tty.device.get(), tty.hardwareId))
            break;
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
    return WalkUsbDeviceTtys(vendorId, productId, [&](udev_device* tty, const std::string& id) {
        ports->push_back(PortEntry {udev_device_get_devnode(tty), id, 0});
        return true;
    });
}

bool IsUsbDevicePort(const std::string& port, const std::string& vendorId,
                     const std::string& productId, std::string* hardwareId)
{
    if (port.empty())
        return false;
    bool found = false;
    WalkUsbDeviceTtys(vendorId, productId, [&](udev_device* tty, const std::string& id) {
        if (!NamesDevice(tty, port))
            return true;
        found = true;
        if (hardwareId)
            *hardwareId = id;
        return false; // one device carries this name
    });
    return found;
}
