// The whole program end to end. The real executable, copied into a folder of its own with its
// profile, keys and pattern archive, runs on an X server of the test's own (Xvfb) and finds the
// scanner emulator behind a mocked 0647:3339 USB serial port: umockdev's preload and testbed
// reach the program through the environment it inherits. It registers the banknotes the
// scanner hands out into the record folder, and SIGTERM ends it through its exit path (the
// tray's "Выход"): run wound down, scanner restored, records and settings written. Then the
// main window, built here against the same profile, finds one of those banknotes on its
// archive page, and both tabs are saved as pictures for review.
//
// With pictures on, the same program runs under a window manager (openbox) with a tray host
// (trayer): banknotes under the scanner appear in the image window, owned by the main
// window, whether that window is shown, hidden to the tray or minimised; the screen is
// saved under the build tree and its pixels checked.
//
// A day's backlog in the scanner, and the program ended in the middle of it: killed at chosen
// moments (a piece on its way, a read of several pieces waiting, between passes), or ended by
// SIGTERM while a reply is lost, garbled or missing or while the run reconnects. A new start
// reads on: every text is recorded once and in order, the scanner gets its own settings back,
// and a stop takes under a second whatever the link is doing.
#include "support/mock_bed.h" // umockdev before any Qt header

#include <QBuffer>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTest>
#include <QThread>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "core/settings.h"
#include "images/pattern_archive.h"
#include "link/scanner_settings.h"
#include "pty_scanner_server.h"
#include "records/banknote_record.h"
#include "records/denomination.h"
#include "records/record_file.h"
#include "records/record_signature.h"
#include "records/search_manager.h"
#include "scanner_emulator.h"
#include "shell/app.h"
#include "shell/main_window.h"
#include "shell/service_tab_page.h"
#include "support/message_recorder.h"
#include "support/scanner_texts.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Three banknotes of 1000 roubles; the second is looked for on the archive page.
const std::vector<std::string> kTexts = {
    "1000RUB_1997_F_S,4817263",
    "1000RUB_1997_F_S,5928374",
    "1000RUB_1997_F_S,6039485",
};
constexpr char kLineEnd = '('; // the scanner's line terminator in its default settings
// Beside the record files: where the stream stands between two runs of the program.
constexpr const char* kStateFileName = "scanner-text.part";

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The lines of the record files in a folder, oldest day first (a run may cross midnight),
// each of which must end with CR LF.
std::vector<std::string> RecordLines(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        int64_t day = 0;
        if (GetRecordFileDate(entry.path().filename().string(), &day))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end()); // the names hold the date as yyyy_mm_dd
    std::string bytes;
    for (const fs::path& file : files)
        bytes += ReadFileBytes(file);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start) + "<no CR LF>");
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Verifies a record line "date|text|length|signature" over "date|text|" with the openssl CLI.
bool VerifiesWithOpenssl(const std::string& line, const fs::path& publicKey)
{
    const std::size_t second = line.find('|', line.find('|') + 1);
    const std::size_t third = line.find('|', second + 1);
    if (second == std::string::npos || third == std::string::npos)
        return false;
    TempDir dir;
    WriteFileBytes(dir / "data", line.substr(0, second + 1));
    WriteFileBytes(dir / "sig.der", Unhex(line.substr(third + 1)));
    std::string out;
    const int rc = RunCommand("openssl dgst -sha1 -verify '" + publicKey.string() + "' -signature '"
                                  + (dir / "sig.der").string() + "' '" + (dir / "data").string() + "' 2>&1",
                              &out);
    return rc == 0 && out.find("Verified OK") != std::string::npos;
}

// Every text once and in order; otherwise what went wrong, in brief, where a backlog's two
// vectors would be too long to read.
testing::AssertionResult EachTextOnceInOrder(const std::vector<std::string>& recorded,
                                            const std::vector<std::string>& texts)
{
    if (recorded == texts)
        return testing::AssertionSuccess();
    std::map<std::string, int> times;
    for (const std::string& text : recorded)
        ++times[text];
    std::vector<std::string> missing, doubled, foreign;
    for (const std::string& text : texts) {
        const auto found = times.find(text);
        if (found == times.end())
            missing.push_back(text);
        else if (found->second > 1)
            doubled.push_back(text);
    }
    const std::set<std::string> known(texts.begin(), texts.end());
    for (const std::string& text : recorded)
        if (!known.contains(text))
            foreign.push_back(text);
    std::size_t first = 0;
    while (first < recorded.size() && first < texts.size() && recorded[first] == texts[first])
        ++first;
    auto some = [](const std::vector<std::string>& list) {
        std::string out = std::to_string(list.size());
        for (std::size_t i = 0; i < list.size() && i < 5; ++i)
            out += (i == 0 ? " (" : ", ") + list[i];
        return out + (list.empty() ? "" : list.size() > 5 ? ", ...)" : ")");
    };
    return testing::AssertionFailure() << recorded.size() << " lines for " << texts.size() << " texts; first difference at line "
                                       << first + 1 << "; missing " << some(missing) << "; recorded more than once "
                                       << some(doubled) << "; not from the scanner " << some(foreign);
}

// An X server of the test's own: -displayfd lets Xvfb pick a free display and name it, so
// that test binaries running side by side never race for one. -noreset: by default the server
// resets whenever its last client leaves (a polling xdotool, say) and refuses a client that
// connects meanwhile, as the tray host starting beside it.
class XServer {
public:
    XServer()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LD_PRELOAD"); // the X server has no business in the mocked device tree
        m_process.setProcessEnvironment(env);
        m_process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!out.contains('\n') && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(50);
            out += m_process.readAllStandardOutput();
        }
        if (out.contains('\n'))
            m_display = ":" + QString::fromLatin1(out.trimmed());
    }
    ~XServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    const QString& Display() const { return m_display; }
    QByteArray Errors() { return m_process.readAllStandardError(); }

private:
    QProcess m_process;
    QString m_display;
};

// An X client tool's output, run on the display without umockdev's preload.
std::string XTool(const QString& display, const std::string& command)
{
    std::string out;
    RunCommand("env -u LD_PRELOAD DISPLAY=" + display.toStdString() + " " + command + " 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The value after `key` in a tool's output ("Width: 1280"), -1 when absent.
long ValueAfter(const std::string& text, const std::string& key, int base = 10)
{
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, base);
}

// A window manager and a tray host on the X server, as a desktop gives the program.
class Desktop {
public:
    explicit Desktop(const QString& display) : m_display(display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LD_PRELOAD");
        env.insert("DISPLAY", display);
        for (QProcess* p : {&m_windowManager, &m_tray})
            p->setProcessEnvironment(env);
    }
    ~Desktop()
    {
        for (QProcess* p : {&m_tray, &m_windowManager}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
        }
    }
    // The tray host's panel on screen (it takes the tray), then the window manager running
    // and managing it. In this order: a trayer that starts while openbox takes the screen
    // now and then never maps its panel and waits for ever.
    bool Started()
    {
        m_tray.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                                "--SetDockType", "true", "--SetPartialStrut", "true"});
        if (!m_tray.waitForStarted(5000) || !WaitForX("xdotool search --onlyvisible --class trayer"))
            return false;
        m_windowManager.start("openbox", {"--sm-disable"});
        return m_windowManager.waitForStarted(5000)
            && WaitForX("xprop -root _NET_SUPPORTING_WM_CHECK | grep 'window id'")
            && WaitForX("xdotool search --onlyvisible --class trayer");
    }
    // Whether the two still run and what they said, for a failure message.
    std::string Report()
    {
        std::string text;
        for (QProcess* p : {&m_tray, &m_windowManager})
            text += p->program().toStdString() + (p->state() == QProcess::NotRunning ? " not running: " : " running: ")
                + p->readAllStandardError().toStdString() + "\n";
        return text;
    }

private:
    // Until the X tool's output is not empty, for at most ten seconds.
    bool WaitForX(const std::string& command)
    {
        QDeadlineTimer deadline(10000);
        while (XTool(m_display, command).empty()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    QString m_display;
    QProcess m_windowManager;
    QProcess m_tray;
};

QByteArray GreyJpeg(const QImage& grey)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    grey.convertToFormat(QImage::Format_Grayscale8).save(&buffer, "JPG", 95);
    return bytes;
}

// Saves the window's picture for review; replaced whole, so that a reader never meets half a file.
void SaveShot(QWidget& window, const char* name)
{
    const QPixmap shot = window.grab();
    EXPECT_GE(shot.width(), 300) << name;
    EXPECT_GE(shot.height(), 200) << name;
    QDir().mkpath(SCREENSHOT_DIR);
    QSaveFile file(QStringLiteral(SCREENSHOT_DIR "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && shot.save(&file, "PNG") && file.commit()) << name;
}

// The main window as the program builds it, with registration left alone: this half of the
// test only searches the archive.
class ArchiveOnlyDlg : public CTallywickDlg {
public:
    void OnStart() override {}
};

class EndToEndTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"program", "records", "run", "config"})
            fs::create_directories(m_dir / sub);
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        fs::copy_file(LEDGERBOX_EXE, ProgramDir() / "ledgerbox");
        // Beside the executable, as scripts/run prepares a fresh machine.
        ASSERT_EQ(RunCommand("'" MAKE_KEYS_SCRIPT "' '" + ProgramDir().string() + "' >/dev/null 2>&1"), 0);
        ASSERT_EQ(RunCommand("'" MAKE_PATTERNS_EXE "' '" + (ProgramDir() / kPatternArchiveName).string() + "' '"
                             + (ProgramDir() / kPatternPasswordName).string() + "' >/dev/null 2>&1"),
                  0);
        // Pictures off: the run goes the shortest way from text to record line. Short pauses
        // between the scanner's polls keep the test quick.
        WriteFileBytes(ProfilePath(), "[Appearance]\r\nShowVideo=0\r\n"
                                      "[File]\r\nFolder=" + RecordDir().string() + "\r\n"
                                      "[Connection]\r\nCOMPortTimeout=300\r\nQueryTimeout=20\r\n");
        ASSERT_EQ(LoadRecordSigningKeys(ProgramDir() / kRecordPrivateKeyFileName, PublicKey()), kCryptoOk);

        m_emulator.SetModel(157);
        m_emulator.SetDeviceNumber(123456);
        m_port = m_bed.AddScannerPort("1-1", "ttyACM0", 0);
        m_server = std::make_unique<emulator::PtyScannerServer>(m_emulator);
        ASSERT_TRUE(m_server->ServeMasterFd(m_bed.MasterFd(m_port.devnode), false));
    }
    void TearDown() override
    {
        m_server.reset();
        g_settings = m_savedSettings;
        g_irPatterns.clear();
    }

    fs::path ProgramDir() const { return m_dir / "program"; }
    fs::path ProfilePath() const { return ProgramDir() / "ledgerbox.ini"; }
    fs::path RecordDir() const { return m_dir / "records"; }
    fs::path PublicKey() const { return ProgramDir() / kRecordPublicKeyFileName; }
    bool RegistrationModeOn() const { return m_emulator.RegistrationModeOn(); }

    // The program's environment: this process's, with umockdev's preload and testbed folder
    // in it, the X server, the trace, and private runtime and configuration folders.
    QProcessEnvironment ProgramEnvironment(const QString& display) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display);
        env.insert("LEDGERBOX_TEST_MODE", "1");
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((m_dir / "run").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((m_dir / "config").string()));
        return env;
    }

    // Reads the program's standard error into m_trace until `done` holds or the time is up,
    // looking every pollMs; the scanner gets the next text whenever it has handed out the
    // previous one while in registration mode.
    bool RunUntil(QProcess& program, const std::function<bool()>& done, int timeoutMs, int pollMs = 20)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired() || program.state() == QProcess::NotRunning)
                return false;
            program.waitForReadyRead(pollMs);
            m_trace += program.readAllStandardError();
            if (m_nextText < kTexts.size() && RegistrationModeOn() && m_emulator.PendingText() == 0)
                m_emulator.QueueText(kTexts[m_nextText++] + kLineEnd);
        }
        return true;
    }

    void RegisterWithTheProgram();
    void FindOnTheArchivePage();
    // Pictures on: a pattern archive of the test's own, made by `zip -P`, and a scanner that
    // takes its time over each picture.
    void PreparePictures();
    // Puts a banknote under the scanner until the image window shows its picture with the
    // card, keeps that picture on screen, saves the window as `shot` and checks its pixels;
    // then takes the banknote away. The image window's owner goes to *owner.
    void ShowBanknote(QProcess& program, const QString& display, const std::string& text, const char* shot,
                      std::string* owner);
    // Runs the X tool `command` every 2 s until `done` holds (or 15 s have passed): a request
    // to the window manager that can be overtaken by the program's own.
    bool AskUntil(QProcess& program, const QString& display, const std::string& command,
                  const std::function<bool()>& done)
    {
        QDeadlineTimer again(0);
        return RunUntil(program,
                        [&] {
                            if (done())
                                return true;
                            if (again.hasExpired()) {
                                XTool(display, command);
                                again.setRemainingTime(2000);
                            }
                            return false;
                        },
                        15000);
    }
    // Starts the program on the display with ProgramEnvironment; true once it runs.
    bool StartTheProgram(QProcess& program, const QString& display) const
    {
        program.setProcessEnvironment(ProgramEnvironment(display));
        program.start(QString::fromStdString((ProgramDir() / "ledgerbox").string()), {});
        return program.waitForStarted(5000);
    }
    // SIGTERM, as a logout sends it; checks that the program ended through its exit path. With
    // closedMs, the milliseconds until the program said its main window closed (its run over).
    void EndTheProgram(QProcess& program, qint64* closedMs = nullptr);
    // The texts of the record file's lines, each verified by the program and by openssl.
    std::vector<std::string> RegisteredTexts();

    // Pictures off, with the link time-out and the pause between passes given.
    void WriteProfile(int comPortTimeoutMs, int queryTimeoutMs) const
    {
        WriteFileBytes(ProfilePath(), "[Appearance]\r\nShowVideo=0\r\n"
                                      "[File]\r\nFolder=" + RecordDir().string() + "\r\n"
                                      "[Connection]\r\nCOMPortTimeout=" + std::to_string(comPortTimeoutMs)
                                          + "\r\nQueryTimeout=" + std::to_string(queryTimeoutMs) + "\r\n");
    }
    // The requests of a command the scanner has had since its first `from` requests.
    std::size_t RequestsOf(std::uint8_t command, std::size_t from = 0) const
    {
        const std::vector<emulator::Request> requests = m_emulator.Requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(std::min(from, requests.size())),
                          requests.end(), [command](const emulator::Request& r) { return r.command() == command; }));
    }
    // SIGKILL, as a crash or a power cut ends the program: nothing of its exit path runs.
    void KillTheProgram(QProcess& program);
    // Lets the program read until the scanner's stream is dry and the record file holds
    // `lines` lines (or has had a few seconds to), then ends it with EndTheProgram.
    void ReadToTheEnd(QProcess& program, std::size_t lines);
    // The state a run leaves for the next one (the start of a text, the stream's sequence, the
    // scanner's own settings) is the user's alone, like the records beside it.
    void ExpectStateFileIsPrivate() const;
    // After a clean end: the scanner holds its own settings again and is out of registration mode.
    void ExpectScannerLeftAsFound(const emulator::Bytes& blockBefore) const
    {
        const emulator::Bytes block = m_emulator.SettingsBlock(kSettingsBlockLength);
        std::size_t at = 0;
        while (at < block.size() && at < blockBefore.size() && block[at] == blockBefore[at])
            ++at;
        EXPECT_TRUE(block == blockBefore) << "the scanner's settings block differs from its own at byte " << at;
        EXPECT_FALSE(RegistrationModeOn());
    }
    // EndTheProgram, which must take under a second whatever the link is doing: the run wound
    // down and the window closed, and in a plain build the process gone too.
    void EndTheProgramPromptly(QProcess& program);

    CSettings m_savedSettings = g_settings;
    TempDir m_dir;
    MockBed m_bed;
    MockPort m_port;
    emulator::ScannerEmulator m_emulator;
    std::unique_ptr<emulator::PtyScannerServer> m_server;
    std::size_t m_nextText = 0;
    QByteArray m_trace;
};

void EndToEndTest::RegisterWithTheProgram()
{
    // The program sees the mocked device only through what it inherits.
    const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
    ASSERT_TRUE(inherited.value("LD_PRELOAD").contains("umockdev")) << "run under umockdev-wrapper";
    ASSERT_FALSE(inherited.value("UMOCKDEV_DIR").isEmpty());

    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);

    QProcess program;
    ASSERT_TRUE(StartTheProgram(program, xserver.Display()));

    const bool allRecorded = RunUntil(program, [&] { return RecordLines(RecordDir()).size() >= kTexts.size(); }, 30000);
    EXPECT_TRUE(allRecorded) << "fed " << m_nextText << " texts; trace:\n" << m_trace.constData();
    EXPECT_TRUE(m_trace.contains("main window runs")) << m_trace.constData();
    EXPECT_TRUE(RegistrationModeOn());

    EndTheProgram(program);
    if (HasFatalFailure())
        return;

    // The wind-down ran: scanner out of registration mode with its own settings back, the
    // settings written to the profile (all of them, the ones the test left out too).
    EXPECT_FALSE(RegistrationModeOn());
    EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
    const std::string profile = ReadFileBytes(ProfilePath());
    EXPECT_NE(profile.find("RestartTimeout="), std::string::npos) << profile;
    EXPECT_NE(profile.find("Folder=" + RecordDir().string()), std::string::npos) << profile;

    // Every banknote once, in order, signed.
    EXPECT_EQ(RegisteredTexts(), kTexts);
}

void EndToEndTest::EndTheProgram(QProcess& program, qint64* closedMs)
{
    const qsizetype closedBefore = m_trace.count("main window closed");
    QElapsedTimer clock;
    clock.start();
    // Logout: SIGTERM, which the program answers as its "Выход".
    program.terminate();
    const bool ended = RunUntil(
        program,
        [&] {
            if (closedMs && *closedMs < 0 && m_trace.count("main window closed") > closedBefore)
                *closedMs = clock.elapsed();
            return program.state() == QProcess::NotRunning;
        },
        15000);
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    m_trace += program.readAllStandardError();
    // Kept beside the pictures for review.
    QDir().mkpath(SCREENSHOT_DIR);
    // A parameterised test's name holds a '/'.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    WriteFileBytes(std::string(SCREENSHOT_DIR "/") + name + "-trace.txt", m_trace.toStdString());
    ASSERT_TRUE(ended) << m_trace.constData();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << m_trace.constData();
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(m_trace.contains("signal 15: exit requested")) << m_trace.constData();
    EXPECT_TRUE(m_trace.contains("main window closed")) << m_trace.constData();
    // Nothing but the trace: no message box (they go to standard error here) and no warning.
    for (const QByteArray& line : m_trace.split('\n'))
        EXPECT_TRUE(line.isEmpty() || line.startsWith("ledgerbox: ")) << line.constData();
    // The single-instance server is gone with the program.
    EXPECT_FALSE(fs::exists(m_dir / "run" / kInstanceMutexName));
    ExpectStateFileIsPrivate();
}

void EndToEndTest::EndTheProgramPromptly(QProcess& program)
{
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    qint64 closedMs = -1;
    EndTheProgram(program, &closedMs);
    const qint64 endedMs = sinceEnd.elapsed();
    RecordProperty("run_ended_ms", std::to_string(closedMs));
    RecordProperty("program_ended_ms", std::to_string(endedMs));
    EXPECT_GE(closedMs, 0);
    EXPECT_LT(closedMs, 1000);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' checks at the process's exit take a good part of a second.
    EXPECT_LT(endedMs, 1000);
#endif
}

void EndToEndTest::KillTheProgram(QProcess& program)
{
    program.kill();
    const bool ended = program.waitForFinished(5000);
    m_trace += program.readAllStandardError();
    ASSERT_TRUE(ended);
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    ExpectStateFileIsPrivate();
}

void EndToEndTest::ReadToTheEnd(QProcess& program, std::size_t lines)
{
    const bool dry = RunUntil(program, [&] { return m_emulator.PendingText() == 0; }, 90000);
    EXPECT_TRUE(dry) << m_emulator.PendingText() << " bytes of text still in the scanner\n" << m_trace.constData();
    // Fewer lines are reported below, with what is missing.
    RunUntil(program, [&] { return RecordLines(RecordDir()).size() >= lines; }, 5000);
    EndTheProgram(program);
}

void EndToEndTest::ExpectStateFileIsPrivate() const
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(RecordDir() / kStateFileName, error);
    if (!fs::exists(status))
        return;
    EXPECT_TRUE(fs::is_regular_file(status));
    EXPECT_EQ(status.permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<std::string> EndToEndTest::RegisteredTexts()
{
    // By the program's own check and by openssl.
    std::vector<std::string> texts;
    for (const std::string& line : RecordLines(RecordDir())) {
        CBanknoteRecord record;
        record.m_nLength = static_cast<int32_t>(std::min<std::size_t>(line.size(), kRecordLineSize));
        std::memcpy(record.m_szLine, line.data(), static_cast<std::size_t>(record.m_nLength));
        EXPECT_EQ(record.ParseAndVerify(), kLineValid) << line;
        texts.push_back(record.GetText());
        EXPECT_TRUE(VerifiesWithOpenssl(line, PublicKey())) << line;
    }
    return texts;
}

void EndToEndTest::FindOnTheArchivePage()
{
    MessageRecorder messages;
    // The program's own profile, as its exit left it; autostart entries go to the test's folder.
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((m_dir / "config").string()));
    SetProfilePath(ProfilePath().string());
    LoadIrPatterns(ProgramDir() / kPatternArchiveName, ReadPatternPassword(ProgramDir() / kPatternPasswordName));

    {
        ArchiveOnlyDlg dlg;
        dlg.OnInitDialog();
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));

        // The user's way to the archive page: the tab change checks and saves the settings
        // and hands the record folder to the page.
        ASSERT_TRUE(dlg.SelectTabChecked(1));
        CServiceTabPage* page = dlg.ArchivePage();
        auto* folder = qobject_cast<QLineEdit*>(page->Control(IDC_ARCHIVE_FOLDER));
        EXPECT_EQ(fs::path(folder->text().toStdString()), RecordDir());

        int denomination = -1;
        ASSERT_TRUE(GetDenominationIndex("1000", &denomination));
        qobject_cast<QComboBox*>(page->Control(IDC_ARCHIVE_DENOMINATION))->setCurrentIndex(denomination);
        // The week rather than today: the banknotes may have been registered before midnight.
        auto* period = qobject_cast<QComboBox*>(page->Control(IDC_ARCHIVE_PERIOD));
        period->setCurrentIndex(kPeriodWeek);
        emit period->activated(kPeriodWeek);
        auto* number = qobject_cast<QLineEdit*>(page->Control(IDC_ARCHIVE_NUMBER));
        QTest::keyClicks(number, "5928374");
        QTest::mouseClick(page->Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton); // returns when the search ends
        const QString results = qobject_cast<QTextEdit*>(page->Control(IDC_ARCHIVE_RESULTS))->toPlainText();
        EXPECT_TRUE(results.contains(QString::fromUtf8("№5928374: "))) << results.toStdString();
        EXPECT_TRUE(results.contains(QString::fromUtf8("полное совпадение"))) << results.toStdString();
        EXPECT_FALSE(results.contains(QString::fromUtf8("№4817263"))) << results.toStdString();
        EXPECT_TRUE(messages.Messages().empty());

        SaveShot(dlg, "archive-tab.png");
        ASSERT_TRUE(dlg.SelectTabChecked(0));
        SaveShot(dlg, "registration-tab.png");
        dlg.hide();
    }
    if (configHome.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", configHome);
}

constexpr int kReferenceGrey = 200;
constexpr int kReferenceWidth = 300;
constexpr int kReferenceHeight = 180;
constexpr int kScannerWidth = 640;
constexpr int kScannerHeight = 480;
// Long enough that the test sees each picture on screen before the next one replaces it.
constexpr int kScannerPictureMs = 1000;

// Grey levels 50 to 150 from left to right: the contrast stretch makes them 0 to 255.
QByteArray ScannerRampJpeg()
{
    QImage ramp(kScannerWidth, kScannerHeight, QImage::Format_Grayscale8);
    for (int y = 0; y < kScannerHeight; ++y)
        for (int x = 0; x < kScannerWidth; ++x)
            ramp.scanLine(y)[x] = static_cast<uchar>(50 + x * 100 / (kScannerWidth - 1));
    return GreyJpeg(ramp);
}

emulator::Bytes ToBytes(const QByteArray& bytes)
{
    return emulator::Bytes(bytes.begin(), bytes.end());
}

void EndToEndTest::PreparePictures()
{
    TempDir pictures;
    QImage reference(kReferenceWidth, kReferenceHeight, QImage::Format_Grayscale8);
    reference.fill(kReferenceGrey);
    QImage blank(kReferenceWidth, kReferenceHeight, QImage::Format_Grayscale8);
    blank.fill(30);
    WriteFileBytes(pictures / "1000-1997-front-straight.jpg", GreyJpeg(reference).toStdString());
    WriteFileBytes(pictures / "blank.jpg", GreyJpeg(blank).toStdString());
    const fs::path archive = ProgramDir() / kPatternArchiveName;
    fs::remove(archive);
    fs::remove(ProgramDir() / kPatternPasswordName);
    WriteFileBytes(ProgramDir() / kPatternPasswordName, "pictures\n");
    ASSERT_EQ(RunCommand("cd '" + pictures.path().string() + "' && zip -q -P pictures '" + archive.string()
                         + "' blank.jpg 1000-1997-front-straight.jpg"),
              0);
    WriteFileBytes(ProfilePath(), "[Appearance]\r\nShowVideo=1\r\n"
                                  "[File]\r\nFolder=" + RecordDir().string() + "\r\n"
                                  "[Connection]\r\nCOMPortTimeout=300\r\nQueryTimeout=20\r\n");
    m_emulator.SetImageResponseDelayMs(kScannerPictureMs);
    m_nextText = kTexts.size(); // this test hands the texts out itself
}

void EndToEndTest::ShowBanknote(QProcess& program, const QString& display, const std::string& text,
                                const char* shot, std::string* owner)
{
    SCOPED_TRACE(shot);
    const QByteArray ramp = ScannerRampJpeg();
    auto captures = [this] { return m_emulator.ImageCommandsSeen(emulator::kImageCommandCapture); };
    auto imageWindow = [&] {
        return XTool(display, "xdotool search --onlyvisible --name '^Инфракрасное изображение со сканера Kiv'");
    };

    // Under the scanner: the image window comes (back), resets and takes a first picture.
    m_emulator.SetPicture(ToBytes(ramp));
    m_emulator.SetScanResult(3);
    const int before = captures();
    ASSERT_TRUE(RunUntil(program, [&] { return captures() > before; }, 30000)) << m_trace.constData();
    // Recognised: the next picture comes with the banknote's text. Two more capture requests
    // mean that a picture composed with it is on screen; from then on the scanner's pictures
    // do not decode (same size, so a transfer under way still succeeds), which leaves that
    // picture on screen while the test looks at it.
    m_emulator.QueueText(text + kLineEnd);
    ASSERT_TRUE(RunUntil(program, [&] { return m_emulator.PendingText() == 0; }, 30000)) << m_trace.constData();
    const int read = captures();
    ASSERT_TRUE(RunUntil(program, [&] { return captures() >= read + 2; }, 30000)) << m_trace.constData();
    m_emulator.SetPicture(emulator::Bytes(static_cast<std::size_t>(ramp.size()), 0));

    std::string window;
    ASSERT_TRUE(RunUntil(program, [&] { return !(window = imageWindow()).empty(); }, 10000))
        << "the image window is not on screen\n" << m_trace.constData();
    *owner = XTool(display, "xprop -id " + window + " WM_TRANSIENT_FOR");
    const std::string info = XTool(display, "xwininfo -id " + window);
    const int x = static_cast<int>(ValueAfter(info, "Absolute upper-left X:"));
    const int y = static_cast<int>(ValueAfter(info, "Absolute upper-left Y:"));
    const int width = static_cast<int>(ValueAfter(info, "Width:"));
    const int height = static_cast<int>(ValueAfter(info, "Height:"));
    ASSERT_GT(width, 300) << info;
    ASSERT_GT(height, 300) << info;

    // The screen where the window is, as the user sees it.
    QDir().mkpath(SCREENSHOT_DIR);
    const std::string file = std::string(SCREENSHOT_DIR "/") + shot;
    ASSERT_EQ(RunCommand("env -u LD_PRELOAD DISPLAY=" + display.toStdString() + " '" SCREENSHOT_TOOL "' '" + file
                         + "' " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " "
                         + std::to_string(height)),
              0);
    QImage screen(QString::fromStdString(file));
    ASSERT_EQ(screen.size(), QSize(width, height));

    // The composed picture (reference and card above the scanner's picture) fitted into the
    // window with its proportions kept, centred.
    const int composedWidth = kScannerWidth;
    const int composedHeight = kReferenceHeight + kScannerHeight;
    int fitWidth = width, fitHeight = width * composedHeight / composedWidth;
    if (fitHeight > height) {
        fitHeight = height;
        fitWidth = height * composedWidth / composedHeight;
    }
    const int left = (width - fitWidth) / 2;
    const int top = (height - fitHeight) / 2;
    auto grey = [&](int cx, int cy) {
        return qGray(screen.pixel(left + cx * fitWidth / composedWidth, top + cy * fitHeight / composedHeight));
    };
    // The reference picture at the top left, away from the check mark.
    EXPECT_NEAR(grey(60, 40), kReferenceGrey, 12);
    EXPECT_NEAR(grey(20, 160), kReferenceGrey, 12);
    // The card beside it: white inside its black frame, with the banknote's lines in ink.
    EXPECT_GT(grey(kReferenceWidth + 10, 100), 235);
    EXPECT_GT(grey(composedWidth - 10, 100), 235);
    int ink = 0;
    for (int cy = 14; cy < kReferenceHeight - 10; cy += 2)
        for (int cx = kReferenceWidth + 20; cx < composedWidth - 20; cx += 2)
            ink += grey(cx, cy) < 100;
    EXPECT_GT(ink, 100);
    // The scanner's picture below, stretched from 50..150 to the whole grey range.
    EXPECT_LT(grey(4, kReferenceHeight + 240), 30);
    EXPECT_NEAR(grey(composedWidth / 2, kReferenceHeight + 240), 128, 30);
    EXPECT_GT(grey(composedWidth - 4, kReferenceHeight + 240), 225);

    // Taken away: the window hides.
    m_emulator.SetScanResult(0);
    EXPECT_TRUE(RunUntil(program, [&] { return imageWindow().empty(); }, 30000)) << m_trace.constData();
}

TEST_F(EndToEndTest, ImageWindowShowsTheScannerPictureWhateverTheMainWindowsState)
{
    PreparePictures();
    if (HasFatalFailure())
        return;
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    const QString display = xserver.Display();
    Desktop desktop(display);
    ASSERT_TRUE(desktop.Started()) << desktop.Report();

    QProcess program;
    ASSERT_TRUE(StartTheProgram(program, display));
    ASSERT_TRUE(RunUntil(program, [&] { return RegistrationModeOn(); }, 30000)) << m_trace.constData();

    // Main window shown.
    std::string owner;
    ShowBanknote(program, display, kTexts[0], "image-window-main-shown.png", &owner);
    if (HasFatalFailure())
        return;
    const long mainWindow = ValueAfter(owner, "window id # ", 16);
    ASSERT_GT(mainWindow, 0) << "the image window has no owner: " << owner;
    const std::string main = std::to_string(mainWindow);
    EXPECT_NE(XTool(display, "xdotool getwindowname " + main).find("Работает"), std::string::npos);
    EXPECT_EQ(XTool(display, "xdotool getwindowpid " + main), std::to_string(program.processId()));
    EXPECT_NE(XTool(display, "xwininfo -id " + main).find("IsViewable"), std::string::npos);

    // Hidden to the tray: closed through the window manager, as its close button does.
    ASSERT_TRUE(AskUntil(program, display, "wmctrl -i -c " + main, [&] { return m_trace.contains("hidden to the tray"); }))
        << m_trace.constData();
    EXPECT_TRUE(RunUntil(program, [&] { return XTool(display, "xwininfo -id " + main).find("IsUnMapped") != std::string::npos; },
                         15000));
    ShowBanknote(program, display, kTexts[1], "image-window-main-in-tray.png", &owner);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(ValueAfter(owner, "window id # ", 16), mainWindow);

    // Back through a second start, then minimised.
    QProcess second;
    ASSERT_TRUE(StartTheProgram(second, display));
    ASSERT_TRUE(second.waitForFinished(15000));
    ASSERT_TRUE(RunUntil(program, [&] { return XTool(display, "xwininfo -id " + main).find("IsViewable") != std::string::npos; },
                         15000))
        << m_trace.constData();
    // The window's own activation, which follows its showing, may reach the window manager
    // after the first request and restore it: asked again.
    ASSERT_TRUE(AskUntil(program, display, "xdotool windowminimize " + main, [&] {
        return XTool(display, "xprop -id " + main + " WM_STATE").find("Iconic") != std::string::npos;
    })) << "the main window was not minimised";
    ShowBanknote(program, display, kTexts[2], "image-window-main-minimised.png", &owner);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(ValueAfter(owner, "window id # ", 16), mainWindow);

    EndTheProgram(program);
    EXPECT_EQ(RegisteredTexts(), kTexts);
}

TEST_F(EndToEndTest, ProgramRegistersBanknotesTheArchivePageFindsOneAndExitEndsItCleanly)
{
    RegisterWithTheProgram();
    if (HasFatalFailure())
        return;
    FindOnTheArchivePage();
}

// A run that shows pictures switches the link to 115200 baud. Whether it ends through the exit
// path (SIGTERM) or is killed with the picture window open, the next start of the program finds
// the same scanner and registers with it: the wind-down switched the scanner back, and a
// scanner left behind at another speed is found by the speed search.
TEST_F(EndToEndTest, NewStartRegistersWithTheScannerAPictureRunLeftBehind)
{
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    WriteFileBytes(ProfilePath(), "[Appearance]\r\nShowVideo=1\r\n"
                                  "[File]\r\nFolder=" + RecordDir().string() + "\r\n"
                                  "[Connection]\r\nCOMPortTimeout=300\r\nQueryTimeout=20\r\n");
    QImage picture(160, 120, QImage::Format_Grayscale8);
    picture.fill(128);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "JPG"));
    m_emulator.SetPicture(emulator::Bytes(jpeg.begin(), jpeg.end()));
    m_server->SetAnswerOnlyAtLinkSpeed(true); // a real scanner hears only its own line speed

    auto ended = [&](QProcess& program) {
        return RunUntil(program, [&] { return program.state() == QProcess::NotRunning; }, 15000);
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed with the picture window open" : "ended by SIGTERM");
        m_emulator.SetScanResult(3);
        {
            QProcess program;
            ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
            const int capturesBefore = m_emulator.ImageCommandsSeen(emulator::kImageCommandCapture);
            const bool showing = RunUntil(program, [&] {
                return m_emulator.SpeedIndex() == 6
                    && m_emulator.ImageCommandsSeen(emulator::kImageCommandCapture) > capturesBefore;
            }, 30000);
            EXPECT_TRUE(showing) << m_trace.constData();
            if (killed)
                program.kill();
            else
                program.terminate();
            ASSERT_TRUE(ended(program)) << m_trace.constData();
            EXPECT_EQ(m_emulator.SpeedIndex(), killed ? 6 : 2);
        }
        // The next start: the scanner hands out a banknote text, which gets recorded.
        m_emulator.SetScanResult(0);
        const std::size_t linesBefore = RecordLines(RecordDir()).size();
        m_nextText = 0;
        QProcess program;
        ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
        const bool registered =
            RunUntil(program, [&] { return RecordLines(RecordDir()).size() > linesBefore; }, 30000);
        EXPECT_TRUE(registered) << m_trace.constData();
        EXPECT_EQ(m_emulator.SpeedIndex(), 2);
        program.terminate();
        ASSERT_TRUE(ended(program)) << m_trace.constData();
        EXPECT_FALSE(RegistrationModeOn());
    }
}

// The scanner unloads a day's backlog, and the program is ended (SIGTERM, as a logout ends it)
// three times in the middle of it, the third time with the scanner falling silent at that
// moment; each time a new start reads on. Every text is recorded once over the four runs, and
// the program ends within a second even when the scanner no longer answers.
TEST_F(EndToEndTest, ProgramEndedInTheMiddleOfABacklogLosesNoText)
{
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    // A pause between the passes, so that the program's ends fall inside the backlog; the link
    // time-out at its least, which a silent scanner makes the end wait for (once, or up to
    // three times when the scanner falls silent in the middle of a read).
    WriteFileBytes(ProfilePath(), "[Appearance]\r\nShowVideo=0\r\n"
                                  "[File]\r\nFolder=" + RecordDir().string() + "\r\n"
                                  "[Connection]\r\nCOMPortTimeout=100\r\nQueryTimeout=150\r\n");
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(400));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    m_nextText = kTexts.size(); // the backlog is all the scanner has
    const auto taken = [&] { return backlog.size() - m_emulator.PendingText(); };

    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        QProcess program;
        ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
        if (run < 4) {
            const std::size_t endAt = backlog.size() * static_cast<std::size_t>(run) / 4;
            ASSERT_TRUE(RunUntil(program, [&] { return taken() >= endAt; }, 30000)) << m_trace.constData();
            const bool silent = run == 3;
            m_emulator.SetSilent(silent);
            QElapsedTimer sinceEnd;
            sinceEnd.start();
            qint64 closedMs = -1;
            EndTheProgram(program, &closedMs);
            const qint64 endedMs = sinceEnd.elapsed();
            if (silent) {
                RecordProperty("silent_run_ended_ms", std::to_string(closedMs));
                RecordProperty("silent_program_ended_ms", std::to_string(endedMs));
                // Its run wound down and its window closed: the program's own part of the end.
                EXPECT_GE(closedMs, 0);
                EXPECT_LT(closedMs, 1000);
#if !defined(__SANITIZE_ADDRESS__)
                // The sanitizers' checks at the process's exit take a good part of a second.
                EXPECT_LT(endedMs, 1000);
#endif
            }
            m_emulator.SetSilent(false);
            ASSERT_LT(taken(), backlog.size());
        } else {
            QElapsedTimer settle;
            ASSERT_TRUE(RunUntil(program,
                                 [&] {
                                     if (taken() < backlog.size())
                                         return false;
                                     if (!settle.isValid())
                                         settle.start();
                                     return settle.elapsed() > 500;
                                 },
                                 30000));
            EndTheProgram(program);
        }
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(RegisteredTexts(), texts);
}

// A day's backlog, and the program killed (SIGKILL: a crash, a power cut) three times while the
// scanner unloads it: right after the scanner served a piece; while a read of several pieces
// waits for one that does not come; between two banknote passes. Each new start reads on, and
// the last one is ended by SIGTERM. Every text is recorded once, in order, and the scanner is
// left as it was found: its own settings back, out of registration mode.
TEST_F(EndToEndTest, ProgramKilledInTheMiddleOfABacklogLosesNoTextAndRecordsNoneTwice)
{
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    // The shipped link time-out (no reply goes missing here but those a kill cuts short) and a
    // short pause between passes, so that 600 texts unload in seconds.
    WriteProfile(3000, 100);
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(600));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    m_nextText = kTexts.size(); // the backlog is all the scanner has
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    const auto pieces = [this] { return RequestsOf(emulator::kCmdReadStream); };

    enum class Moment { PieceServed, ReadOfSeveralPieces, BetweenPasses };
    for (const Moment moment : {Moment::PieceServed, Moment::ReadOfSeveralPieces, Moment::BetweenPasses}) {
        SCOPED_TRACE(moment == Moment::PieceServed           ? "killed right after a piece was served"
                     : moment == Moment::ReadOfSeveralPieces ? "killed while a read of several pieces waits"
                                                             : "killed between two passes");
        const std::size_t before = pieces();
        if (moment == Moment::ReadOfSeveralPieces) {
            // The run's fifth piece never comes; each of the four before it said more was waiting.
            m_emulator.QueueScripts(4, emulator::ReplyScript().ForCommand(emulator::kCmdReadStream));
            m_emulator.QueueScript(emulator::ReplyScript::Silent().ForCommand(emulator::kCmdReadStream));
        }
        QProcess program;
        ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
        bool reached = false;
        switch (moment) {
        case Moment::PieceServed:
            // Looked at every millisecond: the piece is on its way or just in hand.
            reached = RunUntil(program, [&] { return pieces() >= before + 25; }, 60000, 1);
            break;
        case Moment::ReadOfSeveralPieces:
            reached = RunUntil(program, [&] { return pieces() >= before + 5; }, 60000);
            break;
        case Moment::BetweenPasses:
            // A later pass's first question, about the banknote under the scanner, goes unanswered.
            reached = RunUntil(program, [&] { return pieces() >= before + 10; }, 60000);
            m_emulator.QueueScript(emulator::ReplyScript::Silent().ForCommand(emulator::kCmdScanResult));
            reached = reached && RunUntil(program, [&] { return m_emulator.PendingScripts() == 0; }, 60000);
            break;
        }
        ASSERT_TRUE(reached) << m_trace.constData();
        KillTheProgram(program);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(m_emulator.PendingScripts(), 0u);
        ASSERT_GT(m_emulator.PendingText(), 0u) << "the backlog ran out before the kill";
        // Killed with the run's settings in the scanner: the last run's end has its own to restore.
        ASSERT_NE(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
        ASSERT_TRUE(RegistrationModeOn());
    }
    QProcess program;
    ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
    ReadToTheEnd(program, texts.size());
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(EachTextOnceInOrder(RegisteredTexts(), texts));
    ExpectScannerLeftAsFound(blockBefore);
}

// Names a table's case in the test's name.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

struct LostReplyCase {
    const char* name;
    bool duringReconnection; // otherwise the stop's completing read meets it
};
void PrintTo(const LostReplyCase& c, std::ostream* os) { *os << c.name; }

class LostReplyAtStopTest : public EndToEndTest, public testing::WithParamInterface<LostReplyCase> {};

// SIGTERM in the middle of a backlog, with the start of a text in hand, and a reply of the
// scanner's stream lost (a wrong check byte) at that moment: the stop's read that would complete
// the text loses it, or it was lost just before and the stop comes while the run reconnects
// (wind-down, discovery, reopening). The program ends within a second all the same, and the
// next start reads to the end: every text once, in order.
TEST_P(LostReplyAtStopTest, ProgramEndedAroundALostReplyLosesNoTextAndRecordsNoneTwice)
{
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    // The shipped time-outs: the stop falls in a pause between passes, which is 300 ms long.
    WriteProfile(3000, 300);
    // Long enough that what a run reads on before it meets the stop leaves the next run its part.
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(200));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    m_nextText = kTexts.size();
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    const auto taken = [&] { return backlog.size() - m_emulator.PendingText(); };
    emulator::ReplyScript lost;
    lost.corruptCheck = true;
    lost.ForCommand(emulator::kCmdReadStream);

    QProcess program;
    ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
    if (!GetParam().duringReconnection) {
        // A pause between passes (nothing asked for 100 ms since a piece) past the first third
        // of the backlog, the last piece having ended inside a text: the stop is met after it,
        // and the next piece asked for is the one that completes that text.
        std::size_t seen = 0;
        QElapsedTimer quiet;
        quiet.start();
        const bool paused = RunUntil(program,
                                     [&] {
                                         const std::vector<emulator::Request> requests = m_emulator.Requests();
                                         if (requests.size() != seen) {
                                             seen = requests.size();
                                             quiet.restart();
                                             return false;
                                         }
                                         const std::size_t at = taken();
                                         return quiet.elapsed() >= 100 && !requests.empty()
                                             && requests.back().command() == emulator::kCmdReadStream
                                             && at >= backlog.size() / 3 && at < backlog.size()
                                             && backlog[at - 1] != kLineEnd;
                                     },
                                     60000);
        ASSERT_TRUE(paused) << m_trace.constData();
        m_emulator.QueueScript(lost);
    } else {
        ASSERT_TRUE(RunUntil(program, [&] { return taken() >= backlog.size() / 3; }, 60000)) << m_trace.constData();
        m_emulator.QueueScript(lost);
        ASSERT_TRUE(RunUntil(program, [&] { return m_emulator.PendingScripts() == 0; }, 60000)) << m_trace.constData();
        // The lost reply ended the passes; the stop comes when the reconnection asks who the scanner is.
        const std::size_t lostAt = m_emulator.RequestCount();
        ASSERT_TRUE(RunUntil(program, [&] { return RequestsOf(emulator::kCmdIdentify, lostAt) > 0; }, 60000))
            << m_trace.constData();
    }
    EndTheProgramPromptly(program);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(m_emulator.PendingScripts(), 0u) << "no piece was asked for after the stop";
    m_emulator.ClearScripts();
    ASSERT_GT(m_emulator.PendingText(), 0u) << "the backlog ran out before the stop";

    QProcess next;
    ASSERT_TRUE(StartTheProgram(next, xserver.Display()));
    ReadToTheEnd(next, texts.size());
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(EachTextOnceInOrder(RegisteredTexts(), texts));
    ExpectScannerLeftAsFound(blockBefore);
}

INSTANTIATE_TEST_SUITE_P(, LostReplyAtStopTest,
                         testing::Values(LostReplyCase {"CompletingReadLosesIt", false},
                                         LostReplyCase {"LostBeforeStopDuringReconnection", true}),
                         CaseName());

struct FirstPieceCase {
    const char* name;
    bool killed; // otherwise SIGTERM
};
void PrintTo(const FirstPieceCase& c, std::ostream* os) { *os << c.name; }

class FirstPieceTest : public EndToEndTest, public testing::WithParamInterface<FirstPieceCase> {};

// A few banknotes, all in the first piece of the program's session, and the program ended
// right after it, while the scanner still holds that piece to send again to a request of its
// number. Their lines are on disk before the program asks for the next piece, and the next
// program does not get them again: each text is recorded once.
TEST_P(FirstPieceTest, ProgramEndedRightAfterTheFirstPieceDoesNotGetItAgain)
{
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    // The end by SIGTERM meets an unanswered request: a link time-out of a second keeps it short
    // even where the stop waits it out.
    WriteProfile(1000, 100);
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(3));
    m_emulator.QueueText(Backlog(texts)); // 74 bytes: one piece
    m_nextText = kTexts.size();
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    // The first piece comes; the request for the next one goes unanswered and holds the program there.
    m_emulator.QueueScript(emulator::ReplyScript().ForCommand(emulator::kCmdReadStream));
    m_emulator.QueueScript(emulator::ReplyScript::Silent().ForCommand(emulator::kCmdReadStream));
    {
        QProcess program;
        ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
        ASSERT_TRUE(RunUntil(program, [&] { return m_emulator.PendingScripts() == 0; }, 30000)) << m_trace.constData();
        ASSERT_EQ(m_emulator.PendingText(), 0u) << "the texts did not fit in one piece";
        EXPECT_TRUE(EachTextOnceInOrder(RegisteredTexts(), texts)) << "when the next piece was asked for";
        if (GetParam().killed)
            KillTheProgram(program);
        else
            EndTheProgram(program);
        if (HasFatalFailure())
            return;
    }
    // The next program, for a second of passes after its first request for a piece.
    const std::size_t before = RequestsOf(emulator::kCmdReadStream);
    QProcess program;
    ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
    QElapsedTimer reading;
    const bool ran = RunUntil(program,
                              [&] {
                                  if (!reading.isValid() && RequestsOf(emulator::kCmdReadStream) > before)
                                      reading.start();
                                  return reading.isValid() && reading.elapsed() >= 1000;
                              },
                              30000);
    ASSERT_TRUE(ran) << m_trace.constData();
    EndTheProgram(program);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(EachTextOnceInOrder(RegisteredTexts(), texts));
    ExpectScannerLeftAsFound(blockBefore);
}

INSTANTIATE_TEST_SUITE_P(, FirstPieceTest,
                         testing::Values(FirstPieceCase {"Killed", true}, FirstPieceCase {"EndedBySigterm", false}),
                         CaseName());

struct PromptStopCase {
    const char* name;
    emulator::ReplyScript piece; // how the awaited piece comes
};
void PrintTo(const PromptStopCase& c, std::ostream* os) { *os << c.name; }

class PromptStopTest : public EndToEndTest, public testing::WithParamInterface<PromptStopCase> {};

emulator::ReplyScript GarbledPiece()
{
    // Two bytes before the frame's start are more than the program skips: it reads on, for
    // the rest of a frame that is not coming, until its time-out.
    emulator::ReplyScript garbled;
    garbled.strayBefore = {0x55, 0xAA, 0x55};
    garbled.ForCommand(emulator::kCmdReadStream);
    return garbled;
}

// With the shipped link time-out of 3 s, SIGTERM comes (as logout sends it) while the program
// waits for a piece of a backlog: one whose reply arrives garbled, or one that gets no reply
// at all. The program ends within a second, and the next start reads to the end of the
// backlog with nothing lost or recorded twice.
TEST_P(PromptStopTest, ProgramEndsWithinASecondWhileAPieceIsAwaited)
{
    XServer xserver;
    ASSERT_FALSE(xserver.Display().isEmpty()) << xserver.Errors().constData();
    WriteProfile(3000, 100);
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(150));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    m_nextText = kTexts.size();
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);

    QProcess program;
    ASSERT_TRUE(StartTheProgram(program, xserver.Display()));
    ASSERT_TRUE(RunUntil(program, [&] { return m_emulator.PendingText() <= backlog.size() * 2 / 3; }, 60000))
        << m_trace.constData();
    m_emulator.QueueScript(GetParam().piece);
    ASSERT_TRUE(RunUntil(program, [&] { return m_emulator.PendingScripts() == 0; }, 60000, 1)) << m_trace.constData();
    EndTheProgramPromptly(program);
    if (HasFatalFailure())
        return;
    ASSERT_GT(m_emulator.PendingText(), 0u) << "the backlog ran out before the stop";

    QProcess next;
    ASSERT_TRUE(StartTheProgram(next, xserver.Display()));
    ReadToTheEnd(next, texts.size());
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(EachTextOnceInOrder(RegisteredTexts(), texts));
    ExpectScannerLeftAsFound(blockBefore);
}

INSTANTIATE_TEST_SUITE_P(, PromptStopTest,
                         testing::Values(PromptStopCase {"GarbledReplyAwaited", GarbledPiece()},
                                         PromptStopCase {"NoReplyComing",
                                                         emulator::ReplyScript::Silent().ForCommand(
                                                             emulator::kCmdReadStream)}),
                         CaseName());

} // namespace
