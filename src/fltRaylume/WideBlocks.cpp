#include "fltRaylume/WideBlocks.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "fltRaylume/WideKernels.h"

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
// (FIXED_TRANSFORM and FIXED_COORD in WideBlocks.h; the kernels in
// WideBlocksAvx512.cpp and WideBlocksAvx2.cpp.)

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

}  // namespace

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
        orPeriodsAvx512(p, mask, period, count);
    else
        orPeriodsPortable(p, mask, period, count);
}

namespace {

// The block function of the path in use, for either parameter form.
template <typename T>
using BlockFunction = unsigned (*)(const T&, const COORD_BLOCKS&, const SAMPLE_LAYOUT&, uint8_t*, unsigned,
                                   COORD_SAMPLE_LOOP, bool*);
template <typename T>
unsigned pathBlocks(BlockFunction<T> avx512, BlockFunction<T> avx2, const T& t, const COORD_BLOCKS& b,
                    const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop,
                    bool* clipped) {
    if (!b.windows || !count) return 0;
    switch (currentPath()) {
    case WIDE_PATH_AVX512:
        return avx512(t, b, layout, samples, count, loop, clipped);
    case WIDE_PATH_AVX2:
        return avx2(t, b, layout, samples, count, loop, clipped);
    default:
        return 0;
    }
}

}  // namespace

unsigned transformBlocks(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                         uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    return pathBlocks(transformBlocksAvx512, transformBlocksAvx2, t, b, layout, samples, count, loop, clipped);
}

unsigned correctBlocks(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout, uint8_t* samples,
                       unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    return pathBlocks(correctBlocksAvx512, correctBlocksAvx2, t, b, layout, samples, count, loop, clipped);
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
