#include "images/scaling.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "images/vector_state.h"

// Positions are accumulated in 64 bits: inside the limits the viewer keeps to (widths below
// 4096) the 32-bit sums never wrap, and the result is the same; beyond them it stays right.
// Channel arithmetic is unsigned 32-bit, as the fixed output requires.

namespace {

struct Sample {
    unsigned i0;   // first source index; the second is i0 + 1 unless the fraction is 0
    DWORD f;       // weight of the second, 0..255
};

// Position i of n across a source of len pixels: t = i * (len - 1) * 256 / n.
std::vector<Sample> BilinearSamples(unsigned n, unsigned len)
{
    std::vector<Sample> samples(n);
    const std::uint64_t step = static_cast<std::uint64_t>(len - 1) * 256;
    std::uint64_t product = 0;
    for (unsigned i = 0; i < n; ++i, product += step) {
        const std::uint64_t t = product / n;
        samples[i] = {static_cast<unsigned>(t >> 8), static_cast<DWORD>(t & 255)};
    }
    return samples;
}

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

// The box filter in 32-bit integers, for windows too large for the single-precision path.
void BoxFilterInIntegers(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src,
                         unsigned srcW, const Windows& columns, const Windows& rows, DWORD area)
{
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

// Both filters are separable: a pass across each source row (per destination column, a sum of
// source pixels times column weights), then a pass down (per destination row, a sum of such
// row results times row weights), then a division or shift. Where every partial sum is an
// integer below 2^24, single precision holds it exactly, four channels to a vector, and the
// result is the same integer the 32-bit arithmetic gives.

// Per destination column, its taps in pairs: two source columns and, for each pair, the
// weights laid out as (w0, w1) for blue, green and red and (0, 0) for the top byte, which
// is what one multiply-add of a pair of pixels needs. Unused taps weigh 0.
struct ColumnPairs {
    unsigned pairs = 0;
    std::vector<unsigned> index;        // two per pair
    std::vector<std::int16_t> weight;   // eight per pair
};

ColumnPairs PairsFromWindows(const Windows& columns)
{
    ColumnPairs t;
    t.pairs = std::max(1u, (columns.maxCount + 1) / 2);
    const std::size_t n = columns.windows.size() * t.pairs;
    t.index.resize(2 * n);
    t.weight.resize(8 * n, 0);
    for (std::size_t i = 0; i < columns.windows.size(); ++i) {
        const Window& w = columns.windows[i];
        for (unsigned k = 0; k < 2 * t.pairs; ++k) {
            const std::size_t at = i * t.pairs * 2 + k;
            t.index[at] = w.first + (k < w.count ? k : 0);
            const auto weight = static_cast<std::int16_t>(k < w.count ? columns.weights[w.offset + k] : 0);
            for (unsigned c = 0; c < 3; ++c)
                t.weight[(at / 2) * 8 + 2 * c + (k & 1)] = weight;
        }
    }
    return t;
}

// One source row across: four floats per destination column (blue, green, red, 0). Pairs is
// the number of tap pairs when known in advance (0: any).
template <unsigned Pairs>
void FilterAcross(float* out, const DWORD* line, const ColumnPairs& t, unsigned dstW)
{
    const unsigned pairs = Pairs != 0 ? Pairs : t.pairs;
    const unsigned* index = t.index.data();
    const std::int16_t* weight = t.weight.data();
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (unsigned i = 0; i < dstW; ++i) {
        __m128i sum = zero;
        for (unsigned p = 0; p < pairs; ++p, index += 2, weight += 8) {
            const __m128i a = _mm_cvtsi32_si128(static_cast<int>(line[index[0]]));
            const __m128i b = _mm_cvtsi32_si128(static_cast<int>(line[index[1]]));
            const __m128i ab = _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), zero);
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(ab, w));
        }
        _mm_storeu_ps(out + 4 * static_cast<std::size_t>(i), _mm_cvtepi32_ps(sum));
    }
#else
    for (unsigned i = 0; i < dstW; ++i) {
        std::int32_t sum[3] = {0, 0, 0};
        for (unsigned p = 0; p < pairs; ++p, index += 2, weight += 8) {
            const DWORD a = line[index[0]];
            const DWORD b = line[index[1]];
            for (unsigned c = 0; c < 3; ++c)
                sum[c] += static_cast<std::int32_t>((a >> (8 * c)) & 0xFFu) * weight[2 * c] +
                          static_cast<std::int32_t>((b >> (8 * c)) & 0xFFu) * weight[2 * c + 1];
        }
        float* o = out + 4 * static_cast<std::size_t>(i);
        o[0] = static_cast<float>(sum[0]);
        o[1] = static_cast<float>(sum[1]);
        o[2] = static_cast<float>(sum[2]);
        o[3] = 0;
    }
#endif
}

// One destination row down from `count` rows across; each channel is then divided by `factor`
// (Divide) or multiplied by it (a power of two), and truncated. Row buffers hold whole groups
// of four pixels, the padding zero. Count is the number of rows when known in advance (0: any).
template <bool Divide, unsigned Count>
void FilterDown(DWORD* out, unsigned dstW, const float* const* lines, const DWORD* weights,
                unsigned count, float factor)
{
    if (Count != 0)
        count = Count;
#if defined(__SSE2__)
    const __m128 f = _mm_set1_ps(factor);
    const __m128 w0 = _mm_set1_ps(static_cast<float>(weights[0]));
    const __m128 w1 = _mm_set1_ps(count > 1 ? static_cast<float>(weights[1]) : 0.0f);
    const float* l0 = lines[0];
    const float* l1 = count > 1 ? lines[1] : lines[0];
    auto pixel = [&](std::size_t at) {
        __m128 sum = _mm_mul_ps(_mm_loadu_ps(l0 + at), w0);
        if (Count != 1)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(l1 + at), w1));
        for (unsigned k = 2; Count == 0 && k < count; ++k)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(lines[k] + at), _mm_set1_ps(static_cast<float>(weights[k]))));
        return _mm_cvttps_epi32(Divide ? _mm_div_ps(sum, f) : _mm_mul_ps(sum, f));
    };
    for (unsigned i = 0; i < dstW; i += 4) {
        const std::size_t at = 4 * static_cast<std::size_t>(i);
        const __m128i low = _mm_packs_epi32(pixel(at), pixel(at + 4));
        const __m128i high = _mm_packs_epi32(pixel(at + 8), pixel(at + 12));
        const __m128i four = _mm_packus_epi16(low, high);
        if (dstW - i >= 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), four);
        } else {
            DWORD last[4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(last), four);
            std::memcpy(out + i, last, (dstW - i) * sizeof(DWORD));
        }
    }
#else
    for (unsigned i = 0; i < dstW; ++i) {
        DWORD p = 0;
        for (unsigned c = 0; c < 3; ++c) {
            float sum = 0;
            for (unsigned k = 0; k < count; ++k)
                sum += lines[k][4 * static_cast<std::size_t>(i) + c] * static_cast<float>(weights[k]);
            p |= static_cast<DWORD>(Divide ? sum / factor : sum * factor) << (8 * c);
        }
        out[i] = p;
    }
#endif
}

// The bilinear samples as windows of consecutive source pixels weighing (256-f, f); a
// fraction of 0 takes the one pixel alone, so the last pixel never reaches past the edge.
Windows BilinearWindows(unsigned n, unsigned len)
{
    Windows w;
    for (const Sample& s : BilinearSamples(n, len)) {
        w.windows.push_back({s.i0, s.f == 0 ? 1u : 2u, static_cast<unsigned>(w.weights.size())});
        w.weights.push_back(256 - s.f);
        if (s.f != 0)
            w.weights.push_back(s.f);
        w.maxCount = std::max(w.maxCount, w.windows.back().count);
    }
    return w;
}

template <bool Divide>
void Resample(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src, unsigned srcW,
              const ColumnPairs& columns, const Windows& rows, float factor)
{
    // Rows across are made once and kept in a ring of as many rows as a window spans, since
    // windows only move down.
    const std::size_t stride = 4 * ((static_cast<std::size_t>(dstW) + 3) / 4 * 4);
    const unsigned ringSize = std::max(rows.maxCount, 1u);
    std::vector<float> ring(ringSize * stride, 0.0f);
    std::vector<unsigned> ringRow(ringSize, ~0u);
    std::vector<const float*> lines(ringSize);
    for (unsigned j = 0; j < dstH; ++j) {
        const Window& w = rows.windows[j];
        for (unsigned k = 0; k < w.count; ++k) {
            const unsigned r = w.first + k;
            const unsigned slot = r % ringSize;
            float* line = ring.data() + slot * stride;
            if (ringRow[slot] != r) {
                ringRow[slot] = r;
                const DWORD* source = src + static_cast<std::size_t>(r) * srcW;
                if (columns.pairs == 1)
                    FilterAcross<1>(line, source, columns, dstW);
                else
                    FilterAcross<0>(line, source, columns, dstW);
            }
            lines[k] = line;
        }
        DWORD* out = dst + static_cast<std::size_t>(j) * dstW;
        const DWORD* weights = rows.weights.data() + w.offset;
        if (w.count == 1)
            FilterDown<Divide, 1>(out, dstW, lines.data(), weights, 1, factor);
        else if (w.count == 2)
            FilterDown<Divide, 2>(out, dstW, lines.data(), weights, 2, factor);
        else
            FilterDown<Divide, 0>(out, dstW, lines.data(), weights, w.count, factor);
    }
}

} // namespace

void ScaleBilinear(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src, unsigned srcW,
                   unsigned srcH)
{
    if (dstW == 0 || dstH == 0 || srcW == 0 || srcH == 0)
        return;
    ClearUpperVectorState();
    // ((c00 (256-fy) + c10 fy) (256-fx) + (c01 (256-fy) + c11 fy) fx) is, term for term, the
    // same integer as a blend across with weights (256-fx, fx) and then down with (256-fy, fy);
    // no partial sum reaches 2^24, and the final shift by 16 is a multiply by 2^-16.
    const Windows columns = BilinearWindows(dstW, srcW);
    const Windows rows = BilinearWindows(dstH, srcH);
    Resample<false>(dst, dstW, dstH, src, srcW, PairsFromWindows(columns), rows, 1.0f / 65536);
}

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
    // The weights of a window add up to its step, so a sum is at most 255 * area. Below an
    // area of 2^16 every partial sum, and (quotient + 1) * area, stay below 2^24: then each
    // sum is exact in single precision and its correctly rounded quotient truncates to the
    // integer quotient (its distance to the next integer, at least 1 / area, is more than
    // half a unit in the last place).
    if (area < 65536)
        Resample<true>(dst, dstW, dstH, src, srcW, PairsFromWindows(columns), rows, static_cast<float>(area));
    else
        BoxFilterInIntegers(dst, dstW, dstH, src, srcW, columns, rows, area);
}
