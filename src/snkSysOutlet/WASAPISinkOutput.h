// The Windows audio output: renders on the default endpoint (through the
// platform's render device) at 48 kHz, 2 channels, signed 16-bit
// little-endian. Unlike the Linux output it plays on its own output thread:
// the sink thread only queues buffers (base pushBuffer) and issues the
// commands (base attach, detach, abortLinger), which the output thread
// carries out between two device events.
//
// Play states: -1 not usable, 0 reset, 1 armed (waits until the start level
// is queued), 2 playing, 3 draining (the conduit ended; the queued sound
// plays out). While its audio plays, the output holds the origin sink input
// of the buffers (one raised linger count); the reset after the device has
// run dry lets it go.
//
// Who reads and who writes: the play state, the work buffer, the held input
// and every device call belong to the output thread (and to init and fini
// on the manager's thread while no output thread runs); the outstanding
// frame count and the stop flag are atomic.
#pragma once

#include <atomic>

#include "platform/AudioRender.h"
#include "snkSysOutlet/AudioSinkOutput.h"

class WASAPISinkOutput : public AudioSinkOutput {
public:
    enum : int32_t { PLAY_UNUSABLE = -1, PLAY_RESET = 0, PLAY_ARMED = 1, PLAY_PLAYING = 2, PLAY_DRAINING = 3 };

    WASAPISinkOutput(ParameterMap& map, const char* moduleName);
    ~WASAPISinkOutput() override;

    // Reads "device" (the default endpoint is always opened); the device
    // itself is opened by the output thread. 0, or -1 with the fault raised.
    int init(IDD_ENV* env) override;
    // Releases a work buffer or a held input still present (both logged),
    // then the base fini.
    void fini(IDD_ENV* env) override;
    // Wakes the output thread for the stored command.
    void threadCommissioned(IDD_ENV* env) override;
    // The output thread: opens the device, then renders until the stop
    // request.
    void runOutput(IDD_ENV* env, int index) override;
    // Base start; when the output thread could not open the device, its
    // fault text joins the start fault.
    int start(IDD_ENV* env) override;
    // Cuts the output thread's wait short, then the base stop.
    void stop(IDD_ENV* env) override;

    int32_t playState() const { return playState_.load(std::memory_order_acquire); }
    // Frames not yet played: rest of the work buffer, queued, in the device.
    uint32_t outstandingFrames() const { return outstanding_.load(std::memory_order_acquire); }

private:
    // Output thread.
    void processStream(IDD_ENV* env, bool fillAsked);
    // Copies queued frames into the device. 1 frames written, 0 none, -1
    // failed. padSilence: in exclusive mode a partly filled device buffer is
    // completed with silence (the tail of a drained stream).
    int fillBuffer(IDD_ENV* env, bool padSilence);
    void handleCommand(IDD_ENV* env, uint32_t code);
    // Frees the queued and work buffers and releases the held input.
    void handleRelease(IDD_ENV* env);
    // Stops and resets the device; state 0, or -1 when that failed.
    int resetDevice(IDD_ENV* env);
    // handleRelease, then resetDevice.
    void handleReset(IDD_ENV* env);
    // Frees the buffer, lowering its origin input's linger count.
    void dropBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    // A used-up buffer: its origin input becomes the held one.
    void retireBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    uint32_t workRest() const;
    void setPlayState(int32_t state) { playState_.store(state, std::memory_order_release); }

    AudioRender* render_;
    std::atomic<int32_t> playState_;
    std::atomic<bool> stopping_;
    std::atomic<uint32_t> outstanding_;
    IDD_TAXI_BUFFER* work_;     // partly used buffer
    uint32_t workOffset_;       // frames of work_ already copied
    uint64_t writtenFrames_;    // since the last reset
    uint32_t latencyStep_;      // L
    uint32_t startLevel_;       // S
    bool underrun_;
    bool lastFillEmpty_;
    bool deviceStale_;          // ran dry and still running: reset before the next start
};
