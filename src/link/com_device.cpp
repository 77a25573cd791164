#include "link/com_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "core/settings.h"
#include "core/stop_haste.h"
#include "core/waits.h"
#include "link/device_search.h"
#include "link/hotplug.h"
#include "link/scanner_protocol.h"
#include "link/usb_ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// After a USB device arrives the scanner needs time to bring its port up.
constexpr unsigned kArrivalPauseMs = 2000;
// Reopen after an arrival: the scanner starts at 9600 baud.
constexpr int kReopenBaud = 9600;
constexpr int kReopenTimeoutMs = 100;
// Where programs that lock serial ports the UUCP way keep their "LCK..<port>" files.
constexpr const char* kUucpLockFolder = "/var/lock";

struct SpeedEntry {
    int baud;
    speed_t speed;
};
constexpr SpeedEntry kSpeeds[] = {
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {921600, B921600},
};

std::optional<speed_t> SpeedOf(int baud)
{
    for (const SpeedEntry& e : kSpeeds)
        if (e.baud == baud)
            return e.speed;
    return std::nullopt;
}

int BaudOf(speed_t speed)
{
    for (const SpeedEntry& e : kSpeeds)
        if (e.speed == speed)
            return e.baud;
    return 0;
}

// Milliseconds from now to the deadline, rounded up so that a wait never ends short of it.
int MsUntil(Clock::time_point now, Clock::time_point deadline)
{
    const auto ms = std::chrono::ceil<Ms>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// How long the program waits for the port to finish one transfer.
Clock::time_point ProgramDeadline(Clock::time_point start)
{
    return start + Ms(std::max(0, g_settings.COMPortTimeout));
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

// The process a UUCP lock file names, when it still runs (0 otherwise): the port is in use by
// a program that locks its ports that way (minicom, cu, programs on QSerialPort). The file is
// honoured, not written: writing it needs rights on the lock folder that many systems give
// only to root or the "lock" group, and a file left by a killed program would block the others.
long UucpLockHolder(const std::string& port)
{
    const std::string name = std::filesystem::path(port).filename().string();
    std::ifstream file(std::string(kUucpLockFolder) + "/LCK.." + name);
    long pid = 0;
    if (!file || !(file >> pid) || pid <= 0 || pid == ::getpid())
        return 0;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? pid : 0;
}

// The port is opened without sharing: TIOCEXCL keeps every later opener out but root (and is
// not there under umockdev, which answers it with ENOTTY); the flock keeps out every program
// that flocks its ports, another instance of this one included. The flock comes first, so that
// a port another program holds is left as that program has it, not made exclusive under it.
bool LockExclusively(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)
        return false;
    return true;
}

// What an open or lock that failed with the error says about the port.
PortRefusal RefusalOf(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return {PortRefusal::NotPermitted};
    case EBUSY:       // opened by another program with TIOCEXCL
    case EWOULDBLOCK: // flocked by another program
        return {PortRefusal::Held};
    default:
        return {};
    }
}

bool IsRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// What a port answers once its line has hung up or its device has gone.
bool IsHangUp(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

} // namespace

CComDevice::CComDevice()
{
    // The scanner protocol finds a serial port's speed again through the port's own search.
    SetComResyncHandler(&ResyncIfComDevice);
}

CComDevice::~CComDevice()
{
    Close(LinkStatus::Closed, true);
    // A watch may still report to this object: an arrival watch armed after the port was
    // lost, or the removal watch of a port that is not the scanner's own.
    if (GetPortRemovalWatchDevice() == this)
        UnregisterPortRemovalNotification();
    if (GetUsbArrivalWatchDevice() == this)
        UnregisterUsbArrivalNotification();
}

int CComDevice::Open(const std::string& port, int baud, int timeoutMs, bool requireOwnUsbDevice)
{
    if (IsOpen())
        return openAlreadyOpen;
    m_refusal = {};
    m_nLinkStatus = LinkStatus::Closed;
    m_bOwnUsbDevice = false;
    m_nWatchMode = WatchMode::None;
    m_bOwnUsbDevice = IsUsbDevicePort(port, kScannerVendorId, kScannerProductId, &m_strHardwareId);
    if (requireOwnUsbDevice && !m_bOwnUsbDevice)
        return openNotOwnDevice;
    m_strPort = port;
    m_nBaudRate = baud;
    m_nTimeout = timeoutMs;

    // Non-blocking throughout: every wait is a poll with a deadline, and opening a port
    // whose carrier is down must not block.
    if (const long holder = UucpLockHolder(port)) {
        m_refusal = {PortRefusal::Held, holder};
        return openFailed;
    }
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_refusal = RefusalOf(errno);
        return openFailed;
    }
    if (!LockExclusively(fd)) {
        m_refusal = RefusalOf(errno);
        ::close(fd);
        return openFailed;
    }
    m_hPort = fd;
    if (SetTimeouts(timeoutMs, timeoutMs, timeoutMs) != setupOk) {
        Close(LinkStatus::Closed, false);
        return openTimeoutsRefused;
    }
    if (SetBaudRate(baud) != setupOk) {
        Close(LinkStatus::Closed, false);
        return openLineRefused;
    }
    if (SetupBuffers() != setupOk) {
        Close(LinkStatus::Closed, false);
        return openBuffersRefused;
    }
    SetWatchModeEx(WatchMode::WatchRemoval, true);
    m_nLinkStatus = LinkStatus::Connected;
    m_bRemoved = false;
    return openOk;
}

int CComDevice::Close(int newLinkStatus, bool stopWatch)
{
    if (!IsOpen())
        return closeNotOpen;
    if (m_bOwnUsbDevice && (stopWatch || m_nWatchMode == WatchMode::WatchRemoval))
        SetWatchMode(WatchMode::None);
    // Linux releases the descriptor even when close reports an error, so the port counts
    // as closed whatever it says; keeping the number would close a stranger's file later.
    ::close(m_hPort);
    m_nLinkStatus = newLinkStatus;
    m_hPort = kInvalidPort;
    m_bOwnUsbDevice = false;
    m_bReconnected = false;
    return closeOk;
}

int CComDevice::Reopen(const std::string& port, int linkStatusOnSuccess)
{
    const int result = Open(port, kReopenBaud, kReopenTimeoutMs, false);
    if (result == openOk)
        m_nLinkStatus = linkStatusOnSuccess;
    return result;
}

int CComDevice::SetBaudRate(int baud)
{
    if (!IsOpen())
        return setupNotOpen;
    termios line {};
    if (::tcgetattr(m_hPort, &line) != 0)
        return setupFailed;
    const std::optional<speed_t> speed = SpeedOf(baud);
    if (!speed)
        return setupRefused;
    // Raw bytes both ways (the binary mode a Windows port always has), 8N1, modem lines
    // ignored. VMIN 1 makes a read with nothing pending answer EAGAIN, so that a read of 0
    // bytes can only mean a hang-up.
    ::cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (::cfsetispeed(&line, *speed) != 0 || ::cfsetospeed(&line, *speed) != 0)
        return setupRefused;
    if (::tcsetattr(m_hPort, TCSANOW, &line) != 0)
        return setupRefused;
    // tcsetattr succeeds when any part of the change was taken; the speed must have been.
    termios applied {};
    if (::tcgetattr(m_hPort, &applied) != 0 || ::cfgetospeed(&applied) != *speed)
        return setupRefused;
    m_nBaudRate = baud;
    return setupOk;
}

ScopedTimeouts::ScopedTimeouts(CComDevice& device, int timeoutMs) : m_device(device)
{
    ComTimeouts saved;
    m_set = device.GetCommTimeouts(&saved) == CComDevice::setupOk
        && device.SetTimeouts(timeoutMs, timeoutMs, timeoutMs) == CComDevice::setupOk;
    m_restored = saved.readInterval;
}

bool ScopedTimeouts::Restore()
{
    return std::exchange(m_set, false) && m_device.SetTimeouts(m_restored, m_restored, m_restored) == CComDevice::setupOk;
}

int CComDevice::SetTimeouts(int readInterval, int readTotalConstant, int writeTotalConstant)
{
    if (!IsOpen())
        return setupNotOpen;
    if (readInterval < 0 || readTotalConstant < 0 || writeTotalConstant < 0)
        return setupFailed;
    m_timeouts = ComTimeouts{readInterval, readTotalConstant, writeTotalConstant};
    m_nTimeout = readInterval;
    return setupOk;
}

int CComDevice::SetupBuffers()
{
    // A tty's buffers are the kernel's and cannot be sized; there is nothing to refuse.
    return IsOpen() ? setupOk : setupNotOpen;
}

int CComDevice::GetCommState(int* baudRate)
{
    if (!IsOpen())
        return setupNotOpen;
    termios line {};
    if (!baudRate || ::tcgetattr(m_hPort, &line) != 0)
        return setupFailed;
    *baudRate = BaudOf(::cfgetospeed(&line));
    return setupOk;
}

int CComDevice::GetCommTimeouts(ComTimeouts* timeouts)
{
    if (!IsOpen())
        return setupNotOpen;
    if (!timeouts)
        return setupFailed;
    *timeouts = m_timeouts;
    return setupOk;
}

bool CComDevice::SetWatchMode(int mode)
{
    if (mode == m_nWatchMode)
        return true;
    switch (m_nWatchMode) {
    case WatchMode::WaitForArrival:
        UnregisterUsbArrivalNotification();
        break;
    case WatchMode::WatchRemoval:
    case WatchMode::WatchRemovalThenArrival:
        UnregisterPortRemovalNotification();
        break;
    default:
        break;
    }
    int result;
    switch (mode) {
    case WatchMode::WaitForArrival:
        result = RegisterUsbArrivalNotification(this);
        break;
    case WatchMode::WatchRemoval:
    case WatchMode::WatchRemovalThenArrival:
        if (!IsOpen())
            return false;
        result = RegisterPortRemovalNotification(m_hPort, this);
        break;
    default:
        // Only the watch was stopped; the mode field keeps its value.
        return false;
    }
    if (result != hpOk)
        return false;
    m_nWatchMode = mode;
    return true;
}

void CComDevice::SetWatchModeEx(int mode, bool apply)
{
    if (apply)
        SetWatchMode(mode);
    else
        m_nWatchMode = mode;
}

void CComDevice::OnDeviceChange(int event, CComDevice* device)
{
    if (!device)
        return;
    const int mode = device->m_nWatchMode;
    if (event == UsbDeviceArrived) {
        if (mode != WatchMode::WaitForArrival && mode != WatchMode::WatchRemovalThenArrival)
            return;
        if (UnregisterUsbArrivalNotification() != hpOk)
            return;
        device->SetWatchModeEx(WatchMode::None, false);
        SleepUnlessHastened(kArrivalPauseMs);
        if (device->Reopen(device->GetPortName(), LinkStatus::Connected) == openOk)
            device->m_bReconnected = true;
    } else if (event == PortRemoved) {
        if (mode != WatchMode::WatchRemoval && mode != WatchMode::WatchRemovalThenArrival)
            return;
        if (UnregisterPortRemovalNotification() != hpOk)
            return;
        device->Close(LinkStatus::Lost, false);
        device->m_bRemoved = true;
        if (mode == WatchMode::WatchRemovalThenArrival) {
            RegisterUsbArrivalNotification(device);
            device->m_nLinkStatus = LinkStatus::WaitingForDevice;
        }
    }
}

bool CComDevice::IsOpen() { return m_hPort != kInvalidPort; }

CComDevice::TransferEnd CComDevice::ReadExact(BYTE* buffer, int length, int* count)
{
    *count = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point waitDeadline = ProgramDeadline(start);
    std::optional<Clock::time_point> totalDeadline;
    if (m_timeouts.readTotalConstant > 0)
        totalDeadline = start + Ms(m_timeouts.readTotalConstant);
    std::optional<Clock::time_point> intervalDeadline;
    bool hangUpSeen = false;

    for (;;) {
        const ssize_t n = ::read(m_hPort, buffer + *count, static_cast<size_t>(length - *count));
        if (n > 0) {
            *count += static_cast<int>(n);
            if (*count == length)
                return TransferEnd::Complete;
            if (m_timeouts.readInterval > 0)
                intervalDeadline = Clock::now() + Ms(m_timeouts.readInterval);
            continue;
        }
        if (n == 0)
            return HungUp();
        if (errno == EINTR)
            continue;
        // Nothing to read although the port reported a hang-up or an error: it will never
        // deliver; waiting again would only spin.
        if (IsHangUp(errno) || (IsRetry(errno) && hangUpSeen))
            return HungUp();
        if (!IsRetry(errno))
            return TransferEnd::Failed;

        bool hangUp = false;
        if (const auto end = WaitForPort(POLLIN, start, waitDeadline, Earliest(totalDeadline, intervalDeadline), &hangUp))
            return *end;
        hangUpSeen = hangUpSeen || hangUp; // read what is left, then fail
    }
}

CComDevice::TransferEnd CComDevice::WriteExact(const BYTE* buffer, int length, int* count)
{
    *count = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point waitDeadline = ProgramDeadline(start);
    std::optional<Clock::time_point> portDeadline;
    if (m_timeouts.writeTotalConstant > 0)
        portDeadline = start + Ms(m_timeouts.writeTotalConstant);

    for (;;) {
        const ssize_t n = ::write(m_hPort, buffer + *count, static_cast<size_t>(length - *count));
        if (n > 0) {
            *count += static_cast<int>(n);
            if (*count == length)
                return TransferEnd::Complete;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && IsHangUp(errno))
            return HungUp();
        if (n == 0 || !IsRetry(errno))
            return TransferEnd::Failed;

        bool hangUp = false;
        if (const auto end = WaitForPort(POLLOUT, start, waitDeadline, portDeadline, &hangUp))
            return *end;
        if (hangUp)
            return HungUp();
    }
}

std::optional<CComDevice::TransferEnd> CComDevice::WaitForPort(short events, Clock::time_point start,
                                                               Clock::time_point waitDeadline,
                                                               std::optional<Clock::time_point> portDeadline,
                                                               bool* hangUp)
{
    // A stop under way cuts the wait, also one that began before it. Looked at once: a haste
    // that comes after this look wakes the poll below.
    const bool hastened = WaitsHastened();
    waitDeadline = HastenedDeadline(start, waitDeadline);
    const Clock::time_point now = Clock::now();
    if (now >= waitDeadline)
        return TransferEnd::WaitTimeout;
    if (portDeadline && now >= *portDeadline)
        return TransferEnd::PortTimeout;
    const Clock::time_point next = portDeadline ? std::min(*portDeadline, waitDeadline) : waitDeadline;
    pollfd watch[2] = {{m_hPort, events, 0}, {HasteFd(), POLLIN, 0}};
    const nfds_t watched = hastened || HasteFd() < 0 ? 1 : 2;
    const int ready = ::poll(watch, watched, MsUntil(now, next));
    if (ready < 0)
        return errno == EINTR ? std::nullopt : std::optional(TransferEnd::WaitFailed);
    if (ready > 0) {
        if (watch[0].revents & POLLNVAL)
            return TransferEnd::WaitFailed;
        *hangUp = (watch[0].revents & (POLLHUP | POLLERR)) != 0;
    }
    return std::nullopt;
}

int CComDevice::Write(const BYTE* buffer, int length)
{
    if (!IsOpen())
        return writeNotOpen;
    if (!buffer)
        return writeNullBuffer;
    if (length <= 0)
        return writeZeroLength;
    int written = 0;
    switch (WriteExact(buffer, length, &written)) {
    case TransferEnd::Complete:
        return writeOk;
    case TransferEnd::PortTimeout:
        return writeShort;
    case TransferEnd::Failed:
        return writeFailed;
    case TransferEnd::WaitTimeout:
    case TransferEnd::WaitFailed:
        break;
    }
    return writeTimedOut;
}

int CComDevice::WriteByte(BYTE value)
{
    if (!IsOpen())
        return wbNotOpen;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = ::write(m_hPort, &value, 1);
        if (n == 1)
            return wbOk;
        if (n == 0)
            return wbWrongCount;
        if (errno == EINTR)
            continue;
        if (IsHangUp(errno)) {
            OnHangUp();
            return wbFailed;
        }
        if (!IsRetry(errno))
            return wbFailed;
        // The output queue is full: give it the port's write time-out once.
        pollfd watch {m_hPort, POLLOUT, 0};
        if (attempt > 0 || ::poll(&watch, 1, m_timeouts.writeTotalConstant) <= 0)
            return wbWrongCount;
    }
    return wbWrongCount;
}

int CComDevice::Read(void* buffer, int length)
{
    if (!IsOpen())
        return readNotOpen;
    if (!buffer)
        return readNullBuffer;
    if (length <= 0)
        return readZeroLength;
    int received = 0;
    switch (ReadExact(static_cast<BYTE*>(buffer), length, &received)) {
    case TransferEnd::Complete:
        return readOk;
    case TransferEnd::PortTimeout:
        return readShort;
    case TransferEnd::WaitTimeout:
        return readTimedOut;
    case TransferEnd::Failed:
        return readFailed;
    case TransferEnd::WaitFailed:
        break;
    }
    return readWaitFailed;
}

int CComDevice::ReadByte(BYTE* value)
{
    if (!IsOpen())
        return rbNotOpen;
    if (!value)
        return rbFailed;
    int received = 0;
    const TransferEnd end = ReadExact(value, 1, &received);
    // A reply's first byte that does not come while a stop is under way: the scanner is silent,
    // and the stop waits for it no more.
    if (end == TransferEnd::PortTimeout || end == TransferEnd::WaitTimeout)
        NoteSilenceInHaste();
    switch (end) {
    case TransferEnd::Complete:
        return rbOk;
    case TransferEnd::PortTimeout:
        return rbNoByte;
    case TransferEnd::WaitTimeout:
        return rbTimedOut;
    case TransferEnd::Failed:
        return rbFailed;
    case TransferEnd::WaitFailed:
        break;
    }
    return rbWaitFailed;
}

int CComDevice::ReadBuffer(void* buffer, int* length)
{
    if (!IsOpen())
        return readNotOpen;
    if (!buffer || !length)
        return readNullBuffer;
    const int result = Read(buffer, *length);
    // On success exactly *length bytes came, which is the count to store back.
    return result;
}

int CComDevice::ClearErrors()
{
    if (!IsOpen())
        return portNotOpen;
    // Linux keeps no sticky line-error state to clear; a port that can no longer report its
    // settings is gone (a hang-up or an unplugged device answers EIO).
    termios line {};
    return PortCallResult(::tcgetattr(m_hPort, &line));
}

int CComDevice::PurgeInput()
{
    if (!IsOpen())
        return portNotOpen;
    return PortCallResult(::tcflush(m_hPort, TCIFLUSH));
}

int CComDevice::PurgeOutput()
{
    if (!IsOpen())
        return portNotOpen;
    return PortCallResult(::tcflush(m_hPort, TCOFLUSH));
}

int CComDevice::PortCallResult(int callResult)
{
    if (callResult == 0)
        return portOk;
    if (IsHangUp(errno))
        OnHangUp();
    return portFailed;
}

CComDevice::TransferEnd CComDevice::HungUp()
{
    OnHangUp();
    return TransferEnd::Failed;
}

void CComDevice::OnHangUp()
{
    // A scanner that announced it would leave the bus is followed as its removal would be.
    if (m_nWatchMode == WatchMode::WatchRemovalThenArrival && GetPortRemovalWatchDevice() == this) {
        OnDeviceChange(PortRemoved, this);
        return;
    }
    if (GetPortRemovalWatchDevice() == this)
        UnregisterPortRemovalNotification();
    Close(LinkStatus::Closed, false);
}
