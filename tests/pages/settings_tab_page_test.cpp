// The registration page: enabling by state, data exchange in its order with its messages,
// the pause choices and the restart timer, Start, Stop, option clicks and the folder choice.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "core/common_manager.h"
#include "core/ini_file.h"
#include "core/settings.h"
#include "resources/string_table.h"
#include "shell/settings_tab_page.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// Drives the registration page with an owner that notes the calls it gets, in order, and starts
// nothing itself. The owner holds a manager whose state the tests set by hand and the page reads.
// The fixture resets the global settings and points the profile at a new temporary folder. The
// page loads the profile as it is built, so a test writes its profile text first. From then on
// values go from the controls through UpdateData into g_settings, and an accepted Start or option
// click writes them to the profile.
class TestOwner : public CSettingsTabPageOwner {
public:
    // manager is already built here although it is declared further down: members are constructed
    // before the constructor's body runs.
    TestOwner() { manager.Attach(this); }
    CCommonManager* GetRegistrationManager() override { return &manager; }
    void OnStart() override { calls.push_back("start"); }
    void SetRestartTimer(int intervalMs) override
    {
        calls.push_back("timer");
        timerMs = intervalMs;
    }
    void ApplyTrayAndAutorunSettings() override { calls.push_back("apply"); }

    CCommonManager manager;
    std::vector<std::string> calls;
    // -1 means that no interval was asked for. Tests set it back before an action whose timer they
    // check.
    int timerMs = -1;
};

class SettingsPageTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_settings = CSettings();
        // The file does not exist until a test or the page writes it, so an empty Profile() shows
        // that nothing was saved.
        SetProfilePath((dir / "ledgerbox.ini").string());
    }
    void WriteProfile(const std::string& text) { WriteFileBytes(dir / "ledgerbox.ini", text); }
    std::string Profile() const { return ReadFileBytes(dir / "ledgerbox.ini"); }
    int ProfileInt(const char* section, const char* key) const
    {
        // The file is opened anew on each call, so the value comes from what was saved. The odd
        // default keeps a missing key apart from a stored -1 or 0.
        return CIniFile((dir / "ledgerbox.ini").string()).GetInt(section, key, -12345);
    }
    template <class T> T* Ctl(CSettingsTabPage& page, int id) { return qobject_cast<T*>(page.Control(id)); }

    TempDir dir;
    MessageRecorder recorder;
    TestOwner owner;
};

TEST_F(SettingsPageTest, EnablingFollowsTheManagerState)
{
    CSettingsTabPage page(&owner);
    // A sample of the settings controls: visible ones, hidden ones and the frame.
    const int settings[] = {IDC_FOLDER, IDC_BROWSE_FOLDER, IDC_RUN_ON_START, IDC_EXIT_TIMEOUT, IDC_SHOW_VIDEO,
                            IDC_REGISTER_NUMBERS, IDC_AUTO_ENTER_VMODE, IDC_FOLDER_LABEL, IDC_EXIT_TIMEOUT_LABEL,
                            IDC_SETTINGS_GROUP, IDC_COM_PORT, IDC_COM_TIMEOUT, IDC_MINIMIZE_TO_TRAY, IDC_COM_GROUP};
    struct Row {
        ManagerState state;
        bool settings, pause, start, stop;
    };
    // The settings and Start are open only when stopped, Stop only when running. Starting and
    // Stopping allow neither button. The pause choice is the reverse of the settings: it is closed
    // only when stopped.
    const Row table[] = {
        {Running, false, true, false, true},
        {Stopped, true, false, true, false},
        {Stopping, false, true, false, false},
        {Starting, false, true, false, false},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.state);
        owner.manager.SetState(r.state);
        // The page is told to look at the manager's state again; the test does not count on
        // SetState for that.
        page.UpdateControls();
        for (int id : settings)
            EXPECT_EQ(page.Control(id)->isEnabled(), r.settings) << id;
        EXPECT_EQ(page.Control(IDC_RESTART_TIMEOUT)->isEnabled(), r.pause);
        EXPECT_EQ(page.Control(IDC_START)->isEnabled(), r.start);
        EXPECT_EQ(page.Control(IDC_STOP)->isEnabled(), r.stop);
        // Untouched by the switch, and enabling never shows a hidden control.
        EXPECT_FALSE(page.Control(IDC_LINK_STATUS)->isEnabled());
        // isHidden and not isVisible: the page is never shown here, so isVisible would be false
        // for all of its controls.
        EXPECT_TRUE(page.Control(IDC_COM_PORT)->isHidden());
        EXPECT_TRUE(page.Control(IDC_MINIMIZE_TO_TRAY)->isHidden());
    }
}

// With a null owner there is no manager to ask. Both calls must then return without touching the
// controls, which stay enabled as they were built.
TEST_F(SettingsPageTest, NoOwnerMeansNoEnablingAndNoStop)
{
    CSettingsTabPage page(nullptr);
    page.UpdateControls();
    page.OnStop();
    EXPECT_TRUE(page.Control(IDC_START)->isEnabled());
    EXPECT_TRUE(page.Control(IDC_RESTART_TIMEOUT)->isEnabled());
}

TEST_F(SettingsPageTest, ArchiveHint)
{
    CSettingsTabPage page(&owner);
    auto* hint = Ctl<QLabel>(page, IDC_HINT);
    page.ShowArchiveHint(true);
    EXPECT_EQ(hint->text(), QString::fromUtf8("Для работы с архивом требуется остановить регистрацию"));
    page.ShowArchiveHint(false);
    EXPECT_TRUE(hint->text().isEmpty());
}

TEST_F(SettingsPageTest, InitialisationShowsTheProfile)
{
    // RestartTimeout is an index into the pause choices and not a number of minutes: 4 is the
    // fifth entry, 30 minutes.
    WriteProfile("[Appearance]\r\nShowVideo=0\r\n[Behavior]\r\nValidationExitTimeout=42\r\nRestartTimeout=4\r\n"
                 "DoRegisterSerialNumbers=1\r\n[File]\r\nFolder=/srv/records\r\n");
    // The list has ten speeds, indexes 0 to 9, so 12 has to be replaced. The page corrects the
    // setting itself, not just what the combo box shows.
    g_settings.COMPortSpeedIndex = 12;
    CSettingsTabPage page(&owner);
    EXPECT_FALSE(Ctl<QCheckBox>(page, IDC_SHOW_VIDEO)->isChecked());
    EXPECT_TRUE(Ctl<QCheckBox>(page, IDC_REGISTER_NUMBERS)->isChecked());
    EXPECT_EQ(Ctl<QLineEdit>(page, IDC_EXIT_TIMEOUT)->text(), "42");
    EXPECT_EQ(Ctl<QLineEdit>(page, IDC_FOLDER)->text(), "/srv/records");
    EXPECT_EQ(Ctl<QComboBox>(page, IDC_RESTART_TIMEOUT)->currentText(), QString::fromUtf8("на 30 минут"));
    EXPECT_EQ(g_settings.COMPortSpeedIndex, 2); // out of range: 9600 baud
    EXPECT_EQ(Ctl<QComboBox>(page, IDC_COM_SPEED)->currentText(), "9600");
    EXPECT_EQ(Ctl<QComboBox>(page, IDC_COM_SPEED)->count(), 10);
    // The profile above gives no port time-out, so the default appears.
    EXPECT_EQ(Ctl<QLineEdit>(page, IDC_COM_TIMEOUT)->text(), "3000");
}

TEST_F(SettingsPageTest, SpeedIndexInRangeIsKept)
{
    g_settings.COMPortSpeedIndex = 5;
    CSettingsTabPage page(&owner);
    EXPECT_EQ(g_settings.COMPortSpeedIndex, 5);
    EXPECT_EQ(Ctl<QComboBox>(page, IDC_COM_SPEED)->currentText(), "57600");
}

TEST_F(SettingsPageTest, EmptyFolderDefaultsToTheProgramFolder)
{
    CSettingsTabPage page(&owner);
    // The default goes into the setting as well as the edit, so code that reads g_settings.Folder
    // gets a usable path too.
    EXPECT_EQ(QString::fromStdString(g_settings.Folder), QCoreApplication::applicationDirPath());
    EXPECT_EQ(Ctl<QLineEdit>(page, IDC_FOLDER)->text(), QCoreApplication::applicationDirPath());
}

TEST_F(SettingsPageTest, PauseChoicesAndTheTimerInterval)
{
    CSettingsTabPage page(&owner);
    auto* pause = Ctl<QComboBox>(page, IDC_RESTART_TIMEOUT);
    EXPECT_EQ(pause->currentIndex(), 0); // a fresh profile pauses for 5 minutes
    // Same order as the entries of the combo box. The 0 at the end is "насовсем", a stop with no
    // restart.
    const int minutes[] = {5, 10, 15, 20, 30, 60, 0};
    ASSERT_EQ(pause->count(), 7);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // The captions are consecutive string resources, 600 to 606, and the table and the combo
        // box must both follow them.
        EXPECT_EQ(pause->itemText(i), LoadStringResource(600 + i));
        EXPECT_EQ(g_restartTimeoutChoices[i].minutes, minutes[i]);
        EXPECT_EQ(g_restartTimeoutChoices[i].caption, LoadStringResource(600 + i));
        owner.calls.clear();
        owner.timerMs = -1;
        pause->setCurrentIndex(i);
        page.OnStop();
        if (minutes[i] == 0) {
            EXPECT_EQ(pause->itemText(i), QString::fromUtf8("насовсем"));
            EXPECT_TRUE(owner.calls.empty()); // "насовсем" arms nothing
        } else {
            // The timer takes milliseconds: entry 0, 5 minutes, becomes 300000.
            EXPECT_EQ(owner.timerMs, minutes[i] * 60000);
        }
    }
}

TEST_F(SettingsPageTest, StopArmsThePauseThenStopsARunningManager)
{
    CSettingsTabPage page(&owner);
    owner.manager.SetState(Running);
    page.OnStop();
    // OnStop only asks the manager to stop; the step from Stopping to Stopped is not the page's.
    EXPECT_EQ(owner.manager.GetState(), Stopping);
    EXPECT_EQ(owner.timerMs, 300000);
    // Not running: the pause is armed all the same, the state stays.
    owner.manager.SetState(Stopped);
    owner.timerMs = -1;
    page.OnStop();
    EXPECT_EQ(owner.manager.GetState(), Stopped);
    EXPECT_EQ(owner.timerMs, 300000);
    EXPECT_TRUE(Profile().empty()); // Stop saves nothing
}

TEST_F(SettingsPageTest, OutOfRangeRestartTimeoutArmsNothingAndSavesMinusOne)
{
    WriteProfile("[Behavior]\r\nRestartTimeout=9\r\n");
    CSettingsTabPage page(&owner);
    // The list ends at index 6, so 9 selects nothing and the combo box reports -1.
    EXPECT_EQ(Ctl<QComboBox>(page, IDC_RESTART_TIMEOUT)->currentIndex(), -1);
    owner.manager.SetState(Running);
    page.OnStop();
    // Without a choice there is no interval and the timer is left alone, yet the manager is
    // stopped all the same.
    EXPECT_EQ(owner.timerMs, -1);
    EXPECT_EQ(owner.manager.GetState(), Stopping);
    // The options are enabled only in the Stopped state, so the click below needs both the state
    // and the refreshed controls.
    owner.manager.SetState(Stopped);
    page.UpdateControls();
    QTest::mouseClick(page.Control(IDC_RUN_ON_START), Qt::LeftButton);
    // Saving writes the index of the combo box, so the 9 in the profile gives way to -1.
    EXPECT_EQ(ProfileInt("Behavior", "RestartTimeout"), -1);
}

TEST_F(SettingsPageTest, SavingExchangeOrderAndMessages)
{
    struct Case {
        const char* portTimeout;
        const char* exitTimeout;
        const char* message; // empty: the exchange succeeds
    };
    const Case cases[] = {
        {"3000", "255", ""},
        {"3000", "256", "Введите целое число от 0 до 255."},
        {"3000", "", "Введите целое число."},
        {"99", "256", "Введите целое число от 100 до 300000."}, // the port time-out comes first
        {"300001", "5", "Введите целое число от 100 до 300000."},
        {"", "5", "Введите целое число."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.portTimeout) + "/" + c.exitTimeout);
        // Every row starts from the defaults, an exit time-out of 5 and a pause index of 0. The
        // checks below tell untouched fields by these values.
        g_settings = CSettings();
        CSettingsTabPage page(&owner);
        recorder.Clear();
        // Fields before the failing one are taken, fields after it are not.
        Ctl<QCheckBox>(page, IDC_SHOW_VIDEO)->setChecked(false);
        Ctl<QCheckBox>(page, IDC_REGISTER_NUMBERS)->setChecked(true);
        Ctl<QComboBox>(page, IDC_RESTART_TIMEOUT)->setCurrentIndex(3);
        Ctl<QLineEdit>(page, IDC_COM_TIMEOUT)->setText(c.portTimeout);
        Ctl<QLineEdit>(page, IDC_EXIT_TIMEOUT)->setText(c.exitTimeout);
        // true is the direction from the controls to g_settings. Fields are taken one by one, and
        // the first one refused ends the exchange without undoing those already taken.
        const bool ok = page.UpdateData(true);
        // Holds in every row, because this box is read before either number is checked.
        EXPECT_EQ(g_settings.ShowVideo, 0);
        if (!*c.message) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(recorder.Messages().empty());
            EXPECT_EQ(g_settings.ValidationExitTimeout, 255);
            EXPECT_EQ(g_settings.RestartTimeout, 3);
            EXPECT_EQ(g_settings.DoRegisterSerialNumbers, 1);
            continue;
        }
        EXPECT_FALSE(ok);
        ASSERT_EQ(recorder.Messages().size(), 1u);
        EXPECT_EQ(recorder.Messages()[0].text, c.message);
        EXPECT_EQ(g_settings.ValidationExitTimeout, 5); // never takes a rejected value
        // Entry 3 was selected, but the pause is read after the exit time-out, so any failure
        // leaves the default.
        EXPECT_EQ(g_settings.RestartTimeout, 0);
        // The box for the numbers lies between the two time-outs in the order of exchange. With
        // "3000" and "256" the port passes, the box is taken and the setting is 1; with "99" and
        // "256" the exchange ends at the port and it stays 0.
        const bool portFailed = std::string(c.message).find("300000") != std::string::npos
            || std::string(c.portTimeout).empty();
        EXPECT_EQ(g_settings.DoRegisterSerialNumbers, portFailed ? 0 : 1);
    }
}

TEST_F(SettingsPageTest, StartSavesAppliesThenStarts)
{
    CSettingsTabPage page(&owner);
    // 300 is above the limit of 255, so Start must end at the exchange: one message, nothing saved
    // and no call to the owner.
    Ctl<QLineEdit>(page, IDC_EXIT_TIMEOUT)->setText("300");
    QTest::mouseClick(page.Control(IDC_START), Qt::LeftButton);
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_TRUE(Profile().empty());
    ASSERT_EQ(recorder.Messages().size(), 1u);

    Ctl<QLineEdit>(page, IDC_EXIT_TIMEOUT)->setText("30");
    QTest::mouseClick(page.Control(IDC_START), Qt::LeftButton);
    // The order counts: the saved settings are applied before the registration starts.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"apply", "start"}));
    EXPECT_EQ(ProfileInt("Behavior", "ValidationExitTimeout"), 30);
}

TEST_F(SettingsPageTest, AutostartClickWithBadTimeoutChangesNothing)
{
    CSettingsTabPage page(&owner);
    Ctl<QLineEdit>(page, IDC_EXIT_TIMEOUT)->setText("999");
    // The click turns the box on even though the exchange then fails, and the page does not turn
    // it back.
    QTest::mouseClick(page.Control(IDC_RUN_ON_START), Qt::LeftButton);
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_EQ(recorder.Messages()[0].text, "Введите целое число от 0 до 255.");
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_TRUE(Profile().empty());

    Ctl<QLineEdit>(page, IDC_EXIT_TIMEOUT)->setText("9");
    // The second click turns the box off again. The exchange now succeeds, so the owner is told
    // and the 0 is saved.
    QTest::mouseClick(page.Control(IDC_RUN_ON_START), Qt::LeftButton);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"apply"}));
    EXPECT_EQ(ProfileInt("Appearance", "RunOnWindowsStart"), 0); // clicked twice: off again
}

TEST_F(SettingsPageTest, FolderChoiceGoesToTheEditOnly)
{
    WriteProfile("[File]\r\nFolder=/srv/old\r\n");
    CSettingsTabPage page(&owner);
    const auto saved = CSettingsTabPage::s_chooseFolder;
    QString answer = "/srv/new";
    // Replaces the folder dialog, which would wait for a user. The variable is held by reference,
    // so clearing it later makes the next click a cancel.
    CSettingsTabPage::s_chooseFolder = [&](QWidget*) { return answer; };
    QTest::mouseClick(page.Control(IDC_BROWSE_FOLDER), Qt::LeftButton);
    EXPECT_EQ(Ctl<QLineEdit>(page, IDC_FOLDER)->text(), "/srv/new");
    // The choice is provisional until an exchange takes it over, as the call to UpdateData below
    // does.
    EXPECT_EQ(g_settings.Folder, "/srv/old");
    answer.clear(); // cancelled: nothing changes
    QTest::mouseClick(page.Control(IDC_BROWSE_FOLDER), Qt::LeftButton);
    EXPECT_EQ(Ctl<QLineEdit>(page, IDC_FOLDER)->text(), "/srv/new");
    ASSERT_TRUE(page.UpdateData(true));
    EXPECT_EQ(g_settings.Folder, "/srv/new");
    CSettingsTabPage::s_chooseFolder = saved;
}

TEST_F(SettingsPageTest, EnterAndEscapeDoNothing)
{
    QDialog host;
    // The page is a child of the dialog, which deletes it, so the test needs no delete. The owner
    // belongs to the fixture and outlives both.
    auto* page = new CSettingsTabPage(&owner, &host);
    host.show();
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        // Sent first to an edit and then to the page itself, since an edit may pass on a key it
        // does not use. A QDialog would close on Escape, so the host shows whether one got
        // through.
        QTest::keyClick(page->Control(IDC_EXIT_TIMEOUT), Qt::Key(key));
        QTest::keyClick(page, Qt::Key(key));
    }
    EXPECT_TRUE(host.isVisible());
    EXPECT_TRUE(owner.calls.empty());
}

} // namespace
