#include "fltRaylume/WideBlocks.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "fltRaylume/TransformFilter.h"
#include "fltRaylume/UGCFilter.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define TSR_WIDE_BLOCKS 1
#include <immintrin.h>
// Lanes compute exactly what the sample loops compute: no multiply-add
// contraction (the 512-bit instruction set has fused multiply-add).
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC optimize("fp-contract=off")
// GCC 12 takes the undefined start values inside the 512-bit intrinsics for
// uninitialised variables.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#else
#define TSR_WIDE_BLOCKS 0
#endif

namespace {

inline unsigned readWidth(const SAMPLE_FIELD& f) { return f.width < 4 ? f.width : 4; }

inline uint64_t lowBits(unsigned n) { return n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1; }

}  // namespace

void buildCoordBlocks(const SAMPLE_LAYOUT& layout, COORD_BLOCKS* b) {
    memset(b, 0, sizeof *b);
    b->sampleSize = layout.sampleSize;
    b->x = layout.x;
    b->y = layout.y;
    const unsigned size = layout.sampleSize;
    if (size == 0 || size > 16 || !layout.x.width || !layout.y.width) return;
    const unsigned windows = size <= 8 ? 1 : 2, perWindow = 16 / windows, bytes = perWindow * size;
    b->loadMask[0] = lowBits(bytes);
    b->loadMask[1] = bytes > 64 ? lowBits(bytes - 64) : 0;
    const SAMPLE_FIELD* fields[2] = {&layout.x, &layout.y};
    for (unsigned c = 0; c < 2; c++) {
        const unsigned offset = fields[c]->offset, width = readWidth(*fields[c]);
        for (unsigned i = 0; i < 16; i++) {
            // Lane byte 3 is the field's first byte (left-aligned, big-endian).
            const unsigned window = i / perWindow, inWindow = i % perWindow;
            for (unsigned m = 0; m < width; m++) {
                const unsigned lane = 4 * i + 3 - m, at = inWindow * size + offset + m;
                b->gather[c][lane] = (uint8_t)at;
                b->gatherMask[window][c] |= (uint64_t)1 << lane;
                b->scatter[window][at / 64][at % 64] = (uint8_t)(64 * c + lane);
                b->scatterMask[at / 64] |= (uint64_t)1 << (at % 64);
            }
        }
    }
    if (layout.x.width == 2 && layout.y.width == 2) {
        for (unsigned i = 0; i < 16; i++) {
            const unsigned at = i % perWindow * size;
            b->pairs[4 * i] = (uint8_t)(at + layout.x.offset + 1);
            b->pairs[4 * i + 1] = (uint8_t)(at + layout.x.offset);
            b->pairs[4 * i + 2] = (uint8_t)(at + layout.y.offset + 1);
            b->pairs[4 * i + 3] = (uint8_t)(at + layout.y.offset);
            b->pairMask[i / perWindow] |= (uint64_t)0xF << 4 * i;
        }
        const unsigned start = layout.x.offset < layout.y.offset ? layout.x.offset : layout.y.offset;
        const unsigned end = (layout.x.offset > layout.y.offset ? layout.x.offset : layout.y.offset) + 2;
        unsigned groups = 1;
        while ((4 / groups - 1) * size + end - start > 16) groups *= 2;
        const unsigned per = 4 / groups;
        memset(b->pairShuffle, 0x80, sizeof b->pairShuffle);
        memset(b->pairPlace, 0x80, sizeof b->pairPlace);
        for (unsigned q = 0; q < 4; q++) {
            uint8_t* lane = &b->pairShuffle[q / per][4 * q];
            uint8_t* place = b->pairPlace[q / per];
            const unsigned at = q % per * size - start;
            const unsigned from[4] = {at + layout.x.offset + 1, at + layout.x.offset, at + layout.y.offset + 1,
                                      at + layout.y.offset};
            for (unsigned m = 0; m < 4; m++) {
                lane[m] = (uint8_t)from[m];
                place[from[m]] = (uint8_t)(4 * q + m);
            }
        }
        b->pairGroups = (uint8_t)groups;
        b->pairStart = (uint8_t)start;
    }
    b->perWindow = (uint16_t)perWindow;
    b->windows = (uint16_t)windows;
}

bool coordBlocksFit(const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout) {
    return b.sampleSize == layout.sampleSize && b.x.offset == layout.x.offset && b.x.width == layout.x.width &&
           b.y.offset == layout.y.offset && b.y.width == layout.y.width;
}

namespace {

// Portable form: 16-byte steps the compiler turns into vector operations.
void orPeriodsPortable(uint8_t* __restrict p, const uint8_t* __restrict mask, unsigned period, unsigned count) {
    for (; count--; p += period)
        for (unsigned j = 0; j < period; j += 16)
            for (unsigned k = 0; k < 16; k++) p[j + k] |= mask[j + k];
}

}  // namespace

#if TSR_WIDE_BLOCKS

#define TSR_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vnni")))
#define TSR_WIDE_LAMBDA \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vnni"), always_inline))

namespace {

WIDE_PATH detectWidePath() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni"))
        return WIDE_PATH_AVX512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return WIDE_PATH_AVX2;
    return WIDE_PATH_NONE;
}

// The path in use; set once from the machine, changed only by forceWidePath.
std::atomic<int> g_widePath{-1};

WIDE_PATH currentPath() {
    int path = g_widePath.load(std::memory_order_relaxed);
    if (path < 0) {
        path = bestWidePath();
        g_widePath.store(path, std::memory_order_relaxed);
    }
    return (WIDE_PATH)path;
}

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

// The transform of 16-bit X and Y in 32-bit fixed point, for one output
// coordinate: T = Ah v + Bh w + r(Al v) + r(Bl w) + C, with A = a 2^(15+k)
// split into Ah 2^15 + Al (Al in [-2^14, 2^14)), the same for B,
// r(p) = floor((p + 2^14) / 2^15) (one instruction rounds 16-bit products
// so), and C = 2147483647 c 2^(k-16) plus the offsets below. T is the
// result in units of 2^-k of the 16-bit field, within 5/2 of the exact
// value (each rounded coefficient, each r and C at most 1/2); the double
// result of the sample loop lies within a far smaller distance of it. So when T - 3 and T + 4 (the
// upper end widened by the at most 1/2 that truncation toward zero adds
// below zero, 2^-16 of the field) have the same integer part K, the sample
// loop writes K; else the lane goes back to the double computation. K is
// offset by 32768 so that the same test also finds the results out of
// range: T - 3 must lie in [0, 2^(k+16)). The sums wrap at 32 bits, which
// cannot hide a result out of range: with |Ah|, |Bh| < 2^15, |v|, |w| <=
// 2^15, the offset 32768 2^k <= 2^30 and |C| <= 2^29, the exact sum lies
// in (-2^31, 2^32), and a sum of 2^31 or more wraps to a negative number.
// (FIXED_TRANSFORM and FIXED_COORD in WideBlocks.h.)

// The nearest integer (ties to even; the bounds above need only a distance
// of at most 1/2) without a library call: these run once per chunk. v must
// lie within the 64-bit range.
inline int64_t nearestInteger(double v) { return _mm_cvtsd_si64(_mm_set_sd(v)); }

// The largest |Ah| (and |Bh|) before rounding: 16-bit multipliers.
const double kMaxHigh = 32767.0;

// The larger of two numbers, or no number when either is none.
inline double larger(double a, double b) { return a > b || a != a ? a : b; }

// A 2^(15+k) as Ah 2^15 + Al; false unless |Ah| stays below 2^15 (a
// 16-bit multiplier) with room for the rounding.
bool splitCoefficient(double a, unsigned k, int32_t& low, int32_t& high) {
    const double scaled = a * (double)(1u << (15 + k));
    if (!(std::fabs(scaled) <= kMaxHigh * 32768.0)) return false;
    const int64_t v = nearestInteger(scaled);
    const int64_t l = ((v + 16384) & 32767) - 16384;
    low = (int32_t)l;
    high = (int32_t)((v - l) / 32768);
    return true;
}

bool fixedCoord(double a, double b, double t, unsigned k, FIXED_COORD& f) {
    int32_t al, ah, bl, bh;
    if (!splitCoefficient(a, k, al, ah) || !splitCoefficient(b, k, bl, bh)) return false;
    const double c = t * ((double)(1u << k) / 65536.0);  // exact: a power of two
    if (!(std::fabs(c) <= (double)(1 << 29))) return false;
    f.low = (int32_t)((uint32_t)(uint16_t)al | (uint32_t)(uint16_t)bl << 16);
    f.high = (int32_t)((uint32_t)(uint16_t)ah | (uint32_t)(uint16_t)bh << 16);
    f.offset = (int32_t)(nearestInteger(c) + ((int64_t)32768 << k) - 3);
    return true;
}

FIXED_TRANSFORM fixedTransform(const AFFINE_TRANSFORM_2x3& t) {
    FIXED_TRANSFORM f{};
    const double m = larger(larger(std::fabs(t.a), std::fabs(t.b)), larger(std::fabs(t.d), std::fabs(t.e)));
    if (!(m <= 16.0)) return f;  // also no number
    // The largest k up to 15 with |coefficient| 2^k <= kMaxHigh; below 2^10
    // the results are too coarse to decide most lanes.
    unsigned k = 15;
    while (k > 10 && m * (double)(1u << k) > kMaxHigh) k--;
    if (m * (double)(1u << k) > kMaxHigh) return f;
    if (!fixedCoord(t.a, t.b, 2147483647.0 * t.c, k, f.x) || !fixedCoord(t.d, t.e, 2147483647.0 * t.f, k, f.y))
        return f;
    f.k = k;
    return f;
}

// fixedTransform(t), worked out once per transform and kept with the tables.
const FIXED_TRANSFORM& cachedFixedTransform(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b) {
    COORD_FIXED_CACHE& c = b.fixed;
    static_assert(sizeof c.transform == sizeof t, "the key holds a transform");
    if (!c.valid || memcmp(c.transform, &t, sizeof t) != 0) {
        c.form = fixedTransform(t);
        memcpy(c.transform, &t, sizeof t);
        c.valid = true;
    }
    return c.form;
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

// The correction's constants with the scalings to and from full range
// taken into them where that changes no result: (X 2^-31) c0 is the exact
// product X (c0 2^-31) when c0 2^-31 loses no bit, and a fused
// multiply-add scaled by 2^31 is the one with both addends scaled while
// those stay finite (a result at the bottom of the range truncates to 0
// either way). False, and k unchanged, otherwise.
bool foldUGCScaling(const UGC_TRANSFORM& t, float* k) {
    const float down = 1.0f / 2147483648.0f, up = 2147483648.0f;
    float f[24];
    memcpy(f, t.c, sizeof f);
    for (unsigned i : {0u, 12u}) {
        f[i] = t.c[i] * down;
        if (!(f[i] * up == t.c[i])) return false;
    }
    for (unsigned i : {10u, 11u, 22u, 23u}) {
        f[i] = t.c[i] * up;
        if (!std::isfinite(f[i])) return false;
    }
    memcpy(k, f, sizeof f);
    return true;
}

// The correction's constants for the converters: folded where
// foldUGCScaling allows, else as they stand; worked out when the correction
// differs from the one the tables last saw, not per chunk.
const UGC_CONSTANTS& cachedUGCConstants(const UGC_TRANSFORM& t, const COORD_BLOCKS& b) {
    COORD_UGC_CACHE& c = b.ugc;
    static_assert(sizeof c.transform == sizeof t.c, "the key holds a correction");
    if (!c.valid || memcmp(c.transform, t.c, sizeof t.c) != 0) {
        c.constants.folded = foldUGCScaling(t, c.constants.c);
        if (!c.constants.folded) memcpy(c.constants.c, t.c, sizeof t.c);
        memcpy(c.transform, t.c, sizeof t.c);
        c.valid = true;
    }
    return c.constants;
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

// ---- 256-bit path (AVX2 with fused multiply-add) ---------------------------------------------

#define TSR_AVX2 __attribute__((target("avx2,fma")))
#define TSR_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
#define TSR_AVX2_LAMBDA __attribute__((target("avx2,fma"), always_inline))

// Blocks of 8 samples. Byte shuffles reach only within 16 bytes, so 16-bit
// X and Y come from 16-byte loads of 1, 2 or 4 samples each and form one
// lane per sample, X in the low and Y in the high half (pairs); other
// widths are read and written one sample at a time, X and Y left-aligned
// in 32-bit lanes of two registers (fields).

struct FieldLanes {
    __m256i x, y;
};

// 16-bit X and Y: each half of a block from G 16-byte loads
// (COORD_BLOCKS::pairShuffle); byte shuffles gather the lanes, and put the
// results back into the loaded bytes, which are stored whole, in order of
// address (a store may rewrite bytes of the next load's samples, with the
// values loaded). The loads and stores reach `overread` bytes beyond the
// block.
template <unsigned G>
struct PairAccess {
    typedef __m256i Lanes;
    static constexpr bool kPairs = true;
    struct State {
        __m256i window[G];
        Lanes lanes;
    };
    unsigned size, start, overread;
    __m256i shuffle[G], place[G], keep[G];

    TSR_AVX2_INLINE PairAccess(const COORD_BLOCKS& b, unsigned sampleSize) : size(sampleSize), start(b.pairStart) {
        const int beyond = (int)start + 16 - (int)(4 / G * size);
        overread = beyond > 0 ? (unsigned)beyond : 0;
        for (unsigned j = 0; j < G; j++) {
            shuffle[j] = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)b.pairShuffle[j]));
            place[j] = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)b.pairPlace[j]));
            keep[j] = _mm256_xor_si256(place[j], _mm256_set1_epi8((char)0x80));
        }
    }
    TSR_AVX2_INLINE const uint8_t* at(const uint8_t* p, unsigned j) const { return p + j * (4 / G) * size + start; }
    TSR_AVX2_INLINE State load(const uint8_t* p) const {
        State st;
        st.lanes = _mm256_setzero_si256();
        for (unsigned j = 0; j < G; j++) {
            const uint8_t* q = at(p, j);
            st.window[j] = _mm256_loadu2_m128i((const __m128i*)(q + 4 * size), (const __m128i*)q);
            st.lanes = _mm256_or_si256(st.lanes, _mm256_shuffle_epi8(st.window[j], shuffle[j]));
        }
        return st;
    }
    TSR_AVX2_INLINE void store(uint8_t* p, const State& st, Lanes pairs) const {
        __m256i v[G];
        for (unsigned j = 0; j < G; j++)
            v[j] = _mm256_blendv_epi8(st.window[j], _mm256_shuffle_epi8(pairs, place[j]), keep[j]);
        for (unsigned j = 0; j < G; j++) _mm_storeu_si128((__m128i*)at(p, j), _mm256_castsi256_si128(v[j]));
        for (unsigned j = 0; j < G; j++)
            _mm_storeu_si128((__m128i*)(at(p, j) + 4 * size), _mm256_extracti128_si256(v[j], 1));
    }
};

// Any widths: X and Y left-aligned, through a small array.
struct FieldAccess {
    typedef FieldLanes Lanes;
    static constexpr bool kPairs = false;
    unsigned size;
    SAMPLE_FIELD x, y;
    unsigned overread;

    struct State {
        Lanes lanes;
    };
    TSR_AVX2_INLINE State load(const uint8_t* p) const {
        alignas(32) uint32_t vx[8], vy[8];
        const unsigned xw = readWidth(x), yw = readWidth(y);
        for (unsigned i = 0; i < 8; i++) {
            vx[i] = readInt32At(p + i * size + x.offset, xw);
            vy[i] = readInt32At(p + i * size + y.offset, yw);
        }
        return State{Lanes{_mm256_load_si256((const __m256i*)vx), _mm256_load_si256((const __m256i*)vy)}};
    }
    TSR_AVX2_INLINE void store(uint8_t* p, const State&, const Lanes& l) const {
        alignas(32) uint32_t vx[8], vy[8];
        _mm256_store_si256((__m256i*)vx, l.x);
        _mm256_store_si256((__m256i*)vy, l.y);
        const unsigned xw = readWidth(x), yw = readWidth(y);
        for (unsigned i = 0; i < 8; i++) {
            writeInt32At(p + i * size + x.offset, vx[i], xw);
            writeInt32At(p + i * size + y.offset, vy[i], yw);
        }
    }
};

TSR_AVX2_INLINE FieldLanes fieldsOf(const FieldLanes& l) { return l; }
TSR_AVX2_INLINE FieldLanes fieldsOf(__m256i pairs) {
    return FieldLanes{_mm256_slli_epi32(pairs, 16), _mm256_and_si256(pairs, _mm256_set1_epi32((int)0xFFFF0000))};
}
TSR_AVX2_INLINE void setLanes(FieldLanes& out, __m256i x, __m256i y) { out = FieldLanes{x, y}; }
TSR_AVX2_INLINE void setLanes(__m256i& out, __m256i x, __m256i y) {
    out = _mm256_blend_epi16(_mm256_srli_epi32(x, 16), y, 0xAA);
}

// Lanes truncated to 0x80000000 (may be out of the range or no number).
TSR_AVX2_INLINE unsigned minimumLanes8(__m256i x, __m256i y) {
    const __m256i sign = _mm256_set1_epi32((int)0x80000000);
    const __m256i m = _mm256_or_si256(_mm256_cmpeq_epi32(x, sign), _mm256_cmpeq_epi32(y, sign));
    return (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(m));
}

// Runs convert(lanes, out) -> lanes (bits 0-7) that need another
// computation, over blocks of 8 samples; the last samples through a copy,
// so that no access leaves them. Each block is loaded before the one in
// front of it is stored, so that no load waits for a store that overlaps
// it.
template <typename Access, typename Convert>
TSR_AVX2_INLINE unsigned runBlocks8(const Access& shared, const SAMPLE_LAYOUT& layout, uint8_t* samples,
                                    unsigned count, const void* params, COORD_SAMPLE_LOOP loop, bool* clipped,
                                    const Convert& convert) {
    typedef typename Access::State State;
    typedef typename Access::Lanes Lanes;
    // A copy the sample stores cannot alias, kept in registers.
    const Access access = shared;
    const unsigned size = layout.sampleSize, bytes = 8 * size;
    unsigned blocks = count / 8;
    if (blocks && blocks * bytes + access.overread > count * size) blocks--;
    uint8_t* p = samples;
    State next;
    if (blocks) next = access.load(p);
    for (unsigned k = 0; k < blocks; k++, p += bytes) {
        const State cur = next;
        if (k + 1 < blocks) next = access.load(p + bytes);
        Lanes out;
        if (convert(cur.lanes, out)) {
            if (loop(params, layout, p, 8)) *clipped = true;
        } else {
            access.store(p, cur, out);
        }
    }
    for (unsigned left = count - blocks * 8; left;) {
        const unsigned n = left < 8 ? left : 8;
        uint8_t tail[8 * 16 + 16];
        memcpy(tail, p, n * size);
        memset(tail + n * size, 0, bytes + access.overread - n * size);
        const State st = access.load(tail);
        Lanes out;
        if (convert(st.lanes, out) & ((1u << n) - 1)) {
            if (loop(params, layout, p, n)) *clipped = true;
        } else {
            access.store(tail, st, out);
            memcpy(p, tail, n * size);
        }
        left -= n;
        p += n * size;
    }
    return count;
}

// The transform's constants, broadcast.
struct TRANSFORM_LANES {
    __m256d a, b, d, e, tx, ty, top;
};

// (a X + b Y) + 2147483647 c, as the sample loop computes it, for 4 lanes.
TSR_AVX2_INLINE int transformQuarter(const TRANSFORM_LANES& k, __m128i x32, __m128i y32, __m128i& rx, __m128i& ry) {
    const __m256d x = _mm256_cvtepi32_pd(x32), y = _mm256_cvtepi32_pd(y32);
    const __m256d nx = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(k.a, x), _mm256_mul_pd(k.b, y)), k.tx);
    const __m256d ny = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(k.d, x), _mm256_mul_pd(k.e, y)), k.ty);
    rx = _mm256_cvttpd_epi32(nx);
    ry = _mm256_cvttpd_epi32(ny);
    return _mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(nx, k.top, _CMP_LE_OQ), _mm256_cmp_pd(ny, k.top, _CMP_LE_OQ)));
}

// All 8 lanes in double precision; lanes out of range (or below it).
template <typename Lanes>
TSR_AVX2_INLINE unsigned transformExact8(const TRANSFORM_LANES& k, const Lanes& in, Lanes& out) {
    const FieldLanes f = fieldsOf(in);
    __m128i rx0, ry0, rx1, ry1;
    const int in0 = transformQuarter(k, _mm256_castsi256_si128(f.x), _mm256_castsi256_si128(f.y), rx0, ry0);
    const int in1 = transformQuarter(k, _mm256_extracti128_si256(f.x, 1), _mm256_extracti128_si256(f.y, 1), rx1, ry1);
    const __m256i x = _mm256_set_m128i(rx1, rx0), y = _mm256_set_m128i(ry1, ry0);
    setLanes(out, x, y);
    return (~(unsigned)(in0 | in1 << 4) & 0xFF) | minimumLanes8(x, y);
}

// The fixed-point form (FIXED_TRANSFORM) for one coordinate of 8 pairs: lo
// as there (decided as undecided8 says).
struct FIXED_LANES {
    __m256i low, high, offset;
};

TSR_AVX2_INLINE __m256i fixedCoord8(__m256i pairs, const FIXED_LANES& c) {
    const __m256i parts = _mm256_madd_epi16(_mm256_mulhrs_epi16(pairs, c.low), _mm256_set1_epi16(1));
    return _mm256_add_epi32(_mm256_add_epi32(parts, c.offset), _mm256_madd_epi16(pairs, c.high));
}

// All ones in the lanes whose lo is not decided: lo & tested at or above
// threshold, unsigned (see the 512-bit transform).
TSR_AVX2_INLINE __m256i undecided8(__m256i lo, __m256i tested, __m256i threshold) {
    const __m256i t = _mm256_and_si256(lo, tested);
    return _mm256_cmpeq_epi32(_mm256_max_epu32(t, threshold), t);
}

template <typename Access>
TSR_AVX2 unsigned transformAvx2(const AFFINE_TRANSFORM_2x3& t, const Access& access, const SAMPLE_LAYOUT& layout,
                                uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped,
                                const FIXED_TRANSFORM& fixed) {
    typedef typename Access::Lanes Lanes;
    const TRANSFORM_LANES k{_mm256_set1_pd(t.a),
                            _mm256_set1_pd(t.b),
                            _mm256_set1_pd(t.d),
                            _mm256_set1_pd(t.e),
                            _mm256_set1_pd(2147483647.0 * t.c),
                            _mm256_set1_pd(2147483647.0 * t.f),
                            _mm256_set1_pd(2147483647.0)};
    if constexpr (Access::kPairs) {
        if (fixed.k) {
            const FIXED_LANES fx{_mm256_set1_epi32(fixed.x.low), _mm256_set1_epi32(fixed.x.high),
                                 _mm256_set1_epi32(fixed.x.offset)};
            const FIXED_LANES fy{_mm256_set1_epi32(fixed.y.low), _mm256_set1_epi32(fixed.y.high),
                                 _mm256_set1_epi32(fixed.y.offset)};
            const __m256i tested = _mm256_set1_epi32((int)(~0u << (fixed.k + 16) | ((1u << fixed.k) - 1)));
            const __m256i threshold = _mm256_set1_epi32((int)((1u << fixed.k) - 8));
            const __m128i down = _mm_cvtsi32_si128((int)fixed.k), up = _mm_cvtsi32_si128((int)(16 - fixed.k));
            return runBlocks8(access, layout, samples, count, &t, loop, clipped,
                              [&](const Lanes& pairs, Lanes& out) TSR_AVX2_LAMBDA {
                const __m256i x = fixedCoord8(pairs, fx), y = fixedCoord8(pairs, fy);
                const __m256i undecided =
                    _mm256_or_si256(undecided8(x, tested, threshold), undecided8(y, tested, threshold));
                if (!_mm256_testz_si256(undecided, undecided))
                    return transformExact8(k, pairs, out);
                // Bits k to k + 15 of each result, offset back by 32768.
                out = _mm256_xor_si256(_mm256_blend_epi16(_mm256_srl_epi32(x, down), _mm256_sll_epi32(y, up), 0xAA),
                                       _mm256_set1_epi32((int)0x80008000));
                return 0u;
            });
        }
    }
    return runBlocks8(access, layout, samples, count, &t, loop, clipped,
                      [&](const Lanes& in, Lanes& out) TSR_AVX2_LAMBDA { return transformExact8(k, in, out); });
}

// Runs run(access) with the access for the layout.
template <typename Run>
TSR_AVX2_INLINE unsigned withAccess(const COORD_BLOCKS& b, const SAMPLE_LAYOUT& l, const Run& run) {
    if (!b.pairMask[0]) return run(FieldAccess{l.sampleSize, l.x, l.y, 0});
    switch (b.pairGroups) {
    case 1:
        return run(PairAccess<1>(b, l.sampleSize));
    case 2:
        return run(PairAccess<2>(b, l.sampleSize));
    default:
        return run(PairAccess<4>(b, l.sampleSize));
    }
}

TSR_AVX2 unsigned transformBlocksAvx2(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b,
                                      const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                                      COORD_SAMPLE_LOOP loop, bool* clipped) {
    const FIXED_TRANSFORM fixed = b.pairMask[0] ? cachedFixedTransform(t, b) : FIXED_TRANSFORM{};
    return withAccess(b, layout, [&](const auto& access) TSR_AVX2_LAMBDA {
        return transformAvx2(t, access, layout, samples, count, loop, clipped, fixed);
    });
}

// ugcCubic on 8 lanes, step for step.
TSR_AVX2_INLINE __m256 cubic8(__m256 u, __m256 v, const __m256* k) {
    const __m256 a = _mm256_fmadd_ps(_mm256_fmadd_ps(k[7], v, k[3]), v, k[0]);
    const __m256 b = _mm256_fmadd_ps(k[4], v, k[1]);
    const __m256 c = _mm256_fmadd_ps(k[6], u, _mm256_fmadd_ps(k[5], v, k[2]));
    const __m256 inner = _mm256_fmadd_ps(v, b, _mm256_mul_ps(u, c));
    return _mm256_fmadd_ps(u, inner, _mm256_fmadd_ps(v, a, u));
}

template <bool Folded, typename Access>
TSR_AVX2 unsigned correctAvx2(const UGC_CONSTANTS& k, const UGC_TRANSFORM& t, const Access& access,
                              const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop,
                              bool* clipped) {
    typedef typename Access::Lanes Lanes;
    __m256 c[24];
    for (unsigned i = 0; i < 24; i++) c[i] = _mm256_set1_ps(k.c[i]);
    const __m256 fromFull = _mm256_set1_ps(1.0f / 2147483648.0f), toFull = _mm256_set1_ps(2147483648.0f);
    return runBlocks8(access, layout, samples, count, &t, loop, clipped,
                      [&](const Lanes& in, Lanes& out) TSR_AVX2_LAMBDA {
        // The sample loop's operations in its order, lane by lane (with
        // Folded, the scalings are in the constants).
        const FieldLanes f = fieldsOf(in);
        __m256 x = _mm256_cvtepi32_ps(f.x), y = _mm256_cvtepi32_ps(f.y);
        if constexpr (!Folded) {
            x = _mm256_mul_ps(x, fromFull);
            y = _mm256_mul_ps(y, fromFull);
        }
        x = _mm256_fmadd_ps(x, c[0], c[1]);
        y = _mm256_fmadd_ps(y, c[12], c[13]);
        __m256 nx = _mm256_fmadd_ps(cubic8(x, y, c + 2), c[10], c[11]);
        __m256 ny = _mm256_fmadd_ps(cubic8(y, x, c + 14), c[22], c[23]);
        if constexpr (!Folded) {
            nx = _mm256_mul_ps(nx, toFull);
            ny = _mm256_mul_ps(ny, toFull);
        }
        // Lanes out of range truncate to 0x80000000, above it too.
        const __m256i ox = _mm256_cvttps_epi32(nx), oy = _mm256_cvttps_epi32(ny);
        setLanes(out, ox, oy);
        return minimumLanes8(ox, oy);
    });
}

TSR_AVX2 unsigned correctBlocksAvx2(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                                    uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    const UGC_CONSTANTS& k = cachedUGCConstants(t, b);
    return withAccess(b, layout, [&](const auto& access) TSR_AVX2_LAMBDA {
        return k.folded ? correctAvx2<true>(k, t, access, layout, samples, count, loop, clipped)
                        : correctAvx2<false>(k, t, access, layout, samples, count, loop, clipped);
    });
}

TSR_WIDE void orPeriodsWide(uint8_t* p, const uint8_t* mask, unsigned period, unsigned count) {
    for (; count--; p += period)
        for (unsigned j = 0; j < period; j += 64) {
            const __m512i v = _mm512_loadu_si512(p + j);
            _mm512_storeu_si512(p + j, _mm512_or_si512(v, _mm512_loadu_si512(mask + j)));
        }
}

}  // namespace

WIDE_PATH bestWidePath() {
    static const WIDE_PATH best = detectWidePath();
    return best;
}

bool forceWidePath(WIDE_PATH path) {
    if (path < WIDE_PATH_NONE || path > bestWidePath()) return false;
    g_widePath.store(path, std::memory_order_relaxed);
    return true;
}

WIDE_PATH widePath() { return currentPath(); }

void orPeriods(uint8_t* p, const uint8_t* mask, unsigned period, unsigned count) {
    if (currentPath() == WIDE_PATH_AVX512)
        orPeriodsWide(p, mask, period, count);
    else
        orPeriodsPortable(p, mask, period, count);
}

unsigned transformBlocks(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                         uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    if (!b.windows || !count) return 0;
    switch (currentPath()) {
    case WIDE_PATH_AVX512:
        return b.windows == 1 ? transformBlocksIn<1>(t, b, layout, samples, count, loop, clipped)
                              : transformBlocksIn<2>(t, b, layout, samples, count, loop, clipped);
    case WIDE_PATH_AVX2:
        return transformBlocksAvx2(t, b, layout, samples, count, loop, clipped);
    default:
        return 0;
    }
}

unsigned correctBlocks(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout, uint8_t* samples,
                       unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    if (!b.windows || !count) return 0;
    switch (currentPath()) {
    case WIDE_PATH_AVX512:
        return b.windows == 1 ? correctBlocksIn<1>(t, b, layout, samples, count, loop, clipped)
                              : correctBlocksIn<2>(t, b, layout, samples, count, loop, clipped);
    case WIDE_PATH_AVX2:
        return correctBlocksAvx2(t, b, layout, samples, count, loop, clipped);
    default:
        return 0;
    }
}

#else

WIDE_PATH bestWidePath() { return WIDE_PATH_NONE; }

bool forceWidePath(WIDE_PATH path) { return path == WIDE_PATH_NONE; }

WIDE_PATH widePath() { return WIDE_PATH_NONE; }

void orPeriods(uint8_t* p, const uint8_t* mask, unsigned period, unsigned count) {
    orPeriodsPortable(p, mask, period, count);
}

unsigned transformBlocks(const AFFINE_TRANSFORM_2x3&, const COORD_BLOCKS&, const SAMPLE_LAYOUT&, uint8_t*, unsigned,
                         COORD_SAMPLE_LOOP, bool*) {
    return 0;
}

unsigned correctBlocks(const UGC_TRANSFORM&, const COORD_BLOCKS&, const SAMPLE_LAYOUT&, uint8_t*, unsigned,
                       COORD_SAMPLE_LOOP, bool*) {
    return 0;
}

#endif
