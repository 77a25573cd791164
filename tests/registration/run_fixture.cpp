/*
 * Sets up and drives a registration run against an emulated scanner, then reads back what the run
 * left. The constructor loads the keys, sets the global settings and attaches the owner;
 * PlugScanner puts the emulator behind a mocked port; RunManager blocks while the manager runs and
 * calls the test's tick from a timer. Afterwards the request helpers look at what the emulator was
 * asked, and the record helpers read the day files and check their signatures.
 */
#include "run_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>

#include <cstring>
#include <fstream>

#include "core/waits.h"
#include "link/com_device.h"
#include "link/scanner_protocol.h"
#include "records/banknote_record.h"
#include "records/record_file.h"
#include "records/record_signature.h"
#include "support/scanner_texts.h"
#include "support/test_keys.h"

namespace {

// Takes two digits at a time, so "3fa" gives the single byte 0x3f and drops the odd last digit. A
// pair such as "zz" makes stoi throw.
std::string Unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

const RegistrationKeys& LoadRegistrationKeys()
{
    static const RegistrationKeys keys {TestKeys().privatePem, TestKeys().publicPem};
    // The paths are fixed at the first call, but the key store is loaded on each call, which also
    // puts the test keys back after a test has loaded others.
    EXPECT_EQ(LoadRecordSigningKeys(keys.privatePem, keys.publicPem), kCryptoOk);
    return keys;
}

void TestOwner::OnManagerStateChanged(int state)
{
    // Recorded before the hook runs, so a hook that looks at states finds the new one as the last
    // entry.
    states.push_back(state);
    if (onState)
        onState(state);
}

void TestOwner::OnManagerStatusChanged(int status)
{
    statuses.push_back(status);
    if (onStatus)
        onStatus(status);
}

std::string BanknoteText(int index)
{
    return ScannerText(25, index);
}

std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    // The second field is the resident size in pages: 2500 pages of 4096 bytes give 10240000. If
    // the file cannot be read, the result is 0.
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double ThreadCpuMs()
{
    rusage u {};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// At 09:30 the shift is 9000 s, at 15:00 it is -10800 s; either way RunClock starts at 12:00.
RegistrationTest::RegistrationTest() : m_shiftToNoon(TodayAt(12) - SystemRecordClock())
{
    LoadRegistrationKeys();
    g_settings.Folder = m_dir.path().string();
    g_settings.ShowVideo = 0;
    g_settings.DoRegisterSerialNumbers = 0;
    g_settings.AutoEnterVMode = 0;
    g_settings.ValidationExitTimeout = 5;
    g_settings.COMPortSpeedIndex = 2;
    g_settings.COMPortTimeout = 200;
    g_settings.QueryTimeout = 20;
    g_settings.ParYearDelimiter = "_";
    g_settings.YearNumberDelimiter = ",";
    m_emulator.SetModel(157);
    m_emulator.SetDeviceNumber(123456);
    m_manager.Attach(&m_owner);
    m_owner.states.clear();
    m_owner.statuses.clear();
}

RegistrationTest::~RegistrationTest()
{
    // Members are destroyed in reverse order of declaration, so without this reset the manager and
    // the owner would go while the server still held the pty.
    m_server.reset();
    g_settings = m_savedSettings;
}

void RegistrationTest::PlugScanner(bool announce, std::string tty)
{
    // A scanner plugged in again comes back on a port of its own: the testbed cannot add a
    // device where one was removed.
    const int n = m_plugs++;
    if (tty.empty())
        tty = "ttyACM" + std::to_string(n);
    m_port = m_bed.AddScannerPort("1-" + std::to_string(n + 1), tty, n);
    // Serving starts before the add event goes out, so a run that reacts to the event finds a
    // scanner that answers. If serving fails, ASSERT_TRUE returns from here and no event is sent.
    m_server = std::make_unique<emulator::PtyScannerServer>(m_emulator);
    ASSERT_TRUE(m_server->ServeMasterFd(m_bed.MasterFd(m_port.devnode), false));
    m_server->SetAnswerOnlyAtLinkSpeed(true);
    if (announce)
        m_bed.Uevent(m_port.usbSyspath, "add");
}

void RegistrationTest::HangUpScanner()
{
    m_server.reset();
    m_bed.HangUp(m_port.devnode);
}

void RegistrationTest::UnplugScanner()
{
    HangUpScanner();
    m_bed.Uevent(m_port.ttySyspath, "remove");
    // The removal must reach the port's watch while the device still stands in the testbed
    // (the watch reads the event's device); a real unplug takes it away straight after.
    EXPECT_TRUE(PollUntil(
        [this](bool*) {
            return !m_manager.m_pDevice || m_manager.m_pDevice->m_nLinkStatus != LinkStatus::Connected;
        },
        5, 2000))
        << "the run did not hear the removal";
    m_bed.RemoveDevice(m_port.usbSyspath);
}

std::uint64_t RegistrationTest::RunManager(const std::function<void()>& tick, unsigned limitMs, int tickMs)
{
    QElapsedTimer clock;
    clock.start();
    bool overdue = false;
    QTimer timer;
    timer.setInterval(tickMs);
    // Start returns when the run has ended, so this fires from event dispatches inside it; a run
    // that dispatches no events is not stopped at the limit. The overdue flag keeps RequestStop to
    // one call, while tick goes on being called.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!overdue && clock.elapsed() > limitMs) {
            overdue = true;
            m_manager.RequestStop();
        }
        if (tick)
            tick();
    });
    timer.start();
    m_manager.Start();
    timer.stop();
    EXPECT_FALSE(overdue) << "the run was still going after " << limitMs << " ms";
    return static_cast<std::uint64_t>(clock.elapsed());
}

void RegistrationTest::FeedBlocks(std::vector<std::string> blocks)
{
    m_blocks = std::move(blocks);
    m_nextBlock = 0;
}

void RegistrationTest::FeedNext()
{
    if (m_nextBlock < m_blocks.size() && m_emulator.PendingText() == 0)
        m_emulator.QueueText(m_blocks[m_nextBlock++]);
}

bool RegistrationTest::AllFed() const { return m_nextBlock == m_blocks.size() && m_emulator.PendingText() == 0; }

ScannerSettings RegistrationTest::ScannerBlockSettings() const
{
    emulator::Bytes block = m_emulator.SettingsBlock(kSettingsBlockLength);
    ScannerSettings settings {};
    SerializeDeviceSettings(&settings, block.data(), false);
    return settings;
}

emulator::Bytes SettingsBlockOf(ScannerSettings settings)
{
    // The default block is the base, so bytes that SerializeDeviceSettings does not write keep
    // their default values.
    emulator::Bytes block = emulator::DefaultSettingsBlock();
    SerializeDeviceSettings(&settings, block.data(), true);
    return block;
}

void RegistrationTest::SetScannerSettings(const ScannerSettings& settings)
{
    m_emulator.SetSettingsBlock(SettingsBlockOf(settings));
}

int RegistrationTest::RequestsOf(std::uint8_t command) const
{
    int n = 0;
    for (const emulator::Request& r : m_emulator.Requests())
        n += r.command() == command ? 1 : 0;
    return n;
}

std::vector<std::uint8_t> RegistrationTest::StreamNumbersAsked() const
{
    std::vector<std::uint8_t> numbers;
    for (const emulator::Request& r : m_emulator.Requests())
        if (r.command() == emulator::kCmdReadStream)
            numbers.push_back(r.params().at(0));
    return numbers;
}

std::int64_t RegistrationTest::RunClock() const
{
    return SystemRecordClock() + m_shiftToNoon + m_dayOffset.load() * 86400;
}

std::filesystem::path RegistrationTest::RecordFilePath(int dayOffset) const
{
    // RunClock already includes m_dayOffset, so it is taken out again and day 0 stays the unmoved
    // day. With m_dayOffset at 1, dayOffset 0 steps back one day and dayOffset 1 adds nothing.
    const std::int64_t day = RunClock() + (dayOffset - m_dayOffset.load()) * 86400;
    return MakeRecordFilePath(g_settings.Folder, MakeRecordFileName(day));
}

std::vector<std::string> RegistrationTest::RecordLines(int dayOffset) const
{
    const std::string bytes = ReadFileBytes(RecordFilePath(dayOffset));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // For "a\r\nb\r\n" the first end is 1 and the next start 3. An unterminated tail fails the
        // test and is left out of the result.
        const std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a record line without CR LF: " << bytes.substr(start);
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> RegistrationTest::RecordedTexts(int dayOffset) const
{
    std::vector<std::string> texts;
    for (const std::string& line : RecordLines(dayOffset)) {
        CBanknoteRecord record;
        record.m_nLength = static_cast<int32_t>(std::min<std::size_t>(line.size(), kRecordLineSize));
        std::memcpy(record.m_szLine, line.data(), static_cast<std::size_t>(record.m_nLength));
        EXPECT_EQ(record.ParseAndVerify(), kLineValid) << line;
        texts.push_back(record.GetText());
    }
    return texts;
}

bool RegistrationTest::VerifiesWithOpenssl(const std::string& line) const
{
    // "date|text|length|signature": the signed data are "date|text|".
    const std::size_t second = line.find('|', line.find('|') + 1);
    const std::size_t third = line.find('|', second + 1);
    if (second == std::string::npos || third == std::string::npos)
        return false;
    TempDir dir;
    WriteFileBytes(dir / "data", line.substr(0, second + 1));
    WriteFileBytes(dir / "sig.der", Unhex(line.substr(third + 1)));
    std::string out;
    const int rc = RunCommand("openssl dgst -sha1 -verify '" + LoadRegistrationKeys().publicPem.string()
                                  + "' -signature '" + (dir / "sig.der").string() + "' '" + (dir / "data").string()
                                  + "' 2>&1",
                              &out);
    return rc == 0 && out.find("Verified OK") != std::string::npos;
}
