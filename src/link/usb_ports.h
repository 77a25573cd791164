#pragma once
// Which serial ports exist, and which of them belong to a USB device of a given vendor and
// product. Answers come from the device tree (sysfs and libudev); port names are device paths
// such as /dev/ttyACM0, usable by CComDevice::Open. The two USB questions look only at the
// USB devices with the ids and their ttys, so that asking them often costs next to nothing.
#include <cstdint>
#include <string>
#include <vector>

// The scanner's USB identity.
inline constexpr const char* kScannerVendorId = "0647";
inline constexpr const char* kScannerProductId = "3339";

// One scanner port found on the USB bus.
struct PortEntry {
    std::string port;              // device path, such as /dev/ttyACM0
    std::string hardwareId;        // USB\VID_0647&PID_3339&REV_0100..., upper-cased
    std::uint32_t deviceNumber = 0; // filled in by FindDevices
};

// Empties the list and fills it with the serial ports present, each once, in the order of
// the device walk.
void EnumSerialPorts(std::vector<std::string>& ports);

// Appends one entry per present serial port whose USB device matches the ids, in the order of
// their device paths (the list is not emptied first). False when the list pointer is null or the
// device list cannot be had.
bool FindUsbDevicePorts(const std::string& vendorId, const std::string& productId,
                        std::vector<PortEntry>* ports);

// True when the port belongs to a present USB device matching the ids; only then is the
// device's hardware id written to *hardwareId (when given).
bool IsUsbDevicePort(const std::string& port, const std::string& vendorId,
                     const std::string& productId, std::string* hardwareId);
