// Recording throughput: 1 KiB channel messages through an IDN file writer
// module (its queue, the writer thread that writes and flushes each message
// and keeps the anchor and locator up to date, the closing steps), beside a
// plain loop that writes and flushes the same messages with fwrite / fflush
// in the same run. Goal: the writer at least 0.5 times the plain loop's
// bytes per second, and no heap call per message in steady state besides
// the locator's doubling.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Tessara/BasicManager.h"
#include "snkFileWriter/IDNWriterModule.h"
#include "support/ReaderHarness.h"
#include "support/ShowFile.h"

namespace {

constexpr uint32_t kMessages = 20000;
constexpr size_t kPayload = 1024 - 16;

std::string benchPath() { return "/tmp/tsr-bench-rec-" + std::to_string(getpid()) + ".idn"; }

// Laser frames 1 ms apart, stamped far enough back to be due at once.
std::vector<showfile::Bytes> messages(uint32_t t0) {
    std::vector<showfile::Bytes> out;
    for (uint32_t n = 0; n < kMessages; n++) {
        // Header, routing configuration to serviceID 1, chunk header, samples.
        showfile::Bytes m(16 + kPayload, (uint8_t)n);
        showfile::be16(m, 0, (uint32_t)m.size());
        showfile::be16(m, 2, 0xC001);
        showfile::be32(m, 4, t0 + 1000u * n);
        m[8] = 0, m[9] = 0x01, m[10] = 1, m[11] = 1;
        showfile::be32(m, 12, 0);
        out.push_back(m);
    }
    return out;
}

void BM_PlainFwriteFflush(benchmark::State& state) {
    std::vector<showfile::Bytes> ms = messages(0);
    uint64_t bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(benchPath().c_str(), "w+b");
        for (const showfile::Bytes& m : ms) {
            if (fwrite(m.data(), 1, m.size(), f) != m.size() || fflush(f) != 0) abort();
            bytes += m.size();
        }
        fclose(f);
    }
    unlink(benchPath().c_str());
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_PlainFwriteFflush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterThread(benchmark::State& state) {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    IDD_ENV* env = mgr->env();
    uint64_t bytes = 0, heapCalls = 0, count = 0;
    IDD_SETUP_PARAM ds = readerharness::setupOf("rec", nullptr, "");
    IDDHND_SINK_ENTITY entity = fileWriter_driver.createEntity(env, &ds);
    std::string moduleSetup = "path: " + benchPath() + "; title: Bench";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(benchPath().c_str());
        std::vector<showfile::Bytes> ms = messages(ddenv::getClockUS(env) - 100000000u);
        state.ResumeTiming();
        MemSanStats before, after;
        ms_getStats(&before);
        IDD_SETUP_PARAM mset = readerharness::setupOf("take", "IDN", moduleSetup);
        IDDHND_SINK_MODULE mh = fileWriter_driver.createModule(env, entity, &mset);
        IDD_SETUP_PARAM sset = readerharness::setupOf("laser", "lapro", "serviceID: 1");
        IDD_SERVICE* service = mh ? fileWriter_driver.createService(env, mh, &sset) : nullptr;
        if (!service) abort();
        IDNWriterModule* module = static_cast<IDNWriterModule*>(SinkModule::fromHandle(mh));
        for (const showfile::Bytes& m : ms) {
            // A producer a little ahead of the writer, as a live stream is.
            while (module->queuedCount() > 256) std::this_thread::yield();
            IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)m.size());
            while (!b) {
                std::this_thread::yield();  // the pool refills as the writer frees
                b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)m.size());
            }
            memcpy(b->data, m.data(), m.size());
            b->length = (uint16_t)m.size();
            module->input(env, b);
            bytes += m.size();
        }
        while (module->queuedCount() > 0) std::this_thread::yield();
        service->funcs->abandon(service, env);
        fileWriter_driver.abandonModule(env, mh);  // writes the rest and closes the file
        ms_getStats(&after);
        heapCalls += after.heapCalls - before.heapCalls;
        count += kMessages;
    }
    fileWriter_driver.destroyEntity(env, entity);
    TSRManager_destroy(mgr);
    unlink(benchPath().c_str());
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["heapCalls/msg"] = count ? (double)heapCalls / (double)count : 0.0;
}
BENCHMARK(BM_WriterThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
