#pragma once
// The scanner's settings block at DEVICE_SETTINGS_ADDRESS and its in-memory form.
//
// Block: byte 0 version (signed), bytes 1-2 length (signed LE16, the whole block; taken as 0
// when the version is above 1), bytes 3-142 the fields below, bytes from 143 up to the
// length the scanner's own, written back unchanged. A field is in a block only when all of
// its bytes lie below the length; a missing field reads as its default.
#include <cstdint>
#include <vector>

#include "link/basic_device.h"

class CScannerProtocol;

constexpr int kSettingsBlockLength = 143; // this system's layout, header included
constexpr std::int8_t kSettingsBlockVersion = 1;

// One member per block field, each of the field's width; members without a role in the
// system are named after the field's first block byte. Multi-byte members hold the value
// (the block is little-endian).
struct ScannerSettings {
    BYTE param003;
    BYTE param055;
    BYTE param058;
    BYTE param082;
    BYTE param004, param005, param006, param007, param008, param009;
    BYTE param043;
    BYTE param052;
    BYTE param056;
    BYTE param060, param061;
    BYTE param066, param067, param068;
    BYTE param070, param071;
    BYTE param079, param080, param081;
    BYTE param083;
    BYTE param085, param086, param087;
    BYTE param092;
    BYTE param010, param011, param012, param013;
    BYTE param136, param137;
    BYTE param044, param045, param046, param047, param048, param049, param050;
    BYTE param088, param089, param090, param091;
    BYTE param053, param054;
    BYTE param069;
    BYTE param072;
    BYTE param084;
    BYTE param073, param074;
    std::uint32_t param075;
    BYTE param093;
    BYTE param142;
    BYTE param096, param097, param098, param099;
    BYTE interfaceMode1;              // byte 94: the registration run requires 2
    BYTE interfaceMode2;              // byte 95: the registration run requires 2
    BYTE param100;
    std::uint16_t param101;
    BYTE param103, param104, param105, param106, param107;
    BYTE param140, param141;
    BYTE param108;
    BYTE param021;
    BYTE param022[10];
    BYTE param109;
    BYTE param110[10];
    BYTE suffixEnabled;               // byte 32: the text has a line terminator of its own
    BYTE suffix[10];                  // bytes 33-42: its first byte is that terminator
    BYTE param120;
    BYTE param121[10];
    std::uint16_t param014;
    std::int16_t param016;
    BYTE param018, param019, param020;
    BYTE param063;
    BYTE param051;
    BYTE param064, param065;
    BYTE param057;
    BYTE detectorModeByDoubleTrigger; // byte 131
    BYTE param059;
    BYTE param062;
    BYTE registrationFlag;            // byte 132
    BYTE registerSerialNumbers;       // byte 133
    BYTE detectorExitTimeout;         // byte 134: seconds
    BYTE param135;
    BYTE param138, param139;
};

// Holds a scanner block longer than 143 bytes during one WriteDeviceSettings call.
extern std::vector<BYTE> g_deviceSettingsBuffer;

// Decodes the block into settings (toBlock false; a null block gives the defaults, a null
// settings pointer receives nothing) or encodes settings (defaults for null) into the block
// (toBlock true; the header becomes version 1 and a length of at least 143). Bytes at or
// past 143 are never read or written.
void SerializeDeviceSettings(ScannerSettings* settings, BYTE* block, bool toBlock);

// The field-by-field copy: a member is written only inside the settings extent, a block
// field only when the block extent holds it whole; what an extent lacks comes from the
// field's default.
void TransferDeviceSettingsFields(BYTE* settingsStart, BYTE* settingsEnd, BYTE* blockStart, BYTE* blockEnd,
                                  bool toBlock);

// What the first 143 bytes of a scanner block (as read from the scanner) hold once
// WriteDeviceSettings has written the settings into it: the header and every byte at or past
// the block's length as they were, the fields below it from the settings. A block that
// WriteDeviceSettings refuses (version above 1, negative length) stays as it is.
void ApplyDeviceSettings(const ScannerSettings* settings, BYTE block[kSettingsBlockLength]);

// Writes the settings into the scanner's block, keeping its header and every byte past 143.
// Throws test_exception for a failed exchange, and for a block this system cannot write
// (version above 1 or a negative length).
void WriteDeviceSettings(CScannerProtocol* protocol, const ScannerSettings* settings);
