// The two small interfaces between the system outlet's session and its
// modules: a conduit receives the messages of one routed channel, an output
// is the device side of a module.
#pragma once

#include "shared/BasicSink.h"
#include "shared/iddTypes.h"

// Receiver of one routed channel's messages; runs on the sink thread of the
// terminal that holds the channel.
class SinkConduit {
public:
    SinkConduit() = default;
    SinkConduit(const SinkConduit&) = delete;
    SinkConduit& operator=(const SinkConduit&) = delete;

    virtual int init(IDD_ENV*) { return 0; }
    virtual void fini(IDD_ENV*) {}
    virtual ~SinkConduit() {}
    // A channel starts to use the conduit.
    virtual void begin(IDD_ENV*) {}
    // The channel is done; abort: stop at once rather than play out.
    virtual void end(IDD_ENV*, bool) {}
    // Takes over the buffer. Base: frees it.
    virtual void input(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) { ddenv::freeTaxiBuffer(env, buffer); }
};

// Device side of a module.
class SinkOutput {
public:
    SinkOutput() = default;
    SinkOutput(const SinkOutput&) = delete;
    SinkOutput& operator=(const SinkOutput&) = delete;

    virtual int init(IDD_ENV*) { return 0; }
    virtual void fini(IDD_ENV*) {}
    virtual ~SinkOutput() {}
    // A conduit begins.
    virtual void attach(IDD_ENV* env) = 0;
    // The conduit ends; abort asks for an immediate stop rather than playing out.
    virtual void detach(IDD_ENV* env, bool abort) = 0;
    // The framework asks whether a lingering input may go (any thread).
    virtual void checkLinger(IDD_ENV* env) = 0;
    // The framework gives up waiting for the input (any thread).
    virtual void abortLinger(IDD_ENV* env, BasicSinkInput* input) = 0;
};
