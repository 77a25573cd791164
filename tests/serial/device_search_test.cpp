// Discovery and the speed search against the scanner emulator, served on the ptys behind
// mocked USB serial ports (umockdev).
#include "support/mock_bed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "core/exceptions.h"
#include "core/settings.h"
#include "link/baud_rates.h"
#include "link/com_device.h"
#include "link/device_search.h"
#include "link/hotplug.h"
#include "link/scanner_protocol.h"
#include "pty_scanner_server.h"
#include "scanner_emulator.h"

namespace {

using emulator::PtyScannerServer;
using emulator::ScannerEmulator;

struct ServedScanner {
    ScannerEmulator emulator;
    PtyScannerServer server {emulator};
};

class DeviceSearchTest : public testing::Test {
protected:
    void TearDown() override
    {
        g_settings = m_savedSettings;
        m_device.reset();
        m_scanners.clear(); // servers stop before the testbed goes
    }

    ServedScanner& Serve(const MockPort& port)
    {
        m_scanners.push_back(std::make_unique<ServedScanner>());
        ServedScanner& scanner = *m_scanners.back();
        EXPECT_TRUE(scanner.server.ServeMasterFd(m_bed.MasterFd(port.devnode), false));
        return scanner;
    }

    ServedScanner& AddScanner(const std::string& usbName, const std::string& tty, int minor, BYTE model,
                              std::uint32_t number)
    {
        ServedScanner& scanner = Serve(m_bed.AddScannerPort(usbName, tty, minor));
        scanner.emulator.SetModel(model);
        scanner.emulator.SetDeviceNumber(number);
        return scanner;
    }

    // Opens the device at a speed index, against a scanner that hears only its own speed.
    void OpenAtIndex(const MockPort& port, ServedScanner& scanner, BYTE portIndex, int scannerIndex)
    {
        scanner.emulator.SetSpeedIndex(scannerIndex);
        scanner.server.SetAnswerOnlyAtLinkSpeed(true);
        ASSERT_EQ(OpenComDeviceAtSpeedIndex(m_device.get(), port.devnode.c_str(), portIndex, 3000), CComDevice::openOk);
    }

    CSettings m_savedSettings = g_settings;
    MockBed m_bed;
    std::vector<std::unique_ptr<ServedScanner>> m_scanners;
    std::unique_ptr<CComDevice> m_device = std::make_unique<CComDevice>();
};

TEST_F(DeviceSearchTest, FindDevicesKeepsTheAnsweringScannersInWalkOrder)
{
    AddScanner("1-2", "ttyACM1", 1, kModelKestrelV, 0xFFFFFFFF);
    AddScanner("1-1", "ttyACM0", 0, kModelKestrelXVb, 4000000001u);

    std::vector<PortEntry> ports {{"/dev/stale", "", 1}};
    ASSERT_TRUE(FindDevices(&ports));
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].port, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].deviceNumber, 4000000001u);
    EXPECT_EQ(ports[0].hardwareId, "USB\\VID_0647&PID_3339&REV_0100");
    EXPECT_EQ(ports[1].port, "/dev/ttyACM1");
    EXPECT_EQ(ports[1].deviceNumber, 0xFFFFFFFFu);

    EXPECT_FALSE(FindDevices(nullptr));
}

TEST_F(DeviceSearchTest, FindDevicesDropsOtherModelsSilentBusyAndForeignPorts)
{
    ServedScanner& oldModel = AddScanner("1-1", "ttyACM0", 0, 150, 11);
    ServedScanner& wanted = AddScanner("1-2", "ttyACM1", 1, kModelKestrelXVb, 157157);
    ServedScanner& silent = AddScanner("1-3", "ttyACM2", 2, kModelKestrelV, 33);
    silent.emulator.SetSilent(true);
    const MockPort held = m_bed.AddScannerPort("1-5", "ttyACM3", 3);
    ServedScanner& heldScanner = Serve(held);
    // A USB serial adapter of another maker, even one that would answer, is never asked.
    ServedScanner& foreign = Serve(m_bed.AddUsbSerialPort("1-4", "ttyUSB0", "067b", "2303", 4));

    // Another program holds one scanner's port.
    const int holder = ::open(held.devnode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    std::vector<PortEntry> ports;
    PortRefusals refusals;
    ASSERT_TRUE(FindDevices(&ports, nullptr, &refusals));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port, "/dev/ttyACM1");
    EXPECT_EQ(ports[0].deviceNumber, 157157u);
    ::close(holder);
    // Of the ports dropped, only the one it could not have is reported.
    ASSERT_EQ(refusals.fresh.size(), 1u);
    EXPECT_EQ(refusals.fresh[0].port, held.devnode);
    EXPECT_EQ(refusals.fresh[0].refusal.reason, PortRefusal::Held);

    EXPECT_EQ(oldModel.emulator.RequestCount(), 1u); // identified, never read
    EXPECT_GE(wanted.emulator.RequestCount(), 2u);
    EXPECT_EQ(heldScanner.emulator.RequestCount(), 0u);
    EXPECT_EQ(foreign.emulator.RequestCount(), 0u);

    // Every port it opened is closed again, with no watch left behind.
    EXPECT_FALSE(GetPortRemovalWatchDevice());
    EXPECT_FALSE(IsPortRemovalMonitorActive());
    CComDevice again;
    EXPECT_EQ(again.Open("/dev/ttyACM1", 9600, 100, true), CComDevice::openOk);
}

TEST_F(DeviceSearchTest, FindDevicesAsksAtTheConfiguredSpeedAndBringsBackAScannerLeftAtAnother)
{
    ServedScanner& scanner = AddScanner("1-1", "ttyACM0", 0, kModelKestrelV, 5);
    scanner.server.SetAnswerOnlyAtLinkSpeed(true);
    auto speedChanges = [&scanner] {
        int n = 0;
        for (const emulator::Request& r : scanner.emulator.Requests())
            n += r.command() == emulator::kCmdLinkSpeed && r.payload.size() == 2 ? 1 : 0;
        return n;
    };

    // At the configured speed the scanner answers the first question.
    g_settings.COMPortSpeedIndex = 6;
    scanner.emulator.SetSpeedIndex(6);
    std::vector<PortEntry> ports;
    ASSERT_TRUE(FindDevices(&ports));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].deviceNumber, 5u);
    EXPECT_EQ(scanner.server.ObservedBauds(), std::vector<int> {115200});
    EXPECT_EQ(speedChanges(), 0);

    // Left at 115200 baud (a picture window whose program was killed), it is silent at the
    // configured 9600: the speed search finds it and it is switched back.
    g_settings.COMPortSpeedIndex = 2;
    ASSERT_TRUE(FindDevices(&ports));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].deviceNumber, 5u);
    EXPECT_EQ(scanner.emulator.SpeedIndex(), 2);
    EXPECT_EQ(speedChanges(), 1);
    EXPECT_EQ(scanner.server.ObservedBauds().back(), 9600);

    // One that answers at no speed is left out.
    scanner.emulator.SetSilent(true);
    ASSERT_TRUE(FindDevices(&ports));
    EXPECT_TRUE(ports.empty());
}

// Every speed tried costs a probe time-out: a port whose scanner answers nothing is searched
// at every speed once, and later discoveries ask it at the configured speed only. A port that
// comes is searched, so a scanner left at another speed is still found.
TEST_F(DeviceSearchTest, SilentPortIsSearchedAtEverySpeedOncePerArrival)
{
    g_settings.COMPortSpeedIndex = 2;
    ServedScanner& silent = AddScanner("1-1", "ttyACM0", 0, kModelKestrelV, 1);
    silent.emulator.SetSilent(true);
    auto bauds = [](const ServedScanner& scanner, std::size_t from) {
        std::set<int> seen;
        const std::vector<emulator::Request> requests = scanner.emulator.Requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            seen.insert(requests[i].hostBaud);
        return seen;
    };
    SpeedSearchedPorts searched;
    std::vector<PortEntry> ports;
    ASSERT_TRUE(FindDevices(&ports, &searched));
    EXPECT_TRUE(ports.empty());
    EXPECT_EQ(bauds(silent, 0).size(), 7u); // 2400 to 115200
    EXPECT_EQ(searched.size(), 1u);

    for (int pass = 0; pass < 3; ++pass) {
        const std::size_t before = silent.emulator.RequestCount();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(FindDevices(&ports, &searched));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(ports.empty());
        EXPECT_EQ(silent.emulator.RequestCount(), before + 1);
        EXPECT_EQ(bauds(silent, before), std::set<int> {9600});
        EXPECT_LT(took, std::chrono::milliseconds(300));
    }

    // A scanner left at 115200 baud arrives: searched for, found and switched back.
    ServedScanner& left = AddScanner("1-2", "ttyACM1", 1, kModelKestrelXVb, 2);
    left.emulator.SetSpeedIndex(6);
    left.server.SetAnswerOnlyAtLinkSpeed(true);
    ASSERT_TRUE(FindDevices(&ports, &searched));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].deviceNumber, 2u);
    EXPECT_EQ(left.emulator.SpeedIndex(), 2);

    // Forgotten (a connection was lost): the silent port is searched at every speed again.
    searched.clear();
    const std::size_t before = silent.emulator.RequestCount();
    ASSERT_TRUE(FindDevices(&ports, &searched));
    EXPECT_EQ(bauds(silent, before).size(), 7u);
}

TEST_F(DeviceSearchTest, SpeedSearchProbesThePresentSpeedThenTheListThenTheRest)
{
    const int kOrder[] = {230400, 115200, 2400, 4800, 19200, 38400, 57600};
    const BYTE list[] = {6};
    struct Case {
        int scannerIndex;
        bool found;
        size_t probes;  // how many of kOrder are tried
        int finalBaud;
    };
    // At 57600 the scanner is found last; at 921600 never (no rate above 115200 is probed
    // unless the port is already set to it), and the port returns to 9600, since 230400 is
    // none of the rates the search marks.
    const Case cases[] = {{5, true, 7, 57600}, {6, true, 2, 115200}, {7, true, 1, 230400}, {9, false, 7, 9600}};
    const MockPort port = m_bed.AddScannerPort("1-1", "ttyACM0", 0);
    ServedScanner& scanner = Serve(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scannerIndex);
        OpenAtIndex(port, scanner, 7, c.scannerIndex);
        EXPECT_EQ(ResyncComDevice(m_device.get(), list, 1), c.found);
        const std::vector<int> seen = scanner.server.ObservedBauds();
        ASSERT_GE(seen.size(), c.probes);
        // The first observation may be the previous case's last speed, when it was the same.
        const std::vector<int> tail(seen.end() - static_cast<std::ptrdiff_t>(c.probes), seen.end());
        EXPECT_EQ(tail, std::vector<int>(kOrder, kOrder + c.probes));
        int baud = 0;
        EXPECT_EQ(m_device->GetCommState(&baud), CComDevice::setupOk);
        EXPECT_EQ(baud, c.finalBaud);
        // The port's own time-outs are back as they were before the 100 ms probes.
        ComTimeouts timeouts;
        EXPECT_EQ(m_device->GetCommTimeouts(&timeouts), CComDevice::setupOk);
        EXPECT_EQ(timeouts.readInterval, 3000);
        EXPECT_EQ(timeouts.readTotalConstant, 3000);
        m_device->Close(LinkStatus::Closed, true);
    }
}

TEST_F(DeviceSearchTest, SpeedSearchThrowsForAnErrorStatusAndRestoresTheTimeOuts)
{
    const MockPort port = m_bed.AddScannerPort("1-1", "ttyACM0", 0);
    ServedScanner& scanner = Serve(port);
    scanner.emulator.SetCommandStatus(emulator::kCmdIdentify, emulator::kStatusBadParameters);
    OpenAtIndex(port, scanner, 2, 2);
    const BYTE list[] = {2};
    EXPECT_THROW(ResyncComDevice(m_device.get(), list, 1), test_exception);
    ComTimeouts timeouts;
    m_device->GetCommTimeouts(&timeouts);
    EXPECT_EQ(timeouts.readInterval, 3000);

    EXPECT_FALSE(ResyncComDevice(nullptr, list, 1));
    m_device->Close(LinkStatus::Closed, true);
    EXPECT_FALSE(ResyncComDevice(m_device.get(), list, 1));
    EXPECT_FALSE(SearchDeviceSpeed(m_device.get(), list, 1));
}

TEST_F(DeviceSearchTest, SetDeviceSpeedMovesThePortAlong)
{
    const MockPort port = m_bed.AddScannerPort("1-1", "ttyACM0", 0);
    ServedScanner& scanner = Serve(port);
    OpenAtIndex(port, scanner, 2, 2);
    CScannerProtocol protocol(m_device.get());
    EXPECT_NO_THROW(SetDeviceSpeed(&protocol, 6));
    EXPECT_EQ(scanner.emulator.SpeedIndex(), 6);
    EXPECT_EQ(m_device->m_nBaudRate, 115200);
    EXPECT_EQ(m_device->m_nTimeout, 3000);
    EXPECT_NO_THROW(SetDeviceSpeed(&protocol, 2));
    EXPECT_EQ(m_device->m_nBaudRate, 9600);
}

} // namespace
