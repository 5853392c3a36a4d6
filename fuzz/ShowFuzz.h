// Steps shared by the fuzz targets of the file feeds: the input as a file,
// the taxi pool warmed for the sizes a feed sends, one open and play of the
// feed, and the check that nothing was left behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "platform/memsan.h"
#include "support/ReaderHarness.h"

namespace showfuzz {

// The input in a memory file; the path names it while fd is open.
struct InputFile {
    InputFile(const uint8_t* data, size_t size) {
        fd = memfd_create("show", 0);
        if (fd < 0 || (size && write(fd, data, size) != (ssize_t)size)) abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~InputFile() { close(fd); }
    int fd;
    std::string path;
};

// The accounted blocks once the pool holds 80 blocks of each size (enough
// for a run), taken at the first call.
inline uint64_t baseBlocks(IDD_ENV* env, std::initializer_list<unsigned> sizes) {
    static uint64_t blocks = 0;
    if (blocks) return blocks;
    for (unsigned size : sizes) {
        IDD_TAXI_BUFFER* held[80];
        for (IDD_TAXI_BUFFER*& b : held)
            if (!(b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)size))) abort();
        for (IDD_TAXI_BUFFER* b : held) ddenv::freeTaxiBuffer(env, b);
    }
    MemSanStats s;
    ms_getStats(&s);
    return blocks = s.blocks;
}

// A feed that opened plays from the start and from 1.5 s for playMS each
// and leaves no sink input; one that did not names its fault.
inline void playOrFault(IDD_ENV* env, readerharness::Harness& h, bool opened, uint32_t playMS, const char* target) {
    if (opened) {
        for (uint32_t positionMS : {0u, 1500u}) {
            h.play(positionMS, playMS);
            if (h.counts().liveInputs != 0) {
                fprintf(stderr, "%s: %d sink inputs left after a play\n", target, h.counts().liveInputs);
                abort();
            }
        }
    } else {
        const char* text = env->faultText ? env->faultText->text : nullptr;
        if (!text || !*text || ddenv::getFaultCode(env) >= 0) {
            fprintf(stderr, "%s: refused without a fault text\n", target);
            abort();
        }
    }
    ddenv::resetFault(env, false);
}

// The accounted blocks are back at base.
inline void expectBlocks(uint64_t base) {
    MemSanStats s;
    ms_getStats(&s);
    if (s.blocks != base) {
        fprintf(stderr, "accounted blocks grew: %llu -> %llu\n", (unsigned long long)base, (unsigned long long)s.blocks);
        abort();
    }
}

}  // namespace showfuzz
