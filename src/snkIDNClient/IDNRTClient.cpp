/*
 * Sends channel messages as UDP datagrams to the one IPv4 address in the module's settings, each
 * behind a small header with a command and a running sequence number. drainMessage is the main
 * path: it tracks which channels are open, prepends the header in place and either sends at once
 * or gathers the buffer for flushDrained. A stall guard runs beside it: noteRouting saves a
 * channel's configuration, drainWatch closes a channel that stays quiet too long, and drainMessage
 * has reopen replay the saved configuration before the next message. These steps share per-channel
 * bit masks, where bit n stands for channel n. Whatever is gathered must be flushed before another
 * packet is sent directly, or the datagrams leave out of sequence.
 */
#include "snkIDNClient/IDNRTClient.h"

#include <cstring>

#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "platform/wraptime.h"
#include "shared/IDNHello.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

using namespace idnhello;

// ---- module ----------------------------------------------------------------------------------

IDNRTClientModule::IDNRTClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup) : IDNClientModule(driver, setup) {
    logIdent_.setString("IDNRTClientModule<%s>", drvtree::nameOf(setup));
    netMakeIPv4(&destination_, 0, DEFAULT_PORT);
}

int IDNRTClientModule::init(IDD_ENV* env) {
    if (IDNClientModule::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNRTClientModule~init");
    const char* value = nullptr;
    if (map_.getValue("remoteAddress", value) < 0) return cfgParam_raiseRequired(tp, "remoteAddress");
    uint32_t address = 0;
    uint16_t port = DEFAULT_PORT;
    bool hasPort = false;
    if (!readIPv4Address(value, &address, &port, &hasPort)) return cfgParam_raiseInvalid(tp, "remoteAddress", value);
    destinationIPv4_ = address;
    netMakeIPv4(&destination_, address, port);
    // The setting is the inverse of the field, hence the two negations. With oneWay true, routings
    // and closes go out under the plain message command instead of the acknowledged one.
    bool oneWay = !acknowledge_;
    if (readBooleanSetting(tp, map_, "oneWay", &oneWay) < 0) return -1;
    acknowledge_ = !oneWay;
    unsigned long hold = 0;
    // 0 leaves a channel unwatched. The upper limit of 60000 ms is 60,000,000 us, which fits the
    // int32_t arithmetic in drainWatch.
    if (readIntegerSetting(tp, map_, "holdMS", 0, 60000, &hold) < 0) return -1;
    holdMS_ = (uint32_t)hold;
    return 0;
}

SinkService* IDNRTClientModule::newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    SinkService* s = IDNClientModule::newService(env, setup);
    if (s) static_cast<IDNClientService*>(s)->acceptHold(&holdingServices_);
    return s;
}

BasicSinkTerminal* IDNRTClientModule::newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) {
    return drvtree::allocated(env, "IDNRTClientModule~newTerminal", "Terminal",
                              MEM_NEW(IDNRTClientTerminal, "IDNRTClientTerminal", this, admin));
}

// ---- terminal --------------------------------------------------------------------------------

IDNRTClientTerminal::IDNRTClientTerminal(IDNRTClientModule* module, BasicSinkAdmin* admin)
    : IDNClientTerminal(module, admin) {
    logIdent_.setString("IDNRTClientTerminal<%s>", module->parameterMap().getLabel());
}

int IDNRTClientTerminal::init(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTClientTerminal~init");
    int rc = netUdpSocket(&socket_);
    if (rc != 0) {
        // Keeps fini from closing a socket that was never opened.
        socket_ = -1;
        return tp.raiseFault("Socket open failed, error=%d", rc);
    }
    if (rtModule()->holdPossible()) {
        // One slot for each channel number 0 to 63. Without this store noteRouting arms no hold,
        // so no channel is ever marked stalled and reopen is not reached.
        configs_ = static_cast<uint8_t*>(MEM_MALLOC(64 * kConfigSlot, "IDNRTClientTerminal.configs"));
        if (!configs_) return tp.raiseFault("Configuration store allocation failed");
        watchDrain();
    }
    return IDNClientTerminal::init(env);
}

void IDNRTClientTerminal::fini(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTClientTerminal~fini");
    warnLeftOpen(tp);
    IDNClientTerminal::fini(env);
    // Must come before the socket is closed: it sends the gathered messages and gives their
    // buffers back.
    flushDrained(env);
    if (socket_ >= 0) {
        int rc = netClose(socket_);
        if (rc) tp.logError("Socket close failed, error=%d", rc);
    }
    socket_ = -1;
    if (configs_) MEM_FREE(configs_);
    configs_ = nullptr;
}

void IDNRTClientTerminal::send(const uint8_t* packet, size_t length) {
    int error = 0;
    netSendTo(socket_, packet, length, &rtModule()->destination(), &error);  // a failed send goes unnoticed
}

// Past the header room check the buffer belongs to this method: it is freed on every path or
// handed to held_, which flushDrained frees.
void IDNRTClientTerminal::drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    TracePrinter tp(env, "IDNRTClientTerminal~drainMessage");
    if (!hasHeaderRoom(env, tp, buffer, HEADER_SIZE)) return;
    uint8_t* m = buffer->data;
    // A message too short for a channel header counts as content ID 0: it touches no channel state
    // and is sent with the plain command.
    uint16_t contentID = buffer->length >= IDN_CHANNEL_MSG_HEADER_SIZE ? idnContentID(m) : 0;
    uint8_t command = CMD_RT_CHANNEL_MESSAGE;
    uint64_t setBits = 0, clearBits = 0;
    const unsigned channelID = idnChannelID(contentID);
    // No channel for anything but channel messages.
    const uint64_t bit = (contentID & IDNFLG_CONTENTID_CHANNELMSG) ? 1ull << channelID : 0;
    if (idnHasChannelConfig(contentID) && buffer->length >= IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) {
        uint8_t flags = m[IDN_OFS_CHNCFG_FLAGS];
        if (flags & IDNFLG_CHNCFG_ROUTING) {
            // The device knows the service by its serviceID.
            IDNClientService* s = routedService(m);
            // The message is dropped before it takes a sequence number, so the device sees no gap.
            if (!s) {
                tp.logError("Failed to locate service from trackingID");
                ddenv::freeTaxiBuffer(env, buffer);
                return;
            }
            // Reads the hold from the service, so it has to run before the use is given back.
            noteRouting(buffer, channelID, s);
            s->giveUse();
            setBits = bit;
            if (rtModule()->acknowledge()) command = CMD_RT_CHANNEL_MESSAGE_ACK;
        }
        if (flags & IDNFLG_CHNCFG_CLOSE) {
            // Closing a channel is no error if this same message opens it, or if the stall guard
            // has already closed it at the device.
            if (!(mask_ & bit) && !setBits && !(stalled_ & bit))
                tp.logError("%s: Not in use, channelID=%d", logIdent().get(), channelID);
            clearBits = bit;
            if (rtModule()->acknowledge()) command = CMD_RT_CHANNEL_MESSAGE_ACK;
        }
    }
    // A channel the stall guard closed opens again before its next message.
    if ((stalled_ & bit) && !setBits && !clearBits && !rtModule()->sendsNothing())
        reopen(env, channelID, idnTimestamp(m));
    // The header goes into the room in front of the message, so the payload is not copied. It is
    // written only now because a reopen takes a number first: if that gets 41, this message gets
    // 42.
    buffer->data -= HEADER_SIZE;
    buffer->length = (uint16_t)(buffer->length + HEADER_SIZE);
    putHeader(buffer->data, command, clientGroup(), sequence_++);
    if (!rtModule()->sendsNothing()) {
        lastSentUS_ = buffer->timestampUS;
        linkActive_ = true;
        // A message that opens and closes a channel leaves it closed.
        mask_ = (mask_ | setBits) & ~clearBits;
        stalled_ &= ~(setBits | clearBits);
        holdMask_ &= ~clearBits;
        // Restarts the quiet time of a watched channel. The clock is read here, as drainWatch
        // compares with the same clock and not with buffer timestamps.
        if (holdMask_ & mask_ & bit) lastUS_[channelID] = ddenv::getClockUS(env);
        if (drainingQueue()) {
            // During a queue run the buffer is kept for a batch, which goes out early once
            // kHeldMost buffers are waiting.
            held_[heldCount_++] = buffer;
            if (heldCount_ == kHeldMost) flushDrained(env);
            return;
        }
        flushDrained(env);
        send(buffer->data, buffer->length);
    }
    ddenv::freeTaxiBuffer(env, buffer);
}

// Sends the gathered messages as one batch in the order they were added and frees them whether or
// not the send worked. Does nothing when none are waiting.
void IDNRTClientTerminal::flushDrained(IDD_ENV* env) {
    if (!heldCount_) return;
    const void* data[kHeldMost];
    size_t lengths[kHeldMost];
    for (unsigned i = 0; i < heldCount_; i++) {
        data[i] = held_[i]->data;
        lengths[i] = held_[i]->length;
    }
    netSendBatch(socket_, &rtModule()->destination(), data, lengths, heldCount_);  // failures go unnoticed
    for (unsigned i = 0; i < heldCount_; i++) ddenv::freeTaxiBuffer(env, held_[i]);
    heldCount_ = 0;
}

void IDNRTClientTerminal::drainCancel(IDD_ENV* env, int channelID) {
    TracePrinter tp(env, "IDNRTClientTerminal~drainCancel");
    // A shift by a negative count or by 64 and more would be undefined.
    if (channelID < 0 || channelID > 63) return;
    const uint64_t bit = 1ull << channelID;
    holdMask_ &= ~bit;
    if (stalled_ & bit) {
        stalled_ &= ~bit;  // closed at the device already
        return;
    }
    sendClose(env, tp, channelID);
}

// True only when a close packet was sent; otherwise no sequence number is used up.
bool IDNRTClientTerminal::sendClose(IDD_ENV* env, TracePrinter& tp, int channelID) {
    // The close goes out whatever happens: a device left with an open
    // channel keeps showing its last frame.
    uint8_t packet[HEADER_SIZE + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE];
    if (!closeChannel(env, tp, channelID, packet + HEADER_SIZE) || rtModule()->sendsNothing()) return false;
    putHeader(packet, rtModule()->acknowledge() ? CMD_RT_CHANNEL_MESSAGE_ACK : CMD_RT_CHANNEL_MESSAGE, clientGroup(),
              sequence_++);
    // The gathered messages carry lower sequence numbers and may belong to this channel, so they
    // go ahead of the close.
    flushDrained(env);
    send(packet, sizeof packet);
    linkActive_ = true;
    return true;
}

void IDNRTClientTerminal::noteRouting(const IDD_TAXI_BUFFER* buffer, unsigned channelID,
                                      const IDNClientService* service) {
    const uint64_t bit = 1ull << channelID;
    const uint32_t hold = rtModule()->holdUSFor(service);
    const uint8_t* m = buffer->data;
    const unsigned words = m[IDN_OFS_CHNCFG_WORD_COUNT];
    // Disarmed first, so a new routing without a hold, or one shorter than its word count claims,
    // ends the watch left by an earlier routing.
    holdMask_ &= ~bit;
    if (!hold || !configs_ || buffer->length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE + 4u * words) return;
    holdUS_[channelID] = hold;
    holdMask_ |= bit;
    uint8_t* slot = configs_ + channelID * kConfigSlot;
    // The copy starts at the word count, which makes slot[0] that count; reopen works out the size
    // from it. With 3 words, 12 bytes follow the configuration header.
    memcpy(slot, m + IDN_OFS_CHNCFG_WORD_COUNT, IDN_CHANNEL_CONFIG_HEADER_SIZE + 4u * words);
    // Only the routing flag is kept, so replaying a message that also closed the channel does not
    // close it again.
    slot[IDN_OFS_CHNCFG_FLAGS - IDN_OFS_CHNCFG_WORD_COUNT] = IDNFLG_CHNCFG_ROUTING;
}

void IDNRTClientTerminal::reopen(IDD_ENV* env, unsigned channelID, uint32_t timestampUS) {
    const uint8_t* slot = configs_ + channelID * kConfigSlot;
    const unsigned size = IDN_CHANNEL_CONFIG_MSG_MIN_SIZE + 4u * slot[0];
    uint8_t packet[HEADER_SIZE + IDN_CHANNEL_MSG_HEADER_SIZE + kConfigSlot];
    uint8_t* m = packet + HEADER_SIZE;
    // A void chunk that carries the configuration and routes the channel.
    idnPutMessageHeader(m, (uint16_t)size,
                        idnWithChannelID(IDNFLG_CONTENTID_CHANNELMSG | IDNFLG_CONTENTID_CONFIG, channelID),
                        timestampUS);
    // The slot lacks the message header, so that size is taken off the length copied.
    memcpy(m + IDN_OFS_CHNCFG_WORD_COUNT, slot, size - IDN_CHANNEL_MSG_HEADER_SIZE);
    putHeader(packet, rtModule()->acknowledge() ? CMD_RT_CHANNEL_MESSAGE_ACK : CMD_RT_CHANNEL_MESSAGE, clientGroup(),
              sequence_++);
    flushDrained(env);
    send(packet, HEADER_SIZE + size);
    const uint64_t bit = 1ull << channelID;
    mask_ |= bit;
    stalled_ &= ~bit;
    linkActive_ = true;
}

void IDNRTClientTerminal::dismissNode(IDD_ENV* env) {
    {
        // Set under the drain lock, which the inner scope releases before the base class runs.
        // From then on drainWatch closes nothing.
        LightLockGuard drain(drainLock());
        dismissed_ = true;
    }
    IDNClientTerminal::dismissNode(env);
}

// Returns the microseconds until the next watched channel falls due, or -1 when there is nothing
// to wait for. With holds of 500000, one channel quiet for 200000 and another for 400000, the
// result is 100000.
int32_t IDNRTClientTerminal::drainWatch(IDD_ENV* env) {
    if (dismissed_) return -1;
    const uint64_t watched = mask_ & holdMask_;
    if (!watched) return -1;
    const uint32_t now = ddenv::getClockUS(env);
    int32_t next = -1;
    // Each round clears the lowest set bit: with bits 1 and 3 set, channel 1 is checked, then
    // channel 3.
    for (uint64_t w = watched; w; w &= w - 1) {
        const int channelID = __builtin_ctzll(w);
        const int32_t quiet = timeDiff(now, lastUS_[channelID]);
        const int32_t left = (int32_t)holdUS_[channelID] - quiet;
        if (left > 0) {
            if (next < 0 || left < next) next = left;
            continue;
        }
        TracePrinter tp(env, "IDNRTClientTerminal~drainWatch");
        if (sendClose(env, tp, channelID)) {
            // Marked only after a close was really sent. The hold bit is left alone here, so the
            // channel is watched again once drainMessage has reopened it.
            stalled_ |= 1ull << channelID;
            tp.logWarn("%s|Hold: No message for %d ms, channel closed at the device, channelID=%d",
                       logIdent().get(), quiet / 1000, channelID);
        }
    }
    return next;
}

void IDNRTClientTerminal::drainControl(IDD_ENV*, bool active) {
    // Nothing is held back here: every queue run sends what it held before
    // it gives up the drain lock.
    if (active) return;
    // The link is closed only if something was sent since the last close.
    if (linkActive_ && !rtModule()->sendsNothing()) {
        uint8_t packet[HEADER_SIZE];
        putHeader(packet, CMD_RT_CLOSE, clientGroup(), sequence_);
        send(packet, sizeof packet);
    }
    linkActive_ = false;
    // Forgets all channels even when nothing is sent. The saved configurations stay in memory, but
    // a channel needs a new routing before it is watched again.
    mask_ = 0;
    holdMask_ = 0;
    stalled_ = 0;
}
