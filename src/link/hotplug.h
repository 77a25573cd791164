#pragma once
// The two program-wide hot-plug watches: the removal of the open port's device and the
// arrival of USB devices. Each watch is a udev monitor read on the UI thread through a socket
// notifier, so its callback runs between other events, inside whichever event loop or nested
// pump is dispatching at the time. The callback may stop the very watch that is reporting and
// start the other one.
class CComDevice;

// The first argument of the hot-plug callback.
enum DeviceChangeEvent : int {
    UsbDeviceArrived = 0, // from the arrival watch
    PortRemoved = 1,      // from the removal watch
};

using DeviceChangeCallback = void (*)(int event, CComDevice* device);

// Result codes of the watch operations.
enum HotplugResult : int {
    hpOk = 0,
    hpBadPort = 1,         // register: no open port given
    hpNotRegistered = 1,   // stop: the watch is not registered
    hpNoMonitor = 2,       // register: no udev monitor could be made; stop: the watch has none
    hpAlreadyWatching = 3, // register: the watch's monitor already exists
    hpMonitorFailed = 4,   // register: the monitor could not be started
};

// Watches the removal of the device behind an open port descriptor; the port is told apart
// by the device path of the device (its GetPortName) and by the descriptor's device number.
// Reports PortRemoved to CComDevice::OnDeviceChange at most once.
int RegisterPortRemovalNotification(int port, CComDevice* device);
// Watches the arrival of any USB device; reports UsbDeviceArrived for each one.
int RegisterUsbArrivalNotification(CComDevice* device);
int UnregisterPortRemovalNotification();
int UnregisterUsbArrivalNotification();

// The device each watch reports to; null when the watch is not registered.
CComDevice* GetPortRemovalWatchDevice();
CComDevice* GetUsbArrivalWatchDevice();
// Whether the watch's monitor exists (it exists exactly while the watch is registered).
bool IsPortRemovalMonitorActive();
bool IsUsbArrivalMonitorActive();
