#include "records/local_time.h"

namespace {

constexpr int64_t kDaySeconds = 86400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1..12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The zone's offset from UTC, in seconds, at a moment.
bool OffsetAt(int64_t time, int64_t* offset)
{
    std::tm local{};
    if (!SecondsToLocalTime(time, &local))
        return false;
    *offset = local.tm_gmtoff;
    return true;
}

} // namespace

bool SecondsToLocalTime(int64_t time, std::tm* local)
{
    const std::time_t t = static_cast<std::time_t>(time);
    return localtime_r(&t, local) != nullptr;
}

bool LocalTimeToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t* time)
{
    // The local time counted as if it were UTC; 64-bit sums of int parts cannot overflow.
    const int64_t months = static_cast<int64_t>(month) - 1;
    const int64_t days = DaysFromCivil(year + FloorDiv(months, 12), months - FloorDiv(months, 12) * 12 + 1, 1)
        + static_cast<int64_t>(day) - 1;
    const int64_t wall = days * kDaySeconds + static_cast<int64_t>(hour) * 3600
        + static_cast<int64_t>(minute) * 60 + second;

    // The offsets a day either side bracket any change of the clocks near this time.
    int64_t before = 0, after = 0;
    if (!OffsetAt(wall - kDaySeconds, &before) || !OffsetAt(wall + kDaySeconds, &after))
        return false;
    const int64_t early = wall - before, late = wall - after;
    int64_t offset = 0;
    const bool earlyHolds = OffsetAt(early, &offset) && offset == before;
    const bool lateHolds = OffsetAt(late, &offset) && offset == after;
    if (earlyHolds && lateHolds) {
        *time = early < late ? early : late;
        return true;
    }
    if (earlyHolds || lateHolds) {
        *time = earlyHolds ? early : late;
        return true;
    }
    // Skipped by the clocks: the change lies between the two readings; find its first second.
    int64_t lo = early < late ? early : late, hi = early < late ? late : early;
    int64_t loOffset = 0;
    if (!OffsetAt(lo, &loOffset))
        return false;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (!OffsetAt(mid, &offset))
            return false;
        (offset == loOffset ? lo : hi) = mid;
    }
    *time = hi;
    return true;
}
