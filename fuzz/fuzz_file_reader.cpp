// Plays whole IDN stream files through the "IDN" feed of a reader driver:
// the input is the file. It is opened (every structural check), played from
// 0 and from 1.5 s to its end through the fetch path into counting sink
// inputs, and closed. No input may crash, leave an input or a block behind,
// or fail without a fault text.
#include <cstdint>

#include "FuzzEnv.h"
#include "ShowFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IDD_ENV* env = fuzzenv::get().env;
    // Every size class, enough for the most a run holds at once (a muted
    // anchor's close messages on every channel).
    uint64_t base = showfuzz::baseBlocks(env, {200u, 1500u, 3000u, 7000u, 15000u, 30000u, 65000u});
    showfuzz::InputFile file(data, size);
    {
        readerharness::Harness h(env);
        showfuzz::playOrFault(env, h, h.open(file.path), 100000, "fuzz_file_reader");
    }
    showfuzz::expectBlocks(base);
    return 0;
}
