/*
 * Carries commands to the scanner over m_pDevice as checksummed frames and turns the answers into
 * result codes. Transact sends a short frame, checks the echoed command and the status, and
 * retries within a limit; the memory, stream, identify and speed operations build on it. ReadBlock
 * sends a long frame instead and serves ReadLargeMemory. The stream sequence number and the resync
 * handler are globals, shared by all protocol objects.
 */
#include "link/scanner_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/exceptions.h"
#include "core/waits.h"
#include "resources/string_table.h"

// Number of the next stream piece, wrapping from 255 to 0. It moves on after a piece is stored, so
// a failed call asks for the same piece again.
BYTE g_streamSequence = 0;

const BYTE kIdentifyInfo[4] = {0x08, 0x32, 0x01, 0x28};

namespace {

constexpr int kSpeedChangeFailedText = 53;
constexpr BYTE kUnsupportedSpeedIndex = 4; // what a scanner without the speed command runs at
constexpr unsigned kSpeedChangePauseMs = 50;

ComResyncHandler g_comResyncHandler = nullptr;

void PutLe32(BYTE* out, std::uint32_t value)
{
    // Low byte first whatever the host's order: 0x12345678 goes out as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<BYTE>(value >> (8 * i));
}

} // namespace

bool CScannerProtocol::HasOpenDevice() const
{
    return m_pDevice && m_pDevice->IsOpen();
}

// The frame is start, length, payload and check, n + 3 bytes. The check is the XOR of length and
// payload without the start byte: payload 10 20 (hex) gives 02 ^ 10 ^ 20 = 32.
int CScannerProtocol::SendFrame(const BYTE* payload, int n)
{
    if (!HasOpenDevice())
        return resNoPort;
    // The frame must fit the 256-byte frame buffer.
    if (n < 0 || n > kMaxRequestPayload || (n > 0 && !payload))
        return resFrameError;
    BYTE frame[kFrameBufferSize];
    frame[0] = kShortFrameStart;
    frame[1] = static_cast<BYTE>(n);
    BYTE check = frame[1];
    for (int i = 0; i < n; ++i) {
        frame[2 + i] = payload[i];
        check ^= payload[i];
    }
    frame[n + 2] = check;
    return m_pDevice->Write(frame, n + 3);
}

// Here the length takes four bytes, high byte first, so nine payload bytes make a frame of 1 + 4 +
// 9 + 1 = 15.
int CScannerProtocol::SendLongFrame(const BYTE payload[9])
{
    if (!HasOpenDevice())
        return resNoPort;
    constexpr std::uint32_t kLength = 9;
    BYTE frame[15];
    frame[0] = kLongFrameStart;
    BYTE check = 0;
    for (int i = 0; i < 4; ++i) {
        frame[1 + i] = static_cast<BYTE>(kLength >> (8 * (3 - i)));
        check ^= frame[1 + i];
    }
    for (std::uint32_t i = 0; i < kLength; ++i) {
        frame[5 + i] = payload[i];
        check ^= payload[i];
    }
    frame[14] = check;
    return m_pDevice->Write(frame, sizeof frame);
}

// Takes what is left of a bad frame with one read and ignores the outcome. The caller must have
// checked that the device is open.
void CScannerProtocol::Drain()
{
    BYTE scratch[kFrameBufferSize];
    m_pDevice->Read(scratch, sizeof scratch);
}

// On entry *len is the room in buf, on success the bytes copied; a longer payload is cut to fit
// without an error. On failure both stay untouched.
int CScannerProtocol::ReceiveFrame(BYTE* buf, unsigned* len)
{
    if (!HasOpenDevice())
        return resNoPort;
    BYTE b = 0;
    if (int r = m_pDevice->ReadByte(&b))
        return r;
    // One stray byte before the start is tolerated, not two.
    if (b != kShortFrameStart) {
        if (int r = m_pDevice->ReadByte(&b))
            return r;
        if (b != kShortFrameStart) {
            Drain();
            return resFrameError;
        }
    }
    BYTE lengthByte = 0;
    if (int r = m_pDevice->ReadByte(&lengthByte))
        return r;
    // One byte cannot say 256, so 0 stands for it. The check below still uses the byte as
    // received, 0.
    const int count = lengthByte == 0 ? kFrameBufferSize : lengthByte;
    BYTE payload[kFrameBufferSize];
    if (int r = m_pDevice->Read(payload, count))
        return r;
    BYTE check = 0;
    if (int r = m_pDevice->ReadByte(&check))
        return r;
    BYTE expected = lengthByte;
    for (int i = 0; i < count; ++i)
        expected ^= payload[i];
    if (check != expected) {
        Drain();
        return resFrameError;
    }
    const unsigned copied = std::min<unsigned>(*len, static_cast<unsigned>(count));
    std::memcpy(buf, payload, copied);
    *len = copied;
    return resOk;
}

// Stricter than ReceiveFrame: no stray byte is skipped, and any failure after the open check
// becomes resFrameError.
int CScannerProtocol::ReceiveLongFrame(BYTE* buf, unsigned* len)
{
    if (!HasOpenDevice())
        return resNoPort;
    BYTE b = 0;
    if (m_pDevice->ReadByte(&b) != 0 || b != kLongFrameStart)
        return resFrameError;
    std::uint32_t length = 0;
    BYTE check = 0;
    for (int i = 0; i < 4; ++i) {
        if (m_pDevice->ReadByte(&b) != 0)
            return resFrameError;
        // High byte first: 00 00 01 02 becomes 258.
        length = (length << 8) | b;
        check ^= b;
    }
    // The length field can claim up to 4 GiB: anything past the receive buffer is refused
    // before a byte of it is stored.
    if (length > kLongReceiveCapacity)
        return resFrameError;
    std::vector<BYTE> payload(length);
    if (length > 0 && m_pDevice->Read(payload.data(), static_cast<int>(length)) != 0)
        return resFrameError;
    for (BYTE p : payload)
        check ^= p;
    if (m_pDevice->ReadByte(&b) != 0 || b != check)
        return resFrameError;
    const unsigned copied = std::min<unsigned>(*len, length);
    if (copied > 0)
        std::memcpy(buf, payload.data(), copied);
    *len = copied;
    return resOk;
}

// Clears leftovers, so that late bytes of an earlier reply are not taken for the answer to the
// next request.
int CScannerProtocol::PrepareAttempt()
{
    if (m_pDevice->ClearErrors() != 0 || m_pDevice->PurgeInput() != 0 || m_pDevice->PurgeOutput() != 0)
        return resNoAnswer;
    return resOk;
}

// A failed purge, send or receive ends the transaction at once with resNoAnswer; a wrong echo, a
// busy status or an exception uses up one attempt. A request too long for a frame also ends as
// resNoAnswer, because SendFrame refuses it.
int CScannerProtocol::Transact(BYTE command, void* reply, int replyLength, const void* request, int requestLength)
{
    if (!HasOpenDevice())
        return resNoPort;
    // The reply data of a 256-byte frame is at most 254 bytes; a larger ask would read past it.
    if (replyLength < 0 || replyLength > kMaxReplyData || requestLength < 0)
        return resBadReplyLength;

    std::vector<BYTE> payload(1 + static_cast<size_t>(requestLength));
    payload[0] = command;
    if (requestLength > 0)
        std::memcpy(payload.data() + 1, request, static_cast<size_t>(requestLength));

    for (int attempt = 0; attempt < kTransactAttempts; ++attempt) {
        try {
            if (PrepareAttempt() != 0)
                return resNoAnswer;
            if (SendFrame(payload.data(), static_cast<int>(payload.size())) != 0)
                return resNoAnswer;
            // The fixed-length copy below relies on this zeroing: with replyLength 4 and two data
            // bytes received, reply gets those two and then two zeros.
            BYTE answer[kFrameBufferSize] = {};
            unsigned length = sizeof answer;
            if (ReceiveFrame(answer, &length) != 0)
                return resNoAnswer;
            if (length == 0 || answer[0] != command)
                continue;
            if (length < 2)
                return resBadReplyLength;
            const BYTE status = answer[1];
            if (status == resOk) {
                // A short reply is not an error: the missing bytes stay zero.
                if (replyLength > 0)
                    std::memcpy(reply, answer + 2, static_cast<size_t>(replyLength));
                return resOk;
            }
            if (status == resBusy) {
                SleepMs(kBusyPauseMs);
                continue;
            }
            return status;
        } catch (...) {
            // an exception costs the attempt, not the transaction
        }
    }
    // Reached when the attempts are used up, so a scanner that stays busy is reported as
    // resNoAnswer, not resBusy.
    return resNoAnswer;
}

// The form of the answer depends on length: from 2 bytes up it is raw, for 0 or 1 it is a long
// frame with echo and status. The destination is written after the whole block has arrived, so a
// failed read leaves it as it was.
int CScannerProtocol::ReadBlock(void* destination, unsigned length, const BYTE request[8])
{
    if (!HasOpenDevice())
        return resNoPort;
    // A raw block beyond the receive buffer is refused before anything is sent or allocated.
    if (length > kLongReceiveCapacity)
        return resFrameError;

    BYTE payload[9];
    payload[0] = cmdReadBlock;
    std::memcpy(payload + 1, request, 8);

    for (int attempt = 0; attempt < kTransactAttempts; ++attempt) {
        try {
            if (PrepareAttempt() != 0)
                return resNoAnswer;
            if (SendLongFrame(payload) != 0)
                return resNoAnswer;
            if (length > 1) {
                // The scanner sends exactly `length` raw bytes: no frame, echo, status or check.
                std::vector<BYTE> block(length);
                int count = static_cast<int>(length);
                if (m_pDevice->ReadBuffer(block.data(), &count) != 0)
                    return resNoAnswer;
                std::memcpy(destination, block.data(), length);
                return resOk;
            }
            std::vector<BYTE> answer(kLongReceiveCapacity);
            unsigned received = kLongReceiveCapacity;
            if (ReceiveLongFrame(answer.data(), &received) != 0)
                return resNoAnswer;
            if (received == 0 || answer[0] != cmdReadBlock)
                continue;
            if (received < 2)
                return resBadReplyLength;
            const BYTE status = answer[1];
            if (status == resBusy) {
                SleepMs(kBusyPauseMs);
                continue;
            }
            if (status != resOk)
                return status;
            // The framed answer must be exactly command, status and data: 3 bytes for length 1, 2
            // for length 0.
            if (received != length + 2)
                return resBadReplyLength;
            if (length > 0)
                std::memcpy(destination, answer.data() + 2, length);
            return resOk;
        } catch (...) {
            // an exception costs the attempt, not the read
        }
    }
    return resNoAnswer;
}

// The first failure stops the loop, and the chunks before it have already been written. A zero
// length sends nothing and gives resOk.
int CScannerProtocol::WriteMemory(std::uint32_t address, const void* data, unsigned length)
{
    const BYTE* bytes = static_cast<const BYTE*>(data);
    for (unsigned offset = 0; offset < length; offset += kMemoryChunk) {
        const unsigned chunk = std::min(kMemoryChunk, length - offset);
        BYTE request[4 + kMemoryChunk];
        PutLe32(request, address + offset);
        std::memcpy(request + 4, bytes + offset, chunk);
        if (int r = Transact(cmdWriteMemory, nullptr, 0, request, static_cast<int>(4 + chunk)))
            return r;
    }
    return resOk;
}

// The count travels in one byte, so kMemoryChunk must fit a BYTE. A length of kMemoryChunk + 1
// makes two requests, the second for 1 byte at address + kMemoryChunk.
int CScannerProtocol::ReadMemory(std::uint32_t address, void* data, unsigned length)
{
    BYTE* bytes = static_cast<BYTE*>(data);
    for (unsigned offset = 0; offset < length; offset += kMemoryChunk) {
        const unsigned chunk = std::min(kMemoryChunk, length - offset);
        BYTE request[5];
        PutLe32(request, address + offset);
        request[4] = static_cast<BYTE>(chunk);
        if (int r = Transact(cmdReadMemory, bytes + offset, static_cast<int>(chunk), request, sizeof request))
            return r;
    }
    return resOk;
}

// Splits like ReadMemory, but with a four-byte count. A last chunk of 1 byte comes back from
// ReadBlock's framed path, longer ones raw.
int CScannerProtocol::ReadLargeMemory(std::uint32_t address, void* data, unsigned length)
{
    BYTE* bytes = static_cast<BYTE*>(data);
    for (unsigned offset = 0; offset < length; offset += kLargeReadChunk) {
        const std::uint32_t chunk = std::min<std::uint32_t>(kLargeReadChunk, length - offset);
        BYTE request[8];
        PutLe32(request, address + offset);
        PutLe32(request + 4, chunk);
        if (int r = ReadBlock(bytes + offset, chunk, request))
            return r;
    }
    return resOk;
}

// Appends to text without clearing it, and pieces taken before an error stay there. The reply
// holds the echoed number, the more flag, the count, then the data from offset 3.
int CScannerProtocol::ReadStream(std::vector<BYTE>* text, bool* moreWaiting, int maxPieces)
{
    if (moreWaiting)
        *moreWaiting = false;
    // A scanner that always says more would otherwise keep the caller here for good; the
    // pieces left over wait in the scanner for the next call.
    for (int piece = 0; piece < maxPieces; ++piece) {
        BYTE reply[kStreamReplyLength] = {};
        const BYTE sequence = g_streamSequence;
        if (int r = Transact(cmdReadStream, reply, sizeof reply, &sequence, 1))
            return r;
        // An echo of another number is a piece the scanner is not ready to give.
        if (reply[0] != g_streamSequence)
            return resBusy;
        const int count = reply[2];
        if (count == 0)
            return resOk;
        // A count past the 125 bytes the reply holds would read beyond it: refuse the piece.
        if (count > kMaxStreamPiece)
            return resBadReplyLength;
        text->insert(text->end(), reply + 3, reply + 3 + count);
        ++g_streamSequence;
        const BYTE more = reply[1];
        if (more != 1 && more != 2)
            return resOk;
    }
    // The piece limit ran out while the scanner still announced more; a maxPieces of zero or less
    // also ends here.
    if (moreWaiting)
        *moreWaiting = true;
    return resOk;
}

// The reply's bytes are not used: success yields the fixed kIdentifyInfo, which the caller must
// not free, and any other result throws.
const BYTE* CScannerProtocol::Identify()
{
    BYTE reply[5] = {};
    const BYTE probe = 0;
    ThrowIfDeviceError(Transact(cmdIdentify, reply, sizeof reply, &probe, 1));
    return kIdentifyInfo;
}

const char* GetDeviceResultText(int code)
{
    switch (code) {
    case resBadReplyLength:
        return "Неверная длина ответа";
    case resNoAnswer:
        return "Нет связи";
    case resOk:
        return "Ошибок нет";
    case resBusy:
        return "Команда не может быть выполнена в данный момент";
    case resBadParameters:
        return "Некорректные параметры в команде";
    case resUnsupported:
        return "Команда не поддерживается";
    case resUnsupportedInMode:
        return "Команда не поддерживается в данном режиме";
    case resBadBlockSize:
        return "Неправильный размер блока";
    case resAddressOutOfRange:
        return "Адрес вышел из допустимого диапазона";
    case resBlockAlignment:
        return "Ошибка выравнивания блока";
    case resFlashWriteError:
        return "Ошибка записи во флеш-память";
    default:
        return "Неизвестная ошибка";
    }
}

void ThrowIfDeviceError(int code)
{
    if (code == resOk)
        return;
    char text[256];
    std::snprintf(text, sizeof text, "(%li) %s", static_cast<long>(code), GetDeviceResultText(code));
    throw test_exception(text);
}

namespace {

// Without data the speed command asks for the speed; with one byte, as in SetDeviceSpeed, it sets
// it.
BYTE ReadLinkSpeed(CScannerProtocol* protocol)
{
    BYTE current = 0;
    int r = protocol->Transact(cmdLinkSpeed, &current, 1, nullptr, 0);
    if (r == resUnsupported) {
        current = kUnsupportedSpeedIndex;
        r = resOk;
    }
    ThrowIfDeviceError(r);
    return current;
}

} // namespace

// On a scanner without the command, index 4 matches at the first test and any other index ends at
// the refused set, both without an error.
void SetDeviceSpeed(CScannerProtocol* protocol, BYTE speedIndex)
{
    if (ReadLinkSpeed(protocol) == speedIndex)
        return;
    // A scanner without the speed command keeps its speed; other refusals show in the
    // read-back below.
    if (protocol->Transact(cmdLinkSpeed, nullptr, 0, &speedIndex, 1) == resUnsupported)
        return;
    PollUntil(nullptr, nullptr, kSpeedChangePauseMs, kSpeedChangePauseMs);
    // A serial port is still at the old rate while the scanner may have changed. The resync moves
    // the port to where the scanner answers, or the read-back below would go unheard.
    if (!ResyncDevice(protocol, &speedIndex, 1))
        ThrowIfDeviceError(resNoAnswer);
    if (ReadLinkSpeed(protocol) != speedIndex)
        throw test_exception(LoadStringUtf8(kSpeedChangeFailedText));
}

// A handler returning std::nullopt does not handle this kind of device. Then, or with no handler
// set, one identify transaction at the present speed decides and the listed indexes are ignored.
// False means silence; an answer with an error status throws.
bool ResyncDevice(CScannerProtocol* protocol, const BYTE* speedIndexes, int count)
{
    if (!protocol)
        return false;
    if (g_comResyncHandler) {
        if (std::optional<bool> found = g_comResyncHandler(protocol->GetDevice(), speedIndexes, count))
            return *found;
    }
    BYTE reply[5] = {};
    const BYTE probe = 0;
    const int r = protocol->Transact(cmdIdentify, reply, sizeof reply, &probe, 1);
    if (r == resNoAnswer)
        return false;
    ThrowIfDeviceError(r);
    return true;
}

// Passing null brings ResyncDevice back to the plain identify probe.
void SetComResyncHandler(ComResyncHandler handler)
{
    g_comResyncHandler = handler;
}
