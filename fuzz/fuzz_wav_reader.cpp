// WAV files from arbitrary bytes: the RIFF/WAVE parser over the bytes in
// memory, the effect decoder over them as a stream of 16-bit symbols, and
// the whole file played through the "WAV" feed of a reader driver (every
// profile and mapping) from 0 and from 1.5 s into counting sink inputs. No
// input may crash, leave an input or a block behind, or fail without a
// fault text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "platform/byteorder.h"
#include "shared/WAVFormat.h"
#include "srcFileReader/WAVEncoder.h"
#include "support/ReaderHarness.h"

namespace {

uint64_t baseBlocks(IDD_ENV* env) {
    static uint64_t blocks = 0;
    if (blocks) return blocks;
    // Blocks of every message size the reader sends, enough for a run.
    for (unsigned size : {200u, 1500u, 3000u}) {
        IDD_TAXI_BUFFER* held[80];
        for (IDD_TAXI_BUFFER*& b : held)
            if (!(b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)size))) abort();
        for (IDD_TAXI_BUFFER* b : held) ddenv::freeTaxiBuffer(env, b);
    }
    MemSanStats s;
    ms_getStats(&s);
    return blocks = s.blocks;
}

void checkParser(const uint8_t* data, size_t size) {
    wavfile::MemoryStream stream(data, size);
    wavfile::Image image;
    wavfile::ErrorText err;
    if (wavfile::parse(stream, "fuzz.wav", &image, &err)) {
        if (image.samplesPerSec != 48000 || image.blockAlign != 2u * image.channels || image.channels == 0 ||
            image.dataFP > (int64_t)size) {
            fprintf(stderr, "fuzz_wav_reader: accepted a format the reader cannot play\n");
            abort();
        }
    } else if (!err.text[0]) {
        fprintf(stderr, "fuzz_wav_reader: refused without a fault text\n");
        abort();
    }
}

void checkEffectDecoder(const uint8_t* data, size_t size) {
    uint8_t state = wavenc::EFFECT_SEARCHING;
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint16_t v = getLE16(data + i);
        int r = wavenc::effectStep(&state, v);
        // A byte is its symbol's low bits; a frame ends on a zero symbol.
        if (r >= 0 && r < 256 && (v < 256 || v > 511 || r != v - 256)) abort();
        if (r == wavenc::EFFECT_FRAME_END && (v != 0 || state != wavenc::EFFECT_IDLE)) abort();
        if (r != wavenc::EFFECT_NONE && r != wavenc::EFFECT_FRAME_END && (r < 0 || r > 255)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IDD_ENV* env = fuzzenv::get().env;
    uint64_t base = baseBlocks(env);
    checkParser(data, size);
    checkEffectDecoder(data, size);

    int fd = memfd_create("show.wav", 0);
    if (fd < 0 || (size && write(fd, data, size) != (ssize_t)size)) abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        readerharness::Harness h(env);
        if (h.openWAV(path)) {
            for (uint32_t positionMS : {0u, 1500u}) {
                h.play(positionMS, 2000);
                if (h.counts().liveInputs != 0) {
                    fprintf(stderr, "fuzz_wav_reader: %d sink inputs left after a play\n", h.counts().liveInputs);
                    abort();
                }
            }
        } else {
            const char* text = env->faultText ? env->faultText->text : nullptr;
            if (!text || !*text || ddenv::getFaultCode(env) >= 0) {
                fprintf(stderr, "fuzz_wav_reader: refused without a fault text\n");
                abort();
            }
        }
        ddenv::resetFault(env, false);
    }
    close(fd);
    MemSanStats s;
    ms_getStats(&s);
    if (s.blocks != base) {
        fprintf(stderr, "accounted blocks grew: %llu -> %llu\n", (unsigned long long)base, (unsigned long long)s.blocks);
        abort();
    }
    return 0;
}
