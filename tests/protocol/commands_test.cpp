// Scanner commands: text stream, identify, speed change, result texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/exceptions.h"
#include "resources/string_table.h"
#include "scanner_link.h"

using emulator::Bytes;
using emulator::ReplyScript;

namespace {

// Plays the host side of the scanner protocol against an emulated scanner and checks return codes,
// kept text and thrown messages. CommandTest builds a fresh link for each test: replies are
// scripted through Emu(), calls go through Protocol(), and the requests the emulator recorded show
// what was really sent. The stream sequence number is a global that outlives each link, so tests
// save it first and compare relative to that value. The resync handler is global as well and has
// to be cleared by the test that sets it.
std::string ThrownText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const test_exception& e) {
        return e.description();
    }
    return "<nothing thrown>";
}

// Builds a stream reply by hand so that its header can disagree with its content. The payload is
// 130 bytes: command, a zero as in a successful reply, sequence, more, count, then room for 125
// bytes of text. The copy is unchecked, so text must not exceed 125 bytes; count is taken as given
// and may differ from the text length.
Bytes StreamFrame(BYTE sequence, BYTE more, BYTE count, const std::string& text = {})
{
    Bytes payload(2 + 128, 0);
    payload[0] = cmdReadStream;
    payload[2] = sequence;
    payload[3] = more;
    payload[4] = count;
    std::copy(text.begin(), text.end(), payload.begin() + 5);
    return emulator::ShortFrame(payload);
}

class CommandTest : public testing::TestWithParam<LinkKind> {
protected:
    void SetUp() override { m_link = MakeScannerLink(GetParam()); }
    emulator::ScannerEmulator& Emu() { return m_link->Emulator(); }
    CScannerProtocol& Protocol() { return m_link->Protocol(); }
    std::unique_ptr<ScannerLink> m_link;
};

TEST_P(CommandTest, StreamTakesPiecesWhileTheScannerHasMore)
{
    // 125 bytes fill one piece, so the 23 bytes of the second string need another request: 148
    // bytes in two pieces.
    const std::string first(125, 'a');
    const std::string second = "100_2004,F,S,AA1234567(";
    Emu().QueueText(first + second);
    const BYTE before = g_streamSequence;
    std::vector<BYTE> text;
    // Starts as true so that the false checked below must have been written by the call.
    bool moreWaiting = true;
    ASSERT_EQ(Protocol().ReadStream(&text, &moreWaiting), resOk);
    EXPECT_EQ(std::string(text.begin(), text.end()), first + second);
    EXPECT_FALSE(moreWaiting);
    // The sum is an int while the sequence is one byte, so the cast makes the expectation wrap
    // too: from 255 it is 1, not 257.
    EXPECT_EQ(g_streamSequence, static_cast<BYTE>(before + 2));
    const auto requests = Emu().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].params(), Bytes{before});
    // The number moves on after each piece within one call, not once at the end.
    EXPECT_EQ(requests[1].params(), Bytes{static_cast<BYTE>(before + 1)});
}

// No text is a success, not an error. As the number stays, the next call asks for the same piece
// again.
TEST_P(CommandTest, EmptyStreamAppendsNothingAndKeepsTheSequence)
{
    const BYTE before = g_streamSequence;
    std::vector<BYTE> text;
    EXPECT_EQ(Protocol().ReadStream(&text), resOk);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(g_streamSequence, before);
}

// The reply is a well-formed frame with five bytes of text, and only its sequence is one too high.
// The text must be dropped and the number kept, or a piece would be lost.
TEST_P(CommandTest, MismatchedSequenceEchoIsBusy)
{
    const BYTE before = g_streamSequence;
    Emu().QueueScript(ReplyScript::RawBytes(StreamFrame(static_cast<BYTE>(before + 1), 0, 5, "hello")));
    std::vector<BYTE> text;
    EXPECT_EQ(Protocol().ReadStream(&text), resBusy);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(g_streamSequence, before);
}

// A failing call can still deliver text: the first piece was accepted and its number used up, so
// the caller must handle the vector's content even when the result is an error.
TEST_P(CommandTest, LaterPieceFailingKeepsEarlierText)
{
    const BYTE before = g_streamSequence;
    Emu().QueueScript(ReplyScript::RawBytes(StreamFrame(before, 2, 3, "abc")));
    Emu().QueueScript(ReplyScript::WithStatus(resUnsupportedInMode));
    std::vector<BYTE> text;
    EXPECT_EQ(Protocol().ReadStream(&text), resUnsupportedInMode);
    EXPECT_EQ(std::string(text.begin(), text.end()), "abc");
    EXPECT_EQ(g_streamSequence, static_cast<BYTE>(before + 1));
}

// A scanner that always says more: each call takes a bounded number of pieces and returns,
// the next call going on where it stopped, so no caller is held and nothing piles up.
TEST_P(CommandTest, EndlessStreamIsTakenABoundedNumberOfPiecesPerCall)
{
    Emu().SetEndlessStream(true);
    for (int call = 0; call < 3; ++call) {
        // Taken anew in each round, because the previous call has already moved the sequence on.
        const BYTE before = g_streamSequence;
        std::vector<BYTE> text;
        // Starts as false, the opposite of what the call must report.
        bool moreWaiting = false;
        ASSERT_EQ(Protocol().ReadStream(&text, &moreWaiting), resOk);
        EXPECT_EQ(text.size(), static_cast<std::size_t>(kMaxStreamPiecesPerCall * kMaxStreamPiece));
        EXPECT_TRUE(moreWaiting);
        EXPECT_EQ(g_streamSequence, static_cast<BYTE>(before + kMaxStreamPiecesPerCall));
    }
}

TEST_P(CommandTest, PieceCountBeyond125IsRefused)
{
    const BYTE before = g_streamSequence;
    // The frame has its full size and the right sequence, so the count of 126, one more than the
    // text area holds, is the only reason to refuse it.
    Emu().QueueScript(ReplyScript::RawBytes(StreamFrame(before, 0, 126, std::string(125, 'x'))));
    std::vector<BYTE> text;
    EXPECT_EQ(Protocol().ReadStream(&text), resBadReplyLength);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(g_streamSequence, before);
}

// The result points at the constant block itself, so callers neither free it nor learn the
// connected model from it. The reply still matters for its status: an error status throws.
TEST_P(CommandTest, IdentifyReturnsTheFixedInfoWhateverTheReply)
{
    Emu().SetFirmware(1, 2);
    Emu().SetIdentifyExtra(0x77, 0x66);
    Emu().SetModel(99);
    const BYTE* info = Protocol().Identify();
    EXPECT_EQ(info, kIdentifyInfo);
    EXPECT_EQ(Bytes(info, info + 4), (Bytes{0x08, 0x32, 0x01, 0x28}));
    Emu().QueueScript(ReplyScript::WithStatus(resUnsupportedInMode));
    EXPECT_EQ(ThrownText([&] { Protocol().Identify(); }), "(115) Команда не поддерживается в данном режиме");
}

TEST_P(CommandTest, SpeedChangeSwitchesTheScanner)
{
    // The change only sends a write when the speeds differ, so the starting index must not be 6.
    ASSERT_EQ(Emu().SpeedIndex(), 2);
    EXPECT_NO_THROW(SetDeviceSpeed(&Protocol(), 6));
    EXPECT_EQ(Emu().SpeedIndex(), 6);
    // read, write, probe, read again
    const auto requests = Emu().Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].payload, Bytes{cmdLinkSpeed});
    // A speed request without a parameter reads the index; with one parameter byte it sets it.
    EXPECT_EQ(requests[1].payload, (Bytes{cmdLinkSpeed, 6}));
    EXPECT_EQ(requests[2].payload, (Bytes{cmdIdentify, 0}));
    EXPECT_EQ(requests[3].payload, Bytes{cmdLinkSpeed});

    // Already at the speed: only the read.
    Emu().ClearRequests();
    EXPECT_NO_THROW(SetDeviceSpeed(&Protocol(), 6));
    EXPECT_EQ(Emu().RequestCount(), 1u);
}

// An unsupported read is taken as index 4. Asking for 4 therefore ends after that one read, while
// asking for 6 goes on to a write, which is refused without an exception and without a probe.
TEST_P(CommandTest, ScannerWithoutTheSpeedCommandKeepsItsSpeed)
{
    Emu().SetCommandStatus(cmdLinkSpeed, resUnsupported);
    EXPECT_NO_THROW(SetDeviceSpeed(&Protocol(), 4)); // counts as already at 4
    EXPECT_EQ(Emu().RequestCount(), 1u);
    EXPECT_NO_THROW(SetDeviceSpeed(&Protocol(), 6)); // the write is refused with 8
    // The count runs on from the first call: 1 read, then 1 read and 1 write, makes 3.
    EXPECT_EQ(Emu().RequestCount(), 3u);
    EXPECT_EQ(Emu().SpeedIndex(), 2);
}

// All cases share one emulator. Later ones put the index back to 2, since a scanner already at 6
// would end the call after the first read.
TEST_P(CommandTest, SpeedChangeFailuresThrow)
{
    Emu().QueueScript(ReplyScript::WithStatus(resBadParameters).ForCommand(cmdLinkSpeed));
    EXPECT_EQ(ThrownText([&] { SetDeviceSpeed(&Protocol(), 6); }), "(4) Некорректные параметры в команде");

    // The scanner reports another speed after the change.
    Emu().SetSpeedIndex(2);
    // Two plain scripts let the first read and the write pass normally. The third answers the
    // second read with index 3 instead of 6. The probe in between uses none of them, as they are
    // bound to the speed command.
    Emu().QueueScript(ReplyScript().ForCommand(cmdLinkSpeed));
    Emu().QueueScript(ReplyScript().ForCommand(cmdLinkSpeed));
    Emu().QueueScript(ReplyScript::RawBytes(emulator::ShortFrame({cmdLinkSpeed, 0, 3})).ForCommand(cmdLinkSpeed));
    EXPECT_EQ(ThrownText([&] { SetDeviceSpeed(&Protocol(), 6); }), LoadStringUtf8(53));
    EXPECT_EQ(LoadStringUtf8(53), "Ошибка смены скорости");

    // Nobody answers after the change.
    Emu().SetSpeedIndex(2);
    // Bound to the probe, so the read and the write before it are answered as usual.
    Emu().QueueScript(ReplyScript::Silent().ForCommand(cmdIdentify));
    EXPECT_EQ(ThrownText([&] { SetDeviceSpeed(&Protocol(), 6); }), "(-1) Нет связи");

    // An error status to the probe.
    Emu().SetSpeedIndex(2);
    Emu().QueueScript(ReplyScript::WithStatus(resBadParameters).ForCommand(cmdIdentify));
    EXPECT_EQ(ThrownText([&] { SetDeviceSpeed(&Protocol(), 6); }), "(4) Некорректные параметры в команде");
}

INSTANTIATE_TEST_SUITE_P(Links, CommandTest, testing::Values(LinkKind::Memory, LinkKind::Pty),
                         [](const auto& info) { return LinkName(info.param); });

TEST(ResyncDevice, SerialPortHandlerDecidesForItsDevices)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    link->Emulator().SetSilent(true);
    const BYTE index = 6;
    EXPECT_FALSE(ResyncDevice(&link->Protocol(), &index, 1));

    // A lambda without captures can use a static local but not an ordinary one. The pointer is
    // assigned separately because a static initializer runs only once, and a repeated run of the
    // test would keep the old device.
    static CBasicDevice* s_portDevice = nullptr;
    s_portDevice = link->Device();
    SetComResyncHandler([](CBasicDevice* device, const BYTE*, int) -> std::optional<bool> {
        if (device == s_portDevice)
            return true;
        // An empty optional means the handler has no say about this device.
        return std::nullopt;
    });
    EXPECT_TRUE(ResyncDevice(&link->Protocol(), &index, 1));
    EXPECT_EQ(link->Emulator().RequestCount(), 1u); // only the probe before the handler

    auto other = MakeScannerLink(LinkKind::Memory);
    EXPECT_TRUE(ResyncDevice(&other->Protocol(), &index, 1)); // probed, answered
    EXPECT_EQ(other->Emulator().RequestCount(), 1u);
    // The handler would otherwise stay installed for later tests, comparing against a device that
    // is destroyed with this link.
    SetComResyncHandler(nullptr);
}

TEST(DeviceResultText, EveryCodeHasItsText)
{
    // Codes without a text of their own, such as 1, 3 and 255, share the unknown-error text but
    // still throw with their number; only 0 does not throw.
    const std::pair<int, const char*> table[] = {
        {-11, "Неизвестная ошибка"},
        {-10, "Неизвестная ошибка"},
        {-2, "Неверная длина ответа"},
        {-1, "Нет связи"},
        {0, "Ошибок нет"},
        {1, "Неизвестная ошибка"},
        {2, "Команда не может быть выполнена в данный момент"},
        {3, "Неизвестная ошибка"},
        {4, "Некорректные параметры в команде"},
        {8, "Команда не поддерживается"},
        {115, "Команда не поддерживается в данном режиме"},
        {144, "Неправильный размер блока"},
        {145, "Адрес вышел из допустимого диапазона"},
        {146, "Ошибка выравнивания блока"},
        {147, "Ошибка записи во флеш-память"},
        {255, "Неизвестная ошибка"},
        {-3, "Неизвестная ошибка"},
    };
    for (const auto& [code, text] : table) {
        EXPECT_STREQ(GetDeviceResultText(code), text) << code;
        if (code == 0) {
            EXPECT_NO_THROW(ThrowIfDeviceError(code));
        } else {
            // The init-capture copies the code, because before C++20 a lambda cannot capture a
            // structured binding directly.
            EXPECT_EQ(ThrownText([code = code] { ThrowIfDeviceError(code); }),
                      "(" + std::to_string(code) + ") " + text);
        }
    }
}

} // namespace
