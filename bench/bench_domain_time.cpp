// Cost of a domain-time query next to the clock readings it is built on.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "Tessara/BasicManager.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"

namespace {

// One manager and one running stream clock for the whole program.
struct Setup {
    // Filled in by main before a benchmark runs; env() dereferences it unchecked.
    BasicManager* mgr = nullptr;
    // Declared ahead of domain, whose initializer uses it: members are constructed in declaration
    // order.
    StreamDomainTime time;
    ClockDomain domain{time};
    IDD_ENV* env() { return mgr->env(); }
};
// Registered benchmark functions get only their State, so they reach the setup through this
// pointer. It is set just around the benchmark run.
Setup* g_setup = nullptr;

void BM_ClockGettimeMonotonic(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_EnvironmentClock(benchmark::State& state) {
    IDD_ENV* env = g_setup->env();
    for (auto _ : state) benchmark::DoNotOptimize(ddenv::getClockUS(env));
}
BENCHMARK(BM_EnvironmentClock);

void BM_StreamTimeQuery(benchmark::State& state) {
    IDD_ENV* env = g_setup->env();
    IDD_CLOCK_DOMAIN* d = g_setup->domain.iface();
    IDD_TIME_US t;
    for (auto _ : state) {
        // Called through the function table, so the indirect call is part of the measured cost.
        d->funcs->getTimeUS(d, env, &t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_StreamTimeQuery);

// The same query while another thread stops and starts the clock in a loop.
void BM_StreamTimeQueryWhileWriting(benchmark::State& state) {
    IDD_ENV* env = g_setup->env();
    StreamDomainTime& time = g_setup->time;
    IDD_CLOCK_DOMAIN* d = g_setup->domain.iface();
    unsigned contended = 0;
    // The clock is shared by the whole program, so this discards the count left by earlier runs.
    time.profile().readAndReset(contended);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::thread writer([&] {
        // Counted locally and stored once at the end, so that counting adds no shared write to the
        // loop.
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            uint32_t now = ddenv::getClockUS(env);
            time.disableStream(now);
            // Each pass ends with the clock enabled, so later queries find it running.
            time.enableStream(now);
            n += 2;
        }
        writes.store(n, std::memory_order_relaxed);
    });
    IDD_TIME_US t;
    for (auto _ : state) {
        d->funcs->getTimeUS(d, env, &t);
        benchmark::DoNotOptimize(t);
    }
    stop.store(true, std::memory_order_relaxed);
    // After the join no write can disturb the counter, and the relaxed store to writes is visible
    // here.
    writer.join();

    time.profile().readAndReset(contended);
    // Contended count per query: 50 over 1000 queries gives 0.05.
    state.counters["contended"] = benchmark::Counter((double)contended / (double)state.iterations());
    state.counters["writes"] = benchmark::Counter((double)writes.load(std::memory_order_relaxed));
}
// Wall-clock time decides the iteration count, not the CPU time of the querying thread.
BENCHMARK(BM_StreamTimeQueryWhileWriting)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows; anything left over ends the program with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        Setup setup;
        setup.mgr = static_cast<BasicManager*>(TSRManager_create(0));
        if (!setup.mgr) return 1;
        setup.time.init(setup.env());
        setup.time.enableStream(ddenv::getClockUS(setup.env()));
        g_setup = &setup;
        benchmark::RunSpecifiedBenchmarks();
        g_setup = nullptr;
        // Uses the manager's environment, so it comes before the manager is destroyed.
        setup.time.fini(setup.env());
        TSRManager_destroy(setup.mgr);
    }
    benchmark::Shutdown();
    return 0;
}
