// The 512-bit path of the laser filters' vector blocks (blocks of 16
// samples, byte permutations over 64-byte windows).
#include <cstring>

#include "fltRaylume/WideKernels.h"

#if TSR_WIDE_BLOCKS

#define TSR_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vnni")))
#define TSR_WIDE_LAMBDA \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vnni"), always_inline))

namespace {

// One block: the bytes of its windows.
template <unsigned W>
struct WideBlock {
    __m512i lo[W], hi[W];
};

// Per window and half: the bytes to load (or store).
typedef uint64_t WINDOW_MASKS[2][2];

template <unsigned W>
TSR_WIDE inline void loadBlock(const WINDOW_MASKS& mask, unsigned windowBytes, const uint8_t* p, WideBlock<W>& w) {
    for (unsigned i = 0; i < W; i++) {
        w.lo[i] = _mm512_maskz_loadu_epi8(mask[i][0], p + i * windowBytes);
        w.hi[i] = _mm512_maskz_loadu_epi8(mask[i][1], p + i * windowBytes + 64);
    }
}

// Lanes from the windows with the byte table and the lane masks per window.
template <unsigned W>
TSR_WIDE inline __m512i lanesOf(const WideBlock<W>& w, __m512i index, const uint64_t* mask, unsigned step) {
    __m512i v = _mm512_maskz_permutex2var_epi8(mask[0], w.lo[0], index, w.hi[0]);
    if (W == 2) v = _mm512_or_si512(v, _mm512_maskz_permutex2var_epi8(mask[step], w.lo[W - 1], index, w.hi[W - 1]));
    return v;
}

// The field gathers of a layout, held by value in a converter so that
// they stay in registers (see convertRun). Every 64 bytes of it are written
// by one store: a converter is copied whole right after it is made, and a
// 64-byte load of what several smaller stores just wrote waits until they
// reach the cache.
struct FieldGathers {
    __m512i index[2];
    union {
        __m512i all;
        uint64_t mask[4];  // [c * 2 + window]
    } masks;

    TSR_WIDE explicit FieldGathers(const COORD_BLOCKS& b) {
        for (unsigned c = 0; c < 2; c++) index[c] = _mm512_loadu_si512(b.gather[c]);
        // gatherMask is [window][c].
        masks.all = _mm512_permutexvar_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 1, 2, 0),
                                             _mm512_maskz_loadu_epi64(0x0F, b.gatherMask));
    }

    // The X (c 0) or Y (c 1) lanes of a block.
    template <unsigned W>
    TSR_WIDE_LAMBDA __m512i lanes(const WideBlock<W>& w, unsigned c) const {
        return lanesOf(w, index[c], masks.mask + 2 * c, 1);
    }
};

// The same for 16-bit X and Y, both in each lane (COORD_BLOCKS::pairs).
struct PairGathers {
    __m512i index;
    union {
        __m512i all;
        uint64_t mask[2];  // [window]
    } masks;

    TSR_WIDE explicit PairGathers(const COORD_BLOCKS& b) : index(_mm512_loadu_si512(b.pairs)) {
        masks.all = _mm512_maskz_loadu_epi64(0x03, b.pairMask);
    }

    template <unsigned W>
    TSR_WIDE_LAMBDA __m512i lanes(const WideBlock<W>& w) const {
        return lanesOf(w, index, masks.mask, 1);
    }
};

// The scatter tables in registers: the sample stores could alias the
// tables in memory, which would make the compiler load them again per block.
template <unsigned W>
struct ScatterTables {
    __m512i index[W][2];
};

template <unsigned W>
TSR_WIDE inline void storeBlock(const ScatterTables<W>& t, const WINDOW_MASKS& mask, unsigned windowBytes,
                                uint8_t* p, __m512i x, __m512i y) {
#pragma GCC unroll 2
    for (unsigned i = 0; i < W; i++)
#pragma GCC unroll 2
        for (unsigned h = 0; h < 2; h++)
            if (mask[i][h])
                _mm512_mask_storeu_epi8(p + i * windowBytes + 64 * h, mask[i][h],
                                        _mm512_permutex2var_epi8(x, t.index[i][h], y));
}

// Lanes truncated to 0x80000000 may be out of the range or no number (the
// truncating conversions give that value for every number that does not
// fit, above the range too): such blocks go back to the sample loop.
TSR_WIDE inline __mmask16 minimumLanes(__m512i v) {
    return _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32((int)0x80000000));
}

// A second converter for blocks that need no other: none, every block
// goes to the sample loop.
struct NoSecondConversion {
    template <typename Block>
    TSR_WIDE_LAMBDA __mmask16 operator()(const Block&, __m512i&, __m512i&) const {
        return (__mmask16)0xFFFF;
    }
};

// The load and store masks of a last block of rest (1-15) samples.
inline void partialMasks(const COORD_BLOCKS& b, unsigned size, unsigned rest, WINDOW_MASKS& load,
                         WINDOW_MASKS& store) {
    for (unsigned i = 0; i < 2; i++) {
        const unsigned n = rest > i * b.perWindow ? rest - i * b.perWindow : 0;
        const unsigned restBytes = (n < b.perWindow ? n : b.perWindow) * size;
        load[i][0] = lowBits(restBytes);
        load[i][1] = restBytes > 64 ? lowBits(restBytes - 64) : 0;
        store[i][0] = b.scatterMask[0] & load[i][0];
        store[i][1] = b.scatterMask[1] & load[i][1];
    }
}

// Runs convert(block, &x, &y) -> lanes that need another computation over
// run (at most 63) blocks of 16 samples from p and then a block of rest
// (0-15) samples, its loads and stores masked to them; stores the blocks
// without such lanes and answers the others (bit i: block i; bit run: the
// last block), left as they are. Each block is loaded before the one in
// front of it is stored, so that no load waits for the masked store just
// before it. Not inlined, and convert taken by value: a converter that
// holds its parameters by value makes its constants the run's own, in
// registers, where no sample store can alias them (keep converters small:
// they are copied per run).
template <unsigned W, typename Convert>
TSR_WIDE __attribute__((noinline)) uint64_t convertRun(const COORD_BLOCKS& b, unsigned size, uint8_t* p,
                                                       unsigned run, unsigned rest, const Convert convert) {
    const unsigned windowBytes = b.perWindow * size, bytes = 16 * size;
    const WINDOW_MASKS full = {{b.loadMask[0], b.loadMask[1]}, {b.loadMask[0], b.loadMask[1]}};
    const WINDOW_MASKS fields = {{b.scatterMask[0], b.scatterMask[1]}, {b.scatterMask[0], b.scatterMask[1]}};
    ScatterTables<W> tables;
    for (unsigned i = 0; i < W; i++)
        for (unsigned h = 0; h < 2; h++) tables.index[i][h] = _mm512_loadu_si512(b.scatter[i][h]);
    uint64_t redo = 0;
    WideBlock<W> next;
    if (run) loadBlock(full, windowBytes, p, next);
    for (unsigned k = 0; k < run; k++, p += bytes) {
        const WideBlock<W> cur = next;
        if (k + 1 < run) loadBlock(full, windowBytes, p + bytes, next);
        __m512i x, y;
        if (convert(cur, x, y))
            redo |= (uint64_t)1 << k;
        else
            storeBlock<W>(tables, fields, windowBytes, p, x, y);
    }
    if (rest) {
        WINDOW_MASKS load, store;
        partialMasks(b, size, rest, load, store);
        WideBlock<W> w;
        loadBlock(load, windowBytes, p, w);
        __m512i x, y;
        if (convert(w, x, y) & (__mmask16)((1u << rest) - 1))
            redo |= (uint64_t)1 << run;
        else
            storeBlock<W>(tables, store, windowBytes, p, x, y);
    }
    return redo;
}

// Converts count samples through convertRun; blocks with lanes that
// convert leaves go to second (same form), and where that leaves lanes
// too, to the sample loop.
template <unsigned W, typename Convert, typename Second>
TSR_WIDE inline unsigned runBlocks(const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout, uint8_t* samples,
                                   unsigned count, const void* params, COORD_SAMPLE_LOOP loop, bool* clipped,
                                   const Convert& convert, const Second& second) {
    const unsigned size = layout.sampleSize, windowBytes = b.perWindow * size, bytes = 16 * size;
    const WINDOW_MASKS full = {{b.loadMask[0], b.loadMask[1]}, {b.loadMask[0], b.loadMask[1]}};
    const WINDOW_MASKS fields = {{b.scatterMask[0], b.scatterMask[1]}, {b.scatterMask[0], b.scatterMask[1]}};
    ScatterTables<W> tables;
    for (unsigned i = 0; i < W; i++)
        for (unsigned h = 0; h < 2; h++) tables.index[i][h] = _mm512_loadu_si512(b.scatter[i][h]);
    // One block of n samples through second, then the sample loop.
    auto again = [&](uint8_t* p, unsigned n, const WINDOW_MASKS& load, const WINDOW_MASKS& store) TSR_WIDE_LAMBDA {
        WideBlock<W> w;
        loadBlock(load, windowBytes, p, w);
        __m512i x, y;
        if (second(w, x, y) & (__mmask16)((1u << n) - 1)) {
            if (loop(params, layout, p, n)) *clipped = true;
        } else {
            storeBlock<W>(tables, store, windowBytes, p, x, y);
        }
    };
    const unsigned rest = count % 16;
    uint8_t* p = samples;
    for (unsigned left = count / 16; count;) {
        const unsigned run = left < 63 ? left : 63, last = run == left ? rest : 0;
        for (uint64_t redo = convertRun<W>(b, size, p, run, last, convert); redo; redo &= redo - 1) {
            const unsigned i = (unsigned)__builtin_ctzll(redo);
            if (i < run) {
                again(p + (size_t)i * bytes, 16, full, fields);
            } else {
                WINDOW_MASKS load, store;
                partialMasks(b, size, last, load, store);
                again(p + (size_t)run * bytes, last, load, store);
            }
        }
        p += (size_t)run * bytes;
        left -= run;
        if (!left) break;
    }
    return count;
}

template <unsigned W>
TSR_WIDE unsigned transformBlocksIn(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                                    uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    const FieldGathers gathers(b);
    // All 16 lanes in double precision, (a X + b Y) + 2147483647 c as the
    // sample loop computes it; lanes out of range (or below it).
    auto exact = [t, gathers](const WideBlock<W>& w, __m512i& x, __m512i& y) TSR_WIDE_LAMBDA {
        const __m512d a = _mm512_set1_pd(t.a), bb = _mm512_set1_pd(t.b), d = _mm512_set1_pd(t.d),
                      e = _mm512_set1_pd(t.e);
        const __m512d tx = _mm512_set1_pd(2147483647.0 * t.c), ty = _mm512_set1_pd(2147483647.0 * t.f);
        const __m512d top = _mm512_set1_pd(2147483647.0);
        // 8 lanes; mask bits of the lanes inside the range.
        auto half = [&](__m256i x32, __m256i y32, __m256i& rx, __m256i& ry) TSR_WIDE_LAMBDA {
            const __m512d fx = _mm512_cvtepi32_pd(x32), fy = _mm512_cvtepi32_pd(y32);
            const __m512d nx = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, fx), _mm512_mul_pd(bb, fy)), tx);
            const __m512d ny = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(d, fx), _mm512_mul_pd(e, fy)), ty);
            rx = _mm512_cvttpd_epi32(nx);
            ry = _mm512_cvttpd_epi32(ny);
            return (__mmask8)(_mm512_cmp_pd_mask(nx, top, _CMP_LE_OQ) & _mm512_cmp_pd_mask(ny, top, _CMP_LE_OQ));
        };
        __m256i rx0, ry0, rx1, ry1;
        const __m512i fx = gathers.lanes(w, 0), fy = gathers.lanes(w, 1);
        const __mmask8 in0 = half(_mm512_castsi512_si256(fx), _mm512_castsi512_si256(fy), rx0, ry0);
        const __mmask8 in1 = half(_mm512_extracti64x4_epi64(fx, 1), _mm512_extracti64x4_epi64(fy, 1), rx1, ry1);
        x = _mm512_inserti64x4(_mm512_castsi256_si512(rx0), rx1, 1);
        y = _mm512_inserti64x4(_mm512_castsi256_si512(ry0), ry1, 1);
        const __mmask16 inside = (__mmask16)(in0 | (unsigned)in1 << 8);
        return (__mmask16)((__mmask16)~inside | minimumLanes(x) | minimumLanes(y));
    };
    if (!b.pairMask[0] || !cachedFixedTransform(t, b).k)
        return runBlocks<W>(b, layout, samples, count, &t, loop, clipped, exact, NoSecondConversion());
    // The fixed form as one 64-byte block, written by one store (see
    // FieldGathers).
    union {
        __m512i v;
        FIXED_TRANSFORM form;
    } held;
    static_assert(sizeof(FIXED_TRANSFORM) <= 64 && sizeof(FIXED_TRANSFORM) % 4 == 0, "one block of words");
    held.v = _mm512_maskz_loadu_epi32((__mmask16)((1u << sizeof(FIXED_TRANSFORM) / 4) - 1), &b.fixed.form);
    const PairGathers pairs(b);
    return runBlocks<W>(b, layout, samples, count, &t, loop, clipped,
                        [held, pairs](const WideBlock<W>& w, __m512i& x, __m512i& y) TSR_WIDE_LAMBDA {
        const FIXED_TRANSFORM& fixed = held.form;
        const __m512i ones = _mm512_set1_epi16(1);
        // Lo = T - 3 is decided when its bits above the fraction's k are
        // zero (in range) and the fraction is below 2^k - 8 (then lo + 7 has
        // the same integer part): one unsigned comparison of those bits.
        const __m512i tested = _mm512_set1_epi32((int)(~0u << (fixed.k + 16) | ((1u << fixed.k) - 1)));
        const __m512i undecided = _mm512_set1_epi32((int)((1u << fixed.k) - 8));
        const __m512i sign = _mm512_set1_epi32((int)0x80000000);
        const __m128i up = _mm_cvtsi32_si128((int)(16 - fixed.k));
        // One coordinate, with lanes whose result is not decided.
        auto coord = [&](__m512i pairs, const FIXED_COORD& f, __m512i& out) TSR_WIDE_LAMBDA {
            const __m512i parts = _mm512_mulhrs_epi16(pairs, _mm512_set1_epi32(f.low));
            const __m512i lo = _mm512_dpwssd_epi32(
                _mm512_dpwssd_epi32(_mm512_set1_epi32(f.offset), pairs, _mm512_set1_epi32(f.high)), parts, ones);
            out = _mm512_xor_si512(_mm512_sll_epi32(lo, up), sign);
            return _mm512_cmpge_epu32_mask(_mm512_and_si512(lo, tested), undecided);
        };
        const __m512i lanes = pairs.lanes(w);
        return (__mmask16)(coord(lanes, fixed.x, x) | coord(lanes, fixed.y, y));
    }, exact);
}

// ugcCubic on 16 lanes, step for step; the coefficients as broadcast
// operands.
TSR_WIDE inline __m512 wideCubic(__m512 u, __m512 v, const float* k) {
    auto K = [k](unsigned i) TSR_WIDE_LAMBDA { return _mm512_set1_ps(k[i]); };
    const __m512 a = _mm512_fmadd_ps(_mm512_fmadd_ps(K(7), v, K(3)), v, K(0));
    const __m512 b = _mm512_fmadd_ps(K(4), v, K(1));
    const __m512 c = _mm512_fmadd_ps(K(6), u, _mm512_fmadd_ps(K(5), v, K(2)));
    const __m512 inner = _mm512_fmadd_ps(v, b, _mm512_mul_ps(u, c));
    return _mm512_fmadd_ps(u, inner, _mm512_fmadd_ps(v, a, u));
}

// The constants as a converter holds them: two 64-byte blocks, each written
// by one store (see FieldGathers).
union UGC_LANES {
    __m512 v[2];
    float c[32];

    TSR_WIDE explicit UGC_LANES(const UGC_CONSTANTS& k) {
        v[0] = _mm512_loadu_ps(k.c);
        v[1] = _mm512_maskz_loadu_ps(0x00FF, k.c + 16);
    }
};

template <unsigned W, bool Folded>
TSR_WIDE unsigned correctBlocksWith(const UGC_CONSTANTS& constants, const UGC_TRANSFORM& t, const COORD_BLOCKS& b,
                                    const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                                    COORD_SAMPLE_LOOP loop, bool* clipped) {
    const FieldGathers gathers(b);
    const UGC_LANES k(constants);
    return runBlocks<W>(b, layout, samples, count, &t, loop, clipped,
                        [k, gathers](const WideBlock<W>& w, __m512i& outX, __m512i& outY) TSR_WIDE_LAMBDA {
        auto c = [&k](unsigned i) TSR_WIDE_LAMBDA { return _mm512_set1_ps(k.c[i]); };
        const __m512 fromFull = _mm512_set1_ps(1.0f / 2147483648.0f), toFull = _mm512_set1_ps(2147483648.0f);
        // The sample loop's operations in its order, lane by lane (with
        // Folded, the scalings are in the constants).
        __m512 x = _mm512_cvtepi32_ps(gathers.lanes(w, 0)), y = _mm512_cvtepi32_ps(gathers.lanes(w, 1));
        if constexpr (!Folded) {
            x = _mm512_mul_ps(x, fromFull);
            y = _mm512_mul_ps(y, fromFull);
        }
        x = _mm512_fmadd_ps(x, c(0), c(1));
        y = _mm512_fmadd_ps(y, c(12), c(13));
        __m512 nx = _mm512_fmadd_ps(wideCubic(x, y, k.c + 2), c(10), c(11));
        __m512 ny = _mm512_fmadd_ps(wideCubic(y, x, k.c + 14), c(22), c(23));
        if constexpr (!Folded) {
            nx = _mm512_mul_ps(nx, toFull);
            ny = _mm512_mul_ps(ny, toFull);
        }
        // A lane at or above 2^31 truncates to 0x80000000 as well: the
        // integer test finds every lane out of range.
        outX = _mm512_cvttps_epi32(nx);
        outY = _mm512_cvttps_epi32(ny);
        return (__mmask16)(minimumLanes(outX) | minimumLanes(outY));
    }, NoSecondConversion());
}

template <unsigned W>
TSR_WIDE unsigned correctBlocksIn(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                                  uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    const UGC_CONSTANTS& k = cachedUGCConstants(t, b);
    return k.folded ? correctBlocksWith<W, true>(k, t, b, layout, samples, count, loop, clipped)
                    : correctBlocksWith<W, false>(k, t, b, layout, samples, count, loop, clipped);
}

}  // namespace

unsigned transformBlocksAvx512(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                               uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    return b.windows == 1 ? transformBlocksIn<1>(t, b, layout, samples, count, loop, clipped)
                          : transformBlocksIn<2>(t, b, layout, samples, count, loop, clipped);
}

unsigned correctBlocksAvx512(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                             uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    return b.windows == 1 ? correctBlocksIn<1>(t, b, layout, samples, count, loop, clipped)
                          : correctBlocksIn<2>(t, b, layout, samples, count, loop, clipped);
}

TSR_WIDE void orPeriodsAvx512(uint8_t* p, const uint8_t* mask, unsigned period, unsigned count) {
    for (; count--; p += period)
        for (unsigned j = 0; j < period; j += 64) {
            const __m512i v = _mm512_loadu_si512(p + j);
            _mm512_storeu_si512(p + j, _mm512_or_si512(v, _mm512_loadu_si512(mask + j)));
        }
}

#endif
