/*
 * Searches a folder of daily record files for one banknote number, line by line. ReferenceSearch
 * picks files by the date in their names and reads them in name order; MatchLine verifies each
 * line and compares its number with the wanted one, allowing up to two differing characters or a
 * shift by one place. The hits are then ordered by closeness and, if an output is given, printed
 * with the closest first.
 */
#include "reference_search.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/waits.h"
#include "records/banknote_record.h"
#include "records/denomination.h"
#include "records/record_signature.h"

namespace {

namespace fs = std::filesystem;

// fgets on a text-mode stream: CR LF reads as LF, at most 1023 characters per read.
class TextModeFile {
public:
    explicit TextModeFile(const fs::path& path) : m_file(std::fopen(path.c_str(), "rb")) {}
    ~TextModeFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    bool IsOpen() const { return m_file != nullptr; }

    // Keeps the LF and writes no terminator: the caller must zero the buffer first, and the loop
    // leaves its last byte free. A line longer than size - 1 comes back in pieces over several
    // calls.
    bool ReadLine(char* buffer, size_t size)
    {
        size_t n = 0;
        while (n + 1 < size) {
            int c = std::getc(m_file);
            if (c == EOF)
                break;
            if (c == '\r') {
                const int d = std::getc(m_file);
                if (d == '\n')
                    c = '\n';
                else if (d != EOF)
                    std::ungetc(d, m_file);
            }
            buffer[n++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        return n > 0;
    }

private:
    std::FILE* m_file;
};

struct Reference {
    const CSearchParams& p;
    std::vector<CSearchResult>* results;

    void MatchLine(const char* line, int length, CBanknoteRecord* memo)
    {
        if (!line || length == 0 || length < 100 || length > 200)
            return;
        CBanknoteRecord record;
        std::memcpy(record.m_szLine, line, static_cast<size_t>(length));
        record.m_nLength = length;
        const int rc = record.ParseAndVerify();
        // This case is reported before the checks for repeats, period and denomination, so none of
        // them filters it, and memo stays as it was.
        if (rc == 3) {
            results->emplace_back(1, record.m_time, "", record.m_strNumber, 0, 0, 0u);
            return;
        }
        if (rc != 0)
            return;
        // Skips a number equal to that of the last valid record, so A A B A is compared as A B A.
        // memo is updated before the period and denomination checks, so a record they reject still
        // hides a repeat right after it.
        if (record.m_strNumber == memo->m_strNumber)
            return;
        *memo = record;
        if (!(p.timeFrom < record.m_time && record.m_time < p.timeTo))
            return;
        if (record.m_strDenomination != p.strDenomination)
            return;
        const std::string& number = record.m_strNumber;
        const std::string& wanted = p.strNumber;
        if (number.size() != wanted.size())
            return;
        uint32_t mask = 0;
        int diffs = 0;
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (number[i] != wanted[i]) {
                mask |= 1u << i;
                ++diffs;
            }
        }
        if (diffs <= 2)
            results->emplace_back(0, record.m_time, "", number, diffs, 0, mask);
        const size_t n = wanted.size();
        // For wanted "12345", "91234" matches here and "23459" matches the next test. The tests
        // are independent: wanted "1111" against "1111" gives three results, one exact and two
        // shifted.
        if (number.substr(1) == wanted.substr(0, n - 1))
            results->emplace_back(0, record.m_time, "", number, 0, 1, 1u);
        if (number.substr(0, n - 1) == wanted.substr(1))
            results->emplace_back(0, record.m_time, "", number, 0, 2,
                                  1u << (GetSerialNumberLength(p.nDenominationIndex) - 1));
    }
};

bool FileMidnight(const std::string& name, int64_t* midnight)
{
    // The last 14 characters are ten of date and four of extension, such as ".txt", so a prefix
    // before the date does no harm.
    std::string part = name.size() < 14 ? name : name.substr(name.size() - 14);
    part = part.substr(0, 10);
    int y, m, d;
    if (std::sscanf(part.c_str(), "%04d_%02d_%02d", &y, &m, &d) < 3)
        return false;
    if (y < 1900 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == -1)
        return false;
    *midnight = t;
    return true;
}

} // namespace

bool ReferenceSearch(const CSearchParams& p, SearchOutput* output, std::vector<CSearchResult>* results,
                     const ReferenceOptions& options, ReferenceCounters* counters)
{
    PumpPendingMessages();
    if (output)
        output->Clear();
    results->clear();
    if (output) {
        CSearchResultHeader(p.strNumber, p.strDenomination).Print(*output);
        CSearchResultPeriodHeader(p.timeFrom, p.timeTo).Print(*output);
    }
    std::error_code ec;
    fs::directory_iterator it(p.strFolder, ec);
    if (ec)
        return false;
    std::vector<fs::directory_entry> entries(it, fs::directory_iterator());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

    Reference ref{p, results};
    size_t files = 0;
    for (const auto& entry : entries) {
        if (entry.is_directory(ec))
            continue;
        const std::string name = entry.path().filename().string();
        int64_t midnight = 0;
        // A file is chosen by its midnight alone, ends included: a period from 10:00 on day 1 to
        // 10:00 on day 3 reads the files of days 2 and 3.
        if (!FileMidnight(name, &midnight) || !(p.timeFrom <= midnight && midnight <= p.timeTo))
            continue;
        // Counts chosen files, including one that then fails to open, whereas counters->files
        // counts opened ones.
        if (files++ >= options.maxFiles)
            break;
        TextModeFile file(entry.path());
        if (!file.IsOpen())
            continue;
        if (counters)
            ++counters->files;
        // A fresh memo for each file, so a number that ends one file and begins the next is
        // compared in both.
        CBanknoteRecord memo;
        char buffer[1024];
        for (;;) {
            std::memset(buffer, 0, sizeof buffer);
            if (!file.ReadLine(buffer, sizeof buffer))
                break;
            if (!options.rereadPublicKeyPem.empty())
                SetRecordPublicKeyPem(options.rereadPublicKeyPem);
            ref.MatchLine(buffer, static_cast<int>(std::strlen(buffer)), &memo);
            if (counters)
                ++counters->lines;
            if (options.pumpEachLine)
                PumpPendingMessages();
        }
        PumpPendingMessages();
    }
    // The weight puts unshifted hits (0 to 2) closer than shift 1 (3) and shift 2 (6). The closest
    // end up last, which is why printing runs backwards; among equals the one found later is
    // printed first.
    std::stable_sort(results->begin(), results->end(), [](const CSearchResult& a, const CSearchResult& b) {
        return a.m_nDiffCount + 3 * a.m_nShift > b.m_nDiffCount + 3 * b.m_nShift;
    });
    if (output) {
        for (auto hit = results->rbegin(); hit != results->rend(); ++hit)
            hit->Print(*output);
    }
    return true;
}
