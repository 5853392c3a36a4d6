// ILDA shows without pacing: a two-minute true-colour show (format 5,
// frames of 300 points at the default 30 000 points per second, about
// 28 MiB) read through the "ILDA" feed along the fetch path into counting
// sink inputs, and converted into an IDN stream file through the library's
// export, beside a plain sequential 64 KiB fread loop over the same file
// in the same run. Goal: reading and converting each at least 0.2 times
// the plain read's bytes per second (ILDA file bytes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tessara/BasicManager.h"
#include "bench_files.h"
#include "bench_reader.h"
#include "support/ILDAFile.h"
#include "support/ReaderHarness.h"
#include "tessara.h"

namespace {

constexpr unsigned kSeconds = 120;
constexpr unsigned kFramePoints = 300;
constexpr unsigned kFrames = kSeconds * 30000 / kFramePoints;

const std::string& showPath() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/tsr-bench-show-" + std::to_string(getpid()) + ".ild";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) abort();
        // A few distinct figures, on projector 2: only the feed's trunk of
        // every projector plays them.
        std::vector<ildagen::Bytes> figures;
        for (unsigned i = 0; i < 16; i++) figures.push_back(ildagen::frame(5, ildagen::figure(kFramePoints, i), 2));
        for (unsigned i = 0; i < kFrames; i++) fwrite(figures[i % 16].data(), 1, figures[i % 16].size(), f);
        ildagen::Bytes end = ildagen::endSection();
        fwrite(end.data(), 1, end.size(), f);
        fclose(f);
        atexit([] {
            unlink(path.c_str());
            unlink((path + ".idn").c_str());
        });
    }
    return path;
}

int64_t showBytes() { return (int64_t)kFrames * (32 + kFramePoints * 8) + 32; }

void BM_PlainFread64K(benchmark::State& state) { benchfiles::plainFread64K(state, showPath()); }
BENCHMARK(BM_PlainFread64K)->Unit(benchmark::kMillisecond);

void BM_ILDAReading(benchmark::State& state) {
    benchreader::Plays p =
        benchreader::playEachIteration(state, [](readerharness::Harness& h) { return h.openILDA(showPath()); }, 500);
    state.SetBytesProcessed((int64_t)p.plays * showBytes());
    state.counters["showSeconds/s"] = benchmark::Counter((double)(p.plays * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ILDAReading)->Unit(benchmark::kMillisecond);

void BM_ILDAConverting(benchmark::State& state) {
    std::string out = showPath() + ".idn";
    uint64_t shows = 0;
    for (auto _ : state) {
        // A new file each time: freeing the last one's pages is not the conversion's work.
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
        if (tsrShow_convert(showPath().c_str(), out.c_str(), "", nullptr) != 0) abort();
        shows++;
    }
    state.SetBytesProcessed((int64_t)shows * showBytes());
    state.counters["showSeconds/s"] = benchmark::Counter((double)(shows * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ILDAConverting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
