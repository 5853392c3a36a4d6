// Sound output: the conversion of one device period of IDN audio samples
// (big-endian, mono or stereo) into the device's little-endian stereo
// frames beside a plain memcpy of the same bytes; and the latency that the
// playback device measures on the real-time ALSA test device at its default
// settings, beside the period it asked for.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Tessara/BasicManager.h"
#include "platform/AudioPlayback.h"
#include "platform/memsan.h"
#include "shared/PCMFormat.h"
#ifdef TSR_ALSA_TEST_PLUGIN
#include "support/AlsaTestDevice.h"
#endif

namespace {

constexpr uint32_t kPeriodFrames = 96;  // 2 ms at 48 kHz, the period the output asks for

void BM_ConvertPeriod(benchmark::State& state) {
    unsigned layout = (unsigned)state.range(0);
    uint32_t frames = (uint32_t)state.range(1);
    std::vector<uint8_t> in(frames * 2 * layout, 0x5A), out(frames * 4);
    for (auto _ : state) {
        pcmToStereoLE(in.data(), frames, layout, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_ConvertPeriod)->Args({1, kPeriodFrames})->Args({2, kPeriodFrames})->Args({2, 480});

// Baseline: the same output bytes copied.
void BM_MemcpyPeriod(benchmark::State& state) {
    uint32_t frames = (uint32_t)state.range(0);
    std::vector<uint8_t> in(frames * 4, 0x5A), out(frames * 4);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_MemcpyPeriod)->Arg(kPeriodFrames)->Arg(480);

#ifdef TSR_ALSA_TEST_PLUGIN
// Each iteration opens the test device (library load, setup, latency
// measurement) and closes it again.
void BM_DeviceLatency(benchmark::State& state) {
    AlsaTestDevice device;
    TSRManager* mgr = TSRManager_create(0);
    IDD_ENV* env = static_cast<BasicManager*>(mgr)->env();
    uint64_t latency = 0, period = 0;
    for (auto _ : state) {
        AudioPlayback* playback = newAudioPlayback();
        if (playback->open(env, "bench", "default", 2, 48000) < 0) {
            state.SkipWithError("the test device did not open");
            MEM_DELETE(playback);
            break;
        }
        latency = playback->latencyFrames();
        period = playback->periodFrames();
        playback->close(env);
        MEM_DELETE(playback);
    }
    state.counters["periodAsked"] = kPeriodFrames;
    state.counters["periodGot"] = (double)period;
    state.counters["latencyFrames"] = (double)latency;
    state.counters["latencyMS"] = (double)latency * 1000.0 / 48000.0;
    TSRManager_destroy(mgr);
}
BENCHMARK(BM_DeviceLatency)->Iterations(10)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
