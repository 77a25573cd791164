// The archive page: its validation messages, the period presets and "Задать период",
// locking, and the search started and aborted by the button and by Enter.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "core/app_paths.h"
#include "records/record_signature.h"
#include "resources/string_table.h"
#include "shell/service_tab_page.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

// 23 September 2019, 14:05 local time.
std::time_t FixedNow()
{
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 119 and 8 give September 2019.
    t.tm_year = 119;
    t.tm_mon = 8;
    t.tm_mday = 23;
    t.tm_hour = 14;
    t.tm_min = 5;
    // A negative value lets mktime find out whether summer time is in force. Zero would claim
    // standard time and could move the result by an hour.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Keeps the page inside a shown dialog with a fixed clock, test keys and a recorder for message
// boxes. The page is declared last and built in SetUp, so the folder, the recorder and the host
// exist before it and outlive it.
class ServicePageTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UseTestKeys()); // the search verifies every line it compares
        CServiceTabPage::s_now = FixedNow;
        // Built after the clock is fixed, because the page starts on "За сегодня" and several
        // tests use that period without choosing one.
        page = std::make_unique<CServiceTabPage>(&host);
        host.show();
    }
    void TearDown() override
    {
        // The page goes first, while its parent dialog still lives: a deleted child leaves its
        // parent's list, so the dialog does not delete it again.
        page.reset();
        CServiceTabPage::s_now = [] { return std::time(nullptr); };
    }
    // qobject_cast gives null when the control is not a T, and the tests use the result unchecked,
    // so T must match the class behind the id.
    template <class T> T* Ctl(int id) { return qobject_cast<T*>(page->Control(id)); }
    // The handler is called outright, so the dates are worked out afresh even when the index stays
    // the same and the combo box would signal no change.
    void ChoosePeriod(int index)
    {
        Ctl<QComboBox>(IDC_ARCHIVE_PERIOD)->setCurrentIndex(index);
        page->OnPeriodChange();
    }
    // A seven-digit number, which suits the denomination selected at the start, and a folder that
    // exists. The denomination, the period and the check box stay as they are.
    void FillValid()
    {
        Ctl<QLineEdit>(IDC_ARCHIVE_NUMBER)->setText("1234567");
        Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->setText(QString::fromStdString(dir.path().string()));
    }
    QString ButtonText() { return Ctl<QPushButton>(IDC_ARCHIVE_SEARCH)->text(); }

    TempDir dir;
    MessageRecorder recorder;
    QDialog host;
    std::unique_ptr<CServiceTabPage> page;
};

// The order of the denominations matters beyond this test, since others select them by index: 0 is
// 100 roubles, 3 is 1000.
TEST_F(ServicePageTest, InitialState)
{
    auto* denomination = Ctl<QComboBox>(IDC_ARCHIVE_DENOMINATION);
    ASSERT_EQ(denomination->count(), 6);
    EXPECT_EQ(denomination->itemText(0), QString::fromUtf8("100 РУБ"));
    EXPECT_EQ(denomination->itemText(5), QString::fromUtf8("5000 РУБ"));
    EXPECT_EQ(Ctl<QComboBox>(IDC_ARCHIVE_PERIOD)->currentText(), QString::fromUtf8("За сегодня"));
    EXPECT_EQ(ButtonText(), QString::fromUtf8("Искать с проверкой"));
    EXPECT_FALSE(page->Control(IDC_ARCHIVE_FROM)->isEnabled());
    EXPECT_EQ(page->SearchTask().GetState(), Stopped);
    EXPECT_TRUE(page->SearchTask().IsEnabled());
}

TEST_F(ServicePageTest, ValidationMessages)
{
    // A path that exists but is no folder, for the row that must be refused just like a missing
    // one.
    WriteFileBytes(dir / "plain.txt", "x");
    const std::string folder = dir.path().string();
    struct Case {
        int denomination;
        bool integrityOnly;
        const char* number;
        std::string folder;
        bool reversedDates;
        int message; // string id, 0: valid
    };
    // Indexes 0 and 3 call for seven digits and answer with message 41, indexes 1 and 4 for nine
    // digits with message 42. Length alone is not enough: "12345678 " has nine characters and
    // fails for its space. The checks run in the order number, folder, dates, so the last row,
    // wrong in all three, reports 41.
    const Case cases[] = {
        {0, false, "1234567", folder, false, 0},
        {1, false, "123456789", folder, false, 0},
        {0, false, "123456", folder, false, 41},
        {0, false, "12345678", folder, false, 41},
        {0, false, "12345a7", folder, false, 41},
        {0, false, "123 567", folder, false, 41},
        {1, false, "1234567", folder, false, 42},
        {4, false, "12345678 ", folder, false, 42},
        {3, false, "123456789", folder, false, 41},
        {0, true, "", folder, false, 0},           // the number is not examined
        {0, false, "1234567", "", false, 45},
        {0, false, "1234567", folder + "/plain.txt", false, 45},
        {0, false, "1234567", folder + "/missing", false, 45},
        {0, false, "1234567", folder, true, 46},
        {0, false, "12", "", true, 41},           // the first failing check only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.number) + " " + c.folder);
        recorder.Clear();
        Ctl<QComboBox>(IDC_ARCHIVE_DENOMINATION)->setCurrentIndex(c.denomination);
        Ctl<QCheckBox>(IDC_ARCHIVE_INTEGRITY_ONLY)->setChecked(c.integrityOnly);
        Ctl<QLineEdit>(IDC_ARCHIVE_NUMBER)->setText(QString::fromUtf8(c.number));
        Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->setText(QString::fromStdString(c.folder));
        // Chosen again for each row, which puts back the dates that a row with reversed dates has
        // moved.
        ChoosePeriod(kPeriodWeek);
        if (c.reversedDates) {
            auto* from = Ctl<QDateEdit>(IDC_ARCHIVE_FROM);
            // The week starts on 16 September; 30 days later is 16 October, past the end of the
            // period on 23 September.
            from->setDateTime(from->dateTime().addDays(30));
        }
        EXPECT_EQ(page->ValidateInput(), c.message == 0);
        if (c.message == 0) {
            EXPECT_TRUE(recorder.Messages().empty());
            continue;
        }
        // Exactly one message, since validation stops at the first check that fails. The size is
        // asserted because element 0 is read next.
        ASSERT_EQ(recorder.Messages().size(), 1u);
        EXPECT_EQ(recorder.Messages()[0].text, LoadStringUtf8(c.message));
        EXPECT_EQ(recorder.Messages()[0].caption, "Ошибка ввода");
        // The mask keeps the icon bits alone, so the choice of buttons does not affect the
        // comparison.
        EXPECT_EQ(recorder.Messages()[0].flags & MB_ICONMASK, unsigned(MB_ICONERROR));
    }
}

// The check on the dates refuses a start later than the end, not one equal to it: here both edits
// hold the same moment and validation still passes.
TEST_F(ServicePageTest, EqualDatesPass)
{
    FillValid();
    ChoosePeriod(kPeriodCustom);
    auto* to = Ctl<QDateEdit>(IDC_ARCHIVE_TO);
    to->setDateTime(Ctl<QDateEdit>(IDC_ARCHIVE_FROM)->dateTime());
    EXPECT_TRUE(page->ValidateInput());
}

TEST_F(ServicePageTest, PeriodPresetsAndCustomPeriod)
{
    // Calendar days in local time (the zone table of service_period_zones_test runs these
    // bounds across changes of the clocks).
    const std::int64_t midnight = LocalTime(2019, 9, 23), end = LocalTime(2019, 9, 23, 23, 59, 59);
    struct Row {
        int period;
        std::int64_t from;
        int daysBack;
    };
    // Each start is given twice, as a moment for the search and as a shift in days for the date
    // edit: 31 days before 23 September is 23 August.
    const Row rows[] = {
        {kPeriodToday, midnight, 0},
        {kPeriodWeek, LocalTime(2019, 9, 16), -7},
        {kPeriodMonth, LocalTime(2019, 8, 23), -31},
    };
    auto* from = Ctl<QDateEdit>(IDC_ARCHIVE_FROM);
    auto* to = Ctl<QDateEdit>(IDC_ARCHIVE_TO);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.period);
        ChoosePeriod(r.period);
        EXPECT_EQ(from->date(), QDate(2019, 9, 23).addDays(r.daysBack));
        EXPECT_EQ(to->date(), QDate(2019, 9, 23));
        // Under a preset the dates are shown but cannot be edited.
        EXPECT_FALSE(from->isEnabled());
        EXPECT_FALSE(to->isEnabled());
        EXPECT_EQ(page->GetSearchParams().timeFrom, r.from);
        EXPECT_EQ(page->GetSearchParams().timeTo, end);
    }
    // "Задать период" keeps the last dates and hands them to the user.
    ChoosePeriod(kPeriodCustom);
    // The month was the last preset of the loop, so its start is the one that must remain.
    EXPECT_EQ(from->date(), QDate(2019, 8, 23));
    EXPECT_TRUE(from->isEnabled());
    EXPECT_TRUE(to->isEnabled());
    from->setDate(from->date().addDays(3)); // the time of day stays midnight
    EXPECT_EQ(page->GetSearchParams().timeFrom, LocalTime(2019, 8, 26));
    // A preset replaces the date set by hand and takes the edits away from the user again.
    ChoosePeriod(kPeriodToday);
    EXPECT_EQ(page->GetSearchParams().timeFrom, midnight);
    EXPECT_FALSE(from->isEnabled());
}

TEST_F(ServicePageTest, SearchParamsFromTheControls)
{
    FillValid();
    Ctl<QComboBox>(IDC_ARCHIVE_DENOMINATION)->setCurrentIndex(3);
    CSearchParams p = page->GetSearchParams();
    EXPECT_EQ(p.strNumber, "1234567");
    EXPECT_EQ(p.strDenomination, "1000");
    EXPECT_EQ(p.nDenominationIndex, 3);
    // The folder is handed to the search with a slash at its end. One is added where it is
    // missing, and the text below, which already has one, gets no second.
    EXPECT_EQ(p.strFolder, dir.path().string() + "/");
    EXPECT_EQ(p.bIntegrityOnly, 0);
    Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->setText("/srv/records/");
    EXPECT_EQ(page->GetSearchParams().strFolder, "/srv/records/");
}

TEST_F(ServicePageTest, LockAndUnlock)
{
    const int inputs[] = {IDC_ARCHIVE_NUMBER, IDC_ARCHIVE_DENOMINATION, IDC_ARCHIVE_FOLDER, IDC_ARCHIVE_FROM,
                          IDC_ARCHIVE_TO, IDC_ARCHIVE_PERIOD, IDC_ARCHIVE_INTEGRITY_ONLY};
    // Called without a search, so the locking is tested apart from the state of the task.
    page->LockControls();
    EXPECT_EQ(ButtonText(), QString::fromUtf8("Прервать"));
    for (int id : inputs)
        EXPECT_FALSE(page->Control(id)->isEnabled()) << id;
    // Locking spares these two: the folder can be chosen and the results read while a search runs.
    EXPECT_TRUE(page->Control(IDC_ARCHIVE_BROWSE)->isEnabled());
    EXPECT_TRUE(page->Control(IDC_ARCHIVE_RESULTS)->isEnabled());

    // Unlocking enables the inputs, then disables again what the choices call for.
    Ctl<QCheckBox>(IDC_ARCHIVE_INTEGRITY_ONLY)->setChecked(true);
    page->UnlockControls();
    EXPECT_EQ(ButtonText(), QString::fromUtf8("Проверить"));
    EXPECT_FALSE(page->Control(IDC_ARCHIVE_NUMBER)->isEnabled());
    EXPECT_FALSE(page->Control(IDC_ARCHIVE_DENOMINATION)->isEnabled());
    // Still disabled after unlocking, because the period is a preset; the custom period alone
    // opens the dates.
    EXPECT_FALSE(page->Control(IDC_ARCHIVE_FROM)->isEnabled());
    EXPECT_TRUE(page->Control(IDC_ARCHIVE_FOLDER)->isEnabled());
    EXPECT_TRUE(page->Control(IDC_ARCHIVE_PERIOD)->isEnabled());

    // A real click, because setChecked emits no clicked signal. Clearing the box must make the
    // page itself rename the button and give the number back.
    QTest::mouseClick(page->Control(IDC_ARCHIVE_INTEGRITY_ONLY), Qt::LeftButton);
    EXPECT_EQ(ButtonText(), QString::fromUtf8("Искать с проверкой"));
    EXPECT_TRUE(page->Control(IDC_ARCHIVE_NUMBER)->isEnabled());
}

TEST_F(ServicePageTest, FolderPresetOnlyWhenEmpty)
{
    page->SetFolderIfEmpty("/srv/a");
    EXPECT_EQ(Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->text(), "/srv/a");
    // The second call finds text in the edit and must leave it alone.
    page->SetFolderIfEmpty("/srv/b");
    EXPECT_EQ(Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->text(), "/srv/a");
}

TEST_F(ServicePageTest, EnterStartsASearchAndInvalidInputStartsNone)
{
    // Invalid number: the message and no search.
    QTest::keyClick(page->Control(IDC_ARCHIVE_NUMBER), Qt::Key_Return);
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_TRUE(Ctl<QTextEdit>(IDC_ARCHIVE_RESULTS)->toPlainText().isEmpty());

    FillValid();
    // Enter must start a search from different kinds of control, the date edit included, although
    // the preset keeps it disabled.
    for (int id : {IDC_ARCHIVE_NUMBER, IDC_ARCHIVE_PERIOD, IDC_ARCHIVE_RESULTS, IDC_ARCHIVE_FROM}) {
        SCOPED_TRACE(id);
        // Emptied each time, so that the text checked below can only come from this round.
        Ctl<QTextEdit>(IDC_ARCHIVE_RESULTS)->clear();
        // Key_Enter is the key of the numeric pad and Key_Return the main one; the page must
        // accept both, and other tests send Return.
        QTest::keyClick(page->Control(id), Qt::Key_Enter);
        const QString text = Ctl<QTextEdit>(IDC_ARCHIVE_RESULTS)->toPlainText();
        EXPECT_TRUE(text.startsWith(QString::fromUtf8("Поиск банкноты 100 рублей с серийным номером №1234567")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8("За период: с 23.09.2019 по 23.09.2019")));
        // The key press returns only when the search has run to its end, so the idle state and the
        // unlocked controls can be checked at once.
        EXPECT_EQ(page->SearchTask().GetState(), Stopped);
        EXPECT_EQ(ButtonText(), QString::fromUtf8("Искать с проверкой"));
        EXPECT_TRUE(page->Control(IDC_ARCHIVE_NUMBER)->isEnabled());
    }
    EXPECT_TRUE(host.isVisible()); // Enter never closes the window around the page
    // A QDialog closes on Escape by default, so the key must not reach the host from the page.
    QTest::keyClick(page->Control(IDC_ARCHIVE_NUMBER), Qt::Key_Escape);
    EXPECT_TRUE(host.isVisible());
}

// Without the public key every stored line would count as forged: the search does not start,
// and the message names where the key was looked for.
TEST_F(ServicePageTest, WithoutThePublicKeyTheSearchDoesNotStart)
{
    const AppPaths saved = GetAppPaths();
    AppPaths paths;
    paths.configDirs = {dir / "keys"};
    SetAppPaths(paths);
    // Nothing was written to this folder, so the load finds no file. It is there to drop the test
    // key that SetUp put in place.
    LoadRecordPublicKeyFile(dir / "keys" / kRecordPublicKeyFileName);
    FillValid();
    QTest::mouseClick(page->Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton);
    // Restored before the first assertion that can leave the test, so the paths do not leak into
    // later tests.
    SetAppPaths(saved);
    ASSERT_EQ(recorder.Texts().size(), 1u);
    EXPECT_NE(recorder.Texts()[0].find("поиск в архиве невозможен"), std::string::npos) << recorder.Texts()[0];
    EXPECT_NE(recorder.Texts()[0].find((dir / "keys" / kRecordPublicKeyFileName).string()), std::string::npos);
    EXPECT_TRUE(Ctl<QTextEdit>(IDC_ARCHIVE_RESULTS)->toPlainText().isEmpty());
    EXPECT_EQ(page->SearchTask().GetState(), Stopped);
}

TEST_F(ServicePageTest, EnterDuringASearchAbortsIt)
{
    FillValid();
    // Filled in by the callback while the search runs and examined after it. ran tells a callback
    // that was never delivered from one that saw the default values.
    struct Seen {
        bool ran = false;
        ManagerState before = Stopped, after = Stopped;
        QString button;
        bool numberEnabled = false;
    } seen;
    // Queued now, so that the search's first dispatch delivers it.
    QMetaObject::invokeMethod(page.get(), [&] {
        seen.ran = true;
        seen.before = page->SearchTask().GetState();
        // Enter is sent to another control than the button: during a search it aborts from there
        // too.
        QTest::keyClick(page->Control(IDC_ARCHIVE_FOLDER), Qt::Key_Return);
        // Aborting is a request. The state goes to Stopping here and becomes Stopped only when the
        // search itself has wound up.
        seen.after = page->SearchTask().GetState();
        seen.button = ButtonText();
        seen.numberEnabled = page->Control(IDC_ARCHIVE_NUMBER)->isEnabled();
        // A second click before the search has ended does nothing.
        QTest::mouseClick(page->Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton);
    }, Qt::QueuedConnection);
    // Runs the whole search, the queued callback included, before it returns.
    QTest::mouseClick(page->Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton);
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.before, Running);
    EXPECT_EQ(seen.after, Stopping);
    // The button has its idle caption back while the state is still Stopping, so the caption does
    // not tell whether a new search may start; the state does.
    EXPECT_EQ(seen.button, QString::fromUtf8("Искать с проверкой")); // unlocked at once
    EXPECT_TRUE(seen.numberEnabled);
    EXPECT_EQ(page->SearchTask().GetState(), Stopped);
    // The user asked for the abort, so no message reports it.
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(ServicePageTest, IntegrityOnlyShowsItsMessageAndReturnsToIdle)
{
    // The number is left empty, which this mode accepts.
    Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->setText(QString::fromStdString(dir.path().string()));
    QTest::mouseClick(page->Control(IDC_ARCHIVE_INTEGRITY_ONLY), Qt::LeftButton);
    ASSERT_EQ(ButtonText(), QString::fromUtf8("Проверить"));
    QTest::mouseClick(page->Control(IDC_ARCHIVE_SEARCH), Qt::LeftButton);
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_EQ(recorder.Messages()[0].text, "Проверка целостности в процессе разработки");
    EXPECT_EQ(page->SearchTask().GetState(), Stopped);
    EXPECT_EQ(ButtonText(), QString::fromUtf8("Проверить"));
    // Going idle keeps the user's choice: the box is still checked, so the number stays disabled
    // while the period is open again.
    EXPECT_FALSE(page->Control(IDC_ARCHIVE_NUMBER)->isEnabled());
    EXPECT_TRUE(page->Control(IDC_ARCHIVE_PERIOD)->isEnabled());
}

TEST_F(ServicePageTest, BrowseWorksAndCancelKeepsTheFolder)
{
    const auto saved = CServiceTabPage::s_chooseFolder;
    QString answer = "/srv/picked";
    // The hook holds answer by reference, so changing the variable changes what the next click
    // gets. An empty string stands for a cancelled dialog.
    CServiceTabPage::s_chooseFolder = [&](QWidget*) { return answer; };
    page->LockControls(); // the folder button stays usable during a search
    QTest::mouseClick(page->Control(IDC_ARCHIVE_BROWSE), Qt::LeftButton);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->text(), "/srv/picked");
    answer.clear();
    QTest::mouseClick(page->Control(IDC_ARCHIVE_BROWSE), Qt::LeftButton);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_ARCHIVE_FOLDER)->text(), "/srv/picked");
    CServiceTabPage::s_chooseFolder = saved;
}

} // namespace
