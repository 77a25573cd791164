#pragma once
// The scanner's serial port: a tty device opened exclusively, read and written with exact
// lengths under time-outs, 8 data bits, no parity, one stop bit. Together with the hot-plug
// watches it follows the scanner through unplugging and plugging in: on removal it closes
// the port, on the arrival of a USB device it reopens the port by its old name.
//
// Two time-outs bound a transfer, as with a Windows port: the port's own time-outs (set by
// SetTimeouts; the "driver" ends the transfer short when they run out) and the program's
// wait, COMPortTimeout of the settings. All are deadlines on a monotonic clock.
#include <chrono>
#include <optional>
#include <string>

#include "link/basic_device.h"

namespace LinkStatus {
enum Value : int {
    Connected = 0,
    Closed = 1,
    Lost = 2,
    WaitingForDevice = 3,
};
}

namespace WatchMode {
enum Value : int {
    None = 0,
    WaitForArrival = 1,
    WatchRemoval = 2,
    WatchRemovalThenArrival = 3,
};
}

// Why Open could not have a port that is there.
struct PortRefusal {
    enum Reason : int {
        None = 0,         // it could be had, or it failed otherwise (gone, not a tty)
        NotPermitted = 1, // the user may not open it
        Held = 2,         // another program holds it: opened exclusively, flocked or UUCP-locked
    };
    Reason reason = None;
    long holderPid = 0; // the process its UUCP lock file names; 0 when no lock file does
};

// The port's own time-outs in milliseconds; 0 leaves that bound out.
struct ComTimeouts {
    int readInterval = 0;       // longest gap between two bytes of a read, once one has come
    int readTotalConstant = 0;  // longest whole read
    int writeTotalConstant = 0; // longest whole write
};

class CComDevice : public CBasicDevice {
public:
    // m_hPort when no port is open.
    static constexpr int kInvalidPort = -1;

    // CComDevice::Open
    enum OpenResult : int {
        openOk = 0,
        openAlreadyOpen = 1,
        openFailed = 2,          // cannot be opened, or another program holds it
        openTimeoutsRefused = 3,
        openLineRefused = 4,
        openBuffersRefused = 5,
        openNotOwnDevice = 6,    // not the scanner's USB device while one was required
    };
    // CComDevice::Close
    enum CloseResult : int { closeOk = 0, closeNotOpen = 1, closeFailed = 2 };
    // SetBaudRate: 2 the present line settings cannot be read, 3 the new ones were refused.
    // SetTimeouts: 2 refused. SetupBuffers, GetCommState, GetCommTimeouts: 2 failed.
    enum SetupResult : int { setupOk = 0, setupNotOpen = 1, setupFailed = 2, setupRefused = 3 };
    // Write
    enum WriteResult : int {
        writeOk = 0,
        writeNotOpen = 1,
        writeNullBuffer = 2,
        writeZeroLength = 3,
        writeFailed = 4,
        writeShort = 5,    // the port's write time-out ran out first
        writeTimedOut = 6, // the program's wait ran out first
    };
    // WriteByte
    enum WriteByteResult : int { wbOk = 0, wbNotOpen = 1, wbFailed = 2, wbWrongCount = 3 };
    // Read, ReadBuffer
    enum ReadResult : int {
        readOk = 0,
        readNotOpen = 1,
        readNullBuffer = 2,
        readZeroLength = 3,
        readFailed = 4,     // the read failed; a hung-up port is closed with it
        readCollectFailed = 5,
        readTimedOut = 6,   // the program's wait ran out first
        readWaitFailed = 7,
        readShort = 9,      // the port's read time-out ran out with fewer bytes
    };
    // ReadByte
    enum ReadByteResult : int {
        rbOk = 0,
        rbNotOpen = 1,
        rbFailed = 2,
        rbNoByte = 3,       // the port's read time-out ran out
        rbCollectFailed = 4,
        rbTimedOut = 5,     // the program's wait ran out first
        rbWaitFailed = 6,
    };
    // ClearErrors, PurgeInput, PurgeOutput
    enum PortResult : int { portOk = 0, portNotOpen = 1, portFailed = 2 };

    CComDevice();
    ~CComDevice() override;
    CComDevice(const CComDevice&) = delete;
    CComDevice& operator=(const CComDevice&) = delete;

    int Open(const std::string& port, int baud, int timeoutMs, bool requireOwnUsbDevice);
    int Close(int newLinkStatus, bool stopWatch);
    // Open(port, 9600, 100, false); on success the link status becomes the given one.
    int Reopen(const std::string& port, int linkStatusOnSuccess);
    std::string GetPortName() const { return m_strPort; }
    // Why the last Open gave openFailed; None after any other result.
    const PortRefusal& Refusal() const { return m_refusal; }

    int SetBaudRate(int baud);
    int SetTimeouts(int readInterval, int readTotalConstant, int writeTotalConstant);
    int SetupBuffers();
    // The port's present baud rate (0 when it is none of the link speeds).
    int GetCommState(int* baudRate);
    int GetCommTimeouts(ComTimeouts* timeouts);

    bool SetWatchMode(int mode);
    void SetWatchModeEx(int mode, bool apply);
    // The hot-plug callback; a null device does nothing.
    static void OnDeviceChange(int event, CComDevice* device);

    bool IsOpen() override;
    int Write(const BYTE* buffer, int length) override;
    int WriteByte(BYTE value) override;
    int Read(void* buffer, int length) override;
    int ReadByte(BYTE* value) override;
    int ReadBuffer(void* buffer, int* length) override;
    int ClearErrors() override;
    int PurgeInput() override;
    int PurgeOutput() override;

    // Read and written directly by the registration run.
    int m_hPort = kInvalidPort;  // the open port's descriptor
    std::string m_strPort;       // the port name given to Open, such as /dev/ttyACM0
    int m_nBaudRate = 0;
    int m_nTimeout = 0;          // the read interval time-out last set
    int m_nWatchMode = WatchMode::None;
    std::string m_strHardwareId; // written by IsUsbDevicePort when the port is the scanner's
    bool m_bOwnUsbDevice = false;
    bool m_bReconnected = false;
    bool m_bRemoved = false;
    int m_nLinkStatus = LinkStatus::Closed;

private:
    enum class TransferEnd { Complete, PortTimeout, WaitTimeout, Failed, WaitFailed };
    TransferEnd ReadExact(BYTE* buffer, int length, int* count);
    TransferEnd WriteExact(const BYTE* buffer, int length, int* count);
    // Waits for the port to be ready for `events` within the deadlines (the transfer began at
    // `start`; a stop's haste cuts them): how the transfer ends when a deadline passed or the
    // wait failed, nothing when the transfer should go on. *hangUp tells whether the port
    // reported a hang-up or an error.
    std::optional<TransferEnd> WaitForPort(short events, std::chrono::steady_clock::time_point start,
                                           std::chrono::steady_clock::time_point waitDeadline,
                                           std::optional<std::chrono::steady_clock::time_point> portDeadline,
                                           bool* hangUp);

    // The line hung up (the device went, or the tty was hung up): the port never delivers
    // again, so it is closed at once instead of being polled in vain, and its removal watch
    // stopped. The link status becomes Closed, and the owner finds the scanner again by
    // discovery, whether or not a removal ever follows. A scanner that announced it would
    // leave and come back (WatchRemovalThenArrival) is followed as its removal would be.
    void OnHangUp();
    TransferEnd HungUp(); // OnHangUp, then the failed transfer
    // portOk for a call that succeeded; portFailed otherwise, after OnHangUp for a hang-up.
    int PortCallResult(int callResult);

    ComTimeouts m_timeouts;
    PortRefusal m_refusal;
};

// An open port's three time-outs set to one value for a while, and set back afterwards (by
// Restore, or on leaving the scope, an exception included). Open gives the three one value, so
// the read interval it had stands for all of them.
class ScopedTimeouts {
public:
    ScopedTimeouts(CComDevice& device, int timeoutMs);
    ~ScopedTimeouts() { Restore(); }
    ScopedTimeouts(const ScopedTimeouts&) = delete;
    ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

    // False when the port's time-outs could not be read or set: nothing was changed.
    bool IsSet() const { return m_set; }
    // Sets them back once; false when that failed (or nothing was set).
    bool Restore();

private:
    CComDevice& m_device;
    int m_restored = 0;
    bool m_set = false;
};
