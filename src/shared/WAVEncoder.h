// How the WAV reader turns frames of a 48 kHz 16-bit WAV file into IDN-Stream
// channel messages: the encoder table (a trunk's profile and a jack's
// mapping choose the layout of the jack's messages), the sample converters
// and the decoder of effect bytes recorded as a serial signal in one WAV
// channel.
//
// Pure functions over caller-owned memory; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavenc {

enum : unsigned {
    FRAMES_PER_MESSAGE = 192,
    MESSAGE_DURATION_US = 4000,
    MAX_DESCRIPTORS = 10,
    EFFECT_CHANNEL = 6,  // WAV channel (from 1) of the effect signal
};

enum Kind : uint8_t { KIND_WAVE = 1, KIND_EFFECT = 2 };

// Converts count frames (blockAlign bytes apart, 16-bit little-endian
// samples) into big-endian IDN samples at out.
typedef void (*Converter)(const uint8_t* frames, unsigned blockAlign, unsigned count, uint8_t* out);

struct Encoder {
    Kind kind;
    uint8_t serviceMode;
    uint8_t chunkType;
    uint8_t wordCount;  // 32-bit service configuration words
    uint16_t descriptors[MAX_DESCRIPTORS];
    uint8_t sampleBytes;  // per converted frame (wave samples)
    Converter convert;    // wave samples only
};

// The encoder of a profile and a mapping (without regard to case) for a
// file of the given channel count; false for any other combination or too
// few channels (an encoder setup error).
bool lookup(const char* profile, const char* mapping, unsigned channels, Encoder* out);

// The rows of the table, for listings: profile, mapping ("" any or none)
// and the channels each needs (exact: exactly so many).
struct Row {
    const char* profile;
    const char* mapping;
    unsigned channels;
    bool exact;
};
const Row* rows(size_t* count);

// An 8-bit intensity from a 16-bit sample: the magnitude's upper bits, so
// that 0 and -1 give 0, 32767 and -32768 give 255.
// (s >> 15 is 0 or all ones: the complement without a branch.)
inline uint8_t intensity(int16_t s) { return (uint8_t)((s ^ (s >> 15)) >> 7); }

void copyStereo(const uint8_t* frames, unsigned blockAlign, unsigned count, uint8_t* out);
void copyZELT_head(const uint8_t* frames, unsigned blockAlign, unsigned count, uint8_t* out);
void copyZELT_audio(const uint8_t* frames, unsigned blockAlign, unsigned count, uint8_t* out);
void copyR7Test(const uint8_t* frames, unsigned blockAlign, unsigned count, uint8_t* out);

// Effect decoder: one step per frame with the frame's symbol v (the effect
// channel as an unsigned 16-bit value). The state starts at
// EFFECT_SEARCHING; four zero symbols synchronise, 0x00FF or 0x01FF starts
// an effect frame, 0x0100 + b carries the data byte b, and the fourth zero
// after data ends the frame.
enum : uint8_t { EFFECT_SEARCHING = 255, EFFECT_IDLE = 0 };
enum : int { EFFECT_NONE = -1, EFFECT_FRAME_END = 256 };
// A data byte (0 to 255), EFFECT_FRAME_END or EFFECT_NONE.
inline int effectStep(uint8_t* state, uint16_t v) {
    uint8_t d = *state;
    int result = EFFECT_NONE;
    if (d >= 128) {
        if (v != 0)
            d = EFFECT_SEARCHING;
        else
            d = (d > 128 && d < 253) ? (uint8_t)EFFECT_IDLE : (uint8_t)(d - 1);
    } else if (d == EFFECT_IDLE) {
        if (v == 0x00FF || v == 0x01FF)
            d = 1;
        else if (v != 0)
            d = EFFECT_SEARCHING;
    } else if (v >= 256 && v <= 511) {
        result = v - 256;
        d = 1;
    } else if (v != 0) {
        d = EFFECT_SEARCHING;
    } else if (d <= 3 || d >= 127) {
        d++;
    } else {
        result = EFFECT_FRAME_END;
        d = EFFECT_IDLE;
    }
    *state = d;
    return result;
}

}  // namespace wavenc
