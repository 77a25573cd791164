// One frame of the infrared image window: compose a 640 x 480 grey scanner JPEG with a
// 300 x 150 reference picture (card, check mark, contrast stretch), then scale the 640 x 630
// result to 1920 x 1080 with each scaler, and draw it through the viewer as the window does.
// The floor is a plain memcpy of the 1920 x 1080 output. Single-threaded.
#include <QBuffer>
#include <QApplication>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "images/compositor.h"
#include "images/image_viewer.h"
#include "images/pattern_archive.h"
#include "images/scaling.h"

namespace {

constexpr int kOutW = 1920;
constexpr int kOutH = 1080;

QByteArray Encode(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

// A scanner-like grey picture: smooth shading with fine detail, so the JPEG is realistic.
QImage ScannerPicture()
{
    QImage image(640, 480, QImage::Format_Grayscale8);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            image.scanLine(y)[x] = static_cast<uchar>(60 + (x * 90) / 640 + ((x * 7 + y * 13) % 23));
    return image;
}

struct Frame {
    QByteArray scanner = Encode(ScannerPicture());
    QImage composed;

    Frame()
    {
        QImage reference(300, 150, QImage::Format_Grayscale8);
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 300; ++x)
                reference.scanLine(y)[x] = static_cast<uchar>((x + 2 * y) % 200);
        const QByteArray bytes = Encode(reference);
        IrPattern p;
        p.picture.assign(bytes.begin(), bytes.end());
        p.denomination = "1000";
        p.year = "1997";
        g_irPatterns = {p};
        Compose();
    }

    bool Compose()
    {
        return ComposeIrImage(&composed, reinterpret_cast<const BYTE*>(scanner.constData()),
                              static_cast<std::size_t>(scanner.size()), "1000", "1997", "АА1234567", 'F', 'S', false);
    }
};

Frame& TheFrame()
{
    static Frame frame;
    return frame;
}

// The best of many plain copies of the 1920 x 1080 output, in seconds: the floor every frame
// is reported against.
double MemcpyFloorSeconds()
{
    static const double floor = [] {
        std::vector<DWORD> from(kOutW * kOutH, 0x00404040), to(kOutW * kOutH);
        double best = 1e9;
        for (int i = 0; i < 50; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::memcpy(to.data(), from.data(), from.size() * sizeof(DWORD));
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    }();
    return floor;
}

// Megapixels per second of output, and the time per frame as a multiple of the floor.
class Rate {
public:
    explicit Rate(benchmark::State& state) : m_state(state) { MemcpyFloorSeconds(); }
    void Finish(double pixels)
    {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const double perFrame = seconds / static_cast<double>(m_state.iterations());
        m_state.counters["MP/s"] = pixels / perFrame / 1e6;
        m_state.counters["x_memcpy"] = perFrame / MemcpyFloorSeconds();
    }

private:
    benchmark::State& m_state;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

void BM_MemcpyFloor(benchmark::State& state)
{
    std::vector<DWORD> from(kOutW * kOutH, 0x00404040), to(kOutW * kOutH);
    Rate rate(state);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(DWORD));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    rate.Finish(kOutW * kOutH);
}

void BM_Compose(benchmark::State& state)
{
    Frame& frame = TheFrame();
    Rate rate(state);
    for (auto _ : state) {
        ResetComposerMemory(); // every frame with text: card, three lines and the mark
        if (!frame.Compose())
            state.SkipWithError("compose failed");
    }
    rate.Finish(640.0 * 630);
}

std::vector<DWORD> ComposedPixels()
{
    const QImage& c = TheFrame().composed;
    const auto* p = reinterpret_cast<const DWORD*>(c.constBits());
    return std::vector<DWORD>(p, p + static_cast<std::size_t>(c.width()) * c.height());
}

template <void (*Scale)(DWORD*, unsigned, unsigned, const DWORD*, unsigned, unsigned)>
void BM_Scale(benchmark::State& state)
{
    const std::vector<DWORD> src = ComposedPixels();
    std::vector<DWORD> dst(kOutW * kOutH);
    Rate rate(state);
    for (auto _ : state) {
        Scale(dst.data(), kOutW, kOutH, src.data(), 640, 630);
        benchmark::DoNotOptimize(dst.data());
    }
    rate.Finish(kOutW * kOutH);
}

template <void (*Scale)(DWORD*, unsigned, unsigned, const DWORD*, unsigned, unsigned)>
void BM_ComposeAndScale(benchmark::State& state)
{
    Frame& frame = TheFrame();
    std::vector<DWORD> dst(kOutW * kOutH);
    Rate rate(state);
    for (auto _ : state) {
        ResetComposerMemory();
        frame.Compose();
        const auto* src = reinterpret_cast<const DWORD*>(frame.composed.constBits());
        Scale(dst.data(), kOutW, kOutH, src, 640, 630);
        benchmark::DoNotOptimize(dst.data());
    }
    rate.Finish(kOutW * kOutH);
}

// What the window does per picture on a full-HD screen: compose, then the viewer's redraw
// (fit rectangle 1097 x 1080, bilinear, into the back buffer).
void BM_ComposeAndViewerRedraw(benchmark::State& state)
{
    Frame& frame = TheFrame();
    CImageViewer viewer;
    viewer.resize(kOutW, kOutH);
    Rate rate(state);
    for (auto _ : state) {
        ResetComposerMemory();
        frame.Compose();
        viewer.SetPicture(frame.composed);
    }
    rate.Finish(1097.0 * 1080);
}

BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compose)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scale, ScaleBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scale, ScaleBoxFilter)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ComposeAndScale, ScaleBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ComposeAndScale, ScaleBoxFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeAndViewerRedraw)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Fonts and widgets need an application, not a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_irPatterns.clear();
    return 0;
}
