#pragma once
// Finding the scanners on the USB bus and the speed a scanner answers at, over CComDevice.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/basic_device.h"
#include "link/com_device.h"
#include "link/usb_ports.h"

class CScannerProtocol;

// The models discovery keeps: Kestrel V and KestrelX Vb.
inline constexpr BYTE kModelKestrelV = 154;
inline constexpr BYTE kModelKestrelXVb = 157;

// Every probe of the speed search and of discovery runs with these port time-outs.
inline constexpr int kProbeTimeoutMs = 100;

// Ports, each as it arrived (its device node, which a new arrival makes anew).
using PortArrivals = std::set<std::string>;
// The ports on which discovery has already looked for a scanner at every speed.
using SpeedSearchedPorts = PortArrivals;

// A scanner port that is there but could not be opened, and why.
struct RefusedPort {
    std::string port;
    PortRefusal refusal;
};

// The scanner ports discovery could not open, each reported once per arrival: a port that
// stays refused pass after pass is reported at its first.
struct PortRefusals {
    PortArrivals reported;          // kept by the caller: the arrivals reported while they are there
    std::vector<RefusedPort> fresh; // this walk's refused ports not reported before
};

// Fills the list with the scanner ports whose scanner answers as one of the kept models,
// each with its device number, in the order of the device walk. A scanner silent at the
// configured speed is looked for at the others (the speed search) and, when found, switched
// back to the configured speed. With `searched`, that search runs once per arrival of a
// port: a port in it is probed at the configured speed only, and afterwards it holds the
// ports that stayed silent in this walk (the caller empties it when it has reason to look
// again, such as a lost connection). With `refusals`, the scanner ports that cannot be opened
// because the user may not or another program holds them are reported there. False only for
// a null list or when the device list cannot be had.
bool FindDevices(std::vector<PortEntry>* ports, SpeedSearchedPorts* searched = nullptr,
                 PortRefusals* refusals = nullptr);

// What the user is told of a refused port: the port, and how to have it.
std::string PortRefusalText(const RefusedPort& refused);

// Reads the scanner's device number from its device information; false when the read fails.
bool ReadDeviceNumber(CScannerProtocol* protocol, std::uint32_t* number);

// Looks for the speed the scanner answers at: the port's present speed, then the listed
// indexes, then 0 to 6. True when it answered (an answer with an error status throws
// test_exception); false when nobody answered, the port then back at its first speed.
bool SearchDeviceSpeed(CComDevice* device, const BYTE* speedIndexes, int count);

// The speed search with 100 ms probe time-outs; the port's time-outs are put back after
// it, also when it throws.
bool ResyncComDevice(CComDevice* device, const BYTE* speedIndexes, int count);

// Open(port, rate of the index, timeoutMs, false); an index above 9 means 9600 baud.
int OpenComDeviceAtSpeedIndex(CComDevice* device, const char* port, BYTE speedIndex, int timeoutMs);

// ResyncComDevice for a device that is a CComDevice, nothing (std::nullopt) for any other:
// the scanner protocol's ResyncDevice reaches serial ports through this.
std::optional<bool> ResyncIfComDevice(CBasicDevice* device, const BYTE* speedIndexes, int count);
