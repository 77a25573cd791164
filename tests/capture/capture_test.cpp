// Picture capture through the scanner's image interface, against the emulator's interface.
#include <gtest/gtest.h>

#include <chrono>

#include "capture_fixtures.h"
#include "core/exceptions.h"
#include "core/waits.h"
#include "images/compositor.h"
#include "images/image_capture.h"
#include "images/image_window.h"
#include "images/pattern_archive.h"
#include "resources/string_table.h"

namespace {

using emulator::Bytes;

// The steady clock is not moved by changes to the system time, so the timing bounds below stay
// meaningful.
std::int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The pattern list and the composer memory are globals that outlive a test. They are emptied
// before each test, and the memory again afterwards, so that no remembered banknote leaks into the
// next one.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_irPatterns.clear();
        ResetComposerMemory();
    }
    void TearDown() override { ResetComposerMemory(); }

    EmulatedScanner scanner;
};

// One signature with its expected outcome: resets is both the return value and whether one reset
// command is sent; when throws is set, no value is returned and resets is false.
struct SignatureCase {
    const char* signature;
    bool resets;
    bool throws;
};

TEST_F(CaptureTest, SignatureDecidesWhetherTheInterfaceIsUsable)
{
    // Three outcomes: 2 before GMI is reset, the digits 1 and 9 are refused quietly with false,
    // and a letter in front or another ending throws.
    const SignatureCase cases[] = {
        {"2GMI", true, false},
        {"1GMI", false, false},
        {"9GMI", false, false},
        {"XGMI", false, true},
        {"2GMJ", false, true},
        {"2IMG", false, true},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.signature);
        // A new scanner for each case starts the reset count at zero, so the expected count is
        // simply 1 or 0.
        EmulatedScanner s;
        // The pointer pair takes the four characters and leaves out the terminating zero.
        s.emu.SetImageSignature(Bytes(c.signature, c.signature + 4));
        if (c.throws) {
            try {
                ResetImageInterface(&s.protocol, true);
                ADD_FAILURE() << "no exception";
            } catch (const test_exception& e) {
                EXPECT_EQ(e.description(), LoadStringUtf8(30));
                EXPECT_EQ(e.description(), "Прошивка не поддерживает получение изображений");
            }
        } else {
            EXPECT_EQ(ResetImageInterface(&s.protocol, true), c.resets);
        }
        // Only a usable interface is told to reset.
        EXPECT_EQ(s.emu.ImageCommandsSeen(emulator::kImageCommandReset), c.resets ? 1 : 0);
    }
}

TEST_F(CaptureTest, UncheckedResetReadsNoSignature)
{
    // This signature throws when it is checked, so the two true results below show that passing
    // false skips the check.
    scanner.emu.SetImageSignature(Bytes{'X', 'G', 'M', 'I'});
    EXPECT_TRUE(CheckImageInterface(&scanner.protocol, false));
    EXPECT_EQ(scanner.emu.RequestCount(), 0u);
    EXPECT_TRUE(ResetImageInterface(&scanner.protocol, false));
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandReset), 1);
}

// written counts the command byte plus the parameter bytes, readBack the parameter bytes alone, so
// the two always differ by one.
struct LengthCase {
    std::uint16_t length;
    std::size_t written;
    std::size_t readBack;
};

TEST_F(CaptureTest, BlockLengthBoundsTheParameterBytes)
{
    // The data written is the block length minus 7, capped at 17: 24 gives 17, 16 gives 9, 8
    // leaves just the command byte, and 40 would give 33 but stops at 17.
    for (const LengthCase& c : {LengthCase{24, 17, 16}, LengthCase{16, 9, 8}, LengthCase{40, 17, 16}, LengthCase{8, 1, 0}}) {
        SCOPED_TRACE(c.length);
        EmulatedScanner s;
        s.emu.SetImageBlockLength(c.length);
        CaptureParams params;
        // The values 0xA0 to 0xAF are all different, so a shifted or swapped byte shows up in the
        // comparison.
        for (int i = 0; i < 16; ++i)
            params.bytes[i] = static_cast<BYTE>(0xA0 + i);
        ASSERT_TRUE(StartImageCapture(&s.protocol, &params));

        const auto writes = s.RequestsOf(emulator::kCmdWriteMemory);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(RequestAddress(writes[0]), IMAGE_COMMAND_ADDRESS);
        const Bytes written = writes[0].params();
        // The first four parameter bytes are the address; the data follows them.
        const Bytes data(written.begin() + 4, written.end());
        ASSERT_EQ(data.size(), c.written);
        EXPECT_EQ(data[0], IMAGE_COMMAND_CAPTURE);
        for (std::size_t i = 1; i < data.size(); ++i)
            EXPECT_EQ(data[i], params.bytes[i - 1]);

        // The read-back asks for exactly the parameter bytes the block holds.
        std::size_t asked = 0;
        // The counts are summed, so the test holds whether the read-back is one request or
        // several. The byte after the address is the number of bytes asked for.
        for (const emulator::Request& r : s.RequestsOf(emulator::kCmdReadMemory)) {
            if (RequestAddress(r) == IMAGE_PARAMS_ADDRESS)
                asked += r.params()[4];
        }
        EXPECT_EQ(asked, c.readBack);
        EXPECT_EQ(s.emu.ImageCommandsSeen(emulator::kImageCommandCapture), 1);
    }
}

TEST_F(CaptureTest, BlockTooShortForTheCommandFailsWithoutWriting)
{
    // The length is little-endian, so this is 7, one less than the shortest block that still holds
    // the command byte.
    ASSERT_TRUE(scanner.emu.PokeMemory(IMAGE_LENGTH_ADDRESS, Bytes{7, 0}));
    CaptureParams params;
    EXPECT_FALSE(StartImageCapture(&scanner.protocol, &params));
    EXPECT_TRUE(scanner.RequestsOf(emulator::kCmdWriteMemory).empty());
    std::vector<BYTE> picture;
    // Reading a picture refuses the short block too, not just starting a capture.
    EXPECT_FALSE(ReadCapturedPicture(&scanner.protocol, &picture));
}

TEST_F(CaptureTest, AcknowledgementWithoutPictureStatusFailsAfterTheWait)
{
    scanner.emu.SetImageBehaviour(emulator::ImageBehaviour::NeverReady);
    CaptureParams params;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartImageCapture(&scanner.protocol, &params));
    const auto ms = ElapsedMs(start);
    // The lower bound shows that the wait runs its full time before giving up; the upper one
    // allows 1500 ms for a slow machine.
    EXPECT_GE(ms, static_cast<std::int64_t>(kImageWaitTimeoutMs));
    EXPECT_LT(ms, static_cast<std::int64_t>(kImageWaitTimeoutMs) + 1500);
}

TEST_F(CaptureTest, ReadErrorEndsAWaitAtOnce)
{
    // Only reads are refused. The reset command is a write and still arrives, and with the
    // signature check off the first read to fail is the one in the wait.
    scanner.emu.SetCommandStatus(emulator::kCmdReadMemory, emulator::kStatusAddressOutOfRange);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ResetImageInterface(&scanner.protocol, false));
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandReset), 1);
}

TEST_F(CaptureTest, StopRequestEndsAWaitWithItsException)
{
    scanner.emu.SetImageBehaviour(emulator::ImageBehaviour::NeverReady);
    // The stop is posted before the call, so it is already pending when the wait begins. Without
    // it the wait would last until its timeout, because the picture never becomes ready.
    PostStopMessage(5);
    CaptureParams params;
    const auto start = std::chrono::steady_clock::now();
    try {
        StartImageCapture(&scanner.protocol, &params);
        ADD_FAILURE() << "no stop";
    } catch (const stop_exception& e) {
        EXPECT_EQ(e.param(), 5);
    }
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(CaptureTest, PictureSizeAboveTheLimitFailsBeforeAnyBlockRead)
{
    // The length read is answered as usual, the size read says 16 MiB + 1.
    scanner.emu.QueueScript(emulator::ReplyScript().ForCommand(emulator::kCmdReadMemory));
    // Scripts are used in order, so this one answers the second read. Its four data bytes 01 00 00
    // 01 give 0x01000001, which is 16777217, in either byte order.
    scanner.emu.QueueScript(
        emulator::ReplyScript::RawBytes(emulator::ShortFrame({emulator::kCmdReadMemory, 0, 0x01, 0x00, 0x00, 0x01}))
            .ForCommand(emulator::kCmdReadMemory));
    // The vector is filled beforehand to show that a failed read leaves the caller's data alone.
    std::vector<BYTE> picture{1, 2, 3};
    EXPECT_FALSE(ReadCapturedPicture(&scanner.protocol, &picture));
    EXPECT_TRUE(scanner.RequestsOf(emulator::kCmdReadBlock).empty());
    EXPECT_EQ(picture, (std::vector<BYTE>{1, 2, 3}));
}

TEST_F(CaptureTest, PictureComesFromBehindTheBlock)
{
    const Bytes jpeg = Encode(FlatGrey(64, 48, 90), "JPG");
    // The picture starts where the block ends, so its address moves with the length and a fixed
    // offset would fail here. 300 does not fit in one byte, so the high byte of the length counts
    // as well.
    for (std::uint16_t length : {24, 16, 300}) {
        SCOPED_TRACE(length);
        EmulatedScanner s;
        s.emu.SetImageBlockLength(length);
        s.emu.SetPicture(jpeg);
        std::vector<BYTE> picture;
        ASSERT_TRUE(ReadCapturedPicture(&s.protocol, &picture));
        EXPECT_EQ(picture, std::vector<BYTE>(jpeg.begin(), jpeg.end()));
    }
    // An empty picture reads nothing.
    scanner.emu.SetPicture({});
    // Success with an empty picture has to clear the old content, unlike a failure, which keeps
    // it.
    std::vector<BYTE> picture{1};
    ASSERT_TRUE(ReadCapturedPicture(&scanner.protocol, &picture));
    EXPECT_TRUE(picture.empty());
    EXPECT_TRUE(scanner.RequestsOf(emulator::kCmdReadBlock).empty());
}

// ---------------------------------------------------------------- the window's passes

class AcquireTest : public CaptureTest {
protected:
    // This override replaces the base version, so it must call it to get the globals cleared.
    void SetUp() override
    {
        CaptureTest::SetUp();
        scanner.emu.SetPicture(Encode(GreyRamp(320, 240, 40, 200), "JPG"));
    }
    // Without arguments the pass runs as if no banknote were known.
    bool Acquire(const std::string& denomination = "", const std::string& year = "", const std::string& number = "")
    {
        return window.AcquireImage(denomination, year, number, 'F', 'S');
    }

    // As a member of the derived class, the window is built after the scanner and destroyed before
    // it, so the protocol it is given outlives it.
    CImageTestDlg window{&scanner.protocol, "Инфракрасное изображение"};
};

TEST_F(AcquireTest, FirstPassOnlyResetsThenTheNextIsTheFirstFrame)
{
    // A banknote remembered from before: a first frame forgets it, a later frame keeps it.
    QImage seeded;
    const Bytes jpeg = Encode(FlatGrey(32, 32, 100), "JPG");
    // Composing directly, without the window, fills the memory with the year 2001 while the window
    // has not run a pass yet.
    ASSERT_TRUE(ComposeIrImage(&seeded, jpeg.data(), jpeg.size(), "5000", "2001", "123", 'F', 'S', false));
    ASSERT_EQ(GetComposerMemory().lastYear, "2001");
    ASSERT_EQ(window.m_nCaptureState, CaptureState::NeedsReset);

    // The resetting pass returns true although it takes no picture. The 1997 banknote handed to it
    // is ignored, which is why the year is still 2001 below.
    EXPECT_TRUE(Acquire("1000", "1997", "456"));
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandReset), 1);
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandCapture), 0);
    EXPECT_EQ(window.m_nCaptureState, CaptureState::FirstFrameNext);
    EXPECT_EQ(GetComposerMemory().lastYear, "2001"); // nothing composed
    const QImage& blank = window.Viewer().Picture();
    EXPECT_EQ(blank.size(), QSize(640, 480));
    // The mask drops the alpha byte, so only the colour of the centre pixel has to be black.
    EXPECT_EQ(blank.pixel(320, 240) & 0xFFFFFF, 0u);

    // No banknote is passed, so an empty year can only mean that the old one was dropped;
    // otherwise 2001 would still be there.
    EXPECT_TRUE(Acquire());
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandCapture), 1);
    EXPECT_EQ(window.m_nCaptureState, CaptureState::Running);
    EXPECT_EQ(GetComposerMemory().lastYear, ""); // the first frame dropped the old banknote
    EXPECT_EQ(window.Viewer().Picture().size(), QSize(320, 240));

    EXPECT_TRUE(Acquire("1000", "1997", "456"));
    // This pass brings no banknote either, but as a later frame it keeps 1997 and raises the frame
    // count to 2.
    EXPECT_TRUE(Acquire());
    EXPECT_EQ(GetComposerMemory().lastYear, "1997"); // no longer a first frame
    EXPECT_EQ(GetComposerMemory().infoFrames, 2);
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandCapture), 3);
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandReset), 1);
}

TEST_F(AcquireTest, PictureThatCannotBeShownKeepsThePreviousOne)
{
    // Starting in the running state skips the resetting pass, so the first call already captures.
    window.m_nCaptureState = CaptureState::Running;
    ASSERT_TRUE(Acquire());
    const QImage shown = window.Viewer().Picture();
    ASSERT_FALSE(shown.isNull());

    QImage colour(8, 8, QImage::Format_RGB32);
    colour.fill(Qt::red);
    // Empty, undecodable, and a colour picture (more than 8 bits per pixel).
    for (const Bytes& picture : {Bytes{}, Bytes{'n', 'o', 't'}, Encode(colour, "JPG")}) {
        scanner.emu.SetPicture(picture);
        // A picture that cannot be shown is not an error: the pass still returns true, and just
        // the display stays as it was.
        EXPECT_TRUE(Acquire());
        EXPECT_EQ(window.Viewer().Picture(), shown);
    }
    // One capture for the good picture and three for the bad ones: a rejected picture does not
    // stop the next request.
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandCapture), 4);
}

TEST_F(AcquireTest, FailedTransferEndsThePassWithFalse)
{
    window.m_nCaptureState = CaptureState::Running;
    scanner.emu.SetCommandStatus(emulator::kCmdReadBlock, emulator::kStatusBadBlockSize);
    EXPECT_FALSE(Acquire());
    // The block read is restored first, so the second failure can come only from the refused
    // write.
    scanner.emu.SetCommandStatus(emulator::kCmdReadBlock, 0);
    scanner.emu.SetCommandStatus(emulator::kCmdWriteMemory, emulator::kStatusAddressOutOfRange);
    EXPECT_FALSE(Acquire());
}

TEST_F(AcquireTest, InterfaceProblemsOnTheResettingPass)
{
    scanner.emu.SetImageSignature(Bytes{'1', 'G', 'M', 'I'});
    EXPECT_TRUE(Acquire()); // the reset failed; no picture, no error
    // The state stays at NeedsReset, so the next pass tries again. The second half relies on this:
    // only a resetting pass checks the signature and can throw.
    EXPECT_EQ(window.m_nCaptureState, CaptureState::NeedsReset);

    scanner.emu.SetImageSignature(Bytes{'X', 'G', 'M', 'I'});
    EXPECT_THROW(Acquire(), test_exception);
    EXPECT_EQ(window.m_nCaptureState, CaptureState::NeedsReset);
    EXPECT_EQ(scanner.emu.ImageCommandsSeen(emulator::kImageCommandReset), 0);
}

TEST_F(CaptureTest, RegistrationWindowSendsItsParameterBlock)
{
    scanner.emu.SetPicture(Encode(FlatGrey(16, 16, 50), "JPG"));
    CCleannessDlg window(&scanner.protocol, "Инфракрасное изображение");
    // These two bytes go to indexes 10 and 11 of the parameter block, where the expected bytes
    // below hold 0x01 and 0x28.
    window.m_nParamByte10 = kIdentifyInfo[2];
    window.m_nParamByte11 = kIdentifyInfo[3];
    window.m_nCaptureState = CaptureState::Running;
    ASSERT_TRUE(window.AcquireImage("", "", "", 'F', 'S'));
    const Bytes expected{0x19, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x01, 0x28, 0, 0, 0, 0};
    EXPECT_EQ(scanner.emu.ImageParams(), expected);
    const auto writes = scanner.RequestsOf(emulator::kCmdWriteMemory);
    ASSERT_EQ(writes.size(), 1u);
    const Bytes written = writes[0].params();
    // Skipping five bytes passes the four address bytes and the command byte, leaving the 16
    // parameters as they were sent, not just as the emulator stored them.
    EXPECT_EQ(Bytes(written.begin() + 5, written.end()), expected);
}

} // namespace
