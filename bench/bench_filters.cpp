// Sample conversion of the laser filters beside a memcpy of the same bytes:
// one frame of 1000 samples per iteration, 16-bit X/Y with three 8-bit
// colours (7 bytes) and 16-bit X/Y with a shutter byte and three 16-bit
// colours (11 bytes). The transform and correction take up their parameters
// from the double copy once per frame, as an input does (the copy's
// publication count tells whether they changed). Conversions work in place,
// as in the filters; the original frame is put back every kRefresh frames,
// so that repeated conversions do not drift the samples toward the range's
// edge (the copy's share is under 1 %). The second argument of the
// transform and correction runs picks the vector path: 2 AVX-512, 1 AVX2,
// 0 the sample loop alone (runs for a path the machine lacks are skipped).
// Counters: items are samples, bytes are sample bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fltRaylume/DoubleCopy.h"
#include "shared/SampleLayout.h"
#include "fltRaylume/ShutterFilter.h"
#include "fltRaylume/TransformFilter.h"
#include "fltRaylume/UGCFilter.h"

namespace {

const unsigned kSamples = 1000;
const unsigned kRefresh = 256;

SAMPLE_LAYOUT layoutFor(int which) {
    static const uint8_t a[] = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x52, 0x7E, 0x52, 0x14, 0x51, 0xCC, 0x00, 0x00};
    static const uint8_t b[] = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x41, 0x00, 0x52, 0x7E,
                                0x40, 0x10, 0x52, 0x14, 0x40, 0x10, 0x51, 0xCC, 0x40, 0x10, 0x00, 0x00};
    SAMPLE_LAYOUT l;
    if (which == 0)
        buildSampleLayout(a, sizeof a / 4, &l);
    else
        buildSampleLayout(b, sizeof b / 4, &l);
    return l;
}

// Coordinates inside the range, so that nothing clips.
std::vector<uint8_t> frame(const SAMPLE_LAYOUT& l) {
    std::vector<uint8_t> f(kSamples * l.sampleSize);
    uint32_t s = 1;
    for (uint8_t& v : f) {
        s = s * 1103515245u + 12345u;
        v = (uint8_t)(s >> 16);
    }
    for (unsigned i = 0; i < kSamples; i++) {
        f[i * l.sampleSize + l.x.offset] &= 0x3F;
        f[i * l.sampleSize + l.y.offset] &= 0x3F;
    }
    return f;
}

void setCounters(benchmark::State& state, const SAMPLE_LAYOUT& l) {
    state.SetItemsProcessed((int64_t)state.iterations() * kSamples);
    state.SetBytesProcessed((int64_t)state.iterations() * kSamples * l.sampleSize);
}

void BM_Memcpy(benchmark::State& state) {
    SAMPLE_LAYOUT l = layoutFor((int)state.range(0));
    std::vector<uint8_t> src = frame(l), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    setCounters(state, l);
}

// Forces the path of argument 1 for the run; false (run skipped) when the
// machine lacks it.
bool usePath(benchmark::State& state) {
    if (forceWidePath((WIDE_PATH)state.range(1))) return true;
    state.SkipWithError("vector path not available on this machine");
    return false;
}

void BM_Transform(benchmark::State& state) {
    if (!usePath(state)) return;
    SAMPLE_LAYOUT l = layoutFor((int)state.range(0));
    std::vector<uint8_t> original = frame(l), f = original;
    TRANSFORM_PARAMS p;
    p.rotation = 0.5;
    p.scalingX = 0.999;
    DoubleCopy<AFFINE_TRANSFORM_2x3> published(makeAffineTransform(p));
    AFFINE_TRANSFORM_2x3 t;
    uint32_t seen = 0;
    COORD_BLOCKS blocks;
    buildCoordBlocks(l, &blocks);
    unsigned round = 0;
    for (auto _ : state) {
        published.readChanged(t, seen);
        if (++round == kRefresh) {
            memcpy(f.data(), original.data(), f.size());
            round = 0;
        }
        benchmark::DoNotOptimize(transformSamples(t, l, f.data(), kSamples, &blocks));
        benchmark::ClobberMemory();
    }
    setCounters(state, l);
    forceWidePath(bestWidePath());
}

void BM_Correction(benchmark::State& state) {
    if (!usePath(state)) return;
    SAMPLE_LAYOUT l = layoutFor((int)state.range(0));
    std::vector<uint8_t> original = frame(l), f = original;
    UGC_TRANSFORM u = ugcIdentity();
    u.c[2] = 0.001f;
    u.c[16] = 0.001f;
    DoubleCopy<UGC_TRANSFORM> published(u);
    UGC_TRANSFORM t;
    uint32_t seen = 0;
    COORD_BLOCKS blocks;
    buildCoordBlocks(l, &blocks);
    unsigned round = 0;
    for (auto _ : state) {
        published.readChanged(t, seen);
        if (++round == kRefresh) {
            memcpy(f.data(), original.data(), f.size());
            round = 0;
        }
        benchmark::DoNotOptimize(correctSamples(t, l, f.data(), kSamples, &blocks));
        benchmark::ClobberMemory();
    }
    setCounters(state, l);
    forceWidePath(bestWidePath());
}

void BM_Shutter(benchmark::State& state) {
    SAMPLE_LAYOUT l = layoutFor((int)state.range(0));
    l.shutterPresent = 1;  // layout 0 has none: use its last colour byte as the field
    if (state.range(0) == 0) l.shutterOffset = 6;
    std::vector<uint8_t> f = frame(l);
    SHUTTER_MASK mask;
    buildShutterMask(l, &mask);
    // Setting the bit again changes nothing: no copy needed between frames.
    for (auto _ : state) {
        openShutters(l, &mask, f.data(), kSamples);
        benchmark::ClobberMemory();
    }
    setCounters(state, l);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Transform)->ArgsProduct({{0, 1}, {WIDE_PATH_AVX512, WIDE_PATH_AVX2, WIDE_PATH_NONE}});
BENCHMARK(BM_Correction)->ArgsProduct({{0, 1}, {WIDE_PATH_AVX512, WIDE_PATH_AVX2, WIDE_PATH_NONE}});
BENCHMARK(BM_Shutter)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
