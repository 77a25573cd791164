#pragma once
// The archive search: one serial number of one denomination, looked for in the record files
// of a folder over a period, with near matches (one or two differing digits, the number
// shifted by one place), verified signatures and the hits printed in order of weight.
//
// Run reads every file of the period in pieces through one reused buffer per worker (memory
// stays bounded whatever the file sizes), compares the number of each line first and
// verifies only the lines whose outcome can change the hits: the lines whose number is near
// the searched one, and the lines that decide whether such a line repeats the number of the
// previous verified line of its file. The hits, their order and the printed text are those of
// reading, verifying and matching every line in turn (MatchLine). Files are read and matched
// on worker threads; the UI thread takes their hits in listing order and dispatches events
// at least every 50 ms, so a stop through the task state takes effect within one slice.
//
// One difference in g_searchResults: a line whose signature fails is entered (as a kind-1 hit,
// which prints nothing) only when its number and time would have made it a hit; other lines
// with a bad signature are never verified, so they are not entered.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common_manager.h"
#include "records/banknote_record.h"
#include "records/search_results.h"

struct CSearchParams {
    unsigned char bIntegrityOnly = 0;  // the integrity-only option of the page
    std::string strNumber;             // the number searched for, 7 or 9 digits
    std::string strDenomination;       // "100" ... "5000"
    int32_t nDenominationIndex = 0;    // its index in the denomination table
    std::string strFolder;             // the folder of the record files
    int64_t timeFrom = 0;              // the period, seconds since 1970
    int64_t timeTo = 0;
};

// The hits of the last search, in the order found (sorted once the search has walked every file).
extern std::vector<CSearchResult> g_searchResults;

// Compares a and b position by position over the length of b; sets bit i of *mask for every
// differing position (a position missing from a differs) and returns the count, capped at 3.
int CountDigitDiffs(const std::string& a, const std::string& b, uint32_t* mask);

// Orders g_searchResults by weight, larger first; hits of equal weight keep their order.
void SortSearchResults();

// The local midnight of the date in a record file's name: the first 10 of its last 14
// characters read as year_month_day. False when they give no date (fewer than three numbers,
// a year before 1900, a month outside 1..12, a day outside 1..31, or a time the calendar
// cannot represent); a day beyond the month's end rolls over into the next month.
bool GetRecordFileDate(const std::string& fileName, int64_t* midnight);

// What the last Run did, for the benchmark and the tests.
struct SearchCounters {
    int64_t files = 0;          // files of the period that were read
    int64_t lines = 0;          // lines of 100 to 200 bytes in them
    int64_t candidates = 0;     // lines whose number is near the searched one
    int64_t parsed = 0;         // lines given to CBanknoteRecord::ParseAndVerify
    int64_t verifications = 0;  // of those, lines whose signature was checked
};

// Bytes each worker reads at a time: larger reads gain nothing, smaller ones cost system calls.
constexpr size_t kDefaultReadBytes = 128 << 10;
// Workers a search starts by default: one per processor, at most this many.
constexpr int kMaxSearchWorkers = 8;

class CSearchManager : public CCommonManager {
public:
    CSearchManager() = default;

    // Copies the parameters while Stopped (true); in any other state changes nothing (false).
    bool SetParams(CSearchParams params);
    // The search; false only when the folder cannot be listed.
    bool Run() override;
    // One line of a record file (its bytes and length, the line feed counted) turned into zero
    // to three hits in g_searchResults, with the file's previous-line memo: a line that verifies
    // with the memo's number is a repeat and gives nothing; any other verified line becomes the
    // memo. A line whose signature fails gives a kind-1 hit.
    void MatchLine(const char* line, int length, CBanknoteRecord* memo);

    // The results box (not owned); without one nothing is printed.
    void SetOutput(SearchOutput* output) { m_pOutput = output; }
    // Worker threads reading the files; 0 (the default) takes one per processor, at most
    // kMaxSearchWorkers.
    void SetWorkerCount(int count) { m_nWorkers = count; }
    // Bytes each worker reads at a time (lines are cut across the reads' ends).
    void SetReadBytes(size_t bytes) { m_nReadBytes = bytes; }
    const SearchCounters& GetCounters() const { return m_counters; }

    // The hits one verified record gives (the period, denomination and length tests, then the
    // full comparison and the two shifts), appended to *hits.
    void CollectMatches(const CBanknoteRecord& record, std::vector<CSearchResult>* hits) const;

private:
    bool EndRun(bool result);

    unsigned char m_bIntegrityOnly = 0;
    std::string m_strNumber;
    std::string m_strDenomination;
    int32_t m_nDenominationIndex = 0;
    std::string m_strFolder;
    int64_t m_timeFrom = 0;
    int64_t m_timeTo = 0;
    SearchOutput* m_pOutput = nullptr;

    int m_nWorkers = 0;
    size_t m_nReadBytes = kDefaultReadBytes;
    SearchCounters m_counters;
};
