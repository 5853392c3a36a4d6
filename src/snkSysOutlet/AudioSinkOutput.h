// Audio outputs of the PCM module: the platform-neutral base with an output
// thread, a command handshake with that thread and a queue of sample
// buffers, for implementations whose output thread plays. The Linux output
// (ALSASinkOutput.h) writes on the calling thread instead.
//
// Buffers handed to pushBuffer carry the layout (1 or 2 channels) in
// holderWord1, the frame count in holderWord2, the origin sink input in
// holderLink, and big-endian 16-bit samples at data.
//
// Who reads and who writes: the command code and its wake word are written
// by the thread that issues a command (threadCommand, one at a time) and by
// the output thread (setCommandDone); the queue is single-producer (the
// sink thread in pushBuffer) and single-consumer (the output thread in
// dequeueTaxi), with the queued frame count atomic beside it; the thread
// state and stop request are set by start and stop on the manager's thread
// and by the output thread. The device setting is read by the platform
// output's init; the held input belongs to the platform output.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/ParameterMap.h"
#include "shared/TaxiQueue.h"
#include "shared/WorkerThread.h"
#include "snkSysOutlet/SinkOutput.h"

class SysOutletModule;

class AudioSinkOutput : public SinkOutput {
public:
    enum : uint32_t {
        CMD_NONE = 0,
        CMD_DONE = 1,
        CMD_ATTACH = 10,
        CMD_DETACH = 20,
        CMD_DETACH_ABORT = 21,
        CMD_ABORT = 30,
    };

    explicit AudioSinkOutput(ParameterMap& map);
    ~AudioSinkOutput() override;

    // Frees every buffer still queued (lowering its origin input's linger).
    void fini(IDD_ENV* env) override;
    // Commands 10, 20 or 21, 30 to the output thread.
    void attach(IDD_ENV* env) override;
    void detach(IDD_ENV* env, bool abort) override;
    void checkLinger(IDD_ENV* env) override;
    void abortLinger(IDD_ENV* env, BasicSinkInput* input) override;

    // A command was stored for the output thread. Base: nothing.
    virtual void threadCommissioned(IDD_ENV* env);
    // The output thread's body: sets the thread state to 1 and runs until
    // the stop request.
    virtual void runOutput(IDD_ENV* env, int index) = 0;
    // Starts the output thread and waits until it runs. 0 or -1 (fault raised).
    virtual int start(IDD_ENV* env);
    // Stops the output thread and waits for its end.
    virtual void stop(IDD_ENV* env);
    // Microseconds of the stream that never arrived. Base: nothing.
    virtual void pushSkipped(IDD_ENV* env, uint32_t microseconds);
    // Takes over the buffer. Base: raises the origin input's linger count and
    // queues the buffer for the output thread.
    virtual void pushBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    // Issues a command and waits until the output thread has carried it out.
    // 0, or -1 with "Command in use" raised when another one is pending.
    int threadCommand(IDD_ENV* env, uint32_t code);
    // Output thread: the pending command, 0 when none (or done).
    uint32_t getCommandCode() const;
    // Output thread: the pending command is carried out.
    void setCommandDone();
    // Output thread: the first queued buffer, or null.
    IDD_TAXI_BUFFER* dequeueTaxi();
    uint32_t getTaxiQueueSampleCount() const { return queuedFrames_.load(std::memory_order_acquire); }
    bool isTaxiQueueEmpty() const { return queue_.isEmpty(); }
    // The identity text: format with the name, cut to 35 characters and
    // "...>" when longer.
    void setLogIdent(const char* format, const char* name);
    const char* logIdent() const { return logIdent_; }
    int32_t threadState() const { return outputThread_.state(); }

    // The last step of the platform's factory: the output, or null with
    // "new(AudioSinkOutput) failed" raised.
    static AudioSinkOutput* created(IDD_ENV* env, AudioSinkOutput* output);

protected:
    bool stopRequested() const { return outputThread_.stopRequested(); }
    void setThreadRunning() { outputThread_.markRunning(); }

    // init of the platform output: "device" (default "default"); the output
    // plays 2 channels at 48000 Hz.
    void readDevice();

    static unsigned frameBytesOf(unsigned layout) { return layout == 1 ? 2 : 4; }
    // Frames a buffer carries: its count, bounded by the bytes it holds.
    static uint32_t framesOf(const IDD_TAXI_BUFFER* buffer);

    // The held input: the one whose linger count the output holds while its
    // audio plays (guarded as the platform output's header says).
    // releaseHeld lowers that count and forgets the input.
    void releaseHeld();
    // origin's audio plays now: another input held is released after the
    // error "%s: Sink input mismatch during streaming was %p, now %p" (in
    // frame), and origin becomes the held input; its linger count is left as
    // it is.
    void switchHeld(IDD_ENV* env, const char* frame, BasicSinkInput* origin);

    char logIdent_[40];
    ParameterMap& map_;
    const char* device_ = "default";
    unsigned channels_ = 2;
    unsigned rate_ = 48000;
    BasicSinkInput* held_ = nullptr;

private:
    static void threadEntry(IDD_ENV* env, int index, void* argument);

    std::atomic<uint32_t> commandCode_;
    std::atomic<int32_t> commandWake_;
    TaxiQueue queue_;
    std::atomic<uint32_t> queuedFrames_;
    WorkerThread outputThread_;
};

// The platform's output for the module, allocated with MEM_NEW; null, with
// the fault raised, when out of memory or when the platform has no sound
// output.
AudioSinkOutput* newPlatformSinkOutput(IDD_ENV* env, SysOutletModule* module);
