#pragma once
// Local time, one rule for the whole program: record lines, record file dates, search periods,
// their headings and the date pickers all convert through here, and the zone's calendar decides
// whether daylight saving is in effect.
//
// A local date and time is not always one moment:
// - In the hour repeated when the clocks go back (25.10.2026 02:00-02:59 in Berlin) it has two
//   readings. The earlier one (daylight saving still in effect) is always taken. A record line
//   holds no offset, so a line written in the second pass of that hour reads back an hour early;
//   but because every conversion takes the same reading, seconds compare as the local times
//   do: a record stays inside its own day, its file's day and any period whose bounds are local
//   times, whatever zone or day.
// - A time in the hour skipped when the clocks go forward never happened; it reads as the
//   moment of the change (the first moment that exists after it), so order is kept there too.
// The C library's mktime leaves the repeated hour to a guess that depends on earlier calls,
// which is why it is not used.
#include <cstdint>
#include <ctime>

// Seconds since 1970-01-01 00:00 UTC of a local date and time. Parts outside their range roll
// over as the calendar does (day 32 is a day of the next month, day 0 the last of the previous
// one, hour 24 the next day's midnight). False when the moment lies beyond what the system's
// calendar can represent.
bool LocalTimeToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t* time);

// The local date and time of a moment, as localtime_r gives it; false when it cannot be had.
bool SecondsToLocalTime(int64_t time, std::tm* local);
