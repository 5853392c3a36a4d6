// Capture from a sound device of the platform: interleaved signed 16-bit
// little-endian frames at one fixed rate, read in blocks from the caller's
// thread. Each platform supplies one implementation and its factory
// (AudioCapture_alsa.cpp on Linux, where the sound library is loaded at run
// time; AudioCapture_wasapi.cpp on Windows).
//
// Threads: load and unload on the thread that creates and destroys the
// owner; open and close on the thread that starts and stops the owner's
// capture thread, outside it; the capture thread calls enterThread before
// its first read and leaveThread after its last. read neither allocates nor
// locks.
#pragma once

#include <cstdint>

#include "platform/ddenv.h"

class AudioCapture {
public:
    // read's answer after an overrun; the device was prepared again, so the
    // next read continues with fresh frames.
    enum : long { READ_OVERRUN = -32 };

    virtual ~AudioCapture() {}

    // Loads the sound library and resolves its functions. 0, or -1 with the
    // fault raised ("Failed to load library %s, error=%s", "Failed to
    // resolve symbol %s, error=%s").
    virtual int load(IDD_ENV* env) = 0;
    // Forgets the library (it stays mapped); nothing when not loaded.
    virtual void unload() = 0;

    // Opens the device (null or "": "default") for capture of channels at
    // exactly rate with periods of exactly periodFrames, and prepares it.
    // ident names the owner in log lines and must outlive the object. 0, or
    // -1 with the fault raised and nothing left open.
    virtual int open(IDD_ENV* env, const char* ident, const char* device, unsigned channels, unsigned rate,
                     unsigned periodFrames) = 0;
    // Closes the device; nothing when not open.
    virtual void close(IDD_ENV* env) = 0;
    // Reads count frames, blocking until they have been captured (the first
    // read starts the device). Answers the frames read (fewer on a short
    // read), READ_OVERRUN, or -1 when the device gave an error or could not
    // be recovered: the next read may then fail at once as well, so the
    // caller paces itself. Every outcome but a full read is logged
    // (repeated errors once a second).
    virtual long read(IDD_ENV* env, void* frames, uint32_t count) = 0;

    // The capture thread's own set-up (the component runtime on Windows;
    // nothing elsewhere). 0, or -1 with the fault raised: the thread then
    // does no work. leaveThread undoes what enterThread did.
    virtual int enterThread(IDD_ENV*) { return 0; }
    virtual void leaveThread(IDD_ENV*) {}
};

// The platform's capture device, allocated with MEM_NEW (free with
// MEM_DELETE); null when out of memory.
AudioCapture* newAudioCapture();
// The platform back end's name ("ALSA", "WASAPI"), for its owners' identities.
const char* audioCaptureBackendName();
