// The audio fork's sample codec: which bytes of a laser sample with an audio
// field go on in the laser stream, and the two branch messages built from
// one received sample chunk.
//
// The decoder walks the channel's configuration tags (two per 32-bit word,
// big-endian, first in the high half): X and Y go on with all their
// precision bytes, the wavelengths of red (619 nm and above), green
// (513-551) and blue (453-473) with their first byte, optional bytes (0x410p)
// as they are; the audio field (0x4201 with its precision bytes), other
// colours, void bytes and 0x5C1p fields only take room in the sample.
#pragma once

#include <cstddef>
#include <cstdint>

struct AUDIO_FORK_LAYOUT {
    uint16_t sampleSize;    // bytes per received sample
    uint16_t mappedCount;   // bytes per laser branch sample (at most 256)
    uint8_t map[256];       // byte j of a laser sample = received byte map[j]
    uint16_t outWordCount;  // configuration words of the laser branch
    uint16_t outTags[512];  // its tags (outWordCount x 2)
    uint16_t audioOffset;
    uint16_t audioWidth;    // 0: no audio field
};

// Decodes wordCount configuration words (message byte order) into layout.
// false when the tags do not describe a sample the fork can split (the
// layout is then not usable).
bool buildAudioForkDecoder(const uint8_t* words, unsigned wordCount, AUDIO_FORK_LAYOUT* layout);

// What both branch messages take over from the received one.
struct AUDIO_FORK_CHUNK {
    const uint8_t* timestamp;    // the received four bytes
    uint8_t configFlags;         // 0: no configuration header
    uint8_t serviceID;           // the laser branch's configuration
    uint8_t serviceMode;
    const uint8_t* chunkHeader;  // the received four bytes
    const uint8_t* samples;      // whole samples of the layout
    unsigned sampleCount;        // at least as many as a branch takes
};

// Laser branch: the samples to keep of count received ones at a chunk
// duration of durationUS (half of them at laser rates), their message size,
// and the message written into out (size bytes).
unsigned audioForkLaserCount(unsigned count, uint32_t durationUS);
size_t audioForkLaserSize(const AUDIO_FORK_LAYOUT& layout, uint8_t configFlags, unsigned keep);
void writeAudioForkLaser(const AUDIO_FORK_LAYOUT& layout, const AUDIO_FORK_CHUNK& chunk, unsigned keep,
                         uint8_t* out);

// Audio branch: 48 kHz mono samples for a chunk of durationUS (a multiple of
// 125 µs), their message size, and the message written into out. The layout
// needs an audio field of at least two bytes.
unsigned audioForkAudioCount(uint32_t durationUS);
size_t audioForkAudioSize(uint8_t configFlags, unsigned count);
void writeAudioForkAudio(const AUDIO_FORK_LAYOUT& layout, const AUDIO_FORK_CHUNK& chunk, unsigned count,
                         uint8_t* out);
