/*
 * Derives expected local times by sampling real moments instead of computing offsets. ZoneDay
 * steps through UTC around a date, asks WallOf for each local time and keeps those on that date in
 * two maps, which MomentOf then searches. The zone is whatever TZ says at that time, so it must be
 * set before a ZoneDay is built.
 */
#include "support/zone_table.h"

#include <cctype>
#include <cstdio>

namespace {

int64_t UtcSeconds(const TestDate& d)
{
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    return static_cast<int64_t>(timegm(&tm));
}

} // namespace

std::string ZoneTestName(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::string DateText(const TestDate& d)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", d.day, d.month, d.year);
    return text;
}

TestDate AddDays(const TestDate& d, int days)
{
    // Counting in UTC keeps each day at 86400 seconds, so no change of the clocks can shift the
    // date.
    const std::time_t t = static_cast<std::time_t>(UtcSeconds(d) + int64_t{days} * 86400);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

WallTime WallOf(int64_t time)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

ZoneDay::ZoneDay(const TestDate& d, int64_t gridStep) : date(d), step(gridStep)
{
    const auto same = [&](const WallTime& w) {
        return std::get<0>(w) == d.year && std::get<1>(w) == d.month && std::get<2>(w) == d.day;
    };
    const int64_t dayUtc = UtcSeconds(d);
    // Every zone's offset lies within 15 hours of UTC.
    for (int64_t t = dayUtc - 15 * 3600; t < dayUtc + 86400 + 15 * 3600; t += step) {
        const WallTime w = WallOf(t);
        if (same(w)) {
            moments.emplace(t, w);
            // emplace keeps the earlier entry: in Berlin on 25.10.2026, 02:30 occurs at 00:30 and
            // 01:30 UTC, and 00:30 stays.
            firstMoment.emplace(w, t);
        } else if (!moments.empty() && next == 0) {
            // Zero means not found yet, so only the first moment past the day is taken.
            next = t;
        }
    }
    start = moments.begin()->first;
}

int64_t ZoneDay::MomentOf(const WallTime& wall) const
{
    // The grid time at or before it: offsets are whole quarter hours, so the UTC grid is a
    // grid of the local clock too, and no change of the clocks lies between the two.
    const auto [y, mo, d, h, mi, s] = wall;
    const int secs = h * 3600 + mi * 60 + s;
    // With step 300, 12:34:56 is 45296 seconds and g is 45000, or 12:30:00; the 296 seconds left
    // are added to that moment.
    const int g = secs - secs % static_cast<int>(step);
    if (auto it = firstMoment.find(WallTime{y, mo, d, g / 3600, g / 60 % 60, g % 60}); it != firstMoment.end())
        return it->second + (secs - g);
    // Reached for skipped times: for 02:17 in Berlin on 29.03.2026, 02:15 is not in the map, and
    // the first later local time is 03:00, at 01:00 UTC.
    for (const auto& [t, w] : moments)
        if (w > wall)
            return t;
    return next;
}
