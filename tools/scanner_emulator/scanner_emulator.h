#pragma once
// The scanner's side of the link: the test partner of the program.
//
// ScannerEmulator consumes request bytes and produces reply bytes; it does not care how they
// travel. Wire it to an in-memory byte device in unit tests, or serve it on a pty with
// PtyScannerServer (pty_scanner_server.h) for integration tests and the standalone
// `scanner-emulator` program.
//
// What it speaks:
// - short frames 02 N payload check (N 0 = 256) and the long block-read request
//   01 L(BE32) payload check, the check byte being the XOR of the length byte(s) and payload;
// - replies: echo of the command, status byte, data;
// - identify (0x9E), memory read (0x9D) and write (0x9C) in up to 128-byte pieces, block read
//   (0x1D; more than one byte comes raw, unframed), text stream (0x20), scan result (0x99),
//   device state (0x9F), link speed (0xA1);
// - memory: device information at 0xFD0000 (device number LE32 + 4 bytes), the settings
//   block at 0xFE0000 (32 KiB, writable), the image interface at 0x1000000 (signature,
//   length L, status, command, 16 parameter bytes, picture size at L, picture at L + 4),
//   which acknowledges reset (0) and capture (1) commands with 0x80 and sets the status.
//
// Scripting: per-request scripts (busy, status, silence, raw replies, stray bytes, corrupt
// check byte, truncation, unplug), kept in a queue and taken one per request (optionally
// only by requests of one command). Every member is thread-safe: tests script from the UI
// thread while a server thread feeds bytes.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

using Bytes = std::vector<std::uint8_t>;

// Wire constants, as the scanner knows them.
constexpr std::uint8_t kShortStart = 0x02;
constexpr std::uint8_t kLongStart = 0x01;
constexpr std::uint8_t kCmdReadBlock = 0x1D;
constexpr std::uint8_t kCmdReadStream = 0x20;
constexpr std::uint8_t kCmdScanResult = 0x99;
constexpr std::uint8_t kCmdWriteMemory = 0x9C;
constexpr std::uint8_t kCmdReadMemory = 0x9D;
constexpr std::uint8_t kCmdIdentify = 0x9E;
constexpr std::uint8_t kCmdDeviceState = 0x9F;
constexpr std::uint8_t kCmdLinkSpeed = 0xA1;

constexpr std::uint8_t kStatusOk = 0;
constexpr std::uint8_t kStatusBusy = 2;
constexpr std::uint8_t kStatusBadParameters = 4;
constexpr std::uint8_t kStatusUnsupported = 8;
constexpr std::uint8_t kStatusBadBlockSize = 0x90;
constexpr std::uint8_t kStatusAddressOutOfRange = 0x91;

constexpr std::uint32_t kDeviceInfoAddress = 0xFD0000;
constexpr std::uint32_t kSettingsAddress = 0xFE0000;
constexpr std::uint32_t kSettingsRegionSize = 0x8000;
constexpr std::uint32_t kImageAddress = 0x1000000;
constexpr std::uint32_t kImageStatusOffset = 6;
constexpr std::uint32_t kImageCommandOffset = 7;
constexpr std::uint32_t kImageParamsOffset = 8;
constexpr std::uint8_t kImageCommandReset = 0;
constexpr std::uint8_t kImageCommandCapture = 1;
constexpr std::uint8_t kImageCommandDone = 0x80;
constexpr std::uint8_t kImageStatusIdle = 0;
constexpr std::uint8_t kImageStatusPicture = 1;

constexpr int kStreamPiece = 125;      // text bytes per stream reply
constexpr int kStreamReplyData = 128;  // sequence echo, more flag, count, text, padding
constexpr int kMemoryChunk = 128;

// Device-state bits.
constexpr int kStateReenumerateByte0 = 0;  // bit 0x02 of byte 0 or byte 1: re-enumeration request
constexpr int kStateReenumerateByte1 = 1;
constexpr std::uint8_t kStateReenumerateBit = 0x02;
constexpr int kStateRegistrationByte = 2;  // bit 0x08 of byte 2: registration mode
constexpr std::uint8_t kStateRegistrationBit = 0x08;

// The ten link speeds by index (index 2, 9600 baud, at power-up).
constexpr int kBaudRates[10] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Frame builders, for tests that hand-craft replies.
Bytes ShortFrame(const Bytes& payload); // payload of 1..256 bytes
Bytes LongFrame(const Bytes& payload);

// The 143-byte settings block of this layout with every default, under the given header.
Bytes DefaultSettingsBlock(std::int8_t version = 1, std::int16_t length = 143);

// One request as received.
struct Request {
    bool longFrame = false;
    Bytes payload;     // command code first
    int hostBaud = 0;  // the host's line speed when it arrived, 0 when unknown
    std::uint8_t command() const { return payload.empty() ? 0 : payload[0]; }
    Bytes params() const { return payload.empty() ? Bytes() : Bytes(payload.begin() + 1, payload.end()); }
};

// How to answer one request.
struct ReplyScript {
    enum class Action {
        Answer,  // carry the command out and reply as usual
        Status,  // reply echo + `status` only; the command is not carried out
        Silence, // no reply; the command is not carried out
        Raw,     // send `raw` instead of a reply; the command is not carried out
    };
    Action action = Action::Answer;
    std::uint8_t status = 0;
    Bytes raw;
    std::optional<std::uint8_t> onlyCommand; // taken only by a request of this command
    Bytes strayBefore;                       // sent ahead of the reply
    bool corruptCheck = false;               // the reply's last byte is flipped
    int truncateTo = -1;                     // send only the first n bytes of the reply
    bool unplugAfter = false;                // cut the link after this reply

    static ReplyScript Busy() { return WithStatus(kStatusBusy); }
    static ReplyScript WithStatus(std::uint8_t s) { ReplyScript r; r.action = Action::Status; r.status = s; return r; }
    static ReplyScript Silent() { ReplyScript r; r.action = Action::Silence; return r; }
    static ReplyScript RawBytes(Bytes bytes) { ReplyScript r; r.action = Action::Raw; r.raw = std::move(bytes); return r; }
    ReplyScript& ForCommand(std::uint8_t c) { onlyCommand = c; return *this; }
};

// What the image interface does with a command.
enum class ImageBehaviour {
    Normal,         // acknowledge with 0x80 and set the status the command asks for
    NeverAcknowledge,
    NeverReady,     // acknowledge, but leave the status as it was
};

class ScannerEmulator {
public:
    ScannerEmulator();

    // --- the link -----------------------------------------------------------------------
    // Feeds bytes from the host; replies collect for TakeOutput.
    void Receive(const std::uint8_t* data, std::size_t size, int hostBaud = 0);
    void Receive(const Bytes& data, int hostBaud = 0) { Receive(data.data(), data.size(), hostBaud); }
    Bytes TakeOutput();
    // True once when a script asked to cut the link.
    bool TakeUnplugRequest();
    // A request frame is partly received.
    bool HasPartialRequest() const;
    // Forgets a partly received request (after a pause or bytes at the wrong speed).
    void DiscardPartialRequest();

    // --- scripting ----------------------------------------------------------------------
    void QueueScript(ReplyScript script);
    void QueueScripts(int count, const ReplyScript& script);
    void ClearScripts();
    std::size_t PendingScripts() const;
    // No reply to anything (no scanner on the line).
    void SetSilent(bool silent);
    // Every request of this command answered with this status (0 clears).
    void SetCommandStatus(std::uint8_t command, std::uint8_t status);

    // --- identity -----------------------------------------------------------------------
    void SetModel(std::uint8_t modelCode);
    void SetFirmware(std::uint8_t major, std::uint8_t minor);
    // Identify reply bytes 2 and 3 (the host does not read them).
    void SetIdentifyExtra(std::uint8_t byte2, std::uint8_t byte3);
    void SetDeviceNumber(std::uint32_t number);

    // --- memory -------------------------------------------------------------------------
    // Reads or pokes the memory map directly; false when the range is not mapped.
    bool PeekMemory(std::uint32_t address, std::uint32_t size, Bytes* out) const;
    bool PokeMemory(std::uint32_t address, const Bytes& bytes);
    // Replaces the settings block (the rest of the 32 KiB region becomes zero).
    void SetSettingsBlock(const Bytes& block);
    Bytes SettingsBlock(std::size_t size) const;

    // --- image interface ----------------------------------------------------------------
    void SetImageSignature(const Bytes& fourBytes); // default '2','G','M','I'
    void SetImageBlockLength(std::uint16_t length); // L, default 24, at least 8
    void SetPicture(const Bytes& picture);
    void SetImageBehaviour(ImageBehaviour behaviour);
    // The command takes effect this long after it was written (0: at once).
    void SetImageResponseDelayMs(int ms);
    Bytes ImageParams() const; // the 16 parameter bytes as written by the host
    int ImageCommandsSeen(std::uint8_t command) const;

    // --- device state, scan result, text stream -----------------------------------------
    void SetDeviceState(const std::uint8_t state[4]);
    Bytes DeviceState() const;
    bool RegistrationModeOn() const;                       // the registration bit of the device state
    void SetScanResult(std::uint8_t result);               // answered while no queued result is left
    void QueueScanResults(const Bytes& results);           // answered one per request first
    void QueueText(const std::string& text);               // appended to the stream as is
    std::size_t PendingText() const;
    // The scanner switched off and on again: its stream starts afresh, empty.
    void ClearStream();
    std::uint8_t StreamSequence() const;                   // the sequence number last served
    // The text bytes of the stream's pieces: the lengths taken in turn, over and over, each 1 to
    // 125 (another is taken as the nearest of these); none, the default: every piece as full as
    // the text allows. The more flag of a piece says whether text is left after it.
    void SetStreamPieceLengths(std::vector<int> lengths);
    // A faulty scanner whose stream never runs dry: every piece is full of digits (no line
    // terminator) and says more is coming.
    void SetEndlessStream(bool endless);

    // --- link speed ---------------------------------------------------------------------
    void SetSpeedIndex(int index);
    int SpeedIndex() const;
    int LinkBaud() const; // kBaudRates[SpeedIndex()]

    // --- what happened ------------------------------------------------------------------
    std::vector<Request> Requests() const;
    std::size_t RequestCount() const;
    void ClearRequests();
    int BadFrames() const; // frames dropped for a wrong check byte or a bad length

private:
    enum class ParseState { Idle, ShortLength, ShortPayload, ShortCheck, LongLength, LongPayload, LongCheck };

    void Consume(std::uint8_t b, int hostBaud);
    void HandleRequest(Request request);
    Bytes Perform(const Request& request);
    Bytes StatusReply(std::uint8_t command, std::uint8_t status, const Bytes& data = {}) const;
    std::optional<ReplyScript> TakeScript(std::uint8_t command);
    bool ReadMapped(std::uint32_t address, std::uint32_t size, Bytes* out) const;
    bool WriteMapped(std::uint32_t address, const Bytes& bytes);
    void RebuildImage();
    void ApplyImageCommand(std::uint8_t command);
    void ApplyDueImageCommand();
    Bytes StreamReply(std::uint8_t sequence);

    mutable std::recursive_mutex m_mutex;

    // receiver
    ParseState m_state = ParseState::Idle;
    std::uint32_t m_expected = 0;
    int m_lengthBytes = 0;
    std::uint8_t m_check = 0;
    Bytes m_payload;
    Bytes m_output;
    bool m_unplugRequested = false;

    // scripting
    std::deque<ReplyScript> m_scripts;
    bool m_silent = false;
    std::uint8_t m_commandStatus[256] = {};

    // identity
    std::uint8_t m_model = 157;
    std::uint8_t m_firmwareMajor = 6;
    std::uint8_t m_firmwareMinor = 239;
    std::uint8_t m_identifyExtra[2] = {0, 0};

    // memory
    Bytes m_deviceInfo;
    Bytes m_settings;
    Bytes m_imageHeader; // L bytes
    Bytes m_picture;
    Bytes m_image;       // header, size, picture, as mapped
    ImageBehaviour m_imageBehaviour = ImageBehaviour::Normal;
    int m_imageDelayMs = 0;
    std::optional<std::uint8_t> m_pendingImageCommand;
    std::int64_t m_imageDueMs = 0;
    int m_imageCommandsSeen[2] = {0, 0};

    // state, result, stream, speed
    std::uint8_t m_deviceState[4] = {};
    std::uint8_t m_scanResult = 0;
    std::deque<std::uint8_t> m_scanResults;
    std::deque<std::uint8_t> m_text;
    Bytes m_piece;
    std::optional<std::uint8_t> m_pieceSequence;
    bool m_pieceMore = false; // the more flag the piece was served with
    std::uint8_t m_lastSequence = 0;
    bool m_endlessStream = false;
    std::vector<int> m_pieceLengths;
    std::size_t m_nextPieceLength = 0;
    int m_speedIndex = 2;

    std::vector<Request> m_requests;
    int m_badFrames = 0;
};

} // namespace emulator
