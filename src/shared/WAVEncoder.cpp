#include "shared/WAVEncoder.h"

#include <strings.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/byteorder.h"

namespace wavenc {

namespace {

inline const uint8_t* sampleAt(const uint8_t* frame, unsigned channel) { return frame + (channel - 1) * 2; }
inline void copy16(uint8_t* out, const uint8_t* frame, unsigned channel) {
    putBE16(out, getLE16(sampleAt(frame, channel)));
}
// Two adjacent channels at once: both samples byte-swapped in one word.
inline void copy16x2(uint8_t* out, const uint8_t* frame, unsigned channel) {
    uint32_t v;
    memcpy(&v, sampleAt(frame, channel), 4);
    v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    memcpy(out, &v, 4);
}
inline uint8_t intensityOf(const uint8_t* frame, unsigned channel) {
    return intensity((int16_t)getLE16(sampleAt(frame, channel)));
}

const Encoder kAudio = {KIND_WAVE, 0x0C, 0x20, 1, {0x6102, 0x0000}, 4, copyStereo};
const Encoder kZELTHead = {KIND_WAVE, 0x01, 0x01, 4,
                           {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000},
                           7, copyZELT_head};
const Encoder kZELTAudio = {KIND_WAVE, 0x0C, 0x20, 1, {0x6102, 0x0000}, 4, copyZELT_audio};
const Encoder kZELTEffects = {KIND_EFFECT, 0x03, 0x10, 0, {}, 0, nullptr};
const Encoder kR7Test = {KIND_WAVE, 0x01, 0x01, 5,
                         {0x4200, 0x4010, 0x4210, 0x4010, 0x4201, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000},
                         9, copyR7Test};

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
    if (!e || channels < need || (exact && channels != need)) return false;
    *out = *e;
    return true;
}

// The converters run once per message over 192 frames. Each has a scalar
// loop for any frame size and, where SSE2 is there (every x86-64), a loop
// over four frames at a time; the common frame sizes get their own copies
// with the stride fixed at compile time. WAV samples are little-endian, as
// are the vector lanes, so a lane holds a sample as it is.

namespace {

// Both samples of channel and channel + 1, byte-swapped: one 32-bit word
// per frame.
void scalarPair(const uint8_t* f, unsigned align, unsigned count, unsigned channel, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 4) copy16x2(out, f, channel);
}

void scalarHead(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 7) {
        copy16x2(out, f, 1);
        out[4] = intensityOf(f, 3);
        out[5] = intensityOf(f, 4);
        out[6] = intensityOf(f, 5);
    }
}

#if defined(__SSE2__)

inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline __m128i swapBytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }
// intensity() in every 16-bit lane (the result in the lane's low byte).
inline __m128i intensities(__m128i v) { return _mm_srli_epi16(_mm_xor_si128(v, _mm_srai_epi16(v, 15)), 7); }

// Stride: the frame size, or 0 for the run-time align.
template <unsigned Stride>
void pairSSE2(const uint8_t* f, unsigned align, unsigned count, unsigned channel, uint8_t* out) {
    const size_t a = Stride ? Stride : align;
    const uint8_t* s = f + (channel - 1) * 2;
    unsigned i = 0;
    for (; i + 4 <= count; i += 4, s += 4 * a, out += 16) {
        __m128i v = _mm_set_epi32((int)load32(s + 3 * a), (int)load32(s + 2 * a), (int)load32(s + a), (int)load32(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), swapBytes16(v));
    }
    scalarPair(f + i * a, (unsigned)a, count - i, channel, out);
}

// Four frames per round: X and Y byte-swapped, the intensities of channels
// 3 to 5 packed behind them, eight bytes stored per frame where seven
// belong to it (the next frame's store covers the eighth). The last frame
// is left to the scalar loop, so nothing is written beyond 7 * count bytes
// and no 16-byte load reaches beyond count frames of 8 bytes or more.
template <unsigned Stride>
void headSSE2(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    const size_t a = Stride ? Stride : align;
    unsigned i = 0;
    if (a >= 8) {
        for (; i + 4 < count; i += 4, f += 4 * a, out += 28) {
            __m128i fa = load128(f), fb = load128(f + a), fc = load128(f + 2 * a), fd = load128(f + 3 * a);
            __m128i lo0 = _mm_unpacklo_epi32(fa, fb), lo1 = _mm_unpacklo_epi32(fc, fd);  // [a0 b0 a1 b1]
            __m128i hi0 = _mm_unpackhi_epi32(fa, fb), hi1 = _mm_unpackhi_epi32(fc, fd);  // [a2 b2 a3 b3]
            __m128i xy = swapBytes16(_mm_unpacklo_epi64(lo0, lo1));                      // channels 1, 2
            __m128i c34 = intensities(_mm_unpackhi_epi64(lo0, lo1));                     // channels 3, 4
            __m128i c56 = intensities(_mm_unpacklo_epi64(hi0, hi1));                     // channels 5, 6
            __m128i p = _mm_packus_epi16(c34, c56);                // words: a34 b34 c34 d34 a56 b56 c56 d56
            __m128i in = _mm_unpacklo_epi16(p, _mm_srli_si128(p, 8));  // a34 a56 b34 b56 ...
            __m128i ab = _mm_unpacklo_epi32(xy, in), cd = _mm_unpackhi_epi32(xy, in);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), ab);
            _mm_storeh_pi(reinterpret_cast<__m64*>(out + 7), _mm_castsi128_ps(ab));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 14), cd);
            _mm_storeh_pi(reinterpret_cast<__m64*>(out + 21), _mm_castsi128_ps(cd));
        }
    }
    scalarHead(f, (unsigned)a, count - i, out);
}

void pair(const uint8_t* f, unsigned align, unsigned count, unsigned channel, uint8_t* out) {
    if (align == 16)
        pairSSE2<16>(f, align, count, channel, out);
    else if (align == 4)
        pairSSE2<4>(f, align, count, channel, out);
    else
        pairSSE2<0>(f, align, count, channel, out);
}

void head(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    if (align == 16)
        headSSE2<16>(f, align, count, out);
    else
        headSSE2<0>(f, align, count, out);
}

#else

void pair(const uint8_t* f, unsigned align, unsigned count, unsigned channel, uint8_t* out) {
    scalarPair(f, align, count, channel, out);
}
void head(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) { scalarHead(f, align, count, out); }

#endif

}  // namespace

void copyStereo(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) { pair(f, align, count, 1, out); }

void copyZELT_head(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) { head(f, align, count, out); }

void copyZELT_audio(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) { pair(f, align, count, 7, out); }

void copyR7Test(const uint8_t* f, unsigned align, unsigned count, uint8_t* out) {
    for (unsigned i = 0; i < count; i++, f += align, out += 9) {
        copy16x2(out, f, 1);
        copy16(out + 4, f, 7);
        out[6] = intensityOf(f, 3);
        out[7] = intensityOf(f, 4);
        out[8] = intensityOf(f, 5);
    }
}

}  // namespace wavenc
