// What one discovery asks the system, counted: the files a discovery opens (strace) on a
// mocked machine with 64 virtual consoles and two other USB devices, one of them a serial
// port, with and without the scanner. Discovery runs in a probe process that inherits the
// mocked device tree; it must not walk the consoles, as a walk of every tty did.
#include "support/mock_bed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "pty_scanner_server.h"
#include "scanner_emulator.h"
#include "support/temp_dir.h"

namespace {

constexpr int kVirtualConsoles = 64;
constexpr int kOpensAllowed = 50;

// The files opened by the probe running discovery `runs` times, and what each run found.
struct ProbeRun {
    int opens = -1;
    std::string found;
};

ProbeRun RunProbe(const TempDir& dir, int runs)
{
    // strace itself stays out of the mocked tree; the probe gets umockdev's preload back.
    const std::string log = (dir / ("strace-" + std::to_string(runs) + ".log")).string();
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string command = "env -u LD_PRELOAD strace -f -qq -e trace=open,openat,openat2,creat -E 'LD_PRELOAD="
        + std::string(preload ? preload : "") + "' -o '" + log + "' '" DISCOVERY_PROBE "' " + std::to_string(runs);
    ProbeRun run;
    if (RunCommand(command, &run.found) != 0)
        return run;
    std::istringstream lines(ReadFileBytes(log));
    run.opens = 0;
    for (std::string line; std::getline(lines, line);)
        run.opens += line.find("open") != std::string::npos ? 1 : 0;
    return run;
}

// The opens of one discovery: ten more runs against one, so that what the process does once
// (loading libraries, starting Qt) drops out.
int OpensPerDiscovery(const std::string& foundEach)
{
    TempDir dir;
    const ProbeRun once = RunProbe(dir, 1);
    const ProbeRun eleven = RunProbe(dir, 11);
    EXPECT_GE(once.opens, 0) << "strace could not run the probe";
    std::string expected;
    for (int i = 0; i < 11; ++i)
        expected += foundEach + "\n";
    EXPECT_EQ(eleven.found, expected);
    return (eleven.opens - once.opens) / 10;
}

class DiscoveryCostTest : public testing::Test {
protected:
    DiscoveryCostTest()
    {
        for (int i = 0; i < kVirtualConsoles; ++i)
            m_bed.AddVirtualTty("tty" + std::to_string(i), i);
        m_bed.AddUsbDevice("1-4", "046d", "c077");
        m_bed.AddUsbSerialPort("1-3", "ttyUSB0", "067b", "2303", 2);
    }
    MockBed m_bed;
};

TEST_F(DiscoveryCostTest, DiscoveryLooksOnlyAtTheScannersDevices)
{
    const int idle = OpensPerDiscovery("0");
    EXPECT_LT(idle, kOpensAllowed);

    const MockPort port = m_bed.AddScannerPort("1-1", "ttyACM0", 0);
    emulator::ScannerEmulator scanner;
    scanner.SetModel(157);
    emulator::PtyScannerServer server(scanner);
    ASSERT_TRUE(server.ServeMasterFd(m_bed.MasterFd(port.devnode), false));
    const int found = OpensPerDiscovery("1");
    EXPECT_LT(found, kOpensAllowed);
    std::printf("files opened by one discovery among %d consoles: %d without the scanner, %d with it\n",
                kVirtualConsoles, idle, found);
}

} // namespace
