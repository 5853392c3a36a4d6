// Wide-vector conversion of laser samples: the X/Y fields of a block of 8
// or 16 samples are gathered into 32-bit lanes with one byte permutation,
// mapped in vector registers, and scattered back with another. The tables
// for the permutations are built from the layout once (COORD_BLOCKS), not
// per message.
//
// The vector path needs 512-bit registers with byte permutations, or else
// 256-bit registers with fused multiply-add (AVX2 + FMA: blocks of 8
// samples, 16-bit X/Y gathered with byte shuffles per 16 bytes);
// both are checked at run time, once. Elsewhere, and for samples longer
// than 16 bytes, the functions convert nothing and the callers' sample
// loops do the work. Each
// lane computes exactly what the sample loop computes, in the same order
// and precision, so the results do not depend on the path taken; a block in
// which a lane leaves the coordinate range (or is not a number) is handed
// whole to the sample loop, which pins and darkens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/SampleLayout.h"

struct AFFINE_TRANSFORM_2x3;
struct UGC_TRANSFORM;

// The transform of 16-bit X and Y in 32-bit fixed point (see WideBlocks.cpp).
struct FIXED_COORD {
    int32_t low, high;  // (Al, Bl) and (Ah, Bh) as 16-bit pairs
    int32_t offset;     // C + 32768 2^k - 3
};

struct FIXED_TRANSFORM {
    unsigned k;  // 0: not usable
    FIXED_COORD x, y;
};

// The fixed-point form of the last transform converted with a set of
// tables, so that it is worked out once per transform rather than per
// chunk. Written by the conversion: the thread that converts with the
// tables owns them.
struct COORD_FIXED_CACHE {
    double transform[6];  // the transform it was made for, as stored
    bool valid;
    FIXED_TRANSFORM form;
};

// The correction's constants for the vector paths (folded where that
// changes no result, see WideBlocks.cpp), worked out once per correction
// like the fixed form above.
struct UGC_CONSTANTS {
    float c[24];
    bool folded;  // the scalings to and from full range are in c
};

struct COORD_UGC_CACHE {
    float transform[24];  // the correction it was made for, as stored
    bool valid;
    UGC_CONSTANTS constants;
};

struct COORD_BLOCKS {
    // The layout the tables were built for (sampleSize 0: none yet).
    uint16_t sampleSize;
    SAMPLE_FIELD x, y;
    // A block is 16 samples in one window (samples up to 8 bytes) or two
    // windows of 8; windows 0: no vector path for the layout.
    uint16_t windows;
    uint16_t perWindow;
    uint64_t loadMask[2];        // bytes of a full window, per 64-byte half
    uint64_t gatherMask[2][2];   // [window][X, Y]: lane bytes that come from the window
    uint64_t pairMask[2];        // [window]: the same for pairs; 0: not 16-bit X and Y
    uint64_t scatterMask[2];     // window bytes of the X/Y fields, per half
    uint8_t gather[2][64];       // X, Y: lane byte <- window byte
    // 16-bit X and Y: lane i holds X (low half) and Y (high half) of sample
    // i as signed 16-bit numbers.
    uint8_t pairs[64];
    uint8_t scatter[2][2][64];   // [window][half]: window byte <- lane byte (X 0-63, Y 64-127)
    // 256-bit path, 16-bit X and Y: each half of a block of 8 samples
    // (lanes as in pairs) from pairGroups 16-byte loads of 4 / pairGroups
    // samples each, the first at the sample's byte pairStart; per load the
    // byte shuffle for its lanes (others zero), and the one that puts the
    // lanes back into the loaded bytes (0x80: the byte stays).
    uint8_t pairGroups;  // 1, 2 or 4
    uint8_t pairStart;
    uint8_t pairShuffle[4][16];
    uint8_t pairPlace[4][16];
    mutable COORD_FIXED_CACHE fixed;
    mutable COORD_UGC_CACHE ugc;
};

// The vector paths, in order of preference.
enum WIDE_PATH : int { WIDE_PATH_NONE = 0, WIDE_PATH_AVX2 = 1, WIDE_PATH_AVX512 = 2 };

// The best path this machine runs. Thread: any.
WIDE_PATH bestWidePath();
// For tests and benchmarks: convert with path from now on (WIDE_PATH_NONE:
// the sample loops alone); false, and nothing changes, when the machine
// cannot run it. Not while another thread converts.
bool forceWidePath(WIDE_PATH path);
// The path in use.
WIDE_PATH widePath();

// Builds the tables for layout (windows 0 when the vector path cannot take
// it). Thread: any.
void buildCoordBlocks(const SAMPLE_LAYOUT& layout, COORD_BLOCKS* blocks);
// True when blocks was built for the X/Y fields and size of layout.
bool coordBlocksFit(const COORD_BLOCKS& blocks, const SAMPLE_LAYOUT& layout);

// The sample loop a block goes back to: converts count samples, true when
// one was clipped.
typedef bool (*COORD_SAMPLE_LOOP)(const void* params, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count);

// Convert count samples in blocks and answer how many were converted: all,
// or 0 when the vector path cannot take them (the caller's sample loop
// then does). *clipped becomes true when a sample was clipped. blocks must
// fit the layout.
unsigned transformBlocks(const AFFINE_TRANSFORM_2x3& t, const COORD_BLOCKS& blocks, const SAMPLE_LAYOUT& layout,
                         uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped);
unsigned correctBlocks(const UGC_TRANSFORM& t, const COORD_BLOCKS& blocks, const SAMPLE_LAYOUT& layout,
                       uint8_t* samples, unsigned count, COORD_SAMPLE_LOOP loop, bool* clipped);

// The vector path where blocks (may be null) allows it, loop for the rest;
// true when a sample was clipped. Layouts without both X and Y are left
// alone.
template <typename T>
inline bool convertCoordinates(unsigned (*wide)(const T&, const COORD_BLOCKS&, const SAMPLE_LAYOUT&, uint8_t*,
                                                unsigned, COORD_SAMPLE_LOOP, bool*),
                               COORD_SAMPLE_LOOP loop, const T& t, const SAMPLE_LAYOUT& layout, uint8_t* samples,
                               unsigned count, const COORD_BLOCKS* blocks) {
    if (!layout.x.width || !layout.y.width) return false;
    bool clipped = false;
    if (blocks) {
        const unsigned done = wide(t, *blocks, layout, samples, count, loop, &clipped);
        samples += (size_t)done * layout.sampleSize;
        count -= done;
    }
    if (count && loop(&t, layout, samples, count)) clipped = true;
    return clipped;
}

// ORs a periodic mask of period bytes (a multiple of 64) into count periods
// at p. Thread: any.
void orPeriods(uint8_t* p, const uint8_t* mask, unsigned period, unsigned count);
