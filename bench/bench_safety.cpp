// The "safety" filter's sample loop beside a memcpy of the same frames: one
// frame of 1000 samples per iteration (16-bit X/Y, three 8-bit colours),
// copied from the original first, since the filter blanks in place (the
// memcpy run is that copy alone). Settings: 4 forbidden polygons of 8
// corners (octagons of radius 0.3 centred on the four quadrants, about a
// quarter of the area) and the dwell guard on (20 ms, radius 0.01);
// argument 1 adds the brightness cap (0.8). The parameter set is taken up
// from the double copy once per frame, as an input does. Samples are
// spread over the whole range, a fifth of them dark, and every fourth
// stretch stays on one spot for up to 150 samples. Counters: items are
// samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fltRaylume/DoubleCopy.h"
#include "fltRaylume/SafetyFilter.h"

namespace {

const unsigned kSamples = 1000;

SAMPLE_LAYOUT layout7() {
    static const uint8_t tags[] = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10,
                                   0x52, 0x7E, 0x52, 0x14, 0x51, 0xCC, 0x00, 0x00};
    SAMPLE_LAYOUT l;
    buildSampleLayout(tags, sizeof tags / 4, &l);
    return l;
}

std::vector<uint8_t> frame(const SAMPLE_LAYOUT& l) {
    std::vector<uint8_t> f(kSamples * l.sampleSize);
    uint32_t s = 1;
    auto next = [&] {
        s = s * 1103515245u + 12345u;
        return s >> 16;
    };
    for (uint8_t& v : f) v = (uint8_t)next();
    unsigned stay = 0;
    for (unsigned i = 1; i < kSamples; i++) {
        uint8_t* p = &f[i * l.sampleSize];
        if (stay) {
            stay--;
            memcpy(p, p - l.sampleSize, 4);
        } else if (next() % 4 == 0) {
            stay = next() % 150;
        }
        if (next() % 5 == 0) memset(p + 4, 0, 3);
    }
    return f;
}

SAFETY_PARAMS settings(bool cap) {
    std::string zones;
    char corner[64];
    for (int p = 0; p < 4; p++)
        for (int c = 0; c < 8; c++) {
            const double a = c * M_PI / 4, cx = p % 2 ? 0.5 : -0.5, cy = p / 2 ? 0.5 : -0.5;
            snprintf(corner, sizeof corner, "%s%.4f,%.4f", c ? " " : p ? "|" : "", cx + 0.3 * cos(a), cy + 0.3 * sin(a));
            zones += corner;
        }
    SAFETY_PARAMS s;
    safetyDefaults(&s);
    char fault[SAFETY_FAULT_SIZE];
    setSafetySetting(&s, "forbid", zones.c_str(), (unsigned)zones.size(), fault);
    setSafetySetting(&s, "maxDwellMS", "20", 2, fault);
    if (cap) setSafetySetting(&s, "maxBrightness", "0.8", 3, fault);
    return s;
}

void BM_Memcpy(benchmark::State& state) {
    const SAMPLE_LAYOUT l = layout7();
    std::vector<uint8_t> src = frame(l), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kSamples);
}

void BM_Safety(benchmark::State& state) {
    const SAMPLE_LAYOUT l = layout7();
    std::vector<uint8_t> src = frame(l), dst(src.size());
    DoubleCopy<SAFETY_PARAMS> published(settings(state.range(0) != 0));
    SAFETY_PARAMS params;
    uint32_t seen = 0;
    SAFETY_KERNEL kernel;
    SAFETY_DWELL dwell;
    SAFETY_COUNTS counts;
    const uint64_t period = 10ull << 16;  // 10 us per sample
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        if (published.readChanged(params, seen)) buildSafetyKernel(params, &kernel);
        safetySamples(kernel, l, dst.data(), kSamples, period, &dwell, &counts);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kSamples);
    state.counters["zone"] = benchmark::Counter((double)counts.zone / state.iterations());
    state.counters["dwell"] = benchmark::Counter((double)counts.dwell / state.iterations());
    state.counters["dimmed"] = benchmark::Counter((double)counts.dimmed / state.iterations());
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Safety)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
