// What the inputs of the transform and correction filters share: the
// input's own copy of its filter's parameters, the publication that copy
// was read at, and the vector tables of the current sample layout.
#pragma once

#include <cstdint>

#include "fltRaylume/WideBlocks.h"

template <typename Params>
struct CoordConverter {
    // Converts count samples in place with the parameters; true when one was
    // clipped (transformSamples, correctSamples).
    typedef bool (*Convert)(const Params&, const SAMPLE_LAYOUT&, uint8_t*, unsigned, const COORD_BLOCKS*);

    Params params;
    uint32_t seen = 0;    // the publication params was read at
    COORD_BLOCKS blocks;  // rebuilt when the layout changes

    explicit CoordConverter(const Params& initial) : params(initial) { buildCoordBlocks(SAMPLE_LAYOUT(), &blocks); }

    // Converts the whole samples of byteCount bytes of the layout; true when
    // one was clipped.
    bool convertChunk(Convert convert, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned byteCount) {
        if (!layout.sampleSize) return false;
        if (!coordBlocksFit(blocks, layout)) buildCoordBlocks(layout, &blocks);
        return convert(params, layout, samples, byteCount / layout.sampleSize, &blocks);
    }
};
