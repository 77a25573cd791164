/*
 * Plays the device end of a serial line: it opens or adopts a pty master and, on one thread, feeds
 * the bytes a host sends to a ScannerEmulator and writes back what that answers. Open and
 * ServeMasterFd both end in Start, which launches the Serve loop; Stop sets a flag, wakes the
 * loop's poll through an eventfd and joins the thread. Unplug and the destructor join that thread
 * before they close the master it uses. The observed speeds are guarded by a mutex, while the
 * switches are atomics and may change during serving.
 */
#include "pty_scanner_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace emulator {

namespace {

constexpr int kPollMs = 20;
constexpr int kNoSlaveRetryMs = 10;
// A request that stops arriving half-way is forgotten after this pause.
constexpr int kPartialRequestMs = 300;
// A host that stops reading gets no more of a reply after this long without progress.
constexpr int kWriteStallMs = 2000;

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A speed outside the table gives 0, which WireTime and WriteAll take as unknown, so such a line
// is not slowed down.
int BaudOf(speed_t speed)
{
    switch (speed) {
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

// The time `bytes` take on a line of `baud`, 10 bits a byte.
std::chrono::microseconds WireTime(std::size_t bytes, int baud)
{
    // Widened to 64 bits before multiplying; 96 bytes at 9600 baud come to 96 * 10,000,000 / 9600
    // = 100,000 microseconds.
    return std::chrono::microseconds(baud > 0 ? static_cast<std::int64_t>(bytes) * 10'000'000 / baud : 0);
}

} // namespace

PtyScannerServer::PtyScannerServer(ScannerEmulator& emulator)
    : m_emulator(emulator)
{
}

PtyScannerServer::~PtyScannerServer()
{
    Stop();
    CloseMaster();
    if (m_wake >= 0)
        ::close(m_wake);
}

bool PtyScannerServer::Open(std::string* error)
{
    // The message is built first, because closing the master may change errno.
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        CloseMaster();
        return false;
    };
    if (m_master >= 0)
        return fail("already open");
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    m_ownsMaster = true;
    if (m_master < 0)
        return fail("posix_openpt");
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        return fail("grantpt/unlockpt");
    char name[256];
    if (::ptsname_r(m_master, name, sizeof name) != 0)
        return fail("ptsname");
    m_slavePath = name;
    // A fresh pty echoes and translates line ends; the link is raw bytes. Settings made
    // through the master apply to the slave side.
    termios tio {};
    if (::tcgetattr(m_master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B9600);
        ::tcsetattr(m_master, TCSANOW, &tio);
    }
    return Start() || fail("start");
}

bool PtyScannerServer::ServeMasterFd(int masterFd, bool takeOwnership)
{
    if (m_master >= 0 || masterFd < 0)
        return false;
    m_master = masterFd;
    m_ownsMaster = takeOwnership;
    char name[256];
    if (::ptsname_r(m_master, name, sizeof name) == 0)
        m_slavePath = name;
    return Start();
}

bool PtyScannerServer::Start()
{
    const int flags = ::fcntl(m_master, F_GETFL);
    ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
    if (m_wake < 0)
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0)
        return false;
    // Cleared before the thread exists; otherwise a server that was stopped once would leave its
    // new loop at once.
    m_stop = false;
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void PtyScannerServer::Stop()
{
    if (!m_thread.joinable())
        return;
    // The flag goes up before the wake, so the loop finds it set when poll returns. The eventfd
    // only shortens the wait, which the poll timeout bounds anyway.
    m_stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
}

void PtyScannerServer::Unplug()
{
    Stop();
    CloseMaster();
}

void PtyScannerServer::CloseMaster()
{
    if (m_master >= 0 && m_ownsMaster)
        ::close(m_master);
    m_master = -1;
}

std::vector<int> PtyScannerServer::ObservedBauds() const
{
    std::lock_guard lock(m_baudMutex);
    return m_observedBauds;
}

int PtyScannerServer::HostBaud() const
{
    // Any override but 0 wins over the speed set on the pty.
    if (const int baud = m_hostBaudOverride.load())
        return baud;
    termios tio {};
    if (::tcgetattr(m_master, &tio) != 0)
        return 0;
    return BaudOf(::cfgetospeed(&tio));
}

void PtyScannerServer::WriteAll(const Bytes& bytes, int baud)
{
    // At 9600 baud a piece is 9600 / 1000 = 9 bytes, or 9.375 ms of line time. With an unknown
    // speed the reply is offered to the pty whole.
    const bool paced = m_paced && baud > 0;
    // Paced replies go out in pieces of about 10 ms of line time.
    const std::size_t piece = paced ? std::max<std::size_t>(1, static_cast<std::size_t>(baud) / 1000) : bytes.size();
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    std::int64_t lastProgress = NowMs();
    while (done < bytes.size() && !m_stop) {
        const ssize_t n = ::write(m_master, bytes.data() + done, std::min(piece, bytes.size() - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Sleeping until a moment counted from the start, not for a time per piece, keeps
            // small oversleeps from adding up over a long reply.
            if (paced)
                std::this_thread::sleep_until(start + WireTime(done, baud));
            lastProgress = NowMs();
            continue;
        }
        // EIO is waited out like a full buffer, until the stall limit; an error outside these
        // three gives up the rest of the reply.
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
            return;
        if (NowMs() - lastProgress > kWriteStallMs)
            return;
        pollfd fd {m_master, POLLOUT, 0};
        ::poll(&fd, 1, kPollMs);
    }
}

void PtyScannerServer::Serve()
{
    std::int64_t lastBytes = NowMs();
    std::uint8_t buffer[4096];
    while (!m_stop) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake, POLLIN, 0}};
        ::poll(fds, 2, kPollMs);
        if (m_stop)
            break;
        // Done before reading, so bytes that come after the pause start a new request instead of
        // completing the old half.
        if (m_emulator.HasPartialRequest() && NowMs() - lastBytes > kPartialRequestMs)
            m_emulator.DiscardPartialRequest();
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) {
            // No slave open (EIO, hang-up) or nothing after all: wait for the host.
            if (n < 0 && errno != EIO && errno != EAGAIN && errno != EINTR)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kNoSlaveRetryMs));
            continue;
        }
        lastBytes = NowMs();
        const int baud = HostBaud();
        {
            std::lock_guard lock(m_baudMutex);
            if (m_observedBauds.empty() || m_observedBauds.back() != baud)
                m_observedBauds.push_back(baud);
        }
        // The partial request goes too, or a frame could be joined from bytes on either side of
        // the stretch at the wrong speed.
        if (m_answerOnlyAtLinkSpeed && baud != m_emulator.LinkBaud()) {
            m_emulator.DiscardPartialRequest();
            continue;
        }
        if (m_paced)
            std::this_thread::sleep_for(WireTime(static_cast<std::size_t>(n), baud));
        m_emulator.Receive(buffer, static_cast<std::size_t>(n), baud);
        const Bytes reply = m_emulator.TakeOutput();
        if (!reply.empty())
            WriteAll(reply, baud);
        // Looked at after the write, so the reply has gone out before the host sees the hang-up.
        // The loop may close the master itself here, since it leaves right after and uses it no
        // more.
        if (m_emulator.TakeUnplugRequest()) {
            CloseMaster();
            break;
        }
    }
}

} // namespace emulator
