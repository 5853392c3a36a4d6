// The "IDNClient" sink driver: sends the graph's IDN-Stream channel messages
// to IDN devices. The driver, service, admin, terminal and input classes
// here are shared by the transports; the IDN-RT transport (style "IDN-RT",
// the default) is the module of IDNRTClient.h. Every terminal has the queued
// sink's queue and sink thread, which hands each message to the terminal's
// drainMessage when it is due; the client supplies the idle wait.
#pragma once

#include <atomic>

#include "platform/WakeSignal.h"
#include "shared/StatefulSink.h"

class IDNClientDriver : public SinkTrunkDriver {
public:
    explicit IDNClientDriver(IDD_SETUP_PARAM* setup);
    SinkModule* newModule(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    // The queued driver's init, then "clientGroup" (0-15, C integer syntax).
    int init(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
    BasicSinkAdmin* newAdmin(IDD_ENV* env) override;
    uint8_t clientGroup() const { return clientGroup_; }

private:
    uint8_t clientGroup_ = 0;
};

class IDNClientModule : public SinkTrunkModule {
public:
    IDNClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup);
    SinkService* newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    int init(IDD_ENV* env) override;
    IDNClientDriver* clientDriver() const { return static_cast<IDNClientDriver*>(driver()); }
};

class IDNClientService : public SinkTrunkService {
public:
    IDNClientService(IDNClientModule* module, IDD_SETUP_PARAM* setup, uint8_t serviceType);
    // The queued service's init, then "serviceID" (0-255, C integer syntax).
    int init(IDD_ENV* env) override;
    BasicSinkInput* newInput(IDD_ENV* env, BasicSinkTerminal* terminal) override;
    using SinkTrunkService::newInput;
    uint8_t serviceType() const { return serviceType_; }
    uint8_t serviceID() const { return serviceID_; }
    // The service reads "holdMS" (0-60000) too; init counts itself in
    // *holding when it sets one above 0. Manager thread, before init.
    void acceptHold(unsigned* holding) { holding_ = holding; }
    // Milliseconds of "holdMS", or -1 when not given.
    int32_t holdMS() const { return holdMS_; }


private:
    uint8_t serviceType_;
    uint8_t serviceID_ = 0;
    unsigned* holding_ = nullptr;
    int32_t holdMS_ = -1;
};

class IDNClientAdmin : public SinkTrunkAdmin {
public:
    explicit IDNClientAdmin(IDNClientDriver* driver) : SinkTrunkAdmin(driver, "IDNClientAdmin") {}
};

// The terminal's sink thread waits on the wake signal in idleWait; any
// thread signals it in cancelWait.
class IDNClientTerminal : public SinkTrunkTerminal {
public:
    IDNClientTerminal(IDNClientModule* module, BasicSinkAdmin* admin);
    int init(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
    void idleWait(IDD_ENV* env, int32_t microseconds) override;
    void cancelWait(IDD_ENV* env) override;
    IDNClientModule* clientModule() const { return static_cast<IDNClientModule*>(module()); }

protected:
    // fini of a transport's terminal, in its frame: warns about the channels
    // (or else the link) left open, which the peer will only time out.
    void warnLeftOpen(TracePrinter& tp) const;
    // First step of a transport's drainMessage: true when the buffer has
    // room for the transport's header of size bytes in front of the
    // message; otherwise logs "Insufficient taxi buffer transport size" in
    // tp's frame, frees the buffer and answers false.
    static bool hasHeaderRoom(IDD_ENV* env, TracePrinter& tp, IDD_TAXI_BUFFER* buffer, size_t size);
    // A routing configuration (message m) carries the graph's tracking ID of
    // its service: answers that service, with a use taken that the caller
    // gives back, and writes the service's serviceID in place of the
    // tracking ID. Null, the message left as it is, when the module has no
    // such service.
    IDNClientService* routedService(uint8_t* m);
    // Sink thread. Marks a channel closed and writes its close message (a
    // channel message with the close flag, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE
    // bytes) to m, stamped with the domain's time, or with the last sent
    // timestamp when the domain has no time any more (its source vanished).
    // False, with "Not in use" logged in tp's frame, for a channel that is
    // not open.
    bool closeChannel(IDD_ENV* env, TracePrinter& tp, int channelID, uint8_t* m);

    uint64_t mask_ = 0;        // channels open at the peer, one bit per channel ID
    uint32_t lastSentUS_ = 0;  // timestamp of the last message sent
    bool linkActive_ = false;  // the peer has seen the link since its last close

private:
    WakeSignal wake_;
};

class IDNClientInput : public SinkTrunkInput {
public:
    IDNClientInput(IDNClientService* service, BasicSinkTerminal* terminal);
};

extern IDD_SINK_DRIVER idnClient_driver;
