// Start-up: the version text and the single instance, with the real program started twice.
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>

#include "records/record_signature.h"
#include "shell/app.h"
#include "shell_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

TEST(VersionTest, FormatsTheBuildVersion)
{
    struct Case {
        const char* version;
        const char* text;
    };
    const Case cases[] = {
        {"1.1.6.0", "1.1.6"}, {"1.1.6.2", "1.1.6.2"}, {"2.0.0.0", "2.0.0"},
        {"1.1.6", ""},        {"1.x.6.0", ""},        {"1.70000.0.0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatVersionString(QString::fromLatin1(c.version)), QString::fromLatin1(c.text)) << c.version;
    EXPECT_EQ(GetVersionString(), "1.1.6");
    unsigned ms = 0, ls = 0;
    ASSERT_TRUE(GetFileVersionNumbers(&ms, &ls));
    EXPECT_EQ(ms, 0x00010001u);
    EXPECT_EQ(ls, 0x00060000u);
}

// The program copied into a fresh folder (its profile lives beside it), with private
// runtime and configuration folders and its trace on standard error.
class ProgramInstance {
public:
    explicit ProgramInstance(const TempDir& dir)
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LEDGERBOX_TEST_MODE", "1");
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "run").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
        program = QString::fromStdString((dir / "ledgerbox").string());
    }
    void Start(QProcess& process) const
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, {});
    }
    QProcessEnvironment env;
    QString program;
};

// Reads the process's standard error until it holds `text` or the time is up.
bool WaitForTrace(QProcess& process, QByteArray& trace, const QByteArray& text, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!trace.contains(text)) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(50);
        trace += process.readAllStandardError();
    }
    return true;
}

class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir / "run");
        std::filesystem::permissions(m_dir / "run", std::filesystem::perms::owner_all);
        std::filesystem::copy_file(LEDGERBOX_EXE, m_dir / "ledgerbox");
        std::filesystem::create_directories(m_dir / "records");
    }
    // The registration run starts at launch; its record files go to the test's folder.
    std::string Profile(const std::string& appearance = {}) const
    {
        return appearance + "[File]\r\nFolder=" + (m_dir / "records").string() + "\r\n";
    }
    TempDir m_dir;
};

} // namespace

TEST_F(SingleInstanceTest, SecondStartShowsTheFirstWindowAndEnds)
{
    // Autostart on: the first instance starts minimised (offscreen has no tray).
    WriteFileBytes(m_dir / "ledgerbox.ini", Profile("[Appearance]\r\nRunOnWindowsStart=1\r\n"));
    ProgramInstance instance(m_dir);
    QProcess first;
    instance.Start(first);
    QByteArray firstTrace;
    ASSERT_TRUE(WaitForTrace(first, firstTrace, "main window runs")) << firstTrace.constData();
    ASSERT_TRUE(WaitForTrace(first, firstTrace, "startMinimized=1")) << firstTrace.constData();
    // The autostart entry names this copy of the program.
    const std::string entry = ReadFileBytes(m_dir / "config/autostart/Ledgerbox.desktop");
    EXPECT_NE(entry.find("Exec=\"" + (m_dir / "ledgerbox").string() + "\""), std::string::npos) << entry;

    QProcess second;
    instance.Start(second);
    ASSERT_TRUE(second.waitForFinished(15000));
    const QByteArray secondTrace = second.readAllStandardError();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(secondTrace.contains("another instance runs")) << secondTrace.constData();
    EXPECT_FALSE(secondTrace.contains("main window runs")) << secondTrace.constData();

    EXPECT_TRUE(WaitForTrace(first, firstTrace, "shown on request: visible=1 minimized=0")) << firstTrace.constData();
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished(5000);
}

TEST_F(SingleInstanceTest, LeftoverSocketOfACrashedRunDoesNotBlockTheStart)
{
    // A socket file nobody listens on, as a killed program leaves it.
    {
        QLocalServer stale;
        stale.setSocketOptions(QLocalServer::UserAccessOption);
        ASSERT_TRUE(stale.listen(QString::fromStdString((m_dir / "run" / kInstanceMutexName).string())));
        // Closing removes the file; keep a copy of its place with a plain file instead.
    }
    WriteFileBytes(m_dir / "run" / kInstanceMutexName, "");
    WriteFileBytes(m_dir / "ledgerbox.ini", Profile());
    ProgramInstance instance(m_dir);
    QProcess first;
    instance.Start(first);
    QByteArray trace;
    EXPECT_TRUE(WaitForTrace(first, trace, "main window runs")) << trace.constData();
    // And it answers the next start.
    QProcess second;
    instance.Start(second);
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_TRUE(second.readAllStandardError().contains("another instance runs"));
    EXPECT_TRUE(WaitForTrace(first, trace, "shown on request")) << trace.constData();
    first.kill();
    first.waitForFinished(5000);
}

TEST_F(SingleInstanceTest, StartsAtTheSameMomentLeaveOneRunning)
{
    WriteFileBytes(m_dir / "ledgerbox.ini", Profile());
    ProgramInstance instance(m_dir);
    constexpr int kStarts = 4;
    QProcess starts[kStarts];
    for (QProcess& p : starts)
        instance.Start(p);
    // The one that runs is the one still running once the others have ended.
    int ended = 0;
    QProcess* running = nullptr;
    for (QProcess& p : starts) {
        if (p.waitForFinished(10000)) {
            ++ended;
            EXPECT_TRUE(p.readAllStandardError().contains("another instance runs"));
        } else {
            running = &p;
        }
    }
    EXPECT_EQ(ended, kStarts - 1);
    ASSERT_NE(running, nullptr);
    QByteArray trace;
    EXPECT_TRUE(WaitForTrace(*running, trace, "main window runs")) << trace.constData();
    running->kill();
    running->waitForFinished(5000);
}

// The pair beside the program is a private key and another pair's public key: one message at
// start-up names both files, and registration starts as with any usable private key.
TEST_F(SingleInstanceTest, KeysOfDifferentPairsAreToldOnceAtStartUp)
{
    const std::filesystem::path privateKey = m_dir / kRecordPrivateKeyFileName;
    const std::filesystem::path publicKey = m_dir / kRecordPublicKeyFileName;
    std::filesystem::copy_file(TestKeys().privatePem, privateKey);
    std::filesystem::copy_file(OtherTestKeys().publicPem, publicKey);
    WriteFileBytes(m_dir / "ledgerbox.ini", Profile());
    ProgramInstance instance(m_dir);
    QProcess program;
    instance.Start(program);
    QByteArray trace;
    ASSERT_TRUE(WaitForTrace(program, trace, "registration starts")) << trace.constData();
    program.kill();
    program.waitForFinished(5000);
    const QByteArray files = "\n" + QByteArray::fromStdString(privateKey.string()) + "\n"
                             + QByteArray::fromStdString(publicKey.string()) + "\n";
    EXPECT_EQ(trace.count("ключи разных пар"), 1) << trace.constData();
    EXPECT_TRUE(trace.contains("ключи разных пар:" + files)) << trace.constData();
}

TEST_F(SingleInstanceTest, AutostartEntryQuotesAnAwkwardProgramPath)
{
    // Blanks, quotes, a dollar and a percent sign in the program's folder.
    const std::filesystem::path folder = m_dir / "my \"scanner\" $HOME 100%";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(m_dir / "ledgerbox", folder / "ledgerbox");
    WriteFileBytes(folder / "ledgerbox.ini", Profile("[Appearance]\r\nRunOnWindowsStart=1\r\n"));
    ProgramInstance instance(m_dir);
    instance.program = QString::fromStdString((folder / "ledgerbox").string());
    QProcess program;
    instance.Start(program);
    QByteArray trace;
    ASSERT_TRUE(WaitForTrace(program, trace, "initialised")) << trace.constData();
    program.kill();
    program.waitForFinished(5000);

    // Inside the quotes " and $ take a backslash, which the entry's own escaping doubles;
    // % is doubled for Exec.
    const std::string expected = "Exec=\"" + m_dir.path().string() + "/my \\\\\"scanner\\\\\" \\\\$HOME 100%%/ledgerbox\"\n";
    const std::string entry = ReadFileBytes(m_dir / "config/autostart/Ledgerbox.desktop");
    EXPECT_NE(entry.find(expected), std::string::npos) << entry;
}
