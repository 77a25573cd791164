// The archive search on a year of a busy archive: 365 daily record files of 5,000 signed lines,
// most of them in packs of consecutive numbers, one pack coming back on 40 days.
//
// Compared in one run: the search (all processors, and one worker) for a number seen a few
// times a year and for a number inside the recurring pack; ripgrep looking for the number in
// the same files (which verifies nothing); `cat` and a single-thread read in 128 KiB pieces
// (the floors of reading them); the same search and `cat` on a cold page cache; the search's
// peak resident memory with a 2 GiB record file in the folder; and the line-by-line search that
// verifies every line before comparing (on a few files, extrapolated to the year).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "records/banknote_record.h"
#include "records/record_signature.h"
#include "records/search_manager.h"
#include "reference_search.h"
#include "search_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDays = 365;
constexpr int kLinesPerFile = 5000;
constexpr int kPackSize = 100;
constexpr int kPacksPerDay = 30;          // 3,000 of the day's 5,000 lines, with their repeats a few more
constexpr int kRecurringPackStart = 5203400; // the pack of 1000 notes that comes back on 40 days
constexpr int kReferenceFiles = 4;        // files the line-by-line search reads (key kept)
constexpr int kRereadReferenceFiles = 1;  // files it reads parsing the key for every line
constexpr off_t kBigFileBytes = off_t(2) << 30;
const std::string kNumber = "4817263";     // a few times a year
const std::string kPackNumber = "5203463"; // inside the recurring pack
const fs::path kArchive = ARCHIVE_DIR;

int64_t DayStart(int day) // day 0 is 1 January 2025
{
    return LocalTime(2025, 1, 1 + day);
}

std::string DayName(int day)
{
    std::tm tm{};
    const std::time_t t = DayStart(day);
    localtime_r(&t, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "kiv_validation_%04d_%02d_%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return name;
}

bool IsRecurringDay(int day)
{
    return day % 9 == 4 && day < 360; // 40 days
}

// A day of registrations: packs of 100 consecutive numbers (60 % of the lines) among single
// banknotes, one banknote in 20 registered twice in a row, now and then a tampered or a
// malformed line, and a few times a day the searched number or one near it.
void WriteDay(int day)
{
    std::mt19937 rng(1000 + day);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static const char* const denominations[] = {"100", "200", "500", "1000", "2000", "5000"};
    auto digits = [](const std::string& denomination) { return denomination == "200" || denomination == "2000" ? 9 : 7; };
    auto format = [](long long value, int n) {
        char s[16];
        std::snprintf(s, sizeof s, "%0*lld", n, value);
        return std::string(s);
    };
    auto randomNumber = [&](int n) {
        std::string s;
        for (int k = 0; k < n; ++k)
            s += char('0' + pick(10));
        return s;
    };

    // Units of the day: -1 a single banknote, k >= 0 pack k.
    std::vector<int> units(kLinesPerFile - kPacksPerDay * kPackSize, -1);
    for (int k = 0; k < kPacksPerDay; ++k)
        units.push_back(k);
    std::shuffle(units.begin(), units.end(), rng);
    const int recurringPack = IsRecurringDay(day) ? pick(kPacksPerDay) : -1;

    std::vector<std::string> texts; // the banknotes in the order registered
    for (int unit : units) {
        if (unit < 0) {
            const std::string denomination = denominations[pick(6)];
            std::string number = randomNumber(digits(denomination));
            if (denomination == "1000" && pick(2000) == 0) {
                number = kNumber;
                if (pick(2))
                    number[pick(7)] = char('0' + pick(10));
            }
            texts.push_back(BanknoteText(denomination, number));
            continue;
        }
        const std::string denomination = unit == recurringPack ? "1000" : denominations[pick(6)];
        const int n = digits(denomination);
        const long long start = unit == recurringPack ? kRecurringPackStart
                                                      : std::uniform_int_distribution<long long>(0, (n == 9 ? 999999999LL : 9999999LL) - kPackSize)(rng);
        for (int i = 0; i < kPackSize; ++i)
            texts.push_back(BanknoteText(denomination, format(start + i, n)));
    }

    std::string bytes;
    int64_t t = DayStart(day) + 8 * 3600;
    int lines = 0;
    for (size_t i = 0; i < texts.size() && lines < kLinesPerFile; ++i) {
        for (int again = pick(20) == 0 ? 2 : 1; again > 0 && lines < kLinesPerFile; --again, ++lines) {
            t += 1 + pick(10);
            std::string line = SignedLine(texts[i], t);
            if (pick(1000) == 0) // tampered
                line[line.size() - 1 - pick(20)] ^= 1;
            else if (pick(1000) == 0) // malformed
                line = std::string(110 + pick(60), char('a' + pick(26)));
            bytes += line + "\r\n";
        }
    }
    WriteFileBytes(kArchive / DayName(day), bytes);
}

// Generates the archive once (signing in parallel), or loads the keys of the one there.
void PrepareArchive()
{
    const fs::path done = kArchive / "complete";
    if (fs::exists(done)) {
        SetRecordPrivateKeyPem(ReadFileBytes(kArchive / "private.pem"));
        SetRecordPublicKeyPem(ReadFileBytes(kArchive / "public.pem"));
        return;
    }
    fs::create_directories(kArchive);
    InstallTestKeys();
    WriteFileBytes(kArchive / "private.pem", TestPrivateKeyPem());
    WriteFileBytes(kArchive / "public.pem", TestPublicKeyPem());
    std::fprintf(stderr, "Generating %d files of %d signed lines in %s ...\n", kDays, kLinesPerFile, kArchive.c_str());
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        threads.emplace_back([&] {
            for (int day; (day = next.fetch_add(1)) < kDays;)
                WriteDay(day);
        });
    for (auto& th : threads)
        th.join();
    WriteFileBytes(done, "");
}

CSearchParams YearParams(const std::string& number, const fs::path& folder = kArchive)
{
    CSearchParams p;
    p.strNumber = number;
    p.strDenomination = "1000";
    p.nDenominationIndex = 3;
    p.strFolder = folder.string() + "/";
    p.timeFrom = DayStart(0);
    p.timeTo = DayStart(kDays) - 1;
    return p;
}

std::string Quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

std::string FilesGlob()
{
    return Quoted(kArchive) + "/kiv_validation_*.log";
}

// Drops the archive's pages from the page cache (clean pages go at once).
void DropArchivePages()
{
    for (int day = 0; day < kDays; ++day)
        DropCachedPages(kArchive / DayName(day));
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of a shell command; its seconds, or -1 when its exit status is above okMax.
double CommandOnce(const std::string& command, int okMax)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = SecondsSince(start);
    return status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > okMax ? -1 : seconds;
}

double CatOnce()
{
    return CommandOnce("cat " + FilesGlob() + " > /dev/null", 0);
}

int Processors()
{
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool HaveRipgrep()
{
    return std::system("command -v rg > /dev/null") == 0;
}

// ripgrep looking for the number in the same files (exit status 1: not found).
double RipgrepOnce(int threads)
{
    return CommandOnce("rg -j" + std::to_string(threads) + " -F " + kNumber + " " + FilesGlob() + " > /dev/null", 1);
}

// Reading the same files with read() into one 128 KiB buffer on one thread, nothing else. The
// buffer starts at a page boundary, as the search's reads do: a destination a few bytes past
// one makes the kernel's copy several times slower on some processors.
double ReadPiecesOnce()
{
    constexpr size_t kBytes = 128 << 10;
    static const std::unique_ptr<char, decltype(&std::free)> memory(static_cast<char*>(std::aligned_alloc(4096, kBytes)),
                                                                     &std::free);
    char* const buffer = memory.get();
    const auto start = std::chrono::steady_clock::now();
    size_t total = 0;
    for (int day = 0; day < kDays; ++day) {
        const int fd = ::open((kArchive / DayName(day)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        for (ssize_t n; (n = ::read(fd, buffer, kBytes)) > 0;)
            total += static_cast<size_t>(n);
        ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    return SecondsSince(start);
}

// A search manager as the benchmarks use it: the given workers and buffer, a recording box.
struct BenchSearch {
    explicit BenchSearch(int workers, size_t readBytes = kDefaultReadBytes)
    {
        m.Attach(nullptr);
        m.SetWorkerCount(workers);
        m.SetReadBytes(readBytes);
        m.SetOutput(&box);
    }
    double Once(const std::string& number)
    {
        const auto start = std::chrono::steady_clock::now();
        m.SetParams(YearParams(number));
        m.Start();
        return SecondsSince(start);
    }
    CSearchManager m;
    SearchSegmentRecorder box;
};

// Times one operation per iteration, after dropping the archive's pages when `cold`.
template <class Once>
void TimeEach(benchmark::State& state, bool cold, Once&& once)
{
    for (auto _ : state) {
        if (cold)
            DropArchivePages();
        const double seconds = once();
        if (seconds < 0) {
            state.SkipWithError("the command failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_Cat(benchmark::State& state)
{
    TimeEach(state, false, CatOnce);
}

void BM_CatCold(benchmark::State& state)
{
    TimeEach(state, true, CatOnce);
}

void RunRipgrep(benchmark::State& state, int threads)
{
    if (!HaveRipgrep()) {
        state.SkipWithError("ripgrep is not installed (Debian package ripgrep, see scripts/common.sh)");
        return;
    }
    TimeEach(state, false, [threads] { return RipgrepOnce(threads); });
}

void BM_Ripgrep(benchmark::State& state)
{
    RunRipgrep(state, Processors());
}

void BM_RipgrepOneThread(benchmark::State& state)
{
    RunRipgrep(state, 1);
}

void BM_ReadPieces(benchmark::State& state)
{
    TimeEach(state, false, ReadPiecesOnce);
}

void RunSearch(benchmark::State& state, const std::string& number, int workers, bool cold,
               size_t readBytes = kDefaultReadBytes)
{
    BenchSearch search(workers, readBytes);
    TimeEach(state, cold, [&] { return search.Once(number); });
    const SearchCounters& c = search.m.GetCounters();
    state.counters["files"] = double(c.files);
    state.counters["lines"] = double(c.lines);
    state.counters["candidates"] = double(c.candidates);
    state.counters["verified"] = double(c.verifications);
    state.counters["hits"] = double(g_searchResults.size());
}

void BM_Search(benchmark::State& state)
{
    RunSearch(state, kNumber, 0, false);
}

void BM_SearchOneWorker(benchmark::State& state)
{
    RunSearch(state, kNumber, 1, false);
}

// One worker reading 16 KiB to 1 MiB at a time, to choose the size.
void BM_SearchOneWorkerBuffer(benchmark::State& state)
{
    RunSearch(state, kNumber, 1, false, static_cast<size_t>(state.range(0)) * 1024);
}

void BM_SearchRecurring(benchmark::State& state)
{
    RunSearch(state, kPackNumber, 0, false);
}

void BM_SearchRecurringOneWorker(benchmark::State& state)
{
    RunSearch(state, kPackNumber, 1, false);
}

void BM_SearchCold(benchmark::State& state)
{
    RunSearch(state, kNumber, 0, true);
}

// The first stored line of the year, parsed and verified as the search verifies a candidate.
int VerifyStoredLine()
{
    static const std::string line = [] {
        const std::string day = ReadFileBytes(kArchive / DayName(0));
        return day.substr(0, day.find('\r'));
    }();
    CBanknoteRecord record;
    std::memcpy(record.m_szLine, line.data(), line.size());
    record.m_nLength = static_cast<int32_t>(line.size());
    return record.ParseAndVerify();
}

void BM_VerifyLine(benchmark::State& state)
{
    int status = -1;
    for (auto _ : state)
        status = VerifyStoredLine();
    if (status != kLineValid)
        state.SkipWithError("the line does not verify");
}

// Seconds one verification takes on one thread (the fastest of a few rounds); -1 on failure.
double VerificationSeconds()
{
    constexpr int kPerRound = 200;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            if (VerifyStoredLine() != kLineValid)
                return -1;
        }
        best = std::min(best, SecondsSince(start) / kPerRound);
    }
    return best;
}

void RunReference(benchmark::State& state, int files, bool rereadKey)
{
    ReferenceOptions options;
    options.maxFiles = static_cast<size_t>(files);
    if (rereadKey)
        options.rereadPublicKeyPem = ReadFileBytes(kArchive / "public.pem");
    std::vector<CSearchResult> results;
    SearchSegmentRecorder box;
    ReferenceCounters counters;
    for (auto _ : state) {
        counters = {};
        ReferenceSearch(YearParams(kNumber), &box, &results, options, &counters);
    }
    if (rereadKey) // leave the kept key as it was
        SetRecordPublicKeyPem(options.rereadPublicKeyPem);
    state.counters["files"] = double(counters.files);
    state.counters["lines"] = double(counters.lines);
    state.counters["verified"] = double(counters.lines);
    state.counters["scale"] = double(kDays) / files; // multiply the time by this for the year
}

void BM_ReferenceSubset(benchmark::State& state)
{
    RunReference(state, kReferenceFiles, false);
}

void BM_ReferenceRereadKeySubset(benchmark::State& state)
{
    RunReference(state, kRereadReferenceFiles, true);
}

// Warm runs alternate so that a change of the machine's load touches every figure alike.
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_ReadPieces)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RipgrepOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_SearchOneWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_SearchOneWorkerBuffer)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5)->RangeMultiplier(2)->Range(16, 1024);
BENCHMARK(BM_SearchRecurring)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_SearchRecurringOneWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_VerifyLine)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_CatCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SearchCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ReferenceSubset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReferenceRereadKeySubset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Keeps each benchmark's time per run, scaled to the whole year, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            double seconds = run.GetAdjustedRealTime() / 1e3; // reported in milliseconds
            auto scale = run.counters.find("scale");
            if (scale != run.counters.end())
                seconds *= double(scale->second);
            m_seconds[run.benchmark_name()] = run.error_occurred ? 0.0 : seconds;
        }
    }
    std::map<std::string, double> m_seconds;
};

// The search alone in a child process (this program with --search-only FOLDER NUMBER), so
// that its peak resident memory is its own; returns that peak in MiB, or -1.
double PeakResidentMiB(const char* self, const fs::path& folder)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, "--search-only", folder.c_str(), kNumber.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_maxrss) / 1024.0; // kilobytes
}

// A folder holding the year (hard links) and one record file of 2 GiB dated inside it, made
// from copies of a day's lines; removed again by the caller.
bool MakeBigFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    for (int day = 0; day < kDays && !ec; ++day)
        fs::create_hard_link(kArchive / DayName(day), folder / DayName(day), ec);
    if (ec)
        return false;
    const std::string day = ReadFileBytes(kArchive / DayName(180));
    const int fd = ::open((folder / ("big-" + DayName(181))).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || day.empty())
        return false;
    bool ok = true;
    for (off_t written = 0; ok && written < kBigFileBytes; written += static_cast<off_t>(day.size()))
        ok = ::write(fd, day.data(), day.size()) == static_cast<ssize_t>(day.size());
    ::close(fd);
    return ok;
}

int SearchOnly(const char* folder, const char* number, int workers)
{
    CSearchManager m;
    m.Attach(nullptr);
    m.SetWorkerCount(workers);
    SearchSegmentRecorder box;
    m.SetOutput(&box);
    m.SetParams(YearParams(number, folder));
    m.Start();
    const SearchCounters& c = m.GetCounters();
    std::fprintf(stderr, "  (search of %lld files, %lld lines, %lld candidates, %lld verified, %zu hits)\n",
                 static_cast<long long>(c.files), static_cast<long long>(c.lines), static_cast<long long>(c.candidates),
                 static_cast<long long>(c.verifications), g_searchResults.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("TZ", "UTC", 1);
    tzset();
    QCoreApplication app(argc, argv);
    PrepareArchive();
    if (argc == 2 && std::strcmp(argv[1], "--prepare-only") == 0)
        return 0;
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--search-only") == 0)
        return SearchOnly(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 0);

    // A chosen subset of the benchmarks leaves out the memory figure (it writes 2 GiB).
    bool allBenchmarks = true;
    for (int i = 1; i < argc; ++i)
        allBenchmarks = allBenchmarks && std::strncmp(argv[i], "--benchmark_filter", 18) != 0;
    // --ratios-only: the ratios and the memory figure alone, without the single benchmarks.
    const bool ratiosOnly = argc == 2 && std::strcmp(argv[1], "--ratios-only") == 0;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    if (!ratiosOnly)
        benchmark::RunSpecifiedBenchmarks(&reporter);

    if (!allBenchmarks)
        return 0;

    // The ratios: the two sides run in turn, round after round, and each side's fastest run
    // counts, so that the other work of a shared machine weighs on neither side alone.
    // Returns the two fastest times, or -1 for both on a failure.
    auto paired = [](const char* what, const std::function<double()>& a, const std::function<double()>& b, int rounds,
                     const char* target) {
        double bestA = 1e9, bestB = 1e9;
        for (int i = 0; i < rounds; ++i) {
            const double ta = a(), tb = b();
            if (ta < 0 || tb < 0) {
                std::printf("  %-44s failed\n", what);
                return std::pair(-1.0, -1.0);
            }
            bestA = std::min(bestA, ta);
            bestB = std::min(bestB, tb);
        }
        std::printf("  %-44s %8.4f s / %8.4f s = %5.2f  (target %s)\n", what, bestA, bestB, bestA / bestB, target);
        return std::pair(bestA, bestB);
    };
    BenchSearch all(0), one(1);
    constexpr int kRounds = 15;
    std::printf("\nWhole year (%d files x %d lines), fastest of %d alternating runs of each side:\n", kDays,
                kLinesPerFile, kRounds);
    if (HaveRipgrep())
        paired("search, all workers / ripgrep, all threads", [&] { return all.Once(kNumber); },
               [] { return RipgrepOnce(Processors()); }, kRounds, "<= 1.0");
    paired("search, one worker / 128 KiB read, 1 thread", [&] { return one.Once(kNumber); }, ReadPiecesOnce, kRounds,
           "<= 2");
    const double uniform = paired("recurring pack / uniform number, all workers", [&] { return all.Once(kPackNumber); },
                                  [&] { return all.Once(kNumber); }, kRounds, "<= 1.5")
                               .second;
    // What the recurring pack cannot go below: every line it verifies (each of its hits prints
    // only when its signature holds) costs one OpenSSL verification, shared out among the
    // workers, on top of the uniform search's reading.
    const double verification = VerificationSeconds();
    if (uniform > 0 && verification > 0 && all.Once(kPackNumber) >= 0) {
        const auto verified = static_cast<double>(all.m.GetCounters().verifications);
        const int workers = std::min(Processors(), kMaxSearchWorkers);
        const double floor = uniform + verified * verification / workers;
        std::printf("  %-44s %.0f verified x %.0f us / %d workers + the uniform search = %.4f s = %.2f x the uniform\n",
                    "  its floor:", verified, verification * 1e6, workers, floor, floor / uniform);
    }
    paired("cold: search, all workers / cat", [&] { DropArchivePages(); return all.Once(kNumber); },
           [] { DropArchivePages(); return CatOnce(); }, 3, "<= 1.1");

    const fs::path bigFolder = kArchive.string() + "-with-2GiB-file";
    const double peakYear = PeakResidentMiB(argv[0], kArchive);
    const double peak = MakeBigFolder(bigFolder) ? PeakResidentMiB(argv[0], bigFolder) : -1;
    std::error_code ec;
    fs::remove_all(bigFolder, ec);
    std::printf("  peak resident memory of the search: %.1f MiB over the year, %.1f MiB with a 2 GiB record file "
                "added (target < 64)\n", peakYear, peak);

    const auto& s = reporter.m_seconds;
    auto get = [&](const std::string& name) {
        for (const auto& [key, sec] : s)
            if (key.rfind(name + "/", 0) == 0)
                return sec;
        return 0.0;
    };
    const double search = get("BM_Search"), ref = get("BM_ReferenceSubset"), reread = get("BM_ReferenceRereadKeySubset");
    if (search > 0) {
        std::printf("  line by line, key kept      %9.1f s (extrapolated from %d files), %.0f x the search\n", ref,
                    kReferenceFiles, ref / search);
        std::printf("  line by line, key re-read   %9.1f s (extrapolated from %d file), %.0f x the search\n", reread,
                    kRereadReferenceFiles, reread / search);
    }
    return 0;
}
