/*
 * Parses a host's bytes into framed requests, carries them out against an in-memory scanner and
 * collects the reply bytes. Receive drives the Consume state machine; a frame with a good check
 * goes to HandleRequest, which picks a scripted reply or lets Perform answer, and the result waits
 * in the output until TakeOutput. Public methods take the mutex, so a test or session thread can
 * change state while a server thread feeds bytes; the private helpers take no lock and count on
 * the caller holding it. There is no timer: a delayed image command takes effect when a later
 * request arrives.
 */
#include "scanner_emulator.h"

#include <algorithm>
#include <chrono>

namespace emulator {

namespace {

// A request longer than this is not one the scanner knows; the receiver starts over.
constexpr std::uint32_t kMaxLongRequest = 4096;
constexpr std::uint16_t kDefaultImageBlockLength = 24;
// 16 << 20 is 16,777,216 bytes, the longest block read that is looked up at all.
constexpr std::uint32_t kMaxBlockRead = 16u << 20;

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Lowest byte first: 01 02 00 00 gives 0x0201 = 513. The top byte is made unsigned before the
// shift, so a value of 0x80 or more doesn't shift into an int's sign bit. The caller makes sure
// that four bytes exist from `at` on.
std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void PutLe32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

// The check is the XOR of the length byte and the payload, without the start byte: payload 10 00
// has length 02 and check 02 ^ 10 ^ 00 = 12 (hex). The payload must hold 1 to 256 bytes, as the
// single length byte can tell no more apart.
Bytes ShortFrame(const Bytes& payload)
{
    Bytes frame;
    frame.reserve(payload.size() + 3);
    frame.push_back(kShortStart);
    const std::uint8_t n = static_cast<std::uint8_t>(payload.size()); // 256 goes out as 0
    frame.push_back(n);
    std::uint8_t check = n;
    for (std::uint8_t b : payload) {
        frame.push_back(b);
        check ^= b;
    }
    frame.push_back(check);
    return frame;
}

Bytes LongFrame(const Bytes& payload)
{
    Bytes frame;
    frame.reserve(payload.size() + 6);
    frame.push_back(kLongStart);
    const std::uint32_t l = static_cast<std::uint32_t>(payload.size());
    std::uint8_t check = 0;
    // The length goes out highest byte first, unlike the little-endian numbers inside payloads,
    // and its four bytes count in the check. A payload of 10 bytes starts with 00 00 00 0A.
    for (int i = 3; i >= 0; --i) {
        const std::uint8_t b = static_cast<std::uint8_t>(l >> (8 * i));
        frame.push_back(b);
        check ^= b;
    }
    for (std::uint8_t b : payload) {
        frame.push_back(b);
        check ^= b;
    }
    frame.push_back(check);
    return frame;
}

// The length is only written into bytes 1 and 2, low byte first (143 becomes 8F 00); the block
// itself has 143 bytes whatever is passed. A negative version is stored as its two's complement
// byte.
Bytes DefaultSettingsBlock(std::int8_t version, std::int16_t length)
{
    Bytes block(143, 0);
    block[0] = static_cast<std::uint8_t>(version);
    block[1] = static_cast<std::uint8_t>(length & 0xFF);
    block[2] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
    // The fields' defaults; every byte not named here is 0.
    const std::pair<int, std::uint8_t> nonZero[] = {
        {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {14, 0xB4}, {16, 0x4C}, {17, 0xFF}, {18, 4}, {19, 10},
        {20, 1}, {32, 1}, {33, 0x28}, {43, 1}, {44, 1}, {45, 1}, {46, 1}, {47, 1}, {51, 8}, {53, 1},
        {55, 12}, {56, 1}, {58, 60}, {61, 1}, {62, 8}, {63, 1}, {64, 2}, {65, 8}, {69, 1}, {73, 1},
        {74, 1}, {75, 31}, {79, 1}, {81, 1}, {90, 6}, {93, 1}, {94, 2}, {95, 2}, {96, 2}, {100, 3},
        {104, 1}, {107, 1}, {108, 1}, {120, 1}, {121, 0x28}, {131, 1}, {134, 5}, {135, 1}, {136, 1},
        {137, 1}, {142, 1},
    };
    for (const auto& [at, value] : nonZero)
        block[static_cast<std::size_t>(at)] = value;
    return block;
}

ScannerEmulator::ScannerEmulator()
    : m_deviceInfo(8, 0)
{
    // The device number reads as all ones until SetDeviceNumber replaces it.
    PutLe32(m_deviceInfo, 0, 0xFFFFFFFF);
    SetSettingsBlock(DefaultSettingsBlock());
    m_imageHeader.assign(kDefaultImageBlockLength, 0);
    m_imageHeader[0] = '2';
    m_imageHeader[1] = 'G';
    m_imageHeader[2] = 'M';
    m_imageHeader[3] = 'I';
    m_imageHeader[4] = static_cast<std::uint8_t>(kDefaultImageBlockLength);
    m_imageHeader[5] = 0;
    m_imageHeader[kImageStatusOffset] = kImageStatusIdle;
    // Must come after the header is filled in, because hosts read the copy in m_image, not
    // m_imageHeader.
    RebuildImage();
}

// ---------------------------------------------------------------- receiver

void ScannerEmulator::Receive(const std::uint8_t* data, std::size_t size, int hostBaud)
{
    // One lock covers the whole run of bytes. Several requests in one run are each handled in
    // turn, and their replies line up in the output in the same order.
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < size; ++i)
        Consume(data[i], hostBaud);
}

void ScannerEmulator::Consume(std::uint8_t b, int hostBaud)
{
    switch (m_state) {
    case ParseState::Idle:
        if (b == kShortStart) {
            m_state = ParseState::ShortLength;
        } else if (b == kLongStart) {
            m_state = ParseState::LongLength;
            m_expected = 0;
            m_lengthBytes = 0;
            m_check = 0;
        }
        // anything else is line noise
        return;
    case ParseState::ShortLength:
        // A length byte of 0 stands for 256, the counterpart of the cast in ShortFrame. The check
        // starts from the raw byte, so it needs no reset in the idle state.
        m_expected = b == 0 ? 256 : b;
        m_check = b;
        m_payload.clear();
        m_state = ParseState::ShortPayload;
        return;
    case ParseState::ShortPayload:
    case ParseState::LongPayload:
        m_payload.push_back(b);
        m_check ^= b;
        // The byte is stored before the count is compared, so an expected length of 0 would never
        // match; neither path into these states lets one through.
        if (m_payload.size() == m_expected)
            m_state = m_state == ParseState::ShortPayload ? ParseState::ShortCheck : ParseState::LongCheck;
        return;
    case ParseState::LongLength:
        // Highest byte first: 00 00 01 00 builds up to 256.
        m_expected = (m_expected << 8) | b;
        m_check ^= b;
        if (++m_lengthBytes == 4) {
            m_payload.clear();
            // A refused length drops the frame without a reply. The bytes that follow are then
            // read as if idle, so one that equals a start byte opens a new frame.
            if (m_expected == 0 || m_expected > kMaxLongRequest) {
                ++m_badFrames;
                m_state = ParseState::Idle;
            } else {
                m_state = ParseState::LongPayload;
            }
        }
        return;
    case ParseState::ShortCheck:
    case ParseState::LongCheck: {
        // Kept before the state is reset, since the state is the only record of which kind of
        // frame this was.
        const bool longFrame = m_state == ParseState::LongCheck;
        m_state = ParseState::Idle;
        // A wrong check brings no reply at all, so the host has to notice by its own timeout.
        if (b != m_check) {
            ++m_badFrames;
            return;
        }
        Request request;
        request.longFrame = longFrame;
        request.payload = std::move(m_payload);
        request.hostBaud = hostBaud;
        // A moved-from vector has no promised content, so it is emptied explicitly.
        m_payload.clear();
        HandleRequest(std::move(request));
        return;
    }
    }
}

Bytes ScannerEmulator::TakeOutput()
{
    // The swap leaves the output empty, so each reply byte is handed out once.
    std::lock_guard lock(m_mutex);
    Bytes out;
    out.swap(m_output);
    return out;
}

bool ScannerEmulator::TakeUnplugRequest()
{
    std::lock_guard lock(m_mutex);
    // Reading clears the flag, so one scripted unplug is reported once.
    const bool requested = m_unplugRequested;
    m_unplugRequested = false;
    return requested;
}

bool ScannerEmulator::HasPartialRequest() const
{
    std::lock_guard lock(m_mutex);
    return m_state != ParseState::Idle;
}

void ScannerEmulator::DiscardPartialRequest()
{
    std::lock_guard lock(m_mutex);
    // The check and expected length may stay stale, as the next frame sets them afresh. A
    // discarded request doesn't count as a bad frame.
    m_state = ParseState::Idle;
    m_payload.clear();
}

// ---------------------------------------------------------------- requests

std::optional<ReplyScript> ScannerEmulator::TakeScript(std::uint8_t command)
{
    // Takes the oldest script that fits; those bound to other commands keep their place. With a
    // script only for B queued ahead of one for any command, a request A uses up the second and
    // the first goes on waiting for B.
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if (!it->onlyCommand || *it->onlyCommand == command) {
            ReplyScript script = std::move(*it);
            m_scripts.erase(it);
            return script;
        }
    }
    return std::nullopt;
}

void ScannerEmulator::HandleRequest(Request request)
{
    // Recorded before anything can cut the handling short, so requests met with silence show up in
    // Requests() too.
    m_requests.push_back(request);
    // Finishes an image command whose delay has run out before the request is answered, so that a
    // host polling the header sees the change.
    ApplyDueImageCommand();
    // A silent scanner leaves the scripts untouched; they are still queued when it speaks again.
    if (m_silent)
        return;
    const std::uint8_t command = request.command();
    ReplyScript script = TakeScript(command).value_or(ReplyScript());
    // A fixed status replaces only the normal answer; a script that asks for a status, silence or
    // raw bytes wins over it. Perform is then skipped, so a refused write changes nothing.
    if (script.action == ReplyScript::Action::Answer && m_commandStatus[command] != 0)
        script = ReplyScript::WithStatus(m_commandStatus[command]);

    Bytes reply;
    // Only Answer carries the request out. Under the other actions a write or a speed change has
    // no effect, whatever the reply says.
    switch (script.action) {
    case ReplyScript::Action::Answer:
        reply = Perform(request);
        break;
    case ReplyScript::Action::Status:
        reply = StatusReply(command, script.status);
        break;
    case ReplyScript::Action::Silence:
        break;
    case ReplyScript::Action::Raw:
        reply = script.raw;
        break;
    }
    // XOR with a value other than 0 is certain to change the byte. In a framed reply the last byte
    // is the check; in an unframed block it is the last byte of data.
    if (script.corruptCheck && !reply.empty())
        reply.back() ^= 0x5A;
    // Cuts after the corruption, so a shortened reply loses the altered byte. 0 leaves nothing,
    // and a negative value means no cut.
    if (script.truncateTo >= 0 && static_cast<std::size_t>(script.truncateTo) < reply.size())
        reply.resize(static_cast<std::size_t>(script.truncateTo));
    // Stray bytes are added last, so neither the corruption nor the cut touches them.
    m_output.insert(m_output.end(), script.strayBefore.begin(), script.strayBefore.end());
    m_output.insert(m_output.end(), reply.begin(), reply.end());
    // Only noted here: the server closes the port once it has taken and written the output.
    if (script.unplugAfter)
        m_unplugRequested = true;
}

Bytes ScannerEmulator::StatusReply(std::uint8_t command, std::uint8_t status, const Bytes& data) const
{
    Bytes payload;
    payload.reserve(data.size() + 2);
    payload.push_back(command);
    payload.push_back(status);
    payload.insert(payload.end(), data.begin(), data.end());
    // The frame follows the command, not the request's own frame, so another command that arrives
    // in a long frame is answered in a short one.
    return command == kCmdReadBlock ? LongFrame(payload) : ShortFrame(payload);
}

Bytes ScannerEmulator::Perform(const Request& request)
{
    const std::uint8_t command = request.command();
    const Bytes params = request.params();

    if (request.longFrame) {
        // A block read carries a four-byte address and a four-byte length, both lowest byte first.
        if (command != kCmdReadBlock || params.size() != 8)
            return StatusReply(command, kStatusBadParameters);
        const std::uint32_t address = Le32(params, 0);
        const std::uint32_t length = Le32(params, 4);
        // Checked ahead of the address, so an oversized read gets the block size status even where
        // nothing is mapped.
        if (length > kMaxBlockRead)
            return StatusReply(command, kStatusBadBlockSize);
        Bytes data;
        if (!ReadMapped(address, length, &data))
            return StatusReply(command, kStatusAddressOutOfRange);
        // A successful read of two or more bytes has no start byte, status or check. Failures and
        // reads of 0 or 1 byte are framed: a bare status takes 1 + 4 + 2 + 1 = 8 bytes, so a host
        // must tell the two forms apart itself.
        if (length > 1)
            return data; // raw, unframed
        return StatusReply(command, kStatusOk, data);
    }

    switch (command) {
    case kCmdIdentify:
        if (params.size() != 1)
            return StatusReply(command, kStatusBadParameters);
        // The minor version goes before the major.
        return StatusReply(command, kStatusOk,
                           {m_firmwareMinor, m_firmwareMajor, m_identifyExtra[0], m_identifyExtra[1], m_model});
    case kCmdReadMemory: {
        // Four address bytes and one count; a count of 0 is refused here, while a block read
        // accepts a length of 0.
        if (params.size() != 5 || params[4] == 0 || params[4] > kMemoryChunk)
            return StatusReply(command, kStatusBadParameters);
        Bytes data;
        if (!ReadMapped(Le32(params, 0), params[4], &data))
            return StatusReply(command, kStatusAddressOutOfRange);
        return StatusReply(command, kStatusOk, data);
    }
    case kCmdWriteMemory: {
        // Four address bytes must be followed by at least one byte of data and at most a chunk of
        // it.
        if (params.size() < 5 || params.size() > 4 + static_cast<std::size_t>(kMemoryChunk))
            return StatusReply(command, kStatusBadParameters);
        if (!WriteMapped(Le32(params, 0), Bytes(params.begin() + 4, params.end())))
            return StatusReply(command, kStatusAddressOutOfRange);
        return StatusReply(command, kStatusOk);
    }
    case kCmdReadStream:
        if (params.size() != 1)
            return StatusReply(command, kStatusBadParameters);
        return StatusReply(command, kStatusOk, StreamReply(params[0]));
    case kCmdScanResult: {
        std::uint8_t result = m_scanResult;
        // Queued results go first, one per request; when they run out, the standing result is
        // repeated.
        if (!m_scanResults.empty()) {
            result = m_scanResults.front();
            m_scanResults.pop_front();
        }
        return StatusReply(command, kStatusOk, {result});
    }
    case kCmdDeviceState:
        // Without parameters the command reads the state, with four bytes it replaces all of it;
        // link speed below works the same way with one byte.
        if (params.empty())
            return StatusReply(command, kStatusOk, Bytes(m_deviceState, m_deviceState + 4));
        if (params.size() != 4)
            return StatusReply(command, kStatusBadParameters);
        std::copy(params.begin(), params.end(), m_deviceState);
        return StatusReply(command, kStatusOk);
    case kCmdLinkSpeed:
        if (params.empty())
            return StatusReply(command, kStatusOk, {static_cast<std::uint8_t>(m_speedIndex)});
        // 9 is the highest index, the same limit as in SetSpeedIndex, which keeps the lookup in
        // LinkBaud inside its table.
        if (params.size() != 1 || params[0] > 9)
            return StatusReply(command, kStatusBadParameters);
        // The reply still goes out at the old speed; the new one holds from the next request.
        m_speedIndex = params[0];
        return StatusReply(command, kStatusOk);
    default:
        return StatusReply(command, kStatusUnsupported);
    }
}

Bytes ScannerEmulator::StreamReply(std::uint8_t sequence)
{
    // A request with the number of the piece last served asks for it again (its reply was
    // lost); any other number takes the next piece.
    if (!(m_pieceSequence && *m_pieceSequence == sequence && !m_piece.empty())) {
        // Tops the text up to one byte more than a full piece, so something is always left over
        // and the reply keeps announcing more. The digits follow the queue's length: an empty
        // queue fills with 0123456789012 and so on.
        while (m_endlessStream && m_text.size() <= static_cast<std::size_t>(kStreamPiece))
            m_text.push_back(static_cast<std::uint8_t>('0' + m_text.size() % 10));
        // The lengths go in turn over the pieces that hold text, whatever empty replies came between.
        std::size_t length = kStreamPiece;
        // With lengths 3 and 5 and ten bytes of text the pieces hold 3, 5 and 2 bytes: the third
        // may take 3 again but finds only 2, and says that no more follows.
        if (!m_pieceLengths.empty() && !m_text.empty())
            length = static_cast<std::size_t>(m_pieceLengths[m_nextPieceLength++ % m_pieceLengths.size()]);
        m_piece.clear();
        while (!m_text.empty() && m_piece.size() < length) {
            m_piece.push_back(m_text.front());
            m_text.pop_front();
        }
        // Kept for an empty piece as well, but the test above also wants a non-empty one, so
        // repeating the number after an empty reply looks for new text.
        m_pieceSequence = sequence;
        // A piece sent again says what it said the first time, text queued since or not.
        m_pieceMore = !m_text.empty();
    }
    m_lastSequence = sequence;
    // The reply data has the same size however short the piece is; the rest stays 0, and the third
    // byte tells how many text bytes count.
    Bytes data(kStreamReplyData, 0);
    data[0] = sequence;
    data[1] = m_pieceMore ? 1 : 0;
    data[2] = static_cast<std::uint8_t>(m_piece.size());
    std::copy(m_piece.begin(), m_piece.end(), data.begin() + 3);
    return data;
}

// ---------------------------------------------------------------- memory

bool ScannerEmulator::ReadMapped(std::uint32_t address, std::uint32_t size, Bytes* out) const
{
    // 64 bits keep the end from wrapping: address 0xFFFFFFFF with size 2 ends at 0x100000001 and
    // is refused, not taken for a low address.
    const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
    auto within = [&](std::uint32_t base, std::size_t regionSize) {
        // The whole range has to lie inside one region. A read that runs over an edge fails
        // altogether, and *out is then left as it was.
        return address >= base && end <= static_cast<std::uint64_t>(base) + regionSize;
    };
    const Bytes* region = nullptr;
    std::uint32_t base = 0;
    if (within(kDeviceInfoAddress, m_deviceInfo.size())) {
        region = &m_deviceInfo;
        base = kDeviceInfoAddress;
    } else if (within(kSettingsAddress, m_settings.size())) {
        region = &m_settings;
        base = kSettingsAddress;
    } else if (within(kImageAddress, m_image.size())) {
        region = &m_image;
        base = kImageAddress;
    } else {
        return false;
    }
    out->assign(region->begin() + (address - base), region->begin() + (address - base) + size);
    return true;
}

bool ScannerEmulator::WriteMapped(std::uint32_t address, const Bytes& bytes)
{
    // Device information has no branch below, so a host can read it but not write it; PokeMemory
    // can.
    const std::uint64_t end = static_cast<std::uint64_t>(address) + bytes.size();
    if (address >= kSettingsAddress && end <= static_cast<std::uint64_t>(kSettingsAddress) + m_settings.size()) {
        std::copy(bytes.begin(), bytes.end(), m_settings.begin() + (address - kSettingsAddress));
        return true;
    }
    // Of the image interface only the header is writable, and of that not the signature and length.
    if (address >= kImageAddress + kImageStatusOffset
        && end <= static_cast<std::uint64_t>(kImageAddress) + m_imageHeader.size()) {
        // The image region begins with the header, so one offset serves both copies, and both must
        // be written or a later read would show the old bytes.
        const std::uint32_t at = address - kImageAddress;
        std::copy(bytes.begin(), bytes.end(), m_imageHeader.begin() + at);
        std::copy(bytes.begin(), bytes.end(), m_image.begin() + at);
        // Starts a command only when the write covers the command byte. The bytes are copied
        // before this, so parameters sent in the same write are already in place.
        if (at <= kImageCommandOffset && end > kImageAddress + kImageCommandOffset)
            ApplyImageCommand(m_imageHeader[kImageCommandOffset]);
        return true;
    }
    return false;
}

// Lays out the header, the picture's length in four bytes and the picture: a 24-byte header and
// 1000 bytes of picture put E8 03 00 00 at offset 24 and the picture at 28, 1028 bytes in all.
// Needed after each change of the picture or of the header's size, since both move what follows.
void ScannerEmulator::RebuildImage()
{
    m_image = m_imageHeader;
    const std::size_t at = m_image.size();
    m_image.resize(at + 4 + m_picture.size());
    PutLe32(m_image, at, static_cast<std::uint32_t>(m_picture.size()));
    std::copy(m_picture.begin(), m_picture.end(), m_image.begin() + at + 4);
}

void ScannerEmulator::ApplyImageCommand(std::uint8_t command)
{
    // Other values stay in the header as written but start nothing and aren't counted.
    if (command != kImageCommandReset && command != kImageCommandCapture)
        return;
    ++m_imageCommandsSeen[command];
    // A new command replaces one still pending, which then never takes effect, and the delay
    // starts again.
    m_pendingImageCommand = command;
    m_imageDueMs = NowMs() + m_imageDelayMs;
    // Without a delay the command is due already, so it is finished before the write is even
    // answered.
    ApplyDueImageCommand();
}

void ScannerEmulator::ApplyDueImageCommand()
{
    // Called with every request, so most calls may find nothing to do; a pending command is left
    // alone until its time.
    if (!m_pendingImageCommand || NowMs() < m_imageDueMs)
        return;
    const std::uint8_t command = *m_pendingImageCommand;
    m_pendingImageCommand.reset();
    // The pending command is already dropped, so the header goes on showing the command the host
    // wrote.
    if (m_imageBehaviour == ImageBehaviour::NeverAcknowledge)
        return;
    m_imageHeader[kImageCommandOffset] = kImageCommandDone;
    // A behaviour that is neither of the two marks the command done but leaves the status byte as
    // it was.
    if (m_imageBehaviour == ImageBehaviour::Normal)
        m_imageHeader[kImageStatusOffset] = command == kImageCommandCapture ? kImageStatusPicture : kImageStatusIdle;
    // Only two bytes changed, so they are patched into the readable copy without building the
    // picture in again.
    m_image[kImageCommandOffset] = m_imageHeader[kImageCommandOffset];
    m_image[kImageStatusOffset] = m_imageHeader[kImageStatusOffset];
}

// ---------------------------------------------------------------- scripting and state

void ScannerEmulator::QueueScript(ReplyScript script)
{
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

void ScannerEmulator::QueueScripts(int count, const ReplyScript& script)
{
    std::lock_guard lock(m_mutex);
    // A count of 0 or less queues nothing.
    for (int i = 0; i < count; ++i)
        m_scripts.push_back(script);
}

void ScannerEmulator::ClearScripts()
{
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
}

std::size_t ScannerEmulator::PendingScripts() const
{
    std::lock_guard lock(m_mutex);
    return m_scripts.size();
}

void ScannerEmulator::SetSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

void ScannerEmulator::SetCommandStatus(std::uint8_t command, std::uint8_t status)
{
    std::lock_guard lock(m_mutex);
    // Status 0 brings the normal answers back, as HandleRequest replaces them only for other
    // values.
    m_commandStatus[command] = status;
}

void ScannerEmulator::SetModel(std::uint8_t modelCode)
{
    std::lock_guard lock(m_mutex);
    m_model = modelCode;
}

void ScannerEmulator::SetFirmware(std::uint8_t major, std::uint8_t minor)
{
    std::lock_guard lock(m_mutex);
    m_firmwareMajor = major;
    m_firmwareMinor = minor;
}

void ScannerEmulator::SetIdentifyExtra(std::uint8_t byte2, std::uint8_t byte3)
{
    std::lock_guard lock(m_mutex);
    // These two go out as they are, between the firmware version and the model code.
    m_identifyExtra[0] = byte2;
    m_identifyExtra[1] = byte3;
}

void ScannerEmulator::SetDeviceNumber(std::uint32_t number)
{
    std::lock_guard lock(m_mutex);
    // Fills the first four of the eight bytes, lowest first; the other four are not touched.
    PutLe32(m_deviceInfo, 0, number);
}

bool ScannerEmulator::PeekMemory(std::uint32_t address, std::uint32_t size, Bytes* out) const
{
    std::lock_guard lock(m_mutex);
    // Doesn't finish a due image command, so the header may look unchanged here until the next
    // request comes in.
    return ReadMapped(address, size, out);
}

// Reaches more than a host can: the device information and the whole image header, signature
// included. A write inside the header is caught here before WriteMapped, so poking the command
// byte starts no command.
bool ScannerEmulator::PokeMemory(std::uint32_t address, const Bytes& bytes)
{
    std::lock_guard lock(m_mutex);
    const std::uint64_t end = static_cast<std::uint64_t>(address) + bytes.size();
    if (address >= kDeviceInfoAddress && end <= static_cast<std::uint64_t>(kDeviceInfoAddress) + m_deviceInfo.size()) {
        std::copy(bytes.begin(), bytes.end(), m_deviceInfo.begin() + (address - kDeviceInfoAddress));
        return true;
    }
    if (address >= kImageAddress && end <= static_cast<std::uint64_t>(kImageAddress) + m_imageHeader.size()) {
        std::copy(bytes.begin(), bytes.end(), m_imageHeader.begin() + (address - kImageAddress));
        // Poking the two length bytes changes what the header claims, not how long it is.
        RebuildImage();
        return true;
    }
    return WriteMapped(address, bytes);
}

void ScannerEmulator::SetSettingsBlock(const Bytes& block)
{
    std::lock_guard lock(m_mutex);
    // The region keeps its full size: a shorter block is followed by zeros and a longer one is
    // cut, so nothing of an earlier block remains.
    m_settings.assign(kSettingsRegionSize, 0);
    std::copy_n(block.begin(), std::min<std::size_t>(block.size(), kSettingsRegionSize), m_settings.begin());
}

Bytes ScannerEmulator::SettingsBlock(std::size_t size) const
{
    std::lock_guard lock(m_mutex);
    // Asking for more than the region holds returns the region, not an error.
    size = std::min<std::size_t>(size, m_settings.size());
    return Bytes(m_settings.begin(), m_settings.begin() + static_cast<std::ptrdiff_t>(size));
}

void ScannerEmulator::SetImageSignature(const Bytes& fourBytes)
{
    std::lock_guard lock(m_mutex);
    // With fewer than four bytes the rest of the old signature stays.
    std::copy_n(fourBytes.begin(), std::min<std::size_t>(4, fourBytes.size()), m_imageHeader.begin());
    RebuildImage();
}

void ScannerEmulator::SetImageBlockLength(std::uint16_t length)
{
    std::lock_guard lock(m_mutex);
    // At least 8, so that the length's own bytes 4 and 5 exist. A length of 300 is stored as 2C
    // 01, and bytes added at the end are 0.
    length = std::max<std::uint16_t>(length, 8);
    m_imageHeader.resize(length, 0);
    m_imageHeader[4] = static_cast<std::uint8_t>(length & 0xFF);
    m_imageHeader[5] = static_cast<std::uint8_t>(length >> 8);
    RebuildImage();
}

void ScannerEmulator::SetPicture(const Bytes& picture)
{
    std::lock_guard lock(m_mutex);
    m_picture = picture;
    RebuildImage();
}

void ScannerEmulator::SetImageBehaviour(ImageBehaviour behaviour)
{
    std::lock_guard lock(m_mutex);
    m_imageBehaviour = behaviour;
}

void ScannerEmulator::SetImageResponseDelayMs(int ms)
{
    std::lock_guard lock(m_mutex);
    // Holds for commands that come later; one already pending keeps the due time it was given.
    m_imageDelayMs = std::max(ms, 0);
}

Bytes ScannerEmulator::ImageParams() const
{
    std::lock_guard lock(m_mutex);
    // Gives up to 16 bytes, fewer when the header ends sooner and none when it ends before the
    // parameters begin.
    const std::size_t end = std::min<std::size_t>(m_imageHeader.size(), kImageParamsOffset + 16);
    if (end <= kImageParamsOffset)
        return {};
    return Bytes(m_imageHeader.begin() + kImageParamsOffset, m_imageHeader.begin() + static_cast<std::ptrdiff_t>(end));
}

int ScannerEmulator::ImageCommandsSeen(std::uint8_t command) const
{
    std::lock_guard lock(m_mutex);
    // Counts commands when they are written, so those still pending or never acknowledged are
    // included. The bound keeps a larger value from indexing past the counters.
    return command <= kImageCommandCapture ? m_imageCommandsSeen[command] : 0;
}

void ScannerEmulator::SetDeviceState(const std::uint8_t state[4])
{
    std::lock_guard lock(m_mutex);
    std::copy_n(state, 4, m_deviceState);
}

Bytes ScannerEmulator::DeviceState() const
{
    std::lock_guard lock(m_mutex);
    return Bytes(m_deviceState, m_deviceState + 4);
}

bool ScannerEmulator::RegistrationModeOn() const
{
    std::lock_guard lock(m_mutex);
    // Read from the device state, which the host itself sets, so it shows the last mode the host
    // asked for.
    return (m_deviceState[kStateRegistrationByte] & kStateRegistrationBit) != 0;
}

void ScannerEmulator::SetScanResult(std::uint8_t result)
{
    std::lock_guard lock(m_mutex);
    m_scanResult = result;
}

void ScannerEmulator::QueueScanResults(const Bytes& results)
{
    std::lock_guard lock(m_mutex);
    m_scanResults.insert(m_scanResults.end(), results.begin(), results.end());
}

void ScannerEmulator::QueueText(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    m_text.insert(m_text.end(), text.begin(), text.end());
}

void ScannerEmulator::ClearStream()
{
    std::lock_guard lock(m_mutex);
    // The last piece and its number go as well, or a request repeating that number would bring the
    // cleared text back. The turn of the piece lengths is kept.
    m_text.clear();
    m_piece.clear();
    m_pieceSequence.reset();
    m_pieceMore = false;
}

std::size_t ScannerEmulator::PendingText() const
{
    std::lock_guard lock(m_mutex);
    // Leaves out the piece served last, which has been taken off the queue already although it can
    // still be sent again.
    return m_text.size();
}

std::uint8_t ScannerEmulator::StreamSequence() const
{
    std::lock_guard lock(m_mutex);
    return m_lastSequence;
}

void ScannerEmulator::SetStreamPieceLengths(std::vector<int> lengths)
{
    std::lock_guard lock(m_mutex);
    // A length of 0 would give empty pieces that announce more text without end, so each is raised
    // to at least 1. An empty list goes back to full pieces.
    for (int& length : lengths)
        length = std::clamp(length, 1, kStreamPiece);
    m_pieceLengths = std::move(lengths);
    m_nextPieceLength = 0;
}

void ScannerEmulator::SetEndlessStream(bool endless)
{
    std::lock_guard lock(m_mutex);
    // Switching it off doesn't remove digits already queued; they are still served.
    m_endlessStream = endless;
}

void ScannerEmulator::SetSpeedIndex(int index)
{
    std::lock_guard lock(m_mutex);
    m_speedIndex = std::clamp(index, 0, 9);
}

int ScannerEmulator::SpeedIndex() const
{
    std::lock_guard lock(m_mutex);
    return m_speedIndex;
}

int ScannerEmulator::LinkBaud() const
{
    std::lock_guard lock(m_mutex);
    return kBaudRates[m_speedIndex];
}

std::vector<Request> ScannerEmulator::Requests() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can walk it while new requests are being added. The list grows
    // until ClearRequests.
    return m_requests;
}

std::size_t ScannerEmulator::RequestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void ScannerEmulator::ClearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

int ScannerEmulator::BadFrames() const
{
    std::lock_guard lock(m_mutex);
    // Counts wrong checks and refused long lengths.
    return m_badFrames;
}

} // namespace emulator
