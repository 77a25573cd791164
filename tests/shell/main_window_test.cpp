// Main window: titles, tabs, visibility, the restart timer, exit and the logo.
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "core/ini_file.h"
#include "core/settings.h"
#include "core/waits.h"
#include "images/pattern_archive.h"
#include "shell/app.h"
#include "shell/main_window.h"
#include "shell/service_tab_page.h"
#include "shell/settings_tab_page.h"
#include "shell/tray.h"
#include "shell_fixture.h"

namespace {

using MainWindowTest = ShellTest;

// Counts the registration runs the window starts; each run is asked to stop as soon as it
// runs (the test has no scanner), after trying a second Start from inside the run.
class CountingDlg : public TestDlg {
public:
    // Passing true lets OnStart through to the real window; with TestDlg's default, starts would
    // stay 0 and the waits on it would run out.
    CountingDlg() : TestDlg(true) {}
    // The base class handles the state first, so the window has already reacted when the test
    // counts the run or reads the tab. A run passes Starting before Running, so starts counts it
    // at its very beginning.
    void OnManagerStateChanged(int state) override
    {
        CTallywickDlg::OnManagerStateChanged(state);
        if (state == Starting)
            ++starts;
        if (state == Running) {
            runTab = CurrentTab();
            OnStart(); // a Start while running starts nothing
            // The stop is queued so that it comes after this notification has returned, not in the
            // middle of the manager's own change to Running. With this as the context object, the
            // call is dropped if the window goes first.
            QTimer::singleShot(0, this, [this] { m_manager.RequestStop(); });
        }
    }
    // Lets the Start posted at launch run and end, then counts afresh.
    void DrainLaunchStart()
    {
        // Both conditions are needed: the manager is also Stopped before the posted Start arrives,
        // so the state alone would end the wait at once and the launch run would be counted later
        // as the test's own.
        PollUntil([this](bool*) { return starts == 1 && m_manager.GetState() == Stopped; }, 5, 5000);
        starts = 0;
    }
    int starts = 0;
    // Stays -1 until a run reaches Running, which tells "no run yet" from a run seen on tab 0.
    int runTab = -1;
};

// Clicks the middle of the tab as a user would. The window may refuse the change, so callers check
// CurrentTab() afterwards.
void ClickTab(CTallywickDlg& dlg, int index)
{
    QTabBar* bar = dlg.Tabs()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
}

// Takes a manager that EnterRunning moved to Running back to Stopped. No run stands behind that
// state to end it, so RequestStop alone would leave it at Stopping; Finish makes the last step.
void StopManager(CWTManager& manager)
{
    manager.RequestStop();
    manager.Finish();
}

} // namespace

TEST_F(MainWindowTest, TitlePerStatus)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    struct Case {
        RegistrationStatus status;
        const char* title;
    };
    const Case cases[] = {
        {RegistrationStatus::Stopped, "Остановлено - Леджербокс v.1.1.6"},
        {RegistrationStatus::Stopping, "Останавливается - Леджербокс v.1.1.6"},
        {RegistrationStatus::Working, "Работает - Леджербокс v.1.1.6 (Kiv KIV-7 №123456 /dev/ttyACM0)"},
        {RegistrationStatus::NotConnected, "Сканер не подключен - Леджербокс v.1.1.6"},
    };
    for (const Case& c : cases) {
        // Set again in each round because a status change can clear these texts, as NotConnected
        // does. Only the Working title shows them, so the other cases also check that they stay
        // out.
        dlg.m_manager.m_strModel = "KIV-7";
        dlg.m_manager.m_strDeviceNumber = "123456";
        dlg.m_manager.m_strPort = "/dev/ttyACM0";
        dlg.m_manager.SetStatus(static_cast<int>(c.status), true);
        EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8(c.title)) << static_cast<int>(c.status);
    }
    // An unknown status has no text and keeps the icon.
    const qint64 icon = dlg.windowIcon().cacheKey();
    dlg.m_manager.SetStatus(9, false);
    EXPECT_EQ(dlg.windowTitle(), " - Леджербокс v.1.1.6");
    // Copies of one QIcon share a cacheKey, so an equal key means that the icon was not replaced.
    EXPECT_EQ(dlg.windowIcon().cacheKey(), icon);
}

TEST_F(MainWindowTest, TabsAndTheirTexts)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    ASSERT_EQ(dlg.Tabs()->count(), 2);
    EXPECT_EQ(dlg.Tabs()->tabText(0), "Регистрация банкнот");
    EXPECT_EQ(dlg.Tabs()->tabText(1), "Работа с архивом");
    EXPECT_EQ(dlg.CurrentTab(), 0);
    EXPECT_EQ(dlg.Tabs()->widget(0), dlg.SettingsPageWidget());
    EXPECT_NE(dlg.SettingsPage(), nullptr);
    // FromWidget must lead from a page back to the very window that holds it, not just to some
    // window.
    EXPECT_EQ(CTallywickDlg::FromWidget(dlg.SettingsPageWidget()), &dlg);
}

TEST_F(MainWindowTest, LeavingTheRegistrationTabIsRefusedWhileRunning)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    // Only the state changes here; TestDlg drops Starts, so no run is working behind the window.
    EnterRunning(dlg.m_manager);

    ClickTab(dlg, 1);
    EXPECT_EQ(dlg.CurrentTab(), 0);
    // Ctrl+Tab is QTabWidget's own way to the next tab and does not pass through a mouse click, so
    // the refusal has to hold for it separately.
    QTest::keyClick(dlg.Tabs(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(dlg.CurrentTab(), 0);
    EXPECT_FALSE(std::filesystem::exists(ProfilePath())); // nothing checked or saved

    // From here the same click must succeed, which shows that the running state alone caused the
    // refusal above.
    StopManager(dlg.m_manager);
    qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_FOLDER))->setText("/srv/records");
    ClickTab(dlg, 1);
    EXPECT_EQ(dlg.CurrentTab(), 1);
    // The change took the page's fields and saved them, and preset the archive folder.
    EXPECT_NE(ReadFileBytes(ProfilePath()).find("Folder=/srv/records"), std::string::npos);
    auto* archiveFolder = qobject_cast<QLineEdit*>(dlg.ArchivePage()->Control(IDC_ARCHIVE_FOLDER));
    ASSERT_NE(archiveFolder, nullptr);
    EXPECT_EQ(archiveFolder->text(), "/srv/records");
    EXPECT_TRUE(m_messages.Messages().empty());

    // A folder the user typed on the archive page stays.
    archiveFolder->setText("/elsewhere");
    ClickTab(dlg, 0);
    ClickTab(dlg, 1);
    EXPECT_EQ(archiveFolder->text(), "/elsewhere");
}

// The page check comes before any lasting step, both on leaving the tab and on exit. A bad field
// therefore leaves the tab, the window, the profile and the restart timer as they were, and costs
// one message per attempt.
TEST_F(MainWindowTest, FailedPageCheckKeepsTheTabAndRefusesExit)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    auto* exitTimeout = qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_EXIT_TIMEOUT));
    ASSERT_NE(exitTimeout, nullptr);
    exitTimeout->setText("abc");

    ClickTab(dlg, 1);
    EXPECT_EQ(dlg.CurrentTab(), 0);
    ASSERT_EQ(m_messages.Texts().size(), 1u);
    EXPECT_EQ(m_messages.Texts()[0], "Введите целое число.");
    EXPECT_FALSE(std::filesystem::exists(ProfilePath()));

    // 60000 is far longer than the test takes, so the timer could be found inactive below only if
    // the exit had switched it off.
    dlg.SetRestartTimer(60000);
    dlg.OnExit();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.IsRestartTimerActive());
    // One message came from the tab click and one from the exit: the check runs afresh each time.
    EXPECT_EQ(m_messages.Texts().size(), 2u);
}

TEST_F(MainWindowTest, ExitStopsRegistrationSavesAndEnds)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    EnterRunning(dlg.m_manager);
    dlg.SetRestartTimer(60000);
    // What the user left on the page is what exit saves.
    qobject_cast<QCheckBox*>(dlg.SettingsPage()->Control(IDC_RUN_ON_START))->setChecked(true);
    qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_FOLDER))->setText("/srv/records");

    dlg.OnExit();
    // EnterRunning has no run behind it that could call Finish, so the state stays at Stopping.
    // Exit asks for the stop and does not wait for Stopped.
    EXPECT_EQ(dlg.m_manager.GetState(), Stopping); // the run winds down by itself
    EXPECT_FALSE(dlg.IsRestartTimerActive());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_NE(ReadFileBytes(ProfilePath()).find("Folder=/srv/records"), std::string::npos);
    // The ticked box takes effect through exit alone, since nothing else applies the page here.
    // The entry lands in the test's own folder because SetUp points XDG_CONFIG_HOME there.
    EXPECT_TRUE(std::filesystem::exists(AutostartEntry()));
}

TEST_F(MainWindowTest, CloseWithoutTrayExitsAsTheTraysExitDoes)
{
    // 0 stands for a desktop without a tray and 1 for one with it; the -1 from SetUp leaves the
    // answer to the desktop. It is set before the window is built, because the window uses it from
    // the start.
    OverrideTrayAvailability(0);
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    // Minimising never forbids showing where no tray could bring the window back.
    dlg.showMinimized();
    EXPECT_EQ(dlg.m_bShowAllowed, 1);
    dlg.showNormal();

    qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_FOLDER))->setText("/srv/records");
    EnterRunning(dlg.m_manager);
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    // Closing ends the dialog with Rejected, where OnExit ends it with Accepted; the stop and the
    // save are the same on both ways.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(dlg.m_manager.GetState(), Stopping);
    // No balloon may be left waiting, as there is no tray icon to show it or to be clicked.
    EXPECT_FALSE(g_trayIconData.infoPending);
    EXPECT_NE(ReadFileBytes(ProfilePath()).find("Folder=/srv/records"), std::string::npos);
}

TEST_F(MainWindowTest, CloseWithoutTrayKeepsTheWindowWhenThePageCheckFails)
{
    OverrideTrayAvailability(0);
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    // 999 is a whole number but lies outside 0 to 255, so it gets the range message and not the
    // one that "abc" gets.
    qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_EXIT_TIMEOUT))->setText("999");
    dlg.close();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(m_messages.Texts(), std::vector<std::string>{"Введите целое число от 0 до 255."});
}

TEST_F(MainWindowTest, SignalExitAlwaysEndsAndSavesOnlyWhatPassesThePageCheck)
{
    // The 7 is a known good value for the page to load, so that the profile shows afterwards
    // whether the bad 999 replaced it.
    WriteProfile("[Behavior]\r\nValidationExitTimeout=7\r\n");
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    EnterRunning(dlg.m_manager);
    qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_EXIT_TIMEOUT))->setText("999");
    qobject_cast<QLineEdit*>(dlg.SettingsPage()->Control(IDC_FOLDER))->setText("/srv/records");
    // An exit by signal cannot wait for the user to mend a field. It drops the bad value without a
    // message, saves the good folder beside it and ends in any case, unlike OnExit, which would
    // stay.
    dlg.OnSignalExit();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.m_manager.GetState(), Stopping);
    EXPECT_TRUE(m_messages.Messages().empty());
    const std::string profile = ReadFileBytes(ProfilePath());
    // The line end belongs to the search, so that a longer number beginning with 7 would not
    // match.
    EXPECT_NE(profile.find("ValidationExitTimeout=7\r\n"), std::string::npos) << profile;
    EXPECT_NE(profile.find("Folder=/srv/records"), std::string::npos) << profile;
}

TEST_F(MainWindowTest, MinimiseWithTrayForbidsShowingUntilAsked)
{
    OverrideTrayAvailability(1);
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    dlg.showMinimized();
    // Lets queued events of the minimising arrive before the flag is read.
    QApplication::processEvents();
    EXPECT_EQ(dlg.m_bShowAllowed, 0);
    dlg.hide();
    dlg.show();
    // While m_bShowAllowed is 0, a plain show() has no effect. OnOpenInterface sets it back to 1
    // and so brings the window up.
    EXPECT_FALSE(dlg.isVisible());
    dlg.OnOpenInterface();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.m_bShowAllowed, 1);
}

TEST_F(MainWindowTest, WithoutTraySettingCloseEndsTheProgram)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    g_settings.MinimizeToTray = 0;
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Starting the window writes no profile, so the file can only come from the save on closing.
    EXPECT_TRUE(std::filesystem::exists(ProfilePath()));
}

TEST_F(MainWindowTest, AutostartStartsHiddenInTheTray)
{
    WriteProfile("[Appearance]\r\nRunOnWindowsStart=1\r\n");
    // The profile and the tray answer must be in place before the window is built: m_bShowAllowed
    // is already decided ahead of OnInitDialog, as the next check shows.
    OverrideTrayAvailability(1);
    TestDlg dlg;
    EXPECT_EQ(dlg.m_bShowAllowed, 0);
    dlg.OnInitDialog();
    dlg.show(); // the modal run's first show
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(g_trayIconAdded);

    dlg.OnShowMessage(); // a second start
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(MainWindowTest, AutostartWithoutTrayStartsMinimised)
{
    WriteProfile("[Appearance]\r\nRunOnWindowsStart=1\r\n");
    OverrideTrayAvailability(0);
    TestDlg dlg;
    // A hidden window could not be brought back without a tray icon, so showing stays allowed and
    // the window starts minimised instead.
    EXPECT_EQ(dlg.m_bShowAllowed, 1);
    dlg.OnInitDialog();
    dlg.show();
    // Qt counts a minimised window as visible, so both checks hold together.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.isMinimized());
}

TEST_F(MainWindowTest, StartIsPostedAtLaunch)
{
    CountingDlg dlg;
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.starts, 0); // posted, not called
    // The posted Start arrives while PollUntil handles events. Stopped is true beforehand as well,
    // so only together with starts == 1 does it mean that the run has ended.
    ASSERT_TRUE(PollUntil([&](bool*) { return dlg.starts == 1 && dlg.m_manager.GetState() == Stopped; }, 5, 5000));
    EXPECT_EQ(dlg.runTab, 0);
}

TEST_F(MainWindowTest, RestartTimerPostsStartOnce)
{
    CountingDlg dlg;
    dlg.OnInitDialog();
    // Without this the launch Start would be taken for the timer's, and starts would reach 1
    // whether or not the timer worked.
    dlg.DrainLaunchStart();
    dlg.SetRestartTimer(20);
    EXPECT_EQ(dlg.GetRestartTimerInterval(), 20);
    ASSERT_TRUE(PollUntil([&](bool*) { return dlg.starts == 1 && dlg.m_manager.GetState() == Stopped; }, 5, 5000));
    EXPECT_FALSE(dlg.IsRestartTimerActive());
    // With no condition this waits out its full time. A repeating timer of 20 could fire about
    // seven more times in 150, and starts would then pass 1.
    PollUntil(nullptr, nullptr, 10, 150);
    EXPECT_EQ(dlg.starts, 1);
}

TEST_F(MainWindowTest, StartBringsTheRegistrationTabForwardAndKillsTheTimer)
{
    CountingDlg dlg;
    dlg.OnInitDialog();
    dlg.DrainLaunchStart();
    dlg.show();
    // The manager is Stopped after the drained run, so leaving the registration tab is allowed.
    ClickTab(dlg, 1);
    ASSERT_EQ(dlg.CurrentTab(), 1);
    dlg.SetRestartTimer(60000);
    TrayMenuAction(ID_TRAY_START)->trigger();
    ASSERT_TRUE(PollUntil([&](bool*) { return dlg.starts == 1 && dlg.m_manager.GetState() == Stopped; }, 5, 5000));
    // runTab was noted on reaching Running, so 0 here means that the tab came forward before the
    // run was under way, not after it.
    EXPECT_EQ(dlg.runTab, 0);
    EXPECT_EQ(dlg.CurrentTab(), 0);
    EXPECT_FALSE(dlg.IsRestartTimerActive());
    EXPECT_EQ(dlg.starts, 1);
}

TEST_F(MainWindowTest, EnterAndEscapeDoNothing)
{
    TestDlg dlg;
    dlg.OnInitDialog();
    dlg.show();
    // -1 is neither Accepted (1) nor Rejected (0), so an accept or a reject by one of the keys
    // would show. QDialog by default rejects on Escape and presses the default button on Enter.
    dlg.setResult(-1);
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(&dlg, key);
        // Sent to the page as well, since a key that a child widget does not use is passed up to
        // its parent.
        QTest::keyClick(dlg.SettingsPageWidget(), key);
        EXPECT_TRUE(dlg.isVisible()) << key;
        EXPECT_EQ(dlg.result(), -1) << key;
    }
}

TEST_F(MainWindowTest, MakerWebAddressIsHttpOrHttpsOnly)
{
    // Checked before the loop writes a value, while the fresh profile has no address and the
    // default applies.
    EXPECT_EQ(GetMakerWebAddress(), QUrl(QString::fromLatin1(kDefaultMakerUrl)));
    struct Case {
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"http://maker.example/", true},
        {"HTTPS://maker.example/page?x=1", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://maker.example/", false},
        {"maker.example", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Each round overwrites the last value, so the address has to be read from the profile on
        // each call. A refused value gives an empty URL and does not fall back to the default.
        WriteProfileString(kMakerSection, kMakerUrlKey, c.value);
        EXPECT_EQ(!GetMakerWebAddress().isEmpty(), c.accepted) << c.value;
    }
}

TEST_F(MainWindowTest, LogoComesFromThePatternArchive)
{
    {
        TestDlg dlg;
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.LogoButton(), nullptr); // no logo entry: no logo
    }
    QImage image(105, 28, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    IrPattern logo;
    logo.logo = true;
    // The archive entry holds the encoded PNG file, not raw pixels, so the window has to decode
    // it.
    logo.picture.assign(png.begin(), png.end());
    g_irPatterns.push_back(logo);

    TestDlg dlg;
    // The size is fixed before OnInitDialog because the logo is placed from the window's width at
    // that time.
    dlg.resize(500, 400);
    dlg.OnInitDialog();
    ASSERT_NE(dlg.LogoButton(), nullptr);
    EXPECT_EQ(dlg.LogoButton()->size(), QSize(105, 28));
    // 115 is the logo's width of 105 plus a right margin of 10, so the left edge is at 385, one
    // pixel below the top.
    EXPECT_EQ(dlg.LogoButton()->pos(), QPoint(500 - 115, 1));

    // The entry is still marked as the logo, so it is found and only the decoding fails; the
    // window must then do without the button.
    g_irPatterns.front().picture.assign(10, 0x55); // not a picture
    TestDlg broken;
    broken.OnInitDialog();
    EXPECT_EQ(broken.LogoButton(), nullptr);
}

TEST_F(MainWindowTest, ClosingAnotherWindowWhileHiddenInTheTrayKeepsTheProgram)
{
    int argc = 0;
    CTallywickApp app(argc, nullptr);
    OverrideTrayAvailability(1);
    TestDlg dlg;
    bool exitChosen = false;
    // DoModal blocks, so the steps are queued beforehand and run inside its event loop. The
    // captured locals live until DoModal has returned.
    QTimer::singleShot(0, &dlg, [&] {
        dlg.close(); // hidden to the tray
        auto* other = new QWidget; // a message box, say, while only the tray icon is left
        other->setAttribute(Qt::WA_DeleteOnClose);
        other->show();
        other->close();
        // The pause gives a wrongly triggered quit time to take effect: Qt by default quits when
        // the last visible window closes. DoModal would then return before exitChosen is set.
        QTimer::singleShot(100, &dlg, [&] {
            exitChosen = true;
            dlg.OnExit();
        });
    });
    EXPECT_EQ(dlg.DoModal(), QDialog::Accepted);
    EXPECT_TRUE(exitChosen);
}
