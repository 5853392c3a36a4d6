// What the inputs of the transform and correction filters share: the
// input's own copy of its filter's parameters, the publication that copy
// was read at, and the vector tables of the current sample layout.
#pragma once

#include <cstdint>

#include "fltRaylume/WideBlocks.h"

// The sample loop of a coordinate map: the common field widths known at
// compile time, any other read from the layout. The layout must have both
// fields.
template <typename Map>
inline bool mapLayoutCoordinates(const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count, Map map) {
    if (layout.x.width == 2 && layout.y.width == 2) return mapCoordinates<2, 2>(layout, samples, count, map);
    if (layout.x.width == 1 && layout.y.width == 1) return mapCoordinates<1, 1>(layout, samples, count, map);
    return mapCoordinates<0, 0>(layout, samples, count, map);
}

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
