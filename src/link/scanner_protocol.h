#pragma once
// The scanner's request/reply protocol over a byte device: short and long frames with their
// XOR check byte, transactions with their retry rules, and the scanner's command set.
//
// Short frame: 02, N, payload (N bytes, 0 stands for 256 on receipt), N ^ payload bytes.
// Long frame:  01, L (32-bit big-endian), payload (L bytes), XOR of the length bytes and payload.
// Results are DeviceResult codes: negative for the link, 0 for success, otherwise the
// scanner's status byte as it came.
#include <cstdint>
#include <optional>
#include <vector>

#include "link/basic_device.h"

enum DeviceResult : int {
    resFrameError = -11,
    resNoPort = -10,
    resBadReplyLength = -2,
    resNoAnswer = -1,
    resOk = 0,
    resBusy = 2,
    resBadParameters = 4,
    resUnsupported = 8,
    resUnsupportedInMode = 0x73,
    resBadBlockSize = 0x90,
    resAddressOutOfRange = 0x91,
    resBlockAlignment = 0x92,
    resFlashWriteError = 0x93,
};

// The first byte of every request.
enum ScannerCommand : BYTE {
    cmdReadBlock = 0x1D,     // long request; raw reply for more than one byte
    cmdReadStream = 0x20,    // sequence number -> sequence echo, more flag, count, text
    cmdGetScanResult = 0x99, // -> 1 byte
    cmdWriteMemory = 0x9C,   // address (LE32), 1..128 data bytes
    cmdReadMemory = 0x9D,    // address (LE32), count -> count bytes
    cmdIdentify = 0x9E,      // 0 or 1 -> minor, major, 2 bytes, model code
    cmdDeviceState = 0x9F,   // none -> 4 state bytes, or 4 state bytes to write
    cmdLinkSpeed = 0xA1,     // none -> speed index, or the new speed index
};

// The scanner's memory map.
constexpr std::uint32_t DEVICE_INFO_ADDRESS = 0xFD0000;     // device number (LE32) + 4 bytes
constexpr std::uint32_t DEVICE_SETTINGS_ADDRESS = 0xFE0000; // settings block
constexpr std::uint32_t IMAGE_INTERFACE_ADDRESS = 0x1000000; // image interface block

constexpr BYTE kShortFrameStart = 0x02;
constexpr BYTE kLongFrameStart = 0x01;
constexpr int kFrameBufferSize = 256;
constexpr int kMaxRequestPayload = kFrameBufferSize - 3;     // command + 252 parameter bytes
constexpr int kMaxReplyData = kFrameBufferSize - 2;          // after echo and status
constexpr std::uint32_t kLongReceiveCapacity = 0xFC000;      // 1,032,192 payload bytes
constexpr std::uint32_t kLargeReadChunk = 0xFA800;           // 1,026,048 bytes per block read
constexpr unsigned kMemoryChunk = 128;                       // bytes per memory transaction
constexpr int kStreamReplyLength = 128;
constexpr int kMaxStreamPiece = kStreamReplyLength - 3;      // 125 text bytes per piece
// Pieces one ReadStream call takes at most: 1000 bytes, about a second at 9600 baud.
constexpr int kMaxStreamPiecesPerCall = 8;
constexpr unsigned kBusyPauseMs = 60;
constexpr int kTransactAttempts = 3;

// The sequence number of the next text-stream request; 0 at start, never reset.
extern BYTE g_streamSequence;

// What Identify returns whatever the scanner answered; bytes 2 and 3 are capture parameters.
extern const BYTE kIdentifyInfo[4];

class CScannerProtocol {
public:
    explicit CScannerProtocol(CBasicDevice* device = nullptr) : m_pDevice(device) {}

    CBasicDevice* GetDevice() const { return m_pDevice; }
    void SetDevice(CBasicDevice* device) { m_pDevice = device; }

    // Frames. Send* return the device's Write result; Receive* copy min(*len, payload)
    // bytes to buf and set *len on success.
    int SendFrame(const BYTE* payload, int n);
    int SendLongFrame(const BYTE payload[9]);
    int ReceiveFrame(BYTE* buf, unsigned* len);
    int ReceiveLongFrame(BYTE* buf, unsigned* len);

    // One exchange in short frames; on success the reply's first replyLength data bytes
    // (zeros past the end of a short reply) are in reply.
    int Transact(BYTE command, void* reply, int replyLength, const void* request, int requestLength);
    // The block read: request is address and length (LE32 each). destination is written
    // only on success.
    int ReadBlock(void* destination, unsigned length, const BYTE request[8]);

    // Memory in 128-byte transactions; the first failure is returned, earlier chunks stay.
    int WriteMemory(std::uint32_t address, const void* data, unsigned length);
    int ReadMemory(std::uint32_t address, void* data, unsigned length);
    // Memory in block reads of up to 1,026,048 bytes with raw replies.
    int ReadLargeMemory(std::uint32_t address, void* data, unsigned length);

    // Appends the text the scanner has ready, piece by piece while it says there is more,
    // at most maxPieces pieces; the next call goes on with the rest. *moreWaiting (when given)
    // tells whether the call stopped at that bound while the scanner said more was coming: the
    // text then ends wherever the last piece ended, inside a line as often as not.
    int ReadStream(std::vector<BYTE>* text, bool* moreWaiting = nullptr, int maxPieces = kMaxStreamPiecesPerCall);

    // Asks the scanner who it is; throws test_exception when it does not answer properly.
    const BYTE* Identify();

private:
    // Every operation starts here: without a device, or with a closed one, it gives resNoPort.
    bool HasOpenDevice() const;
    int PrepareAttempt();
    void Drain();

    CBasicDevice* m_pDevice;
};

// The constant text of a result code.
const char* GetDeviceResultText(int code);
// Returns for 0; otherwise throws test_exception "(code) text".
void ThrowIfDeviceError(int code);

// Switches the scanner, and through ResyncDevice the port, to a speed index; throws
// test_exception on failure (string 53 when the scanner reports another speed).
void SetDeviceSpeed(CScannerProtocol* protocol, BYTE speedIndex);

// Finds the link again after a speed change. A serial port searches its speeds through the
// handler below; any other device gets one identify probe: no answer gives false, an
// error status throws, anything else gives true.
bool ResyncDevice(CScannerProtocol* protocol, const BYTE* speedIndexes, int count);

// The serial-port side of ResyncDevice, installed by the serial-port module: for a device
// that is a serial port it runs ResyncComDevice and returns its result; for any other
// device it returns std::nullopt. Null (the default) means no device is a serial port.
using ComResyncHandler = std::optional<bool> (*)(CBasicDevice* device, const BYTE* speedIndexes, int count);
void SetComResyncHandler(ComResyncHandler handler);
