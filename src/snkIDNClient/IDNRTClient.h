// The IDN-RT transport of the IDN client: every channel message that reaches
// the module's services goes to one IDN device as an IDN-RT realtime packet
// over UDP, at the message's due time, one datagram per message. The module
// holds the destination; each terminal (one per clock domain feeding the
// module) has its own unbound socket, sequence numbers and channel mask.
//
// Threads: drainMessage and drainCancel run under the terminal's drain lock
// (sink thread or an immediate delivery), drainControl where a state change
// is carried out while no drain is in progress; the sequence number, link
// flag and mask are touched only there. The packets that the sink thread
// drains in one queue run leave together in one batch send at the run's end
// (at most kHeldMost at a time); anything else sent meanwhile goes after
// them. The destination is written by the
// module's init before any terminal exists.
#pragma once

#include "platform/net.h"
#include "snkIDNClient/IDNClientDriver.h"

class IDNRTClientModule : public IDNClientModule {
public:
    IDNRTClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup);
    // "remoteAddress" (required, IPv4 with optional port) and "oneWay".
    int init(IDD_ENV* env) override;
    BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) override;

    const NetAddress& destination() const { return destination_; }
    bool sendsNothing() const { return destinationIPv4_ == 0; }
    bool acknowledge() const { return acknowledge_; }

private:
    NetAddress destination_;
    uint32_t destinationIPv4_ = 0;
    bool acknowledge_ = true;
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

    uint16_t sequence() const { return sequence_; }
    bool linkActive() const { return linkActive_; }

private:
    IDNRTClientModule* rtModule() const { return static_cast<IDNRTClientModule*>(module()); }
    uint8_t clientGroup() const { return rtModule()->clientDriver()->clientGroup(); }
    void send(const uint8_t* packet, size_t length);

    int socket_ = -1;
    uint16_t sequence_ = 0x1234;
    bool linkActive_ = false;
    // Packets of the current queue run, sent together by flushDrained (at
    // the run's end, when full, or before any other send). Drain lock.
    enum { kHeldMost = 32 };
    IDD_TAXI_BUFFER* held_[kHeldMost];
    unsigned heldCount_ = 0;
};
