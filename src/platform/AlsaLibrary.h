// What the ALSA back ends (AudioPlayback_alsa.cpp, AudioCapture_alsa.cpp)
// share: the C interface's types as ALSA defines them (opaque handles, enums
// as int, frame counts as long) and the run-time loading of
// "libasound.so.2". Linux only; include it from ALSA files alone.
#pragma once

#include <cstddef>

#include "platform/trace.h"

namespace alsa {

struct snd_pcm_t;
struct snd_pcm_hw_params_t;
struct snd_pcm_sw_params_t;
struct snd_output_t;
typedef unsigned long snd_pcm_uframes_t;
typedef long snd_pcm_sframes_t;

enum : int {
    SND_PCM_STREAM_PLAYBACK = 0,
    SND_PCM_STREAM_CAPTURE = 1,
    SND_PCM_ACCESS_RW_INTERLEAVED = 3,
    SND_PCM_FORMAT_S16_LE = 2,
};
enum : int {
    SND_PCM_STATE_OPEN = 0,
    SND_PCM_STATE_SETUP = 1,
    SND_PCM_STATE_PREPARED = 2,
    SND_PCM_STATE_RUNNING = 3,
    SND_PCM_STATE_XRUN = 4,
    SND_PCM_STATE_SUSPENDED = 7,
};

extern const char* const kLibraryName;

// Opens the library and fills slots[i] with the address of symbols[i], in
// order. 0 with *library set, or -1 with "Failed to load library %s,
// error=%s" or "Failed to resolve symbol %s, error=%s" raised in tp's frame
// (the slots then all null, *library null).
//
// The library stays mapped once loaded: libasound keeps a process-wide
// configuration cache that only it can reach, and unloading it would strand
// that cache (and free it under another device's open). Owners drop their
// handle without closing it.
int loadLibrary(TracePrinter& tp, const char* const* symbols, size_t count, void** slots, void** library);

}  // namespace alsa
