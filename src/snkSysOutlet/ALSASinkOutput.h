// The Linux audio output: plays on an ALSA device (through the platform's
// playback device, which loads ALSA at run time) at 48 kHz, 2 channels,
// signed 16-bit little-endian. Samples are converted on the stack and
// written from the calling thread (the sink thread of the terminal that
// holds the PCM conduit); each start writes a silence prefill equal to the
// latency measured at init. The output thread only idles.
//
// While its audio plays, the output holds the origin sink input of the
// buffers (one raised linger count), so that the framework waits until the
// sound has played out before it lets the input go.
//
// Who reads and who writes: the play state, the held input and every device
// call are guarded by the device lock. The sink thread takes it in attach,
// detach and pushBuffer; the framework's checkLinger and abortLinger take it
// on whichever thread asks about a lingering input (checkLinger only tries,
// and leaves the input lingering when the lock is busy).
#pragma once

#include "platform/AudioPlayback.h"
#include "platform/LightLock.h"
#include "snkSysOutlet/AudioSinkOutput.h"

class ALSASinkOutput : public AudioSinkOutput {
public:
    enum : int32_t { PLAY_UNUSABLE = -1, PLAY_READY = 0, PLAY_RUNNING = 1, PLAY_DRAINING = 2 };
    // Frames of the stack block that one conversion fills.
    static constexpr uint32_t CONVERT_FRAMES = 1024;

    ALSASinkOutput(ParameterMap& map, const char* moduleName);
    ~ALSASinkOutput() override;

    // Reads "device" (default "default"), opens it with 2 channels at
    // 48000 Hz and measures the latency. 0 (ready), or -1 with the fault
    // raised (not usable).
    int init(IDD_ENV* env) override;
    // Releases a held input ("Unreleased sink input"), closes the device,
    // then the base fini.
    void fini(IDD_ENV* env) override;
    // Releases the held input and stops the device.
    void attach(IDD_ENV* env) override;
    // Running and not abort: draining (the queued sound plays out, the input
    // stays held). Otherwise stops the device and releases the input.
    void detach(IDD_ENV* env, bool abort) override;
    // A device that has stopped (run dry) is reset and the input released.
    void checkLinger(IDD_ENV* env) override;
    // Releases the input (when it is the held one) and stops the device.
    void abortLinger(IDD_ENV* env, BasicSinkInput* input) override;
    void runOutput(IDD_ENV* env, int index) override;
    // Gaps are not filled.
    void pushSkipped(IDD_ENV* env, uint32_t microseconds) override;
    // Starts the device on the first buffer, converts and writes the
    // samples, recovers from an underrun with a new start; always frees the
    // buffer.
    void pushBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;

private:
    // Device lock held by the callers of these (and of releaseHeld).
    void resetPlayback(IDD_ENV* env);  // drop; state 0, or -1 when the drop failed
    void handleReset(IDD_ENV* env);    // release, then resetPlayback
    bool handleStart(IDD_ENV* env);    // prefill and start; state 1, or -1
    // Writes frames already converted; false when the buffer's rest is to
    // be dropped.
    bool writeFrames(IDD_ENV* env, const uint8_t* frames, uint32_t count);

    AudioPlayback* playback_;
    int32_t playState_;
    LightLock deviceLock_;
};
