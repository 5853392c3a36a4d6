// Recording throughput: channel messages through a writer module (its
// queue, the writer thread that writes and flushes each message, the closing
// steps), beside a plain loop that writes and flushes the same bytes with
// fwrite / fflush in the same run:
// - the IDN file writer with 1 KiB messages (it also keeps the anchor and
//   locator up to date); goal: at least 0.5 times the plain loop's bytes per
//   second, and no heap call per message in steady state besides the
//   locator's doubling;
// - the WAV writer with 5 ms stereo audio messages (240 frames, 960 bytes of
//   samples; it converts them to little-endian and rewrites the header
//   sizes after each).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Tessara/BasicManager.h"
#include "snkFileWriter/IDNWriterModule.h"
#include "snkFileWriter/WAVWriterModule.h"
#include "support/ReaderHarness.h"
#include "support/ShowFile.h"

namespace {

constexpr uint32_t kMessages = 20000;
constexpr size_t kPayload = 1024 - 16;

std::string benchPath() { return "/tmp/tsr-bench-rec-" + std::to_string(getpid()) + ".idn"; }

constexpr uint32_t kAudioFrames = 240;

// Stereo audio chunks of 5 ms, stamped far enough back to be due at once;
// the first routes the channel with the stereo layout tag.
std::vector<showfile::Bytes> audioMessages(uint32_t t0) {
    std::vector<showfile::Bytes> out;
    for (uint32_t n = 0; n < kMessages; n++) {
        size_t at = n == 0 ? 16 : 8;
        showfile::Bytes m(at + 4 + kAudioFrames * 4, (uint8_t)(n * 3));
        showfile::be16(m, 0, (uint32_t)m.size());
        showfile::be16(m, 2, n == 0 ? 0xC020 : 0x8020);
        showfile::be32(m, 4, t0 + 5000u * n);
        if (n == 0) {
            m[8] = 1, m[9] = 0x01, m[10] = 1, m[11] = 12;
            showfile::be32(m, 12, 0x61020000u);
        }
        showfile::be32(m, at, 5000);
        out.push_back(m);
    }
    return out;
}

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

// One module of the style per iteration, fed the messages by a producer
// that stays a little ahead of the writer, as a live stream does. Counts
// the bytes the file gets (bytesOf) and the heap calls per message.
template <typename Module>
void recordThrough(benchmark::State& state, const char* style, const char* serviceStyle, const char* serviceSetup,
                   std::vector<showfile::Bytes> (*make)(uint32_t), size_t (*bytesOf)(const showfile::Bytes&)) {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    IDD_ENV* env = mgr->env();
    uint64_t bytes = 0, heapCalls = 0, count = 0;
    IDD_SETUP_PARAM ds = setupOf("rec");
    IDDHND_SINK_ENTITY entity = fileWriter_driver.createEntity(env, &ds);
    std::string moduleSetup = "path: " + benchPath() + (strcmp(style, "IDN") == 0 ? "; title: Bench" : "");
    for (auto _ : state) {
        state.PauseTiming();
        unlink(benchPath().c_str());
        std::vector<showfile::Bytes> ms = make(ddenv::getClockUS(env) - 200000000u);
        state.ResumeTiming();
        MemSanStats before, after;
        ms_getStats(&before);
        IDD_SETUP_PARAM mset = setupOf("take", moduleSetup, style);
        IDDHND_SINK_MODULE mh = fileWriter_driver.createModule(env, entity, &mset);
        IDD_SETUP_PARAM sset = setupOf("sink", serviceSetup, serviceStyle);
        IDD_SERVICE* service = mh ? fileWriter_driver.createService(env, mh, &sset) : nullptr;
        if (!service) abort();
        Module* module = static_cast<Module*>(SinkModule::fromHandle(mh));
        for (const showfile::Bytes& m : ms) {
            while (module->queuedCount() > 256) std::this_thread::yield();
            IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)m.size());
            while (!b) {
                std::this_thread::yield();  // the pool refills as the writer frees
                b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)m.size());
            }
            memcpy(b->data, m.data(), m.size());
            b->length = (uint16_t)m.size();
            module->input(env, b);
            bytes += bytesOf(m);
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

size_t wholeMessage(const showfile::Bytes& m) { return m.size(); }
size_t audioSamples(const showfile::Bytes&) { return kAudioFrames * 4; }

void BM_WriterThread(benchmark::State& state) {
    recordThrough<IDNWriterModule>(state, "IDN", "lapro", "serviceID: 1", messages, wholeMessage);
}
BENCHMARK(BM_WriterThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The samples of the audio messages, written and flushed chunk by chunk.
void BM_PlainFwriteFflushAudio(benchmark::State& state) {
    std::vector<showfile::Bytes> ms = audioMessages(0);
    uint64_t bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(benchPath().c_str(), "w+b");
        for (const showfile::Bytes& m : ms) {
            size_t n = kAudioFrames * 4;
            if (fwrite(m.data() + m.size() - n, 1, n, f) != n || fflush(f) != 0) abort();
            bytes += n;
        }
        fclose(f);
    }
    unlink(benchPath().c_str());
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_PlainFwriteFflushAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WAVWriterThread(benchmark::State& state) {
    recordThrough<WAVWriterModule>(state, "WAV", "audio", "", audioMessages, audioSamples);
}
BENCHMARK(BM_WAVWriterThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
