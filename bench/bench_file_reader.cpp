// Show file reading without pacing: a large IDN stream file read through
// the reader's fetch path (file to reader queue to sink input, the inputs
// counting and freeing each message), beside a plain sequential 64 KiB
// fread loop over the same file in the same run. Goal: the fetch path at
// least 0.3 times the plain read's bytes per second, and no heap call per
// message once the pools have their working size.
//
// Positioning: a seek reads the headers of the messages before its target
// (the channel state they leave behind), from the start of the movie or
// from where an earlier seek before it stopped: pairs of seeks near the end
// of the file beside pairs to its start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tessara/BasicManager.h"
#include "bench_files.h"
#include "bench_reader.h"
#include "support/ReaderHarness.h"
#include "support/ShowFile.h"

namespace {

// 48 000 messages of 1 KiB (laser frames at 1 kHz, 48 s): about 47 MiB.
const std::string& showPath() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/tsr-bench-show-" + std::to_string(getpid()) + ".idn";
        std::vector<showfile::Bytes> messages;
        for (uint32_t n = 0; n < 48000; n++) {
            showfile::Bytes payload(1024 - 16, (uint8_t)n);
            messages.push_back(showfile::channelMessage(0, 1000u * n, true, 0x01, 1, payload));
        }
        showfile::Anchor a{"bench", {{1, 0x80, "laser"}}, messages};
        if (!showfile::writeFile(path, showfile::build("Bench", {a}))) abort();
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

void BM_PlainFread64K(benchmark::State& state) { benchfiles::plainFread64K(state, showPath()); }
BENCHMARK(BM_PlainFread64K)->Unit(benchmark::kMillisecond);

void BM_FetchPathToCountingInput(benchmark::State& state) {
    benchreader::Plays p =
        benchreader::playEachIteration(state, [](readerharness::Harness& h) { return h.open(showPath()); }, 2000);
    state.SetBytesProcessed((int64_t)p.bytes);
}
BENCHMARK(BM_FetchPathToCountingInput)->Unit(benchmark::kMillisecond);

// Positions the feed at fromMS, then at toMS, handing on one message each
// time, again and again: a seek further on reads on from where the one
// before it stopped reading, a seek back reads from the start.
void BM_SeekAndHandOnOne(benchmark::State& state, uint32_t fromMS, uint32_t toMS) {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    {
        readerharness::Harness h(mgr->env());
        if (!h.open(showPath())) abort();
        for (auto _ : state) {
            h.play(fromMS, 1);
            h.play(toMS, 1);
        }
        if (h.counts().messages == 0) abort();
    }
    TSRManager_destroy(mgr);
}
BENCHMARK_CAPTURE(BM_SeekAndHandOnOne, start_then_start, 0u, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SeekAndHandOnOne, start_then_47s, 0u, 47000u)->Unit(benchmark::kMillisecond);

// From the start, 47 seeks a second apart, each handing on one message.
void BM_SeekOnwardEverySecond(benchmark::State& state) {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    {
        readerharness::Harness h(mgr->env());
        if (!h.open(showPath())) abort();
        for (auto _ : state)
            for (uint32_t ms = 0; ms <= 47000; ms += 1000) h.play(ms, 1);
        if (h.counts().messages == 0) abort();
    }
    TSRManager_destroy(mgr);
}
BENCHMARK(BM_SeekOnwardEverySecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
