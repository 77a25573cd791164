#pragma once
// A pseudo terminal for serial-port tests: the test plays the scanner on the master side,
// the code under test opens the slave by its path. Closing the master is the hang-up a
// real unplug gives.
#include <string>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool IsValid() const { return m_master >= 0; }
    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master; }

    void Send(const std::string& bytes);
    // Reads what the other side wrote, waiting up to timeoutMs for the first bytes.
    std::string Receive(int timeoutMs = 200);
    void CloseMaster();

private:
    int m_master = -1;
    std::string m_slavePath;
};
