/*
 * Resets the scanner's camera and takes pictures by polling device memory: a command is written,
 * its byte is read until the scanner replaces it with the done value, then the status byte is read
 * until it shows the expected state. StartImageCapture has to succeed before ReadCapturedPicture,
 * which locates the picture from the block length it reads anew. Link failures and time-outs come
 * back as false; an unrecognised signature throws.
 */
#include "images/image_capture.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/waits.h"
#include "resources/string_table.h"

namespace {

// "Прошивка не поддерживает получение изображений"
constexpr int kNoImageInterfaceText = 30;

constexpr unsigned kHeaderPrefixSize = 7;  // signature, length, status
constexpr unsigned kCaptureRunSize = 1 + sizeof(CaptureParams);
constexpr unsigned kFullBlockLength = 24;

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int. The bytes 32 47 4D 49 (hex) give 0x494D4732.
std::uint32_t Le32(const BYTE* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
        | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t Le16(const BYTE* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

bool ReadByteAt(CScannerProtocol* device, std::uint32_t address, BYTE* value)
{
    return device && device->ReadMemory(address, value, 1) == resOk;
}

bool WaitCommandDone(CScannerProtocol* device)
{
    return PollUntil(
        [](void* context, bool* abort) { return IsImageCommandDone(static_cast<CScannerProtocol*>(context), abort); },
        device, kImageWaitIntervalMs, kImageWaitTimeoutMs);
}

// L as the scanner has it now; false on a read error or a block with no room for the command.
bool ReadBlockLength(CScannerProtocol* device, unsigned* length)
{
    BYTE bytes[2] = {};
    if (!device || device->ReadMemory(IMAGE_LENGTH_ADDRESS, bytes, sizeof bytes) != resOk)
        return false;
    *length = Le16(bytes);
    return *length >= kMinImageBlockLength;
}

} // namespace

// A field is decoded only when its last byte lies within size, so a 7-byte prefix leaves command
// at 0 whatever the device holds there.
ImageInterfaceHeader ImageInterfaceHeader::FromBytes(const BYTE* data, unsigned size)
{
    ImageInterfaceHeader h;
    if (size >= 4)
        h.signature = Le32(data);
    if (size >= 6)
        h.length = Le16(data + 4);
    if (size >= 7)
        h.status = data[6];
    if (size >= 8)
        h.command = data[7];
    if (size > 8)
        std::copy_n(data + 8, std::min<unsigned>(size - 8, sizeof h.params.bytes), h.params.bytes);
    return h;
}

bool IsImageCommandDone(CScannerProtocol* device, bool* abort)
{
    BYTE command = 0;
    // A failed read also gives false, so abort is what tells it apart from a command that is still
    // pending.
    if (!ReadByteAt(device, IMAGE_COMMAND_ADDRESS, &command)) {
        *abort = true;
        return false;
    }
    return command == IMAGE_COMMAND_DONE;
}

bool IsImageStatus(void* query, bool* abort)
{
    const auto* q = static_cast<const ImageStatusQuery*>(query);
    BYTE status = 0;
    if (!ReadByteAt(q->device, IMAGE_STATUS_ADDRESS, &status)) {
        *abort = true;
        return false;
    }
    return status == q->expected;
}

bool WaitImageStatus(CScannerProtocol* device, BYTE status)
{
    ImageStatusQuery query{device, status};
    return PollUntil(IsImageStatus, &query, kImageWaitIntervalMs, kImageWaitTimeoutMs);
}

bool CheckImageInterface(CScannerProtocol* device, bool check)
{
    if (!check)
        return true;
    BYTE bytes[4] = {};
    if (!device || device->ReadMemory(IMAGE_INTERFACE_ADDRESS, bytes, sizeof bytes) != resOk)
        return false;
    const std::uint32_t signature = Le32(bytes);
    // The version digit comes first in memory and so is the lowest byte: 0x494D4732 passes the
    // mask and yields '2'. A '1' there gives false, a letter throws.
    const BYTE version = static_cast<BYTE>(signature & 0xFF);
    if ((signature & 0xFFFFFF00u) != IMAGE_INTERFACE_SIGNATURE || version < '0' || version > '9')
        throw test_exception(LoadStringUtf8(kNoImageInterfaceText));
    return version == IMAGE_INTERFACE_VERSION;
}

bool ResetImageInterface(CScannerProtocol* device, bool check)
{
    if (!CheckImageInterface(device, check))
        return false;
    const BYTE command = IMAGE_COMMAND_RESET;
    if (!device || device->WriteMemory(IMAGE_COMMAND_ADDRESS, &command, 1) != resOk)
        return false;
    // The acknowledgement is awaited first, so an idle status left from before the reset cannot
    // pass for its result. Each wait has its own time-out.
    return WaitCommandDone(device) && WaitImageStatus(device, IMAGE_STATUS_IDLE);
}

bool StartImageCapture(CScannerProtocol* device, CaptureParams* params)
{
    if (!device)
        return false;
    BYTE prefix[kHeaderPrefixSize] = {};
    if (device->ReadMemory(IMAGE_INTERFACE_ADDRESS, prefix, sizeof prefix) != resOk)
        return false;
    const unsigned length = ImageInterfaceHeader::FromBytes(prefix, sizeof prefix).length;
    // Below 8 the block has no command byte to write to.
    if (length < kMinImageBlockLength)
        return false;

    BYTE run[kCaptureRunSize];
    run[0] = IMAGE_COMMAND_CAPTURE;
    std::copy_n(params->bytes, sizeof params->bytes, run + 1);
    // Only what fits the block: the command byte and the parameters the scanner has room for.
    const unsigned toWrite = std::min(length, kFullBlockLength) - kHeaderPrefixSize;
    // Command and parameters are adjacent in memory and go out in one write. A length of 24 or
    // more sends 17 bytes; a length of 12 sends 5, the command and four parameters.
    if (device->WriteMemory(IMAGE_COMMAND_ADDRESS, run, toWrite) != resOk)
        return false;

    if (!WaitCommandDone(device))
        return false;
    if (!WaitImageStatus(device, IMAGE_STATUS_PICTURE))
        return false;

    // A length of 12 reads back 4 bytes, and the other 12 keep the values the caller passed in.
    const unsigned toRead = std::min<unsigned>(length - 8, sizeof params->bytes);
    return device->ReadMemory(IMAGE_PARAMS_ADDRESS, params->bytes, toRead) == resOk;
}

bool ReadCapturedPicture(CScannerProtocol* device, std::vector<BYTE>* picture)
{
    unsigned length = 0;
    // This also rejects a null device, so the reads below need no check of their own.
    if (!ReadBlockLength(device, &length))
        return false;
    BYTE sizeBytes[4] = {};
    if (device->ReadMemory(IMAGE_INTERFACE_ADDRESS + length, sizeBytes, sizeof sizeBytes) != resOk)
        return false;
    const std::uint32_t size = Le32(sizeBytes);
    // A size this large is a garbled transfer, not a picture; refuse it before allocating.
    if (size > kMaxPictureSize)
        return false;
    // The bytes are collected in a local vector so that a failed read leaves the caller's *picture
    // as it was.
    std::vector<BYTE> bytes(size, 0);
    if (device->ReadLargeMemory(IMAGE_INTERFACE_ADDRESS + length + 4, bytes.data(), size) != resOk)
        return false;
    *picture = std::move(bytes);
    return true;
}
