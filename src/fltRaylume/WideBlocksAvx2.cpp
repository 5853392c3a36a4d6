// The 256-bit path of the laser filters' vector blocks (AVX2 with fused
// multiply-add, blocks of 8 samples).
#include <cstring>

#include "fltRaylume/WideKernels.h"

#if TSR_WIDE_BLOCKS

#define TSR_AVX2 __attribute__((target("avx2,fma")))
#define TSR_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
#define TSR_AVX2_LAMBDA __attribute__((target("avx2,fma"), always_inline))

namespace {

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

}  // namespace

TSR_AVX2 unsigned transformBlocksAvx2(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b,
                                      const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                                      COORD_SAMPLE_LOOP loop, bool* clipped) {
    const FIXED_TRANSFORM fixed = b.pairMask[0] ? cachedFixedTransform(t, b) : FIXED_TRANSFORM{};
    return withAccess(b, layout, [&](const auto& access) TSR_AVX2_LAMBDA {
        return transformAvx2(t, access, layout, samples, count, loop, clipped, fixed);
    });
}

namespace {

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

}  // namespace

TSR_AVX2 unsigned correctBlocksAvx2(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                                    uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped) {
    const UGC_CONSTANTS& k = cachedUGCConstants(t, b);
    return withAccess(b, layout, [&](const auto& access) TSR_AVX2_LAMBDA {
        return k.folded ? correctAvx2<true>(k, t, access, layout, samples, count, loop, clipped)
                        : correctAvx2<false>(k, t, access, layout, samples, count, loop, clipped);
    });
}

#endif
