/*
 * Moves whole buffers over a raw, non-blocking terminal line, waiting in poll when the line has no
 * data or no room. Open must succeed first: the methods share one descriptor, and while it is -1
 * transfers and purges return 1 without touching the line. A transfer returns 0 once the full
 * length has moved, else kTimedOut or kFailed.
 */
#include "pty_device.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A rate not listed falls back to 9600: SpeedOf(14400) gives B9600, not an error.
speed_t SpeedOf(int baud)
{
    switch (baud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B9600;
    }
}

} // namespace

bool PtyDevice::Open(const std::string& path, int baud)
{
    // Releases a descriptor from an earlier Open, which the next line would otherwise overwrite
    // and leak.
    Close();
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0)
        return false;
    return SetBaud(baud);
}

bool PtyDevice::SetBaud(int baud)
{
    // Raw mode drops echo, line editing and CR/NL translation, any of which would alter binary
    // frames.
    termios tio {};
    if (::tcgetattr(m_fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, SpeedOf(baud));
    return ::tcsetattr(m_fd, TCSANOW, &tio) == 0;
}

void PtyDevice::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int PtyDevice::Write(const BYTE* buf, int len)
{
    if (!IsOpen())
        return 1;
    int done = 0;
    while (done < len) {
        const ssize_t n = ::write(m_fd, buf + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The time-out restarts with each wait, so it limits a stall, not the whole write.
            pollfd fd {m_fd, POLLOUT, 0};
            if (::poll(&fd, 1, m_timeoutMs) <= 0)
                return kTimedOut;
        } else if (!(n < 0 && errno == EINTR)) {
            return kFailed;
        }
    }
    return 0;
}

int PtyDevice::Read(void* buf, int len)
{
    if (!IsOpen())
        return 1;
    using Clock = std::chrono::steady_clock;
    // The time-out runs from the last byte that came, so long blocks are not cut short.
    auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    auto* out = static_cast<BYTE*>(buf);
    int done = 0;
    while (done < len) {
        const ssize_t n = ::read(m_fd, out + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return kFailed; // hang-up or a failed line
        // Truncated to whole milliseconds: 0.4 ms left counts as 0 and ends the read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return kTimedOut;
        pollfd fd {m_fd, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
    }
    return 0;
}

int PtyDevice::PurgeInput()
{
    if (!IsOpen())
        return 1;
    return ::tcflush(m_fd, TCIFLUSH) == 0 ? 0 : 2;
}

int PtyDevice::PurgeOutput()
{
    if (!IsOpen())
        return 1;
    return ::tcflush(m_fd, TCOFLUSH) == 0 ? 0 : 2;
}
