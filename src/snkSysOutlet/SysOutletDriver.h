// The "SysOutlet" sink driver: plays the graph's IDN audio streams through
// the computer's sound system. Its one module kind is the PCM module
// (style "PCM", PCMSinkModule.h), which owns one audio output.
//
// The classes sit on the stateful sink layer: each terminal has a queue, a
// sink thread and an IDN-Stream channel session (IDNSinkSession) that asks
// the routed service for a conduit when a channel is routed, hands every
// message of the channel to that conduit, and releases it when the channel
// closes. Session, terminal and conduits run on the terminal's sink thread.
#pragma once

#include <atomic>

#include "platform/WakeSignal.h"
#include "shared/StatefulSink.h"
#include "snkSysOutlet/SinkOutput.h"

class SysOutletDriver : public StatefulSinkDriver {
public:
    explicit SysOutletDriver(IDD_SETUP_PARAM* setup);
    // Styles (case-insensitive): "PCM". No style: "No style provided";
    // another: "Unknown style: %s".
    SinkModule* newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    BasicSinkAdmin* newAdmin(IDD_ENV* env) override;
};

class SysOutletAdmin : public StatefulSinkAdmin {
public:
    explicit SysOutletAdmin(SysOutletDriver* driver) : StatefulSinkAdmin(driver, "SysOutletAdmin") {}
};

class SysOutletModule : public StatefulSinkModule {
public:
    SysOutletModule(SysOutletDriver* driver, IDD_SETUP_PARAM* setup);
    BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) override;
};

class SysOutletService : public StatefulSinkService {
public:
    SysOutletService(SysOutletModule* module, IDD_SETUP_PARAM* setup);
    // A conduit for a channel routed in that service mode, or null. Base: null.
    // Sink thread.
    virtual SinkConduit* requestConduit(IDD_ENV* env, uint8_t serviceMode);
    // The channel of a conduit handed out is done. Base: nothing. Sink
    // thread, or wherever the framework closes channels on a state change.
    virtual void releaseConduit(IDD_ENV* env, SinkConduit* conduit, bool abort);
};

// The sink thread waits on the wake signal in idleWait; any thread signals
// it in cancelWait.
class SysOutletTerminal : public StatefulSinkTerminal {
public:
    SysOutletTerminal(SysOutletModule* module, SysOutletAdmin* admin);
    // Moves the buffer's timestamp from the delivery base into the
    // environment clock's base (the header stays), then the stateful drain.
    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void idleWait(IDD_ENV* env, int32_t microseconds) override;
    void cancelWait(IDD_ENV* env) override;
    IDNSession* newSession() override;

private:
    WakeSignal wake_;
};

// Hands each routed channel of a terminal to a conduit of its service.
class IDNSinkSession : public SinkSession {
public:
    explicit IDNSinkSession(StatefulSinkModule* module);
    CONDUIT_HANDLE_* requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                    uint8_t serviceMode) override;
    void releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                        bool abort) override;
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override;

    static SinkConduit* conduitOf(CONDUIT_HANDLE_* conduit) { return reinterpret_cast<SinkConduit*>(conduit); }
    static CONDUIT_HANDLE_* handleOf(SinkConduit* conduit) { return reinterpret_cast<CONDUIT_HANDLE_*>(conduit); }
};

extern IDD_SINK_DRIVER systemOutlet_driver;
