#include "records/search_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/message_box.h"
#include "core/waits.h"
#include "records/denomination.h"
#include "resources/string_table.h"

std::vector<CSearchResult> g_searchResults;

namespace {

namespace fs = std::filesystem;

constexpr int kFileDateFormatId = 148;  // "%04d_%02d_%02d"
constexpr int kMinLineLength = 100;     // lines of other lengths (line feed counted) are ignored
constexpr int kMaxLineLength = 200;
constexpr size_t kReadPiece = 1023;     // a line is read in pieces of at most this many bytes
constexpr unsigned kSliceMs = 10;       // the UI thread dispatches events about this often (50 ms at most)
constexpr int kMaxWorkers = 8;

// What one search looks for; read-only while the workers run.
struct SearchQuery {
    std::string number;
    std::string denomination;
    int denominationIndex = 0;
    int64_t timeFrom = 0;
    int64_t timeTo = 0;

    // A number of the searched length that is a hit by digits: at most two differ, or it is the
    // searched number shifted by one place. `n` bytes at `digits`, n being the searched length.
    bool IsNear(const char* digits) const
    {
        const size_t n = number.size();
        if (n == 0)
            return false;
        int diffs = 0;
        for (size_t i = 0; i < n && diffs <= 2; ++i)
            diffs += digits[i] != number[i];
        if (diffs <= 2)
            return true;
        // The shifts, tested on their first digit before the rest.
        const bool left = (n == 1 || digits[1] == number[0]) && std::memcmp(digits + 1, number.data(), n - 1) == 0;
        return left || ((n == 1 || digits[0] == number[1]) && std::memcmp(digits, number.data() + 1, n - 1) == 0);
    }

    bool InPeriod(int64_t time) const { return timeFrom < time && time < timeTo; }

    void Collect(const CBanknoteRecord& record, std::vector<CSearchResult>* hits) const
    {
        if (!InPeriod(record.m_time) || record.m_strDenomination != denomination)
            return;
        const std::string& found = record.m_strNumber;
        const size_t n = number.size();
        if (found.size() != n || n == 0)
            return;
        uint32_t mask = 0;
        const int diffs = CountDigitDiffs(found, number, &mask);
        if (diffs <= 2)
            hits->emplace_back(kSearchMatch, record.m_time, std::string(), found, diffs, kShiftNone, mask);
        if (found.compare(1, n - 1, number, 0, n - 1) == 0)
            hits->emplace_back(kSearchMatch, record.m_time, std::string(), found, 0, kShiftLeft, 1u);
        if (found.compare(0, n - 1, number, 1, n - 1) == 0) {
            const int length = GetSerialNumberLength(denominationIndex);
            hits->emplace_back(kSearchMatch, record.m_time, std::string(), found, 0, kShiftRight,
                               length >= 1 && length <= 32 ? 1u << (length - 1) : 0u);
        }
    }
};

// The hits of one file, in the order a line-by-line walk finds them.
struct FileHits {
    std::vector<CSearchResult> hits;
    SearchCounters counters;
    std::exception_ptr error;
};

// Reads a regular file whole into *buffer (grown as needed), holding it exclusively as record
// files are held; false when it cannot be opened, another holder has it open (the day's file
// while registration writes it), or it is no regular file (a pipe or a device would block or
// never end). A read error ends the data.
bool ReadWholeFile(const fs::path& path, std::unique_ptr<char[]>* buffer, size_t* capacity, size_t* size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    *size = 0;
    size_t wanted = static_cast<size_t>(st.st_size) + 4096; // room for lines appended meanwhile
    for (;;) {
        if (*capacity < wanted) {
            auto bigger = std::make_unique_for_overwrite<char[]>(wanted);
            if (*size)
                std::memcpy(bigger.get(), buffer->get(), *size);
            *buffer = std::move(bigger);
            *capacity = wanted;
        }
        const ssize_t n = ::read(fd, buffer->get() + *size, *capacity - *size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        *size += static_cast<size_t>(n);
        if (*size == *capacity)
            wanted = *capacity * 2;
    }
    ::close(fd);
    return true;
}

// Matches the lines of one file the way a line-by-line walk with the previous-line memo does,
// verifying only what decides the hits.
//
// The file is cut as a text-mode reader with a 1024-byte buffer cuts it: CR LF reads as LF, a
// line longer than 1023 bytes arrives in pieces, and a piece ends at its first zero byte.
// A line can give hits only when the last n characters of its text field (n being the searched
// length) are near the searched number; those are the candidates, and only they are verified
// to decide their own hits. A verified candidate is a repeat when the last verified line before
// it has the same number; only lines whose text ends with that number (candidates themselves)
// can, so the walk back verifies lines only between the candidate and such an earlier one.
class FileMatcher {
public:
    FileMatcher(const SearchQuery& query, const char* data, size_t size, const std::atomic<bool>& cancel)
        : m_query(query), m_data(data), m_size(size), m_cancel(cancel)
    {
    }

    void Run(FileHits* out)
    {
        CutLines();
        out->counters.files = 1;
        out->counters.lines = static_cast<int64_t>(m_lines.size());
        out->counters.candidates = static_cast<int64_t>(m_candidates.size());
        m_status.assign(m_lines.size(), kUnknown);
        for (size_t c = 0; c < m_candidates.size() && !m_cancel.load(std::memory_order_relaxed); ++c)
            MatchCandidate(c, &out->hits);
        out->counters.parsed = m_parsed;
        out->counters.verifications = m_verified;
    }

private:
    static constexpr int8_t kUnknown = -1;

    struct Line {
        size_t offset;   // of its first byte in the file
        uint16_t bytes;  // bytes of the line in the file (no CR, no LF)
        uint16_t length; // its length as read: bytes, plus the line feed when it is counted
        int16_t quick;   // offset in the line of the last n characters of its text field; -1 none
    };

    void CutLines()
    {
        // Zero bytes are rare: look for them in each line only when the file has any.
        m_hasZero = std::memchr(m_data, 0, m_size) != nullptr;
        const char* const end = m_data + m_size;
        const char* p = m_data;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            size_t content = static_cast<size_t>((lf ? lf : end) - p);
            if (lf && content > 0 && p[content - 1] == '\r')
                --content;
            const size_t total = content + (lf ? 1 : 0);
            for (size_t off = 0; off < total; off += kReadPiece) {
                const size_t piece = std::min(kReadPiece, total - off);
                const size_t bytes = off < content ? std::min(piece, content - off) : 0;
                AddPiece(p + off, bytes, piece);
            }
            p = lf ? lf + 1 : end;
        }
    }

    void AddPiece(const char* piece, size_t bytes, size_t length)
    {
        if (const void* zero = m_hasZero ? std::memchr(piece, 0, bytes) : nullptr) {
            bytes = static_cast<size_t>(static_cast<const char*>(zero) - piece);
            length = bytes;
        }
        if (length < kMinLineLength || length > kMaxLineLength)
            return;
        Line line{static_cast<size_t>(piece - m_data), static_cast<uint16_t>(bytes), static_cast<uint16_t>(length), -1};
        // The text field runs from position 20 to the next '|'.
        constexpr size_t kTextStart = 20;
        const size_t n = m_query.number.size();
        if (bytes > kTextStart && n > 0) {
            if (const void* bar = std::memchr(piece + kTextStart, '|', bytes - kTextStart)) {
                const size_t textEnd = static_cast<size_t>(static_cast<const char*>(bar) - piece);
                if (textEnd - kTextStart >= n)
                    line.quick = static_cast<int16_t>(textEnd - n);
            }
        }
        if (line.quick >= 0 && m_query.IsNear(piece + line.quick))
            m_candidates.push_back(m_lines.size());
        m_lines.push_back(line);
    }

    const char* Quick(size_t index) const { return m_data + m_lines[index].offset + m_lines[index].quick; }

    // ParseAndVerify of a line, once per line.
    int Status(size_t index, const CBanknoteRecord** record = nullptr)
    {
        if (m_status[index] == kUnknown) {
            const Line& line = m_lines[index];
            CBanknoteRecord& r = m_records[index];
            std::memcpy(r.m_szLine, m_data + line.offset, line.bytes);
            if (line.length > line.bytes)
                r.m_szLine[line.bytes] = '\n';
            r.m_nLength = line.length;
            m_status[index] = static_cast<int8_t>(r.ParseAndVerify());
            ++m_parsed;
            if (m_status[index] == kLineValid || m_status[index] == kLineSignatureError)
                ++m_verified;
        }
        if (record)
            *record = &m_records[index];
        return m_status[index];
    }

    void MatchCandidate(size_t c, std::vector<CSearchResult>* hits)
    {
        const size_t index = m_candidates[c];
        const CBanknoteRecord* record = nullptr;
        const int status = Status(index, &record);
        if (status == kLineSignatureError) {
            const std::string& number = record->m_strNumber;
            if (number.size() == m_query.number.size() && m_query.IsNear(number.data())
                && m_query.InPeriod(record->m_time))
                hits->emplace_back(kSearchSignatureError, record->m_time, std::string(), number, 0, kShiftNone, 0u);
            return;
        }
        if (status != kLineValid)
            return;
        std::vector<CSearchResult> found;
        m_query.Collect(*record, &found);
        if (found.empty() || IsRepeat(c, record->m_strNumber))
            return;
        hits->insert(hits->end(), found.begin(), found.end());
    }

    // Whether the last verified line before candidate c carries `number`.
    bool IsRepeat(size_t c, const std::string& number)
    {
        size_t upper = m_candidates[c]; // lines below this one are still to be judged
        for (size_t k = c; k-- > 0;) {
            const size_t same = m_candidates[k];
            if (std::memcmp(Quick(same), number.data(), number.size()) != 0)
                continue;
            // Lines between carry another number: any verified one is the last verified line.
            for (size_t i = upper; i-- > same + 1;) {
                if (Status(i) == kLineValid)
                    return false;
            }
            const CBanknoteRecord* record = nullptr;
            if (Status(same, &record) == kLineValid)
                return record->m_strNumber == number;
            upper = same;
        }
        // No earlier line can carry the number: the last verified one, if any, carries another.
        return false;
    }

    const SearchQuery& m_query;
    const char* m_data;
    size_t m_size;
    const std::atomic<bool>& m_cancel;
    bool m_hasZero = false;
    std::vector<Line> m_lines;
    std::vector<size_t> m_candidates;
    std::vector<int8_t> m_status;
    std::unordered_map<size_t, CBanknoteRecord> m_records;
    int64_t m_parsed = 0;
    int64_t m_verified = 0;
};

// Reads and matches the files on worker threads, each file whole on one thread; the UI thread
// takes the results in file order. The destructor stops the workers and waits for them.
class FileMatchPool {
public:
    FileMatchPool(const std::vector<fs::path>& files, const SearchQuery& query, int workers)
        : m_files(files), m_query(query), m_results(files.size()), m_ready(files.size(), 0)
    {
        const int count = std::max(1, std::min<int>(workers, static_cast<int>(files.size())));
        try {
            for (int i = 0; i < count; ++i)
                m_threads.emplace_back([this] { Work(); });
        } catch (...) {
            Stop();
            throw;
        }
    }

    ~FileMatchPool() { Stop(); }

    FileMatchPool(const FileMatchPool&) = delete;
    FileMatchPool& operator=(const FileMatchPool&) = delete;

    // Waits up to waitMs for file i; true with its result moved into *out.
    bool Take(size_t i, unsigned waitMs, FileHits* out)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_ready[i] != 0; }))
            return false;
        *out = std::move(m_results[i]);
        return true;
    }

private:
    void Stop()
    {
        m_cancel = true;
        for (auto& t : m_threads)
            t.join();
        m_threads.clear();
    }

    void Work()
    {
        std::unique_ptr<char[]> buffer;
        size_t capacity = 0;
        for (;;) {
            const size_t i = m_next.fetch_add(1);
            if (i >= m_files.size() || m_cancel)
                return;
            FileHits result;
            try {
                size_t size = 0;
                if (ReadWholeFile(m_files[i], &buffer, &capacity, &size))
                    FileMatcher(m_query, buffer.get(), size, m_cancel).Run(&result);
            } catch (...) {
                result.error = std::current_exception();
            }
            {
                std::lock_guard lock(m_mutex);
                m_results[i] = std::move(result);
                m_ready[i] = 1;
            }
            m_cv.notify_all();
        }
    }

    const std::vector<fs::path>& m_files;
    const SearchQuery& m_query;
    std::vector<FileHits> m_results;
    std::vector<char> m_ready;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<size_t> m_next{0};
    std::atomic<bool> m_cancel{false};
    std::vector<std::thread> m_threads;
};

void Accumulate(SearchCounters* total, const SearchCounters& part)
{
    total->files += part.files;
    total->lines += part.lines;
    total->candidates += part.candidates;
    total->parsed += part.parsed;
    total->verifications += part.verifications;
}

} // namespace

int CountDigitDiffs(const std::string& a, const std::string& b, uint32_t* mask)
{
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i >= a.size() || a[i] != b[i]) {
            if (i < 32)
                bits |= 1u << i;
            ++count;
        }
    }
    if (mask)
        *mask = bits;
    return std::min(count, 3);
}

void SortSearchResults()
{
    std::stable_sort(g_searchResults.begin(), g_searchResults.end(),
                     [](const CSearchResult& a, const CSearchResult& b) { return a.Weight() > b.Weight(); });
}

bool GetRecordFileDate(const std::string& fileName, int64_t* midnight)
{
    const std::string tail = fileName.size() > 14 ? fileName.substr(fileName.size() - 14) : fileName;
    const std::string date = tail.substr(0, 10);
    const std::string format = LoadStringUtf8(kFileDateFormatId);
    int year = 0, month = 0, day = 0;
    if (std::sscanf(date.c_str(), format.c_str(), &year, &month, &day) != 3)
        return false;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return false;
    if (midnight)
        *midnight = static_cast<int64_t>(t);
    return true;
}

bool CSearchManager::SetParams(CSearchParams params)
{
    if (m_nState != Stopped)
        return false;
    m_bIntegrityOnly = params.bIntegrityOnly;
    m_strNumber = std::move(params.strNumber);
    m_strDenomination = std::move(params.strDenomination);
    m_nDenominationIndex = params.nDenominationIndex;
    m_strFolder = std::move(params.strFolder);
    m_timeFrom = params.timeFrom;
    m_timeTo = params.timeTo;
    return true;
}

void CSearchManager::CollectMatches(const CBanknoteRecord& record, std::vector<CSearchResult>* hits) const
{
    const SearchQuery query{m_strNumber, m_strDenomination, m_nDenominationIndex, m_timeFrom, m_timeTo};
    query.Collect(record, hits);
}

void CSearchManager::MatchLine(const char* line, int length, CBanknoteRecord* memo)
{
    if (!line || length <= 0 || length < kMinLineLength || length > kMaxLineLength)
        return;
    CBanknoteRecord record;
    std::memcpy(record.m_szLine, line, static_cast<size_t>(length));
    record.m_nLength = length;
    const int status = record.ParseAndVerify();
    if (status == kLineSignatureError) {
        g_searchResults.emplace_back(kSearchSignatureError, record.m_time, std::string(), record.m_strNumber, 0,
                                     kShiftNone, 0u);
        return;
    }
    if (status != kLineValid)
        return;
    if (memo) {
        if (record.m_strNumber == memo->m_strNumber)
            return;
        *memo = record;
    }
    CollectMatches(record, &g_searchResults);
}

bool CSearchManager::EndRun(bool result)
{
    RequestStop();
    Finish();
    return result;
}

bool CSearchManager::Run()
{
    CCommonManager::Run();
    m_counters = {};
    try {
        if (m_bIntegrityOnly) {
            ShowMessageBox("Проверка целостности в процессе разработки", MB_ICONINFORMATION, "Предупреждение");
            return EndRun(true);
        }
        PumpPendingMessages();
        if (m_pOutput)
            m_pOutput->Clear();
        g_searchResults.clear();
        if (m_pOutput) {
            CSearchResultHeader(m_strNumber, m_strDenomination).Print(*m_pOutput);
            CSearchResultPeriodHeader(m_timeFrom, m_timeTo).Print(*m_pOutput);
        }

        // The files of the period, in name order (that is by date, for record files).
        std::error_code ec;
        fs::directory_iterator it(fs::path(m_strFolder), ec);
        if (ec)
            return EndRun(false);
        std::vector<std::string> names;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::vector<fs::path> files;
        for (const auto& name : names) {
            const fs::path path = fs::path(m_strFolder) / name;
            int64_t midnight = 0;
            if (fs::is_directory(path, ec) || !GetRecordFileDate(name, &midnight))
                continue;
            if (m_timeFrom <= midnight && midnight <= m_timeTo)
                files.push_back(path);
        }

        const SearchQuery query{m_strNumber, m_strDenomination, m_nDenominationIndex, m_timeFrom, m_timeTo};
        const int workers = m_nWorkers > 0 ? m_nWorkers
                                           : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWorkers);
        if (!files.empty() && m_nState == Running) {
            FileMatchPool pool(files, query, workers);
            uint64_t lastPump = TickCountMs();
            for (size_t i = 0; i < files.size() && m_nState == Running;) {
                FileHits result;
                if (pool.Take(i, kSliceMs, &result)) {
                    if (result.error)
                        std::rethrow_exception(result.error);
                    g_searchResults.insert(g_searchResults.end(), std::make_move_iterator(result.hits.begin()),
                                           std::make_move_iterator(result.hits.end()));
                    Accumulate(&m_counters, result.counters);
                    ++i;
                }
                if (TickCountMs() - lastPump >= kSliceMs) {
                    PumpPendingMessages();
                    lastPump = TickCountMs();
                }
            }
        }
        PumpPendingMessages();

        SortSearchResults();
        for (auto hit = g_searchResults.rbegin(); hit != g_searchResults.rend(); ++hit) {
            if (m_nState != Running)
                break;
            if (m_pOutput)
                hit->Print(*m_pOutput);
        }
        return EndRun(true);
    } catch (...) {
        // A stop request met by a pump ends the search here too; the task must not stay Running.
        EndRun(true);
        throw;
    }
}
