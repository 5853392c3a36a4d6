// Event-driven rendering on the system's default sound endpoint: 16-bit
// little-endian interleaved frames at a fixed rate, filled into the device's
// buffer by one render thread when the device signals room. One platform
// supplies it (AudioRender_wasapi.cpp on Windows).
//
// Threads: every operation but signalCommand runs on the render thread,
// between enterThread and leaveThread (the device objects belong to that
// thread); signalCommand may be called from any thread while the render
// thread is inside, and wakes its wait. Nothing on the steady path (wait,
// padding, getBuffer, releaseBuffer, position) allocates.
//
// Faults: a failing call raises its fault in the caller's frame and keeps
// the text, without the frame names, for lastFault.
#pragma once

#include <cstdint>

#include "platform/ddenv.h"

class AudioRender {
public:
    enum : int { WOKE_TIMEOUT = 0, WOKE_DEVICE = 1, WOKE_COMMAND = 2, WOKE_FAILED = -1 };

    virtual ~AudioRender() {}

    // Prepares the calling thread: the component runtime, the scheduler's
    // "Pro Audio" task (a refusal is only logged) and the command event.
    // ident names the owner in log lines and must outlive the object. 0, or
    // -1 with the fault raised (whatever succeeded is undone by leaveThread).
    virtual int enterThread(IDD_ENV* env, const char* ident) = 0;
    // Closes the device (when open), the event, the scheduler task and the
    // runtime of the calling thread.
    virtual void leaveThread(IDD_ENV* env) = 0;
    // Opens the default render endpoint with channels and rate: exclusive
    // mode when the device allows it, else shared; event-driven. 0, or -1
    // with the fault raised.
    virtual int open(IDD_ENV* env, unsigned channels, unsigned rate) = 0;
    // Releases the device objects; nothing when not open.
    virtual void close() = 0;
    // Any thread: cuts the render thread's wait short.
    virtual void signalCommand() = 0;
    // Waits up to timeoutMS for room in the device or for signalCommand.
    virtual int wait(uint32_t timeoutMS) = 0;

    // Starts the device clock. 0, or -1 with the fault raised.
    virtual int start(IDD_ENV* env) = 0;
    // Stops the device and drops what it holds; the position restarts at 0.
    // 0, or -1 with the fault raised.
    virtual int reset(IDD_ENV* env) = 0;
    // Frames written but not yet played (shared mode), or -1 with the fault
    // raised.
    virtual long padding(IDD_ENV* env) = 0;
    // The device's area for count frames, or null with the fault raised.
    virtual uint8_t* getBuffer(IDD_ENV* env, uint32_t count) = 0;
    // Hands count frames of the area to the device (as silence when silent).
    // 0, or -1 with the fault raised.
    virtual int releaseBuffer(IDD_ENV* env, uint32_t count, bool silent) = 0;
    // Frames played since the last reset, rounded to the nearest frame, or
    // -1 with the fault raised.
    virtual int64_t position(IDD_ENV* env) = 0;

    // As opened: exclusive mode, frames per device period, frames of the
    // device buffer, the latency step L and the first start level S.
    virtual bool exclusive() const = 0;
    virtual uint32_t periodFrames() const = 0;
    virtual uint32_t bufferFrames() const = 0;
    virtual uint32_t latencyFrames() const = 0;
    virtual uint32_t startFrames() const = 0;

    // The text of the last fault raised, "" when none.
    virtual const char* lastFault() const = 0;
};

// The platform's render device, allocated with MEM_NEW (free with
// MEM_DELETE); null when out of memory.
AudioRender* newAudioRender();
