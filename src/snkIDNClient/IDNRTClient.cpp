/*
 * Turns drained channel messages into UDP packets for the one destination that the module's init
 * has parsed. drainMessage patches routing configurations, writes the packet header in front of
 * the message and either parks the buffer in held_ or sends it at once. flushDrained sends the
 * parked buffers, and runs before a direct message or channel close goes out, so that sequence
 * numbers leave in rising order. The mask of open channels and the link flag decide which closing
 * packet or warning is still due when the terminal goes idle or ends.
 */
#include "snkIDNClient/IDNRTClient.h"

#include <strings.h>

#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "shared/IDNHello.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

using namespace idnhello;

// ---- module ----------------------------------------------------------------------------------

IDNRTClientModule::IDNRTClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup) : IDNClientModule(driver, setup) {
    logIdent_.setString("IDNRTClientModule<%s>", setup && setup->name ? setup->name : "");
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
    // Address 0 is accepted: sendsNothing() then holds, and messages are still processed and freed
    // but no packet leaves.
    destinationIPv4_ = address;
    netMakeIPv4(&destination_, address, port);
    // The parameter is the inverse of acknowledge_: "true" turns acknowledge requests off. Left
    // out, it keeps the initial true; a value other than true or false, in whatever case, fails
    // the init.
    if (map_.getValue("oneWay", value) >= 0) {
        if (strcasecmp(value, "true") == 0)
            acknowledge_ = false;
        else if (strcasecmp(value, "false") == 0)
            acknowledge_ = true;
        else
            return cfgParam_raiseInvalid(tp, "oneWay", value);
    }
    return 0;
}

BasicSinkTerminal* IDNRTClientModule::newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) {
    BasicSinkTerminal* t = MEM_NEW(IDNRTClientTerminal, "IDNRTClientTerminal", this, admin);
    if (!t) {
        TracePrinter tp(env, "IDNRTClientModule~newTerminal");
        tp.raiseFault("Terminal allocation failed");
    }
    return t;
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
        // With -1 here, fini knows that there is no socket to close.
        socket_ = -1;
        return tp.raiseFault("Socket open failed, error=%d", rc);
    }
    return IDNClientTerminal::init(env);
}

void IDNRTClientTerminal::fini(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTClientTerminal~fini");
    if (mask_)
        tp.logWarn("%s|Finalize: Channels will time out, flags=%016llX", logIdent().get(), (unsigned long long)mask_);
    else if (linkActive_)
        tp.logWarn("%s|Finalize: Link will time out", logIdent().get());
    IDNClientTerminal::fini(env);
    // Held buffers must go out and be freed while the socket is still open.
    flushDrained(env);
    if (socket_ >= 0) {
        int rc = netClose(socket_);
        if (rc) tp.logError("Socket close failed, error=%d", rc);
    }
    socket_ = -1;
}

void IDNRTClientTerminal::send(const uint8_t* packet, size_t length) {
    int error = 0;
    netSendTo(socket_, packet, length, &rtModule()->destination(), &error);  // a failed send goes unnoticed
}

// Takes over the buffer: each path either frees it or leaves it in held_ for flushDrained.
void IDNRTClientTerminal::drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    TracePrinter tp(env, "IDNRTClientTerminal~drainMessage");
    if (taxiTransportSize(buffer) < HEADER_SIZE) {
        tp.logError("Insufficient taxi buffer transport size");
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    uint8_t* m = buffer->data;
    // A message too short for its own header counts as contentID 0, which avoids reading past its
    // end; it is still forwarded.
    uint16_t contentID = buffer->length >= IDN_CHANNEL_MSG_HEADER_SIZE ? idnContentID(m) : 0;
    uint8_t command = CMD_RT_CHANNEL_MESSAGE;
    uint64_t setBits = 0, clearBits = 0;
    if (idnHasChannelConfig(contentID) && buffer->length >= IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) {
        unsigned channelID = idnChannelID(contentID);
        // One mask bit per channel: channelID 5 gives 0x20. The shift needs an ID from 0 to 63.
        uint64_t bit = 1ull << channelID;
        uint8_t flags = m[IDN_OFS_CHNCFG_FLAGS];
        if (flags & IDNFLG_CHNCFG_ROUTING) {
            // The configuration carries the graph's tracking ID: swap in the device's service ID.
            BasicSinkService* s = rtModule()->requestService(m[IDN_OFS_CHNCFG_SERVICE_ID]);
            // Without a service there is no valid ID to send, so the whole message is dropped,
            // before it has used up a sequence number.
            if (!s) {
                tp.logError("Failed to locate service from trackingID");
                ddenv::freeTaxiBuffer(env, buffer);
                return;
            }
            m[IDN_OFS_CHNCFG_SERVICE_ID] = static_cast<IDNClientService*>(s)->serviceID();
            s->giveUse();
            // Noted here, but entered in mask_ only further down, once it is certain that the
            // message is not suppressed.
            setBits = bit;
            if (rtModule()->acknowledge()) command = CMD_RT_CHANNEL_MESSAGE_ACK;
        }
        if (flags & IDNFLG_CHNCFG_CLOSE) {
            // A close for a channel that is neither open nor opened by this same message is
            // logged, yet still sent.
            if (!(mask_ & bit) && !setBits) tp.logError("%s: Not in use, channelID=%d", logIdent().get(), channelID);
            clearBits = bit;
            if (rtModule()->acknowledge()) command = CMD_RT_CHANNEL_MESSAGE_ACK;
        }
    }
    // The header goes in place into the bytes before the message, which the size check at the top
    // has secured, so the payload is not copied.
    buffer->data -= HEADER_SIZE;
    buffer->length = (uint16_t)(buffer->length + HEADER_SIZE);
    // The 16-bit number wraps from 65535 to 0, and it advances even when nothing is sent.
    putHeader(buffer->data, command, clientGroup(), sequence_++);
    if (!rtModule()->sendsNothing()) {
        lastSentUS_ = buffer->timestampUS;
        linkActive_ = true;
        // A message that opens and closes a channel leaves it closed.
        mask_ = (mask_ | setBits) & ~clearBits;
        if (drainingQueue()) {
            held_[heldCount_++] = buffer;
            // Flushing at 32 empties the array, so the next buffer again has a free slot.
            if (heldCount_ == kHeldMost) flushDrained(env);
            return;
        }
        // Packets held earlier carry lower sequence numbers and must leave first.
        flushDrained(env);
        send(buffer->data, buffer->length);
    }
    ddenv::freeTaxiBuffer(env, buffer);
}

void IDNRTClientTerminal::flushDrained(IDD_ENV* env) {
    if (!heldCount_) return;
    const void* data[kHeldMost];
    size_t lengths[kHeldMost];
    for (unsigned i = 0; i < heldCount_; i++) {
        data[i] = held_[i]->data;
        lengths[i] = held_[i]->length;
    }
    netSendBatch(socket_, &rtModule()->destination(), data, lengths, heldCount_);  // failures go unnoticed
    // The batch entries point into these buffers, so they can be freed only after the send.
    for (unsigned i = 0; i < heldCount_; i++) ddenv::freeTaxiBuffer(env, held_[i]);
    heldCount_ = 0;
}

void IDNRTClientTerminal::drainCancel(IDD_ENV* env, int channelID) {
    TracePrinter tp(env, "IDNRTClientTerminal~drainCancel");
    if (channelID < 0 || channelID > 63) return;
    // The close goes out whatever happens: a device left with an open
    // channel keeps showing its last frame.
    uint8_t packet[HEADER_SIZE + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE];
    // The channel is closed even when the module sends nothing; just the packet is left out.
    if (!closeChannel(env, tp, channelID, packet + HEADER_SIZE) || rtModule()->sendsNothing()) return;
    putHeader(packet, rtModule()->acknowledge() ? CMD_RT_CHANNEL_MESSAGE_ACK : CMD_RT_CHANNEL_MESSAGE, clientGroup(),
              sequence_++);
    // The held packets were numbered before this close and may belong to the same channel, so they
    // go first.
    flushDrained(env);
    send(packet, sizeof packet);
    linkActive_ = true;
}

void IDNRTClientTerminal::drainControl(IDD_ENV*, bool active) {
    // Nothing is held back here: every queue run sends what it held before
    // it gives up the drain lock.
    if (active) return;
    if (linkActive_ && !rtModule()->sendsNothing()) {
        uint8_t packet[HEADER_SIZE];
        // The link close carries the current sequence number without advancing it.
        putHeader(packet, CMD_RT_CLOSE, clientGroup(), sequence_);
        send(packet, sizeof packet);
    }
    // Clearing both keeps fini from warning about a link that has been closed here, and a second
    // inactive call from sending another close.
    linkActive_ = false;
    mask_ = 0;
}
