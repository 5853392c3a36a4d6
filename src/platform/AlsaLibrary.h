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

// Every function either direction uses, in the order in which both resolve
// them (each skips those it does not need): a missing one is named in that
// order.
struct Funcs {
    int (*pcm_open)(snd_pcm_t** pcm, const char* name, int stream, int mode);
    int (*pcm_close)(snd_pcm_t* pcm);
    int (*pcm_prepare)(snd_pcm_t* pcm);
    int (*pcm_start)(snd_pcm_t* pcm);
    int (*pcm_drop)(snd_pcm_t* pcm);  // playback
    int (*pcm_state)(snd_pcm_t* pcm);
    snd_pcm_sframes_t (*pcm_readi)(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size);  // capture
    int (*pcm_avail_delay)(snd_pcm_t* pcm, snd_pcm_sframes_t* avail, snd_pcm_sframes_t* delay);  // playback
    snd_pcm_sframes_t (*pcm_writei)(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);  // playback
    int (*hw_params)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    int (*hw_params_any)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    size_t (*hw_params_sizeof)();
    int (*hw_params_set_access)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, int access);
    int (*hw_params_set_format)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, int format);
    int (*hw_params_set_channels)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned channels);
    int (*hw_params_set_rate)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned rate, int dir);
    int (*hw_params_get_period_size)(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames, int* dir);
    // capture
    int (*hw_params_set_period_size)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_uframes_t frames, int dir);
    // playback
    int (*hw_params_set_period_size_near)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames,
                                          int* dir);
    int (*hw_params_get_periods)(const snd_pcm_hw_params_t* params, unsigned* periods, int* dir);
    int (*hw_params_test_buffer_time)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned us, int dir);  // playback
    int (*hw_params_get_buffer_size)(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames);
    int (*hw_params_dump)(snd_pcm_hw_params_t* params, snd_output_t* out);
    // playback
    int (*sw_params)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);
    int (*sw_params_current)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);
    size_t (*sw_params_sizeof)();
    int (*sw_params_get_boundary)(const snd_pcm_sw_params_t* params, snd_pcm_uframes_t* boundary);
    int (*sw_params_set_start_threshold)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t frames);
    const char* (*strerror)(int code);
    int (*output_buffer_open)(snd_output_t** out);
    size_t (*output_buffer_string)(snd_output_t* out, char** text);
    int (*output_close)(snd_output_t* out);
};

enum Direction : unsigned { CAPTURE = 1, PLAYBACK = 2 };

// Opens the library and resolves, in slot order, the functions the
// direction needs; the others stay null. 0 with *library set, or -1 with
// "Failed to load library %s, error=%s" or "Failed to resolve symbol %s,
// error=%s" (the first missing function, the loader's text) raised in tp's
// frame (all slots then null, *library null).
//
// The library stays mapped once loaded: libasound keeps a process-wide
// configuration cache that only it can reach, and unloading it would strand
// that cache (and free it under another device's open). Owners drop their
// handle without closing it.
int loadLibrary(TracePrinter& tp, Direction direction, Funcs* funcs, void** library);

// What a back end asks of the device's hardware, and what it got.
struct HwRequest {
    const char* ident;       // log identity
    const char* device;      // device name, for the log
    const char* dumpFormat;  // debug line of the defaults: ident, device, then the dump (length, text)
    unsigned channels;
    unsigned rate;
    snd_pcm_uframes_t period;  // frames per period
    bool nearPeriod;           // the device may pick the period nearest to it
    bool rcTextOnly;           // faults print "rc=<text>", else "rc=<code>(<text>)"
};
struct HwGranted {
    snd_pcm_uframes_t period;
    unsigned periods;
    snd_pcm_uframes_t buffer;
};

// An ALSA result for a fault text: "<code>(<text>)", or the text alone.
struct ResultText {
    char text[128];
    ResultText(const Funcs& f, int rc, bool textOnly);
};

// Sets interleaved signed 16-bit little-endian frames with the request's
// channels, rate and period on an open device and reads back what it
// granted. 0, or -1 with the failing call's fault raised in tp's frame.
int configureHardware(const Funcs& f, snd_pcm_t* pcm, TracePrinter& tp, const HwRequest& request,
                      HwGranted* granted);

}  // namespace alsa
