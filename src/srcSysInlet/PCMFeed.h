// The "PCM" feed of the "SysInlet" driver: captures blocks of 240 stereo
// frames (5 ms at 48 kHz) from a sound device of the platform (AudioCapture,
// "device" setting, default "default") and, while the transport is active,
// passes each block as one IDN-Stream audio message (CaptureMessage.h) into
// the sink input requested from the patch of the first jack of the first
// trunk. The feed keeps a clock domain of its own whose time follows the
// captured stream: every captured block moves it on by 5 ms, so sinks play
// the audio at the capture rate.
//
// Threads: the device is opened by start (the enabling thread, so that a
// device that cannot be used fails the enable with its fault) and closed by
// stop; the tap thread reads it in between, outside any lock, and passes
// each message inside the feed's state semaphore. Transport changes
// (transition steps) run on whichever thread leaves the semaphore last; the
// sink input and the configuration counter are touched only inside the
// semaphore or by the transition steps. The sink input is requested on the
// tap thread after a change from offline, where the driver's graph lock can
// be taken (a transition step may run while the driver holds it).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/AudioCapture.h"
#include "platform/wraptime.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"
#include "srcSysInlet/CaptureMessage.h"
#include "srcSysInlet/SysInletDriver.h"

class PCMFeed : public SysInletFeed {
public:
    enum : unsigned { FRAMES_PER_MESSAGE = 240, MESSAGE_DURATION_US = 5000, RATE = 48000 };
    // A configuration goes with the next message once this much stream time
    // has passed since the last one.
    static constexpr uint32_t kConfigIntervalUS = 250000;

    PCMFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);
    ~PCMFeed() override;

    // The base init, "device", the domain time, then the capture back end
    // with its library loaded. 0 or -1.
    int init(IDD_ENV* env) override;
    // The base fini, then the domain time and the back end.
    void fini(IDD_ENV* env) override;
    // Opens the device (initPCM_capture), then starts the tap thread.
    int start(IDD_ENV* env) override;
    // Offline and the thread stopped (base), then the device closed.
    void stop(IDD_ENV* env) override;

    // Tap thread: sets the stream time to the clock, then the tap loop.
    void tapMain(IDD_ENV* env) override;
    // One block: read, pass (inside the state semaphore), stream time on.
    void runTap(IDD_ENV* env) override;

    bool beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    bool passTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    void finishTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;

    // Opens and prepares the device for 2 channels, 48 kHz, 120-frame
    // periods. 0, or -1 with the fault raised.
    virtual int initPCM_capture(IDD_ENV* env);
    // Closes the device.
    virtual void finiPCM(IDD_ENV* env);
    // Reads one block into the sample buffer; anything but a full block
    // leaves it all silence. Answers the back end's read result.
    virtual long readSamples(IDD_ENV* env);
    // Builds and passes the message of the sample buffer while a sink input
    // is held; true when one was passed. Inside the state semaphore.
    virtual bool passSamples(IDD_ENV* env);
    // The sink input's process, or the buffer freed without one.
    virtual void processMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    IDD_CLOCK_DOMAIN* clockDomain() { return clockDomain_.iface(); }
    const char* device() const { return device_; }
    uint32_t streamTimeUS() const { return streamTimeUS_.load(std::memory_order_acquire); }

private:
    // Inside the state semaphore: requests the sink input a change from
    // offline asked for, and brings it to the target state.
    void attachSinkInput(IDD_ENV* env);
    // Abandons the sink input and gives the jack's use back.
    void releaseSinkInput(IDD_ENV* env);

    ExternalDomainTime domainTime_;
    ClockDomain clockDomain_;
    bool domainReady_ = false;
    const char* device_ = "default";
    AudioCapture* capture_ = nullptr;
    bool captureOpen_ = false;

    std::atomic<uint32_t> streamTimeUS_{0};  // written by the tap thread only
    uint32_t sinceConfigUS_ = UINT32_MAX;
    uint16_t targetState_ = STREAM_STATE_OFFLINE;
    bool inputWanted_ = false;
    IDD_INPUT* sinkInput_ = nullptr;
    SourceJack* inputJack_ = nullptr;  // the jack whose use the input holds

    EventThrottle allocReport_;
    uint8_t samples_[FRAMES_PER_MESSAGE * pcmcapture::FRAME_BYTES];
};
