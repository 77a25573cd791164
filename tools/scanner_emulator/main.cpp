// scanner-emulator: a scanner on a pty, for trying the program by hand.
//
//   scanner-emulator [--model CODE] [--firmware MAJOR.MINOR] [--number N] [--pieces N[,N]...]
//                    [STEP]... [--usb -- COMMAND [ARGUMENT]...]
//
// --pieces gives the text bytes of the stream's pieces (1 to 125), taken in turn; without it
// every piece is as full as the text allows.
//
// STEP is --text TEXT, --result N, --picture FILE, --wait MS, --await WHAT, --say TEXT
// (session_script.h says what each does) or --script FILE (the steps of FILE, one a line);
// the steps are played in order once the scanner is on its port.
//
// Without --usb it prints the pty's path on the first line of its output and serves it
// until it is ended (SIGINT or SIGTERM). With --usb the scanner is a mocked USB device
// 0647:3339 (umockdev) whose port is printed on the first line, and COMMAND runs with
// umockdev's preload, so the program finds the scanner as on a real bus; SIGINT and SIGTERM
// go on to COMMAND, the scanner keeps answering while it winds down, and the emulator ends
// with it and with its exit code.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pty_scanner_server.h"
#include "scanner_emulator.h"
#include "session_script.h"
#include "usb_scanner_bed.h"

extern char** environ;

namespace {

// How long the program may take to end after Ctrl+C before it is killed.
constexpr int kProgramEndLimitMs = 30000;
// How long the scanner takes to carry out an image command (a capture or a reset).
constexpr int kCaptureMs = 700;

int Usage()
{
    std::fprintf(stderr,
                 "usage: scanner-emulator [--model CODE] [--firmware MAJOR.MINOR] [--number N]\n"
                 "         [--pieces N[,N]...]\n"
                 "         [--text TEXT | --result 0..3 | --picture FILE | --wait MS |\n"
                 "          --await registration|read|capture | --say TEXT | --script FILE]...\n"
                 "         [--usb -- COMMAND [ARGUMENT]...]\n");
    return 2;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "scanner-emulator: %s\n", message.c_str());
    return 2;
}

struct Options {
    std::vector<emulator::SessionStep> steps;
    bool usb = false;
    std::vector<char*> command; // null-terminated
};

// Parses the options into the scanner and the steps; an exit code when they are wrong.
int ParseOptions(int argc, char** argv, emulator::ScannerEmulator& scanner, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--usb") {
            options->usb = true;
            if (i + 1 < argc && std::string(argv[i + 1]) == "--")
                ++i;
            for (++i; i < argc; ++i)
                options->command.push_back(argv[i]);
            if (options->command.empty())
                return Usage();
            options->command.push_back(nullptr);
            return 0;
        }
        if (arg.rfind("--", 0) != 0 || i + 1 >= argc)
            return Usage();
        const std::string name = arg.substr(2);
        const char* value = argv[++i];
        std::string error;
        if (name == "model") {
            scanner.SetModel(static_cast<std::uint8_t>(std::strtoul(value, nullptr, 10)));
        } else if (name == "firmware") {
            unsigned major = 0, minor = 0;
            if (std::sscanf(value, "%u.%u", &major, &minor) != 2)
                return Usage();
            scanner.SetFirmware(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor));
        } else if (name == "number") {
            scanner.SetDeviceNumber(static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)));
        } else if (name == "pieces") {
            std::vector<int> lengths;
            for (const char* p = value; *p;) {
                char* end = nullptr;
                const long length = std::strtol(p, &end, 10);
                if (end == p || length < 1 || length > emulator::kStreamPiece || (*end && *end != ','))
                    return Usage();
                lengths.push_back(static_cast<int>(length));
                p = end;
                if (*p == ',' && !*++p)
                    return Usage();
            }
            if (lengths.empty())
                return Usage();
            scanner.SetStreamPieceLengths(std::move(lengths));
        } else if (name == "script") {
            if (!emulator::ReadScriptFile(value, &options->steps, &error))
                return Fail(error);
        } else if (emulator::IsStepName(name)) {
            emulator::SessionStep step;
            if (!emulator::ParseStep(name, value, &step, &error))
                return Fail(error);
            options->steps.push_back(std::move(step));
        } else {
            return Usage();
        }
    }
    return 0;
}

// Starts the command in a process group of its own: Ctrl+C reaches it once, through us.
pid_t StartCommand(const std::vector<char*>& command)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, command[0], nullptr, &attributes, command.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        std::fprintf(stderr, "scanner-emulator: cannot start %s: %s\n", command[0], std::strerror(rc));
        return -1;
    }
    return child;
}

// Waits for the command to end, passing the first SIGINT, SIGTERM or SIGHUP on to it; its
// exit code (128 + the signal that killed it).
int FollowCommand(pid_t child, const sigset_t& signals)
{
    using Clock = std::chrono::steady_clock;
    bool passedOn = false;
    Clock::time_point deadline;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const timespec tick = {0, 200'000'000};
        const int signal = sigtimedwait(&signals, nullptr, &tick);
        if ((signal == SIGINT || signal == SIGTERM || signal == SIGHUP) && !passedOn) {
            passedOn = true;
            deadline = Clock::now() + std::chrono::milliseconds(kProgramEndLimitMs);
            std::printf("scanner-emulator: signal %d passed on to the program; the scanner answers until it has ended\n",
                        signal);
            std::fflush(stdout);
            // A closed terminal ends the program through its exit as well.
            kill(child, signal == SIGHUP ? SIGTERM : signal);
        }
        if (passedOn && Clock::now() > deadline) {
            std::fprintf(stderr, "scanner-emulator: the program did not end in time; killed\n");
            kill(child, SIGKILL);
            passedOn = false;
            deadline = Clock::time_point::max();
        }
    }
}

void ReportScannerState(const emulator::ScannerEmulator& scanner)
{
    std::printf("scanner-emulator: the scanner is %s registration mode\n",
                scanner.RegistrationModeOn() ? "still in" : "out of");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    emulator::ScannerEmulator scanner;
    Options options;
    if (const int rc = ParseOptions(argc, argv, scanner, &options); rc != 0)
        return rc;

    // The mocked device tree is seen only through umockdev's preload, in this process and
    // in the command it starts: start over with it.
    if (options.usb && !emulator::UnderUmockdevPreload()) {
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string value = std::string(emulator::kUmockdevPreload) + (preload && *preload ? ":" : "")
                                  + (preload ? preload : "");
        setenv("LD_PRELOAD", value.c_str(), 1);
        execv("/proc/self/exe", argv);
        return Fail(std::string("cannot start again under umockdev: ") + std::strerror(errno));
    }

    // Signals are taken here, not by the server's or the session's threads.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    emulator::SessionPlayer session(scanner, std::move(options.steps), stdout);
    session.PlayOpeningSteps();
    // The mocked bus outlives the server that serves its port.
    std::optional<emulator::UsbScannerBed> bed;
    if (options.usb)
        bed.emplace();
    emulator::PtyScannerServer server(scanner);
    // A real scanner takes its time over a picture; so the image window's pictures follow
    // each other at a pace a person can watch.
    scanner.SetImageResponseDelayMs(kCaptureMs);
    std::string error;
    if (options.usb) {
        if (!bed->AddScanner(&error) || !server.ServeMasterFd(bed->MasterFd(), false))
            return Fail(error.empty() ? "cannot serve the mocked scanner's port" : error);
        std::printf("%s\n", bed->DevNode().c_str());
    } else {
        if (!server.Open(&error)) {
            std::fprintf(stderr, "scanner-emulator: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", server.SlavePath().c_str());
    }
    std::fflush(stdout);

    session.Start();

    int exitCode = 0;
    if (options.usb) {
        const pid_t child = StartCommand(options.command);
        exitCode = child < 0 ? 127 : FollowCommand(child, signals);
        session.Stop();
        server.Stop();
        std::printf("scanner-emulator: %s ended with exit code %d\n", options.command[0], exitCode);
        ReportScannerState(scanner);
    } else {
        int signal = 0;
        do
            sigwait(&signals, &signal);
        while (signal == SIGCHLD);
        session.Stop();
        server.Unplug();
    }
    return exitCode;
}
