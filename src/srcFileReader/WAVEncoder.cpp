/*
 * Turns interleaved 16-bit little-endian WAVE frames into the payload bytes of IDN samples. lookup
 * picks an encoder by profile, mapping and channel count and copies it out; the caller then runs
 * its convert function over a step of frames. The copy functions advance by align, so channels
 * they do not use are passed over.
 */
#include "srcFileReader/WAVEncoder.h"

#include <strings.h>

#include <cstring>

#include "platform/byteorder.h"

namespace wavenc {

namespace {

// Channels count from 1: channel 3 starts at byte 4 of the frame.
inline const uint8_t* sampleAt(const uint8_t* frame, unsigned channel) { return frame + (channel - 1) * 2; }
inline void copy16(uint8_t* out, const uint8_t* frame, unsigned channel) {
    putBE16(out, getLE16(sampleAt(frame, channel)));
}
// Two adjacent channels at once: both samples byte-swapped in one word.
inline void copy16x2(uint8_t* out, const uint8_t* frame, unsigned channel) {
    uint32_t v;
    memcpy(&v, sampleAt(frame, channel), 4);
    // Swaps the bytes within each half, on either host byte order: 34 12 78 56 becomes 12 34 56
    // 78.
    v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    memcpy(out, &v, 4);
}
inline uint8_t intensityOf(const uint8_t* frame, unsigned channel) {
    return intensity((int16_t)getLE16(sampleAt(frame, channel)));
}

const Encoder kAudio = {KIND_WAVE, 0x0C, 0x20, 1, {0x6102, 0x0000}, 4, copyStereo};
// Descriptors are sent as 2 * 4 = 8 words of 16 bits, so a zero fills up the seven. The 7 at the
// end is what copyZELT_head writes per frame and must match it.
const Encoder kZELTHead = {KIND_WAVE, 0x01, 0x01, 4,
                           {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000},
                           7, copyZELT_head};
const Encoder kZELTAudio = {KIND_WAVE, 0x0C, 0x20, 1, {0x6102, 0x0000}, 4, copyZELT_audio};
const Encoder kZELTEffects = {KIND_EFFECT, 0x03, 0x10, 0, {}, 0, nullptr};
const Encoder kR7Test = {KIND_WAVE, 0x01, 0x01, 5,
                         {0x4200, 0x4010, 0x4210, 0x4010, 0x4201, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000},
                         9, copyR7Test};

// lookup tests the names itself and does not consult this table, so a new encoder has to be
// entered in both.
const Row kRows[] = {
    {"audio", "phonic", 2, true},          {"lasershow", "ZELT-head", 5, false},
    {"lasershow", "ZELT-projector", 5, false}, {"lasershow", "ZELT-audio", 8, false},
    {"lasershow", "ZELT-efx", 8, false},   {"r7test", "", 8, false},
};

bool is(const char* text, const char* name) { return strcasecmp(text, name) == 0; }

}  // namespace

const Row* rows(size_t* count) {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

bool lookup(const char* profile, const char* mapping, unsigned channels, Encoder* out) {
    if (!profile) profile = "";
    if (!mapping) mapping = "";
    const Encoder* e = nullptr;
    unsigned need = 8;
    bool exact = false;
    if (is(profile, "") || is(profile, "audio") || is(profile, "audio:continuous")) {
        if (is(mapping, "") || is(mapping, "phonic")) e = &kAudio, need = 2, exact = true;
    } else if (is(profile, "lasershow")) {
        if (is(mapping, "ZELT-head") || is(mapping, "ZELT-projector"))
            e = &kZELTHead, need = 5;
        else if (is(mapping, "ZELT-audio"))
            e = &kZELTAudio;
        else if (is(mapping, "ZELT-efx"))
            e = &kZELTEffects;
    } else if (is(profile, "r7test")) {
        e = &kR7Test;
    }
    // Six channels are enough for ZELT-head, which needs 5 or more, but are refused for audio,
    // which takes exactly 2. On false *out is left untouched.
    if (!e || channels < need || (exact && channels != need)) return false;
    *out = *e;
    return true;
}

void copyStereo(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 4) copy16x2(out, f, 1);
}

void copyZELT_head(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 7) {
        copy16x2(out, f, 1);
        out[4] = intensityOf(f, 3);
        out[5] = intensityOf(f, 4);
        out[6] = intensityOf(f, 5);
    }
}

void copyZELT_audio(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 4) copy16x2(out, f, 7);
}

void copyR7Test(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 9) {
        copy16x2(out, f, 1);
        // Channel 7 goes out ahead of the intensities: 1, 2, 7 with two bytes each, then 3, 4, 5
        // with one, 9 in all.
        copy16(out + 4, f, 7);
        out[6] = intensityOf(f, 3);
        out[7] = intensityOf(f, 4);
        out[8] = intensityOf(f, 5);
    }
}

}  // namespace wavenc
