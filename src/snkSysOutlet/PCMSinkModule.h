// The PCM module of the system outlet (module style "PCM"): plays one IDN
// audio channel at a time through one audio output. Its one service (style
// "audio") has one conduit, which reads the channel's layout from its
// routing configuration, checks that the sample chunks follow each other
// without gaps or overlaps, strips the headers and hands the samples to the
// output.
#pragma once

#include <atomic>

#include "snkSysOutlet/AudioSinkOutput.h"
#include "snkSysOutlet/SysOutletDriver.h"

class PCMSinkModule : public SysOutletModule {
public:
    PCMSinkModule(SysOutletDriver* driver, IDD_SETUP_PARAM* setup);
    // Style "audio" (case-insensitive); a second service: "Only one service allowed".
    SinkService* newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    // The queued module's init, then the platform's output: init, start.
    int init(IDD_ENV* env) override;
    // Stops and finishes the output, then the module's fini.
    void fini(IDD_ENV* env) override;
    AudioSinkOutput* output() const { return output_; }

private:
    AudioSinkOutput* output_;
};

// Receives the routed audio channel's messages on the sink thread.
class PCMSinkConduit : public SinkConduit {
public:
    // Errors after which the conduit waits for the next routing configuration.
    static constexpr uint32_t MAX_ERRORS = 10;

    explicit PCMSinkConduit(AudioSinkOutput* output);
    // The output's attach.
    void begin(IDD_ENV* env) override;
    // Invalidates, then the output's detach.
    void end(IDD_ENV* env, bool abort) override;
    // Takes over the buffer: a sample chunk goes to the output, anything
    // else is freed.
    void input(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void invalidate();

    bool configured() const { return configured_; }
    uint32_t layout() const { return layout_; }
    uint32_t errorCount() const { return errorCount_; }

private:
    // Reads the layout of a routing configuration; false when the message
    // is refused.
    bool configure(IDD_ENV* env, const IDD_TAXI_BUFFER* buffer, unsigned wordCount);

    AudioSinkOutput* output_;
    bool configured_;
    uint32_t layout_;
    bool sequenceStarted_;
    uint32_t expectedUS_;
    uint32_t errorCount_;
};

// Who reads and who writes the in-use flag: the sink thread of the terminal
// whose channel takes the conduit sets it, the one that releases it clears
// it (terminals of other clock domains may ask at the same time).
class PCMSinkService : public SysOutletService {
public:
    PCMSinkService(PCMSinkModule* module, IDD_SETUP_PARAM* setup);
    int init(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
    BasicSinkInput* newInput(IDD_ENV* env, BasicSinkTerminal* terminal) override;
    using SysOutletService::newInput;
    void checkLinger(IDD_ENV* env) override;
    void abortLinger(IDD_ENV* env, BasicSinkInput* input) override;
    // Mode 12 only, one channel at a time.
    SinkConduit* requestConduit(IDD_ENV* env, uint8_t serviceMode) override;
    void releaseConduit(IDD_ENV* env, SinkConduit* conduit, bool abort) override;

    PCMSinkModule* pcmModule() const { return static_cast<PCMSinkModule*>(module()); }
    PCMSinkConduit* conduit() const { return conduit_; }

private:
    PCMSinkConduit* conduit_;
    std::atomic<bool> inUse_;
};

class PCMSinkInput : public StatefulSinkInput {
public:
    PCMSinkInput(PCMSinkService* service, BasicSinkTerminal* terminal);
};
