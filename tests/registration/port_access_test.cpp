// A scanner port the user may not open, or that another program holds: the registration run
// tells it once per arrival of the port, keeps looking, and registers once the port opens.
// As root (which passes every permission check) the run goes on a thread running as a
// temporary user.
#include "run_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "support/test_user.h"

extern char** environ;

namespace {

constexpr int kWorking = static_cast<int>(RegistrationStatus::Working);
constexpr int kNotConnected = static_cast<int>(RegistrationStatus::NotConnected);
constexpr int kStopped = static_cast<int>(RegistrationStatus::Stopped);
const std::vector<int> kRegisteredStatuses {kNotConnected, kWorking, kNotConnected, kStopped};
// Discovery passes the port stays refused after it was told: each repeats nothing.
constexpr int kRefusedPasses = 20;

// The temporary user must reach the testbed and the record folder, and the build tree's
// folders may be closed to others (a checkout under /root): as root, this binary keeps its
// temporary files in a folder of /tmp that everyone may pass through.
class PassableTmpDir : public testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0)
            return;
        char folder[] = "/tmp/ledgerbox-access-XXXXXX";
        if (!::mkdtemp(folder) || ::chmod(folder, 0711) != 0)
            return;
        m_path = folder;
        ::setenv("TMPDIR", folder, 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }

private:
    std::string m_path;
};
[[maybe_unused]] testing::Environment* const kPassableTmpDir = testing::AddGlobalTestEnvironment(new PassableTmpDir);

// Another program: a process of its own, which holds whatever descriptors it is given.
class OtherProgram {
public:
    OtherProgram()
    {
        char sleep[] = "sleep";
        char seconds[] = "600";
        char* argv[] = {sleep, seconds, nullptr};
        if (::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, environ) != 0)
            m_pid = -1;
    }
    ~OtherProgram() { End(); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    pid_t Pid() const { return m_pid; }
    void End()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// The number stands in the text on its own, not as a piece of a longer one.
bool NamesNumber(const std::string& text, long number)
{
    return std::regex_search(text, std::regex("(^|[^0-9])" + std::to_string(number) + "([^0-9]|$)"));
}

class PortAccessTest : public RegistrationTest {
protected:
    // Runs the manager until the scanner is registered. Once the port's refusal has been told,
    // the passes go on for a while; then `open` lets the run have the port.
    void RunUntilRegistered(const std::function<void()>& open)
    {
        m_owner.onStatus = [this](int status) {
            if (status == kWorking)
                m_manager.RequestStop();
        };
        QElapsedTimer clock;
        clock.start();
        qint64 toldAt = -1;
        RunManager([&] {
            if (toldAt < 0 && !m_messages.Messages().empty())
                toldAt = clock.elapsed();
            if (!m_opened && toldAt >= 0 && clock.elapsed() - toldAt > kRefusedPasses * g_settings.QueryTimeout) {
                open();
                m_opened = true;
            }
        });
    }

    // The one message of the run, which names the port.
    MessageBoxRequest OneMessage() const
    {
        const std::vector<MessageBoxRequest>& messages = m_messages.Messages();
        EXPECT_EQ(messages.size(), 1u) << testing::PrintToString(m_messages.Texts());
        if (messages.empty())
            return {};
        EXPECT_EQ(messages.front().caption, "Внимание");
        EXPECT_NE(messages.front().text.find(m_port.devnode), std::string::npos) << messages.front().text;
        EXPECT_NE(messages.front().text.find("«Сканер не подключен»"), std::string::npos) << messages.front().text;
        return messages.front();
    }

    bool m_opened = false;
};

TEST_F(PortAccessTest, PortTheUserMayNotOpenIsToldOnceAndTheScannerRegisteredOnceAllowed)
{
    PlugScanner(false);
    const std::string slave = m_bed.SlavePath(m_port.devnode);
    ASSERT_FALSE(slave.empty());

    // As root a temporary user runs the run's thread, and is lent the testbed and the record
    // folder; otherwise the test's own user runs it.
    const ThreadIdentity owner = CurrentThreadIdentity();
    std::optional<TemporaryUser> user;
    if (owner.uid == 0) {
        user.emplace();
        if (!user->IsValid())
            GTEST_SKIP() << "no temporary user could be made (useradd)";
        ASSERT_TRUE(user->Own(m_bed.RootDir()));
        ASSERT_TRUE(user->Own(m_dir.path()));
    }
    // Nobody but root may open the port now, as Debian gives a serial port to root and dialout.
    ASSERT_EQ(::chmod(slave.c_str(), 0), 0);

    std::optional<ThreadAs> asUser;
    if (user) {
        asUser.emplace(user->Identity());
        ASSERT_TRUE(asUser->IsValid());
        ASSERT_EQ(::faccessat(AT_FDCWD, m_bed.RootDir().c_str(), R_OK | X_OK, AT_EACCESS), 0) << "the user cannot reach the testbed";
        ASSERT_NE(::geteuid(), 0u);
    }
    RunUntilRegistered([&] {
        // The port is given to the user, as the udev rule gives it.
        std::optional<ThreadAs> asOwner;
        if (user)
            asOwner.emplace(owner);
        EXPECT_EQ(::chmod(slave.c_str(), 0666), 0);
    });
    asUser.reset();

    const MessageBoxRequest told = OneMessage();
    EXPECT_NE(told.text.find("70-ledgerbox-scanner.rules"), std::string::npos) << told.text;
    EXPECT_NE(told.text.find("usermod -aG dialout"), std::string::npos) << told.text;
    EXPECT_TRUE(m_opened);
    EXPECT_EQ(m_owner.statuses, kRegisteredStatuses);
}

struct Holder {
    const char* name;
    bool lockFile; // a UUCP lock file naming the program; else the program's flock on the port
};

void PrintTo(const Holder& holder, std::ostream* out) { *out << holder.name; }

class HeldPortTest : public PortAccessTest, public testing::WithParamInterface<Holder> {};

TEST_P(HeldPortTest, PortHeldByAnotherProgramIsToldOnceWhileItStays)
{
    // Lock files go by the port's name: one that no other test's port has.
    PlugScanner(false, "ttyACM" + std::to_string(::getpid()));
    const std::string lockFile = "/var/lock/LCK.." + std::filesystem::path(m_port.devnode).filename().string();
    if (GetParam().lockFile && ::access("/var/lock", W_OK) != 0)
        GTEST_SKIP() << "/var/lock is not writable here";

    int held = -1;
    if (!GetParam().lockFile) {
        // Without O_CLOEXEC: the other program inherits the port with its lock.
        held = ::open(m_port.devnode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    OtherProgram other;
    if (held >= 0)
        ::close(held);
    ASSERT_GT(other.Pid(), 0);
    if (GetParam().lockFile) {
        char content[16];
        std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(other.Pid()));
        WriteFileBytes(lockFile, content);
    }
    const long holder = other.Pid();

    RunUntilRegistered([&] {
        other.End();
        std::filesystem::remove(lockFile);
    });
    std::filesystem::remove(lockFile);

    const MessageBoxRequest told = OneMessage();
    EXPECT_EQ(NamesNumber(told.text, holder), GetParam().lockFile) << told.text;
    EXPECT_EQ(told.text.find("dialout"), std::string::npos) << told.text;
    EXPECT_TRUE(m_opened);
    EXPECT_EQ(m_owner.statuses, kRegisteredStatuses);
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldPortTest,
                         testing::Values(Holder {"Flock", false}, Holder {"UucpLockFile", true}),
                         [](const testing::TestParamInfo<Holder>& info) { return std::string(info.param.name); });

} // namespace
