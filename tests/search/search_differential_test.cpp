#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <ctime>
#include <map>
#include <random>

#include "records/search_manager.h"
#include "reference_search.h"
#include "search_fixture.h"
#include "support/temp_dir.h"

namespace {

// A random archive: dated files in and out of the period, lines near the searched number and
// far from it, repeats, other denominations and lengths, tampered and malformed lines, long
// lines read in pieces, zero bytes, LF and CR LF ends.
class RandomArchive {
public:
    RandomArchive(unsigned seed, const std::filesystem::path& folder, bool nineDigits) : m_rng(seed)
    {
        m_denomination = nineDigits ? "2000" : "1000";
        m_index = nineDigits ? 4 : 3;
        const size_t n = nineDigits ? 9 : 7;
        m_number = RandomDigits(n);
        m_from = LocalTime(2026, 5, 10, 12);
        m_to = LocalTime(2026, 5, 14, 12);
        for (int day = 9; day <= 15; ++day) {
            char name[64];
            std::snprintf(name, sizeof name, "%skiv_validation_2026_05_%02d.log", Pick(3) ? "" : "x-", day);
            WriteFile(folder / name, LocalTime(2026, 5, day));
        }
        WriteFile(folder / "notes.txt", LocalTime(2026, 5, 11));
    }

    CSearchParams Params(const std::filesystem::path& folder) const
    {
        CSearchParams p;
        p.strNumber = m_number;
        p.strDenomination = m_denomination;
        p.nDenominationIndex = m_index;
        p.strFolder = folder.string() + "/";
        p.timeFrom = m_from;
        p.timeTo = m_to;
        return p;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    std::string RandomDigits(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>('0' + Pick(10));
        return s;
    }
    std::string Near()
    {
        std::string s = m_number;
        const size_t n = s.size();
        switch (Pick(8)) {
        case 0: return s;
        case 1: s[Pick(int(n))] = char('0' + Pick(10)); return s;
        case 2: s[Pick(int(n))] = char('0' + Pick(10)); s[Pick(int(n))] = char('0' + Pick(10)); return s;
        case 3: for (int k = 0; k < 3; ++k) s[Pick(int(n))] = char('0' + Pick(10)); return s;
        case 4: return char('0' + Pick(10)) + s.substr(0, n - 1);  // left shift
        case 5: return s.substr(1) + char('0' + Pick(10));          // right shift
        case 6: return std::string(n, s[0]);
        default: return RandomDigits(n);
        }
    }

    std::string Banknote(std::string* number)
    {
        std::string denomination = m_denomination;
        *number = Near();
        if (Pick(6) == 0) { // another denomination, of the same or the other length
            static const char* const all[] = {"100", "200", "500", "1000", "2000", "5000"};
            denomination = all[Pick(6)];
            const size_t n = (denomination == "200" || denomination == "2000") ? 9 : 7;
            if (number->size() != n)
                *number = RandomDigits(n);
        }
        return BanknoteText(denomination, *number);
    }

    int64_t Time(int64_t day)
    {
        switch (Pick(12)) {
        case 0: return m_from;
        case 1: return m_to;
        case 2: return m_from + 1;
        default: return day + Pick(86400 + 7200) - 3600;
        }
    }

    void WriteFile(const std::filesystem::path& path, int64_t day)
    {
        std::string bytes, last;
        const int lines = 60 + Pick(60);
        for (int i = 0; i < lines; ++i) {
            std::string number, line;
            const int kind = Pick(20);
            if (kind < 4 && !last.empty()) {
                line = SignedLine(last, Time(day)); // the same banknote again
            } else if (kind < 14) {
                last = Banknote(&number);
                line = SignedLine(last, Time(day));
            } else if (kind < 16) { // tampered: a digit of the text or of the signature changed
                last = Banknote(&number);
                line = SignedLine(last, Time(day));
                const size_t at = Pick(2) ? 20 + last.size() - 1 - Pick(3) : line.size() - 1 - Pick(20);
                line[at] = line[at] == '0' ? '1' : '0';
            } else if (kind == 16) {
                line = std::string(size_t(Pick(3) ? 110 + Pick(60) : Pick(40)), char('a' + Pick(26)));
            } else if (kind == 17) { // read in pieces: only the tail after 1023 bytes is a line
                last = Banknote(&number);
                line = std::string(1023 + Pick(2), 'z') + SignedLine(last, Time(day));
            } else if (kind == 18) { // a zero byte cuts the line where it stands
                last = Banknote(&number);
                line = SignedLine(last, Time(day));
                line.insert(Pick(2) ? line.size() : size_t(30 + Pick(80)), std::string(1, '\0') + "tail");
            } else {
                line = "";
            }
            bytes += line + (Pick(4) ? "\r\n" : "\n");
        }
        if (Pick(2))
            bytes.resize(bytes.size() - 1);
        WriteFileBytes(path, bytes);
    }

    std::mt19937 m_rng;
    std::string m_number, m_denomination;
    int m_index = 3;
    int64_t m_from = 0, m_to = 0;
};

// The hits that print. A bad-signature line gives a hit that prints nothing; the reference
// enters one for every such line, the real search only for lines whose fields could have hit.
std::vector<CSearchResult> PrintedHits(const std::vector<CSearchResult>& all)
{
    std::vector<CSearchResult> kept;
    std::copy_if(all.begin(), all.end(), std::back_inserter(kept),
                 [](const CSearchResult& r) { return r.m_nKind != kSearchSignatureError; });
    return kept;
}

// Searches a folder for a "1000" number over one day, as the line-by-line search does: the same
// hits print the same segments. Returns the search's counters.
SearchCounters SearchOneDayLikeTheLineByLineSearch(const std::filesystem::path& folder, const std::string& number,
                                                   int64_t day, bool fromDisk = false)
{
    CSearchParams p;
    p.strNumber = number;
    p.strDenomination = "1000";
    p.nDenominationIndex = 3;
    p.strFolder = folder.string() + "/";
    p.timeFrom = day;
    p.timeTo = day + 86399;
    SearchSegmentRecorder referenceBox;
    std::vector<CSearchResult> reference;
    ReferenceOptions options;
    options.pumpEachLine = false;
    EXPECT_TRUE(ReferenceSearch(p, &referenceBox, &reference, options));
    if (fromDisk) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_TRUE(DropCachedPages(entry.path())) << entry.path();
    }

    CSearchManager m;
    SearchSegmentRecorder box;
    m.SetOutput(&box);
    m.Attach(nullptr);
    EXPECT_TRUE(m.SetParams(p));
    m.Start();
    EXPECT_EQ(PrintedHits(g_searchResults), PrintedHits(reference));
    EXPECT_EQ(box.m_segments, referenceBox.m_segments);
    return m.GetCounters();
}

TEST(SearchDifferentialTest, FastSearchMatchesTheLineByLineSearch)
{
    InstallTestKeys();
    std::map<int, int> kinds; // shift*10 + diffs, plus 100 for signature errors
    int64_t totalVerified = 0, totalLines = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        TempDir dir;
        RandomArchive archive(seed, dir.path(), seed % 3 == 0);
        const CSearchParams p = archive.Params(dir.path());

        SearchSegmentRecorder referenceBox;
        std::vector<CSearchResult> reference;
        ReferenceOptions options;
        options.pumpEachLine = false;
        ASSERT_TRUE(ReferenceSearch(p, &referenceBox, &reference, options));

        // With the usual reads, and with reads so small that most lines are cut across their ends.
        for (size_t readBytes : {kDefaultReadBytes, size_t(97 * seed)}) {
            CSearchManager m;
            SearchSegmentRecorder box;
            m.SetOutput(&box);
            m.Attach(nullptr);
            m.SetWorkerCount(seed % 2 ? 1 : 3);
            m.SetReadBytes(readBytes);
            ASSERT_TRUE(m.SetParams(p));
            m.Start();

            EXPECT_EQ(PrintedHits(g_searchResults), PrintedHits(reference)) << "seed " << seed << ", reads of " << readBytes;
            EXPECT_EQ(box.m_segments, referenceBox.m_segments) << "seed " << seed << ", reads of " << readBytes;
            totalVerified += m.GetCounters().verifications;
            totalLines += m.GetCounters().lines;
        }
        for (const auto& r : reference)
            ++kinds[r.m_nKind == kSearchSignatureError ? 100 : r.m_nShift * 10 + r.m_nDiffCount];
    }
    // The archives exercised every kind of hit (near numbers are most of their lines, so most
    // of them are candidates here; the benchmark shows the saving on a realistic archive).
    for (int k : {0, 1, 2, 10, 20, 100})
        EXPECT_GT(kinds[k], 0) << k;
    EXPECT_LT(totalVerified, totalLines);
}

// A file larger than a worker's read: lines of the searched number are cut by the reads' ends,
// and repeats of it reach back across them (the lines between are read again).
TEST(SearchDifferentialTest, FileLargerThanTheReadBufferMatchesTheLineByLineSearch)
{
    InstallTestKeys();
    TempDir dir;
    const std::string n = "7351962";
    const int64_t day = LocalTime(2026, 5, 12);
    std::mt19937 rng(18);
    auto random = [&] {
        std::string s;
        for (int k = 0; k < 7; ++k)
            s += char('0' + rng() % 10);
        return s;
    };
    int64_t t = day + 3600;
    std::string bytes;
    auto add = [&](const std::string& line) { bytes += line + "\r\n"; };
    auto note = [&](const std::string& number) { return SignedLine(BanknoteText("1000", number), t += 7); };
    auto tampered = [&](const std::string& number) {
        std::string line = note(number);
        line.back() = line.back() == '0' ? '1' : '0';
        return line;
    };
    // Around every multiple of the read's bytes: the number on the line across it, the same
    // banknote again, the number again after a bad signature and a malformed line (still a
    // repeat), and again after another banknote (a hit again), a neighbour and a shift.
    size_t nextEdge = kDefaultReadBytes - 300;
    while (bytes.size() < 3 * kDefaultReadBytes) {
        if (bytes.size() >= nextEdge) {
            for (const std::string& l : {note(n), note(n), tampered(n), std::string(150, 'x'), note(n), note(random()), note(n),
                                         note(n.substr(0, 6) + "0"), note("4" + n.substr(0, 6))})
                add(l);
            nextEdge += kDefaultReadBytes;
        } else {
            add(note(random()));
        }
    }
    WriteFileBytes(dir / "kiv_validation_2026_05_12.log", bytes);
    ASSERT_GT(bytes.size(), 2 * kDefaultReadBytes);

    const SearchCounters counters = SearchOneDayLikeTheLineByLineSearch(dir.path(), n, day);
    EXPECT_GT(counters.parsed, counters.candidates); // repeats were decided by reading back

    // Again from the disk: the reads find no pages in memory and the kernel is asked to read ahead.
    SearchOneDayLikeTheLineByLineSearch(dir.path(), n, day, true);
}

// Candidates whose fields rule out a hit are verified only when a repeat depends on them,
// more of them in a row than are kept aside included.
TEST(SearchDifferentialTest, CandidatesThatCannotHitDecideRepeatsAsVerifiedLines)
{
    InstallTestKeys();
    TempDir dir;
    const std::string n = "7351962";
    const int64_t day = LocalTime(2026, 5, 12);
    int64_t t = day + 3600;
    auto note = [&](const std::string& number, const std::string& denomination = "1000") {
        return SignedLine(BanknoteText(denomination, number), t += 7);
    };
    auto early = [&] { return SignedLine(BanknoteText("1000", n), day - 60); }; // the day before the period
    auto tampered = [&](std::string line) {
        line.back() = line.back() == '0' ? '1' : '0';
        return line;
    };
    std::vector<std::string> lines;
    auto repeat = [&](int times, const std::function<std::string()>& make) {
        for (int i = 0; i < times; ++i)
            lines.push_back(make());
    };
    lines.push_back(note(n));                                  // a hit
    repeat(65, [&] { return note(n, "5000"); });               // the number in another denomination, one more than is kept aside
    lines.push_back(note(n));                                  // a repeat of them
    repeat(70, [&] { return early(); });                       // the number outside the period
    lines.push_back(note("0000000"));                          // another number
    repeat(70, [&] { return tampered(note(n, "5000")); });     // the number, badly signed
    lines.push_back(note(n));                                  // a hit: the memo holds 0000000
    repeat(2, [&] { return note(n, "100"); });
    lines.push_back(tampered(note(n, "100")));
    lines.push_back(note(n));                                  // a repeat of the valid "100" line
    lines.push_back(note(n.substr(0, 6) + "0", "500"));        // a neighbour of another denomination
    lines.push_back(note(n));                                  // a hit again
    WriteRecordFile(dir / "kiv_validation_2026_05_12.log", lines);

    const SearchCounters counters = SearchOneDayLikeTheLineByLineSearch(dir.path(), n, day);
    EXPECT_LT(counters.verifications, counters.candidates);
}

} // namespace
