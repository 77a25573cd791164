// Local time in a table of zones: every local time of a day converts to the moment it names,
// a record line reads back inside its own day and its file's day, and the record file moves to
// the next day's file at the first moment of that day.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "records/local_time.h"
#include "records/record_file.h"
#include "records/search_manager.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zone_table.h"

namespace {

class LocalTimeZones : public testing::TestWithParam<const char*> {
protected:
    ScopedTimeZone m_tz{GetParam()};
};

int64_t Convert(const WallTime& w)
{
    const auto [y, mo, d, h, mi, s] = w;
    int64_t t = -1;
    EXPECT_TRUE(LocalTimeToSeconds(y, mo, d, h, mi, s, &t));
    return t;
}

// Without the zone database every zone silently reads as UTC and the table proves nothing.
TEST(ZoneTable, TheZonesAreInstalled)
{
    const std::pair<const char*, long> julyOffsets[] = {
        {"UTC", 0}, {"Europe/Moscow", 3 * 3600}, {"Europe/Berlin", 2 * 3600}, {"Australia/Sydney", 10 * 3600}};
    for (const auto& [zone, offset] : julyOffsets) {
        ScopedTimeZone tz(zone);
        std::tm local{};
        ASSERT_TRUE(SecondsToLocalTime(1784118600, &local));  // 15.07.2026 12:30 UTC
        EXPECT_EQ(local.tm_gmtoff, offset) << zone;
    }
}

TEST_P(LocalTimeZones, EveryLocalTimeNamesItsFirstMoment)
{
    for (const TestDate& date : kTestDates) {
        SCOPED_TRACE(DateText(date));
        const ZoneDay day(date);
        // Every real moment: the repeated hour's second pass reads as its first.
        for (const auto& [t, wall] : day.moments)
            ASSERT_EQ(Convert(wall), day.firstMoment.at(wall)) << t;
        // Every quarter hour of the clock face, skipped ones included, and the day's last second.
        for (int minutes = 0; minutes < 24 * 60; minutes += 15) {
            const WallTime wall{date.year, date.month, date.day, minutes / 60, minutes % 60, 0};
            EXPECT_EQ(Convert(wall), day.MomentOf(wall)) << minutes;
        }
        EXPECT_EQ(Convert({date.year, date.month, date.day, 0, 0, 0}), day.start);
        EXPECT_EQ(Convert({date.year, date.month, date.day, 23, 59, 59}), day.next - 1);
        // Parts out of range roll over as the calendar does.
        const TestDate after = AddDays(date, 1);
        EXPECT_EQ(Convert({date.year, date.month, date.day, 24, 0, 0}),
                  Convert({after.year, after.month, after.day, 0, 0, 0}));
        EXPECT_EQ(Convert({after.year, after.month, after.day - 1, 12, 0, 0}),
                  Convert({date.year, date.month, date.day, 12, 0, 0}));
    }
}

TEST_P(LocalTimeZones, RecordLinesReadBackInsideTheirDayAndFile)
{
    ASSERT_TRUE(UseTestKeys());
    for (const TestDate& date : kTestDates) {
        SCOPED_TRACE(DateText(date));
        const ZoneDay day(date);
        int64_t fileMidnight = 0, nextMidnight = 0;
        const std::string fileName = MakeRecordFileName(day.start);
        ASSERT_TRUE(GetRecordFileDate(fileName, &fileMidnight));
        ASSERT_TRUE(GetRecordFileDate(MakeRecordFileName(day.next), &nextMidnight));
        EXPECT_EQ(fileMidnight, day.start);
        EXPECT_EQ(nextMidnight, day.next);
        // Registered every half hour and in both passes of a repeated hour.
        for (const auto& [t, wall] : day.moments) {
            if (t % 1800 != 0)
                continue;
            CBanknoteRecord record;
            record.m_strText = "1000RUB_1997_F_S,1234567";
            ASSERT_EQ(record.Sign([t = t] { return t; }), kSignOk);
            EXPECT_EQ(MakeRecordFileName(t), fileName);
            CBanknoteRecord back;
            back.m_nLength = record.m_nLength;
            std::memcpy(back.m_szLine, record.m_szLine, sizeof back.m_szLine);
            ASSERT_EQ(back.ParseAndVerify(), kLineValid);
            EXPECT_EQ(back.m_time, day.firstMoment.at(wall)) << back.GetDate();
            EXPECT_GE(back.m_time, fileMidnight);
            EXPECT_LT(back.m_time, nextMidnight);
        }
    }
}

TEST_P(LocalTimeZones, RecordFileMovesOnAtTheFirstMomentOfTheNextDay)
{
    ASSERT_TRUE(UseTestKeys());
    TempDir dir;
    MessageRecorder messages;
    const CSettings saved = g_settings;
    g_settings.Folder = dir.path().string();
    for (const TestDate& date : kTestDates) {
        SCOPED_TRACE(DateText(date));
        const ZoneDay day(date);
        const std::string today = MakeRecordFileName(day.start), tomorrow = MakeRecordFileName(day.next);
        int64_t now = day.next - 10;
        CRecordFile file([&] { return now; });
        ASSERT_TRUE(file.OpenToday());
        EXPECT_EQ(file.m_strFileName, today);
        CBanknoteRecord record;
        ASSERT_TRUE(file.AddRecord("1000RUB_1997_F_S,1234567", &record));
        now = day.next - 1;
        EXPECT_TRUE(file.Flush(true));
        ASSERT_TRUE(file.AddRecord("1000RUB_1997_F_S,1234568", &record));
        now = day.next;
        EXPECT_FALSE(file.Flush(true));  // the change of day: the new file, nothing written
        EXPECT_EQ(file.m_strFileName, tomorrow);
        EXPECT_TRUE(file.Flush(true));
        file.m_file.Close();
        // Each file holds one line, both stamped on the day that ended.
        const std::string first = ReadFileBytes(dir.path() / today), second = ReadFileBytes(dir.path() / tomorrow);
        EXPECT_EQ(first.rfind(DateText(date) + " 23:59:50|", 0), 0u) << first;
        EXPECT_EQ(second.rfind(DateText(date) + " 23:59:59|", 0), 0u) << second;
        EXPECT_EQ(first.find("\r\n"), first.size() - 2);
        EXPECT_EQ(second.find("\r\n"), second.size() - 2);
        std::filesystem::remove(dir.path() / today);
        std::filesystem::remove(dir.path() / tomorrow);
    }
    g_settings = saved;
    EXPECT_TRUE(messages.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeZones, testing::ValuesIn(kTestZones), ZoneTestName);

} // namespace
