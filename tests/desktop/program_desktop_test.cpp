// The real program on a desktop without a notification area (Xvfb with openbox, no tray
// host): the close button ends it through the exit path, a profile with every hidden setting
// out of range gives one message and the defaults, and SIGTERM ends it even while that
// message is on screen.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "desktop_support.h"
#include "resources/string_table.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Titles the main window may carry: string 129 with each status text.
QStringList MainWindowTitles()
{
    QStringList titles;
    for (int status : {10, 11, 12, 13}) {
        QString title = LoadStringResource(129);
        // Each replacement fills the first %s still left, so the status text has to go in before
        // the version. The 2 is the length of the placeholder.
        title.replace(title.indexOf(QStringLiteral("%s")), 2, LoadStringResource(status));
        title.replace(title.indexOf(QStringLiteral("%s")), 2, GetVersionString());
        titles << title;
    }
    return titles;
}

// Runs a private copy of the program as a child process in a temporary directory. The waiting
// helpers drain its standard error into m_trace while they poll, and the tests search that text
// for the steps the program took.
class ProgramOnDesktopTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"program", "records", "config", "run"})
            fs::create_directories(m_dir / sub);
        // Qt complains about a runtime directory that others can enter, so only the owner keeps
        // rights here.
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        // The profile lies beside the executable, so copying the program gives the test a profile
        // of its own.
        fs::copy_file(LEDGERBOX_EXE, m_dir / "program" / "ledgerbox");
        ASSERT_EQ(RunCommand("'" MAKE_KEYS_SCRIPT "' '" + (m_dir / "program").string() + "' >/dev/null 2>&1"), 0);
    }

    fs::path ProfilePath() const { return m_dir / "program" / "ledgerbox.ini"; }
    std::string Profile() const { return ReadFileBytes(ProfilePath()); }
    void WriteProfile(const std::string& extra)
    {
        // The extra text comes right after the Folder line, so it has to open its own section
        // unless its keys belong to [File].
        WriteFileBytes(ProfilePath(), "[File]\r\nFolder=" + (m_dir / "records").string() + "\r\n" + extra);
    }

    void Start(bool testMode)
    {
        // The child inherits the test run's environment. The test mode variable is therefore
        // removed when it is not wanted, since the run itself may have it set.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (testMode)
            env.insert("LEDGERBOX_TEST_MODE", "1");
        else
            env.remove("LEDGERBOX_TEST_MODE");
        // Pointing these into the temporary directory keeps the desktop user's own configuration
        // out of the test and unchanged by it.
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((m_dir / "run").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((m_dir / "config").string()));
        m_program.setProcessEnvironment(env);
        m_program.start(QString::fromStdString((m_dir / "program" / "ledgerbox").string()), {});
        ASSERT_TRUE(m_program.waitForStarted(5000));
    }

    // The program's managed window whose title passes `match`, once the window manager has it.
    ManagedWindow WaitForWindow(const std::function<bool(const QString&)>& match, int timeoutMs = 20000)
    {
        // Stays at id 0 when no title matches, which the callers assert against.
        ManagedWindow found;
        WaitFor([&] {
            ReadTrace();
            for (const ManagedWindow& w : ManagedWindows(m_program.processId()))
                if (match(w.title)) {
                    found = w;
                    return true;
                }
            // A program that has already ended will show no window, so the wait stops here instead
            // of using up its time.
            return m_program.state() == QProcess::NotRunning;
        }, timeoutMs);
        return found;
    }

    bool WaitForExit(int timeoutMs = 20000)
    {
        const bool ended = WaitFor([&] {
            ReadTrace();
            return m_program.state() == QProcess::NotRunning;
        }, timeoutMs);
        // A program that does not end is killed so that it cannot outlive the test, but the result
        // stays false.
        if (!ended) {
            m_program.kill();
            m_program.waitForFinished(5000);
        }
        // Picks up what was written between the last poll and the end of the process.
        ReadTrace();
        return ended;
    }

    // The read returns only what has arrived since the last one, so the pieces are appended.
    void ReadTrace() { m_trace += QString::fromUtf8(m_program.readAllStandardError()); }

    TempDir m_dir;
    QProcess m_program;
    QString m_trace;
};

TEST_F(ProgramOnDesktopTest, WithoutATrayTheCloseButtonEndsTheProgramThroughItsExit)
{
    // 20 differs from the default of 300, so finding it after the exit shows the value was loaded
    // and written back.
    WriteProfile("[Connection]\r\nQueryTimeout=20\r\n");
    Start(true);
    const QStringList titles = MainWindowTitles();
    // The status at this moment depends on how far the start has got, so a title with any of the
    // four status texts will do.
    const ManagedWindow window = WaitForWindow([&](const QString& t) { return titles.contains(t); });
    ASSERT_NE(window.id, 0u) << m_trace.toStdString();
    EXPECT_TRUE(WaitFor([&] { ReadTrace(); return m_trace.contains("start requested"); }, 10000)) << m_trace.toStdString();

    ASSERT_TRUE(CloseThroughWindowManager(window.id));
    ASSERT_TRUE(WaitForExit()) << m_trace.toStdString();
    EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_program.exitCode(), 0);
    EXPECT_TRUE(m_trace.contains("closed: exit requested")) << m_trace.toStdString();
    EXPECT_TRUE(m_trace.contains("main window closed")) << m_trace.toStdString();
    // Hiding without a tray would leave the user no way back to the window.
    EXPECT_FALSE(m_trace.contains("hidden to the tray")) << m_trace.toStdString();
    // The exit path saved the settings: every key is in the profile.
    for (const char* key : {"RunOnWindowsStart=", "RestartTimeout=", "COMPortTimeout=", "QueryTimeout=20"})
        EXPECT_NE(Profile().find(key), std::string::npos) << key << "\n" << Profile();
}

// Four values that must be refused: an empty delimiter, one of two characters, a negative time-out
// and one that is too large.
constexpr const char* kHiddenOutOfRange =
    "[Parsing]\r\nParYearDelimiter=\r\nYearNumberDelimiter=,,\r\n"
    "[Connection]\r\nCOMPortTimeout=-5\r\nQueryTimeout=999999\r\n";

void ExpectDefaultsSaved(const std::string& profile)
{
    // The line ends are part of the search, so QueryTimeout=300 cannot be satisfied by 3000.
    for (const char* line : {"COMPortTimeout=3000\r\n", "QueryTimeout=300\r\n", "ParYearDelimiter=_\r\n",
                             "YearNumberDelimiter=,\r\n"})
        EXPECT_NE(profile.find(line), std::string::npos) << line << "\n" << profile;
}

TEST_F(ProgramOnDesktopTest, HiddenSettingsOutOfRangeGiveOneMessageTheDefaultsAndStartAndSigtermWork)
{
    WriteProfile(kHiddenOutOfRange);
    Start(true); // message boxes go to standard error as "caption: text"
    const QStringList titles = MainWindowTitles();
    ASSERT_NE(WaitForWindow([&](const QString& t) { return titles.contains(t); }).id, 0u) << m_trace.toStdString();
    ASSERT_TRUE(WaitFor([&] { ReadTrace(); return m_trace.contains("start requested"); }, 10000)) << m_trace.toStdString();

    ::kill(static_cast<pid_t>(m_program.processId()), SIGTERM);
    ASSERT_TRUE(WaitForExit()) << m_trace.toStdString();
    // An unhandled SIGTERM would be reported as CrashExit, so NormalExit shows the program caught
    // the signal and left by itself.
    EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_program.exitCode(), 0);
    EXPECT_TRUE(m_trace.contains("signal 15: exit requested")) << m_trace.toStdString();

    // One message, naming each key with the value found and the default.
    EXPECT_EQ(m_trace.count(QStringLiteral("Внимание: В профиле")), 1) << m_trace.toStdString();
    for (const char* part : {"COMPortTimeout=-5; используется значение по умолчанию 3000",
                             "QueryTimeout=999999; используется значение по умолчанию 300",
                             "ParYearDelimiter=\"\"; используется значение по умолчанию \"_\"",
                             "YearNumberDelimiter=\",,\"; используется значение по умолчанию \",\""})
        EXPECT_TRUE(m_trace.contains(QString::fromUtf8(part))) << part << "\n" << m_trace.toStdString();
    // No check of a field the user cannot see ever stood in the way.
    EXPECT_FALSE(m_trace.contains(QStringLiteral("Введите целое число"))) << m_trace.toStdString();
    // Read after the process has ended, when the exit path has written the profile.
    ExpectDefaultsSaved(Profile());
}

TEST_F(ProgramOnDesktopTest, SigtermEndsTheProgramWhileTheProfileMessageIsOnScreen)
{
    WriteProfile(kHiddenOutOfRange);
    Start(false); // real message boxes
    // The box is found by its exact caption, and it is up before any main window title is asked
    // for.
    const ManagedWindow box = WaitForWindow([](const QString& t) { return t == QStringLiteral("Внимание"); });
    ASSERT_NE(box.id, 0u);
    int boxes = 0;
    // The comparison adds 1 for a match and 0 otherwise, so a second box would make the count 2.
    for (const ManagedWindow& w : ManagedWindows(m_program.processId()))
        boxes += w.title == QStringLiteral("Внимание");
    EXPECT_EQ(boxes, 1);

    ::kill(static_cast<pid_t>(m_program.processId()), SIGTERM);
    ASSERT_TRUE(WaitForExit());
    EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_program.exitCode(), 0);
    // Nobody answered the message, yet the defaults must have reached the profile.
    ExpectDefaultsSaved(Profile());
}

} // namespace
