// Tray icon: tip, icon by status, menu enabling by state, the balloon and its re-showing.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "core/settings.h"
#include "resources/string_table.h"
#include "shell/main_window.h"
#include "shell/tray.h"
#include "shell_fixture.h"

namespace {

// Runs the window tests with a tray present; a test of the opposite case overrides the answer
// again before it builds its window.
class TrayTest : public ShellTest {
protected:
    void SetUp() override
    {
        // The base goes first because it sets the tray answer back to -1, which would undo the 1
        // set below.
        ShellTest::SetUp();
        // The notification area exists on the desktops this part is about; offscreen has
        // none, so the test stands in for the desktop's answer.
        OverrideTrayAvailability(1);
    }
};

// A command that has no action counts as disabled, so a null pointer is not followed.
bool Enabled(int command)
{
    QAction* action = TrayMenuAction(command);
    return action && action->isEnabled();
}

} // namespace

TEST_F(TrayTest, MenuHoldsTheCommandsInOrder)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    ASSERT_NE(TrayMenu(), nullptr);
    QStringList texts;
    // Separators have no text of their own, so a "-" stands for each and their places are compared
    // too.
    for (QAction* action : TrayMenu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(texts, (QStringList{"Старт", "Стоп", "-", "Открыть интерфейс", "-", "Выход"}));
}

TEST_F(TrayTest, StartAndStopFollowTheManagerState)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(Enabled(ID_TRAY_START));
    EXPECT_FALSE(Enabled(ID_TRAY_STOP));

    EnterRunning(dlg.m_manager);
    ASSERT_EQ(dlg.m_manager.GetState(), Running);
    EXPECT_FALSE(Enabled(ID_TRAY_START));
    EXPECT_TRUE(Enabled(ID_TRAY_STOP));

    // The tray's Stop stops like the page's Stop, and arms no pause.
    TrayMenuAction(ID_TRAY_STOP)->trigger();
    // Lets whatever the menu command queued run before the state is read.
    QApplication::processEvents();
    EXPECT_EQ(dlg.m_manager.GetState(), Stopping);
    // Start is offered again as soon as the run is Stopping, not only once it is Stopped.
    EXPECT_TRUE(Enabled(ID_TRAY_START));
    EXPECT_FALSE(Enabled(ID_TRAY_STOP));
    EXPECT_FALSE(dlg.IsRestartTimerActive());

    // EnterRunning left no run that would end by itself, so the test makes the step from Stopping
    // to Stopped.
    dlg.m_manager.Finish();
    EXPECT_EQ(dlg.m_manager.GetState(), Stopped);
    EXPECT_TRUE(Enabled(ID_TRAY_START));
    EXPECT_FALSE(Enabled(ID_TRAY_STOP));

    EnableTrayMenuByState(42); // not a state: nothing changes
    EXPECT_TRUE(Enabled(ID_TRAY_START));
    EXPECT_FALSE(Enabled(ID_TRAY_STOP));
}

TEST_F(TrayTest, TipAndIconFollowTheStatus)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    ASSERT_TRUE(g_trayIconAdded);
    EXPECT_EQ(g_trayIconData.tip,
              "Леджербокс\r\nВерсия: 1.1.6\r\nСостояние: Остановлено\r\nУстройство: \r\nНомер: \r\nПорт: ");

    dlg.m_manager.m_strModel = "KIV-7";
    dlg.m_manager.m_strDeviceNumber = "123456";
    dlg.m_manager.m_strPort = "/dev/ttyACM0";
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::Working), false);
    EXPECT_EQ(g_trayIconData.tip, "Леджербокс\r\nВерсия: 1.1.6\r\nСостояние: Работает\r\nУстройство: KIV-7\r\n"
                                  "Номер: 123456\r\nПорт: /dev/ttyACM0");
    // The stored tip keeps "\r\n" between its lines, while the icon's tooltip gets the same text
    // with plain "\n".
    EXPECT_EQ(TraySystemIcon()->toolTip(), QString(g_trayIconData.tip).replace("\r\n", "\n"));
    EXPECT_EQ(g_trayIconData.icon.cacheKey(), TraySystemIcon()->icon().cacheKey());
    const qint64 workingIcon = g_trayIconData.icon.cacheKey();

    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::NotConnected), false);
    EXPECT_NE(g_trayIconData.icon.cacheKey(), workingIcon);
    EXPECT_EQ(g_trayIconData.tip, "Леджербокс\r\nВерсия: 1.1.6\r\nСостояние: Сканер не подключен\r\nУстройство: \r\n"
                                  "Номер: \r\nПорт: "); // a lost scanner's texts are gone

    // A tip over 128 characters leaves the tip as it was.
    const QString before = g_trayIconData.tip;
    // The 200 letters of the model alone exceed the 128, whatever the other lines add. The whole
    // tip is kept, so it still shows the earlier status although the manager is now Working.
    dlg.m_manager.m_strModel = std::string(200, 'M');
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::Working), false);
    EXPECT_EQ(g_trayIconData.tip, before);
}

// Follows one balloon from the close to the click. infoPending says that it still waits for the
// user, and balloonShows counts how often it was sent, so a repeated notification shows up as a
// higher count.
TEST_F(TrayTest, CloseButtonHidesWithTheBalloonUntilTheIconIsClicked)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(g_trayIconAdded);

    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(g_trayIconData.infoPending);
    EXPECT_EQ(g_trayIconData.info, "Приложение свернуто в область уведомлений");
    EXPECT_TRUE(g_trayIconData.balloonHasIcon);
    EXPECT_EQ(g_trayIconData.timeoutMs, kTrayBalloonTimeoutMs);
    EXPECT_EQ(g_trayIconData.balloonShows, 1);
    EXPECT_EQ(dlg.m_manager.GetState(), Stopped); // the program goes on

    // Not clicked yet: status changes post no second notification; hiding again does.
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::NotConnected), false);
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::Working), false);
    // The two status changes update the icon's data while the balloon is pending, and neither may
    // send it again.
    EXPECT_EQ(g_trayIconData.balloonShows, 1);
    EXPECT_TRUE(g_trayIconData.infoPending);
    dlg.show();
    dlg.close();
    EXPECT_EQ(g_trayIconData.balloonShows, 2);

    // The left click clears it and shows the window.
    emit TraySystemIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(g_trayIconData.infoPending);
    EXPECT_TRUE(g_trayIconData.info.isEmpty());
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::Stopped), false);
    // With the text cleared, a later status change has nothing left to show, so the count stays at
    // 2.
    EXPECT_EQ(g_trayIconData.balloonShows, 2);
}

TEST_F(TrayTest, BalloonTextLimits)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    // The refused texts come first: infoPending must still be false when the accepted one is
    // tried. Empty and 257 characters are refused, while 256 is the longest that passes.
    ShowTrayBalloon(QIcon(), QString());
    EXPECT_FALSE(g_trayIconData.infoPending);
    ShowTrayBalloon(QIcon(), QString(257, u'x'));
    EXPECT_FALSE(g_trayIconData.infoPending);
    ShowTrayBalloon(QIcon(), QString(256, u'x'));
    EXPECT_TRUE(g_trayIconData.infoPending);
    EXPECT_EQ(g_trayIconData.info.size(), kTrayInfoMax);
    // A null QIcon still gives a balloon, only one without a picture.
    EXPECT_FALSE(g_trayIconData.balloonHasIcon);
}

TEST_F(TrayTest, ExitRemovesTheIconAndTheSettingDecidesIt)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(g_trayIconAdded);
    EXPECT_TRUE(TraySystemIcon()->isVisible());

    // The setting alone changes nothing; ApplyTrayAndAutorun takes the icon away or adds it again
    // to match.
    g_settings.MinimizeToTray = 0;
    ApplyTrayAndAutorun();
    EXPECT_FALSE(g_trayIconAdded);
    g_settings.MinimizeToTray = 1;
    ApplyTrayAndAutorun();
    EXPECT_TRUE(g_trayIconAdded);

    TrayMenuAction(ID_TRAY_EXIT)->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(g_trayIconAdded);
    // Both the program's own flag and Qt's icon are checked, as the flag alone would not show that
    // the icon has left the tray.
    EXPECT_FALSE(TraySystemIcon()->isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(TrayTest, NoNotificationAreaMeansNoIconAdded)
{
    // Replaces the 1 from SetUp, and must do so before OnInitDialog tries to add the icon.
    OverrideTrayAvailability(0);
    TestDlg dlg;
    dlg.OnInitDialog();
    EXPECT_FALSE(g_trayIconAdded);
    // Updates are kept for when an icon can be added; nothing is sent.
    dlg.m_manager.SetStatus(static_cast<int>(RegistrationStatus::Working), false);
    EXPECT_NE(g_trayIconData.tip.indexOf("Работает"), -1);
    EXPECT_EQ(g_trayIconData.balloonShows, 0);
}
