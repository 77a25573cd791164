// The archive page's periods in a table of zones: the presets run from local midnight to
// 23:59:59 on calendar days, the heading names the days chosen, and "За сегодня" finds the
// records of today, one made an hour ago included, and none of tomorrow's file.
#include <algorithm>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "records/record_file.h"
#include "records/search_manager.h"
#include "shell/service_tab_page.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zone_table.h"

namespace {

// Pins the archive page's clock and compares its period bounds and search hits with the limits of
// local calendar days, in one time zone per run of a test. The test parameter names the zone,
// which the fixture holds for the life of the test. The page reads the time through the static
// s_now hook, so a test sets the hook before it makes the page work out a period. The second test
// also writes its record files under that zone, so that writer and search split days alike. The
// hook outlives a test, hence the teardown that gives back the system clock.
class PeriodZones : public testing::TestWithParam<const char*> {
protected:
    void TearDown() override { CServiceTabPage::s_now = [] { return std::time(nullptr); }; }
    ScopedTimeZone m_tz{GetParam()};
};

std::string Heading(const CSearchParams& p)
{
    SearchSegmentRecorder box;
    CSearchResultPeriodHeader(p.timeFrom, p.timeTo).Print(box);
    return box.Text();
}

TEST_P(PeriodZones, PresetsAreCalendarDays)
{
    CServiceTabPage page;
    auto* periods = qobject_cast<QComboBox*>(page.Control(IDC_ARCHIVE_PERIOD));
    for (const TestDate& date : kTestDates) {
        SCOPED_TRACE(DateText(date));
        const ZoneDay day(date, 900);
        struct Row {
            int period, daysBack;
        };
        // The start lies a fixed number of days before today, and today is part of the period:
        // from 23 September the week starts on 16 September and the month, 31 days back, on 23
        // August.
        for (const Row& row : {Row{kPeriodToday, 0}, Row{kPeriodWeek, 7}, Row{kPeriodMonth, 31}}) {
            SCOPED_TRACE(row.period);
            const ZoneDay first(AddDays(date, -row.daysBack), 900);
            // The bounds must not depend on the hour, so the first second, a later hour and the
            // last second are tried. The end is day.next - 1 and not start + 86399, because a day
            // on which the clocks change is not 24 hours long.
            for (const int64_t now : {day.start, day.start + 3600 * 13, day.next - 1}) {
                CServiceTabPage::s_now = [now] { return std::time_t(now); };
                periods->setCurrentIndex(row.period);
                page.OnPeriodChange();
                const CSearchParams p = page.GetSearchParams();
                EXPECT_EQ(p.timeFrom, first.start) << now;
                EXPECT_EQ(p.timeTo, day.next - 1) << now;
                EXPECT_EQ(Heading(p), "За период: с " + DateText(first.date) + " по " + DateText(date) + "\r\n");
            }
        }
        // "Задать период" keeps the dates: the same bounds reach the search.
        periods->setCurrentIndex(kPeriodCustom);
        page.OnPeriodChange();
        EXPECT_EQ(page.GetSearchParams().timeTo, day.next - 1);
    }
}

TEST_P(PeriodZones, TodayFindsTodaysRecordsOnly)
{
    ASSERT_TRUE(UseTestKeys());
    for (const TestDate& date : kTestDates) {
        SCOPED_TRACE(DateText(date));
        const ZoneDay day(date, 900), tomorrow(AddDays(date, 1), 900);
        const int64_t now = day.start + 14 * 3600;  // an afternoon; a record made an hour before
        TempDir dir;
        // The writer finds its folder through the global settings and the page through its own
        // edit, so the settings are changed for the writing alone.
        const CSettings saved = g_settings;
        {
            MessageRecorder quiet;
            g_settings.Folder = dir.path().string();
            // The first and third records carry the number searched for, so the period alone can
            // keep tomorrow's out. The second differs in its last digit and must still be found,
            // as a near match.
            const std::pair<int64_t, const char*> records[] = {
                {day.start + 1800, "1234567"}, {now - 3600, "1234568"}, {tomorrow.start + 1800, "1234567"}};
            for (const auto& [stamp, number] : records) {
                // Each file gets its record's stamp as its clock, so OpenToday works on the day of
                // that stamp. The init capture is needed because C++17 lambdas cannot capture a
                // structured binding directly.
                CRecordFile file([stamp = stamp] { return stamp; });
                ASSERT_TRUE(file.OpenToday());
                CBanknoteRecord record;
                ASSERT_TRUE(file.AddRecord(std::string("1000RUB_1997_F_S,") + number, &record));
                ASSERT_TRUE(file.Flush(true));
            }
        }
        g_settings = saved;

        // Set before the page is built: the page starts on "За сегодня", and this test never calls
        // OnPeriodChange.
        CServiceTabPage::s_now = [now] { return std::time_t(now); };
        CServiceTabPage page;
        MessageRecorder recorder;
        qobject_cast<QLineEdit*>(page.Control(IDC_ARCHIVE_FOLDER))->setText(QString::fromStdString(dir.path().string()));
        qobject_cast<QLineEdit*>(page.Control(IDC_ARCHIVE_NUMBER))->setText("1234567");
        qobject_cast<QComboBox*>(page.Control(IDC_ARCHIVE_DENOMINATION))->setCurrentIndex(3);
        page.OnSearch();
        EXPECT_TRUE(recorder.Messages().empty());
        std::vector<int64_t> found;
        for (const CSearchResult& hit : g_searchResults)
            found.push_back(hit.m_time);
        // Sorted because the order of the hits is not what is tested here.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<int64_t>{day.start + 1800, now - 3600}));
        const QString text = qobject_cast<QTextEdit*>(page.Control(IDC_ARCHIVE_RESULTS))->toPlainText();
        EXPECT_TRUE(text.contains(QString::fromStdString("с " + DateText(date) + " по " + DateText(date)))) << text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, PeriodZones, testing::ValuesIn(kTestZones), ZoneTestName);

} // namespace
