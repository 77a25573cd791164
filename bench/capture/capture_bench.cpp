// One capture of the image window (capture exchange, picture read, composing, showing) at
// 115200 baud through the scanner emulator on a pty, opened as the registration run opens
// its port (time-outs COMPortTimeout, 3000 ms).
//
// Reported per capture, as ratios within the one run:
//   transfer_over_floor  time spent inside the port's reads and writes, against the wire
//                        time of the bytes they moved (10 bits a byte at 115200 baud)
//   outside_share        share of the whole capture spent outside those reads and writes
//                        (the 10 ms polls of the waits, decoding, composing, redrawing)
// "paced" serves the pty at the line speed (as a serial line would); "unpaced" moves the
// bytes as fast as the pty can, which leaves the protocol's own overhead.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <random>

#include "core/settings.h"
#include "images/image_window.h"
#include "link/baud_rates.h"
#include "link/com_device.h"
#include "pty_scanner_server.h"
#include "scanner_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The port, timed: every read and write with the bytes it moved.
class TimedDevice : public CBasicDevice {
public:
    explicit TimedDevice(CBasicDevice* inner) : m_inner(inner) {}

    bool IsOpen() override { return m_inner->IsOpen(); }
    int Write(const BYTE* buf, int len) override { return Timed(len, [&] { return m_inner->Write(buf, len); }); }
    int WriteByte(BYTE b) override { return Timed(1, [&] { return m_inner->WriteByte(b); }); }
    int Read(void* buf, int len) override { return Timed(len, [&] { return m_inner->Read(buf, len); }); }
    int ReadByte(BYTE* b) override { return Timed(1, [&] { return m_inner->ReadByte(b); }); }
    int ReadBuffer(void* buf, int* len) override
    {
        const int asked = *len;
        return Timed(asked, [&] { return m_inner->ReadBuffer(buf, len); });
    }
    int ClearErrors() override { return m_inner->ClearErrors(); }
    int PurgeInput() override { return m_inner->PurgeInput(); }
    int PurgeOutput() override { return m_inner->PurgeOutput(); }

    void Reset()
    {
        m_busy = Clock::duration::zero();
        m_bytes = 0;
        m_calls = 0;
    }
    double BusySeconds() const { return std::chrono::duration<double>(m_busy).count(); }
    long long Bytes() const { return m_bytes; }
    long long Calls() const { return m_calls; }

private:
    template <class F>
    int Timed(int bytes, F f)
    {
        const auto start = Clock::now();
        const int r = f();
        m_busy += Clock::now() - start;
        if (r == 0)
            m_bytes += bytes;
        ++m_calls;
        return r;
    }

    CBasicDevice* m_inner;
    Clock::duration m_busy{};
    long long m_bytes = 0;
    long long m_calls = 0;
};

// A grey 640 x 480 picture with some texture, as JPEG.
emulator::Bytes ScannerPicture()
{
    QImage image(640, 480, QImage::Format_Grayscale8);
    std::mt19937 rng(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.scanLine(y)[x] = static_cast<uchar>(60 + (x + y) / 10 + rng() % 8);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 75);
    return emulator::Bytes(bytes.begin(), bytes.end());
}

void BM_OneCapture(benchmark::State& state)
{
    const bool paced = state.range(0) != 0;
    constexpr int kSpeedIndex = 6;
    const int baud = BaudRateAt(kSpeedIndex);

    emulator::ScannerEmulator emu;
    emu.SetSpeedIndex(kSpeedIndex);
    const emulator::Bytes picture = ScannerPicture();
    emu.SetPicture(picture);
    emulator::PtyScannerServer server(emu);
    server.SetPacedAtLineSpeed(paced);
    std::string error;
    if (!server.Open(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    CComDevice port;
    if (port.Open(server.SlavePath(), baud, g_settings.COMPortTimeout, false) != CComDevice::openOk) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    TimedDevice timed(&port);
    CScannerProtocol protocol(&timed);
    CCleannessDlg window(&protocol, "capture");
    window.m_nParamByte10 = kIdentifyInfo[2];
    window.m_nParamByte11 = kIdentifyInfo[3];
    window.Create();
    window.m_nCaptureState = CaptureState::Running;

    double total = 0, busy = 0, floor = 0;
    long long calls = 0;
    for (auto _ : state) {
        timed.Reset();
        const auto start = Clock::now();
        if (!window.AcquireImage("1000", "1997", "1234567", 'F', 'S')) {
            state.SkipWithError("capture failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        busy += timed.BusySeconds();
        floor += timed.Bytes() * 10.0 / baud;
        calls += timed.Calls();
    }
    window.hide();
    port.Close(LinkStatus::Closed, true);
    server.Unplug();

    const double n = static_cast<double>(state.iterations());
    if (n == 0 || total == 0)
        return;
    state.counters["picture_bytes"] = static_cast<double>(picture.size());
    state.counters["wire_floor_ms"] = floor / n * 1000;
    state.counters["transfer_ms"] = busy / n * 1000;
    state.counters["capture_ms"] = total / n * 1000;
    state.counters["transfer_over_floor"] = busy / floor;
    state.counters["outside_share"] = (total - busy) / total;
    state.counters["port_calls"] = static_cast<double>(calls) / n;
}
BENCHMARK(BM_OneCapture)->ArgName("paced")->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCapture)->ArgName("paced")->Arg(0)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
