#pragma once
// The hits of an archive search and their two heading lines, each printing itself as coloured
// text appended at the end of the results box.
//
// The box is reached through SearchOutput, so the search runs headless (tests record the
// segments) and the archive page plugs its rich-text box in.
#include <cstdint>
#include <string>
#include <vector>

struct SearchColour {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const SearchColour&) const = default;
};

inline constexpr SearchColour kSearchBlack{0, 0, 0};
inline constexpr SearchColour kSearchRed{255, 0, 0};
inline constexpr SearchColour kSearchPurple{112, 48, 160};
inline constexpr SearchColour kSearchGreen{50, 200, 85};

// The results box: Clear empties it, Append puts one segment at the end of its text in the
// given colour, keeping the box's own font. Texts are UTF-8; line ends are CR LF.
class SearchOutput {
public:
    virtual ~SearchOutput() = default;
    virtual void Clear() = 0;
    virtual void Append(const std::string& text, SearchColour colour) = 0;
};

struct SearchSegment {
    std::string text;
    SearchColour colour;
    bool operator==(const SearchSegment&) const = default;
};

// A headless box that keeps every segment appended since the last Clear.
class SearchSegmentRecorder : public SearchOutput {
public:
    void Clear() override { m_segments.clear(); }
    void Append(const std::string& text, SearchColour colour) override { m_segments.push_back({text, colour}); }
    // The box's whole text.
    std::string Text() const;

    std::vector<SearchSegment> m_segments;
};

enum SearchResultKind : int {
    kSearchMatch = 0,           // a match of the searched number
    kSearchSignatureError = 1,  // a record line whose signature failed; prints nothing
};

enum SearchShift : int {
    kShiftNone = 0,
    kShiftLeft = 1,
    kShiftRight = 2,
};

class CSearchResult {
public:
    CSearchResult(int kind, int64_t time, std::string denomination, std::string number, int diffCount,
                  int shift, uint32_t diffMask);

    // Appends the hit's line: "№", the digits (red where the mask says, purple in a shifted
    // match), ": <local time> - " and the words of DescribeMatch with CR LF. Kind 1 prints nothing.
    virtual void Print(SearchOutput& output) const;

    // The ordering weight: diff count plus three times the shift.
    int Weight() const { return m_nDiffCount + 3 * m_nShift; }

    bool operator==(const CSearchResult&) const = default;

    int32_t m_nKind;
    int64_t m_time;                 // registration time, seconds since 1970 UTC
    std::string m_strDenomination;  // empty in every hit
    std::string m_strNumber;        // the number stored in the record line
    int32_t m_nDiffCount;           // 0, 1 or 2; 0 in a shifted match
    int32_t m_nShift;               // SearchShift
    uint32_t m_nDiffMask;           // bit i: the digit at position i (0 leftmost) prints red
};

// "Поиск банкноты <denomination> рублей с серийным номером №<number>" with CR LF, in black.
class CSearchResultHeader : public CSearchResult {
public:
    CSearchResultHeader(std::string number, std::string denomination);
    void Print(SearchOutput& output) const override;
};

// "За период: с <from> по <to>" (local dates) with CR LF, in black.
class CSearchResultPeriodHeader : public CSearchResult {
public:
    CSearchResultPeriodHeader(int64_t timeFrom, int64_t timeTo);
    void Print(SearchOutput& output) const override;

    int64_t m_timeFrom;
    int64_t m_timeTo;
};

// The words for a match: full match, one or two differing digits, left or right shift; empty
// for any other combination.
std::string DescribeMatch(int diffCount, int shift);
