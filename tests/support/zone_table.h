#pragma once
// The table every local-time test runs in: zones with and without daylight saving, in both
// hemispheres, and days on both sides of each of their changes of the clocks. The expectations
// come from walking the real moments of a day through localtime_r, never from the conversion
// under test.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

inline constexpr const char* kTestZones[] = {"UTC", "Europe/Moscow", "Europe/Berlin", "Australia/Sydney"};
// The test name of a zone ("Europe_Berlin"), for INSTANTIATE_TEST_SUITE_P.
std::string ZoneTestName(const testing::TestParamInfo<const char*>& info);

struct TestDate {
    int year, month, day;
};
// 2026: Europe changes on 29.03 and 25.10, Sydney on 05.04 (back) and 04.10 (forward);
// Moscow's last change, 26.10.2014; a winter day, a summer day and the turn of the year.
inline constexpr TestDate kTestDates[] = {
    {2026, 1, 15}, {2026, 3, 28}, {2026, 3, 29}, {2026, 3, 30}, {2026, 4, 4},  {2026, 4, 5},
    {2026, 4, 6},  {2026, 7, 15}, {2026, 10, 3}, {2026, 10, 4}, {2026, 10, 5}, {2026, 10, 24},
    {2026, 10, 25}, {2026, 10, 26}, {2026, 12, 31}, {2014, 10, 25}, {2014, 10, 26}, {2014, 10, 27},
};

std::string DateText(const TestDate& d);  // "dd.mm.yyyy"
TestDate AddDays(const TestDate& d, int days);

// Local date and time of day, comparable.
using WallTime = std::tuple<int, int, int, int, int, int>;  // year, month, day, hour, minute, second
WallTime WallOf(int64_t time);

// The real moments of one local day in the current zone, every `step` seconds on the UTC grid
// (so every change of the clocks at a whole quarter hour is among them).
struct ZoneDay {
    ZoneDay(const TestDate& date, int64_t step = 300);
    TestDate date;
    int64_t step;
    std::map<int64_t, WallTime> moments;     // each moment of the day and its local time
    std::map<WallTime, int64_t> firstMoment; // each local time seen and its first moment
    int64_t start = 0;                       // the day's first moment
    int64_t next = 0;                        // the next day's first moment
    // The moment a local time of this day stands for: its first moment, or for a time the
    // clocks skipped, the first moment after it.
    int64_t MomentOf(const WallTime& wall) const;
};
