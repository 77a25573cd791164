#pragma once
// The scanner's image interface: a block of device memory through which the program resets
// the scanner's camera, asks it for a picture and reads the picture back. No widgets here;
// the image window drives these steps once per banknote pass.
//
// Block layout at IMAGE_INTERFACE_ADDRESS (little-endian):
//   +0  signature  4 bytes: version digit, 'G', 'M', 'I'
//   +4  length L   2 bytes; the picture size follows the block
//   +6  status     1 byte, set by the scanner
//   +7  command    1 byte, written by the program, 0x80 written back when carried out
//   +8  parameters up to 16 bytes
//   +L  picture size S, 4 bytes; the S picture bytes follow at +L+4
#include <cstdint>
#include <vector>

#include "link/basic_device.h"
#include "link/scanner_protocol.h"

constexpr std::uint32_t IMAGE_INTERFACE_SIGNATURE = 0x494D4700; // 'I' 'M' 'G' in the upper bytes
constexpr BYTE IMAGE_INTERFACE_VERSION = '2';

constexpr BYTE IMAGE_STATUS_IDLE = 0;
constexpr BYTE IMAGE_STATUS_PICTURE = 1;

constexpr BYTE IMAGE_COMMAND_RESET = 0;
constexpr BYTE IMAGE_COMMAND_CAPTURE = 1;
constexpr BYTE IMAGE_COMMAND_DONE = 0x80;

constexpr std::uint32_t IMAGE_LENGTH_ADDRESS = IMAGE_INTERFACE_ADDRESS + 4;
constexpr std::uint32_t IMAGE_STATUS_ADDRESS = IMAGE_INTERFACE_ADDRESS + 6;
constexpr std::uint32_t IMAGE_COMMAND_ADDRESS = IMAGE_INTERFACE_ADDRESS + 7;
constexpr std::uint32_t IMAGE_PARAMS_ADDRESS = IMAGE_INTERFACE_ADDRESS + 8;

// Every wait of the image interface polls at this interval up to this time-out.
constexpr unsigned kImageWaitIntervalMs = 10;
constexpr unsigned kImageWaitTimeoutMs = 3000;

// The smallest block that still has room for the command byte.
constexpr unsigned kMinImageBlockLength = 8;
// The largest picture the program accepts; a larger size is taken for a broken transfer
// and fails the capture before anything is allocated.
constexpr std::uint32_t kMaxPictureSize = 16u * 1024 * 1024;

// The capture parameter block, as written with the capture command and read back after it.
struct CaptureParams {
    BYTE bytes[16] = {};
};
static_assert(sizeof(CaptureParams) == 16);

// The interface block as it lies in device memory (the first 24 bytes).
struct ImageInterfaceHeader {
    std::uint32_t signature = 0;
    std::uint16_t length = 0;
    BYTE status = 0;
    BYTE command = 0;
    CaptureParams params;

    // Decodes the first `size` bytes of the block (at least 7 for signature, length and
    // status); fields past `size` stay zero.
    static ImageInterfaceHeader FromBytes(const BYTE* data, unsigned size);
};

// The image window's capture state.
namespace CaptureState {
enum Value : int {
    Running = 0,        // pictures are fetched normally
    NeedsReset = 1,     // the next acquisition only resets the interface
    FirstFrameNext = 2, // reset done: the next picture is the first of a banknote
};
}

// The context of IsImageStatus.
struct ImageStatusQuery {
    CScannerProtocol* device = nullptr;
    BYTE expected = 0;
};

// Poll predicates: a read error sets *abort and gives false.
bool IsImageCommandDone(CScannerProtocol* device, bool* abort);
bool IsImageStatus(void* query /* ImageStatusQuery* */, bool* abort);

// Waits (10 ms / 3000 ms) for the status byte to read `status`.
bool WaitImageStatus(CScannerProtocol* device, BYTE status);

// With check false: true at once. Otherwise reads the signature: a read error or a version
// other than '2' gives false; a block that is not the image interface at all throws
// test_exception (string 30).
bool CheckImageInterface(CScannerProtocol* device, bool check);

// Check (as above), write the reset command, wait for its acknowledgement and for the idle
// status. The first failure gives false.
bool ResetImageInterface(CScannerProtocol* device, bool check);

// Writes the capture command with as many parameter bytes as the block holds, waits for the
// acknowledgement and the picture status, and reads the scanner's parameters back into
// *params. False on any read, write or wait failure, and for a block shorter than 8 bytes.
bool StartImageCapture(CScannerProtocol* device, CaptureParams* params);

// After a successful capture: reads the picture size S behind the block and the S picture
// bytes into *picture. False on a read error, a block shorter than 8 bytes, or S above
// kMaxPictureSize (nothing is allocated then).
bool ReadCapturedPicture(CScannerProtocol* device, std::vector<BYTE>* picture);
