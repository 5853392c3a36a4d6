// Small helpers of the Windows audio session back ends (the *_wasapi.cpp
// files): component object release, reference-time display and the 16-bit
// PCM format they open devices with. Include after <windows.h>.
#pragma once

#include <audioclient.h>

#include <cstdint>

namespace wasapi {

// Reference times count 100 ns.
constexpr uint64_t kRefTimePerSecond = 10000000;

template <class T>
void releaseCom(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Milliseconds with three decimals of a reference time: whole and fraction.
inline unsigned refMS(int64_t t) { return (unsigned)(t / 10000); }
inline unsigned refFrac(int64_t t) { return (unsigned)((t / 10) % 1000); }

// Interleaved signed 16-bit samples of channels at rate.
inline WAVEFORMATEX pcm16Format(unsigned channels, unsigned rate) {
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = (WORD)channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = (WORD)(channels * 2);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

}  // namespace wasapi
