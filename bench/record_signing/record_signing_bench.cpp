// Signing and verifying record lines, with the key kept and with the key read again from its
// PEM text for every line, as ratios to `openssl speed dsa1024` measured in the same run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "records/banknote_record.h"

namespace {

// The key pair's PEM text stays in memory, so the benchmarks that set a key again for every line
// measure no disk reads.
std::string g_privatePem;
std::string g_publicPem;
std::string g_line;  // a signed line for the verifying benchmarks

// Gives an empty string when the file cannot be opened; MakeKeys relies on that to notice a
// missing key.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns what the command wrote to standard output. Its exit status is dropped, and a failed
// popen gives an empty string, which OpensslDsaRate turns into rates of 0.
std::string RunAndCapture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Makes a throwaway 1024-bit DSA pair with a 160-bit q in a temporary folder, the size that the
// `dsa1024` speed test uses, so that the ratios compare like with like.
bool MakeKeys()
{
    char dir[] = "/tmp/ledgerbox-bench-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    const std::string d = dir;
    // The && chain stops at the first step that fails, so the one exit status covers all four. The
    // third step rewrites the PKCS#8 key in the traditional PEM form.
    const std::string cmd = "cd '" + d + "' && "
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
        "-pkeyopt dsa_paramgen_q_bits:160 -out params.pem 2>/dev/null && "
        "openssl genpkey -paramfile params.pem -out key8.pem 2>/dev/null && "
        "openssl pkey -in key8.pem -traditional -out private.pem && "
        "openssl pkey -in private.pem -pubout -out public.pem";
    const bool ok = std::system(cmd.c_str()) == 0;
    // Both files must be read before the folder is removed two lines on.
    g_privatePem = ReadAll(d + "/private.pem");
    g_publicPem = ReadAll(d + "/public.pem");
    std::system(("rm -rf '" + d + "'").c_str());
    return ok && !g_privatePem.empty() && !g_publicPem.empty();
}

// Builds a new record for each call, so that construction and the copy of the line count equally
// in both verifying benchmarks.
int VerifyLine(const std::string& line)
{
    CBanknoteRecord r;
    r.m_nLength = static_cast<int32_t>(line.size());
    std::memcpy(r.m_szLine, line.data(), line.size());
    return r.ParseAndVerify();
}

void BM_SignKeyKept(benchmark::State& state)
{
    // Set once, ahead of the timed loop; the difference from BM_SignKeyRereadPerLine is the cost
    // of setting the key for each line.
    SetRecordPrivateKeyPem(g_privatePem);
    CBanknoteRecord r;
    for (auto _ : state) {
        r.Reset();
        r.m_strText = "1000RUB_1997_F_S,1234567";
        if (r.Sign() != kSignOk)
            state.SkipWithError("signing failed");
    }
    // One item is one line. This call produces the items_per_second counter that RateReporter
    // collects.
    state.SetItemsProcessed(state.iterations());
}

void BM_SignKeyRereadPerLine(benchmark::State& state)
{
    CBanknoteRecord r;
    for (auto _ : state) {
        // Inside the loop on purpose, so that setting the key is part of the measured time.
        SetRecordPrivateKeyPem(g_privatePem);
        r.Reset();
        r.m_strText = "1000RUB_1997_F_S,1234567";
        if (r.Sign() != kSignOk)
            state.SkipWithError("signing failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VerifyKeyKept(benchmark::State& state)
{
    SetRecordPublicKeyPem(g_publicPem);
    for (auto _ : state)
        if (VerifyLine(g_line) != kLineValid)
            state.SkipWithError("verifying failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_VerifyKeyRereadPerLine(benchmark::State& state)
{
    for (auto _ : state) {
        SetRecordPublicKeyPem(g_publicPem);
        if (VerifyLine(g_line) != kLineValid)
            state.SkipWithError("verifying failed");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SignKeyKept)->MinTime(1.0);
BENCHMARK(BM_SignKeyRereadPerLine)->MinTime(1.0);
BENCHMARK(BM_VerifyKeyKept)->MinTime(1.0);
BENCHMARK(BM_VerifyKeyRereadPerLine)->MinTime(1.0);

// Keeps each benchmark's rate for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A run without this counter gets no entry and so no ratio line at the end.
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

// OpenSSL's own DSA rate on this machine: "dsa 1024 bits <s> <s> <sign/s> <verify/s>".
void OpensslDsaRate(double* sign, double* verify)
{
    const std::string speed = RunAndCapture("openssl speed -seconds 1 dsa1024 2>/dev/null");
    // The command prints other lines before the result row, hence the search.
    const size_t at = speed.find("dsa 1024 bits");
    double a, b;
    // The "s" after the first two numbers eats their unit: "dsa 1024 bits 0.000080s 0.000050s
    // 12500.0 20000.0" gives sign 12500 and verify 20000. With fewer than four numbers both rates
    // become 0, even if one was read.
    if (at == std::string::npos
        || std::sscanf(speed.c_str() + at, "dsa 1024 bits %lfs %lfs %lf %lf", &a, &b, sign, verify) != 4)
        *sign = *verify = 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!MakeKeys()) {
        std::fprintf(stderr, "openssl could not make the key pair\n");
        return 1;
    }
    SetRecordPrivateKeyPem(g_privatePem);
    SetRecordPublicKeyPem(g_publicPem);
    CBanknoteRecord signedRecord;
    signedRecord.m_strText = "1000RUB_1997_F_S,1234567";
    if (signedRecord.Sign() != kSignOk)
        return 1;
    // The verifying benchmarks need this line, so it must be signed before they run.
    g_line.assign(signedRecord.m_szLine, signedRecord.m_nLength);

    // OpenSSL's rate is measured before and after ours and averaged, so a change of machine
    // load during the run weighs on both sides alike.
    double sslSign = 0, sslVerify = 0;
    OpensslDsaRate(&sslSign, &sslVerify);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double sign2 = 0, verify2 = 0;
    OpensslDsaRate(&sign2, &verify2);
    std::printf("\nopenssl speed dsa1024: %.0f / %.0f sign/s, %.0f / %.0f verify/s (before / after)\n", sslSign, sign2,
                sslVerify, verify2);
    sslSign = (sslSign + sign2) / 2;
    sslVerify = (sslVerify + verify2) / 2;
    // The benchmarks' own results are already printed by now, so this still counts as success.
    if (sslSign <= 0 || sslVerify <= 0) {
        std::printf("openssl speed gave no DSA rate; ratios left out\n");
        return 0;
    }
    for (const auto& [name, rate] : reporter.rates) {
        // The name alone picks the openssl rate: without "Sign" in it, a benchmark is set against
        // the verify rate. At 10000 lines/s against 12500 sign/s the ratio is 0.80.
        const bool sign = name.find("Sign") != std::string::npos;
        std::printf("%-32s %9.0f lines/s  ratio to openssl %s: %.2f\n", name.c_str(), rate, sign ? "sign" : "verify",
                    rate / (sign ? sslSign : sslVerify));
    }
    return 0;
}
