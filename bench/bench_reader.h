// The steady play loop of the file feed benchmarks: a feed opened once, one
// warm-up play (pools and caches reach their working size), then one play
// of the whole show from 0 into counting sink inputs per iteration, with
// the messages, bytes and heap calls it took.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "Tessara/BasicManager.h"
#include "platform/memsan.h"
#include "support/ReaderHarness.h"

namespace benchreader {

struct Plays {
    uint64_t plays = 0, messages = 0, bytes = 0, heapCalls = 0;
};

// open(harness) opens the feed (false: abort). Sets the msgs/s and
// heapCalls/msg counters; the caller adds what its show gives.
template <typename Open>
Plays playEachIteration(benchmark::State& state, Open open, uint32_t warmMS) {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    Plays p;
    {
        readerharness::Harness h(mgr->env());
        if (!open(h)) abort();
        h.play(0, warmMS);
        for (auto _ : state) {
            h.counts().messages = h.counts().bytes = 0;
            MemSanStats before, after;
            ms_getStats(&before);
            h.play(0);
            ms_getStats(&after);
            p.heapCalls += after.heapCalls - before.heapCalls;
            p.messages += h.counts().messages;
            p.bytes += h.counts().bytes;
            p.plays++;
        }
    }
    TSRManager_destroy(mgr);
    state.counters["msgs/s"] = benchmark::Counter((double)p.messages, benchmark::Counter::kIsRate);
    state.counters["heapCalls/msg"] = p.messages ? (double)p.heapCalls / (double)p.messages : 0.0;
    return p;
}

}  // namespace benchreader
