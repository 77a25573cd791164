#pragma once
// Ends the program through its normal exit path when the session asks it to: SIGTERM at
// logout or from a service manager, SIGINT from Ctrl+C in the terminal that started it.
// A killed program would leave a pushed scanner in registration mode, its last records
// unwritten and its settings unsaved; the exit path takes care of all three.
//
// The signal handler only writes a byte into a socket pair; the callback runs later on the
// UI thread, from the event loop, like any other command. One watch at a time; the previous
// handlers come back when it is destroyed.
#include <functional>

class QSocketNotifier;

class CSignalExit {
public:
    explicit CSignalExit(std::function<void(int signal)> onSignal);
    ~CSignalExit();
    CSignalExit(const CSignalExit&) = delete;
    CSignalExit& operator=(const CSignalExit&) = delete;

    // False when the handlers could not be installed (another watch exists, or no socket).
    bool IsActive() const { return m_notifier != nullptr; }

private:
    void OnReadable();

    std::function<void(int)> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};
