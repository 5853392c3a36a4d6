// The audio fork's decoder over arbitrary configuration words, then both
// branch messages over samples of the decoded layout. Byte 0: the word
// count (at most what follows); bytes 1-3: the chunk duration; the words
// follow; the rest fills the samples. Samples and messages sit in blocks of
// exactly their size, so the address checks catch any byte read or written
// outside them; every map entry and the audio field must lie inside the
// sample, and each message must fill exactly the size it announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fltRaylume/AudioForkLayout.h"
#include "platform/byteorder.h"

namespace {
void check(bool condition) {
    if (!condition) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    unsigned count = data[0];
    if (4 + 4u * count > size) count = (unsigned)(size - 4) / 4;
    const uint32_t duration = (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3];
    std::vector<uint8_t> words(data + 4, data + 4 + 4 * count);
    AUDIO_FORK_LAYOUT l;
    if (!buildAudioForkDecoder(words.empty() ? nullptr : words.data(), count, &l)) return 0;
    check(l.mappedCount <= 256 && l.outWordCount <= 256);
    check(l.outWordCount * 2 >= l.mappedCount);
    for (unsigned j = 0; j < l.mappedCount; j++) check(l.map[j] < l.sampleSize);
    check(l.audioWidth == 0 || l.audioOffset + l.audioWidth <= l.sampleSize);
    if (l.sampleSize == 0) return 0;

    const size_t rest = size - 4 - 4 * count;
    const unsigned e = (unsigned)(rest / l.sampleSize);
    if (e == 0) return 0;
    uint8_t* samples = static_cast<uint8_t*>(malloc((size_t)e * l.sampleSize));
    memcpy(samples, data + 4 + 4 * count, (size_t)e * l.sampleSize);
    uint8_t head[8] = {0, 0, 0, 0, 1, 2, 3, 4};
    uint8_t chunkHeader[4];
    putBE32(chunkHeader, duration);
    for (uint8_t flags : {0x00, 0x01, 0x03}) {
        AUDIO_FORK_CHUNK chunk{head + 4, flags, 7, 1, chunkHeader, samples, e};
        const unsigned keep = audioForkLaserCount(e, duration);
        check(keep <= e);
        const size_t laserSize = audioForkLaserSize(l, flags, keep);
        uint8_t* laser = static_cast<uint8_t*>(malloc(laserSize));
        writeAudioForkLaser(l, chunk, keep, laser);
        check(getBE16(laser) == (uint16_t)laserSize);
        free(laser);
        if (l.audioWidth < 2 || duration % 125) continue;
        const unsigned n = audioForkAudioCount(duration);
        if (n == 0 || n > e) continue;
        const size_t audioSize = audioForkAudioSize(flags, n);
        uint8_t* audio = static_cast<uint8_t*>(malloc(audioSize));
        writeAudioForkAudio(l, chunk, n, audio);
        check(getBE16(audio) == (uint16_t)audioSize);
        free(audio);
    }
    free(samples);
    return 0;
}
