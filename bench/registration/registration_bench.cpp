// What one banknote pass of the registration run costs the program, against what it costs the
// link: the UI thread's CPU time per pass (the query pause set to 0; waiting for the scanner
// takes no CPU), beside the time the pass's bytes need on the wire at 9600 and 115200 baud
// (10 bits a byte: start, 8 data, stop); and the cost of putting one record line on the disk
// (write and fdatasync) against that wire time. The run is the real one, against the scanner
// emulator on the pty behind a mocked USB serial port; the program re-runs itself under
// umockdev-wrapper when started without it.
//
//   build/bench/registration/registration_bench
#include <umockdev.h> // before any Qt header

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/message_box.h"
#include "core/settings.h"
#include "pty_scanner_server.h"
#include "records/record_file.h"
#include "records/record_signature.h"
#include "scanner_emulator.h"
#include "shell/scanner_state.h"
#include "shell/wt_manager.h"
#include "under_umockdev.h"

namespace {

namespace fs = std::filesystem;

fs::path g_workDir;
double g_wireBytesPerPass = 0; // of a banknote pass with text, once measured

constexpr std::size_t kLongestRecordLine = 146;

double ThreadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes of the frames a request and its reply put on the wire (start, length, payload, check).
std::size_t WireBytes(const emulator::Request& request)
{
    std::size_t replyData = 0;
    switch (request.command()) {
    case emulator::kCmdDeviceState:
        replyData = request.payload.size() > 1 ? 0 : 4;
        break;
    case emulator::kCmdScanResult:
        replyData = 1;
        break;
    case emulator::kCmdReadStream:
        replyData = emulator::kStreamReplyData;
        break;
    default:
        break;
    }
    const std::size_t requestFrame = request.payload.size() + 3;
    const std::size_t replyFrame = 2 + replyData + 3; // echo, status, data
    return requestFrame + replyFrame;
}

class NullOwner : public CWTManagerOwner {
public:
    void OnManagerStateChanged(int) override {}
    void OnManagerStatusChanged(int) override {}
};

// One mocked scanner port served by the emulator, for the whole benchmark.
struct Bed {
    Bed()
    {
        bed = umockdev_testbed_new();
        const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
        const std::string ifc = usb + "/1-1:1.0";
        const std::string description = "P: " + usb
            + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=0647\nA: idProduct=3339\nA: bcdDevice=0100\n\n"
              "P: " + ifc + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n"
              "P: " + ifc + "/tty/ttyACM0\nN: ttyACM0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyACM0\n"
              "E: ID_VENDOR_ID=0647\nE: ID_MODEL_ID=3339\nA: dev=166:0\n";
        umockdev_testbed_add_from_string(bed, description.c_str(), nullptr);
        server.ServeMasterFd(umockdev_testbed_get_dev_fd(bed, "/dev/ttyACM0"), false);
    }
    ~Bed()
    {
        server.Stop();
        g_object_unref(bed);
    }
    UMockdevTestbed* bed = nullptr;
    emulator::ScannerEmulator scanner;
    emulator::PtyScannerServer server {scanner};
};

Bed& TheBed()
{
    static Bed* bed = new Bed; // lives until the process ends
    return *bed;
}

// Runs `passes` banknote passes of a real registration run; with texts, each pass gets one
// banknote text (parsed, signed, written). Reports the per-pass counters.
void BM_BanknotePass(benchmark::State& state)
{
    const bool withText = state.range(0) != 0;
    const int passes = static_cast<int>(state.range(1));
    Bed& bed = TheBed();
    g_settings.Folder = g_workDir.string();
    g_settings.QueryTimeout = 0;
    g_settings.COMPortTimeout = 1000;
    g_settings.ShowVideo = 0;

    double cpuPerPass = 0;
    double bytesPerPass = 0;
    for (auto _ : state) {
        NullOwner owner;
        CWTManager manager;
        manager.Attach(&owner);
        int fed = 0;
        bool started = false;
        bool stopped = false;
        double cpuStart = 0;
        double cpuEnd = 0;
        std::vector<emulator::Request> log;
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (stopped || manager.GetStatus() != static_cast<int>(RegistrationStatus::Working))
                return;
            if (!started) {
                // From here on only banknote passes run.
                started = true;
                bed.scanner.ClearRequests();
                cpuStart = ThreadCpuSeconds();
            }
            if (withText && bed.scanner.PendingText() == 0)
                bed.scanner.QueueText("1000RUB_1997_F_S," + std::to_string(1000000 + fed++) + "(");
            // Three exchanges a pass: state, scan result, text stream.
            if (bed.scanner.RequestCount() >= static_cast<std::size_t>(passes) * 3) {
                cpuEnd = ThreadCpuSeconds();
                log = bed.scanner.Requests();
                stopped = true;
                manager.RequestStop();
            }
        });
        timer.start();
        manager.Start();
        timer.stop();
        std::size_t bytes = 0;
        int counted = 0;
        for (const emulator::Request& r : log) {
            counted += r.command() == emulator::kCmdScanResult ? 1 : 0;
            bytes += WireBytes(r);
        }
        if (counted == 0) {
            state.SkipWithError("no banknote pass ran");
            return;
        }
        cpuPerPass = (cpuEnd - cpuStart) / counted;
        bytesPerPass = static_cast<double>(bytes) / counted;
        if (withText)
            g_wireBytesPerPass = bytesPerPass;
        state.SetIterationTime(cpuPerPass);
    }
    const double wire9600 = bytesPerPass * 10 / 9600;
    const double wire115200 = bytesPerPass * 10 / 115200;
    state.counters["cpu_us"] = cpuPerPass * 1e6;
    state.counters["wire_bytes"] = bytesPerPass;
    state.counters["wire_us_9600"] = wire9600 * 1e6;
    state.counters["wire_us_115200"] = wire115200 * 1e6;
    state.counters["wire/cpu_9600"] = wire9600 / cpuPerPass;
    state.counters["wire/cpu_115200"] = wire115200 / cpuPerPass;
}
BENCHMARK(BM_BanknotePass)
    ->ArgNames({"text", "passes"})
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

// Writing one record line as a pass writes it: CRecordStream::WriteLine, which waits for the
// line to be on the disk (fdatasync), beside a plain write(2) of the same bytes; wall time per
// line, and as a ratio to the wire time of a banknote pass with text measured above (the
// time the scanner's link needs for the pass's bytes, whatever the program does).
void BM_RecordLineWrite(benchmark::State& state)
{
    const bool synced = state.range(0) != 0;
    const fs::path path = g_workDir / (synced ? "synced.log" : "plain.log");
    CRecordStream stream;
    const int plain = synced ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (synced ? !stream.Open(path, CRecordStream::Mode::Append) : plain < 0) {
        state.SkipWithError("cannot open the record file");
        return;
    }
    const std::string line(kLongestRecordLine, '7');
    const std::string withEnd = line + "\r\n";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const bool ok = synced ? stream.WriteLine(line.data(), line.size())
                               : ::write(plain, withEnd.data(), withEnd.size()) == static_cast<ssize_t>(withEnd.size());
        if (!ok) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    const double perLine = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (plain >= 0)
        ::close(plain);
    state.counters["line_us"] = perLine * 1e6;
    if (g_wireBytesPerPass > 0) {
        state.counters["line/wire_9600"] = perLine / (g_wireBytesPerPass * 10 / 9600);
        state.counters["line/wire_115200"] = perLine / (g_wireBytesPerPass * 10 / 115200);
    }
}
BENCHMARK(BM_RecordLineWrite)->ArgNames({"fdatasync"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The durable hand-over of one full text piece (125 bytes, five texts): before the scanner is
// asked for the next piece, the run's state (sequence number, the start of a cut text, the
// piece's texts with their record file, a pushed scanner's settings) replaces its file (written,
// fsync, rename, the folder synced), and the piece's five record lines are written, each synced.
// Wall time per piece, alone for the state and with the lines, and as a ratio to the piece's time
// on the wire at 9600 baud, which the scanner takes to send it whatever the program does.
void BM_PieceHandOver(benchmark::State& state)
{
    const bool withLines = state.range(0) != 0;
    constexpr int kTextsPerPiece = 5;
    const fs::path stateFile = g_workDir / kScannerStateFileName;
    CRecordStream records;
    if (withLines && !records.Open(g_workDir / "handover.log", CRecordStream::Mode::Append)) {
        state.SkipWithError("cannot open the record file");
        return;
    }
    ScannerRunState runState;
    runState.unfinished.assign(12, '7');
    runState.recordFile = "handover.log";
    PushedSettings pushed;
    runState.pushed = {pushed};
    const std::string line(kLongestRecordLine, '7');
    int piece = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        runState.sequence = static_cast<BYTE>(++piece);
        runState.recordFileLength = static_cast<std::uint64_t>(piece) * kTextsPerPiece * (line.size() + 2);
        runState.pending.clear();
        for (int i = 0; i < kTextsPerPiece; ++i)
            runState.pending.push_back("1000RUB_1997_F_S," + std::to_string(1000000 + piece * kTextsPerPiece + i));
        bool ok = WriteScannerRunState(stateFile, runState, nullptr);
        for (int i = 0; ok && withLines && i < kTextsPerPiece; ++i)
            ok = records.WriteLine(line.data(), line.size());
        if (!ok) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    const double perPiece = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
        / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // The request (start, length, command, sequence, check) and the reply (start, length, echo,
    // status, 128 data bytes, check), 10 bits a byte.
    constexpr double kPieceWireBytes = 5 + 2 + 2 + emulator::kStreamReplyData + 1;
    state.counters["piece_us"] = perPiece * 1e6;
    state.counters["piece/wire_9600"] = perPiece / (kPieceWireBytes * 10 / 9600);
}
BENCHMARK(BM_PieceHandOver)->ArgNames({"lines"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    EnsureUnderUmockdev(argc, argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    SetMessageBoxHandler([](const MessageBoxRequest& r) {
        std::fprintf(stderr, "message: %s\n", r.text.c_str());
        return int(IDOK);
    });

    // In the current folder rather than /tmp, which may live in memory: the record lines'
    // fdatasync must meet a disk, as a record folder would.
    char pattern[] = "registration-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::fprintf(stderr, "cannot make a work folder here\n");
        return 1;
    }
    g_workDir = fs::absolute(pattern);
    const std::string cmd = "cd '" + g_workDir.string() + "' && "
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
        "-pkeyopt dsa_paramgen_q_bits:160 -out params.pem 2>/dev/null && "
        "openssl genpkey -paramfile params.pem -out key8.pem 2>/dev/null && "
        "openssl pkey -in key8.pem -traditional -out private.pem 2>/dev/null && "
        "openssl pkey -in private.pem -pubout -out public.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0
        || LoadRecordSigningKeys(g_workDir / "private.pem", g_workDir / "public.pem") != kCryptoOk) {
        std::fprintf(stderr, "could not make the signing keys with openssl\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_workDir, ec);
    return 0;
}
