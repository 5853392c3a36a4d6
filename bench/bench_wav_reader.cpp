// WAV encoding without pacing: an 8-channel laser-show file (60 s, about
// 88 MiB) read through the "lasershow" trunk of a WAV feed (laser head,
// audio and effect jacks) along the fetch path into counting sink inputs,
// beside a plain sequential 64 KiB fread loop over the same file in the
// same run. Goal: the encoding path at least 0.2 times the plain read's
// bytes per second (file bytes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tessara/BasicManager.h"
#include "bench_files.h"
#include "bench_reader.h"
#include "platform/byteorder.h"
#include "shared/WAVFormat.h"
#include "support/ReaderHarness.h"

namespace {

constexpr uint32_t kFrames = 48000 * 60;
constexpr unsigned kChannels = 8;

const std::string& wavPath() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/tsr-bench-show-" + std::to_string(getpid()) + ".wav";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) abort();
        uint8_t header[wavfile::EXTENSIBLE_HEADER_SIZE];
        unsigned n = wavfile::writeHeader(header, kChannels, 48000, kFrames * kChannels * 2, true);
        fwrite(header, 1, n, f);
        std::vector<uint8_t> block(48000 * kChannels * 2);
        for (uint32_t second = 0; second < kFrames / 48000; second++) {
            for (uint32_t i = 0; i < 48000; i++) {
                uint8_t* frame = &block[i * kChannels * 2];
                uint32_t t = second * 48000 + i;
                for (unsigned c = 0; c < kChannels; c++) putLE16(frame + 2 * c, (uint16_t)(t * (c + 3)));
                // Effect channel: a frame start every 100 frames, then bytes.
                uint32_t k = t % 100;
                putLE16(frame + 10, k < 4 || k > 60 ? 0 : k == 4 ? 0x00FF : (uint16_t)(0x100 + (t & 0xFF)));
            }
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

void BM_PlainFread64K(benchmark::State& state) { benchfiles::plainFread64K(state, wavPath()); }
BENCHMARK(BM_PlainFread64K)->Unit(benchmark::kMillisecond);

void BM_LaserShowEncoding(benchmark::State& state) {
    benchreader::Plays p =
        benchreader::playEachIteration(state, [](readerharness::Harness& h) { return h.openLaserShow(wavPath()); }, 500);
    uint64_t frames = p.plays * kFrames;
    state.SetBytesProcessed((int64_t)(frames * kChannels * 2));
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LaserShowEncoding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
