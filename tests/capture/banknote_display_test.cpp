// The banknote display of the registration run: the real run against the scanner emulator
// behind a mocked USB serial port (umockdev), serving JPEG pictures made here, with the
// test acting from inside the run's own event dispatches.
#include "run_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include "capture_fixtures.h"
#include "core/ini_file.h"
#include "images/compositor.h"
#include "images/image_window.h"
#include "images/pattern_archive.h"
#include "link/device_models.h"
#include "records/black_list.h"
#include "resources/string_table.h"
#include "shell/black_list_box.h"

namespace {

constexpr std::uint8_t kCapture = emulator::kImageCommandCapture;
constexpr std::uint8_t kReset = emulator::kImageCommandReset;

class BanknoteDisplayTest : public RegistrationTest {
protected:
    BanknoteDisplayTest()
    {
        SetProfilePath((m_dir.path() / "ledgerbox.ini").string());
        g_irPatterns.clear();
        ResetComposerMemory();
        g_blackList.clear();
        g_settings.ShowVideo = 1;
        m_emulator.SetPicture(Encode(GreyRamp(160, 120, 40, 200), "JPG"));
        m_emulator.SetScanResult(3);
        PlugScanner(false);
    }
    ~BanknoteDisplayTest() override
    {
        g_blackList.clear();
        ResetComposerMemory();
    }

    int Captures() const { return m_emulator.ImageCommandsSeen(kCapture); }
    CCleannessDlg* Window() const { return m_manager.m_pImageWindow; }
    static int Key(const char* key) { return GetProfileInt(kTestsSection, key, -1); }

    // The image command bytes the run wrote, in order.
    std::vector<std::uint8_t> ImageCommandsWritten() const
    {
        std::vector<std::uint8_t> commands;
        for (const emulator::Request& r : m_emulator.Requests()) {
            const emulator::Bytes p = r.params();
            if (r.command() == emulator::kCmdWriteMemory && p.size() > 4 && RequestAddress(r) == IMAGE_COMMAND_ADDRESS)
                commands.push_back(p[4]);
        }
        return commands;
    }
};

TEST_F(BanknoteDisplayTest, WithoutShowVideoNoWindowAndEveryPassPauses)
{
    g_settings.ShowVideo = 0;
    g_settings.QueryTimeout = 100;
    g_blackList.push_back({"1000", "RUB", "АА", "0000001", "0000001"});
    FeedBlocks({BanknoteText(1) + "("});
    QElapsedTimer clock;
    bool windowSeen = false, boxSeen = false, boxAfterResult0 = true;
    int passesAtStart = -1;
    RunManager([&] {
        FeedNext();
        windowSeen |= Window() != nullptr;
        if (passesAtStart < 0 && RequestsOf(emulator::kCmdScanResult) > 0) {
            passesAtStart = RequestsOf(emulator::kCmdScanResult);
            clock.start();
        }
        if (passesAtStart < 0)
            return;
        if (clock.elapsed() < 500) {
            boxSeen |= g_pBlackListMsgBox != nullptr;
        } else if (clock.elapsed() < 1000) {
            m_emulator.SetScanResult(0);
        } else {
            boxAfterResult0 = g_pBlackListMsgBox != nullptr;
            m_manager.RequestStop();
        }
    });
    const int passes = RequestsOf(emulator::kCmdScanResult) - passesAtStart;
    EXPECT_FALSE(windowSeen);
    EXPECT_EQ(ImageCommandsWritten().size(), 0u);
    EXPECT_TRUE(boxSeen);          // R = 3 consults the warning box
    EXPECT_FALSE(boxAfterResult0); // other results close it
    // Every pass pauses QueryTimeout: about ten passes in one second, never dozens.
    EXPECT_GE(passes, 3);
    EXPECT_LE(passes, 13);
}

TEST_F(BanknoteDisplayTest, FirstBanknoteCreatesTheTitledWindowWhoseFirstPassOnlyResets)
{
    FeedBlocks({BanknoteText(7) + "("});
    std::string title, model;
    int speedWhileShown = -1;
    bool visible = false;
    BYTE param10 = 0, param11 = 0;
    RunManager([&] {
        FeedNext();
        if (!Window())
            return;
        if (title.empty()) {
            title = Window()->windowTitle().toStdString();
            model = m_manager.m_strModel;
            param10 = Window()->m_nParamByte10;
            param11 = Window()->m_nParamByte11;
        }
        if (speedWhileShown >= 0)
            return; // winding down
        visible = Window()->isVisible() && Window()->m_bVisible && Window()->isMaximized();
        if (Captures() >= 3) {
            speedWhileShown = m_emulator.SpeedIndex();
            m_manager.RequestStop();
        }
    });
    EXPECT_EQ(model, GetDeviceModelName(157, true));
    EXPECT_EQ(title, "Инфракрасное изображение со сканера Kiv " + model);
    EXPECT_EQ(param10, kIdentifyInfo[2]);
    EXPECT_EQ(param11, kIdentifyInfo[3]);
    EXPECT_TRUE(visible);
    EXPECT_EQ(speedWhileShown, kImageWindowSpeedIndex);
    const std::vector<std::uint8_t> commands = ImageCommandsWritten();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], kReset); // the window's first pass only resets
    EXPECT_EQ(commands[1], kCapture);
    EXPECT_EQ(m_emulator.ImageParams(), (emulator::Bytes{0x19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x28, 0, 0, 0, 0}));
    EXPECT_EQ(Window(), nullptr); // destroyed by the wind-down
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(BanknoteDisplayTest, ListedNumberKeepsTheBoxInFrontUnlistedBringsTheWindowForward)
{
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "unlisted");
        g_blackList.clear();
        if (listed)
            g_blackList.push_back({"1000", "RUB", "АА", "000002*", "000002[0-9]"});
        m_emulator.ClearRequests();
        const int capturesBefore = Captures();
        // Waiting before the start, so the window's first pass already has the banknote.
        m_emulator.QueueText(BanknoteText(21) + "(");
        bool boxSeen = false, activeSeen = false, onTopAlways = true;
        RunManager([&] {
            boxSeen |= g_pBlackListMsgBox != nullptr;
            if (Window()) {
                activeSeen |= QApplication::activeWindow() == Window();
                // On top since its creation: bringing forward never changes the flags.
                onTopAlways &= (Window()->windowFlags() & Qt::WindowStaysOnTopHint) != 0;
            }
            if (Captures() >= capturesBefore + 3)
                m_manager.RequestStop();
        });
        EXPECT_EQ(boxSeen, listed);
        EXPECT_EQ(activeSeen, !listed);
        EXPECT_TRUE(onTopAlways);
    }
}

TEST_F(BanknoteDisplayTest, UserClosingTheWindowStopsPicturesUntilTheResultLeaves3Once)
{
    FeedBlocks({BanknoteText(3) + "("});
    enum class Phase { Showing, Closed, Away, Back } phase = Phase::Showing;
    QElapsedTimer clock;
    int capturesAtClose = -1, capturesWhileClosed = -1;
    bool hiddenWhileClosed = false, autoShowCleared = false, shownAgain = false;
    RunManager([&] {
        FeedNext();
        switch (phase) {
        case Phase::Showing:
            if (Window() && Captures() >= 2) {
                QTest::keyClick(Window(), Qt::Key_Escape);
                autoShowCleared = Window()->m_bAutoShow == 0;
                capturesAtClose = Captures();
                clock.start();
                phase = Phase::Closed;
            }
            break;
        case Phase::Closed:
            hiddenWhileClosed = !Window()->isVisible() && Window()->m_bVisible == 0;
            if (clock.elapsed() > 400) {
                capturesWhileClosed = Captures();
                m_emulator.SetScanResult(0);
                clock.restart();
                phase = Phase::Away;
            }
            break;
        case Phase::Away:
            if (clock.elapsed() > 200) {
                m_emulator.SetScanResult(3);
                phase = Phase::Back;
            }
            break;
        case Phase::Back:
            shownAgain = Window()->isVisible() && Window()->m_bVisible;
            if (Captures() >= capturesWhileClosed + 2)
                m_manager.RequestStop();
            break;
        }
    });
    EXPECT_TRUE(autoShowCleared);
    EXPECT_TRUE(hiddenWhileClosed);
    EXPECT_EQ(capturesWhileClosed, capturesAtClose); // no picture while the user keeps it closed
    EXPECT_TRUE(shownAgain);
    EXPECT_GE(Captures(), capturesWhileClosed + 2);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(BanknoteDisplayTest, WindowDismissedWithEnterIsNotShownAgainByBringingItForward)
{
    // Enter hides the window and leaves its flags, so the run goes on capturing into the
    // hidden window; the first pass that brings it forward (here once the warning box that
    // was up from the first pass has closed) must not show it again.
    g_blackList.push_back({"1000", "RUB", "АА", "000002*", "000002[0-9]"});
    m_emulator.QueueText(BanknoteText(21) + "(");
    bool pressed = false, shownAfterEnter = false;
    int capturesAtBoxClose = -1;
    RunManager([&] {
        if (!Window())
            return;
        if (!pressed) {
            if (g_pBlackListMsgBox && Window()->isVisible()) {
                QTest::keyClick(Window(), Qt::Key_Return);
                pressed = true;
            }
            return;
        }
        shownAfterEnter |= Window()->isVisible();
        if (capturesAtBoxClose < 0 && !g_pBlackListMsgBox)
            capturesAtBoxClose = Captures();
        if (capturesAtBoxClose >= 0 && Captures() >= capturesAtBoxClose + 2)
            m_manager.RequestStop();
    });
    ASSERT_TRUE(pressed);
    EXPECT_GE(capturesAtBoxClose, 0);
    EXPECT_FALSE(shownAfterEnter);
}

TEST_F(BanknoteDisplayTest, StopWhileShownSavesTheSizeHidesAndDestroysTheWindow)
{
    FeedBlocks({BanknoteText(4) + "("});
    QPointer<CCleannessDlg> window;
    int speedWhileShown = -1;
    RunManager([&] {
        FeedNext();
        if (!window && Window())
            window = Window();
        if (Captures() >= 2 && speedWhileShown < 0) {
            speedWhileShown = m_emulator.SpeedIndex();
            m_manager.RequestStop();
        }
    });
    ASSERT_EQ(Key(kImageWidthKey), kImageWindowTemplateWidth);
    EXPECT_EQ(Key(kImageHeightKey), kImageWindowTemplateHeight);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(Window(), nullptr);
    // The window switched the link to 115200 baud; the wind-down switched it back before the
    // port was closed, so that the next connection finds the scanner where it looks first.
    EXPECT_EQ(speedWhileShown, kImageWindowSpeedIndex);
    EXPECT_EQ(m_emulator.SpeedIndex(), kNormalSpeedIndex);
    EXPECT_TRUE(m_messages.Messages().empty());
}

// The user closes the window while a banknote stays under the scanner (the scan result stays
// 3): no picture is taken, so the passes keep the query interval and the UI thread stays idle.
TEST_F(BanknoteDisplayTest, ClosedWindowWithTheResultStaying3KeepsTheQueryInterval)
{
    g_settings.QueryTimeout = 100;
    FeedBlocks({BanknoteText(6) + "("});
    QElapsedTimer clock;
    double cpuAtStart = 0, cpuShare = -1, passesPerSecond = -1;
    int passesAtStart = 0, capturesAtClose = -1;
    RunManager(
        [&] {
            FeedNext();
            if (!clock.isValid()) {
                if (!Window() || Captures() < 2)
                    return;
                QTest::keyClick(Window(), Qt::Key_Escape);
                capturesAtClose = Captures();
                passesAtStart = RequestsOf(emulator::kCmdScanResult);
                cpuAtStart = ThreadCpuMs();
                clock.start();
            } else if (clock.elapsed() >= 1500) {
                const double seconds = clock.elapsed() / 1000.0;
                passesPerSecond = (RequestsOf(emulator::kCmdScanResult) - passesAtStart) / seconds;
                cpuShare = (ThreadCpuMs() - cpuAtStart) / (seconds * 1000.0);
                m_manager.RequestStop();
            }
        },
        20000, 20);
    RecordProperty("passes_per_second", std::to_string(passesPerSecond));
    RecordProperty("cpu_share", std::to_string(cpuShare));
    EXPECT_EQ(Captures(), capturesAtClose);
    EXPECT_GT(passesPerSecond, 2.0);
    EXPECT_LE(passesPerSecond, 1000.0 / g_settings.QueryTimeout + 1);
    EXPECT_GE(cpuShare, 0.0);
    EXPECT_LT(cpuShare, 0.05);
}

TEST_F(BanknoteDisplayTest, UnplugWhileShownHidesTheWindowAtTheNextOuterPass)
{
    FeedBlocks({BanknoteText(5) + "("});
    QPointer<CCleannessDlg> window;
    QElapsedTimer clock;
    bool hiddenAfterUnplug = false;
    RunManager([&] {
        FeedNext();
        if (!window && Window())
            window = Window();
        if (!clock.isValid()) {
            if (Captures() >= 2) {
                UnplugScanner();
                clock.start();
            }
            return;
        }
        if (window && !window->isVisible())
            hiddenAfterUnplug = true;
        if (clock.elapsed() > 800)
            m_manager.RequestStop();
    });
    EXPECT_TRUE(hiddenAfterUnplug);
    EXPECT_EQ(Key(kImageWidthKey), kImageWindowTemplateWidth);
    EXPECT_TRUE(window.isNull()); // gone at the latest with the end of the run
}

} // namespace
