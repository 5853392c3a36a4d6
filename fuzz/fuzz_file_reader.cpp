// Plays whole IDN stream files through the "IDN" feed of a reader driver:
// the input is the file. It is opened (every structural check), played from
// 0 and from 1.5 s to its end through the fetch path into counting sink
// inputs, and closed. No input may crash, leave an input or a block behind,
// or fail without a fault text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Tessara/BasicManager.h"
#include "support/ReaderHarness.h"

namespace {

class FormattingWriter : public LogWriter {
public:
    void writeLog(uint32_t, uint8_t, const char* text) override {
        if (!text) abort();
    }
};

IDD_ENV* g_env = nullptr;
FormattingWriter g_writer;
uint64_t g_baseBlocks = 0;

void setUp() {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    if (!mgr) abort();
    g_env = mgr->env();
    g_env->logWriter = &g_writer;
    g_env->config = (g_env->config & ~0xFFu) | 26u;  // every line formatted
    // Blocks of every size class through the pool, enough for the most a
    // run holds at once (a muted anchor's close messages on every channel).
    for (unsigned size : {200u, 1500u, 3000u, 7000u, 15000u, 30000u, 65000u}) {
        IDD_TAXI_BUFFER* held[80];
        for (IDD_TAXI_BUFFER*& b : held)
            if (!(b = ddenv::allocTaxiBuffer(g_env, nullptr, (unsigned short)size))) abort();
        for (IDD_TAXI_BUFFER* b : held) ddenv::freeTaxiBuffer(g_env, b);
    }
    MemSanStats s;
    ms_getStats(&s);
    g_baseBlocks = s.blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_env) setUp();
    int fd = memfd_create("show", 0);
    if (fd < 0 || (size && write(fd, data, size) != (ssize_t)size)) abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        readerharness::Harness h(g_env);
        if (h.open(path)) {
            for (uint32_t positionMS : {0u, 1500u}) {
                h.play(positionMS, 100000);
                if (h.counts().liveInputs != 0) {
                    fprintf(stderr, "fuzz_file_reader: %d sink inputs left after a play\n", h.counts().liveInputs);
                    abort();
                }
            }
        } else {
            const char* text = g_env->faultText ? g_env->faultText->text : nullptr;
            if (!text || !*text || ddenv::getFaultCode(g_env) >= 0) {
                fprintf(stderr, "fuzz_file_reader: refused without a fault text\n");
                abort();
            }
        }
        ddenv::resetFault(g_env, false);
    }
    close(fd);
    MemSanStats s;
    ms_getStats(&s);
    if (s.blocks != g_baseBlocks) {
        fprintf(stderr, "accounted blocks grew: %llu -> %llu\n", (unsigned long long)g_baseBlocks,
                (unsigned long long)s.blocks);
        abort();
    }
    return 0;
}
