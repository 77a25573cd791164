/*
 * Turns hits and the two heading lines into coloured UTF-8 segments, which each Print hands to a
 * SearchOutput from left to right. Wording and formats come from the string table by id:
 * FormatText fills the %s places, FormatLocalTime renders the times and DescribeMatch picks a
 * hit's closing words. A missing string or an unshowable time yields empty text rather than an
 * error, so the rest of the line still prints.
 */
#include "records/search_results.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "records/local_time.h"
#include "resources/string_table.h"

namespace {

enum SearchStringId : int {
    kIdHeader = 400,        // "Поиск банкноты %s рублей с серийным номером №%s\r\n"
    kIdPeriod = 401,        // "За период: с %s по %s\r\n"
    kIdTail = 402,          // ": %s - "
    kIdFullMatch = 403,
    kIdOneDigit = 404,
    kIdTwoDigits = 405,
    kIdLeftShift = 406,
    kIdNumberSign = 407,    // "№"
    kIdRightShift = 408,
    kIdDateFormat = 430,    // "%d.%m.%Y"
    kIdTimeFormat = 431,    // "%d.%m.%Y, %H:%M"
    kIdDescription = 432,   // "%s"
};

// The table's printf formats take only %s arguments.
template <typename... Args>
std::string FormatText(int id, const Args&... args)
{
    // The format is known only at run time, so the compiler cannot check it: a table text with
    // more %s than arguments would read arguments that were never passed.
    const std::string format = LoadStringUtf8(id);
    // This first pass only measures; an empty format gives 0 and an encoding error a negative
    // count.
    const int n = std::snprintf(nullptr, 0, format.c_str(), args.c_str()...);
    if (n <= 0)
        return {};
    // One byte more than the length, for the terminator snprintf writes; the resize below cuts it
    // off.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.c_str(), args.c_str()...);
    text.resize(static_cast<size_t>(n));
    return text;
}

// A time as local time in a strftime format of the table; empty when it cannot be shown.
std::string FormatLocalTime(int64_t time, int formatId)
{
    std::tm local{};
    if (!SecondsToLocalTime(time, &local))
        return {};
    char buffer[128];
    const std::string format = LoadStringUtf8(formatId);
    // strftime returns 0 when the text does not fit, so the result is then empty and the undefined
    // buffer is never read.
    const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
    return std::string(buffer, n);
}

} // namespace

std::string SearchSegmentRecorder::Text() const
{
    std::string text;
    for (const auto& s : m_segments)
        text += s.text;
    return text;
}

CSearchResult::CSearchResult(int kind, int64_t time, std::string denomination, std::string number,
                             int diffCount, int shift, uint32_t diffMask)
    : m_nKind(kind), m_time(time), m_strDenomination(std::move(denomination)),
      m_strNumber(std::move(number)), m_nDiffCount(diffCount), m_nShift(shift), m_nDiffMask(diffMask)
{
}

void CSearchResult::Print(SearchOutput& output) const
{
    if (m_nKind == kSearchSignatureError)
        return;
    const std::string tail = FormatText(kIdTail, FormatLocalTime(m_time, kIdTimeFormat));
    const std::string description = DescribeMatch(m_nDiffCount, m_nShift);

    output.Append(LoadStringUtf8(kIdNumberSign), kSearchBlack);
    for (size_t i = 0; i < m_strNumber.size(); ++i) {
        // The bound comes first because shifting a 32-bit value by 32 or more is undefined. Mask 5
        // (bits 0 and 2) on 1234567 reddens the 1 and the 3.
        const bool marked = i < 32 && (m_nDiffMask >> i) & 1u;
        const SearchColour colour = marked ? kSearchRed : m_nShift != kShiftNone ? kSearchPurple : kSearchBlack;
        output.Append(std::string(1, m_strNumber[i]), colour);
    }
    output.Append(tail, kSearchBlack);
    const bool fullMatch = m_nDiffCount == 0 && m_nShift == kShiftNone;
    output.Append(description + "\r\n", fullMatch ? kSearchGreen : kSearchBlack);
}

// The base gets neutral values that this Print ignores. Copied by value into a CSearchResult, a
// heading would lose its override and print as a hit.
CSearchResultHeader::CSearchResultHeader(std::string number, std::string denomination)
    : CSearchResult(kSearchMatch, 0, std::move(denomination), std::move(number), 0, kShiftNone, 0)
{
}

void CSearchResultHeader::Print(SearchOutput& output) const
{
    output.Append(FormatText(kIdHeader, m_strDenomination, m_strNumber), kSearchBlack);
}

CSearchResultPeriodHeader::CSearchResultPeriodHeader(int64_t timeFrom, int64_t timeTo)
    : CSearchResult(kSearchMatch, 0, {}, {}, 0, kShiftNone, 0), m_timeFrom(timeFrom), m_timeTo(timeTo)
{
}

void CSearchResultPeriodHeader::Print(SearchOutput& output) const
{
    output.Append(FormatText(kIdPeriod, FormatLocalTime(m_timeFrom, kIdDateFormat),
                             FormatLocalTime(m_timeTo, kIdDateFormat)),
                  kSearchBlack);
}

std::string DescribeMatch(int diffCount, int shift)
{
    // 0 means no words: a diff count of 3 without a shift ends here. With a shift the diff count
    // is not looked at.
    int id = 0;
    if (shift == kShiftLeft)
        id = kIdLeftShift;
    else if (shift == kShiftRight)
        id = kIdRightShift;
    else if (shift == kShiftNone && diffCount == 0)
        id = kIdFullMatch;
    else if (shift == kShiftNone && diffCount == 1)
        id = kIdOneDigit;
    else if (shift == kShiftNone && diffCount == 2)
        id = kIdTwoDigits;
    return FormatText(kIdDescription, id ? LoadStringUtf8(id) : std::string());
}
