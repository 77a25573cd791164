// The two scalers against a plain transcription of their arithmetic, golden checksums, and
// the viewer that uses them.
#include <QApplication>
#include <QPainter>
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

#include "images/image_viewer.h"
#include "images/scaling.h"

namespace {

using Pixels = std::vector<DWORD>;

// Picks byte c of the pixel, counted from the low end: Channel(0x000A1400, 1) is 0x14. The loops
// here pass 0 to 2, so a source pixel's top byte never enters a result.
DWORD Channel(DWORD p, int c) { return (p >> (8 * c)) & 0xFF; }

// Straight from the definition, one pixel at a time, 32-bit throughout.
Pixels ReferenceBilinear(unsigned dw, unsigned dh, const Pixels& src, unsigned sw, unsigned sh)
{
    // The fill marks pixels that were never written. Computed pixels have a top byte of 0, so a
    // leftover 0xDEADBEEF cannot pass for one.
    Pixels dst(static_cast<std::size_t>(dw) * dh, 0xDEADBEEF);
    std::uint32_t ty = 0;
    // ty grows by the undivided step and is divided afresh for each row, so rounding errors do not
    // add up. With sh = 2 and dh = 4 it runs 0, 256, 512, 768, which gives t = 0, 64, 128, 192.
    for (unsigned j = 0; j < dh; ++j, ty += (sh - 1) * 256) {
        const std::uint32_t t = ty / dh;
        // t is a source row in 1/256ths. y1 rounds up: t = 64 gives rows 0 and 1 with fy = 64,
        // while t = 256 gives row 1 twice with fy = 0. As j stays below dh, t stays below (sh - 1)
        // * 256 and y1 never passes the last row.
        const std::uint32_t y0 = t >> 8, y1 = (t + 255) >> 8, fy = t & 255;
        std::uint32_t tx = 0;
        for (unsigned i = 0; i < dw; ++i, tx += (sw - 1) * 256) {
            const std::uint32_t u = tx / dw;
            const std::uint32_t x0 = u >> 8, x1 = (u + 255) >> 8, fx = u & 255;
            DWORD out = 0;
            for (int c = 0; c < 3; ++c) {
                const DWORD p00 = Channel(src[y0 * sw + x0], c), p01 = Channel(src[y0 * sw + x1], c);
                const DWORD p10 = Channel(src[y1 * sw + x0], c), p11 = Channel(src[y1 * sw + x1], c);
                // Each pair of weights adds up to 256, so the four products carry a total weight
                // of 65536, which the shift takes out again, rounding down. The largest sum, 255 *
                // 65536, fits in 32 bits.
                const DWORD v = ((p00 * (256 - fy) + p10 * fy) * (256 - fx) + (p01 * (256 - fy) + p11 * fy) * fx) >> 16;
                out |= (v & 0xFF) << (8 * c);
            }
            dst[j * dw + i] = out;
        }
    }
    return dst;
}

Pixels ReferenceBox(unsigned dw, unsigned dh, const Pixels& src, unsigned sw, unsigned sh)
{
    Pixels dst(static_cast<std::size_t>(dw) * dh, 0xDEADBEEF);
    // The window size in 1/256ths of a source pixel, rounded down: 640 columns to 640 give 163584
    // / 640 = 255. The area is the divisor below, so both sides of the source must be at least 2
    // and neither step may round down to 0.
    const std::uint32_t sx = (sw * 256 - 256) / dw, sy = (sh * 256 - 256) / dh, area = sx * sy;
    std::uint32_t y = 0;
    // Unlike in the bilinear reference, the rounded step itself is added up. The windows therefore
    // end at dh * sy at the latest, which is no more than (sh - 1) * 256, and the last source row
    // is never read. The same goes for the last column.
    for (unsigned j = 0; j < dh; ++j, y += sy) {
        std::uint32_t x = 0;
        for (unsigned i = 0; i < dw; ++i, x += sx) {
            std::uint32_t sum[3] = {0, 0, 0};
            // rEnd is exclusive and rounded up, so a row that is only partly covered still counts.
            // A window that ends exactly on a row border does not touch the next row.
            const std::uint32_t r0 = y >> 8, rEnd = (y + sy + 255) >> 8;
            const std::uint32_t c0 = x >> 8, cEnd = (x + sx + 255) >> 8;
            for (std::uint32_t r = r0; r < rEnd; ++r) {
                const std::uint32_t wy = (r == rEnd - 1 ? y + sy - 256 * r : 256) - (r == r0 ? y - 256 * r : 0);
                for (std::uint32_t c = c0; c < cEnd; ++c) {
                    // The covered part of column c: its right edge in the window less its left
                    // edge. For x = 255 and sx = 255 the window is 255 to 510, so column 0 weighs
                    // 1 and column 1 weighs 254. The weights add up to sx, also when one column
                    // holds the whole window.
                    const std::uint32_t wx = (c == cEnd - 1 ? x + sx - 256 * c : 256) - (c == c0 ? x - 256 * c : 0);
                    for (int k = 0; k < 3; ++k)
                        sum[k] += Channel(src[r * sw + c], k) * wx * wy;
                }
            }
            DWORD out = 0;
            // The weights of all the pixels in the window add up to area, so this division makes a
            // rounded-down average of each channel. The top byte stays 0.
            for (int k = 0; k < 3; ++k)
                out |= ((sum[k] / area) & 0xFF) << (8 * k);
            dst[j * dw + i] = out;
        }
    }
    return dst;
}

// Has the same parameters as ReferenceBilinear and returns the pixels by value, so that a test can
// compare the two results as whole vectors.
Pixels Bilinear(unsigned dw, unsigned dh, const Pixels& src, unsigned sw, unsigned sh)
{
    Pixels dst(static_cast<std::size_t>(dw) * dh, 0xDEADBEEF);
    ScaleBilinear(dst.data(), dw, dh, src.data(), sw, sh);
    return dst;
}

Pixels Box(unsigned dw, unsigned dh, const Pixels& src, unsigned sw, unsigned sh)
{
    // The marker fill again: a pixel that the scaler skips differs from the reference, whose
    // pixels are all computed.
    Pixels dst(static_cast<std::size_t>(dw) * dh, 0xDEADBEEF);
    ScaleBoxFilter(dst.data(), dw, dh, src.data(), sw, sh);
    return dst;
}

// A fixed picture with detail in every channel and junk in the top byte.
Pixels FixedPicture(unsigned w, unsigned h)
{
    Pixels p(static_cast<std::size_t>(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // Each channel has its own formula, so swapped channels or swapped axes change the
            // result. The golden checksums rest on these formulas, and a change here means new
            // checksums.
            const DWORD b = (x * 7 + y * 3) & 0xFF, g = (x * y + 11 * y) & 0xFF, r = ((x ^ y) * 5) & 0xFF;
            p[y * w + x] = b | g << 8 | r << 16 | ((x + y) & 0xFF) << 24;
        }
    return p;
}

Pixels RandomPicture(std::mt19937& rng, unsigned w, unsigned h)
{
    // Draws w * h numbers from the caller's generator, so the picture's size also decides which
    // numbers the caller gets next. The top byte is random too.
    Pixels p(static_cast<std::size_t>(w) * h);
    for (DWORD& v : p)
        v = static_cast<DWORD>(rng());
    return p;
}

std::uint64_t Fnv1a(const Pixels& pixels)
{
    std::uint64_t h = 1469598103934665603ull;
    // The bytes are taken by shifting, low byte first, so the checksum is the same on any host
    // byte order. All four bytes go in, which means the top byte has to be right as well.
    for (DWORD v : pixels)
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    return h;
}

TEST(ScaleBilinearTest, TwoByTwoToFourByFour)
{
    const Pixels src = {0x000A1400, 0x00FF0080, 0x00000040, 0x00204060};
    const Pixels dst = Bilinear(4, 4, src, 2, 2);
    // Positions t are 0, 64, 128, 192: (0, 0) is source (0, 0) exactly.
    EXPECT_EQ(dst[0], 0x000A1400u);
    // (1, 0) mixes source columns 0 and 1 with weights 192 and 64 (row weight 256).
    DWORD expected = 0;
    // Worked through by channel: (0 * 192 + 128 * 64) / 256 = 32, 20 * 192 / 256 = 15 and (10 *
    // 192 + 255 * 64) / 256 = 71 after rounding down, so the pixel is 0x00470F20.
    for (int c = 0; c < 3; ++c)
        expected |= (((Channel(src[0], c) * 256) * 192 + (Channel(src[1], c) * 256) * 64) >> 16) << (8 * c);
    EXPECT_EQ(dst[1], expected);
    EXPECT_EQ(dst, ReferenceBilinear(4, 4, src, 2, 2));
    for (DWORD v : dst)
        EXPECT_EQ(v >> 24, 0u);
}

TEST(ScaleBoxFilterTest, EqualWidthsGiveAShiftedAverage)
{
    // Columns differ, rows are alike, so only the horizontal step shows.
    const unsigned w = 640, h = 4;
    // The other channels stay 0, so a whole pixel equals its low channel and can be compared with
    // a plain number further down.
    Pixels src(static_cast<std::size_t>(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            src[y * w + x] = (x * 3) & 0xFF;
    const Pixels dst = Box(w, h, src, w, h);
    EXPECT_EQ(dst, ReferenceBox(w, h, src, w, h));
    // Step 255, not 256: the first window lies inside column 0, the last one covers
    // columns 636 and 637 and never reaches 639, so this is no exact copy.
    EXPECT_EQ(dst[0], src[0]);
    // The last window starts at 639 * 255 = 162945, which is column 636 plus 129, and ends at
    // 163200, which is column 637 plus 128. That leaves weights 127 and 128: (116 * 127 + 119 *
    // 128) / 255 = 117, where the source has 125.
    EXPECT_EQ(dst[w - 1], ((636 * 3 & 0xFF) * 127 + (637 * 3 & 0xFF) * 128) / 255);
    EXPECT_NE(dst[w - 1], src[w - 1]);
}

TEST(ScalingTest, MatchTheirDefinitionOnRandomPictures)
{
    // With a fixed seed every run sees the same sizes and pictures. The remainder in next() keeps
    // that true across standard libraries, as std::mt19937's sequence is fixed by the standard but
    // the library distributions are not.
    std::mt19937 rng(20261217);
    auto next = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    for (int round = 0; round < 60; ++round) {
        // At least 2 each way, because ReferenceBox divides by the area. The tightest enlargement
        // is 2 to 201 columns, where 256 / 201 still gives a step of 1.
        const unsigned sw = 2 + next(90), sh = 2 + next(90);
        const Pixels src = RandomPicture(rng, sw, sh);
        // Enlarging for the bilinear filter, reducing (up to 16:1) or near-equal for the box.
        const unsigned bw = sw + next(200), bh = 1 + next(200);
        EXPECT_EQ(Bilinear(bw, bh, src, sw, sh), ReferenceBilinear(bw, bh, src, sw, sh)) << sw << "x" << sh << " to " << bw << "x" << bh;
        // The division can reach 0, for example 5 / 9, and max() lifts that to one pixel. A
        // divisor of 1 gives the equal-size case.
        const unsigned xw = std::max(1u, sw / (1 + next(16))), xh = std::max(1u, sh / (1 + next(16)));
        EXPECT_EQ(Box(xw, xh, src, sw, sh), ReferenceBox(xw, xh, src, sw, sh)) << sw << "x" << sh << " to " << xw << "x" << xh;
        // The box filter enlarging, as the benchmark uses it.
        EXPECT_EQ(Box(bw, bh, src, sw, sh), ReferenceBox(bw, bh, src, sw, sh)) << sw << "x" << sh << " to " << bw << "x" << bh;
    }
}

TEST(ScalingTest, GoldenChecksums)
{
    const Pixels src = FixedPicture(160, 120);
    const Pixels up = Bilinear(403, 301, src, 160, 120);
    const Pixels down = Box(97, 71, src, 160, 120);
    // Equal in width only: the height still goes from 120 to 90.
    const Pixels equal = Box(160, 90, src, 160, 120);
    EXPECT_EQ(up, ReferenceBilinear(403, 301, src, 160, 120));
    EXPECT_EQ(down, ReferenceBox(97, 71, src, 160, 120));
    // The checksums hold the output itself still. A change made alike to a scaler and to its
    // reference would pass the comparisons above but not these.
    EXPECT_EQ(Fnv1a(up), 10711285444435045412ull);
    EXPECT_EQ(Fnv1a(down), 16552548527743813032ull);
    EXPECT_EQ(Fnv1a(equal), 1759820951139377721ull);
}

TEST(ScalingTest, OutsideTheirLimitsTheyStaySafe)
{
    const Pixels one = {0x00FFFFFF};
    Pixels dst(6, 0xDEADBEEF);
    ScaleBoxFilter(dst.data(), 3, 2, one.data(), 1, 1); // steps of 0
    EXPECT_EQ(dst, Pixels(6, 0));
    // With a single source pixel each position is 0, so all six pixels copy it. They were black
    // after the box filter, so each one has to be written again.
    ScaleBilinear(dst.data(), 3, 2, one.data(), 1, 1);
    EXPECT_EQ(dst, Pixels(6, 0x00FFFFFF));
    ScaleBilinear(dst.data(), 0, 2, one.data(), 1, 1); // writes nothing
    ScaleBoxFilter(dst.data(), 3, 0, one.data(), 1, 1);
}

// The viewer in a shown parent, so resizing it is immediate.
class ImageViewerTest : public testing::Test {
protected:
    ImageViewerTest() : viewer(new CImageViewer(&parent))
    {
        parent.resize(400, 400);
        // The tests below count on this 100 by 100 client area unless they resize the viewer
        // themselves.
        viewer->resize(100, 100);
        parent.show();
        QApplication::processEvents();
    }
    // Must stay declared before viewer, because the constructor passes its address when it creates
    // the viewer.
    QWidget parent;
    CImageViewer* viewer;
};

bool AllBlack(const QImage& image, const QRect& area)
{
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=. An
    // empty area counts as black, and the area has to lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != 0)
                return false;
    return true;
}

TEST_F(ImageViewerTest, FitRectangles)
{
    QRect fit;
    // Twice as wide as high in a square of 100: the width is halved to 100, the height becomes 50,
    // and the 50 rows left over are split above and below.
    viewer->GetFitRect(&fit, QRect(0, 0, 200, 100));
    EXPECT_EQ(fit, QRect(QPoint(0, 25), QPoint(99, 74))); // left 0, top 25, right 100, bottom 75
    viewer->GetFitRect(&fit, QRect(0, 0, 100, 200));
    EXPECT_EQ(fit, QRect(QPoint(25, 0), QPoint(74, 99)));
    // A smaller picture is enlarged until it fills the client area.
    viewer->GetFitRect(&fit, QRect(0, 0, 50, 50));
    EXPECT_EQ(fit, QRect(0, 0, 100, 100));
    viewer->GetFitRect(&fit, QRect(0, 0, 0, 0));
    EXPECT_TRUE(fit.isEmpty());
}

TEST_F(ImageViewerTest, OnePixelPicturesAreNeverDrawn)
{
    for (const QSize size : {QSize(1, 50), QSize(50, 1), QSize(1, 1)}) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(Qt::white);
        viewer->SetPicture(picture);
        EXPECT_TRUE(AllBlack(viewer->BackBuffer(), QRect(0, 0, 100, 100))) << size.width() << "x" << size.height();
    }
    // A picture whose fit rectangle would be one pixel high is not drawn either.
    QImage wide(400, 4, QImage::Format_RGB32);
    wide.fill(Qt::white);
    viewer->SetPicture(wide);
    EXPECT_TRUE(AllBlack(viewer->BackBuffer(), QRect(0, 0, 100, 100)));
    // Two by two is.
    QImage small(2, 2, QImage::Format_RGB32);
    small.fill(Qt::white);
    viewer->SetPicture(small);
    EXPECT_EQ(viewer->BackBuffer().pixel(50, 50), qRgb(255, 255, 255));
}

TEST_F(ImageViewerTest, DrawsTheScaledPictureCentredOnBlackAndPaintsFromTheBuffer)
{
    // The 100 by 100 picture keeps its size here and is centred, which leaves black strips 50
    // columns wide on each side.
    viewer->resize(200, 100);
    const Pixels src = FixedPicture(100, 100);
    QImage picture(100, 100, QImage::Format_RGB32);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            picture.setPixel(x, y, src[static_cast<std::size_t>(y) * 100 + x] | 0xFF000000);
    // Equal widths: the box filter.
    viewer->SetPicture(picture);
    const Pixels box = Box(100, 100, src, 100, 100);
    const QImage& buffer = viewer->BackBuffer();
    EXPECT_TRUE(AllBlack(buffer, QRect(0, 0, 50, 100)));
    EXPECT_TRUE(AllBlack(buffer, QRect(150, 0, 50, 100)));
    // One flag for the whole picture, so a mismatch gives one failure instead of up to 10000. The
    // loops stop at the first difference.
    bool same = true;
    for (int y = 0; y < 100 && same; ++y)
        for (int x = 0; x < 100 && same; ++x)
            same = buffer.pixel(50 + x, y) == (box[static_cast<std::size_t>(y) * 100 + x] | 0xFF000000);
    EXPECT_TRUE(same);

    // Wider than the picture: the bilinear filter.
    viewer->resize(300, 300);
    const Pixels bilinear = Bilinear(300, 300, src, 100, 100);
    same = true;
    for (int y = 0; y < 300 && same; ++y)
        for (int x = 0; x < 300 && same; ++x)
            same = viewer->BackBuffer().pixel(x, y) == (bilinear[static_cast<std::size_t>(y) * 300 + x] | 0xFF000000);
    EXPECT_TRUE(same);

    // Painting copies the buffer.
    const QImage shown = viewer->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Fatal, because the pixel reads below need an image of this size.
    ASSERT_EQ(shown.size(), QSize(300, 300));
    EXPECT_EQ(shown.pixel(10, 10), viewer->BackBuffer().pixel(10, 10));
    EXPECT_EQ(shown.pixel(250, 199), viewer->BackBuffer().pixel(250, 199));
}

TEST_F(ImageViewerTest, BackBufferOnlyGrows)
{
    EXPECT_EQ(viewer->BackBuffer().size(), QSize(100, 100));
    // Smaller both ways, so the old buffer is kept.
    viewer->resize(60, 40);
    EXPECT_EQ(viewer->BackBuffer().size(), QSize(100, 100));
    viewer->resize(120, 80); // wider: made anew at the client size
    EXPECT_EQ(viewer->BackBuffer().size(), QSize(120, 80));
    // Being higher is enough to replace the buffer, and the new one takes the client size in both
    // directions: its width drops from 120 to 100.
    viewer->resize(100, 90); // higher
    EXPECT_EQ(viewer->BackBuffer().size(), QSize(100, 90));
    viewer->resize(100, 90);
    EXPECT_EQ(viewer->BackBuffer().size(), QSize(100, 90));
    // Without a picture it is black.
    EXPECT_TRUE(AllBlack(viewer->BackBuffer(), QRect(0, 0, 100, 90)));
}

} // namespace
