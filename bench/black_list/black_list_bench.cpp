// Black-list look-up time against the list's length: the indexed matcher, and the
// regular expressions compiled per entry at every look-up that define the list's meaning
// (only at lengths where that finishes in reasonable time).
#include <benchmark/benchmark.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "records/black_list.h"
#include "records/denomination.h"

namespace {

enum class Wildcards {
    Trailing, // the usual list: exact numbers, some ending in one or two '*'
    Anywhere, // a quarter of all positions are '*': the matcher's hard case
};

struct Query {
    std::string denomination;
    std::string number;
};

std::vector<Query> g_queries;

// Fills g_blackList with `size` random entries and prepares 4096 look-ups, half of them
// listed numbers and half random ones; does nothing when that list is already there.
void Prepare(std::size_t size, Wildcards wildcards)
{
    static std::size_t preparedSize = 0;
    static Wildcards preparedWildcards = Wildcards::Trailing;
    if (preparedSize == size && preparedWildcards == wildcards && !g_blackList.empty())
        return;
    std::mt19937 rng(1);
    auto randomNumber = [&](std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i)
            s += static_cast<char>('0' + rng() % 10);
        return s;
    };
    g_blackList.clear();
    for (std::size_t i = 0; i < size; ++i) {
        const int d = static_cast<int>(rng() % kDenominationCount);
        BlackListEntry e{g_denominations[d], "RUB", "АА", randomNumber(static_cast<std::size_t>(GetSerialNumberLength(d))), {}};
        if (wildcards == Wildcards::Trailing) {
            const std::size_t open = rng() % 10 == 0 ? 1 + rng() % 2 : 0;
            for (std::size_t k = 0; k < open; ++k)
                e.number[e.number.size() - 1 - k] = '*';
        } else {
            for (char& c : e.number) {
                if (rng() % 4 == 0)
                    c = '*';
            }
        }
        e.numberPattern = e.number;
        ReplaceAll(e.numberPattern, "*", "[0-9]");
        g_blackList.push_back(std::move(e));
    }
    g_queries.clear();
    for (int i = 0; i < 4096; ++i) {
        const BlackListEntry& model = g_blackList[rng() % g_blackList.size()];
        Query q{model.denomination, model.number};
        if (i % 2) {
            q.number = randomNumber(q.number.size());
        } else {
            for (char& c : q.number) {
                if (c == '*')
                    c = static_cast<char>('0' + rng() % 10);
            }
        }
        g_queries.push_back(std::move(q));
    }
    BlackListEntry entry;
    FindInBlackList("1000", "0000000", &entry); // builds the index outside the timing
    preparedSize = size;
    preparedWildcards = wildcards;
}

// The look-up as the list's format defines it: every entry of the denomination in file
// order, its pattern compiled and matched against the whole number.
bool FindByRegex(const std::string& denomination, const std::string& number, BlackListEntry* result)
{
    if (denomination.empty() || number.empty())
        return false;
    for (const BlackListEntry& e : g_blackList) {
        if (e.denomination != denomination)
            continue;
        if (std::regex_match(number, std::regex(e.numberPattern, std::regex::ECMAScript))) {
            *result = e;
            return true;
        }
    }
    return false;
}

void BM_FindInBlackList(benchmark::State& state, Wildcards wildcards)
{
    Prepare(static_cast<std::size_t>(state.range(0)), wildcards);
    std::size_t i = 0;
    std::int64_t hits = 0;
    BlackListEntry entry;
    for (auto _ : state) {
        const Query& q = g_queries[i++ % g_queries.size()];
        hits += FindInBlackList(q.denomination, q.number, &entry);
        benchmark::DoNotOptimize(entry);
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_FindByRegex(benchmark::State& state, Wildcards wildcards)
{
    Prepare(static_cast<std::size_t>(state.range(0)), wildcards);
    std::size_t i = 0;
    std::int64_t hits = 0;
    BlackListEntry entry;
    for (auto _ : state) {
        const Query& q = g_queries[i++ % g_queries.size()];
        hits += FindByRegex(q.denomination, q.number, &entry);
        benchmark::DoNotOptimize(entry);
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(BM_FindByRegex, trailing, Wildcards::Trailing)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindInBlackList, trailing, Wildcards::Trailing)
    ->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindByRegex, anywhere, Wildcards::Anywhere)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindInBlackList, anywhere, Wildcards::Anywhere)
    ->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
