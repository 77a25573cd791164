// The whole program end to end. The real executable, copied into a folder of its own with its
// profile, keys and pattern archive, runs on an X server of the test's own (Xvfb) and finds the
// scanner emulator behind a mocked 0647:3339 USB serial port: umockdev's preload and testbed
// reach the program through the environment it inherits. It registers the banknotes the
// scanner hands out into the record folder, and SIGTERM ends it through its exit path (the
// tray's "Выход"): run wound down, scanner restored, records and settings written. Then the
// main window, built here against the same profile, finds one of those banknotes on its
// archive page, and both tabs are saved as pictures for review.
#include "support/mock_bed.h" // umockdev before any Qt header

#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "scanner_emulator.h"
#include "shell/app.h"
#include "shell/main_window.h"
#include "shell/service_tab_page.h"
#include "support/message_recorder.h"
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
constexpr int kRegistrationByte = 2;
constexpr std::uint8_t kRegistrationBit = 0x08;

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The lines of a record file, each of which must end with CR LF.
std::vector<std::string> RecordLines(const fs::path& file)
{
    const std::string bytes = ReadFileBytes(file);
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

// An X server of the test's own: -displayfd lets Xvfb pick a free display and name it, so
// that test binaries running side by side never race for one.
class XServer {
public:
    XServer()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LD_PRELOAD"); // the X server has no business in the mocked device tree
        m_process.setProcessEnvironment(env);
        m_process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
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
    fs::path TodaysRecordFile() const { return MakeRecordFilePath(RecordDir().string(), MakeRecordFileName()); }
    bool RegistrationModeOn() const { return (m_emulator.DeviceState()[kRegistrationByte] & kRegistrationBit) != 0; }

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

    // Reads the program's standard error into m_trace until `done` holds or the time is up;
    // the scanner gets the next text whenever it has handed out the previous one while in
    // registration mode.
    bool RunUntil(QProcess& program, const std::function<bool()>& done, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired() || program.state() == QProcess::NotRunning)
                return false;
            program.waitForReadyRead(20);
            m_trace += program.readAllStandardError();
            if (m_nextText < kTexts.size() && RegistrationModeOn() && m_emulator.PendingText() == 0)
                m_emulator.QueueText(kTexts[m_nextText++] + kLineEnd);
        }
        return true;
    }

    void RegisterWithTheProgram();
    void FindOnTheArchivePage();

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
    program.setProcessEnvironment(ProgramEnvironment(xserver.Display()));
    program.start(QString::fromStdString((ProgramDir() / "ledgerbox").string()), {});
    ASSERT_TRUE(program.waitForStarted(5000));

    const bool allRecorded = RunUntil(program, [&] { return RecordLines(TodaysRecordFile()).size() >= kTexts.size(); }, 30000);
    EXPECT_TRUE(allRecorded) << "fed " << m_nextText << " texts; trace:\n" << m_trace.constData();
    EXPECT_TRUE(m_trace.contains("main window runs")) << m_trace.constData();
    EXPECT_TRUE(RegistrationModeOn());

    // Logout: SIGTERM, which the program answers as its "Выход".
    program.terminate();
    const bool ended = RunUntil(program, [&] { return program.state() == QProcess::NotRunning; }, 15000);
    if (!ended) {
        program.kill();
        program.waitForFinished(5000);
    }
    m_trace += program.readAllStandardError();
    // Kept beside the pictures for review.
    QDir().mkpath(SCREENSHOT_DIR);
    WriteFileBytes(SCREENSHOT_DIR "/program-trace.txt", m_trace.toStdString());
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

    // The wind-down ran: scanner out of registration mode with its own settings back, the
    // settings written to the profile (all of them, the ones the test left out too).
    EXPECT_FALSE(RegistrationModeOn());
    EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
    const std::string profile = ReadFileBytes(ProfilePath());
    EXPECT_NE(profile.find("RestartTimeout="), std::string::npos) << profile;
    EXPECT_NE(profile.find("Folder=" + RecordDir().string()), std::string::npos) << profile;

    // Every banknote once, in order, signed: by the program's own check and by openssl.
    const std::vector<std::string> lines = RecordLines(TodaysRecordFile());
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        CBanknoteRecord record;
        record.m_nLength = static_cast<int32_t>(std::min<std::size_t>(line.size(), kRecordLineSize));
        std::memcpy(record.m_szLine, line.data(), static_cast<std::size_t>(record.m_nLength));
        EXPECT_EQ(record.ParseAndVerify(), kLineValid) << line;
        texts.push_back(record.GetText());
        EXPECT_TRUE(VerifiesWithOpenssl(line, PublicKey())) << line;
    }
    EXPECT_EQ(texts, kTexts);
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

    auto start = [&](QProcess& program) {
        program.setProcessEnvironment(ProgramEnvironment(xserver.Display()));
        program.start(QString::fromStdString((ProgramDir() / "ledgerbox").string()), {});
        return program.waitForStarted(5000);
    };
    auto ended = [&](QProcess& program) {
        return RunUntil(program, [&] { return program.state() == QProcess::NotRunning; }, 15000);
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed with the picture window open" : "ended by SIGTERM");
        m_emulator.SetScanResult(3);
        {
            QProcess program;
            ASSERT_TRUE(start(program));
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
        const std::size_t linesBefore = RecordLines(TodaysRecordFile()).size();
        m_nextText = 0;
        QProcess program;
        ASSERT_TRUE(start(program));
        const bool registered =
            RunUntil(program, [&] { return RecordLines(TodaysRecordFile()).size() > linesBefore; }, 30000);
        EXPECT_TRUE(registered) << m_trace.constData();
        EXPECT_EQ(m_emulator.SpeedIndex(), 2);
        program.terminate();
        ASSERT_TRUE(ended(program)) << m_trace.constData();
        EXPECT_FALSE(RegistrationModeOn());
    }
}

} // namespace
