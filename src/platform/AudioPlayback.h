// Playback on a sound device of the platform: interleaved signed 16-bit
// little-endian frames at a fixed rate, written from the caller's thread.
// Each platform supplies one implementation and its factory
// (AudioPlayback_alsa.cpp on Linux, where the sound library is loaded at run
// time when the first device is opened).
//
// Threads: open and close on the thread that creates and destroys the
// owner; every other operation on one thread at a time (the owner
// serialises them). No operation but write touches the device on the steady
// path, and write neither allocates nor locks.
#pragma once

#include <cstdint>

#include "platform/ddenv.h"

class AudioPlayback {
public:
    // write's answer when the device ran dry (an underrun).
    enum : long { WRITE_UNDERRUN = -32 };

    virtual ~AudioPlayback() {}

    // Loads the sound library, opens the device (null or "": "default")
    // for playback at channels and rate, configures a period near 2 ms and
    // measures the latency. ident names the owner in log lines and must
    // outlive the object. 0, or -1 with the fault raised.
    virtual int open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate) = 0;
    // Closes the device and unloads the library; nothing when not open.
    virtual void close(IDD_ENV* env) = 0;
    // From the stopped state: prepares, writes latencyFrames of silence and
    // starts the device. 0, or -1 with the error logged.
    virtual int start(IDD_ENV* env) = 0;
    // Stops at once and drops what is queued (nothing when already
    // stopped). 0, or -1 with the error logged.
    virtual int reset(IDD_ENV* env) = 0;
    // Writes count frames, blocking while the device is full. Answers the
    // frames written, WRITE_UNDERRUN, or -1 with the error logged.
    virtual long write(IDD_ENV* env, const void* frames, uint32_t count) = 0;
    // Writes count frames of silence. 0, or -1 with the error logged.
    virtual int writeSilence(IDD_ENV* env, uint64_t count) = 0;
    // The device is running (playing or waiting for data it has not had).
    virtual bool isRunning() = 0;
    // One status line on the console: low 16 bits of the clock, device
    // state, result of the availability query, frames available, delay.
    virtual void logStatus(IDD_ENV* env) = 0;

    // Frames per period and the latency measured by open.
    virtual uint64_t periodFrames() const = 0;
    virtual uint64_t latencyFrames() const = 0;
    virtual unsigned rate() const = 0;
};

// The platform's playback device, allocated with MEM_NEW (free with
// MEM_DELETE); null when out of memory.
AudioPlayback* newAudioPlayback();
