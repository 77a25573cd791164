#include "shell/signal_exit.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "core/stop_haste.h"

namespace {

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT};
constexpr int kSignalCount = sizeof kWatchedSignals / sizeof kWatchedSignals[0];

// The write end is read by the handler, so it lives outside any object.
int g_signalFds[2] = {-1, -1};
struct sigaction g_previous[kSignalCount];

extern "C" void OnExitSignal(int signal)
{
    const int savedErrno = errno;
    // The run may be waiting for the scanner, with no event dispatched until the wait ends.
    HastenWaits();
    const char byte = static_cast<char>(signal);
    // A full socket already holds a pending request; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_signalFds[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

CSignalExit::CSignalExit(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
    if (g_signalFds[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFds) != 0) {
        g_signalFds[0] = g_signalFds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { OnReadable(); });

    struct sigaction action = {};
    action.sa_handler = OnExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kWatchedSignals[i], &action, &g_previous[i]);
}

CSignalExit::~CSignalExit()
{
    if (!m_notifier)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kWatchedSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_signalFds[0]);
    ::close(g_signalFds[1]);
    g_signalFds[0] = g_signalFds[1] = -1;
}

void CSignalExit::OnReadable()
{
    char bytes[16];
    const ssize_t n = ::read(g_signalFds[1], bytes, sizeof bytes);
    // Several signals before the loop came round ask for one exit.
    if (n > 0 && m_onSignal)
        m_onSignal(static_cast<unsigned char>(bytes[n - 1]));
}
