// Cutting scanner text into lines, and the firmware check.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/message_box.h"
#include "shell/stream_lines.h"
#include "shell/wt_manager.h"
#include "support/message_recorder.h"
#include "support/scanner_texts.h"

namespace {

// The result counts the copy plus its terminator: 24 text bytes and one "(" give 25. Without a
// terminator the count is still one more than the copy, so 9 bytes give 10, one past len. Nothing
// copied gives 0, whether a terminator came first or len was 0.
TEST(ExtractLineTest, CopiesUpToTheTerminatorAndCountsItsPlace)
{
    struct Case {
        const char* name;
        std::string src;
        std::size_t len;
        int result;
        std::string copied;
    };
    const Case cases[] = {
        {"a line and its terminator", "1000RUB_1997_F_S,1234567(rest", 30, 25, "1000RUB_1997_F_S,1234567"},
        {"no terminator: the piece, counted one more", "100RUB_19", 9, 10, "100RUB_19"},
        {"len ends the copy before the terminator", "abcdef(", 3, 4, "abc"},
        {"a terminator first: nothing", "(abc(", 5, 0, ""},
        {"len 0", "abc(", 0, 0, ""},
        {"carriage return is no terminator by default", "ab\rcd(", 6, 6, "ab\rcd"},
    };
    for (const Case& c : cases) {
        char dst[64];
        // A filler other than zero makes a terminating zero visible if one were written after the
        // copy.
        std::memset(dst, 0x55, sizeof dst);
        // The first row's text is 29 bytes with a len of 30, so its bound reaches into the padding
        // added below and stays inside the string.
        std::string src = c.src;
        src += std::string(16, 'Z'); // bytes past len that must never be read into dst
        EXPECT_EQ(ExtractLine(src.data(), dst, c.len), c.result) << c.name;
        // dst holds no terminating zero, so the comparison takes its length from the expected
        // copy.
        EXPECT_EQ(std::string(dst, c.copied.size()), c.copied) << c.name;
        // Nothing is appended: the byte after the copy is untouched.
        EXPECT_EQ(dst[c.copied.size()], 0x55) << c.name;
    }
    char dst[4] = {};
    EXPECT_EQ(ExtractLine(nullptr, dst, 3), 0);
    EXPECT_EQ(ExtractLine("abc", nullptr, 3), 0);
}

// Goes by the string's length, so a zero byte inside the text is carried over too.
std::vector<BYTE> BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The block handed out in pieces of the lengths, taken in turn; the last piece's flag ends the
// block, or (endedByEmptyReply) it says more and a reply with no text ends the block. Then the
// next block, whole. The lines the cutter gives for both.
std::vector<std::string> CutInPieces(const std::string& block, const std::vector<int>& lengths, bool endedByEmptyReply,
                                     const std::string& next)
{
    // One cutter serves both blocks, so a held start or a drop that outlives the first block shows
    // up in the lines of the next.
    StreamLineCutter cutter;
    std::vector<std::string> lines;
    const auto take = [&](const std::string& piece, bool more) {
        for (std::string& line : cutter.Take(BytesOf(piece), more))
            lines.push_back(std::move(line));
    };
    std::size_t position = 0;
    // lengths must not be empty, and its entries must be above zero: a length of 0 would leave
    // position where it is and the loop would not end.
    for (std::size_t i = 0; position < block.size(); ++i) {
        const std::size_t length = static_cast<std::size_t>(lengths[i % lengths.size()]);
        // substr shortens the last piece to what is left: a block of 60 bytes with lengths {25}
        // goes out as 25, 25 and 10.
        const std::string piece = block.substr(position, length);
        position += piece.size();
        // position already counts this piece, so the comparison turns false exactly on the last
        // one. With endedByEmptyReply the flag stays true and the empty piece after the loop
        // closes the block.
        take(piece, position < block.size() || endedByEmptyReply);
    }
    if (endedByEmptyReply)
        take("", false);
    take(next, false);
    return lines;
}

// However the scanner cuts a block into pieces, the lines are those of the whole block.
TEST(StreamLineCutterTest, CutsEachBlockAsAWholeWhereverItsPiecesEnd)
{
    const std::string t0 = ScannerText(25, 1);
    const std::string t1 = ScannerText(24, 2);
    const std::string t2 = ScannerText(27, 3);
    // Two text sizes keep the terminators from falling at one regular stride, which a fixed piece
    // length could keep missing.
    std::string many; // ten texts: over two full pieces
    for (int i = 0; i < 10; ++i)
        many += ScannerText(i % 3 == 0 ? 27 : 25, 10 + i) + "(";
    struct Case {
        const char* name;
        std::string block;
    };
    // An empty line makes the cutter drop the rest of its block, so the rows with "((" check that
    // a drop survives the end of a piece. The lines of 511 and 512 bytes sit at the line buffer's
    // bound; those of 530, 600 and 700 lie past it.
    const Case cases[] = {
        {"two terminators after the first text", t0 + "((" + t1 + "(" + t2 + "("},
        {"two terminators after the second text", t0 + "(" + t1 + "((" + t2 + "("},
        {"a terminator at the block's start", "(" + t0 + "(" + t1 + "("},
        {"only a terminator", "("},
        {"an unparsable line", t0 + "(1000RUB_19(" + t1 + "("},
        {"a digit before a text", "9" + t0 + "(" + t1 + "("},
        {"a line longer than the line buffer", std::string(600, '7') + "(" + t0 + "("},
        {"lines at the line buffer's bound",
         std::string(511, 'B') + "(" + t0 + "(" + std::string(512, 'A') + "(" + t1 + "("},
        {"an over-long line, then an empty line", std::string(530, '7') + "((" + t0 + "("},
        {"an over-long last line without a terminator", t0 + "(" + std::string(700, 'x')},
        {"an unterminated last text", t0 + "(" + t1},
        {"a zero byte inside a line", t0 + std::string(1, '\0') + "xyz(" + t1 + "("},
        {"a block ending in an empty line", t0 + "(("},
        {"a block longer than one piece", many},
        {"an empty line deep in a long block", many + "(" + many},
        {"an unfinished text before the empty line", many + t0.substr(0, 9) + "((" + t1 + "("},
    };
    // Every fixed length, then mixed ones: lengths around a text's (24 to 27), the two extremes
    // in turn, and drawn ones.
    std::vector<std::vector<int>> splits;
    // Length 1 ends a piece after every byte, so even the two characters of "((" arrive apart.
    for (int length = 1; length <= 125; ++length)
        splits.push_back({length});
    splits.push_back({1, 7, 24, 26, 27, 50});
    // The order matters: {125, 1} hands out a block of up to 125 bytes whole, while {1, 125} cuts
    // it after its first byte.
    splits.push_back({125, 1});
    splits.push_back({1, 125});
    splits.push_back({3, 1, 4, 1, 5, 9, 2, 6});
    // The fixed seed gives the same engine output on each run, so a failing split can be met
    // again.
    std::mt19937 draw(20261218);
    std::uniform_int_distribution<int> anyLength(1, 125);
    // Odd rounds draw from 1 to 125. Even rounds fold the draw into 1 to 30, so that a text is
    // often cut more than once: a draw of 125 becomes 1 + 125 % 30 = 6.
    for (int i = 0; i < 40; ++i) {
        std::vector<int> lengths(8);
        for (int& length : lengths)
            length = i % 2 ? anyLength(draw) : 1 + anyLength(draw) % 30;
        splits.push_back(lengths);
    }

    const std::string next = t2 + "(";
    for (const Case& c : cases) {
        std::vector<std::string> expected = LinesOfBlock(c.block);
        // t2 comes from the block after the case's own, and must appear whole whatever state the
        // case ended in.
        expected.push_back(t2);
        // 125 + 4 + 40 = 169 splits with two endings make 338 runs for each row. ASSERT stops at
        // the first mismatch, where EXPECT could repeat one failure hundreds of times.
        for (const std::vector<int>& lengths : splits)
            for (bool endedByEmptyReply : {false, true})
                ASSERT_EQ(CutInPieces(c.block, lengths, endedByEmptyReply, next), expected)
                    << c.name << ", pieces of " << ::testing::PrintToString(lengths)
                    << (endedByEmptyReply ? ", ended by a reply with no text" : "");
    }
}

// The rule the whole block is cut by, on the rows it decides.
TEST(StreamLineCutterTest, WholeBlockRuleRecordsWhatTheBlockHolds)
{
    const std::string t0 = ScannerText(25, 1);
    const std::string t1 = ScannerText(24, 2);
    const std::string t2 = ScannerText(27, 3);
    // The second terminator makes an empty line, and t1 and t2 are lost behind it although both
    // are well formed.
    EXPECT_EQ(BanknoteTextsOf(LinesOfBlock(t0 + "((" + t1 + "(" + t2 + "(")), std::vector<std::string>({t0}));
    EXPECT_EQ(BanknoteTextsOf(LinesOfBlock(t0 + "(" + t1 + "((" + t2 + "(")), std::vector<std::string>({t0, t1}));
    // A terminator at the very start is already an empty line, so the whole block goes.
    EXPECT_EQ(BanknoteTextsOf(LinesOfBlock("(" + t0 + "(" + t1 + "(")), std::vector<std::string>());
    // A line that is no banknote text costs only itself: "9" spoils t0, and t1 is still recorded.
    // Only the empty line ends the block's recording.
    EXPECT_EQ(BanknoteTextsOf(LinesOfBlock("9" + t0 + "(" + t1 + "(")), std::vector<std::string>({t1}));
}

// Across the end of a connection and a start of the program, a held start of a text is joined only
// into a banknote text; within the new block, what came is joined whatever it makes.
TEST(StreamLineCutterTest, StartThatWaitedAcrossIsJoinedOnlyIntoABanknoteText)
{
    const std::string t0 = ScannerText(25, 1);
    const std::string t1 = ScannerText(24, 2);
    const std::string t2 = ScannerText(27, 3);
    // start and rest make t0 again when joined; start alone is no banknote text.
    const std::string start = t0.substr(0, 10);
    const std::string rest = t0.substr(10);
    enum class Step { Piece, LastPiece, EmptyReply, ConnectionEnds, ProgramStarts };
    struct Action {
        Step step;
        // Read for the two piece steps and for ProgramStarts; the other steps leave it unused.
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Action> actions;
        std::vector<std::string> lines;
    };
    // In the second row the held start meets "((": the first terminator would complete only the
    // start, which is no banknote text, so both go. The second terminator is then an empty line,
    // and t1 is dropped with the block. With a single "(" after a start kept by the program
    // before, t1 survives.
    const Case cases[] = {
        {"a lost reply, then the rest of the text",
         {{Step::Piece, "x(" + start}, {Step::ConnectionEnds, ""}, {Step::LastPiece, rest + "(" + t1 + "("}},
         {"x", t0, t1}},
        {"a lost reply, then a new stream: the start goes with its terminator",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::LastPiece, "((" + t1 + "("}},
         {}},
        {"a lost reply, then a new stream without a terminator first",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::LastPiece, t1 + "(" + t2 + "("}},
         {t1, t2}},
        {"a lost reply, then a new block ending without a terminator",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::LastPiece, t1}},
         {t1}},
        {"a lost reply, then a new block that a reply with no text ends",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::Piece, t1}, {Step::EmptyReply, ""}},
         {t1}},
        {"a join is a banknote text up to its first zero byte",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::LastPiece, rest + std::string(1, '\0') + "zz("}},
         {t0}},
        {"the new block's first piece is joined whatever it makes",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::Piece, "9"}, {Step::LastPiece, t1 + "("}},
         {"9" + t1}},
        {"a start kept by the program before",
         {{Step::ProgramStarts, start}, {Step::LastPiece, rest + "(" + t1 + "("}},
         {t0, t1}},
        {"a start kept by the program before, then a new stream",
         {{Step::ProgramStarts, start}, {Step::LastPiece, "(" + t1 + "("}},
         {t1}},
        {"a start over-long for the line buffer stays dropped",
         {{Step::Piece, std::string(600, '7')}, {Step::ConnectionEnds, ""}, {Step::LastPiece, "123(" + t1 + "("}},
         {t1}},
        {"a drop in progress ends with the connection",
         {{Step::Piece, t0 + "((" + t2.substr(0, 5)}, {Step::ConnectionEnds, ""}, {Step::LastPiece, t1 + "("}},
         {t0, t1}},
        {"a reply with no text ends the block: its held line is the last",
         {{Step::Piece, t0 + "(" + t1}, {Step::EmptyReply, ""}, {Step::LastPiece, t2 + "("}},
         {t0, t1, t2}},
        {"a reply with no text ends a drop",
         {{Step::Piece, t0 + "((" + t1}, {Step::EmptyReply, ""}, {Step::LastPiece, t2 + "("}},
         {t0, t2}},
        {"a reply with no text leaves a start that waited across",
         {{Step::Piece, start}, {Step::ConnectionEnds, ""}, {Step::EmptyReply, ""}, {Step::LastPiece, rest + "("}},
         {t0}},
    };
    for (const Case& c : cases) {
        // A new cutter for each row keeps held bytes and drops from reaching the next one.
        StreamLineCutter cutter;
        std::vector<std::string> lines;
        for (const Action& a : c.actions) {
            std::vector<std::string> taken;
            switch (a.step) {
            case Step::Piece:
                taken = cutter.Take(BytesOf(a.bytes), true);
                break;
            case Step::LastPiece:
                taken = cutter.Take(BytesOf(a.bytes), false);
                break;
            case Step::EmptyReply:
                // No bytes and no more to come: this closes an open block, but a start that waited
                // across a connection stays held.
                taken = cutter.Take({}, false);
                break;
            case Step::ConnectionEnds:
                // Gives no lines, so taken stays empty here, as it does for Hold.
                cutter.EndConnection();
                break;
            case Step::ProgramStarts:
                // Puts the bytes in as a start that waited across, without a connection having
                // ended in this cutter.
                cutter.Hold(BytesOf(a.bytes));
                break;
            }
            lines.insert(lines.end(), taken.begin(), taken.end());
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        // The rows finish with a last piece or an empty reply, so the block is closed and no bytes
        // or drop may be left for a later one.
        EXPECT_TRUE(cutter.Held().empty()) << c.name;
        EXPECT_FALSE(cutter.BlockOpen() || cutter.Dropping()) << c.name;
    }
}

// The high byte is the major number and the low byte the minor: 0x06EF is 6.239. 0x05FF has a
// minor of 255 and is still refused, and 0x0700 has a minor of 0 and is accepted, so the two bytes
// cannot be judged separately.
TEST(CheckFirmwareVersionTest, AcceptsFrom6_239AndNamesBothVersionsOtherwise)
{
    struct Case {
        std::uint16_t version;
        bool accepted;
        // Null for accepted versions; the loop moves on before it would be added to the expected
        // text.
        const char* found;
    };
    const Case cases[] = {
        {0x06EF, true, nullptr}, {0x0700, true, nullptr}, {0xFFFF, true, nullptr},
        {0x06EE, false, "6.238"}, {0x05FF, false, "5.255"}, {0x0000, false, "0.0"},
    };
    for (const Case& c : cases) {
        MessageRecorder messages;
        EXPECT_EQ(CheckFirmwareVersion(c.version), c.accepted) << c.version;
        if (c.accepted) {
            EXPECT_TRUE(messages.Messages().empty()) << c.version;
            continue;
        }
        // ASSERT, because the next line indexes the first message and needs it to exist.
        ASSERT_EQ(messages.Messages().size(), 1u) << c.version;
        const MessageBoxRequest& m = messages.Messages()[0];
        EXPECT_EQ(m.text, std::string("Для корректной работы Леджербокса необходимо обновить прошивку сканера до версии "
                                      "6.239 (текущая версия ")
                      + c.found + "). ");
        EXPECT_EQ(m.caption, "Внимание");
        EXPECT_EQ(m.flags, unsigned {MB_ICONERROR});
    }
}

} // namespace
