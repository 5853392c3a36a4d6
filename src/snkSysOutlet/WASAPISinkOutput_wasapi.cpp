/*
 * Plays queued sample buffers from one output thread, whose loop waits for the device or a signal,
 * moves sound, then carries out a pending command. Frames go from the queue through work_, the
 * partly used buffer, into the device area as stereo, and a used-up buffer leaves its origin input
 * held. writtenFrames_ is compared with the device position to find out when the sound has run
 * dry, which ends a drain or arms the stream again. Other threads act on the loop through
 * commands, the stop flag and the wake signal.
 */
#include "snkSysOutlet/WASAPISinkOutput.h"

#include <cstring>

#include "platform/memsan.h"
#include "platform/trace.h"
#include "shared/PCMFormat.h"
#include "snkSysOutlet/SysOutletDriver.h"

namespace {
constexpr uint32_t kWaitMS = 75;
// Caps the start level at this many latency steps, so repeated underruns cannot raise the delay
// without end.
constexpr uint32_t kMaxStartSteps = 10;
}  // namespace

AudioSinkOutput* newPlatformSinkOutput(IDD_ENV* env, SysOutletModule* module) {
    ParameterMap& map = module->parameterMap();
    return AudioSinkOutput::created(env, MEM_NEW(WASAPISinkOutput, "WASAPISinkOutput", map, map.getLabel()));
}

WASAPISinkOutput::WASAPISinkOutput(ParameterMap& map, const char* moduleName)
    : AudioSinkOutput(map),
      render_(nullptr),
      playState_(PLAY_UNUSABLE),
      stopping_(false),
      outstanding_(0),
      work_(nullptr),
      workOffset_(0),
      writtenFrames_(0),
      latencyStep_(0),
      startLevel_(0),
      underrun_(false),
      lastFillEmpty_(false),
      deviceStale_(false) {
    setLogIdent("WASAPISinkOutput<%s>", moduleName);
}

// Covers an output that is destroyed without fini; after fini render_ is null.
WASAPISinkOutput::~WASAPISinkOutput() {
    if (render_) MEM_DELETE(render_);
}

int WASAPISinkOutput::init(IDD_ENV* env) {
    TracePrinter tp(env, "WASAPISinkOutput~init");
    if (AudioSinkOutput::init(env) < 0) return -1;
    readDevice();
    setPlayState(PLAY_UNUSABLE);
    if (!render_) render_ = newAudioRender();
    if (!render_) return tp.raiseFault("new(AudioRender) failed");
    return 0;
}

// Expects the output thread to be gone. Its closing handleReset empties work_ and held_, so
// finding either still set is logged as an error before it is released.
void WASAPISinkOutput::fini(IDD_ENV* env) {
    TracePrinter tp(env, "WASAPISinkOutput~fini");
    if (work_) {
        tp.logError("%s: Unreleased work taxi buffer", logIdent_);
        dropBuffer(env, work_);
        work_ = nullptr;
    }
    if (held_) {
        tp.logError("%s: Unreleased origin sink input", logIdent_);
        releaseHeld();
    }
    if (render_) {
        MEM_DELETE(render_);
        render_ = nullptr;
    }
    setPlayState(PLAY_UNUSABLE);
    AudioSinkOutput::fini(env);
}

// Ends the wait in runOutput early, so the command need not sit out the timeout.
void WASAPISinkOutput::threadCommissioned(IDD_ENV*) {
    if (render_) render_->signalCommand();
}

int WASAPISinkOutput::start(IDD_ENV* env) {
    // Must be cleared before the base start: a flag still set would end the output loop before its
    // first pass.
    stopping_.store(false, std::memory_order_release);
    if (AudioSinkOutput::start(env) == 0) return 0;
    // The device's own fault was raised on the output thread: the caller
    // learns why from it.
    if (render_ && render_->lastFault()[0]) {
        TracePrinter tp(env, "WASAPISinkOutput~start");
        tp.raiseFault("%s", render_->lastFault());
    }
    return -1;
}

void WASAPISinkOutput::stop(IDD_ENV* env) {
    // The flag is set before the signal, so the loop finds it when it wakes. It is cleared again
    // once the base stop has returned.
    stopping_.store(true, std::memory_order_release);
    if (render_ && threadState() > 0) render_->signalCommand();
    AudioSinkOutput::stop(env);
    stopping_.store(false, std::memory_order_release);
}

// ---- buffers and the held input -------------------------------------------------------------

uint32_t WASAPISinkOutput::workRest() const { return work_ ? framesOf(work_) - workOffset_ : 0; }

// A buffer with an origin input carries one linger count of that input. Freeing the buffer without
// lowering the count would leave the input waiting for sound that is gone.
void WASAPISinkOutput::dropBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (BasicSinkInput* origin = BasicSinkInput::fromHolderLink(buffer)) origin->decLinger();
    ddenv::freeTaxiBuffer(env, buffer);
}

void WASAPISinkOutput::retireBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    // The buffer's linger count passes to the held input.
    BasicSinkInput* origin = BasicSinkInput::fromHolderLink(buffer);
    // The held input needs one count, however many buffers it sent. Of three buffers from the same
    // input, the first hands its count to held_ and the other two lower theirs.
    if (origin && origin == held_)
        origin->decLinger();
    else if (origin)
        switchHeld(env, "WASAPISinkOutput~fillBuffer", origin);
    ddenv::freeTaxiBuffer(env, buffer);
}

// ---- output thread ---------------------------------------------------------------------------

void WASAPISinkOutput::runOutput(IDD_ENV* env, int) {
    if (!render_ || render_->enterThread(env, logIdent_) < 0 || render_->open(env, channels_, rate_) < 0) {
        // The state never reaches 1: start fails with the device's fault.
        if (render_) render_->leaveThread(env);
        // The fault is cleared on this thread because start reads the text from
        // render_->lastFault() and raises it for its caller.
        ddenv::resetFault(env, false);
        return;
    }
    latencyStep_ = render_->latencyFrames();
    startLevel_ = render_->startFrames();
    writtenFrames_ = 0;
    underrun_ = false;
    lastFillEmpty_ = false;
    deviceStale_ = false;
    setPlayState(PLAY_RESET);
    // Announced after the device is open and the fields above are set, so a thread that sees the
    // output running finds them ready.
    setThreadRunning();
    while (!stopRequested() && !stopping_.load(std::memory_order_acquire)) {
        int woke = render_->wait(kWaitMS);
        // In exclusive mode a fill is asked for just when the device itself woke the thread; in
        // shared mode a timeout or a command signal will do as well.
        bool fill = playState() >= PLAY_PLAYING && !(render_->exclusive() && woke != AudioRender::WOKE_DEVICE);
        processStream(env, fill);
        uint32_t code = getCommandCode();
        if (code != CMD_NONE) {
            handleCommand(env, code);
            setCommandDone();
        }
        // Device faults are logged where raised and leave the play state behind.
        if (ddenv::getFaultCode(env) < 0) ddenv::resetFault(env, false);
    }
    // The reset runs before leaveThread because device calls belong to this thread while it is
    // attached.
    handleReset(env);
    render_->leaveThread(env);
    setPlayState(PLAY_UNUSABLE);
    ddenv::resetFault(env, false);
}

void WASAPISinkOutput::processStream(IDD_ENV* env, bool fillAsked) {
    int32_t state = playState();
    if (state <= PLAY_RESET) {
        // Not armed: samples that still come in are dropped.
        while (IDD_TAXI_BUFFER* buffer = dequeueTaxi()) dropBuffer(env, buffer);
        return;
    }
    bool fill;
    if (state == PLAY_ARMED) {
        if (underrun_) {
            // After running dry, the stream has to queue one latency step more before it starts
            // again. With a step of 480 and a level of 960 the next level is 1440, and 4800 is the
            // most. The raised level also stays for later streams, until runOutput starts anew.
            uint32_t most = latencyStep_ * kMaxStartSteps;
            startLevel_ = startLevel_ + latencyStep_ < most ? startLevel_ + latencyStep_ : most;
            underrun_ = false;
        }
        fill = workRest() + getTaxiQueueSampleCount() >= startLevel_;
        // A device that ran dry is still running, so it is reset before new frames go in.
        // resetDevice leaves the state at reset, hence the return to armed; if it fails, the state
        // is unusable and later passes drop the samples.
        if (fill && deviceStale_) {
            if (resetDevice(env) < 0) return;
            setPlayState(PLAY_ARMED);
        }
    } else {
        // A fill that found nothing to write is tried again at the next wake of whatever kind,
        // without waiting for a device event.
        fill = fillAsked || lastFillEmpty_;
    }
    if (fill) {
        int rc = fillBuffer(env, state == PLAY_DRAINING);
        if (rc < 0) {
            setPlayState(PLAY_UNUSABLE);
        } else if (rc == 0) {
            lastFillEmpty_ = true;
        } else {
            lastFillEmpty_ = false;
            // The device is started after its first frames are in place, so it does not begin on
            // an empty buffer.
            if (state == PLAY_ARMED) setPlayState(render_->start(env) < 0 ? PLAY_UNUSABLE : PLAY_PLAYING);
        }
    }
    // Read again because the fill above may have changed the state.
    state = playState();
    if (underrun_ && (state == PLAY_DRAINING || state == PLAY_PLAYING)) {
        // The device has played what it was given. It is stopped only before
        // the next start: stopped at once it may drop the tail it still
        // holds downstream of its position.
        if (state == PLAY_DRAINING) {
            // Played out: the input may go.
            handleRelease(env);
            // Running dry is the normal end of a drain, so the flag is cleared here; left set, it
            // would raise the start level of the next stream.
            underrun_ = false;
        } else {
            // Ran dry while the stream goes on: it starts again once the
            // (raised) start level is queued; what is queued stays.
            TracePrinter tp(env, "WASAPISinkOutput~processStream");
            tp.logWarn("%s: Underrun, recovered", logIdent_);
        }
        lastFillEmpty_ = false;
        deviceStale_ = true;
        setPlayState(PLAY_ARMED);
    }
}

int WASAPISinkOutput::fillBuffer(IDD_ENV* env, bool padSilence) {
    TracePrinter tp(env, "WASAPISinkOutput~fillBuffer");
    uint32_t bufferFrames = render_->bufferFrames();
    uint32_t available = workRest() + getTaxiQueueSampleCount();
    uint32_t room;
    if (render_->exclusive()) {
        // The whole device buffer or nothing.
        room = available >= bufferFrames || (padSilence && available > 0) ? bufferFrames : 0;
    } else {
        long waiting = render_->padding(env);
        if (waiting < 0) return -1;
        if ((uint32_t)waiting > bufferFrames) {
            tp.logError("paddingFrameCnt > devBufferSizeFM");
            return -1;
        }
        // Just the free part of the shared buffer can be written: 1056 frames with 576 waiting
        // leave room for 480, and with 200 available room becomes 200.
        room = bufferFrames - (uint32_t)waiting;
        if (room > available) room = available;
    }
    uint32_t released = 0;
    if (room > 0) {
        uint8_t* area = render_->getBuffer(env, room);
        if (!area) return -1;
        uint32_t copied = 0;
        while (copied < room) {
            if (!work_) {
                work_ = dequeueTaxi();
                workOffset_ = 0;
                // The queue can run out before room is filled, because buffers with an invalid
                // layout were counted in available but are dropped below.
                if (!work_) break;
            }
            unsigned layout = (unsigned)work_->holderWord1;
            if (layout != 1 && layout != 2) {
                tp.logError("Invalid config layout %u", layout);
                dropBuffer(env, work_);
                work_ = nullptr;
                continue;
            }
            uint32_t frames = framesOf(work_);
            uint32_t n = frames - workOffset_;
            // A buffer larger than the remaining room stays in work_: of 240 frames with room for
            // 100, workOffset_ becomes 100 and the next fill goes on with the other 140.
            if (n > room - copied) n = room - copied;
            // A device frame is 4 bytes, whatever the source layout, so 120 frames already copied
            // put the next one at byte 480.
            pcmToStereoLE(work_->data + (size_t)workOffset_ * frameBytesOf(layout), n, layout, area + (size_t)copied * 4);
            copied += n;
            workOffset_ += n;
            if (workOffset_ >= frames) {
                retireBuffer(env, work_);
                work_ = nullptr;
            }
        }
        bool silent = false;
        released = copied;
        if (render_->exclusive() && copied < room) {
            if (padSilence) {
                memset(area + (size_t)copied * 4, 0, (size_t)(room - copied) * 4);
            } else {
                tp.logError("Frame count mismatch, vacantFrameCnt=%u", room - copied);
                silent = true;
            }
            // Exclusive mode hands back the full device buffer, so the padding counts as written
            // too; shared mode releases what was really copied.
            released = room;
        }
        if (render_->releaseBuffer(env, released, silent) < 0) return -1;
        writtenFrames_ += released;
    }
    int64_t played = render_->position(env);
    if (played < 0) return -1;
    // Frames handed over but not yet played: 4800 written and 4320 played leave 480. The clamp
    // keeps a position beyond the written count from wrapping the unsigned difference.
    uint64_t inDevice = (uint64_t)played < writtenFrames_ ? writtenFrames_ - (uint64_t)played : 0;
    // The test for written frames keeps a freshly reset device, where both counts are 0, from
    // passing as an underrun.
    if (writtenFrames_ > 0 && (uint64_t)played >= writtenFrames_) underrun_ = true;
    outstanding_.store(workRest() + getTaxiQueueSampleCount() + (uint32_t)inDevice, std::memory_order_release);
    return released > 0 ? 1 : 0;
}

void WASAPISinkOutput::handleCommand(IDD_ENV* env, uint32_t code) {
    switch (code) {
        case CMD_ATTACH:
            // A new stream starts from an empty queue and a reset device. It is armed just when
            // the reset worked, which also brings an unusable output back.
            handleReset(env);
            if (playState() == PLAY_RESET) setPlayState(PLAY_ARMED);
            break;
        case CMD_DETACH:
            // If 400 frames are queued below a start level of 960, they would wait for sound that
            // no longer comes. They are filled with padding allowed and started, so the state can
            // pass through playing to draining.
            if (playState() == PLAY_ARMED && workRest() + getTaxiQueueSampleCount() > 0) {
                // A stream shorter than the start level still plays.
                int rc = deviceStale_ && resetDevice(env) < 0 ? -1 : fillBuffer(env, true);
                if (rc > 0 && render_->start(env) == 0) setPlayState(PLAY_PLAYING);
            }
            // Draining is finished later by processStream, when the device has run dry. From other
            // states nothing is left to play out, so the reset happens at once.
            if (playState() == PLAY_PLAYING)
                setPlayState(PLAY_DRAINING);
            else
                handleReset(env);
            break;
        case CMD_DETACH_ABORT:
        case CMD_ABORT:
            handleReset(env);
            break;
        default: {
            TracePrinter tp(env, "WASAPISinkOutput~handleCommand");
            tp.logError("Invalid command %u", code);
        }
    }
}

// Leaves the device alone, so processStream can also call it at the end of a drain, while the
// device is still running.
void WASAPISinkOutput::handleRelease(IDD_ENV* env) {
    while (IDD_TAXI_BUFFER* buffer = dequeueTaxi()) dropBuffer(env, buffer);
    if (work_) {
        dropBuffer(env, work_);
        work_ = nullptr;
    }
    releaseHeld();
    outstanding_.store(0, std::memory_order_release);
}

int WASAPISinkOutput::resetDevice(IDD_ENV* env) {
    int rc = render_->reset(env);
    // The written count restarts together with the device position; an old count would make the
    // frames in the device and the underrun test wrong.
    writtenFrames_ = 0;
    underrun_ = false;
    lastFillEmpty_ = false;
    deviceStale_ = false;
    setPlayState(rc < 0 ? PLAY_UNUSABLE : PLAY_RESET);
    return rc;
}

void WASAPISinkOutput::handleReset(IDD_ENV* env) {
    // Buffers and the held input are released first, so they are let go even when the device reset
    // fails.
    handleRelease(env);
    resetDevice(env);
}
