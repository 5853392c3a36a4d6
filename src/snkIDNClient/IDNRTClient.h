// The IDN-RT transport of the IDN client: every channel message that reaches
// the module's services goes to one IDN device as an IDN-RT realtime packet
// over UDP, at the message's due time, one datagram per message. The module
// holds the destination; each terminal (one per clock domain feeding the
// module) has its own unbound socket, sequence numbers and channel mask.
//
// Threads: drainMessage and drainCancel run under the terminal's drain lock
// (sink thread or an immediate delivery), drainControl where a state change
// is carried out while no drain is in progress; the sequence number, link
// flag and mask are touched only there (the stall guard's state as well: it
// runs in drainWatch on the sink thread, under the drain lock). The packets
// that the sink thread
// drains in one queue run leave together in one batch send at the run's end
// (at most kHeldMost at a time); anything else sent meanwhile goes after
// them. The destination is written by the
// module's init before any terminal exists.
//
// Stall guard ("holdMS" of the module, or of the service that routed the
// channel): an open channel that has drained no message for that long while
// the terminal drains (preload, pause or play) is closed at the device, as
// on source loss, with one warning naming it; the next message of the
// channel reopens it first with a copy of its last routing configuration.
// 0 (the default) leaves channels open as long as the stream keeps them.
#pragma once

#include "platform/net.h"
#include "shared/idnStream.h"
#include "snkIDNClient/IDNClientDriver.h"

class IDNRTClientModule : public IDNClientModule {
public:
    IDNRTClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup);
    // "remoteAddress" (required, IPv4 with optional port), "oneWay" and
    // "holdMS" (0-60000).
    int init(IDD_ENV* env) override;
    BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) override;
    // The client's service, which reads "holdMS" as well.
    SinkService* newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;

    // A stall guard is set on the module or one of its services.
    bool holdPossible() const { return holdMS_ > 0 || holdingServices_ > 0; }
    // The hold of channels routed to service, in microseconds (0: none).
    uint32_t holdUSFor(const IDNClientService* service) const {
        return 1000u * (uint32_t)(service->holdMS() >= 0 ? service->holdMS() : (int32_t)holdMS_);
    }

    const NetAddress& destination() const { return destination_; }
    bool sendsNothing() const { return destinationIPv4_ == 0; }
    bool acknowledge() const { return acknowledge_; }

private:
    NetAddress destination_;
    uint32_t destinationIPv4_ = 0;
    bool acknowledge_ = true;
    uint32_t holdMS_ = 0;
    unsigned holdingServices_ = 0;  // services with a "holdMS" above 0
};

class IDNRTClientTerminal : public IDNClientTerminal {
public:
    IDNRTClientTerminal(IDNRTClientModule* module, BasicSinkAdmin* admin);
    int init(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
    void drainControl(IDD_ENV* env, bool active) override;
    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void drainCancel(IDD_ENV* env, int channelID) override;
    // Sends what the sink thread's queue run held back, in one batch.
    void flushDrained(IDD_ENV* env) override;
    // The stall guard: closes the channels that have been quiet too long.
    int32_t drainWatch(IDD_ENV* env) override;
    // Ends the stall guard before the base dismissal stops the drain,
    // which it does outside the drain lock while the sink thread runs.
    void dismissNode(IDD_ENV* env) override;

private:
    IDNRTClientModule* rtModule() const { return static_cast<IDNRTClientModule*>(module()); }
    uint8_t clientGroup() const { return rtModule()->clientDriver()->clientGroup(); }
    void send(const uint8_t* packet, size_t length);
    // Closes the channel at the device (channel message with the close
    // flag); false when it was not open.
    bool sendClose(IDD_ENV* env, TracePrinter& tp, int channelID);
    // A routing message passes: the channel's hold and configuration.
    void noteRouting(const IDD_TAXI_BUFFER* buffer, unsigned channelID, const IDNClientService* service);
    // Reopens a channel closed by the stall guard with its configuration.
    void reopen(IDD_ENV* env, unsigned channelID, uint32_t timestampUS);

    int socket_ = -1;
    uint16_t sequence_ = 0x1234;
    // Packets of the current queue run, sent together by flushDrained (at
    // the run's end, when full, or before any other send). Drain lock.
    enum { kHeldMost = 32 };
    IDD_TAXI_BUFFER* held_[kHeldMost];
    unsigned heldCount_ = 0;
    // Stall guard. Drain lock.
    enum { kConfigSlot = IDN_CHANNEL_CONFIG_HEADER_SIZE + 4 * 255 };
    uint64_t holdMask_ = 0;   // open channels with a hold
    uint64_t stalled_ = 0;    // channels the guard closed, to reopen
    uint32_t holdUS_[64] = {};
    uint32_t lastUS_[64] = {};  // clock at the channel's last message
    uint8_t* configs_ = nullptr;  // 64 slots: configuration header and words (when a hold is possible)
    bool dismissed_ = false;      // the terminal goes: the guard looks no more
};
