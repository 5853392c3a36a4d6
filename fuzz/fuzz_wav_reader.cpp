// WAV files from arbitrary bytes: the RIFF/WAVE parser over the bytes in
// memory, the effect decoder over them as a stream of 16-bit symbols, and
// the whole file played through the "WAV" feed of a reader driver (every
// profile and mapping) from 0 and from 1.5 s into counting sink inputs. No
// input may crash, leave an input or a block behind, or fail without a
// fault text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "platform/byteorder.h"
#include "shared/WAVEncoder.h"
#include "shared/WAVFormat.h"
#include "ShowFuzz.h"

namespace {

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
    uint64_t base = showfuzz::baseBlocks(env, {200u, 1500u, 3000u});
    checkParser(data, size);
    checkEffectDecoder(data, size);

    showfuzz::InputFile file(data, size);
    {
        readerharness::Harness h(env);
        showfuzz::playOrFault(env, h, h.openWAV(file.path), 2000, "fuzz_wav_reader");
    }
    showfuzz::expectBlocks(base);
    return 0;
}
