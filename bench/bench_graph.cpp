// Notification heaps beside a mutex-guarded queue of strings, and patch
// fan-out per buffer for 1, 2 and 4 services beside handing the buffer to
// one input directly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Tessara/ObjectProxy.h"
#include "Tessara/Patch.h"
#include "Tessara/StreamManager.h"

namespace {

StreamManager* g_mgr = nullptr;
StreamManager* manager() {
    if (!g_mgr) g_mgr = static_cast<StreamManager*>(TSRManager_create(0));
    return g_mgr;
}

const char kText[] = "{\"jsonrpc\":\"2.0\",\"method\":\"stats\",\"params\":{\"info\":\"feed\",\"headTime\":1.234}}";

// Post 64 texts to a host receiver, then dispatch what is due: the entries
// of the round before (entries stamped at the dispatcher's now wait for the
// clock to move on, which it has by the next round).
void BM_PickupHeapPostAndDispatch(benchmark::State& state) {
    StreamManager* mgr = manager();
    IDD_ENV* env = mgr->env();
    size_t delivered = 0;
    auto count = [](void* ctx, unsigned, void*, short) { ++*static_cast<size_t*>(ctx); };
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) ddenv::remotePost(env, 0x8001, 0, kText, -1);
        while (mgr->runDispatch(count, &delivered)) {
        }
    }
    state.SetItemsProcessed((int64_t)delivered);
    // The last round, outside the timing.
    const uint32_t t = ddenv::getClockUS(env);
    while (ddenv::getClockUS(env) == t) {
    }
    while (mgr->runDispatch(count, &delivered)) {
    }
}
BENCHMARK(BM_PickupHeapPostAndDispatch);

void BM_MutexStringQueue(benchmark::State& state) {
    std::mutex lock;
    std::deque<std::string> queue;
    size_t delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) {
            std::lock_guard<std::mutex> g(lock);
            queue.emplace_back(kText);
        }
        for (;;) {
            std::string s;
            {
                std::lock_guard<std::mutex> g(lock);
                if (queue.empty()) break;
                s = std::move(queue.front());
                queue.pop_front();
            }
            benchmark::DoNotOptimize(s.data());
            delivered++;
        }
    }
    state.SetItemsProcessed((int64_t)delivered);
}
BENCHMARK(BM_MutexStringQueue);

// The same queue with each entry stamped from the monotonic clock, as a
// time-ordered merge needs: what the stamp alone costs on this machine.
void BM_MutexStampedStringQueue(benchmark::State& state) {
    std::mutex lock;
    std::deque<std::pair<uint64_t, std::string>> queue;
    size_t delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t stamp = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
            std::lock_guard<std::mutex> g(lock);
            queue.emplace_back(stamp, kText);
        }
        for (;;) {
            std::pair<uint64_t, std::string> e;
            {
                std::lock_guard<std::mutex> g(lock);
                if (queue.empty()) break;
                e = std::move(queue.front());
                queue.pop_front();
            }
            benchmark::DoNotOptimize(e.second.data());
            delivered++;
        }
    }
    state.SetItemsProcessed((int64_t)delivered);
}
BENCHMARK(BM_MutexStampedStringQueue);

// A service whose inputs free what they get.
struct NullService {
    IDD_SERVICE iface;
};
const IDD_INPUT_FUNC_TABLE kNullInput = {
    nullptr,
    nullptr,
    [](IDD_INPUT*) { return 0x100; },
    [](IDD_INPUT*) { return "null"; },
    nullptr,
    [](IDD_INPUT*, IDD_ENV*) {},
    [](IDD_INPUT*, IDD_ENV*, uint32_t, uint16_t s) { return s; },
    [](IDD_INPUT*, IDD_ENV* env, IDD_TAXI_BUFFER* b) { ddenv::freeTaxiBuffer(env, b); },
    [](IDD_INPUT*, IDD_ENV*) { return 0u; },
};
IDD_INPUT g_nullInput{&kNullInput};
const IDD_SERVICE_FUNC_TABLE kNullService = {
    nullptr, nullptr, [](IDD_SERVICE*) { return 0x100; }, [](IDD_SERVICE*) { return "null"; },
    [](IDD_SERVICE*, IDD_ENV*) {}, nullptr, [](IDD_SERVICE*, IDD_ENV*, IDD_CLOCK_DOMAIN*) { return &g_nullInput; }};
NullService g_service{{&kNullService}};

void BM_PatchFanOut(benchmark::State& state) {
    IDD_ENV* env = manager()->env();
    Patch patch;
    std::vector<ServiceProxy*> proxies;
    for (int i = 0; i < state.range(0); i++) {
        proxies.push_back(new ServiceProxy(&g_service.iface));
        patch.addService(0, proxies.back());
    }
    IDD_INPUT* in = patch.requestInput(env, nullptr, 0);
    for (auto _ : state) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, 600);
        b->data[0] = 1;
        idd::process(in, env, b);
    }
    idd::abandon(in, env);
    patch.removeServices();
    for (ServiceProxy* p : proxies) {
        p->fini(env);
        delete p;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PatchFanOut)->Arg(1)->Arg(2)->Arg(4);

void BM_DirectInput(benchmark::State& state) {
    IDD_ENV* env = manager()->env();
    for (auto _ : state) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, 600);
        b->data[0] = 1;
        idd::process(&g_nullInput, env, b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectInput);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_mgr) TSRManager_destroy(g_mgr);
    return 0;
}
