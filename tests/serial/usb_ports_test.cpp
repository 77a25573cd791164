// Serial port lookup on a mocked device tree (umockdev).
#include "support/mock_bed.h"

#include <gtest/gtest.h>

#include "link/usb_ports.h"

namespace {

const char* const kScannerHardwareId = "USB\\VID_0647&PID_3339&REV_0100";

// The tree mixes two scanner ports with another maker's serial port, a further USB device and a
// console, so each lookup has something to pass over.
class UsbPortsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Added out of order on purpose: the walk goes by device path, not by age.
        m_bed.AddScannerPort("1-2", "ttyACM1", 1);
        // A usb-serial driver's port: its tty lies one folder deeper.
        m_bed.AddUsbSerialDriverPort("1-3", "ttyUSB0", "067b", "2303", 2);
        m_bed.AddScannerPort("1-1", "ttyACM0", 0);
        m_bed.AddUsbDevice("1-4", "046d", "c077");
        m_bed.AddVirtualTty("tty0", 0);
    }
    MockBed m_bed;
};

TEST_F(UsbPortsTest, ScannerPortsComeInWalkOrderWithTheirHardwareId)
{
    std::vector<PortEntry> ports {{"/dev/kept", "KEPT", 7}};
    ASSERT_TRUE(FindUsbDevicePorts("0647", "3339", &ports));
    ASSERT_EQ(ports.size(), 3u); // appended, the list is not emptied
    EXPECT_EQ(ports[0].port, "/dev/kept");
    EXPECT_EQ(ports[1].port, "/dev/ttyACM0");
    EXPECT_EQ(ports[2].port, "/dev/ttyACM1");
    // Index 0 is the entry put in before the call, with its own id and number 7, so the check of
    // found ports starts at 1.
    for (size_t i = 1; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].hardwareId, kScannerHardwareId);
        EXPECT_EQ(ports[i].deviceNumber, 0u);
    }

    // The ids are compared without regard to case.
    std::vector<PortEntry> foreign;
    // The bed was given 067b in lower case; the query uses upper case, and the hardware id must
    // come back in upper case too.
    ASSERT_TRUE(FindUsbDevicePorts("067B", "2303", &foreign));
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(foreign[0].hardwareId, "USB\\VID_067B&PID_2303&REV_0100");

    // A null list is the failure case; a search that merely finds nothing returns true.
    EXPECT_FALSE(FindUsbDevicePorts("0647", "3339", nullptr));
}

TEST_F(UsbPortsTest, EverySerialPortIsListedOnceAndTerminalsAreNot)
{
    // EnumSerialPorts replaces the list, where FindUsbDevicePorts appends to it: "stale" must be
    // gone afterwards.
    std::vector<std::string> ports {"stale"};
    EnumSerialPorts(ports);
    EXPECT_EQ(ports, (std::vector<std::string> {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB0"}));
}

TEST_F(UsbPortsTest, TellsTheScannersPortFromOthers)
{
    std::string id = "untouched";
    EXPECT_TRUE(IsUsbDevicePort("/dev/ttyACM1", "0647", "3339", &id));
    EXPECT_EQ(id, kScannerHardwareId);
    EXPECT_TRUE(IsUsbDevicePort("/dev/ttyACM0", "0647", "3339", nullptr));

    // The successful lookup above overwrote id, so it is set again. The four refusals (another
    // maker's port, a console, a missing node, an empty path) then share it, and a write by one of
    // them shows in the last check.
    id = "untouched";
    EXPECT_FALSE(IsUsbDevicePort("/dev/ttyUSB0", "0647", "3339", &id));
    EXPECT_FALSE(IsUsbDevicePort("/dev/tty0", "0647", "3339", &id));
    EXPECT_FALSE(IsUsbDevicePort("/dev/ttyACM7", "0647", "3339", &id));
    EXPECT_FALSE(IsUsbDevicePort("", "0647", "3339", &id));
    EXPECT_EQ(id, "untouched");
}

// Uses its own bed, because the fixture's always holds scanners.
TEST(UsbPortsEmptyTest, NoScannerAttached)
{
    MockBed bed;
    bed.AddUsbSerialPort("1-3", "ttyUSB0", "067b", "2303", 2);
    std::vector<PortEntry> ports;
    EXPECT_TRUE(FindUsbDevicePorts("0647", "3339", &ports));
    EXPECT_TRUE(ports.empty());
    EXPECT_FALSE(IsUsbDevicePort("/dev/ttyUSB0", "0647", "3339", nullptr));
}

} // namespace
