// The infrared image window, offscreen: size, maximised showing, resizing, closing keys and
// the link speed it switches.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "capture_fixtures.h"
#include "core/ini_file.h"
#include "core/message_box.h"
#include "images/image_window.h"
#include "resources/string_table.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// Serves two roles in these tests: the normal size when the profile holds none, and the floor that
// later resizes cannot go below.
constexpr QSize kTemplateSize(kImageWindowTemplateWidth, kImageWindowTemplateHeight);

// Gives a test its own profile path in a fresh temporary folder, so sizes saved by one test cannot
// reach the next. The windows are locals of the test bodies and so are destroyed before the
// scanner whose protocol they point to.
class ImageWindowTest : public ::testing::Test {
protected:
    void SetUp() override { SetProfilePath((dir / "ledgerbox.ini").string()); }
    void TearDown() override { SetProfilePath(""); }

    // The default of -1 marks a key that is absent, which no saved width or height can equal.
    static int Key(const char* key) { return GetProfileInt(kTestsSection, key, -1); }
    // Delivers the queued show, resize and window state events; geometry is compared after this.
    static void Settle() { QApplication::processEvents(); }

    TempDir dir;
    MessageRecorder recorder;
    EmulatedScanner scanner;
};

TEST_F(ImageWindowTest, FirstCreationKeepsTemplateSizeAndShowsMaximised)
{
    CCleannessDlg window(&scanner.protocol, "Инфракрасное изображение со сканера Kiv X");
    ASSERT_TRUE(window.Create());
    Settle();

    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMaximized());
    EXPECT_FALSE(window.isModal());
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window.windowTitle(), QString("Инфракрасное изображение со сканера Kiv X"));
    // While the window is maximised, size() gives the maximised size, so the size it would be
    // restored to is read from normalGeometry().
    EXPECT_EQ(window.normalGeometry().size(), kTemplateSize);
    EXPECT_EQ(window.minimumSize(), kTemplateSize);
    EXPECT_EQ(window.Viewer().geometry(), window.rect());
    EXPECT_EQ(window.m_bVisible, 1);
    EXPECT_EQ(window.m_bAutoShow, 0);
    EXPECT_EQ(window.m_nCaptureState, CaptureState::NeedsReset);
    // Creating and showing the window was enough to switch the emulated link; no picture was asked
    // for.
    EXPECT_EQ(scanner.emu.SpeedIndex(), kImageWindowSpeedIndex);
    EXPECT_EQ(Key(kImageWidthKey), -1); // nothing written by showing
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(ImageWindowTest, SavedSizeBecomesTheNormalSize)
{
    // The keys must be in the profile before Create, as the size is expected right after it.
    WriteProfileInt(kTestsSection, kImageWidthKey, 640);
    WriteProfileInt(kTestsSection, kImageHeightKey, 520);
    CCleannessDlg window(&scanner.protocol, "t");
    ASSERT_TRUE(window.Create());
    Settle();
    EXPECT_TRUE(window.isMaximized());
    EXPECT_EQ(window.normalGeometry().size(), QSize(640, 520));
}

TEST_F(ImageWindowTest, ViewerFillsTheWindowThroughEveryResize)
{
    CCleannessDlg window(&scanner.protocol, "t");
    ASSERT_TRUE(window.Create());
    Settle();
    EXPECT_EQ(window.Viewer().geometry(), window.rect());

    // Leaves the maximised state first, so that the sizes set below are the window's real ones.
    window.showNormal();
    Settle();
    EXPECT_EQ(window.Viewer().geometry(), window.rect());
    window.resize(700, 650);
    Settle();
    EXPECT_EQ(window.size(), QSize(700, 650));
    EXPECT_EQ(window.Viewer().geometry(), window.rect());

    // Never smaller than the template.
    window.resize(100, 100);
    Settle();
    EXPECT_EQ(window.size(), kTemplateSize);
    EXPECT_EQ(window.Viewer().geometry(), window.rect());

    // Resized and minimised with no events handled in between: the viewer must match the window
    // once it is restored.
    window.resize(500, 480);
    window.showMinimized();
    Settle();
    window.showNormal();
    Settle();
    EXPECT_EQ(window.Viewer().geometry(), window.rect());
    window.showMaximized();
    Settle();
    EXPECT_EQ(window.Viewer().geometry(), window.rect());
}

// One way of closing the window, with the dialog result and whether m_bVisible and m_bAutoShow end
// at 0.
struct CloseCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    int result;
    bool clearsFlags;
};

TEST_F(ImageWindowTest, ClosingKeysSwitchTheLinkBackAndSaveTheSize)
{
    const CloseCase cases[] = {
        {"Escape", Qt::Key_Escape, Qt::NoModifier, IDCANCEL, true},
        {"Alt+F4", Qt::Key_F4, Qt::AltModifier, IDCANCEL, true},
        {"Enter", Qt::Key_Return, Qt::NoModifier, IDOK, false},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, IDOK, false},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A scanner of its own gives this case a link that no earlier case has switched back.
        EmulatedScanner s;
        CCleannessDlg window(&s.protocol, "t");
        ASSERT_TRUE(window.Create());
        window.showNormal();
        Settle();
        // Set while the window is normal and then hidden behind maximising: the profile must
        // receive 610 x 540, not the maximised size.
        window.resize(610, 540);
        Settle();
        window.showMaximized();
        Settle();
        ASSERT_EQ(s.emu.SpeedIndex(), kImageWindowSpeedIndex);
        // Raised by hand because showing leaves it at 0, where a cleared flag would look like an
        // untouched one.
        window.m_bAutoShow = 1;

        QTest::keyClick(&window, static_cast<Qt::Key>(c.key), c.modifiers);
        Settle();

        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.result(), c.result);
        EXPECT_EQ(s.emu.SpeedIndex(), kNormalSpeedIndex);
        // After Enter the flag stays 1 although the window is hidden, so m_bVisible alone does not
        // tell whether it is on screen.
        EXPECT_EQ(window.m_bVisible, c.clearsFlags ? 0 : 1);
        EXPECT_EQ(window.m_bAutoShow, c.clearsFlags ? 0 : 1);
        EXPECT_EQ(Key(kImageWidthKey), 610);
        EXPECT_EQ(Key(kImageHeightKey), 540);
    }
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(ImageWindowTest, ShowAndHideSetTheVisibleFlag)
{
    CCleannessDlg window(&scanner.protocol, "t");
    ASSERT_TRUE(window.Create());
    // No events are processed here: the flag must change within hide() and show() themselves.
    window.hide();
    EXPECT_EQ(window.m_bVisible, 0);
    window.show();
    EXPECT_EQ(window.m_bVisible, 1);
    // Deleting the window is no closing by the user: the link keeps its speed.
}

TEST_F(ImageWindowTest, RefusedSpeedChangeIsReportedAndTheWindowStillShows)
{
    // The speed query is answered; the change is acknowledged but not carried out.
    scanner.emu.QueueScript(emulator::ReplyScript().ForCommand(emulator::kCmdLinkSpeed));
    // The order of the two scripts matters: the first meets the query, the second the change that
    // follows it.
    scanner.emu.QueueScript(emulator::ReplyScript::WithStatus(0).ForCommand(emulator::kCmdLinkSpeed));
    CCleannessDlg window(&scanner.protocol, "t");
    ASSERT_TRUE(window.Create());
    Settle();
    ASSERT_EQ(recorder.Texts().size(), 1u);
    EXPECT_EQ(recorder.Texts()[0], LoadStringUtf8(53));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMaximized());
    EXPECT_EQ(window.m_bVisible, 1);
    EXPECT_EQ(scanner.emu.SpeedIndex(), kNormalSpeedIndex);

    // Closing reports a failed switch back the same way and still hides and saves.
    scanner.emu.SetCommandStatus(emulator::kCmdLinkSpeed, emulator::kStatusBadParameters);
    window.m_bAutoShow = 1;
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(recorder.Texts().size(), 2u);
    EXPECT_FALSE(window.isVisible());
    // With the switch back failing, Enter ends in IDCANCEL instead of its usual IDOK, yet
    // m_bAutoShow keeps its value as it does for Enter.
    EXPECT_EQ(window.result(), IDCANCEL);
    EXPECT_EQ(window.m_bAutoShow, 1);
    EXPECT_NE(Key(kImageWidthKey), -1);
}

} // namespace
