// Shared by the vector paths of the laser filters: the compiler settings
// the kernels are built with, the field helpers, the fixed and folded forms
// of a transform or correction (worked out once per parameter set), and the
// kernels of each instruction set (WideBlocksAvx512.cpp, WideBlocksAvx2.cpp),
// picked by the dispatch in WideBlocks.cpp.
#pragma once

#include <cstdint>

#include "fltRaylume/CoordMath.h"
#include "fltRaylume/WideBlocks.h"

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

inline unsigned readWidth(const SAMPLE_FIELD& f) { return f.width < 4 ? f.width : 4; }

inline uint64_t lowBits(unsigned n) { return n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1; }

#if TSR_WIDE_BLOCKS

// fixedTransform(t), worked out once per transform and kept with the tables.
const FIXED_TRANSFORM& cachedFixedTransform(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b);
// The correction's constants for the converters: folded where that changes
// no result, else as they stand; worked out when the correction differs
// from the one the tables last saw, not per chunk.
const UGC_CONSTANTS& cachedUGCConstants(const UGC_TRANSFORM& t, const COORD_BLOCKS& b);

// 512-bit path (WideBlocksAvx512.cpp).
unsigned transformBlocksAvx512(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                               uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped);
unsigned correctBlocksAvx512(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                             uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped);
void orPeriodsAvx512(uint8_t* p, const uint8_t* mask, unsigned period, unsigned count);

// 256-bit path (WideBlocksAvx2.cpp).
unsigned transformBlocksAvx2(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                             uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped);
unsigned correctBlocksAvx2(const UGC_TRANSFORM& t, const COORD_BLOCKS& b, const SAMPLE_LAYOUT& layout,
                           uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped);

#endif
