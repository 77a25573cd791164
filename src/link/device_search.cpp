#include "link/device_search.h"

#include <sys/stat.h>

#include <array>

#include "core/exceptions.h"
#include "core/settings.h"
#include "core/stop_haste.h"
#include "link/baud_rates.h"
#include "link/com_device.h"
#include "link/scanner_protocol.h"
#include "resources/string_table.h"

namespace {

constexpr int IDS_STATUS_NOT_CONNECTED = 12; // what the window shows meanwhile
constexpr int IDS_PORT_NOT_PERMITTED = 21401;
constexpr int IDS_PORT_HELD = 21402;
constexpr int IDS_PORT_LOCKED_BY = 21403;

// The speed search marks the indexes it has tried among 0 to 6 (2400 to 115200 baud).
constexpr int kMarkedIndexes = 7;
constexpr BYTE kProbeRequest = 0;
constexpr int kIdentifyReplyLength = 5;
constexpr int kModelByte = 4;
constexpr unsigned kDeviceInfoLength = 8;

int Identify(CScannerProtocol& protocol, BYTE* reply)
{
    return protocol.Transact(cmdIdentify, reply, kIdentifyReplyLength, &kProbeRequest, 1);
}

// One identify probe; the scanner has answered unless the result is resNoAnswer.
int Probe(CScannerProtocol& protocol)
{
    BYTE reply[kIdentifyReplyLength] = {};
    return Identify(protocol, reply);
}

std::uint32_t Le32(const BYTE* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// An index as g_baudRates takes it: anything outside 0..9 means index 2.
int EffectiveIndex(int index) { return (index < 0 || index >= kBaudRateCount) ? kDefaultSpeedIndex : index; }

// A scanner left at another speed (by a picture window whose program was killed) answers
// only there: the speed search finds it, and it is switched back to the speed this program
// talks at. One that cannot be brought back is passed over, as a silent one is.
bool BringBackToSpeed(CComDevice& device, CScannerProtocol& protocol, BYTE speedIndex)
{
    try {
        if (!ResyncComDevice(&device, &speedIndex, 1))
            return false;
        SetDeviceSpeed(&protocol, speedIndex);
        return true;
    } catch (const object_description&) {
        return false;
    }
}

// A port as it arrived: its device node's path and identity. A port that leaves and comes
// back gets a node of its own, so an arrival never counts as searched before.
std::string PortArrival(const std::string& port)
{
    struct stat node {};
    if (::stat(port.c_str(), &node) != 0)
        return port;
    return port + '\n' + std::to_string(node.st_rdev) + ':' + std::to_string(node.st_ino) + ':'
        + std::to_string(node.st_ctim.tv_sec) + '.' + std::to_string(node.st_ctim.tv_nsec);
}

} // namespace

bool ReadDeviceNumber(CScannerProtocol* protocol, std::uint32_t* number)
{
    BYTE info[kDeviceInfoLength] = {};
    if (!protocol || !number || protocol->ReadMemory(DEVICE_INFO_ADDRESS, info, kDeviceInfoLength) != resOk)
        return false;
    *number = Le32(info);
    return true;
}

bool SearchDeviceSpeed(CComDevice* device, const BYTE* speedIndexes, int count)
{
    if (!device || !device->IsOpen())
        return false;
    int baud = 0;
    if (device->GetCommState(&baud) != CComDevice::setupOk)
        return false;
    int current = kDefaultSpeedIndex;
    for (int i = 0; i < kMarkedIndexes; ++i) {
        if (g_baudRates[i] == baud) {
            current = i;
            break;
        }
    }

    CScannerProtocol protocol(device);
    int result = Probe(protocol);
    if (result != resNoAnswer) {
        ThrowIfDeviceError(result);
        return true;
    }
    std::array<bool, kMarkedIndexes> tried {};
    tried[current] = true;

    // Probes at one index unless it is marked tried. Indexes above 6 carry no mark and are
    // probed whenever the list names them. nullopt: go on; true/false: the search's result.
    auto tryIndex = [&](int index) -> std::optional<bool> {
        index = EffectiveIndex(index);
        if (index < kMarkedIndexes && tried[index])
            return std::nullopt;
        if (device->SetBaudRate(g_baudRates[index]) != CComDevice::setupOk)
            return false;
        const int answer = Probe(protocol);
        if (answer != resNoAnswer) {
            ThrowIfDeviceError(answer);
            return true;
        }
        if (index < kMarkedIndexes)
            tried[index] = true;
        return std::nullopt;
    };
    if (speedIndexes) {
        for (int i = 0; i < count; ++i)
            if (std::optional<bool> found = tryIndex(speedIndexes[i]))
                return *found;
    }
    for (int index = 0; index < kMarkedIndexes; ++index)
        if (std::optional<bool> found = tryIndex(index))
            return *found;

    device->SetBaudRate(g_baudRates[current]);
    return false;
}

bool ResyncComDevice(CComDevice* device, const BYTE* speedIndexes, int count)
{
    if (!device || !device->IsOpen())
        return false;
    ScopedTimeouts probing(*device, kProbeTimeoutMs);
    if (!probing.IsSet())
        return false;
    bool found = false;
    {
        const ProbingWaits silenceExpected;
        found = SearchDeviceSpeed(device, speedIndexes, count);
    }
    // Silent at every speed: at a stop, the scanner is waited for no more.
    if (!found)
        NoteSilenceInHaste();
    return probing.Restore() && found;
}

std::optional<bool> ResyncIfComDevice(CBasicDevice* device, const BYTE* speedIndexes, int count)
{
    auto* port = dynamic_cast<CComDevice*>(device);
    if (!port)
        return std::nullopt;
    return ResyncComDevice(port, speedIndexes, count);
}

int OpenComDeviceAtSpeedIndex(CComDevice* device, const char* port, BYTE speedIndex, int timeoutMs)
{
    if (!device || !port)
        return CComDevice::openFailed;
    return device->Open(port, BaudRateAt(speedIndex), timeoutMs, false);
}

bool FindDevices(std::vector<PortEntry>* ports, SpeedSearchedPorts* searched, PortRefusals* refusals)
{
    if (!ports)
        return false;
    ports->clear();
    if (!FindUsbDevicePorts(kScannerVendorId, kScannerProductId, ports)) {
        ports->clear();
        return false;
    }
    const BYTE speedIndex = static_cast<BYTE>(EffectiveIndex(g_settings.COMPortSpeedIndex));
    SpeedSearchedPorts searchedNow;
    PortArrivals present;
    if (refusals)
        refusals->fresh.clear();
    for (auto entry = ports->begin(); entry != ports->end();) {
        if (entry->port.empty()) {
            ++entry;
            continue;
        }
        const std::string arrival = PortArrival(entry->port);
        present.insert(arrival);
        CComDevice device;
        CScannerProtocol protocol(&device);
        if (OpenComDeviceAtSpeedIndex(&device, entry->port.c_str(), speedIndex, kProbeTimeoutMs) != CComDevice::openOk) {
            // Reported once per arrival: a report at every pass would tell nothing new, and
            // discovery keeps trying the port until it opens or goes.
            if (refusals && device.Refusal().reason != PortRefusal::None && refusals->reported.insert(arrival).second)
                refusals->fresh.push_back({entry->port, device.Refusal()});
            entry = ports->erase(entry);
            continue;
        }
        BYTE reply[kIdentifyReplyLength] = {};
        int identified = Identify(protocol, reply);
        if (identified == resNoAnswer) {
            // Each speed costs a probe time-out with nothing dispatched: a scanner that stays
            // silent (busy, or half broken) is searched for once, not on every pass.
            const bool searchedBefore = searched && searched->contains(arrival);
            searchedNow.insert(arrival);
            if (!searchedBefore && BringBackToSpeed(device, protocol, speedIndex))
                identified = Identify(protocol, reply);
        }
        const bool kept = identified == resOk
            && (reply[kModelByte] == kModelKestrelV || reply[kModelByte] == kModelKestrelXVb);
        if (!kept) {
            device.Close(LinkStatus::Closed, false);
            entry = ports->erase(entry);
            continue;
        }
        ReadDeviceNumber(&protocol, &entry->deviceNumber);
        device.Close(LinkStatus::Closed, false);
        ++entry;
    }
    if (searched)
        *searched = std::move(searchedNow);
    if (refusals)
        std::erase_if(refusals->reported, [&](const std::string& arrival) { return !present.contains(arrival); });
    return true;
}

std::string PortRefusalText(const RefusedPort& refused)
{
    const QString port = QString::fromStdString(refused.port);
    const QString status = LoadStringResource(IDS_STATUS_NOT_CONNECTED);
    if (refused.refusal.reason == PortRefusal::NotPermitted)
        return LoadStringResource(IDS_PORT_NOT_PERMITTED).arg(port, status).toStdString();
    if (refused.refusal.holderPid > 0)
        return LoadStringResource(IDS_PORT_LOCKED_BY)
            .arg(port, QString::number(refused.refusal.holderPid), status)
            .toStdString();
    return LoadStringResource(IDS_PORT_HELD).arg(port, status).toStdString();
}
