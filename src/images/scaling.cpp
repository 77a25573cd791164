#include "images/scaling.h"

#include <algorithm>
#include <vector>

#include "images/vector_state.h"

// Positions are accumulated in 64 bits: inside the limits the viewer keeps to (widths below
// 4096) the 32-bit sums never wrap, and the result is the same; beyond them it stays right.
// Channel arithmetic is unsigned 32-bit, as the fixed output requires.

namespace {

struct Sample {
    unsigned i0;   // first source index
    unsigned i1;   // second source index (equal to i0 when the fraction is 0)
    DWORD f;       // weight of i1, 0..255
};

// Position i of n across a source of len pixels: t = i * (len - 1) * 256 / n.
std::vector<Sample> BilinearSamples(unsigned n, unsigned len)
{
    std::vector<Sample> samples(n);
    const std::uint64_t step = static_cast<std::uint64_t>(len - 1) * 256;
    std::uint64_t product = 0;
    for (unsigned i = 0; i < n; ++i, product += step) {
        const std::uint64_t t = product / n;
        samples[i] = {static_cast<unsigned>(t >> 8), static_cast<unsigned>((t + 255) >> 8),
                      static_cast<DWORD>(t & 255)};
    }
    return samples;
}

} // namespace

void ScaleBilinear(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src, unsigned srcW,
                   unsigned srcH)
{
    if (dstW == 0 || dstH == 0 || srcW == 0 || srcH == 0)
        return;
    ClearUpperVectorState();
    const std::vector<Sample> columns = BilinearSamples(dstW, srcW);
    const std::vector<Sample> rows = BilinearSamples(dstH, srcH);

    // ((c00 (256-fy) + c10 fy) (256-fx) + (c01 (256-fy) + c11 fy) fx) is, term for term, the
    // same integer as ((c00 (256-fx) + c01 fx) (256-fy) + (c10 (256-fx) + c11 fx) fy), and
    // neither reaches 2^32; so each source row is blended across once (kept per channel,
    // at most 16 bits) and every destination row then only blends two such rows down.
    struct Across {
        unsigned row = ~0u;
        std::vector<DWORD> c[3];
    };
    Across cache[2];
    for (Across& a : cache)
        for (auto& plane : a.c)
            plane.resize(dstW);
    auto across = [&](unsigned r) -> const Across& {
        Across& a = cache[r & 1];
        if (a.row != r) {
            a.row = r;
            const DWORD* line = src + static_cast<std::size_t>(r) * srcW;
            for (unsigned i = 0; i < dstW; ++i) {
                const Sample& col = columns[i];
                const DWORD p0 = line[col.i0];
                const DWORD p1 = line[col.i1];
                const DWORD fx = col.f;
                const DWORD gx = 256 - fx;
                a.c[0][i] = (p0 & 0xFFu) * gx + (p1 & 0xFFu) * fx;
                a.c[1][i] = ((p0 >> 8) & 0xFFu) * gx + ((p1 >> 8) & 0xFFu) * fx;
                a.c[2][i] = ((p0 >> 16) & 0xFFu) * gx + ((p1 >> 16) & 0xFFu) * fx;
            }
        }
        return a;
    };

    for (unsigned j = 0; j < dstH; ++j) {
        const Sample& row = rows[j];
        const Across& top = across(row.i0);
        const Across& bottom = across(row.i1); // the other slot, or the same row
        const DWORD fy = row.f;
        const DWORD gy = 256 - fy;
        const DWORD* b0 = top.c[0].data();
        const DWORD* g0 = top.c[1].data();
        const DWORD* r0 = top.c[2].data();
        const DWORD* b1 = bottom.c[0].data();
        const DWORD* g1 = bottom.c[1].data();
        const DWORD* r1 = bottom.c[2].data();
        DWORD* out = dst + static_cast<std::size_t>(j) * dstW;
        for (unsigned i = 0; i < dstW; ++i) {
            const DWORD b = ((b0[i] * gy + b1[i] * fy) >> 16) & 0xFFu;
            const DWORD g = ((g0[i] * gy + g1[i] * fy) >> 16) & 0xFFu;
            const DWORD r = ((r0[i] * gy + r1[i] * fy) >> 16) & 0xFFu;
            out[i] = b | (g << 8) | (r << 16);
        }
    }
}

namespace {

// One destination pixel's window along one axis: source indices first .. first + count - 1
// with their weights in 1/256 of a pixel, stored from offset in a shared weight list.
struct Window {
    unsigned first;
    unsigned count;
    unsigned offset;
};

struct Windows {
    std::vector<Window> windows;
    std::vector<DWORD> weights;
    unsigned maxCount = 0;
};

// The window of destination index i starts at i * step (in 1/256 source pixels) and is
// step wide; each source pixel weighs its overlap with it.
Windows BoxWindows(unsigned n, DWORD step)
{
    Windows w;
    w.windows.resize(n);
    std::uint64_t start = 0;
    for (unsigned i = 0; i < n; ++i, start += step) {
        const std::uint64_t end = start + step;
        const unsigned first = static_cast<unsigned>(start >> 8);
        const unsigned stop = static_cast<unsigned>((end + 255) >> 8);
        const unsigned count = stop > first ? stop - first : 0;
        w.windows[i] = {first, count, static_cast<unsigned>(w.weights.size())};
        for (unsigned k = 0; k < count; ++k) {
            const std::uint64_t c = first + k;
            const std::uint64_t high = k + 1 == count ? end - 256 * c : 256;
            const std::uint64_t low = k == 0 ? start - 256 * c : 0;
            w.weights.push_back(static_cast<DWORD>(high - low));
        }
        w.maxCount = std::max(w.maxCount, count);
    }
    return w;
}

// Exact unsigned 32-bit division by a fixed divisor through multiplication (the
// remainder-by-multiplication method, magic = 2^64 / d rounded up): the per-pixel divisions
// dominate otherwise. The 64 x 32-bit product is split into two 32 x 32-bit halves, which
// gives the same quotient and lets the loop use vector multiplies.
class FixedDivisor {
public:
    explicit FixedDivisor(DWORD d)
    {
        const std::uint64_t magic = d == 1 ? 0 : ~std::uint64_t{0} / d + 1;
        m_one = d == 1;
        m_high = static_cast<DWORD>(magic >> 32);
        m_low = static_cast<DWORD>(magic);
    }
    // Replaces every value by its quotient.
    void DivideAll(DWORD* values, std::size_t count) const
    {
        if (m_one)
            return;
        const std::uint64_t high = m_high;
        const std::uint64_t low = m_low;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t n = values[i];
            values[i] = static_cast<DWORD>((high * n + ((low * n) >> 32)) >> 32);
        }
    }

private:
    bool m_one;
    DWORD m_high;
    DWORD m_low;
};

} // namespace

void ScaleBoxFilter(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src, unsigned srcW,
                    unsigned srcH)
{
    if (dstW == 0 || dstH == 0)
        return;
    const DWORD sx = (srcW * 256u - 256u) / dstW;
    const DWORD sy = (srcH * 256u - 256u) / dstH;
    const DWORD area = sx * sy;
    if (srcW == 0 || srcH == 0 || area == 0) {
        std::fill(dst, dst + static_cast<std::size_t>(dstW) * dstH, DWORD{0});
        return;
    }
    ClearUpperVectorState();
    const Windows columns = BoxWindows(dstW, sx);
    const Windows rows = BoxWindows(dstH, sy);
    const FixedDivisor divisor(area);

    // The sum over a window is sum over rows of wy * (sum over columns of c * wx); in 32-bit
    // arithmetic that regrouping is exact even where the sums wrap. The column sums of a
    // source row are made once and kept in a ring of as many rows as a window spans, since
    // windows only move down.
    const unsigned ringSize = std::max(rows.maxCount, 1u);
    std::vector<DWORD> ring(static_cast<std::size_t>(ringSize) * 3 * dstW);
    std::vector<unsigned> ringRow(ringSize, ~0u);
    // Column windows padded to the widest one (extra taps weigh 0 on the window's first
    // column), laid out tap by tap so that each pass over a row is one simple loop.
    const unsigned taps = std::max(columns.maxCount, 1u);
    std::vector<unsigned> tapIndex(static_cast<std::size_t>(taps) * dstW);
    std::vector<DWORD> tapWeight(static_cast<std::size_t>(taps) * dstW, 0);
    for (unsigned i = 0; i < dstW; ++i) {
        const Window& w = columns.windows[i];
        for (unsigned k = 0; k < taps; ++k) {
            tapIndex[static_cast<std::size_t>(k) * dstW + i] = w.first + (k < w.count ? k : 0);
            if (k < w.count)
                tapWeight[static_cast<std::size_t>(k) * dstW + i] = columns.weights[w.offset + k];
        }
    }
    auto columnSums = [&](unsigned r) -> const DWORD* {
        const unsigned slot = r % ringSize;
        DWORD* sums = ring.data() + static_cast<std::size_t>(slot) * 3 * dstW;
        if (ringRow[slot] != r) {
            ringRow[slot] = r;
            const DWORD* line = src + static_cast<std::size_t>(r) * srcW;
            DWORD* sb = sums;
            DWORD* sg = sums + dstW;
            DWORD* sr = sums + 2 * static_cast<std::size_t>(dstW);
            std::fill(sums, sums + 3 * static_cast<std::size_t>(dstW), DWORD{0});
            for (unsigned k = 0; k < taps; ++k) {
                const unsigned* index = tapIndex.data() + static_cast<std::size_t>(k) * dstW;
                const DWORD* weight = tapWeight.data() + static_cast<std::size_t>(k) * dstW;
                for (unsigned i = 0; i < dstW; ++i) {
                    const DWORD p = line[index[i]];
                    const DWORD wx = weight[i];
                    sb[i] += (p & 0xFFu) * wx;
                    sg[i] += ((p >> 8) & 0xFFu) * wx;
                    sr[i] += ((p >> 16) & 0xFFu) * wx;
                }
            }
        }
        return sums;
    };

    std::vector<DWORD> acc(3 * static_cast<std::size_t>(dstW));
    for (unsigned j = 0; j < dstH; ++j) {
        const Window& w = rows.windows[j];
        const DWORD* wy = rows.weights.data() + w.offset;
        std::fill(acc.begin(), acc.end(), DWORD{0});
        for (unsigned k = 0; k < w.count; ++k) {
            const DWORD* sums = columnSums(w.first + k);
            const DWORD weight = wy[k];
            for (std::size_t i = 0; i < acc.size(); ++i)
                acc[i] += sums[i] * weight;
        }
        divisor.DivideAll(acc.data(), acc.size());
        DWORD* out = dst + static_cast<std::size_t>(j) * dstW;
        const DWORD* qb = acc.data();
        const DWORD* qg = qb + dstW;
        const DWORD* qr = qg + dstW;
        for (unsigned i = 0; i < dstW; ++i)
            out[i] = (qb[i] & 0xFFu) | ((qg[i] & 0xFFu) << 8) | ((qr[i] & 0xFFu) << 16);
    }
}
