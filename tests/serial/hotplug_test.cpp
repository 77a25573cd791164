// Hot-plug watches and the serial port device following the scanner through unplugging and
// plugging in, with udev events from umockdev delivered through the Qt event loop.
#include "support/mock_bed.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/waits.h"
#include "link/com_device.h"
#include "link/hotplug.h"
#include "pty_pair.h"

namespace {

// Dispatches events until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& condition, unsigned timeoutMs = 3000)
{
    if (condition())
        return true;
    return PollUntil([&](bool*) { return condition(); }, 10, timeoutMs);
}

// Dispatches events for a while: long enough for a uevent that was already sent (umockdev
// delivers it at once) to reach its watch.
void PumpFor(unsigned ms) { PollUntil(nullptr, nullptr, 10, ms); }

bool NoWatchRegistered()
{
    return !GetPortRemovalWatchDevice() && !GetUsbArrivalWatchDevice() && !IsPortRemovalMonitorActive()
        && !IsUsbArrivalMonitorActive();
}

class HotplugTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_scanner = m_bed.AddScannerPort("1-1", "ttyACM0", 0);
        m_other = m_bed.AddScannerPort("1-2", "ttyACM1", 1);
        m_mouse = m_bed.AddUsbDevice("1-4", "046d", "c077");
        PumpFor(50); // the adds' own events reach nobody
        ASSERT_EQ(m_device->Open(m_scanner.devnode, 9600, 100, false), CComDevice::openOk);
    }
    void TearDown() override
    {
        m_device.reset();
        EXPECT_TRUE(NoWatchRegistered());
    }

    MockBed m_bed;
    MockPort m_scanner;
    MockPort m_other;
    std::string m_mouse;
    std::unique_ptr<CComDevice> m_device = std::make_unique<CComDevice>();
};

TEST_F(HotplugTest, OpeningTheScannersPortArmsTheRemovalWatch)
{
    EXPECT_TRUE(m_device->m_bOwnUsbDevice);
    EXPECT_EQ(m_device->m_strHardwareId, "USB\\VID_0647&PID_3339&REV_0100");
    EXPECT_EQ(m_device->m_nWatchMode, WatchMode::WatchRemoval);
    EXPECT_EQ(GetPortRemovalWatchDevice(), m_device.get());
    EXPECT_TRUE(IsPortRemovalMonitorActive());
    EXPECT_FALSE(IsUsbArrivalMonitorActive());

    // Closing the scanner's own port stops its watch.
    EXPECT_EQ(m_device->Close(LinkStatus::Closed, false), CComDevice::closeOk);
    EXPECT_TRUE(NoWatchRegistered());
}

TEST_F(HotplugTest, RemovalOfThePortClosesItAsLost)
{
    // The removal of another port is not this port's.
    m_bed.Uevent(m_other.ttySyspath, "remove");
    PumpFor(200);
    EXPECT_TRUE(m_device->IsOpen());
    EXPECT_EQ(m_device->m_nLinkStatus, LinkStatus::Connected);

    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    ASSERT_TRUE(PumpUntil([&] { return m_device->m_nLinkStatus == LinkStatus::Lost; }));
    EXPECT_FALSE(m_device->IsOpen());
    EXPECT_TRUE(m_device->m_bRemoved);
    EXPECT_EQ(m_device->m_nWatchMode, WatchMode::WatchRemoval); // until the owner arms another
    EXPECT_TRUE(NoWatchRegistered());
}

TEST_F(HotplugTest, RemovalIsDeliveredAtMostOnce)
{
    // With the callback ignoring the event, the watch stays registered but has spent its one
    // removal: a second one for the same port no longer reaches the device.
    m_device->SetWatchModeEx(WatchMode::None, false);
    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    PumpFor(200);
    ASSERT_TRUE(m_device->IsOpen());
    m_device->SetWatchModeEx(WatchMode::WatchRemoval, false);
    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    PumpFor(200);
    EXPECT_TRUE(m_device->IsOpen());
    EXPECT_EQ(m_device->m_nLinkStatus, LinkStatus::Connected);
    EXPECT_EQ(GetPortRemovalWatchDevice(), m_device.get());
}

TEST_F(HotplugTest, RemovalThenArrivalReopensThePortAfterThePause)
{
    ASSERT_TRUE(m_device->SetWatchMode(WatchMode::WatchRemovalThenArrival));
    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    ASSERT_TRUE(PumpUntil([&] { return m_device->m_nLinkStatus == LinkStatus::WaitingForDevice; }));
    EXPECT_FALSE(m_device->IsOpen());
    EXPECT_EQ(GetUsbArrivalWatchDevice(), m_device.get());
    EXPECT_FALSE(IsPortRemovalMonitorActive());

    // Any USB device arriving makes the device try its old port again, after 2 s.
    const auto start = TickCountMs();
    m_bed.Uevent(m_mouse, "add");
    ASSERT_TRUE(PumpUntil([&] { return m_device->IsOpen(); }, 6000));
    EXPECT_GE(TickCountMs() - start, 2000u);
    EXPECT_EQ(m_device->m_nLinkStatus, LinkStatus::Connected);
    EXPECT_TRUE(m_device->m_bReconnected);
    EXPECT_EQ(m_device->GetPortName(), m_scanner.devnode);
    EXPECT_EQ(m_device->m_nBaudRate, 9600);
    EXPECT_EQ(m_device->m_nTimeout, 100);
    EXPECT_EQ(m_device->m_nWatchMode, WatchMode::WatchRemoval);
    EXPECT_EQ(GetPortRemovalWatchDevice(), m_device.get());
    EXPECT_EQ(GetUsbArrivalWatchDevice(), nullptr);
}

TEST_F(HotplugTest, ArrivalWithoutTheScannerLeavesThePortClosed)
{
    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    ASSERT_TRUE(PumpUntil([&] { return m_device->m_nLinkStatus == LinkStatus::Lost; }));
    m_bed.RemoveDevice(m_scanner.ttySyspath);
    m_bed.RemoveDevice(m_scanner.usbSyspath);
    ASSERT_TRUE(m_device->SetWatchMode(WatchMode::WaitForArrival));
    EXPECT_EQ(GetUsbArrivalWatchDevice(), m_device.get());

    // Events that are no USB device arrival do not count.
    m_bed.Uevent(m_other.ttySyspath, "add");
    PumpFor(100);
    EXPECT_EQ(GetUsbArrivalWatchDevice(), m_device.get());

    m_bed.Uevent(m_mouse, "add");
    ASSERT_TRUE(PumpUntil([&] { return !IsUsbArrivalMonitorActive(); }, 6000));
    PumpFor(50);
    EXPECT_FALSE(m_device->IsOpen());
    EXPECT_EQ(m_device->m_nLinkStatus, LinkStatus::Closed);
    EXPECT_EQ(m_device->m_nWatchMode, WatchMode::None);
    EXPECT_TRUE(NoWatchRegistered());
}

TEST_F(HotplugTest, DestroyingTheDeviceLeavesNoWatch)
{
    // Lost while the arrival watch is armed.
    ASSERT_TRUE(m_device->SetWatchMode(WatchMode::WatchRemovalThenArrival));
    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    ASSERT_TRUE(PumpUntil([&] { return GetUsbArrivalWatchDevice() == m_device.get(); }));
    m_device.reset();
    EXPECT_TRUE(NoWatchRegistered());

    // A port that is not the scanner's keeps its removal watch past Close, until destruction.
    PtyPair pty;
    m_device = std::make_unique<CComDevice>();
    ASSERT_EQ(m_device->Open(pty.SlavePath(), 9600, 100, false), CComDevice::openOk);
    EXPECT_FALSE(m_device->m_bOwnUsbDevice);
    ASSERT_EQ(GetPortRemovalWatchDevice(), m_device.get());
    m_device->Close(LinkStatus::Closed, false);
    EXPECT_EQ(GetPortRemovalWatchDevice(), m_device.get());
    m_device.reset();
    EXPECT_TRUE(NoWatchRegistered());
}

TEST_F(HotplugTest, WatchCodesAndModes)
{
    CComDevice other;
    EXPECT_EQ(RegisterPortRemovalNotification(-1, &other), hpBadPort);
    EXPECT_EQ(RegisterPortRemovalNotification(m_device->m_hPort, &other), hpAlreadyWatching);
    EXPECT_EQ(GetPortRemovalWatchDevice(), m_device.get());
    EXPECT_EQ(UnregisterUsbArrivalNotification(), hpNotRegistered);

    EXPECT_EQ(RegisterUsbArrivalNotification(&other), hpOk);
    EXPECT_EQ(RegisterUsbArrivalNotification(m_device.get()), hpAlreadyWatching);
    EXPECT_EQ(GetUsbArrivalWatchDevice(), &other);
    // Stopping the arrival watch leaves the removal watch working.
    EXPECT_EQ(UnregisterUsbArrivalNotification(), hpOk);
    EXPECT_EQ(UnregisterUsbArrivalNotification(), hpNotRegistered);

    // The current mode again: nothing to do. None: the watch stops, the mode stays.
    EXPECT_TRUE(m_device->SetWatchMode(WatchMode::WatchRemoval));
    EXPECT_EQ(GetPortRemovalWatchDevice(), m_device.get());

    m_bed.Uevent(m_scanner.ttySyspath, "remove");
    ASSERT_TRUE(PumpUntil([&] { return m_device->m_nLinkStatus == LinkStatus::Lost; }));

    ASSERT_EQ(m_device->Open(m_scanner.devnode, 9600, 100, false), CComDevice::openOk);
    EXPECT_FALSE(m_device->SetWatchMode(WatchMode::None));
    EXPECT_EQ(m_device->m_nWatchMode, WatchMode::WatchRemoval);
    EXPECT_TRUE(NoWatchRegistered());
    EXPECT_EQ(UnregisterPortRemovalNotification(), hpNotRegistered);
}

} // namespace
