// IDN audio messages as the sound sinks read them (the PCM module, the WAV
// writer), and the sample conversion into little-endian stereo frames.
//
// Channel layout tags (16-bit, big-endian, two per 32-bit service
// configuration word): 0x6101 one channel, 0x6102 two channels, 0x0000 void.
// Audio sample chunk (chunk type 0x20): a 4-byte chunk header whose low 24
// bits (big-endian) are the chunk's duration in microseconds, then signed
// 16-bit big-endian samples, one per channel per frame, left before right.
#pragma once

#include <cstdint>

#include "platform/byteorder.h"

class TracePrinter;

enum : uint16_t {
    PCM_TAG_VOID = 0x0000,
    PCM_TAG_MONO = 0x6101,
    PCM_TAG_STEREO = 0x6102,
};

// Result of pcmReadLayout besides the layouts 1 and 2.
enum : int {
    PCM_LAYOUT_MISMATCH = -1,   // an unknown tag, or a second layout tag
    PCM_LAYOUT_NONE = 0,        // only void tags
};

// The channel layout named by wordCount configuration words at words.
inline int pcmReadLayout(const uint8_t* words, unsigned wordCount) {
    int layout = PCM_LAYOUT_NONE;
    for (unsigned i = 0; i < wordCount * 2; i++) {
        uint16_t tag = getBE16(words + 2 * i);
        if (tag == PCM_TAG_VOID) continue;
        if (layout != PCM_LAYOUT_NONE) return PCM_LAYOUT_MISMATCH;
        if (tag == PCM_TAG_MONO)
            layout = 1;
        else if (tag == PCM_TAG_STEREO)
            layout = 2;
        else
            return PCM_LAYOUT_MISMATCH;
    }
    return layout;
}

// A routing configuration's layout applied to a sound sink's channel state
// (configured, layout): the words' layout; without words, two channels for a
// channel not yet configured, and "Audio config: No channel layout" for one
// that is. Logs the "Audio config: ..." lines in tp's frame. False when the
// channel stays unconfigured until the next routing configuration.
bool pcmConfigureLayout(TracePrinter& tp, const uint8_t* words, unsigned wordCount, bool* configured,
                        uint32_t* layout);

// Duration in microseconds of a sample chunk, from its chunk header.
inline uint32_t pcmChunkDurationUS(const uint8_t* chunkHeader) { return getBE32(chunkHeader) & 0x00FFFFFF; }

// Converts frames of big-endian samples in the layout (1 or 2 channels) into
// interleaved little-endian stereo frames (4 bytes each) at out: a mono
// sample goes to both channels, stereo samples are byte-swapped in place.
inline void pcmToStereoLE(const uint8_t* in, uint32_t frames, unsigned layout, uint8_t* out) {
    if (layout == 1) {
        for (uint32_t i = 0; i < frames; i++, in += 2, out += 4) {
            out[0] = in[1];
            out[1] = in[0];
            out[2] = in[1];
            out[3] = in[0];
        }
    } else {
        for (uint32_t i = 0; i < frames; i++, in += 4, out += 4) {
            out[0] = in[1];
            out[1] = in[0];
            out[2] = in[3];
            out[3] = in[2];
        }
    }
}
