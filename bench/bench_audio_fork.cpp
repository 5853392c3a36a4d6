// The audio fork beside a memcpy of the same bytes: one chunk of 1000
// received samples per iteration (16-bit X/Y, three 8-bit colours and a
// 16-bit audio field: 9 bytes), 10 ms long, so the laser branch keeps 500
// samples and the audio branch takes 480. Both branch messages are written
// into buffers allocated once, as the filter writes into taxi buffers from
// the pool. Counters: items are received samples, bytes are their bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fltRaylume/AudioForkLayout.h"
#include "platform/byteorder.h"

namespace {

const unsigned kSamples = 1000;
const uint32_t kDurationUS = 10000;
const uint8_t kWords[] = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x52, 0x7E,
                          0x52, 0x14, 0x51, 0xCC, 0x42, 0x01, 0x40, 0x10, 0x00, 0x00};

std::vector<uint8_t> chunkSamples(unsigned size) {
    std::vector<uint8_t> f(kSamples * size);
    uint32_t s = 1;
    for (uint8_t& v : f) {
        s = s * 1103515245u + 12345u;
        v = (uint8_t)(s >> 16);
    }
    return f;
}

void setCounters(benchmark::State& state, unsigned sampleSize) {
    state.SetItemsProcessed((int64_t)state.iterations() * kSamples);
    state.SetBytesProcessed((int64_t)state.iterations() * kSamples * sampleSize);
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src = chunkSamples(9), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, 9);
}

void BM_AudioFork(benchmark::State& state) {
    AUDIO_FORK_LAYOUT l;
    if (!buildAudioForkDecoder(kWords, sizeof kWords / 4, &l)) {
        state.SkipWithError("layout");
        return;
    }
    std::vector<uint8_t> src = chunkSamples(l.sampleSize);
    uint8_t head[4] = {0, 0, 0, 1}, chunkHeader[4];
    putBE32(chunkHeader, kDurationUS);
    AUDIO_FORK_CHUNK chunk{head, 0, 1, 1, chunkHeader, src.data(), kSamples};
    const unsigned keep = audioForkLaserCount(kSamples, kDurationUS), count = audioForkAudioCount(kDurationUS);
    std::vector<uint8_t> laser(audioForkLaserSize(l, 0, keep)), audio(audioForkAudioSize(0, count));
    for (auto _ : state) {
        writeAudioForkLaser(l, chunk, keep, laser.data());
        writeAudioForkAudio(l, chunk, count, audio.data());
        benchmark::DoNotOptimize(laser.data());
        benchmark::DoNotOptimize(audio.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, l.sampleSize);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_AudioFork);
BENCHMARK_MAIN();
