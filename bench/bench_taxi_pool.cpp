// Taxi pool allocate+free beside malloc+free, on one and on two threads, and
// the environment clock beside a raw monotonic clock read.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>

#include "Tessara/BasicManager.h"

namespace {

BasicManager* g_mgr = nullptr;
BasicManager* manager() {
    if (!g_mgr) g_mgr = static_cast<BasicManager*>(TSRManager_create(0));
    return g_mgr;
}

// Each benchmark thread runs with an environment of its own, as every
// thread of the library does.
IDD_ENV* threadEnv() {
    thread_local IDD_ENV env;
    thread_local TaxiCache cache;
    if (env.funcs == nullptr) {
        env = *manager()->env();
        cache = TaxiCache{};
        env.taxiCache = &cache;
    }
    return &env;
}

// Each iteration takes four buffers and returns them, like a stage that holds
// a few messages at a time.
void BM_TaxiPool(benchmark::State& state) {
    IDD_ENV* env = threadEnv();
    unsigned short size = (unsigned short)state.range(0);
    IDD_TAXI_BUFFER* held[4];
    for (auto _ : state) {
        for (auto& b : held) {
            b = ddenv::allocTaxiBuffer(env, nullptr, size);
            b->data[0] = 1;
        }
        benchmark::ClobberMemory();
        for (auto& b : held) ddenv::freeTaxiBuffer(env, b);
    }
    state.SetItemsProcessed(state.iterations() * 4);
    manager()->taxiPool().flushCache(env->taxiCache);
}

// The pool itself, without the environment's function table in between.
void BM_TaxiPoolDirect(benchmark::State& state) {
    IDD_ENV* env = threadEnv();
    TaxiPool& pool = manager()->taxiPool();
    unsigned size = (unsigned)state.range(0);
    IDD_TAXI_BUFFER* held[4];
    for (auto _ : state) {
        for (auto& b : held) {
            b = pool.allocBuffer(size, env->taxiCache);
            b->data[0] = 1;
        }
        benchmark::ClobberMemory();
        for (auto& b : held) pool.freeBuffer(b, env->taxiCache);
    }
    state.SetItemsProcessed(state.iterations() * 4);
    pool.flushCache(env->taxiCache);
}

// Producer/consumer: the buffers one thread allocates are freed by the other.
void BM_TaxiPoolHandOver(benchmark::State& state) {
    IDD_ENV* env = threadEnv();
    static std::atomic<IDD_TAXI_BUFFER*> slot{nullptr};
    unsigned short size = (unsigned short)state.range(0);
    for (auto _ : state) {
        IDD_TAXI_BUFFER* mine = ddenv::allocTaxiBuffer(env, nullptr, size);
        IDD_TAXI_BUFFER* theirs = slot.exchange(mine, std::memory_order_acq_rel);
        if (theirs) ddenv::freeTaxiBuffer(env, theirs);
    }
    if (IDD_TAXI_BUFFER* left = slot.exchange(nullptr)) ddenv::freeTaxiBuffer(env, left);
    manager()->taxiPool().flushCache(env->taxiCache);
}
void BM_MallocHandOver(benchmark::State& state) {
    static std::atomic<void*> slot{nullptr};
    size_t size = (size_t)state.range(0) + 232;
    for (auto _ : state) {
        void* mine = malloc(size);
        static_cast<char*>(mine)[0] = 1;
        void* theirs = slot.exchange(mine, std::memory_order_acq_rel);
        free(theirs);
    }
    free(slot.exchange(nullptr));
}

void BM_Malloc(benchmark::State& state) {
    size_t size = (size_t)state.range(0) + 232;  // the same block size as the pool's buffers
    void* held[4];
    for (auto _ : state) {
        for (auto& p : held) {
            p = malloc(size);
            static_cast<char*>(p)[0] = 1;
        }
        benchmark::ClobberMemory();
        for (auto& p : held) free(p);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}

#define SIZES Arg(100)->Arg(1024)->Arg(16384)->Arg(65280)
BENCHMARK(BM_TaxiPool)->SIZES->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Malloc)->SIZES->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_TaxiPoolDirect)->SIZES->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_TaxiPoolHandOver)->Arg(1024)->Threads(2)->UseRealTime();
BENCHMARK(BM_MallocHandOver)->Arg(1024)->Threads(2)->UseRealTime();

void BM_GetClockUS(benchmark::State& state) {
    IDD_ENV* env = manager()->env();
    for (auto _ : state) benchmark::DoNotOptimize(ddenv::getClockUS(env));
}
void BM_RawClockGettime(benchmark::State& state) {
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_GetClockUS)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RawClockGettime)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_mgr) TSRManager_destroy(g_mgr);
    return 0;
}
