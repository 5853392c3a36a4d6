// Sample layouts from arbitrary configuration words, then every filter's
// conversion over samples of that layout. Byte 0: the word count (at most
// what follows); the words follow; the rest fills the samples. Every field
// of a built layout must lie inside the sample, so that the conversions stay
// inside the sample bytes (checked by the address checks on an exact block).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/SampleLayout.h"
#include "fltRaylume/ShutterFilter.h"
#include "fltRaylume/TransformFilter.h"
#include "fltRaylume/UGCFilter.h"

namespace {
void check(bool condition) {
    if (!condition) abort();
}
bool inside(const SAMPLE_FIELD& f, unsigned size) { return f.width == 0 || f.offset + f.width <= size; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned count = data[0];
    if (1 + 4u * count > size) count = (unsigned)(size - 1) / 4;
    std::vector<uint8_t> words(data + 1, data + 1 + 4 * count);
    SAMPLE_LAYOUT l;
    if (!buildSampleLayout(words.empty() ? nullptr : words.data(), count, &l)) return 0;
    check(l.sampleSize <= SAMPLE_MAX_SIZE);
    check(l.colourCount <= SAMPLE_MAX_COLOURS);
    check(inside(l.x, l.sampleSize) && inside(l.y, l.sampleSize));
    check(!l.shutterPresent || l.shutterOffset < l.sampleSize);
    for (unsigned i = 0; i < l.colourCount; i++) check(inside(l.colours[i], l.sampleSize));
    if (l.sampleSize == 0) return 0;

    size_t rest = size - 1 - 4 * count;
    unsigned samples = (unsigned)(rest / l.sampleSize);
    if (samples == 0) return 0;
    std::vector<uint8_t> bytes(data + 1 + 4 * count, data + 1 + 4 * count + samples * l.sampleSize);
    uint8_t* exact = static_cast<uint8_t*>(malloc(bytes.size()));
    memcpy(exact, bytes.data(), bytes.size());
    TRANSFORM_PARAMS p;
    p.rotation = 33;
    p.translationX = 0.7;
    transformSamples(makeAffineTransform(p), l, exact, samples);
    UGC_TRANSFORM u = ugcIdentity();
    u.c[4] = 0.5f;
    u.c[1] = 0.9f;
    correctSamples(u, l, exact, samples);
    openShutters(l, nullptr, exact, samples);
    SHUTTER_MASK mask;
    buildShutterMask(l, &mask);
    openShutters(l, &mask, exact, samples);
    free(exact);
    return 0;
}
