/*
 * Converts the scanner's settings block to and from ScannerSettings and merges new settings into
 * the block a scanner already holds. One table, kFields, drives both directions: each row ties a
 * block offset to a member and a default, and the transfer loop takes the default when the source
 * side lacks the field. Writing to the device is read, merge, write back: the header is read first
 * to learn the length, ApplyDeviceSettings overlays the fields on a copy, and the same number of
 * bytes goes back. Multi-byte values change byte order only in the two small conversion helpers.
 */
#include "link/scanner_settings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "link/scanner_protocol.h"

// Global and unlocked, so calls of WriteDeviceSettings must not overlap.
std::vector<BYTE> g_deviceSettingsBuffer;

namespace {

// One copy unit of the block: a field is copied whole or not at all.
struct SettingsField {
    int offset;          // first block byte
    int width;           // 1, 2, 4 or 10 bytes
    std::size_t member;  // offset of the member in ScannerSettings
    BYTE fallback[10];   // the default, in block (little-endian) order
};

// The macros fill only the leading bytes of fallback; aggregate initialization zeroes the rest. F4
// with 31 gives 1F 00 00 00, and F10 sets the first of its ten bytes.
#define F1(off, member, value) {off, 1, offsetof(ScannerSettings, member), {value}}
#define F2(off, member, lo, hi) {off, 2, offsetof(ScannerSettings, member), {lo, hi}}
#define F4(off, member, value) {off, 4, offsetof(ScannerSettings, member), {value, 0, 0, 0}}
#define F10(off, member, first) {off, 10, offsetof(ScannerSettings, member), {first}}

// Rows follow the block and cover bytes 3 to 142 without gap or overlap: a field of width 4 at 75
// is followed by one at 79. The members lie in another order in the struct, hence the offsetof. A
// row's width must equal its member's size, since the copies trust it.
const SettingsField kFields[] = {
    F1(3, param003, 0), F1(4, param004, 0), F1(5, param005, 1), F1(6, param006, 1),
    F1(7, param007, 1), F1(8, param008, 1), F1(9, param009, 1), F1(10, param010, 0),
    F1(11, param011, 0), F1(12, param012, 0), F1(13, param013, 0),
    F2(14, param014, 0xB4, 0x00), // 180
    F2(16, param016, 0x4C, 0xFF), // -180
    F1(18, param018, 4), F1(19, param019, 10), F1(20, param020, 1), F1(21, param021, 0),
    F10(22, param022, 0),
    F1(32, suffixEnabled, 1),
    F10(33, suffix, 0x28),
    F1(43, param043, 1), F1(44, param044, 1), F1(45, param045, 1), F1(46, param046, 1),
    F1(47, param047, 1), F1(48, param048, 0), F1(49, param049, 0), F1(50, param050, 0),
    F1(51, param051, 8), F1(52, param052, 0), F1(53, param053, 1), F1(54, param054, 0),
    F1(55, param055, 12), F1(56, param056, 1), F1(57, param057, 0), F1(58, param058, 60),
    F1(59, param059, 0), F1(60, param060, 0), F1(61, param061, 1), F1(62, param062, 8),
    F1(63, param063, 1), F1(64, param064, 2), F1(65, param065, 8), F1(66, param066, 0),
    F1(67, param067, 0), F1(68, param068, 0), F1(69, param069, 1), F1(70, param070, 0),
    F1(71, param071, 0), F1(72, param072, 0), F1(73, param073, 1), F1(74, param074, 1),
    F4(75, param075, 31),
    F1(79, param079, 1), F1(80, param080, 0), F1(81, param081, 1), F1(82, param082, 0),
    F1(83, param083, 0), F1(84, param084, 0), F1(85, param085, 0), F1(86, param086, 0),
    F1(87, param087, 0), F1(88, param088, 0), F1(89, param089, 0), F1(90, param090, 6),
    F1(91, param091, 0), F1(92, param092, 0), F1(93, param093, 1),
    F1(94, interfaceMode1, 2),
    F1(95, interfaceMode2, 2),
    F1(96, param096, 2), F1(97, param097, 0), F1(98, param098, 0), F1(99, param099, 0),
    F1(100, param100, 3),
    F2(101, param101, 0, 0),
    F1(103, param103, 0), F1(104, param104, 1), F1(105, param105, 0), F1(106, param106, 0),
    F1(107, param107, 1), F1(108, param108, 1), F1(109, param109, 0),
    F10(110, param110, 0),
    F1(120, param120, 1),
    F10(121, param121, 0x28),
    F1(131, detectorModeByDoubleTrigger, 1),
    F1(132, registrationFlag, 0),
    F1(133, registerSerialNumbers, 0),
    F1(134, detectorExitTimeout, 5),
    F1(135, param135, 1), F1(136, param136, 1), F1(137, param137, 1), F1(138, param138, 0),
    F1(139, param139, 0), F1(140, param140, 0), F1(141, param141, 0), F1(142, param142, 1),
};

#undef F1
#undef F2
#undef F4
#undef F10

// Members hold values; the block holds them little-endian.
void MemberToBlockOrder(const BYTE* member, int width, BYTE* out)
{
    // Shifting the value out byte by byte gives little-endian output on any host. For example,
    // -180 is loaded as 0xFF4C and stored as 4C FF. Widths 1 and 10 are plain bytes and have no
    // order to change.
    if (width == 2 || width == 4) {
        std::uint32_t value = 0;
        if (width == 2) {
            std::uint16_t v;
            std::memcpy(&v, member, 2);
            value = v;
        } else {
            std::memcpy(&value, member, 4);
        }
        for (int i = 0; i < width; ++i)
            out[i] = static_cast<BYTE>(value >> (8 * i));
    } else {
        std::memcpy(out, member, static_cast<std::size_t>(width));
    }
}

void BlockOrderToMember(const BYTE* in, int width, BYTE* member)
{
    if (width == 2) {
        // The bits go in by memcpy, so one path serves signed and unsigned members: 4C FF becomes
        // 0xFF4C, which an int16_t member holds as -180.
        const std::uint16_t v = static_cast<std::uint16_t>(in[0] | (in[1] << 8));
        std::memcpy(member, &v, 2);
    } else if (width == 4) {
        // The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24
        // would not fit in a signed int.
        const std::uint32_t v = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
        std::memcpy(member, &v, 4);
    } else {
        std::memcpy(member, in, static_cast<std::size_t>(width));
    }
}

// A null or reversed extent holds nothing. The last byte counts too: an extent of 15 bytes does
// not hold the two-byte field at 14, as 14 + 2 exceeds 15.
bool Holds(const BYTE* start, const BYTE* end, std::size_t offset, int width)
{
    return start && end && end >= start
        && offset + static_cast<std::size_t>(width) <= static_cast<std::size_t>(end - start);
}

} // namespace

void TransferDeviceSettingsFields(BYTE* settingsStart, BYTE* settingsEnd, BYTE* blockStart, BYTE* blockEnd,
                                  bool toBlock)
{
    for (const SettingsField& field : kFields) {
        const bool memberHeld = Holds(settingsStart, settingsEnd, field.member, field.width);
        const bool fieldHeld = Holds(blockStart, blockEnd, static_cast<std::size_t>(field.offset), field.width);
        // The destination decides whether a field is skipped, the source only whether its value or
        // the default is used.
        if (!toBlock) {
            if (!memberHeld)
                continue;
            const BYTE* source = fieldHeld ? blockStart + field.offset : field.fallback;
            BlockOrderToMember(source, field.width, settingsStart + field.member);
        } else {
            if (!fieldHeld)
                continue;
            BYTE* target = blockStart + field.offset;
            if (memberHeld)
                MemberToBlockOrder(settingsStart + field.member, field.width, target);
            else
                std::memcpy(target, field.fallback, static_cast<std::size_t>(field.width));
        }
    }
}

void SerializeDeviceSettings(ScannerSettings* settings, BYTE* block, bool toBlock)
{
    // A null block keeps length 0.
    int version = kSettingsBlockVersion;
    int length = 0;
    if (block) {
        version = static_cast<std::int8_t>(block[0]);
        // The version is compared as signed, so 0xFF counts as -1 and its length is still used.
        // The length is signed as well: 8F 00 gives 143, FF FF gives -1.
        length = version <= kSettingsBlockVersion ? static_cast<std::int16_t>(block[1] | (block[2] << 8)) : 0;
    }
    BYTE* settingsStart = reinterpret_cast<BYTE*>(settings);
    BYTE* settingsEnd = settings ? settingsStart + sizeof(ScannerSettings) : nullptr;

    if (!toBlock) {
        // Bytes past this system's layout are the scanner's own and never read.
        const int held = std::clamp(length, 0, kSettingsBlockLength);
        // A null block passes two null pointers, so no field is held and every member gets its
        // default. With length 15, bytes 3 to 13 are decoded and everything from 14 on is
        // defaulted.
        TransferDeviceSettingsFields(settingsStart, settingsEnd, block, block ? block + held : nullptr, false);
        return;
    }
    if (!block)
        return;
    if (block[0] != kSettingsBlockVersion)
        block[0] = kSettingsBlockVersion;
    // A longer length is kept, since it also covers the scanner's own bytes. A version above 1 was
    // counted as length 0 and therefore gets 143 here.
    if (length < kSettingsBlockLength) {
        block[1] = static_cast<BYTE>(kSettingsBlockLength & 0xFF);
        block[2] = static_cast<BYTE>(kSettingsBlockLength >> 8);
    }
    // Encoding uses the full 143 bytes whatever length the block declared, so the caller must
    // provide that much room.
    TransferDeviceSettingsFields(settingsStart, settingsEnd, block, block + kSettingsBlockLength, true);
}

void ApplyDeviceSettings(const ScannerSettings* settings, BYTE block[kSettingsBlockLength])
{
    const int version = static_cast<std::int8_t>(block[0]);
    const int length = static_cast<std::int16_t>(block[1] | (block[2] << 8));
    if (version > kSettingsBlockVersion || length < 0)
        return;
    // The scanner's header stays as it is; only the fields below its length change.
    BYTE work[kSettingsBlockLength];
    // Encoding rewrites the header and all fields, so it runs on a copy; the caller's block then
    // receives only the part its length covers.
    std::memcpy(work, block, sizeof work);
    ScannerSettings copy;
    if (settings)
        copy = *settings;
    // SerializeDeviceSettings takes a non-const pointer because it also decodes, hence the local
    // copy of the settings. Null passes through and encodes the defaults.
    SerializeDeviceSettings(settings ? &copy : nullptr, work, true);
    // Must follow the encoding, which may have raised the version or length, and precede the copy
    // back.
    std::memcpy(work, block, 3);
    // With length 100, bytes 100 to 142 of the caller's block keep their old content; with length
    // 200, all 143 are replaced.
    std::memcpy(block, work, static_cast<std::size_t>(std::min(length, kSettingsBlockLength)));
}

void WriteDeviceSettings(CScannerProtocol* protocol, const ScannerSettings* settings)
{
    BYTE version = 0;
    ThrowIfDeviceError(protocol->ReadMemory(DEVICE_SETTINGS_ADDRESS, &version, 1));
    BYTE lengthBytes[2] = {};
    ThrowIfDeviceError(protocol->ReadMemory(DEVICE_SETTINGS_ADDRESS + 1, lengthBytes, 2));
    const int length = static_cast<std::int16_t>(lengthBytes[0] | (lengthBytes[1] << 8));

    // A block of a later layout, or one whose length reads negative, is not ours to rewrite.
    if (static_cast<std::int8_t>(version) > kSettingsBlockVersion || length < 0)
        ThrowIfDeviceError(resBadBlockSize);

    // Empties the buffer on every way out, including the exceptions thrown by the exchanges below.
    struct BufferRelease {
        ~BufferRelease() { g_deviceSettingsBuffer.clear(); }
    } release;

    BYTE work[kSettingsBlockLength] = {};
    const bool longBlock = length > kSettingsBlockLength;
    if (longBlock) {
        // The whole block is fetched so that its tail can be sent back as it was: for length 200,
        // bytes 143 to 199.
        g_deviceSettingsBuffer.resize(static_cast<std::size_t>(length));
        ThrowIfDeviceError(protocol->ReadMemory(DEVICE_SETTINGS_ADDRESS, g_deviceSettingsBuffer.data(),
                                                static_cast<unsigned>(length)));
        std::memcpy(work, g_deviceSettingsBuffer.data(), kSettingsBlockLength);
    } else {
        ThrowIfDeviceError(protocol->ReadMemory(DEVICE_SETTINGS_ADDRESS, work, static_cast<unsigned>(length)));
    }

    // The length is taken again from the header bytes inside work, so work must hold the block's
    // beginning by now.
    ApplyDeviceSettings(settings, work);
    const BYTE* out = work;
    if (longBlock) {
        std::memcpy(g_deviceSettingsBuffer.data(), work, kSettingsBlockLength);
        out = g_deviceSettingsBuffer.data();
    }
    // Sends exactly as many bytes as the block declared, so it neither grows nor shrinks.
    // WriteMemory works in chunks of 128 and keeps earlier ones on failure: for 143 bytes, an
    // error in the second leaves the first 128 written.
    ThrowIfDeviceError(protocol->WriteMemory(DEVICE_SETTINGS_ADDRESS, out, static_cast<unsigned>(length)));
}
