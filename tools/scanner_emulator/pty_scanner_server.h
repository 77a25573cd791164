#pragma once
// Serves a ScannerEmulator on the master side of a pty, on a thread of its own.
//
// The host (the program, a test) opens SlavePath() as its serial port. Requests are read
// from the master, replies written back to it. While no slave is open the master reads EIO
// or reports a hang-up: the server waits and tries again. Unplug() closes the master, which
// the host sees as the hang-up of a real unplug.
//
// The server reads the line speed the host set on its side (termios of the pty) with every
// run of bytes; SetAnswerOnlyAtLinkSpeed(true) makes it ignore bytes sent at any other speed
// than the emulator's link speed, as a real scanner would hear only noise.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner_emulator.h"

namespace emulator {

class PtyScannerServer {
public:
    explicit PtyScannerServer(ScannerEmulator& emulator);
    ~PtyScannerServer();
    PtyScannerServer(const PtyScannerServer&) = delete;
    PtyScannerServer& operator=(const PtyScannerServer&) = delete;

    // Creates a pty (raw, 9600 baud) and starts serving it; false with *error on failure.
    bool Open(std::string* error = nullptr);
    // Serves an existing pty master, such as one umockdev made for a mocked /dev node. With
    // takeOwnership the server closes it on Unplug and destruction.
    bool ServeMasterFd(int masterFd, bool takeOwnership);

    const std::string& SlavePath() const { return m_slavePath; }
    bool IsServing() const { return m_thread.joinable(); }

    // Stops serving and closes the master (when owned): the host sees a hang-up.
    void Unplug();
    // Stops serving; the master stays open.
    void Stop();

    void SetAnswerOnlyAtLinkSpeed(bool on) { m_answerOnlyAtLinkSpeed = on; }
    // The host's speed as the server should take it (0: read it from the pty).
    void SetHostBaud(int baud) { m_hostBaudOverride = baud; }
    // With pacing on, requests are taken and replies sent no faster than the host's line
    // speed allows (10 bits a byte), so a pty costs the time a serial line would.
    void SetPacedAtLineSpeed(bool on) { m_paced = on; }
    // The host's line speed whenever request bytes came at another speed than the previous.
    std::vector<int> ObservedBauds() const;

private:
    bool Start();
    void Serve();
    int HostBaud() const;
    void WriteAll(const Bytes& bytes, int baud);
    void CloseMaster();

    ScannerEmulator& m_emulator;
    int m_master = -1;
    bool m_ownsMaster = false;
    int m_wake = -1; // eventfd that ends the poll at once
    std::string m_slavePath;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answerOnlyAtLinkSpeed{false};
    std::atomic<int> m_hostBaudOverride{0};
    std::atomic<bool> m_paced{false};
    mutable std::mutex m_baudMutex;
    std::vector<int> m_observedBauds;
};

} // namespace emulator
