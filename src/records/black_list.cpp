/*
 * Loads a text file of listed banknotes into g_blackList and answers whether a given denomination
 * and number is on it. LoadBlackList takes the lines from ReadBlackListFile, which decodes them to
 * UTF-8, keeps those that MatchRecordLine accepts and whose number length suits the denomination,
 * and appends them in file order. A lookup goes from FindInBlackList through CBlackList::Find to
 * the matcher, which holds one trie per denomination and number length. That index is built by the
 * first lookup after a change, and of several matching entries the earliest loaded one is
 * returned.
 */
#include "records/black_list.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/message_box.h"
#include "records/denomination.h"

// LoadBlackList appends to this list and FindInBlackList searches it, so both work on the same
// entries.
CBlackList g_blackList;

namespace {

constexpr const char* kPathErrorText = "Ошибка %d при запросе текущего каталога для файла ЧС (GetModuleFileName).";
constexpr const char* kPathErrorCaption = "Внимание";
constexpr const char* kBadDenominationText = "Некорректное значение номинала в записи ЧС:\n\n%s";
constexpr const char* kBadLengthText = "Длина номера должна быть %d в записи ЧС:\n\n%s";
constexpr const char* kLoadCaption = "Загрузка черного списка банкнот";

// Fills the one "%d" or "%s" of a message text.
std::string FormatMessage(const char* format, const char* placeholder, const std::string& value)
{
    // Fills only the first occurrence. Both placeholders are two characters long, hence the 2 in
    // the replace; a text without the placeholder comes back unchanged.
    std::string text = format;
    const auto at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLatinLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes taken by the UTF-8 character that starts with `lead` (the text is valid UTF-8).
std::size_t Utf8CharSize(unsigned char lead)
{
    // A continuation byte (0x80 to 0xBF) would reach the last case and count as 2, so the caller
    // must stand on the first byte of a character.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    return 2;
}

bool IsValidUtf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        std::uint32_t min;
        // C0, C1, anything from F5 up and a stray continuation byte cannot start a character and
        // fall to the last branch. min is the smallest code point that needs this many bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The character takes extra + 1 bytes. A two-byte lead at the very end has n - i = 1 and
        // is refused before the byte after it would be read.
        if (n - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            // Each further byte adds six bits: D0 90 starts with cp = 0x10 and ends as (0x10 << 6)
            // | 0x10 = 0x410.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, such as E0 80 AF, which decodes to 0x2F, below its min of 0x800,
        // and the surrogates, which UTF-8 does not allow.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t cp)
{
    // Three bytes are the longest form written, enough up to U+FFFF; the values from
    // Cp1251ToUnicode stay below that. U+0410 becomes D0 90.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F. The one unassigned byte,
// 0x98, passes through as U+0098 so that every byte stays one character.
constexpr std::uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

std::uint32_t Cp1251ToUnicode(unsigned char c)
{
    if (c < 0x80)
        return c;
    // These bytes run in step with the code points: 0xFF gives 0x0410 + 0x3F = 0x044F. The table
    // serves 0x80 to 0xBF as index 0 to 63.
    if (c >= 0xC0)
        return 0x0410 + (c - 0xC0);
    return kCp1251High[c - 0x80];
}

// The pieces of one matched line as written there; the number may still hold '*'.
struct RecordLine {
    std::string denomination;
    std::string currency;
    std::string series;
    std::string number;
};

// The record form "(\d{3,4})_([A-Za-z]{3})_(\D{2})_([0123456789*]{7,9})" matched against
// the whole line, counting characters (not bytes) for the series. Every piece is either of
// fixed size or stops at a character its class excludes, so a single left-to-right pass
// gives the same answer as the regular expression.
bool MatchRecordLine(const std::string& line, RecordLine* out)
{
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n && IsDigit(line[i]))
        ++i;
    if (i < 3 || i > 4 || i >= n || line[i] != '_')
        return false;
    const std::size_t currencyAt = i + 1;
    // Three letters and a '_' must still fit, so the fixed offsets below stay inside the line.
    if (n < currencyAt + 4)
        return false;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!IsLatinLetter(line[currencyAt + k]))
            return false;
    }
    if (line[currencyAt + 3] != '_')
        return false;
    const std::size_t seriesAt = currencyAt + 4;
    std::size_t j = seriesAt;
    // In "1000_RUB_АБ_12345*7" the series starts at byte 9, takes 4 bytes, and j ends at 13. The
    // step relies on the lead byte alone, so the line must be valid UTF-8, as DecodeBlackListText
    // delivers it. A '_' is a non-digit too and may be part of the series.
    for (int k = 0; k < 2; ++k) {
        if (j >= n || IsDigit(line[j]))
            return false;
        j += Utf8CharSize(static_cast<unsigned char>(line[j]));
    }
    if (j >= n || line[j] != '_')
        return false;
    const std::size_t numberAt = j + 1;
    // Since j < n holds here, numberAt is at most n and the unsigned difference cannot wrap; a
    // line ending at this '_' gives 0 and is refused.
    const std::size_t numberLength = n - numberAt;
    if (numberLength < 7 || numberLength > 9)
        return false;
    for (std::size_t k = numberAt; k < n; ++k) {
        if (!IsDigit(line[k]) && line[k] != '*')
            return false;
    }
    out->denomination = line.substr(0, i);
    out->currency = line.substr(currencyAt, 3);
    out->series = line.substr(seriesAt, j - seriesAt);
    out->number = line.substr(numberAt);
    return true;
}

} // namespace

std::string DecodeBlackListText(const std::string& bytes)
{
    // Editors that save UTF-8 with a byte-order mark would otherwise spoil the first line.
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    // On fewer than three bytes compare reports a difference, so a short or empty text skips
    // nothing.
    const std::size_t skip = bytes.compare(0, 3, kBom) == 0 ? 3 : 0;
    std::string out;
    out.reserve(bytes.size() * 2);
    // Line by line: a list kept on Windows and edited on Linux holds lines of both encodings.
    for (std::size_t start = skip; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        const std::string_view line(bytes.data() + start, end - start);
        // One sequence that is not UTF-8 sends the whole line through the Windows-1251 conversion.
        // Plain ASCII lines read the same in both encodings.
        if (IsValidUtf8(line)) {
            out += line;
        } else {
            for (const char c : line)
                AppendUtf8(out, Cp1251ToUnicode(static_cast<unsigned char>(c)));
        }
        start = end;
    }
    return out;
}

void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement)
{
    // An empty search string is found at every position, so the loop below would never end.
    if (find.empty())
        return;
    std::size_t at = 0;
    while ((at = text.find(find, at)) != std::string::npos) {
        text.replace(at, find.size(), replacement);
        // Steps over the inserted text, so a replacement that contains the search string is not
        // replaced again.
        at += replacement.size();
    }
}

bool ReadBlackListFile(const std::filesystem::path& folder, std::vector<std::string>* lines)
{
    lines->clear();
    if (folder.empty()) {
        ShowMessageBox(FormatMessage(kPathErrorText, "%d", std::to_string(ENOENT)), MB_OK | MB_ICONERROR,
                       kPathErrorCaption);
        return false;
    }
    std::ifstream in(folder / kBlackListFileName, std::ios::binary);
    // A file that cannot be opened is not reported: the result is true with no lines, and
    // LoadBlackList then returns false.
    if (!in)
        return true;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string text = DecodeBlackListText(bytes);

    std::size_t start = 0;
    // Empty lines are kept, but a final '\n' adds none: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line;
        line.reserve(end - start);
        for (std::size_t k = start; k < end; ++k) {
            if (text[k] != '\r' && text[k] != '\t')
                line += text[k];
        }
        lines->push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

bool LoadBlackList(const std::filesystem::path& folder)
{
    std::vector<std::string> lines;
    if (!ReadBlackListFile(folder, &lines) || lines.empty())
        return false;
    for (const std::string& line : lines) {
        RecordLine record;
        // Lines of another form, empty ones included, are passed over without a message; only a
        // well-formed record with an unknown denomination or a wrong number length is reported.
        if (!MatchRecordLine(line, &record))
            continue;
        int index = 0;
        if (!GetDenominationIndex(record.denomination, &index)) {
            ShowMessageBox(FormatMessage(kBadDenominationText, "%s", line), MB_OK | MB_ICONWARNING, kLoadCaption);
            continue;
        }
        const int length = GetSerialNumberLength(index);
        // A '*' counts as one character of the length, since it stands for one digit.
        if (record.number.size() != static_cast<std::size_t>(length)) {
            std::string text = FormatMessage(kBadLengthText, "%d", std::to_string(length));
            text = FormatMessage(text.c_str(), "%s", line);
            ShowMessageBox(text, MB_OK | MB_ICONWARNING, kLoadCaption);
            continue;
        }
        BlackListEntry entry;
        // Copied before the number is moved away below. "12345*7" becomes the pattern
        // "12345[0-9]7"; the matcher does not use it but reads the number with its '*'.
        entry.numberPattern = record.number;
        ReplaceAll(entry.numberPattern, "*", "[0-9]");
        entry.denomination = std::move(record.denomination);
        entry.currency = std::move(record.currency);
        entry.series = std::move(record.series);
        entry.number = std::move(record.number);
        g_blackList.push_back(std::move(entry));
    }
    // True means that the file had lines, even if none became an entry. Entries are added to those
    // already in g_blackList.
    return true;
}

bool FindInBlackList(const std::string& denomination, const std::string& number, BlackListEntry* entry)
{
    if (denomination.empty() || number.empty())
        return false;
    // The position refers to g_blackList as it is now; *entry is written only when there is a
    // match.
    const std::ptrdiff_t at = g_blackList.Find(denomination, number);
    if (at == CBlackListMatcher::npos)
        return false;
    *entry = g_blackList[static_cast<std::size_t>(at)];
    return true;
}

// ---- CBlackList

void CBlackList::push_back(BlackListEntry entry)
{
    m_entries.push_back(std::move(entry));
    // Only marks the index as out of date, so loading many entries costs one build at the next
    // Find rather than one each.
    m_indexed = false;
}

void CBlackList::clear()
{
    m_entries.clear();
    m_indexed = false;
}

std::ptrdiff_t CBlackList::Find(const std::string& denomination, const std::string& number) const
{
    // This const method writes the matcher and the flag on the first call after a change, so that
    // call must not overlap with another one on the same list.
    if (!m_indexed) {
        m_matcher.Build(m_entries);
        m_indexed = true;
    }
    return m_matcher.Find(denomination, number);
}

// ---- CBlackListMatcher

std::string CBlackListMatcher::Key(const std::string& denomination, std::size_t length)
{
    // The separator keeps the two parts apart: without it, "500" with length 17 and "5001" with
    // length 7 would both give "50017".
    std::string key = denomination;
    key += '\x1f';
    key += std::to_string(length);
    return key;
}

void CBlackListMatcher::Build(const std::vector<BlackListEntry>& entries)
{
    m_tries.clear();
    // The views point into the entries' own numbers, so entries must stay unchanged until Build is
    // done. The finished tries hold single characters and positions, no views.
    std::unordered_map<std::string, std::vector<std::pair<std::string_view, std::uint32_t>>> groups;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const BlackListEntry& e = entries[i];
        if (e.number.empty())
            continue;
        groups[Key(e.denomination, e.number.size())].emplace_back(e.number, static_cast<std::uint32_t>(i));
    }
    for (auto& [key, numbers] : groups) {
        Trie& trie = m_tries[key];
        trie.length = numbers.front().first.size();
        BuildTrie(trie, numbers);
    }
}

void CBlackListMatcher::BuildTrie(Trie& trie, std::vector<std::pair<std::string_view, std::uint32_t>>& numbers)
{
    // Sorted by number, then position: the first of equal numbers is the one that counts.
    std::sort(numbers.begin(), numbers.end());
    // Equal numbers stand together after the sort with the lowest position in front, and unique
    // keeps that one. The series plays no part, so entries differing only in series or currency
    // fall together.
    numbers.erase(std::unique(numbers.begin(), numbers.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  numbers.end());

    // Level by level: a node covers the run of sorted numbers that share its prefix, and
    // its children are the runs of the next character, laid out consecutively.
    struct Run {
        std::uint32_t node;
        std::size_t begin;
        std::size_t end;
    };
    // Node 0 is the root. For "1*3", "123", "124" at positions 0, 1, 2 the root covers all three,
    // its child '1' too, and that node's children '*' and '2' cover one and two of them.
    trie.nodes.assign(1, Node{});
    std::vector<Run> level{{0, 0, numbers.size()}};
    std::vector<Run> next;
    for (std::size_t depth = 0; depth < trie.length; ++depth) {
        next.clear();
        for (const Run& run : level) {
            const auto first = static_cast<std::uint32_t>(trie.nodes.size());
            std::uint16_t count = 0;
            for (std::size_t x = run.begin; x < run.end;) {
                const char symbol = numbers[x].first[depth];
                std::size_t y = x + 1;
                while (y < run.end && numbers[y].first[depth] == symbol)
                    ++y;
                Node child;
                child.symbol = symbol;
                next.push_back({static_cast<std::uint32_t>(trie.nodes.size()), x, y});
                trie.nodes.push_back(child);
                ++count;
                x = y;
            }
            // The parent is reached by index each time, as push_back may have moved the nodes. Its
            // children lie side by side from first on, so a start and a count describe them.
            trie.nodes[run.node].firstChild = first;
            trie.nodes[run.node].childCount = count;
        }
        level.swap(next);
    }
    // After the last level each run is a single number, whose position goes into its leaf. In the
    // example above the backward pass then gives node '2' the minimum 1 and node '*' the minimum
    // 0.
    for (const Run& leaf : level)
        trie.nodes[leaf.node].minIndex = numbers[leaf.begin].second;
    // Children always come after their parent, so one backward pass fills every minimum.
    for (std::size_t id = trie.nodes.size(); id-- > 0;) {
        Node& node = trie.nodes[id];
        for (std::uint32_t c = node.firstChild; c < node.firstChild + node.childCount; ++c)
            node.minIndex = std::min(node.minIndex, trie.nodes[c].minIndex);
    }
}

void CBlackListMatcher::Search(const Trie& trie, std::uint32_t node, std::size_t depth, const std::string& number,
                               std::uint32_t& best)
{
    const Node& n = trie.nodes[node];
    // Nothing below this node can beat the match already found. best starts at kNone and only
    // falls, so the search ends with the lowest matching position.
    if (n.minIndex >= best)
        return;
    if (depth == trie.length) {
        best = n.minIndex;
        return;
    }
    std::uint32_t wildcard = kNone;
    std::uint32_t exact = kNone;
    const char digit = number[depth];
    for (std::uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) {
        const char symbol = trie.nodes[c].symbol;
        if (symbol == '*') {
            wildcard = c;
        } else if (symbol == digit) {
            exact = c;
            // Stopping here cannot miss the wildcard: children are sorted by character and '*'
            // comes before the digits.
            break;
        }
    }
    // The branch holding the earlier entry first, so that the other is usually cut off.
    std::uint32_t first = exact;
    std::uint32_t second = wildcard;
    // After this, first is kNone only if neither branch exists. For "123" in the example, '*'
    // (minimum 0) goes before '2' (minimum 1), finds position 0, and the '2' branch is then cut
    // off at once.
    if (first == kNone || (second != kNone && trie.nodes[second].minIndex < trie.nodes[first].minIndex))
        std::swap(first, second);
    if (first != kNone)
        Search(trie, first, depth + 1, number, best);
    if (second != kNone)
        Search(trie, second, depth + 1, number, best);
}

std::ptrdiff_t CBlackListMatcher::Find(const std::string& denomination, const std::string& number) const
{
    // '*' stands for one decimal digit and a digit for itself: anything else never matches.
    if (number.empty() || !std::all_of(number.begin(), number.end(), IsDigit))
        return npos;
    // The key includes the number's length, so number has exactly as many digits as the trie has
    // levels and Search never reads past its end.
    const auto it = m_tries.find(Key(denomination, number.size()));
    if (it == m_tries.end())
        return npos;
    std::uint32_t best = kNone;
    Search(it->second, 0, 0, number, best);
    return best == kNone ? npos : static_cast<std::ptrdiff_t>(best);
}
