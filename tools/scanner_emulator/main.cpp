// scanner-emulator: a scanner on a pty, for trying the program by hand.
//
//   scanner-emulator [--model CODE] [--firmware MAJOR.MINOR] [--number N] [--text TEXT]...
//
// Prints the pty's path on the first line of its output and serves it until it is ended
// (SIGINT or SIGTERM). Each --text is queued on the scanner's text stream as given.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pty_scanner_server.h"
#include "scanner_emulator.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: scanner-emulator [--model CODE] [--firmware MAJOR.MINOR] [--number N] [--text TEXT]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    emulator::ScannerEmulator scanner;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const char* value = argv[++i];
        if (arg == "--model") {
            scanner.SetModel(static_cast<std::uint8_t>(std::strtoul(value, nullptr, 10)));
        } else if (arg == "--firmware") {
            unsigned major = 0, minor = 0;
            if (std::sscanf(value, "%u.%u", &major, &minor) != 2)
                return Usage();
            scanner.SetFirmware(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor));
        } else if (arg == "--number") {
            scanner.SetDeviceNumber(static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)));
        } else if (arg == "--text") {
            scanner.QueueText(value);
        } else {
            return Usage();
        }
    }

    // Signals are taken by sigwait below, not by the server's thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    emulator::PtyScannerServer server(scanner);
    std::string error;
    if (!server.Open(&error)) {
        std::fprintf(stderr, "scanner-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", server.SlavePath().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    server.Unplug();
    return 0;
}
