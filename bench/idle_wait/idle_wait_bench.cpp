// The program waiting for a scanner that is not plugged in, as it does all day on a
// workstation: the CPU it uses over 10 s (its user and system time from /proc) on a machine
// with 64 virtual consoles and two other USB devices, as a share of one core (the target:
// under 0.5 %); then the scanner (the emulator behind a mocked 0647:3339 USB serial port) is
// plugged in while it waits, and the time until the program has it in registration mode is
// set against one QueryTimeout plus the pause after a USB arrival. The executable is the real
// one, started as a process of its own on the offscreen platform; it finds the mocked devices
// through the umockdev preload and testbed it inherits. The benchmark re-runs itself under
// umockdev-wrapper when started without it. LEDGERBOX_PROGRAM names another executable to
// measure (an older build, say).
//
//   build/bench/idle_wait/idle_wait_bench
#include <umockdev.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_scanner_server.h"
#include "scanner_emulator.h"
#include "under_umockdev.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kVirtualConsoles = 64;
constexpr int kIdleSeconds = 10;
constexpr int kQueryTimeoutMs = 300; // the profile's default
constexpr int kArrivalPauseMs = 2000;
constexpr double kCpuTargetPercent = 0.5;
constexpr int kRegistrationByte = 2;
constexpr std::uint8_t kRegistrationBit = 0x08;
const std::string kBus = "/devices/pci0000:00/0000:00:14.0/usb1";

void Add(UMockdevTestbed* bed, const std::string& description)
{
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, description.c_str(), &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "?");
        if (error)
            g_error_free(error);
    }
}

void AddUsbDevice(UMockdevTestbed* bed, const std::string& name, const std::string& vendor, const std::string& product)
{
    Add(bed, "P: " + kBus + "/" + name + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vendor
                 + "\nA: idProduct=" + product + "\nA: bcdDevice=0100\n\nP: " + kBus + "/" + name + "/" + name
                 + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n");
}

// The tty of a USB device's first interface; its syspath.
std::string AddUsbTty(UMockdevTestbed* bed, const std::string& usb, const std::string& tty, int minor)
{
    const std::string path = kBus + "/" + usb + "/" + usb + ":1.0/tty/" + tty;
    Add(bed, "P: " + path + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty
                 + "\nA: dev=166:" + std::to_string(minor) + "\n");
    return "/sys" + path;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// User and system time of a process in seconds.
double ProcessCpuSeconds(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')'); // the command name may hold blanks
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The program in a folder of its own with its keys, pattern archive and profile, started with
// its standard error in a file.
class Program {
public:
    explicit Program(const fs::path& dir) : m_dir(dir)
    {
        const fs::path bin = dir / "program";
        fs::create_directories(bin);
        fs::create_directories(dir / "records");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        const char* other = std::getenv("LEDGERBOX_PROGRAM");
        fs::copy_file(other ? other : LEDGERBOX_EXE, bin / "ledgerbox");
        const std::string tools = "'" MAKE_KEYS_SCRIPT "' '" + bin.string() + "' >/dev/null 2>&1 && '" MAKE_PATTERNS_EXE
            "' '" + (bin / "ir-patterns.dat").string() + "' '" + (bin / "ir-patterns.pwd").string() + "' >/dev/null 2>&1";
        if (std::system(tools.c_str()) != 0)
            std::fprintf(stderr, "could not make the keys or the pattern archive\n");
        std::ofstream(bin / "ledgerbox.ini", std::ios::binary)
            << "[Appearance]\r\nShowVideo=0\r\n[File]\r\nFolder=" << (dir / "records").string() << "\r\n";

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        for (const std::string& own : std::vector<std::string> {"QT_QPA_PLATFORM=offscreen", "LEDGERBOX_TEST_MODE=1",
                                       "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "config").string()})
            env.push_back(own);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string exe = (bin / "ledgerbox").string();
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, TracePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!WaitFor([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 15000)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    std::string Trace() const { return ReadText(TracePath()); }

private:
    std::string TracePath() const { return (m_dir / "trace.txt").string(); }

    fs::path m_dir;
    pid_t m_pid = -1;
};

void BM_WaitingForTheScanner(benchmark::State& state)
{
    for (auto _ : state) {
        char pattern[] = "/tmp/idle-wait-bench-XXXXXX";
        const fs::path dir = ::mkdtemp(pattern);
        UMockdevTestbed* bed = umockdev_testbed_new();
        for (int i = 0; i < kVirtualConsoles; ++i)
            Add(bed, "P: /devices/virtual/tty/tty" + std::to_string(i) + "\nN: tty" + std::to_string(i)
                         + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/tty" + std::to_string(i) + "\nA: dev=4:"
                         + std::to_string(i) + "\n");
        AddUsbDevice(bed, "1-4", "046d", "c077");
        AddUsbDevice(bed, "1-3", "067b", "2303");
        AddUsbTty(bed, "1-3", "ttyUSB0", 2);

        emulator::ScannerEmulator scanner;
        scanner.SetModel(157);
        emulator::PtyScannerServer server(scanner);
        double cpuShare = -1;
        double foundMs = -1;
        {
            Program program(dir);
            const bool started = program.Pid() > 0
                && WaitFor([&] { return program.Trace().find("main window runs") != std::string::npos; }, 30000);
            if (!started) {
                state.SkipWithError(("the program did not start: " + program.Trace()).c_str());
                break;
            }
            // Start-up over (pattern archive and black list read), the program waits.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double cpuBefore = ProcessCpuSeconds(program.Pid());
            std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
            cpuShare = (ProcessCpuSeconds(program.Pid()) - cpuBefore) / kIdleSeconds;

            // The scanner is plugged in.
            AddUsbDevice(bed, "1-1", "0647", "3339");
            const std::string tty = AddUsbTty(bed, "1-1", "ttyACM0", 0);
            server.ServeMasterFd(umockdev_testbed_get_dev_fd(bed, "/dev/ttyACM0"), false);
            const Clock::time_point plugged = Clock::now();
            umockdev_testbed_uevent(bed, ("/sys" + kBus + "/1-1").c_str(), "add");
            umockdev_testbed_uevent(bed, tty.c_str(), "add");
            if (WaitFor([&] { return (scanner.DeviceState()[kRegistrationByte] & kRegistrationBit) != 0; }, 30000))
                foundMs = std::chrono::duration<double, std::milli>(Clock::now() - plugged).count();
        }
        server.Stop();
        g_object_unref(bed);
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (foundMs < 0) {
            state.SkipWithError("the plugged-in scanner was not registered within 30 s");
            break;
        }
        state.SetIterationTime(kIdleSeconds);
        state.counters["cpu_percent_of_a_core"] = cpuShare * 100;
        state.counters["cpu_over_target"] = cpuShare * 100 / kCpuTargetPercent;
        state.counters["registered_after_plug_ms"] = foundMs;
        state.counters["registered_over_limit"] = foundMs / (kQueryTimeoutMs + kArrivalPauseMs);
    }
}
BENCHMARK(BM_WaitingForTheScanner)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    EnsureUnderUmockdev(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
