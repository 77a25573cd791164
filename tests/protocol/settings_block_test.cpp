// The scanner settings block: decoding, encoding and writing it back to the scanner.
#include <gtest/gtest.h>

#include <cstring>

#include "core/exceptions.h"
#include "link/scanner_settings.h"
#include "scanner_link.h"

using emulator::Bytes;
using emulator::ReplyScript;

namespace {

// The last byte of the field that holds block byte i (fields are copied whole).
int FieldEnd(int i)
{
    // First and last byte of the fields wider than one byte. Byte 24 lies in {22, 31}, so its
    // field ends at 31; byte 50 is in no range and ends its own field.
    const std::pair<int, int> wide[] = {{14, 15}, {16, 17}, {22, 31}, {33, 42}, {75, 78}, {101, 102}, {110, 119}, {121, 130}};
    for (const auto& [first, last] : wide)
        if (i >= first && i <= last)
            return last;
    return i;
}

// A block whose field bytes all differ from their defaults.
Bytes PatternBlock(std::int8_t version, std::int16_t length, size_t size = 143)
{
    const Bytes defaults = emulator::DefaultSettingsBlock();
    // At least 143 bytes whatever size is asked for, so the callers can index every field even
    // when the header claims a shorter length.
    Bytes block(std::max<size_t>(size, 143), 0);
    for (size_t i = 3; i < block.size(); ++i) {
        // The value wraps at a byte: i = 3 gives 32, i = 48 gives 257, stored as 1. Where it
        // happens to equal the default, one bit is flipped, so a byte taken from the block can't
        // be mistaken for a default.
        block[i] = static_cast<BYTE>(i * 5 + 17);
        if (i < 143 && block[i] == defaults[i])
            block[i] ^= 0x40;
    }
    // The header is the version in byte 0, then the length as a signed 16-bit value, low byte
    // first: 300 is stored as 2C 01, and -5 as FB FF.
    block[0] = static_cast<BYTE>(version);
    block[1] = static_cast<BYTE>(length & 0xFF);
    block[2] = static_cast<BYTE>((length >> 8) & 0xFF);
    return block;
}

// The fields of the settings as a block of this layout.
Bytes Encoded(const ScannerSettings* settings)
{
    Bytes block = emulator::DefaultSettingsBlock(1, 143);
    // The defaults are overwritten with a filler, so a field the encoder skips shows up as 0xCC
    // instead of passing for a default. The header stays valid, which keeps the length at 143.
    std::fill(block.begin() + 3, block.end(), 0xCC);
    SerializeDeviceSettings(const_cast<ScannerSettings*>(settings), block.data(), true);
    return block;
}

ScannerSettings Decoded(BYTE* block)
{
    ScannerSettings settings;
    // Filled with a filler first, so a member the decoder leaves unset differs from its default
    // and fails the comparisons.
    std::memset(&settings, 0xCC, sizeof settings);
    SerializeDeviceSettings(&settings, block, false);
    return settings;
}

TEST(SettingsBlock, DefaultsMatchTheScannersOwn)
{
    // A null block decodes to the defaults, and null settings encode to them. The members are also
    // checked one by one, because a round trip alone would not notice a mistake made the same way
    // in both directions.
    ScannerSettings settings = Decoded(nullptr);
    EXPECT_EQ(Encoded(&settings), emulator::DefaultSettingsBlock());
    EXPECT_EQ(Encoded(nullptr), emulator::DefaultSettingsBlock());
    EXPECT_EQ(settings.suffixEnabled, 1);
    EXPECT_EQ(settings.suffix[0], 0x28);
    EXPECT_EQ(settings.interfaceMode1, 2);
    EXPECT_EQ(settings.interfaceMode2, 2);
    EXPECT_EQ(settings.detectorModeByDoubleTrigger, 1);
    EXPECT_EQ(settings.registrationFlag, 0);
    EXPECT_EQ(settings.registerSerialNumbers, 0);
    EXPECT_EQ(settings.detectorExitTimeout, 5);
    EXPECT_EQ(settings.param014, 180);
    EXPECT_EQ(settings.param016, -180);
    EXPECT_EQ(settings.param075, 31u);
}

TEST(SettingsBlock, DecodeTakesOnlyWholeFieldsBelowTheLength)
{
    const Bytes defaults = emulator::DefaultSettingsBlock();
    // Versions 0 and 1 are both taken. Version 2, a zero length and a negative length give
    // defaults throughout, and a length of 200 counts as 143, where the fields end.
    const struct {
        std::int8_t version;
        std::int16_t length;
        int held; // fields ending below this come from the block
    } cases[] = {
        {2, 143, 0}, {1, 0, 0}, {1, -5, 0}, {0, 15, 15}, {1, 100, 100}, {1, 143, 143}, {1, 200, 143},
    };
    for (const auto& c : cases) {
        // 200 bytes are built so that the case of length 200 has real bytes behind its whole
        // claimed length.
        Bytes block = PatternBlock(c.version, c.length, 200);
        ScannerSettings settings = Decoded(block.data());
        const Bytes encoded = Encoded(&settings);
        for (int i = 3; i < 143; ++i) {
            // The end of the field decides, not the byte itself. With length 15, byte 14 is below
            // the length, but its field ends at 15, so both bytes keep the default; byte 13 is a
            // field of its own and is taken.
            const BYTE expected = FieldEnd(i) < c.held ? block[i] : defaults[i];
            EXPECT_EQ(encoded[i], expected) << "version " << int(c.version) << " length " << c.length << " byte " << i;
        }
    }
    // The null block gives the defaults too.
    ScannerSettings settings = Decoded(nullptr);
    EXPECT_EQ(Encoded(&settings), defaults);
}

TEST(SettingsBlock, LengthFifteenTakesBytesThreeToThirteenOnly)
{
    // Here the members are read directly, without encoding them again. param014 spans bytes 14 and
    // 15, and only the first of them is inside the length, so it keeps 180.
    Bytes block = PatternBlock(1, 15);
    ScannerSettings settings = Decoded(block.data());
    EXPECT_EQ(settings.param003, block[3]);
    EXPECT_EQ(settings.param013, block[13]);
    EXPECT_EQ(settings.param014, 180);
}

TEST(SettingsBlock, EncodeFixesTheHeaderAndWritesEveryField)
{
    Bytes source = PatternBlock(1, 143);
    ScannerSettings settings = Decoded(source.data());
    // The version always becomes 1. The length survives only if the old version was 0 or 1 and the
    // length was at least 143: {0, 200} keeps 200, while {2, 300} drops to 143 because its version
    // is not accepted.
    const struct {
        std::int8_t version;
        std::int16_t length;
        std::int16_t lengthAfter;
    } cases[] = {
        {0, 100, 143}, {1, 0, 143}, {1, 15, 143}, {2, 300, 143}, {1, 143, 143}, {1, 200, 200}, {0, 200, 200}, {1, -1, 143},
    };
    for (const auto& c : cases) {
        // The buffer is longer than the fields, so 220 - 143 = 77 filler bytes remain to show a
        // write past the end.
        Bytes block(220, 0xEE);
        block[0] = static_cast<BYTE>(c.version);
        block[1] = static_cast<BYTE>(c.length & 0xFF);
        block[2] = static_cast<BYTE>((c.length >> 8) & 0xFF);
        SerializeDeviceSettings(&settings, block.data(), true);
        EXPECT_EQ(block[0], 1);
        // The cast back to 16 bits restores the sign, so a stored negative length would not read
        // as a large positive one.
        EXPECT_EQ(static_cast<std::int16_t>(block[1] | block[2] << 8), c.lengthAfter) << c.length;
        EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 143), Bytes(source.begin() + 3, source.begin() + 143));
        EXPECT_EQ(Bytes(block.begin() + 143, block.end()), Bytes(77, 0xEE)) << "bytes past 143 untouched";
    }
    // No settings: every default.
    Bytes block(143, 0xEE);
    SerializeDeviceSettings(nullptr, block.data(), true);
    EXPECT_EQ(block, emulator::DefaultSettingsBlock());
    // No block: nothing to encode into, and nothing breaks.
    SerializeDeviceSettings(&settings, nullptr, true);
}

TEST(SettingsBlock, PartialExtentsTransferOnlyWhatTheyHold)
{
    Bytes block = PatternBlock(1, 143);
    ScannerSettings settings;
    std::memset(&settings, 0xCC, sizeof settings);
    BYTE* start = reinterpret_cast<BYTE*>(&settings);
    // A settings extent that ends before the 32-bit member leaves it alone.
    const size_t cut = offsetof(ScannerSettings, param075);
    TransferDeviceSettingsFields(start, start + cut, block.data(), block.data() + 143, false);
    EXPECT_EQ(settings.param003, block[3]);
    EXPECT_EQ(settings.param075, 0xCCCCCCCCu);
    // Encoding from that extent writes defaults for the members it lacks.
    Bytes out(143, 0);
    // The output starts as zeros, so the 31 in byte 75, the low byte of param075's default, must
    // have been written by the encoder. The 0xCC filler still in the member must not leak into the
    // block.
    TransferDeviceSettingsFields(start, start + cut, out.data(), out.data() + 143, true);
    EXPECT_EQ(out[3], block[3]);
    EXPECT_EQ(out[75], 31);
}

// ---- writing back to the scanner --------------------------------------------------------

class WriteSettingsTest : public testing::TestWithParam<LinkKind> {
protected:
    // A fresh link for each test, so no requests, scripts or memory carry over from another one.
    void SetUp() override { m_link = MakeScannerLink(GetParam()); }
    emulator::ScannerEmulator& Emu() { return m_link->Emulator(); }

    size_t BytesWritten()
    {
        size_t total = 0;
        for (const auto& r : Emu().Requests())
            if (r.command() == cmdWriteMemory)
                total += r.params().size() - 4;
        return total;
    }

    std::unique_ptr<ScannerLink> m_link;
};

TEST_P(WriteSettingsTest, ShortBlockGetsOnlyItsOwnLength)
{
    // The header claims 100 bytes while the scanner holds 300 patterned ones, so a write running
    // past byte 99 would change something the test compares.
    Bytes scanner = PatternBlock(0, 100, 300);
    Emu().SetSettingsBlock(scanner);
    ScannerSettings settings = Decoded(nullptr);
    settings.registrationFlag = 1;
    WriteDeviceSettings(&m_link->Protocol(), &settings);

    // The 100 bytes include the three of the header, which must go back as they were: version 0
    // and length 100, although encoding into the block would set them to 1 and 143.
    EXPECT_EQ(BytesWritten(), 100u);
    const Bytes after = Emu().SettingsBlock(300);
    const Bytes expected = Encoded(&settings);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 3), Bytes(scanner.begin(), scanner.begin() + 3)) << "header kept";
    EXPECT_EQ(Bytes(after.begin() + 3, after.begin() + 100), Bytes(expected.begin() + 3, expected.begin() + 100));
    EXPECT_EQ(Bytes(after.begin() + 100, after.end()), Bytes(scanner.begin() + 100, scanner.end()));
    EXPECT_TRUE(g_deviceSettingsBuffer.empty());
}

TEST_P(WriteSettingsTest, LongBlockKeepsItsOwnBytes)
{
    Bytes scanner = PatternBlock(1, 200, 200);
    Emu().SetSettingsBlock(scanner);
    // Decoded from the scanner's own block, so the other fields keep their pattern and only the
    // two members set below should change.
    ScannerSettings settings = Decoded(scanner.data());
    settings.interfaceMode1 = 2;
    settings.detectorExitTimeout = 9;
    WriteDeviceSettings(&m_link->Protocol(), &settings);

    // The whole claimed length is written, though the fields stop at 143. Bytes 143 to 199
    // therefore have to be sent back with the values the scanner already held.
    EXPECT_EQ(BytesWritten(), 200u);
    const Bytes after = Emu().SettingsBlock(200);
    const Bytes expected = Encoded(&settings);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 3), Bytes(scanner.begin(), scanner.begin() + 3));
    EXPECT_EQ(Bytes(after.begin() + 3, after.begin() + 143), Bytes(expected.begin() + 3, expected.end()));
    EXPECT_EQ(after[94], 2);
    EXPECT_EQ(after[134], 9);
    EXPECT_EQ(Bytes(after.begin() + 143, after.end()), Bytes(scanner.begin() + 143, scanner.end()));
    EXPECT_TRUE(g_deviceSettingsBuffer.empty());
}

TEST_P(WriteSettingsTest, BlockOfLaterVersionOrNegativeLengthIsRefused)
{
    // One pair fails on the version with a good length, the other on the length with a good
    // version, so each check is tested alone.
    for (const auto& [version, length] : {std::pair<std::int8_t, std::int16_t>{2, 143}, {1, -2}}) {
        Bytes scanner = PatternBlock(version, length);
        Emu().SetSettingsBlock(scanner);
        // Both rounds share one link, so the count of written bytes must start again.
        Emu().ClearRequests();
        ScannerSettings settings = Decoded(nullptr);
        try {
            WriteDeviceSettings(&m_link->Protocol(), &settings);
            // This records a failure without throwing, so the handler below doesn't swallow it and
            // the later checks still run.
            ADD_FAILURE() << "no exception";
        } catch (const test_exception& e) {
            EXPECT_EQ(e.description(), "(144) Неправильный размер блока");
        }
        EXPECT_EQ(BytesWritten(), 0u);
        EXPECT_EQ(Emu().SettingsBlock(143), scanner);
    }
}

// What the registration run expects a scanner to hold after its settings were pushed: the
// same 143 bytes as the scanner holds after the write, for every shape of block.
TEST_P(WriteSettingsTest, AppliedBlockIsWhatTheScannerHoldsAfterTheWrite)
{
    // The list mixes blocks that are written in full, written in part, and refused.
    const std::pair<std::int8_t, std::int16_t> shapes[] = {{1, 143}, {1, 100}, {0, 100}, {1, 200}, {1, 0}, {2, 143}, {1, -2}};
    for (const auto& [version, length] : shapes) {
        SCOPED_TRACE(testing::Message() << "version " << int(version) << ", length " << length);
        const Bytes scanner = PatternBlock(version, length, 200);
        Emu().SetSettingsBlock(scanner);
        ScannerSettings settings = Decoded(nullptr);
        settings.registrationFlag = 1;
        settings.detectorExitTimeout = 9;
        try {
            WriteDeviceSettings(&m_link->Protocol(), &settings);
        } catch (const test_exception&) {
            // refused: the block stays as it was
        }
        // The prediction is made on a copy taken before the write and needs no scanner. For a
        // refused shape it must leave the copy unchanged, since the scanner still holds its old
        // bytes.
        Bytes applied(scanner.begin(), scanner.begin() + kSettingsBlockLength);
        ApplyDeviceSettings(&settings, applied.data());
        EXPECT_EQ(applied, Emu().SettingsBlock(kSettingsBlockLength));
    }
}

TEST_P(WriteSettingsTest, FailedReadThrowsAndWritesNothing)
{
    Emu().SetSettingsBlock(PatternBlock(1, 200, 200));
    // Scripts are used up one per request: the first two are answered normally and the third is
    // refused. A refused write would still be listed among the requests, so a count of 0 shows
    // that the failure came while reading.
    Emu().QueueScript(ReplyScript());
    Emu().QueueScript(ReplyScript());
    Emu().QueueScript(ReplyScript::WithStatus(resAddressOutOfRange));
    ScannerSettings settings = Decoded(nullptr);
    try {
        WriteDeviceSettings(&m_link->Protocol(), &settings);
        ADD_FAILURE() << "no exception";
    } catch (const test_exception& e) {
        EXPECT_EQ(e.description(), "(145) Адрес вышел из допустимого диапазона");
    }
    EXPECT_EQ(BytesWritten(), 0u);
}

// Each WriteSettingsTest case runs once per link, with the link's name as suffix. That name may
// hold only letters, digits and underscores, which gtest requires.
INSTANTIATE_TEST_SUITE_P(Links, WriteSettingsTest, testing::Values(LinkKind::Memory, LinkKind::Pty),
                         [](const auto& info) { return LinkName(info.param); });

} // namespace
