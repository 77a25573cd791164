#pragma once
// The registration run against the scanner emulator, served on the pty behind a mocked
// 0647:3339 USB serial port (umockdev). The run is the real one, started through
// CCommonManager::Start on the UI thread; the test acts from inside the run's own event
// dispatches through a ticking timer, as the Stop button and the hot-plug events would.
#include "support/mock_bed.h" // umockdev before any Qt header

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "link/scanner_settings.h"
#include "pty_scanner_server.h"
#include "scanner_emulator.h"
#include "shell/wt_manager.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

// Loads the test key pair (made once per test binary) into the record key store; the paths of
// the two PEM files.
struct RegistrationKeys {
    std::filesystem::path privatePem;
    std::filesystem::path publicPem;
};
const RegistrationKeys& LoadRegistrationKeys();

// Hears the manager's notifications; the hooks let a test act on them.
class TestOwner : public CWTManagerOwner {
public:
    void OnManagerStateChanged(int state) override;
    void OnManagerStatusChanged(int status) override;

    std::vector<int> states;
    std::vector<int> statuses;
    std::function<void(int)> onState;
    std::function<void(int)> onStatus;
};

// The scanner's text for one banknote: a valid 1000-rouble text with a number of its own.
std::string BanknoteText(int index);

// A settings block of this system's layout holding the settings.
emulator::Bytes SettingsBlockOf(ScannerSettings settings);

// The resident set size of this process in bytes.
std::size_t ResidentBytes();

// The CPU time the calling thread (the UI thread, where the run lives) has used, in ms.
double ThreadCpuMs();

class RegistrationTest : public testing::Test {
protected:
    RegistrationTest();
    ~RegistrationTest() override;

    // The mocked scanner: its USB device and tty (ttyACM and the number of the plug unless
    // named), with the emulator serving the pty and, as a real scanner, answering only at its
    // own line speed.
    void PlugScanner(bool announce, std::string tty = {});
    // Cuts the link as an unplug does: the line hangs up, then "remove" of the tty, devices gone.
    void UnplugScanner();
    // The hang-up alone: serving stops and the line hangs up; udev reports nothing yet.
    void HangUpScanner();
    bool IsPlugged() const { return m_server != nullptr; }

    // Starts the manager and runs it until it has ended; tick runs every tickMs inside the
    // run's own event dispatches. A run still going after limitMs is asked to stop (and the
    // test fails). Returns the milliseconds the run took.
    std::uint64_t RunManager(const std::function<void()>& tick, unsigned limitMs = 20000, int tickMs = 5);

    // Queues texts into the scanner one block at a time: the next block only when the
    // scanner has handed the previous one out (so that each stream read meets one block).
    void FeedBlocks(std::vector<std::string> blocks);
    // From the tick: queues the next block when the previous one has gone.
    void FeedNext();
    bool AllFed() const;

    // The scanner's settings block decoded, and a block made of settings.
    ScannerSettings ScannerBlockSettings() const;
    void SetScannerSettings(const ScannerSettings& settings);
    int RequestsOf(std::uint8_t command) const;
    // The sequence numbers the scanner's stream was asked with, in order.
    std::vector<std::uint8_t> StreamNumbersAsked() const;

    // The record lines of a day's file (relative day 0 is the run clock's day), each verified with
    // ParseAndVerify: the texts of the lines; a line that does not verify fails the test.
    std::vector<std::string> RecordedTexts(int dayOffset = 0) const;
    std::vector<std::string> RecordLines(int dayOffset = 0) const;
    std::filesystem::path RecordFilePath(int dayOffset) const;
    // Verifies one record line with the openssl CLI against the public key.
    bool VerifiesWithOpenssl(const std::string& line) const;

    CSettings m_savedSettings = g_settings;
    TempDir m_dir;
    MessageRecorder m_messages;
    // The run's clock: wall-clock time moved to start at noon today, so that no test crosses
    // midnight unless it moves the day itself (m_dayOffset, in days).
    std::int64_t RunClock() const;
    const std::int64_t m_shiftToNoon;
    std::atomic<std::int64_t> m_dayOffset {0};
    MockBed m_bed;
    MockPort m_port;
    int m_plugs = 0;
    emulator::ScannerEmulator m_emulator;
    std::unique_ptr<emulator::PtyScannerServer> m_server;
    TestOwner m_owner;
    CWTManager m_manager {[this] { return RunClock(); }};

    std::vector<std::string> m_blocks;
    std::size_t m_nextBlock = 0;
};
