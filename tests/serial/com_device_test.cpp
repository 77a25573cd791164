// CComDevice on real pseudo terminals: the test plays the scanner on the master side.
#include <sys/file.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/settings.h"
#include "core/stop_haste.h"
#include "core/waits.h"
#include "link/com_device.h"
#include "link/device_search.h"
#include "link/scanner_protocol.h"
#include "pty_pair.h"
#include "pty_scanner_server.h"
#include "scanner_emulator.h"

namespace {

class ComDeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.IsValid());
        m_savedTimeout = g_settings.COMPortTimeout;
    }
    void TearDown() override
    {
        g_settings.COMPortTimeout = m_savedTimeout;
        EndHaste();
    }

    // Opens the slave with the given port time-outs and program wait.
    void OpenPort(int portTimeoutMs, int programWaitMs, int baud = 9600)
    {
        g_settings.COMPortTimeout = programWaitMs;
        ASSERT_EQ(m_device.Open(m_pty.SlavePath(), baud, portTimeoutMs, false), CComDevice::openOk);
    }

    termios MasterLine() const
    {
        termios line {};
        tcgetattr(m_pty.Master(), &line);
        return line;
    }

    PtyPair m_pty;
    CComDevice m_device;
    int m_savedTimeout = 0;
};

TEST_F(ComDeviceTest, ReadsAndWritesExactLengths)
{
    OpenPort(100, 3000);
    EXPECT_TRUE(m_device.IsOpen());
    EXPECT_EQ(m_device.m_nLinkStatus, LinkStatus::Connected);

    const BYTE request[] = {0x02, 0x02, 0x9E, 0x00, 0x9C};
    EXPECT_EQ(m_device.Write(request, sizeof request), CComDevice::writeOk);
    EXPECT_EQ(m_pty.Receive(), std::string(reinterpret_cast<const char*>(request), sizeof request));

    // Bytes arriving in two pieces still make one exact read.
    std::thread scanner([&] {
        m_pty.Send("\x02\x07");
        SleepMs(30);
        m_pty.Send(std::string("\x9E\x00\x01", 3));
    });
    BYTE reply[5] = {};
    EXPECT_EQ(m_device.Read(reply, 5), CComDevice::readOk);
    scanner.join();
    EXPECT_EQ(std::memcmp(reply, "\x02\x07\x9E\x00\x01", 5), 0);

    m_pty.Send("\xAB");
    BYTE one = 0;
    EXPECT_EQ(m_device.ReadByte(&one), CComDevice::rbOk);
    EXPECT_EQ(one, 0xAB);

    EXPECT_EQ(m_device.WriteByte(0x5A), CComDevice::wbOk);
    EXPECT_EQ(m_pty.Receive(), "\x5A");

    m_pty.Send("xyz");
    BYTE three[3] = {};
    int length = 3;
    EXPECT_EQ(m_device.ReadBuffer(three, &length), CComDevice::readOk);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::memcmp(three, "xyz", 3), 0);
}

TEST_F(ComDeviceTest, ShortReadEndsWithShortCodeAfterPortTimeout)
{
    OpenPort(100, 3000);
    m_pty.Send("abc");
    BYTE buffer[5] = {};
    const auto start = TickCountMs();
    EXPECT_EQ(m_device.Read(buffer, 5), CComDevice::readShort);
    EXPECT_LT(TickCountMs() - start, 1000u);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
}

TEST_F(ComDeviceTest, SilenceEndsWithinTheTimeOut)
{
    // The port's own time-out shorter than the program's wait: fewer bytes (9), no byte (3).
    OpenPort(100, 3000);
    BYTE buffer[5] = {};
    auto start = TickCountMs();
    EXPECT_EQ(m_device.Read(buffer, 5), CComDevice::readShort);
    auto elapsed = TickCountMs() - start;
    EXPECT_GE(elapsed, 95u);
    EXPECT_LT(elapsed, 1000u);
    BYTE one = 0;
    EXPECT_EQ(m_device.ReadByte(&one), CComDevice::rbNoByte);
    EXPECT_EQ(m_device.Close(LinkStatus::Closed, true), CComDevice::closeOk);

    // The program's wait (COMPortTimeout) shorter: the time-out codes, within that wait.
    OpenPort(3000, 300);
    start = TickCountMs();
    EXPECT_EQ(m_device.Read(buffer, 5), CComDevice::readTimedOut);
    elapsed = TickCountMs() - start;
    EXPECT_GE(elapsed, 295u);
    EXPECT_LT(elapsed, 1500u);
    start = TickCountMs();
    EXPECT_EQ(m_device.ReadByte(&one), CComDevice::rbTimedOut);
    EXPECT_LT(TickCountMs() - start, 1500u);

    // Bytes that come after a read gave up go to the next read, never into the old buffer.
    std::memset(buffer, 0, sizeof buffer);
    m_pty.Send("late!");
    SleepMs(20);
    EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0\0", 5), 0);
    BYTE next[5] = {};
    EXPECT_EQ(m_device.Read(next, 5), CComDevice::readOk);
    EXPECT_EQ(std::memcmp(next, "late!", 5), 0);
}

// A stop under way (here from another thread, as the signal handler makes it) cuts a read
// already waiting to the stop's exchange time; once a reply's first byte has not come in that
// time, later waits end at once, though bytes already there are still read. A speed search's
// probes, which expect silence, share one exchange time and tell nothing of the scanner.
TEST_F(ComDeviceTest, StopHasteCutsTheWaitsForTheScanner)
{
    OpenPort(3000, 3000);
    BYTE buffer[5] = {};
    BYTE one = 0;
    const auto since = [](std::uint64_t start) { return TickCountMs() - start; };

    std::uint64_t start = TickCountMs();
    std::thread stop([] {
        SleepMs(100);
        HastenWaits();
    });
    EXPECT_NE(m_device.Read(buffer, 5), CComDevice::readOk);
    stop.join();
    EXPECT_GE(since(start), 100u + kStopExchangeTimeoutMs - 5);
    EXPECT_LT(since(start), 1000u);

    {
        const ProbingWaits probing;
        start = TickCountMs();
        EXPECT_NE(m_device.ReadByte(&one), CComDevice::rbOk);
        EXPECT_NE(m_device.ReadByte(&one), CComDevice::rbOk);
        EXPECT_LT(since(start), static_cast<std::uint64_t>(kStopExchangeTimeoutMs) + 200);
    }
    // The probes told nothing: this wait still gets its exchange time; then the scanner is silent.
    start = TickCountMs();
    EXPECT_NE(m_device.ReadByte(&one), CComDevice::rbOk);
    EXPECT_GE(since(start), static_cast<std::uint64_t>(kStopExchangeTimeoutMs) - 5);
    start = TickCountMs();
    EXPECT_NE(m_device.ReadByte(&one), CComDevice::rbOk);
    SleepUnlessHastened(3000);
    EXPECT_LT(since(start), 100u);
    m_pty.Send("x");
    pollfd arrived {m_device.m_hPort, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1) << "the byte never reached the port";
    EXPECT_EQ(m_device.ReadByte(&one), CComDevice::rbOk);
    EXPECT_EQ(one, 'x');

    // A new run waits as long as ever.
    EndHaste();
    start = TickCountMs();
    SleepUnlessHastened(200);
    EXPECT_GE(since(start), 195u);
}

TEST_F(ComDeviceTest, HangUpMidReadFailsWithoutWaitingOrSpinning)
{
    OpenPort(3000, 3000);
    std::thread unplug([&] {
        m_pty.Send("ab");
        SleepMs(100);
        m_pty.CloseMaster();
    });
    BYTE buffer[5] = {};
    auto start = TickCountMs();
    EXPECT_EQ(m_device.Read(buffer, 5), CComDevice::readFailed);
    unplug.join();
    EXPECT_LT(TickCountMs() - start, 1500u);

    // A hung-up line never delivers again: the port is let go at once, so that nobody polls
    // it in vain, and its owner finds the scanner anew.
    EXPECT_FALSE(m_device.IsOpen());
    EXPECT_EQ(m_device.m_nLinkStatus, LinkStatus::Closed);
    BYTE one = 0;
    EXPECT_EQ(m_device.ReadByte(&one), CComDevice::rbNotOpen);
    EXPECT_EQ(m_device.ClearErrors(), CComDevice::portNotOpen);
}

// Whichever operation meets the hang-up first lets the port go.
TEST(ComDeviceHangUpTest, EveryOperationThatMeetsAHangUpClosesThePort)
{
    const std::pair<const char*, std::function<int(CComDevice&)>> operations[] = {
        {"ClearErrors", [](CComDevice& d) { return d.ClearErrors(); }},
        {"PurgeInput", [](CComDevice& d) { return d.PurgeInput(); }},
        {"Write", [](CComDevice& d) { const BYTE b[2] = {1, 2}; return d.Write(b, 2); }},
        {"WriteByte", [](CComDevice& d) { return d.WriteByte(1); }},
        {"Read", [](CComDevice& d) { BYTE b[2] = {}; return d.Read(b, 2); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        PtyPair pty;
        ASSERT_TRUE(pty.IsValid());
        CComDevice device;
        ASSERT_EQ(device.Open(pty.SlavePath(), 9600, 100, false), CComDevice::openOk);
        pty.CloseMaster();
        const auto start = TickCountMs();
        EXPECT_NE(operation(device), 0);
        EXPECT_LT(TickCountMs() - start, 500u);
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(device.m_nLinkStatus, LinkStatus::Closed);
    }
}

// A port another program has locked the UUCP way (minicom, cu) is left to it; a lock file of
// a program that has ended is no lock.
TEST_F(ComDeviceTest, PortWithALiveUucpLockIsLeftAlone)
{
    const std::string lockFile = "/var/lock/LCK.." + std::filesystem::path(m_pty.SlavePath()).filename().string();
    if (::access("/var/lock", W_OK) != 0)
        GTEST_SKIP() << "/var/lock is not writable here";
    struct Case {
        const char* name;
        pid_t holder;
        int result;
    };
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    for (const Case& c : {Case {"live", ::getppid(), CComDevice::openFailed}, Case {"ended", ended, CComDevice::openOk}}) {
        SCOPED_TRACE(c.name);
        char content[16];
        std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(c.holder));
        {
            std::ofstream(lockFile) << content;
        }
        CComDevice device;
        EXPECT_EQ(device.Open(m_pty.SlavePath(), 9600, 100, false), c.result);
        // The refusal names the holder, so that the user can find the program.
        EXPECT_EQ(device.Refusal().holderPid, c.result == CComDevice::openOk ? 0 : c.holder);
        std::filesystem::remove(lockFile);
    }
}

TEST_F(ComDeviceTest, WriteThatCannotGoOutEndsByTheEarlierDeadline)
{
    // Nobody reads the master: the pty's queue fills up and the write stalls.
    std::string big(1 << 20, 'x');
    const BYTE* bytes = reinterpret_cast<const BYTE*>(big.data());

    OpenPort(100, 3000);
    auto start = TickCountMs();
    EXPECT_EQ(m_device.Write(bytes, static_cast<int>(big.size())), CComDevice::writeShort);
    EXPECT_LT(TickCountMs() - start, 1000u);
    EXPECT_EQ(m_device.PurgeOutput(), CComDevice::portOk);
    EXPECT_EQ(m_device.Close(LinkStatus::Closed, true), CComDevice::closeOk);

    OpenPort(3000, 200);
    start = TickCountMs();
    EXPECT_EQ(m_device.Write(bytes, static_cast<int>(big.size())), CComDevice::writeTimedOut);
    EXPECT_LT(TickCountMs() - start, 1500u);
}

TEST_F(ComDeviceTest, PurgeInputDropsUnreadBytes)
{
    OpenPort(100, 3000);
    m_pty.Send("stale");
    SleepMs(30);
    EXPECT_EQ(m_device.PurgeInput(), CComDevice::portOk);
    EXPECT_EQ(m_device.ClearErrors(), CComDevice::portOk);
    BYTE one = 0;
    EXPECT_EQ(m_device.ReadByte(&one), CComDevice::rbNoByte);
}

TEST_F(ComDeviceTest, LineIsEightBitsNoParityOneStopBitAtTheChosenSpeed)
{
    struct Case {
        int index;
        speed_t speed;
    };
    const Case cases[] = {{0, B2400}, {6, B115200}, {9, B921600}, {10, B9600}, {255, B9600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(OpenComDeviceAtSpeedIndex(&m_device, m_pty.SlavePath().c_str(),
                                            static_cast<BYTE>(c.index), 100),
                  CComDevice::openOk);
        const termios line = MasterLine();
        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);
        // Raw bytes: no echo, no line editing, no translation.
        EXPECT_EQ(line.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(line.c_iflag & (ICRNL | IXON), 0u);
        int baud = 0;
        EXPECT_EQ(m_device.GetCommState(&baud), CComDevice::setupOk);
        EXPECT_EQ(baud, m_device.m_nBaudRate);
        m_device.Close(LinkStatus::Closed, true);
    }

    OpenPort(100, 3000);
    EXPECT_EQ(m_device.SetBaudRate(19200), CComDevice::setupOk);
    const termios line = MasterLine();
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
    EXPECT_EQ(m_device.SetBaudRate(12345), CComDevice::setupRefused);
    EXPECT_EQ(m_device.m_nBaudRate, 19200);
}

TEST_F(ComDeviceTest, PortHeldElsewhereCannotBeOpened)
{
    // Another program holding the port keeps it locked.
    const int holder = ::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(m_device.Open(m_pty.SlavePath(), 9600, 100, false), CComDevice::openFailed);
    EXPECT_EQ(m_device.Refusal().reason, PortRefusal::Held);
    EXPECT_FALSE(m_device.IsOpen());
    EXPECT_EQ(m_device.m_nLinkStatus, LinkStatus::Closed);
    ::close(holder);

    // The port held by this program's own device: a second device is refused as well.
    ASSERT_EQ(m_device.Open(m_pty.SlavePath(), 9600, 100, false), CComDevice::openOk);
    CComDevice second;
    EXPECT_EQ(second.Open(m_pty.SlavePath(), 9600, 100, false), CComDevice::openFailed);
    EXPECT_EQ(m_device.Open(m_pty.SlavePath(), 9600, 100, false), CComDevice::openAlreadyOpen);
    EXPECT_EQ(m_device.Close(LinkStatus::Closed, true), CComDevice::closeOk);
    EXPECT_EQ(second.Open(m_pty.SlavePath(), 9600, 100, false), CComDevice::openOk);
}

TEST_F(ComDeviceTest, OpenFailuresLeaveThePortClosed)
{
    EXPECT_EQ(m_device.Open("/dev/ledgerbox-no-such-port", 9600, 100, false), CComDevice::openFailed);
    EXPECT_EQ(m_device.Refusal().reason, PortRefusal::None); // a port that is not there is not refused
    EXPECT_EQ(m_device.m_nLinkStatus, LinkStatus::Closed);

    // Not the scanner's USB device while one is required: the port is not even looked at.
    EXPECT_EQ(m_device.Open(m_pty.SlavePath(), 9600, 100, true), CComDevice::openNotOwnDevice);
    EXPECT_FALSE(m_device.IsOpen());
    EXPECT_NE(m_device.GetPortName(), m_pty.SlavePath());

    // A file that is no serial port opens but refuses line settings, and is closed again.
    EXPECT_EQ(m_device.Open("/dev/null", 9600, 100, false), CComDevice::openLineRefused);
    EXPECT_FALSE(m_device.IsOpen());
    EXPECT_EQ(m_device.m_nLinkStatus, LinkStatus::Closed);
}

TEST_F(ComDeviceTest, ClosedPortAndBadArgumentsGiveTheirCodes)
{
    BYTE buffer[4] = {};
    int length = 4;
    EXPECT_EQ(m_device.Write(buffer, 4), CComDevice::writeNotOpen);
    EXPECT_EQ(m_device.WriteByte(1), CComDevice::wbNotOpen);
    EXPECT_EQ(m_device.Read(buffer, 4), CComDevice::readNotOpen);
    EXPECT_EQ(m_device.ReadByte(buffer), CComDevice::rbNotOpen);
    EXPECT_EQ(m_device.ReadBuffer(buffer, &length), CComDevice::readNotOpen);
    EXPECT_EQ(m_device.ClearErrors(), CComDevice::portNotOpen);
    EXPECT_EQ(m_device.PurgeInput(), CComDevice::portNotOpen);
    EXPECT_EQ(m_device.PurgeOutput(), CComDevice::portNotOpen);
    EXPECT_EQ(m_device.SetBaudRate(9600), CComDevice::setupNotOpen);
    EXPECT_EQ(m_device.SetTimeouts(1, 1, 1), CComDevice::setupNotOpen);
    EXPECT_EQ(m_device.SetupBuffers(), CComDevice::setupNotOpen);
    EXPECT_EQ(m_device.Close(LinkStatus::Closed, true), CComDevice::closeNotOpen);
    EXPECT_FALSE(m_device.SetWatchMode(WatchMode::WatchRemoval));

    OpenPort(100, 3000);
    EXPECT_EQ(m_device.Write(nullptr, 4), CComDevice::writeNullBuffer);
    EXPECT_EQ(m_device.Write(buffer, 0), CComDevice::writeZeroLength);
    EXPECT_EQ(m_device.Write(buffer, -1), CComDevice::writeZeroLength);
    EXPECT_EQ(m_device.Read(nullptr, 4), CComDevice::readNullBuffer);
    EXPECT_EQ(m_device.Read(buffer, 0), CComDevice::readZeroLength);
    EXPECT_EQ(m_device.Read(buffer, -5), CComDevice::readZeroLength);
    length = 0;
    EXPECT_EQ(m_device.ReadBuffer(buffer, &length), CComDevice::readZeroLength);
    EXPECT_EQ(m_device.ReadBuffer(buffer, nullptr), CComDevice::readNullBuffer);

    EXPECT_EQ(m_device.Close(LinkStatus::Lost, false), CComDevice::closeOk);
    EXPECT_EQ(m_device.m_nLinkStatus, LinkStatus::Lost);
    EXPECT_FALSE(m_device.IsOpen());
}

} // namespace

namespace {

// The scanner pulled out while the program waits for its reply: the transaction fails at once
// instead of waiting out its time-outs, and the port is let go.
TEST(ComDeviceUnplugTest, UnplugDuringATransactionFailsWithoutHanging)
{
    emulator::ScannerEmulator scanner;
    emulator::PtyScannerServer server(scanner);
    ASSERT_TRUE(server.Open());
    const int savedTimeout = g_settings.COMPortTimeout;
    g_settings.COMPortTimeout = 3000;
    CComDevice device;
    ASSERT_EQ(device.Open(server.SlavePath(), 9600, 3000, false), CComDevice::openOk);
    CScannerProtocol protocol(&device);

    BYTE reply[5] = {};
    const BYTE request = 0;
    ASSERT_EQ(protocol.Transact(cmdIdentify, reply, 5, &request, 1), resOk);

    scanner.QueueScript(emulator::ReplyScript::Silent());
    std::thread unplug([&] {
        SleepMs(150);
        server.Unplug();
    });
    auto start = TickCountMs();
    EXPECT_EQ(protocol.Transact(cmdIdentify, reply, 5, &request, 1), resNoAnswer);
    unplug.join();
    EXPECT_LT(TickCountMs() - start, 1500u);

    // The hang-up has closed the port: nothing more is tried on it.
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(protocol.Transact(cmdIdentify, reply, 5, &request, 1), resNoPort);
    g_settings.COMPortTimeout = savedTimeout;
}

} // namespace
