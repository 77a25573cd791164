#include "link/hotplug.h"

#include <libudev.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstring>
#include <string>

#include "link/com_device.h"

namespace {

// One watch: its udev monitor, the notifier that reads it on the UI thread, and whom it
// reports to. The generation changes with every registration and stop, so a read loop
// notices when a callback has stopped the watch it is reading.
struct Watch {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    QSocketNotifier* notifier = nullptr;
    DeviceChangeCallback callback = nullptr;
    CComDevice* device = nullptr;
    unsigned generation = 0;
};

Watch g_removalWatch;
Watch g_arrivalWatch;

// The port whose removal is watched; reset once the removal has been delivered.
constexpr int kNoPort = -1;
int g_watchedPort = kNoPort;
std::string g_watchedPortName;
dev_t g_watchedPortDevnum = 0;

bool Equals(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The removed tty is the watched port when it carries the port's name (its device node or
// one of its links) or the device number of the open descriptor. A removed device's sysfs
// attributes are gone by now; the event's own properties still name it.
bool IsWatchedPort(udev_device* tty)
{
    if (!g_watchedPortName.empty()) {
        if (Equals(udev_device_get_devnode(tty), g_watchedPortName.c_str()))
            return true;
        for (udev_list_entry* link = udev_device_get_devlinks_list_entry(tty); link;
             link = udev_list_entry_get_next(link)) {
            if (g_watchedPortName == udev_list_entry_get_name(link))
                return true;
        }
    }
    const dev_t devnum = udev_device_get_devnum(tty);
    return g_watchedPortDevnum != 0 && devnum == g_watchedPortDevnum;
}

void DeliverRemoval(udev_device* event, unsigned generation)
{
    if (!Equals(udev_device_get_action(event), "remove")
        || !Equals(udev_device_get_subsystem(event), "tty"))
        return;
    if (!g_removalWatch.callback || g_watchedPort == kNoPort || !IsWatchedPort(event))
        return;
    g_removalWatch.callback(PortRemoved, g_removalWatch.device);
    // At most one removal per port; a watch registered by the callback keeps its own port.
    if (g_removalWatch.generation == generation)
        g_watchedPort = kNoPort;
}

void DeliverArrival(udev_device* event)
{
    if (!Equals(udev_device_get_action(event), "add")
        || !Equals(udev_device_get_subsystem(event), "usb")
        || !Equals(udev_device_get_devtype(event), "usb_device"))
        return;
    if (g_arrivalWatch.callback)
        g_arrivalWatch.callback(UsbDeviceArrived, g_arrivalWatch.device);
}

void ReadEvents(Watch& watch, bool removal)
{
    const unsigned generation = watch.generation;
    while (watch.monitor && watch.generation == generation) {
        udev_device* event = udev_monitor_receive_device(watch.monitor);
        if (!event)
            break;
        if (removal)
            DeliverRemoval(event, generation);
        else
            DeliverArrival(event);
        udev_device_unref(event);
    }
}

void DestroyMonitor(Watch& watch)
{
    if (watch.notifier) {
        // The notifier may be the one whose activation is running right now.
        watch.notifier->setEnabled(false);
        watch.notifier->deleteLater();
        watch.notifier = nullptr;
    }
    if (watch.monitor)
        udev_monitor_unref(watch.monitor);
    if (watch.context)
        udev_unref(watch.context);
    watch.monitor = nullptr;
    watch.context = nullptr;
}

// Makes the watch's monitor for one kind of device and starts reading it on the UI thread.
int CreateMonitor(Watch& watch, bool removal)
{
    watch.context = udev_new();
    if (watch.context)
        watch.monitor = udev_monitor_new_from_netlink(watch.context, "udev");
    if (!watch.monitor) {
        DestroyMonitor(watch);
        return hpNoMonitor;
    }
    const int filtered = removal
        ? udev_monitor_filter_add_match_subsystem_devtype(watch.monitor, "tty", nullptr)
        : udev_monitor_filter_add_match_subsystem_devtype(watch.monitor, "usb", "usb_device");
    if (filtered < 0 || udev_monitor_enable_receiving(watch.monitor) < 0
        || !QCoreApplication::instance()) {
        DestroyMonitor(watch);
        return hpMonitorFailed;
    }
    watch.notifier = new QSocketNotifier(udev_monitor_get_fd(watch.monitor), QSocketNotifier::Read);
    Watch* target = &watch;
    QObject::connect(watch.notifier, &QSocketNotifier::activated, watch.notifier,
                     [target, removal] { ReadEvents(*target, removal); });
    return hpOk;
}

int StopWatch(Watch& watch)
{
    if (!watch.callback)
        return hpNotRegistered;
    watch.callback = nullptr;
    watch.device = nullptr;
    ++watch.generation;
    if (!watch.monitor)
        return hpNoMonitor;
    DestroyMonitor(watch);
    return hpOk;
}

} // namespace

int RegisterPortRemovalNotification(int port, CComDevice* device)
{
    if (port < 0)
        return hpBadPort;
    if (g_removalWatch.monitor)
        return hpAlreadyWatching;
    ++g_removalWatch.generation;
    g_watchedPort = port;
    g_watchedPortName = device ? device->GetPortName() : std::string();
    struct stat info {};
    g_watchedPortDevnum = (fstat(port, &info) == 0 && S_ISCHR(info.st_mode)) ? info.st_rdev : 0;
    g_removalWatch.callback = &CComDevice::OnDeviceChange;
    g_removalWatch.device = device;
    return CreateMonitor(g_removalWatch, true);
}

int RegisterUsbArrivalNotification(CComDevice* device)
{
    if (g_arrivalWatch.monitor)
        return hpAlreadyWatching;
    ++g_arrivalWatch.generation;
    g_arrivalWatch.callback = &CComDevice::OnDeviceChange;
    g_arrivalWatch.device = device;
    return CreateMonitor(g_arrivalWatch, false);
}

int UnregisterPortRemovalNotification()
{
    if (g_removalWatch.callback) {
        g_watchedPort = kNoPort;
        g_watchedPortName.clear();
        g_watchedPortDevnum = 0;
    }
    return StopWatch(g_removalWatch);
}

int UnregisterUsbArrivalNotification() { return StopWatch(g_arrivalWatch); }

CComDevice* GetPortRemovalWatchDevice() { return g_removalWatch.callback ? g_removalWatch.device : nullptr; }
CComDevice* GetUsbArrivalWatchDevice() { return g_arrivalWatch.callback ? g_arrivalWatch.device : nullptr; }
bool IsPortRemovalMonitorActive() { return g_removalWatch.monitor != nullptr; }
bool IsUsbArrivalMonitorActive() { return g_arrivalWatch.monitor != nullptr; }
