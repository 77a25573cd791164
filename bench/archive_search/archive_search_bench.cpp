// The archive search on a year of a busy archive: 365 daily record files of 5,000 signed lines.
//
// Compared in one run: the search (all processors, and one worker), the line-by-line search
// that verifies every line before comparing (on a few files, extrapolated to the year: it would
// take minutes), and `cat` of the same files into /dev/null, the floor of reading them.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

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
constexpr int kReferenceFiles = 4;       // files the line-by-line search reads (key kept)
constexpr int kRereadReferenceFiles = 1; // files it reads parsing the key for every line
const std::string kNumber = "4817263";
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

// A day of registrations: random banknotes through the day, now and then the same banknote
// twice, and a few times a day the searched number or one near it.
void WriteDay(int day)
{
    std::mt19937 rng(1000 + day);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static const char* const denominations[] = {"100", "200", "500", "1000", "2000", "5000"};
    std::string bytes, text;
    int64_t t = DayStart(day) + 8 * 3600;
    for (int i = 0; i < kLinesPerFile; ++i) {
        t += 1 + pick(10);
        if (text.empty() || pick(50) != 0) {
            const std::string denomination = denominations[pick(6)];
            const int n = (denomination == "200" || denomination == "2000") ? 9 : 7;
            std::string number;
            if (denomination == "1000" && pick(2000) == 0) {
                number = kNumber;
                if (pick(2))
                    number[pick(7)] = char('0' + pick(10));
            } else {
                for (int k = 0; k < n; ++k)
                    number += char('0' + pick(10));
            }
            text = BanknoteText(denomination, number);
        }
        bytes += SignedLine(text, t) + "\r\n";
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

CSearchParams YearParams()
{
    CSearchParams p;
    p.strNumber = kNumber;
    p.strDenomination = "1000";
    p.nDenominationIndex = 3;
    p.strFolder = kArchive.string() + "/";
    p.timeFrom = DayStart(0);
    p.timeTo = DayStart(kDays) - 1;
    return p;
}


void BM_Cat(benchmark::State& state)
{
    const std::string command = "cat '" + kArchive.string() + "'/kiv_validation_*.log > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat failed");
    }
    state.counters["files"] = kDays;
}

// Reading the same files with read() on one thread, nothing else: the floor without `cat`'s process.
void BM_ReadFiles(benchmark::State& state)
{
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        size_t total = 0;
        for (int day = 0; day < kDays; ++day) {
            std::FILE* f = std::fopen((kArchive / DayName(day)).c_str(), "rb");
            if (!f)
                continue;
            for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
                total += n;
            std::fclose(f);
        }
        benchmark::DoNotOptimize(total);
    }
}

void RunFast(benchmark::State& state, int workers)
{
    CSearchManager m;
    m.Attach(nullptr);
    m.SetWorkerCount(workers);
    SearchSegmentRecorder box;
    m.SetOutput(&box);
    for (auto _ : state) {
        m.SetParams(YearParams());
        m.Start();
    }
    const SearchCounters& c = m.GetCounters();
    state.counters["files"] = double(c.files);
    state.counters["lines"] = double(c.lines);
    state.counters["candidates"] = double(c.candidates);
    state.counters["verified"] = double(c.verifications);
    state.counters["hits"] = double(g_searchResults.size());
}

void BM_Search(benchmark::State& state)
{
    RunFast(state, 0);
}

void BM_SearchOneWorker(benchmark::State& state)
{
    RunFast(state, 1);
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
        ReferenceSearch(YearParams(), &box, &results, options, &counters);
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

BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SearchOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReferenceSubset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReferenceRereadKeySubset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Keeps each benchmark's wall time per run, scaled to the whole year, for the ratios.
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
            m_seconds[run.benchmark_name()] = seconds;
        }
    }
    std::map<std::string, double> m_seconds;
};

} // namespace

int main(int argc, char** argv)
{
    setenv("TZ", "UTC", 1);
    tzset();
    QCoreApplication app(argc, argv);
    PrepareArchive();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.m_seconds;
    auto get = [&](const char* prefix) {
        for (const auto& [name, sec] : s)
            if (name.rfind(prefix, 0) == 0)
                return sec;
        return 0.0;
    };
    const double cat = get("BM_Cat"), read = get("BM_ReadFiles"), fast = get("BM_Search/"), one = get("BM_SearchOneWorker"),
                 ref = get("BM_ReferenceSubset"), reread = get("BM_ReferenceRereadKeySubset");
    std::printf("\nWhole year (%d files x %d lines), wall seconds; the line-by-line search extrapolated from %d and %d files:\n",
                kDays, kLinesPerFile, kReferenceFiles, kRereadReferenceFiles);
    std::printf("  cat > /dev/null             %9.3f s\n", cat);
    std::printf("  read() on one thread        %9.3f s\n", read);
    std::printf("  search                      %9.3f s   cat/search %.2f, read/search %.2f\n", fast,
                fast > 0 ? cat / fast : 0, fast > 0 ? read / fast : 0);
    std::printf("  search, one worker          %9.3f s   cat/search %.2f, read/search %.2f\n", one,
                one > 0 ? cat / one : 0, one > 0 ? read / one : 0);
    std::printf("  line by line, key kept      %9.1f s   %.0f x the search\n", ref, fast > 0 ? ref / fast : 0);
    std::printf("  line by line, key re-read   %9.1f s   %.0f x the search\n", reread, fast > 0 ? reread / fast : 0);
    return 0;
}
