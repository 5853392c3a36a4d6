/*
 * Plays pushed buffers on the sound device from the pushing thread. The first buffer starts the
 * device, each one is converted to stereo block by block and written, and the input being heard is
 * held until a reset or the end of its drain gives it back. The play state steers this: ready
 * leads to running, a plain detach turns running into draining, and a successful reset leads back
 * to ready. init opens the device, and fini must close it before destruction.
 */
#include "snkSysOutlet/ALSASinkOutput.h"

#include "platform/memsan.h"
#include "platform/threads.h"
#include "platform/trace.h"
#include "shared/PCMFormat.h"
#include "snkSysOutlet/SysOutletDriver.h"

namespace {
// Bounds how long the idle output thread sleeps before it looks at the stop request again, here 10
// ms.
constexpr uint32_t kIdleStepUS = 10000;

// The product is formed in 64 bits: 4800 frames at 48000 Hz give 100000 us, yet 4800 * 1000000
// would already overflow 32 bits.
uint32_t framesToUS(uint64_t frames, unsigned rate) { return (uint32_t)(frames * 1000000 / rate); }
}  // namespace

AudioSinkOutput* newPlatformSinkOutput(IDD_ENV* env, SysOutletModule* module) {
    ParameterMap& map = module->parameterMap();
    return AudioSinkOutput::created(env, MEM_NEW(ALSASinkOutput, "ALSASinkOutput", map, map.getLabel()));
}

ALSASinkOutput::ALSASinkOutput(ParameterMap& map, const char* moduleName)
    : AudioSinkOutput(map), playback_(nullptr), playState_(PLAY_UNUSABLE) {
    setLogIdent("ALSASinkOutput<%s>", moduleName);
}

ALSASinkOutput::~ALSASinkOutput() {
    if (playback_) logError("ALSASinkOutput|dtor: Device still open");
}

int ALSASinkOutput::init(IDD_ENV* env) {
    TracePrinter tp(env, "ALSASinkOutput~init");
    if (AudioSinkOutput::init(env) < 0) return -1;
    readDevice();
    playState_ = PLAY_UNUSABLE;
    // The object outlives a failed open, so a repeated init reuses it, and fini has to run even
    // after a failed init.
    if (!playback_) playback_ = newAudioPlayback();
    if (!playback_) return tp.raiseFault("new(AudioPlayback) failed");
    if (playback_->open(env, logIdent_, device_, channels_, rate_) < 0) return -1;
    playState_ = PLAY_READY;
    return 0;
}

void ALSASinkOutput::fini(IDD_ENV* env) {
    TracePrinter tp(env, "ALSASinkOutput~fini");
    {
        LightLockGuard guard(deviceLock_);
        if (held_) {
            tp.logError("%s: Unreleased sink input", logIdent_);
            releaseHeld();
        }
        if (playback_) {
            playback_->close(env);
            MEM_DELETE(playback_);
            playback_ = nullptr;
        }
        playState_ = PLAY_UNUSABLE;
    }
    AudioSinkOutput::fini(env);
}

// ---- device resets ---------------------------------------------------------------------------

void ALSASinkOutput::resetPlayback(IDD_ENV* env) {
    if (!playback_) return;
    // The reset is tried from any state, unusable included, so an attach can bring a failed device
    // back to ready. A state other than unusable implies that playback_ is set, which is why
    // detach and handleStart use it unchecked.
    playState_ = playback_->reset(env) < 0 ? PLAY_UNUSABLE : PLAY_READY;
}

void ALSASinkOutput::handleReset(IDD_ENV* env) {
    releaseHeld();
    resetPlayback(env);
}

bool ALSASinkOutput::handleStart(IDD_ENV* env) {
    TracePrinter tp(env, "ALSASinkOutput~handleStart");
    if (held_) {
        tp.logError("%s: Start with already set origin sink input", logIdent_);
        releaseHeld();
    }
    uint32_t began = ddenv::getClockUS(env);
    if (playback_->start(env) < 0) {
        playState_ = PLAY_UNUSABLE;
        return false;
    }
    playState_ = PLAY_RUNNING;
    uint64_t latency = playback_->latencyFrames();
    uint32_t us = framesToUS(latency, rate_);
    tp.logInfo("%s: Started, delay=%uus, latency=%u(%u.%03ums)", logIdent_, ddenv::getClockUS(env) - began,
               (unsigned)latency, us / 1000, us % 1000);
    return true;
}

// ---- sink side ------------------------------------------------------------------------------

void ALSASinkOutput::attach(IDD_ENV* env) {
    LightLockGuard guard(deviceLock_);
    handleReset(env);
}

void ALSASinkOutput::detach(IDD_ENV* env, bool abort) {
    LightLockGuard guard(deviceLock_);
    if (playback_) playback_->logStatus(env);
    if (playState_ != PLAY_UNUSABLE) {
        // Draining keeps both the device and the held input as they are; checkLinger finishes the
        // job once the device has stopped by itself.
        if (!abort && playback_->isRunning()) {
            playState_ = PLAY_DRAINING;
            return;
        }
        resetPlayback(env);
    }
    // Also reached with an unusable device, since an input must not linger for sound that will
    // never play.
    releaseHeld();
}

void ALSASinkOutput::checkLinger(IDD_ENV* env) {
    // Asked again while the input lingers: never wait for the sink thread.
    if (!deviceLock_.tryLock()) return;
    if (playback_) playback_->logStatus(env);
    if (playState_ != PLAY_UNUSABLE) {
        // A drain that has run dry leaves the draining state through this reset, whether it
        // succeeds or not, and so reaches the release below. While sound is still queued the state
        // stays draining and the input stays held.
        if (!playback_->isRunning()) resetPlayback(env);
        if (playState_ == PLAY_DRAINING) {
            deviceLock_.unlock();
            return;
        }
    }
    releaseHeld();
    deviceLock_.unlock();
}

void ALSASinkOutput::abortLinger(IDD_ENV* env, BasicSinkInput* input) {
    LightLockGuard guard(deviceLock_);
    // Only the held input lingers here; another one's end leaves the device alone.
    if (input && input != held_) return;
    handleReset(env);
}

void ALSASinkOutput::pushSkipped(IDD_ENV*, uint32_t) {}

bool ALSASinkOutput::writeFrames(IDD_ENV* env, const uint8_t* frames, uint32_t count) {
    for (bool restarted = false;; restarted = true) {
        long rc = playback_->write(env, frames, count);
        if (rc == (long)count) return true;
        TracePrinter tp(env, "ALSASinkOutput~pushBuffer");
        if (rc == AudioPlayback::WRITE_UNDERRUN) {
            // handleReset lowers the held count and handleStart expects nothing held. The extra
            // count carries the input across both, for example from 1 to 2 and back to 1, and is
            // the held one again after a successful start.
            BasicSinkInput* origin = held_;
            if (origin) origin->incLinger();  // kept across the reset
            handleReset(env);
            if (playState_ != PLAY_READY) {
                if (origin) origin->decLinger();
                return false;
            }
            tp.logWarn("%s: Underrun, recovered", logIdent_);
            // The frames that met the underrun were not taken: they follow
            // the new prefill, so a resumed stream loses nothing.
            bool started = !restarted && handleStart(env);
            if (started && origin) held_ = origin;
            else if (origin) origin->decLinger();
            // One restart is allowed per call. A second underrun on the same frames ends here with
            // the device reset to ready, so the next buffer starts it afresh.
            if (!started) return false;
            continue;
        }
        if (rc < 0) {
            // The input stays held here; the next attach or detach releases it.
            playState_ = PLAY_UNUSABLE;
            return false;
        }
        tp.logError("%s: snd_pcm_writei(), sample count mismatch, cnt=%u, rc=%u", logIdent_, count, (unsigned)rc);
        handleReset(env);
        return false;
    }
}

void ALSASinkOutput::pushBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    {
        LightLockGuard guard(deviceLock_);
        // After a failed start the state is unusable, and a draining device accepts nothing new;
        // in both cases the buffer is freed unplayed.
        if (playState_ == PLAY_READY) handleStart(env);
        if (playState_ == PLAY_RUNNING) {
            unsigned layout = (unsigned)buffer->holderWord1;
            unsigned frameBytes = frameBytesOf(layout);
            uint32_t frames = framesOf(buffer);
            uint8_t block[CONVERT_FRAMES * 4];
            bool written = layout == 1 || layout == 2;
            // A buffer of 2500 frames goes out as 1024, 1024 and 452, each output frame taking 4
            // bytes of the block. The first failed write ends the loop and drops the rest.
            for (uint32_t done = 0; written && done < frames; done += CONVERT_FRAMES) {
                uint32_t n = frames - done < CONVERT_FRAMES ? frames - done : CONVERT_FRAMES;
                pcmToStereoLE(buffer->data + (size_t)done * frameBytes, n, layout, block);
                written = writeFrames(env, block, n);
            }
            if (written) {
                BasicSinkInput* origin = BasicSinkInput::fromHolderLink(buffer);
                if (!origin) {
                    TracePrinter tp(env, "ALSASinkOutput~pushBuffer");
                    tp.logError("%s: No origin sink input", logIdent_);
                } else if (held_ != origin) {
                    // switchHeld stores the pointer without raising the count, so it is raised
                    // first. Later buffers of the same input skip this, and one count covers them
                    // all.
                    origin->incLinger();
                    switchHeld(env, "ALSASinkOutput~pushBuffer", origin);
                }
            }
        }
    }
    ddenv::freeTaxiBuffer(env, buffer);
}

// ---- output thread ------------------------------------------------------------------------------

void ALSASinkOutput::runOutput(IDD_ENV*, int) {
    // This thread never answers commands, so attach, detach and abortLinger must not fall back to
    // the base versions: threadCommand would wait for as long as the thread runs.
    setThreadRunning();
    while (!stopRequested()) sleepUS(kIdleStepUS);
}
