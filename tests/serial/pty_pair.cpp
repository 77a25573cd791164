/*
 * Runs a pseudo terminal from its master end, where m_master at -1 stands for both a failed set-up
 * and a closed master.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return;
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        CloseMaster();
        return;
    }
    // ptsname returns a static buffer that a later call may overwrite, so the path is copied.
    m_slavePath = ptsname(m_master);
}

PtyPair::~PtyPair() { CloseMaster(); }

void PtyPair::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

std::string PtyPair::Receive(int timeoutMs)
{
    std::string bytes;
    pollfd watch {m_master, POLLIN, 0};
    // The full timeout covers only the wait for the first bytes; after them 20 ms of silence ends
    // the read, so an answer that comes in pieces is joined.
    while (::poll(&watch, 1, bytes.empty() ? timeoutMs : 20) > 0 && (watch.revents & POLLIN)) {
        char chunk[4096];
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

void PtyPair::CloseMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    // Lets the destructor run after a test's own hang-up without closing the descriptor twice.
    m_master = -1;
}
