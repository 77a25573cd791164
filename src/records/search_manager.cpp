#include "records/search_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/message_box.h"
#include "core/waits.h"
#include "records/denomination.h"
#include "records/local_time.h"
#include "records/record_signature.h"
#include "resources/string_table.h"

std::vector<CSearchResult> g_searchResults;

namespace {

namespace fs = std::filesystem;

constexpr int kFileDateFormatId = 148;  // "%04d_%02d_%02d"
constexpr int kMinLineLength = 100;     // lines of other lengths (line feed counted) are ignored
constexpr int kMaxLineLength = 200;
constexpr size_t kPieceChars = 1023;    // a line is read in pieces of at most this many characters
constexpr size_t kGapReadBytes = 8 << 10; // reading again the lines before a possible repeat
constexpr off_t kReadAheadBytes = 4 << 20; // asked of the kernel ahead of the reads
constexpr unsigned kSliceMs = 10;       // the UI thread dispatches events about this often (50 ms at most)

// Whether the n digits at a place are near the searched number (n being its length): at most
// two of them differ, or they are the number shifted by one place. Every line's number is
// tested, and most differ in more than two digits: where 16 bytes can be read from the digits,
// they are compared with the number and its two shifts at once, three compares and a few bit
// operations, with no call and no loop.
class NearNumber {
public:
    explicit NearNumber(const std::string& number) : m_number(number)
    {
#if defined(__SSE2__)
        const size_t n = number.size();
        if (n == 0 || n > kVectorBytes)
            return;
        // The left shift puts digit i at i + 1, the right one at i - 1; the digit shifted in is
        // any, so its place is left out of the comparison.
        alignas(16) char exact[kVectorBytes] = {}, left[kVectorBytes] = {}, right[kVectorBytes] = {};
        std::memcpy(exact, number.data(), n);
        std::memcpy(left + 1, number.data(), n - 1);
        std::memcpy(right, number.data() + 1, n - 1);
        m_exact = _mm_load_si128(reinterpret_cast<const __m128i*>(exact));
        m_left = _mm_load_si128(reinterpret_cast<const __m128i*>(left));
        m_right = _mm_load_si128(reinterpret_cast<const __m128i*>(right));
        m_digitBits = (1u << n) - 1;
        m_leftBits = m_digitBits & ~1u;
        m_rightBits = m_digitBits >> 1;
        m_vector = true;
#endif
    }

    // `readable`: the bytes that may be read from digits, n at least.
    [[gnu::always_inline]] bool operator()(const char* digits, size_t readable) const
    {
#if defined(__SSE2__)
        if (m_vector && readable >= kVectorBytes) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
            const auto equal = [&](__m128i to) {
                return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, to)));
            };
            unsigned differing = ~equal(m_exact) & m_digitBits;
            differing &= differing - 1; // two differing digits cleared: none may be left
            differing &= differing - 1;
            return differing == 0 || (equal(m_left) & m_leftBits) == m_leftBits
                || (equal(m_right) & m_rightBits) == m_rightBits;
        }
#endif
        return NearByBytes(digits);
    }

private:
    bool NearByBytes(const char* digits) const
    {
        const size_t n = m_number.size();
        if (n == 0)
            return false;
        int differing = 0;
        for (size_t i = 0; i < n; ++i)
            differing += digits[i] != m_number[i];
        return differing <= 2 || std::memcmp(digits + 1, m_number.data(), n - 1) == 0
            || std::memcmp(digits, m_number.data() + 1, n - 1) == 0;
    }

    std::string m_number;
#if defined(__SSE2__)
    static constexpr size_t kVectorBytes = 16;
    bool m_vector = false; // the number fits one vector
    __m128i m_exact{}, m_left{}, m_right{};
    unsigned m_digitBits = 0, m_leftBits = 0, m_rightBits = 0;
#endif
};

// The first '|' of the size bytes at from, or nullptr. The text field ends within 32 bytes of
// where it is looked for on almost every line: those are compared at once, without a call.
inline const char* FirstBar(const char* from, size_t size)
{
#if defined(__SSE2__)
    if (size >= 32) {
        const __m128i bar = _mm_set1_epi8('|');
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, bar)))
            | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(second, bar))) << 16;
        if (found)
            return from + std::countr_zero(found);
        from += 32;
        size -= 32;
    }
#endif
    return static_cast<const char*>(std::memchr(from, '|', size));
}

// What one search looks for; read-only while the workers run.
struct SearchQuery {
    SearchQuery(std::string number_, std::string denomination_, int denominationIndex_, int64_t timeFrom_,
                int64_t timeTo_)
        : number(std::move(number_)), denomination(std::move(denomination_)),
          denominationIndex(denominationIndex_), timeFrom(timeFrom_), timeTo(timeTo_), nearNumber(number)
    {
    }

    std::string number;
    std::string denomination;
    int denominationIndex = 0;
    int64_t timeFrom = 0;
    int64_t timeTo = 0;

    NearNumber nearNumber;

    // A number of the searched length that is a hit by digits: at most two differ, or it is the
    // searched number shifted by one place. n bytes at `digits`, n being the searched length,
    // and `readable` bytes from there may be read.
    [[gnu::always_inline]] bool IsNear(const char* digits, size_t readable) const
    {
        return nearNumber(digits, readable);
    }

    bool InPeriod(int64_t time) const { return timeFrom < time && time < timeTo; }

    // Whether a parsed line's fields allow a hit, its number's digits and signature aside.
    bool MayHit(const CBanknoteRecord& record) const
    {
        return InPeriod(record.m_time) && record.m_strDenomination == denomination
            && record.m_strNumber.size() == number.size() && !number.empty();
    }

    void Collect(const CBanknoteRecord& record, std::vector<CSearchResult>* hits) const
    {
        if (!MayHit(record))
            return;
        const std::string& found = record.m_strNumber;
        const size_t n = number.size();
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

// Opens a regular file for reading, holding it exclusively as record files are held; -1 when
// it cannot be opened, another holder has it open (the day's file while registration writes
// it), or it is no regular file (a pipe or a device would block or never end).
int OpenRecordFile(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One piece of a file as a text-mode line reader with a 1024-byte buffer returns it: CR LF
// reads as LF, a line longer than 1023 characters arrives in pieces, and a piece ends at its
// first zero byte.
struct Piece {
    const char* bytes; // the piece's bytes in the file (no CR before the LF, no LF)
    size_t size;       // how many
    size_t length;     // its length as read: size, plus the line feed when it is counted
    uint64_t begin;    // where the piece starts in the file
    uint64_t end;      // where the next one starts
};

// A read buffer: room for the unfinished end of the last read, then the read itself at a page
// boundary (the kernel copies file pages several times slower on some processors when the
// destination lies a few bytes past a page boundary, as a plain allocation of this size does).
class ReadBuffer {
public:
    explicit ReadBuffer(size_t readBytes)
        : m_readBytes(std::max<size_t>(readBytes, 1)),
          m_memory(static_cast<char*>(std::aligned_alloc(kPageBytes, RoundUp(kCarryRoom + m_readBytes))))
    {
        if (!m_memory)
            throw std::bad_alloc();
    }
    ~ReadBuffer() { std::free(m_memory); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* ReadAt() const { return m_memory + kCarryRoom; }
    size_t ReadBytes() const { return m_readBytes; }

    static constexpr size_t kPageBytes = 4096;
    static constexpr size_t kCarryRoom = kPageBytes; // more than a piece and a byte

private:
    static size_t RoundUp(size_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }

    size_t m_readBytes;
    char* m_memory;
};

// A worker's read buffers, kept from file to file.
struct ReadBuffers {
    explicit ReadBuffers(size_t readBytes) : stream(readBytes), gap(std::min(readBytes, kGapReadBytes)) {}
    ReadBuffer stream;
    ReadBuffer gap; // for reading again the lines before a possible repeat
};

// Cuts the bytes [from, to) of a file into pieces, read through `buffer`, and calls onPiece for
// each until it returns false. `to` may lie past the end of the file; a read error ends the
// data there. With readAhead, once a read finds the bytes not in memory, the kernel is told the
// file is read in order and asked to fetch the bytes ahead of the reads, so a cold file streams
// at the disk's pace; a file in the page cache costs no more than its reads.
template <class OnPiece>
void CutPieces(int fd, uint64_t from, uint64_t to, const ReadBuffer& buffer, bool readAhead, OnPiece&& onPiece)
{
    char* const readAt = buffer.ReadAt();
    uint64_t next = from;  // where the next read starts in the file
    size_t carry = 0;      // bytes before readAt kept from the last read: a line not yet ended
    uint64_t advised = from;
    bool cold = false;     // a read had to wait for the disk: ask ahead from then on
    for (bool end = false; !end;) {
        if (cold && next + kReadAheadBytes / 2 >= advised) {
            advised = std::max(advised, next);
            ::posix_fadvise(fd, static_cast<off_t>(advised), kReadAheadBytes, POSIX_FADV_WILLNEED);
            advised += kReadAheadBytes;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.ReadBytes(), to - next));
        ssize_t n = 0;
        if (want && readAhead && !cold) {
            // Only what is in memory; nothing read (EAGAIN) means the disk is needed, and a
            // file system that cannot tell is taken as cold.
            iovec piece{readAt, want};
            n = ::preadv2(fd, &piece, 1, static_cast<off_t>(next), RWF_NOWAIT);
            if (n < 0 && errno != EINTR) {
                cold = true;
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
                continue;
            }
        } else if (want) {
            n = ::pread(fd, readAt, want, static_cast<off_t>(next));
        }
        if (n < 0 && errno == EINTR)
            continue;
        end = n <= 0;
        char* const data = readAt - carry;
        const size_t filled = carry + static_cast<size_t>(std::max<ssize_t>(n, 0));
        const uint64_t base = next - carry; // where data[0] lies in the file
        next += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
        // Zero bytes are rare: look for them in each piece only when the data has any.
        const bool zeros = std::memchr(data, 0, filled) != nullptr;
        auto handOn = [&](const char* p, size_t size, size_t length, size_t rawEnd) {
            if (zeros) {
                if (const void* zero = std::memchr(p, 0, size)) {
                    size = static_cast<size_t>(static_cast<const char*>(zero) - p);
                    length = size;
                }
            }
            return onPiece(Piece{p, size, length, base + static_cast<uint64_t>(p - data), base + rawEnd});
        };
        size_t cur = 0;
        while (cur < filled) {
            const char* p = data + cur;
            const size_t rest = filled - cur;
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
            if (!lf && !end) {
                // The line goes on in the next read: hand on its whole pieces (the byte after
                // each is here and is no line feed), keep the rest.
                for (; filled - cur > kPieceChars; cur += kPieceChars) {
                    if (!handOn(data + cur, kPieceChars, kPieceChars, cur + kPieceChars))
                        return;
                }
                break;
            }
            const size_t raw = lf ? static_cast<size_t>(lf + 1 - p) : rest;
            size_t content = lf ? raw - 1 : raw;
            if (lf && content > 0 && p[content - 1] == '\r')
                --content;
            if (lf && !zeros && content < kPieceChars) { // the usual line: one piece
                if (!onPiece(Piece{p, content, content + 1, base + cur, base + cur + raw}))
                    return;
                cur += raw;
                continue;
            }
            const size_t total = content + (lf ? 1 : 0);
            for (size_t off = 0; off < total; off += kPieceChars) {
                const size_t length = std::min(kPieceChars, total - off);
                const size_t size = off < content ? std::min(length, content - off) : 0;
                const size_t rawEnd = off + length >= total ? cur + raw : cur + off + length;
                if (!handOn(p + off, size, length, rawEnd))
                    return;
            }
            cur += raw;
        }
        carry = filled - cur; // at most a piece: it fits the room before readAt
        std::memmove(readAt - carry, data + cur, carry);
    }
}

// Matches the pieces of one file the way a line-by-line walk with the previous-line memo does,
// verifying only what decides the hits.
//
// A line can give hits only when the last n characters of its text field (n being the searched
// length) are near the searched number; those are the candidates. A candidate whose fields rule
// out a hit (another denomination, a time outside the period, a number of another length) is
// not verified now; the others are, to decide their own hits. A verified candidate is a repeat
// when the last verified line before it carries the same number. Only lines whose text ends
// with that number (candidates themselves) can, so for each such ending the file's last
// verified line is remembered, with the unverified candidates after it. A repeat is then
// decided walking back over them: the lines after each are read again and verified until one
// verifies (the memo then holds another number), else the candidate itself is verified.
class FileMatcher {
public:
    FileMatcher(const SearchQuery& query, int fd, ReadBuffers& buffers, const std::atomic<bool>& cancel)
        : m_query(query), m_fd(fd), m_buffers(buffers), m_cancel(cancel)
    {
    }

    void Run(FileHits* out)
    {
        m_out = out;
        out->counters.files = 1;
        CutPieces(m_fd, 0, UINT64_MAX, m_buffers.stream, true,
                  [this](const Piece& piece) __attribute__((always_inline)) { return OnPiece(piece); });
    }

private:
    // Where the last n characters of a piece's text field start, or nullptr; the text field
    // runs from position 20 to the next '|'.
    [[gnu::always_inline]] const char* Ending(const Piece& piece) const
    {
        constexpr size_t kTextStart = 20;
        const size_t n = m_query.number.size();
        if (piece.size <= kTextStart || n == 0)
            return nullptr;
        const char* bar = FirstBar(piece.bytes + kTextStart, piece.size - kTextStart);
        if (!bar || static_cast<size_t>(bar - piece.bytes) - kTextStart < n)
            return nullptr;
        return bar - n;
    }

    static bool IsLine(const Piece& piece) { return piece.length >= kMinLineLength && piece.length <= kMaxLineLength; }

    static void Load(const Piece& piece, CBanknoteRecord* record)
    {
        std::memcpy(record->m_szLine, piece.bytes, piece.size);
        std::memset(record->m_szLine + piece.size, 0, sizeof record->m_szLine - piece.size);
        if (piece.length > piece.size)
            record->m_szLine[piece.size] = '\n';
        record->m_nLength = static_cast<int32_t>(piece.length);
    }

    int Verify(const Piece& piece, CBanknoteRecord* record)
    {
        Load(piece, record);
        return VerifyLoaded(record);
    }

    int VerifyLoaded(CBanknoteRecord* record)
    {
        const int status = record->ParseAndVerify();
        ++m_out->counters.parsed;
        if (status == kLineValid || status == kLineSignatureError)
            ++m_out->counters.verifications;
        return status;
    }

    // Every line passes here: only its length and the end of its text field are looked at.
    [[gnu::always_inline]] bool OnPiece(const Piece& piece)
    {
        if (m_cancel.load(std::memory_order_relaxed))
            return false;
        if (!IsLine(piece))
            return true;
        ++m_out->counters.lines;
        const char* ending = Ending(piece);
        if (ending && m_query.IsNear(ending, piece.bytes + piece.size - ending))
            OnCandidate(piece, ending);
        return true;
    }

    void OnCandidate(const Piece& piece, const char* ending)
    {
        ++m_out->counters.candidates;
        const std::string key(ending, m_query.number.size());
        Load(piece, &m_record);
        if (m_record.Parse() != kLineValid)
            return;
        if (!m_query.MayHit(m_record)) {
            Unverified(key, LineSpan{piece.begin, piece.end});
            return;
        }
        const int status = VerifyLoaded(&m_record);
        const std::string& number = m_record.m_strNumber;
        if (status == kLineSignatureError) {
            if (m_query.IsNear(number.data(), number.size()))
                m_out->hits.emplace_back(kSearchSignatureError, m_record.m_time, std::string(), number, 0, kShiftNone, 0u);
            return;
        }
        if (status != kLineValid)
            return;
        m_found.clear();
        m_query.Collect(m_record, &m_found);
        if (!m_found.empty() && !IsRepeat(key, piece.begin))
            m_out->hits.insert(m_out->hits.end(), m_found.begin(), m_found.end());
        m_endings[key] = EndingLines{true, piece.end, number == key, {}};
    }

    struct LineSpan {
        uint64_t begin;
        uint64_t end;
    };

    // What is known of the file's lines whose text ends with one number: the last verified
    // one (where the next piece starts, and whether it carries that very number), and the
    // candidates after it that were not verified, in file order.
    struct EndingLines {
        bool verified = false;
        uint64_t end = 0;
        bool sameNumber = false;
        std::vector<LineSpan> unverified;
    };

    // An unverified candidate may decide a later repeat. Past a few of one ending, they are
    // settled from the last back: the first that verifies becomes the ending's last verified
    // line, and those that fail matter no more.
    void Unverified(const std::string& key, LineSpan line)
    {
        constexpr size_t kMaxUnverified = 64;
        EndingLines& e = m_endings[key];
        e.unverified.push_back(line);
        if (e.unverified.size() <= kMaxUnverified)
            return;
        while (!e.unverified.empty()) {
            const LineSpan last = e.unverified.back();
            e.unverified.pop_back();
            bool same = false;
            if (VerifiedAt(last, key, &same)) {
                e = EndingLines{true, last.end, same, {}};
                return;
            }
        }
    }

    // Verifies the line at `span` again; true when valid, with whether it carries `key`.
    bool VerifiedAt(LineSpan span, const std::string& key, bool* sameNumber)
    {
        bool valid = false;
        CBanknoteRecord record;
        CutPieces(m_fd, span.begin, span.end, m_buffers.gap, false, [&](const Piece& piece) {
            valid = IsLine(piece) && Verify(piece, &record) == kLineValid;
            *sameNumber = valid && record.m_strNumber == key;
            return false;
        });
        return valid;
    }

    // Whether any line in [from, to) verifies.
    bool AnyVerifies(uint64_t from, uint64_t to)
    {
        bool verified = false;
        if (from < to) {
            CBanknoteRecord record;
            CutPieces(m_fd, from, to, m_buffers.gap, false, [&](const Piece& piece) {
                verified = IsLine(piece) && Verify(piece, &record) == kLineValid;
                return !verified && !m_cancel.load(std::memory_order_relaxed);
            });
        }
        return verified;
    }

    // Whether the last verified line before the piece at `begin` carries the number `key`.
    bool IsRepeat(const std::string& key, uint64_t begin)
    {
        const auto found = m_endings.find(key);
        if (found == m_endings.end())
            return false; // the last verified line, if any, carries another number
        const EndingLines& e = found->second;
        uint64_t to = begin;
        for (auto line = e.unverified.rbegin(); line != e.unverified.rend(); ++line) {
            if (AnyVerifies(line->end, to))
                return false;
            bool same = false;
            if (VerifiedAt(*line, key, &same))
                return same;
            to = line->begin;
        }
        return e.verified && !AnyVerifies(e.end, to) && e.sameNumber;
    }

    const SearchQuery& m_query;
    const int m_fd;
    ReadBuffers& m_buffers;
    const std::atomic<bool>& m_cancel;
    FileHits* m_out = nullptr;
    CBanknoteRecord m_record;
    std::vector<CSearchResult> m_found;
    std::unordered_map<std::string, EndingLines> m_endings;
};

// Reads and matches the files on worker threads, each file whole on one thread; the UI thread
// takes the results in file order. The destructor stops the workers and waits for them.
class FileMatchPool {
public:
    FileMatchPool(const std::vector<fs::path>& files, const SearchQuery& query, int workers, size_t readBytes)
        : m_files(files), m_query(query), m_readBytes(readBytes), m_results(files.size()), m_ready(files.size(), 0)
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
        std::optional<ReadBuffers> buffers;
        for (;;) {
            const size_t i = m_next.fetch_add(1);
            if (i >= m_files.size() || m_cancel)
                return;
            FileHits result;
            try {
                if (!buffers)
                    buffers.emplace(m_readBytes);
                if (const int fd = OpenRecordFile(m_files[i]); fd >= 0) {
                    struct Closer {
                        int fd;
                        ~Closer() { ::close(fd); }
                    } closer{fd};
                    FileMatcher(m_query, fd, *buffers, m_cancel).Run(&result);
                }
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
    const size_t m_readBytes;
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
    int64_t t = 0;
    if (!LocalTimeToSeconds(year, month, day, 0, 0, 0, &t))
        return false;
    if (midnight)
        *midnight = t;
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
                                           : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxSearchWorkers);
        if (!files.empty() && m_nState == Running) {
            FileMatchPool pool(files, query, workers, m_nReadBytes);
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
