/*
 * Does the tap thread's work for the server and reads its settings. runTap takes one buffer at a
 * time off the receive queue, recovers the sender stored in it and passes it to processCommand,
 * which answers requests itself and sends realtime packets on through processRtConnection and
 * processRtPacket into a session. Connections are looked up by client group and address, opened on
 * demand within the client caps, and charged for the buffers their messages hold downstream.
 * Ownership of a buffer moves with these calls, and the returned ACK code tells processCommand
 * whether the buffer is still its to free. tapMain has to allocate the send buffer before runTap
 * can build replies in it.
 */
#include "srcIDNServer/IDNRTServerFeed.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memsan.h"
#include "platform/wraptime.h"
#include "platform/threads.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

using namespace idnhello;

namespace {

// The longest sleep of an idle tap thread, and so also the pace at which timeouts and leftover
// reports are checked when nothing is queued.
const uint32_t kTapWaitUS = 50000;
// A flood must not grow the queues without bound (the receive queue's
// limits: IDNRTServerReceive.cpp). Buffers that the feed's connections may
// hold downstream (waiting for their due time, or for a sink thread that
// the system holds up) before messages are dropped: 160 ms at 50 000
// messages a second; a connection that sends far ahead of time must not
// take what the others need (see shareAdmits).
const uint32_t kHeldBudget = 8192;
// Upper bound accepted for both "maxClients" and "maxClientsPerHost"; admitConnection walks the
// whole connection list for each new client, so the cap also bounds that walk.
const unsigned kMaxClientsLimit = 4096;

// Writes behind the text already there. When no terminator lies within size, strnlen returns size
// and nothing is written; otherwise snprintf cuts the addition and keeps the terminator.
void appendText(char* text, size_t size, const char* format, unsigned value) {
    size_t used = strnlen(text, size);
    if (used < size) snprintf(text + used, size - used, format, value);
}

// Appends ",cg<N>" (N a client group, 0-15) without a formatted print:
// this runs for every packet.
void appendClientGroup(char* text, size_t size, unsigned group) {
    // Room for the longest tail: group 12 gives 12 / 10 % 10 = 1 and 12 % 10 = 2, so ",cg<12>"
    // with 7 characters. Group 5 skips the tens digit and gives ",cg<5>".
    char tail[8] = {',', 'c', 'g', '<'};
    size_t n = 4;
    if (group >= 10) tail[n++] = (char)('0' + group / 10 % 10);
    tail[n++] = (char)('0' + group % 10);
    tail[n++] = '>';
    size_t used = strnlen(text, size);
    // At least one character and the terminator must fit. This test also keeps the subtraction in
    // the next line from wrapping below zero.
    if (used + 1 >= size) return;
    if (n > size - used - 1) n = size - used - 1;  // cut as a formatted print would
    memcpy(text + used, tail, n);
    text[used + n] = 0;
}

}  // namespace

// The length is checked before the copy, so a bad value in holderLink cannot make memcpy run past
// kMaxAddressLength bytes. A length of 0 is refused too, which originText relies on for its cache.
bool IDNRTServerFeed::takeSender(const IDD_TAXI_BUFFER* b, NetAddress* to) {
    uint64_t length = b->holderLink;
    if (length == 0 || length > kMaxAddressLength) return false;
    memset(to, 0, sizeof *to);
    memcpy(to->bytes, b->origin, (size_t)length);
    to->length = (uint32_t)length;
    return true;
}

// ---- feed ----------------------------------------------------------------------------------

IDNRTServerFeed::IDNRTServerFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup) : IDNServerFeed(driver, setup) {
    logIdent_.setString("IDNRTServerFeed<%s>", drvtree::nameOf(setup));
}

// -1 means that no socket is open; 0 is a valid descriptor, hence the comparison with >= 0.
IDNRTServerFeed::~IDNRTServerFeed() {
    if (socket_ >= 0) netClose(socket_);
}

// The trunks made here are IDNRTServerTrunk objects, which the static_casts in serviceMapReply and
// in IDNRTServerTrunk::init depend on. A different trunk type here would break both.
SourceTrunk* IDNRTServerFeed::newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "IDNRTServerFeed~newTrunk", "Trunk",
                              MEM_NEW(IDNRTServerTrunk, "IDNRTServerTrunk", this, setup));
}

int IDNRTServerFeed::init(IDD_ENV* env) {
    if (IDNServerFeed::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNRTServerFeed~init");
    const char* value = nullptr;
    if (map_.getValue("localAddress", value) >= 0) {
        bool hasPort = false;
        if (!readIPv4Address(value, &address_, &port_, &hasPort))
            return cfgParam_raiseInvalid(tp, "localAddress", value);
    }
    // The locals start with the members' defaults, 64 and 16. The accepted range ends at 4096, so
    // the casts back to unsigned lose nothing.
    unsigned long clients = maxClients_, perHost = maxClientsPerHost_;
    if (readIntegerSetting(tp, map_, "maxClients", 1, kMaxClientsLimit, &clients) < 0) return -1;
    if (readIntegerSetting(tp, map_, "maxClientsPerHost", 1, kMaxClientsLimit, &perHost) < 0) return -1;
    maxClients_ = (unsigned)clients;
    maxClientsPerHost_ = (unsigned)perHost;
    if (allowed_.readSetting(tp, map_) < 0) return -1;
    uint8_t mac[6];
    // Cleared first, so the unit ID stays all zero when the host reports no hardware address; scan
    // replies then carry that zero ID.
    memset(unitID_, 0, sizeof unitID_);
    if (netFirstHardwareAddress(mac)) {
        unitID_[0] = 7;  // category byte and the 6-byte hardware address
        unitID_[1] = 1;
        memcpy(unitID_ + 2, mac, 6);
    }
    netHostName(hostName_, sizeof hostName_);
    tp.logInfo("%s|Init: IDN server at port %u", logIdent().get(), port_);
    return 0;
}

// ---- tap thread --------------------------------------------------------------------------------

void IDNRTServerFeed::tapMain(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTServerFeed~tapMain");
    const char* id = logIdent().get();
    // sendBuffer_ is null outside a run of tapMain, because the end of this method resets it. A
    // pointer found here means that a run still owns the buffer, so this one stops without
    // touching it.
    if (sendBuffer_) {
        tp.logFatal("%s: Invalid send buffer", id);
        return;
    }
    // One buffer serves all replies, since they are built and sent one after another on this
    // thread. It has the size of the largest datagram because a ping reply is as long as its
    // request.
    sendBuffer_ = static_cast<uint8_t*>(MEM_MALLOC(kMaxDatagram, "sendPacketBuffer"));
    if (!sendBuffer_) {
        tp.logFatal("%s: malloc(sendPacketBuffer) failed", id);
        return;
    }
    sendSize_ = kMaxDatagram;
    TapSourceFeed::tapMain(env);
    // Runs after the base class's tap loop has returned, so runTap no longer uses the connections,
    // the queue or the send buffer. Connections go first, then the packets still queued, and the
    // send buffer last.
    abandonClients(env);
    unsigned dropped = dropQueued(env);
    if (dropped) tp.logInfo("%s: Dropped %u packets from receive queue", id, dropped);
    MEM_FREE(sendBuffer_);
    sendBuffer_ = nullptr;
    sendSize_ = 0;
}

// One pass handles at most one buffer. It looks at the queue before sleeping, so a busy stream
// does not wait, and looks once more after the sleep, which may have ended because something was
// queued.
void IDNRTServerFeed::runTap(IDD_ENV* env) {
    TracePrinter tp(env, "IDNRTServerFeed~runTap");
    IDD_TAXI_BUFFER* b = static_cast<IDD_TAXI_BUFFER*>(queue_.dequeueNoBlock());
    if (!b) {
        tapThread().sleep(kTapWaitUS);
        b = static_cast<IDD_TAXI_BUFFER*>(queue_.dequeueNoBlock());
        if (!b) {
            // Nothing came, or the receive thread drops what comes (over
            // the queue's limit it queues no idle marker either): timeouts
            // and closes still run on the clock.
            uint32_t now = ddenv::getClockUS(env);
            withStableState(env, [&](uint16_t) { checkTeardown(env, now); });
            flushReports(env, now);
            return;
        }
    }
    // Must come before the packet is processed: processRtPacket shortens b->length by the header,
    // and the buffer may be gone afterwards, so a later subtraction would leave the count wrong.
    // Relaxed order is enough because no other data is published through this counter.
    queuedBytes_.fetch_sub(b->length, std::memory_order_relaxed);
    // Copied out of the buffer because the teardown check below runs after processCommand, when b
    // may already be freed or handed on.
    uint32_t arrival = b->arrivalUS;
    auto teardown = [&] { withStableState(env, [&](uint16_t) { checkTeardown(env, arrival); }); };
    // An idle marker carries no packet, but its arrival time drives the timeouts and the leftover
    // reports just as a clock reading would.
    if (b->length == 0) {
        ddenv::freeTaxiBuffer(env, b);
        teardown();
        flushReports(env, arrival);
        return;
    }
    // The raw address has to be copied out before originText is called, as that writes the
    // sender's text over the same origin bytes.
    ReplyContext reply;
    if (!takeSender(b, &reply.address)) {
        prepWarning_.warn(env, "IDNRTServerFeed~runTap", arrival, "prep: Invalid remote address len (%u)",
                          (unsigned)b->holderLink);
        ddenv::freeTaxiBuffer(env, b);
        return;
    }
    if (!originText(env, arrival, reply.address, b->origin, sizeof b->origin)) {
        ddenv::freeTaxiBuffer(env, b);
        return;
    }
    // Guards the header reads in processCommand and the later subtractions of HEADER_SIZE, which
    // would wrap to a huge payload length for a shorter packet.
    if (b->length < HEADER_SIZE) {
        prepWarning_.warn(env, "IDNRTServerFeed~runTap", arrival, "%s|prep: Invalid packet size %u", b->origin,
                          b->length);
        ddenv::freeTaxiBuffer(env, b);
        return;
    }
    reply.socket = socket_;
    reply.sendBuffer = sendBuffer_;
    reply.sendSize = sendSize_;
    // The buffer belongs to processCommand from here on and must not be used again; teardown works
    // with the saved arrival time.
    processCommand(env, b, reply);
    teardown();
}

bool IDNRTServerFeed::originText(IDD_ENV* env, uint32_t now, const NetAddress& address, char* origin, size_t size) {
    // A repeated sender skips the address lookup. Before the first packet lastSender_ has length
    // 0, which cannot match because takeSender refuses such addresses.
    if (lastSender_.length == address.length && memcmp(lastSender_.bytes, address.bytes, address.length) == 0) {
        memcpy(origin, lastSenderText_, size);
        return true;
    }
    char host[64];
    uint16_t port = 0;
    int family = 0;
    int rc = netNumericHost(&address, host, sizeof host, &port, &family);
    if (rc != 0) {
        prepWarning_.warn(env, "IDNRTServerFeed~runTap", now, "prep: getnameinfo() failed, rc=%d", rc);
        return false;
    }
    // The host is written before the family is checked, so that the warning can name the sender.
    snprintf(origin, size, "%s", host);
    if (family != 4 && family != 6) {
        prepWarning_.warn(env, "IDNRTServerFeed~runTap", now, "%s|prep: Unsupported address family", origin);
        return false;
    }
    appendText(origin, size, ":%u", port);
    // Stored only after the text is complete. A sender that failed above is therefore looked up
    // again with its next packet, and the previous cached sender stays valid.
    lastSender_ = address;
    memcpy(lastSenderText_, origin, size);
    return true;
}

// A failed send is logged with throttling and not reported to the caller, so it neither stops the
// tap thread nor triggers a retry.
void IDNRTServerFeed::sendReply(IDD_ENV* env, ReplyContext& reply, const uint8_t* packet, size_t length) {
    int error = 0;
    if (netSendTo(reply.socket, packet, length, &reply.address, &error) < 0)
        sendWarning_.error(env, "IDNRTServerFeed~sendReply", ddenv::getClockUS(env), "%s: sendto() failed, error=%d",
                           logIdent().get(), error);
}

void IDNRTServerFeed::sendBuilt(IDD_ENV* env, TracePrinter& tp, ReplyContext& reply, size_t length, const char* origin,
                                const char* what, size_t need) {
    if (length)
        sendReply(env, reply, reply.sendBuffer, length);
    else
        tp.logError("%s|%s: Insufficient send buffer, %u > %u", origin, what, (unsigned)need, (unsigned)reply.sendSize);
}

// A case that ends in break leaves the buffer to the free at the bottom. The realtime case returns
// by itself, because its buffer may already belong to a session by then.
void IDNRTServerFeed::processCommand(IDD_ENV* env, IDD_TAXI_BUFFER* b, ReplyContext& reply) {
    TracePrinter tp(env, "IDNRTServerFeed~processCommand");
    Header h;
    readHeader(b->data, b->length, &h);
    // Added per packet rather than in originText: the cached text is shared by all client groups
    // of one address and so must not contain a group.
    appendClientGroup(b->origin, sizeof b->origin, h.clientGroup());
    uint8_t* out = reply.sendBuffer;
    switch (h.command) {
        case CMD_PING_REQUEST:
            if (reply.sendSize < b->length) {
                tp.logError("%s|Ping: Insufficient send buffer, %u > %u", b->origin, b->length,
                            (unsigned)reply.sendSize);
            } else {
                // The whole request is copied and then its header overwritten, so the payload goes
                // back unchanged and the reply keeps the request's group and sequence number.
                memcpy(out, b->data, b->length);
                putHeader(out, CMD_PING_REPLY, h.clientGroup(), h.sequence);
                sendReply(env, reply, out, b->length);
            }
            break;
        case CMD_GROUP_REQUEST: {
            sendBuilt(env, tp, reply, buildGroupReply(out, reply.sendSize, h, b->data + HEADER_SIZE, b->length - HEADER_SIZE), b->origin, "Group", GROUP_REPLY_SIZE);
            break;
        }
        case CMD_SCAN_REQUEST: {
            uint8_t status = targetState() == STREAM_STATE_OFFLINE ? SCAN_STATUS_OFFLINE : SCAN_STATUS_ONLINE;
            sendBuilt(env, tp, reply, buildScanReply(out, reply.sendSize, h, status, unitID_, hostName_), b->origin, "Scan", SCAN_REPLY_SIZE);
            break;
        }
        case CMD_SERVICEMAP_REQUEST:
            serviceMapReply(env, h, reply);
            break;
        case CMD_RT_CHANNEL_MESSAGE:
        case CMD_RT_CHANNEL_MESSAGE_ACK:
        case CMD_RT_CLOSE:
        case CMD_RT_CLOSE_ACK: {
            // The variants with acknowledgement are folded into the plain commands, so
            // processRtConnection deals with two commands only. The flag keeps the difference: it
            // requests the events and decides whether a reply is sent.
            bool ack = h.command == CMD_RT_CHANNEL_MESSAGE_ACK || h.command == CMD_RT_CLOSE_ACK;
            uint8_t command = h.command;
            if (command == CMD_RT_CHANNEL_MESSAGE_ACK) command = CMD_RT_CHANNEL_MESSAGE;
            if (command == CMD_RT_CLOSE_ACK) command = CMD_RT_CLOSE;
            if (!allowed_.allows(reply.address)) {
                // A stranger gets no answer, as if nothing listened.
                uint32_t refused;
                if (strangerReport_.count(b->arrivalUS, &refused))
                    tp.logWarn("%s|IDN-RT: Client not in allowedClients, %u packets refused", b->origin, refused);
                break;
            }
            // This value stands when the state does not let the transport run. A client that asked
            // for an acknowledgement then still gets one, with this code.
            uint8_t result = ACK_NOT_ACCEPTED;
            uint16_t events = 0;
            withStableState(env, [&](uint16_t state) {
                if (transportRuns(state)) result = processRtConnection(env, ack ? &events : nullptr, command, b, reply);
            });
            if (ack)
                sendBuilt(env, tp, reply, buildAcknowledge(out, reply.sendSize, h, result, events), b->origin, "Ack",
                          ACK_SIZE);
            // ACK_OK means that processRtPacket freed the buffer or passed it on. With the other
            // results it is still owned here, so each new failure path further down must leave the
            // buffer unfreed.
            if (result != ACK_OK) ddenv::freeTaxiBuffer(env, b);
            return;  // a processed buffer has been handed on
        }
        default:
            commandWarning_.warn(env, "IDNRTServerFeed~processCommand", b->arrivalUS, "%s|IDN-Hello: Unknown command %02X",
                                 b->origin, h.command);
            break;
    }
    ddenv::freeTaxiBuffer(env, b);
}

void IDNRTServerFeed::serviceMapReply(IDD_ENV* env, const Header& request, ReplyContext& reply) {
    TracePrinter tp(env, "IDNRTServerFeed~serviceMap");
    MapEntry entries[255];
    size_t count = 0;
    bool excess = false;
    {
        // Held while the trunk and jack lists are walked, so that the graph cannot change under
        // the loop.
        RWLockShared guard(driver()->graphLock());
        IDNRTServerTrunk* first = nullptr;
        unsigned covering = 0;
        for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk()) {
            IDNRTServerTrunk* trunk = static_cast<IDNRTServerTrunk*>(t);
            if (!trunk->covers(request.clientGroup())) continue;
            if (!first) first = trunk;
            covering++;
        }
        // IDNRTServerTrunk::init refuses overlapping groups, so one trunk at most is expected
        // here. Should several cover the group, the first in the list supplies the map.
        if (covering > 1) tp.logWarn("Ambiguous trunk configuration");
        for (SourceJack* j = first ? first->firstJack() : nullptr; j; j = j->nextJack()) {
            // The table holds 255 entries; the flag is set when a further jack turns up, so
            // exactly 255 services still fit.
            if (count == 255) {
                excess = true;
                break;
            }
            IDNServerJack* jack = static_cast<IDNServerJack*>(j);
            entries[count++] = MapEntry{jack->serviceID(), jack->serviceType(), jack->serviceName()};
        }
    }
    // A map that is too long goes out empty rather than cut short. The reply is also empty when no
    // trunk covers the client's group.
    if (excess) {
        tp.logError("%s|Map: Excess service count", logIdent().get());
        count = 0;
    }
    size_t size = serviceMapSize(count);
    if (size > reply.sendSize) {
        tp.logError("%s|Map: Excess table size, %u > %u", logIdent().get(), (unsigned)size, (unsigned)reply.sendSize);
        return;
    }
    size_t n = buildServiceMapReply(reply.sendBuffer, reply.sendSize, request, entries, count);
    if (n) sendReply(env, reply, reply.sendBuffer, n);
}

uint8_t IDNRTServerFeed::processRtConnection(IDD_ENV* env, uint16_t* events, uint8_t command, IDD_TAXI_BUFFER* b,
                                             ReplyContext& reply) {
    TracePrinter tp(env, "IDNRTServerFeed~processRtConnection");
    size_t payload = b->length - HEADER_SIZE;
    // The payload is either empty or one channel message whose own size field equals the rest of
    // the datagram. The length is tested first, so the size field is not read from a payload
    // shorter than the message header.
    if (payload != 0 && (payload < IDN_CHANNEL_MSG_HEADER_SIZE || idnTotalSize(b->data + HEADER_SIZE) != payload))
        return ACK_BAD_PAYLOAD;
    // The low four bits of the second header byte give the group, 0 to 15: a byte of 0x2C means
    // group 12.
    uint8_t group = b->data[1] & 0x0F;
    IDNHelloConnection* conn = nullptr;
    for (ISFConnection* c = firstConnection(); c && !conn; c = ISFConnectionList::next(c)) {
        IDNHelloConnection* hc = static_cast<IDNHelloConnection*>(c);
        // The same address with another group is a separate connection, so one host can run
        // several streams side by side.
        if (hc->clientGroup != group) continue;
        bool comparable = false;
        bool same = netSameEndpoint(&hc->address, &reply.address, &comparable);
        if (!comparable) {
            addressWarning_.error(env, "IDNRTServerFeed~processRtConnection", b->arrivalUS,
                                  "Socket address compare failed, diag=%s", b->origin);
            return ACK_NOT_ACCEPTED;
        }
        if (same) conn = hc;
    }
    // An empty close for an unknown client must not open a connection just to end it. A close that
    // carries a message does go on: it opens one, delivers the message and closes it below.
    if (!conn && command == CMD_RT_CLOSE && payload == 0) return ACK_NO_CONNECTION;
    if (!conn) {
        // Asked before anything is allocated, so a refused client costs a walk over the list and
        // no memory.
        if (!admitConnection(env, reply.address, b->origin)) return ACK_OCCUPIED;
        conn = MEM_NEW(IDNHelloConnection, "IDNHelloConnection", b->origin, reply.address, group);
        if (conn) conn->share = ClientBufferShare::create(&taxiSource(), &heldTotal_);
        if (!conn || !conn->share) {
            tp.logError("%s|Link: Connection allocation failed", b->origin);
            // Also reached when only the share is missing; the destructor tests share for null, so
            // deleting the half-built connection works.
            if (conn) MEM_DELETE(conn);
            return ACK_NOT_ACCEPTED;
        }
        openConnection<IDNRTServerTrunk>(env, tp, conn, "IDNRTServerFeed~processRtConnection", b->arrivalUS, group,
                                         [group](IDNRTServerTrunk* t) { return t->covers(group); });
    }
    // Set before the packet is examined, so a message that is then dropped over the buffer budget
    // still counts as activity.
    conn->lastActivityUS = b->arrivalUS;
    uint8_t result = processRtPacket(env, conn, b);
    // Read after processRtPacket, so a sequence gap found in this packet appears in its own
    // acknowledgement. Events are cleared only when handed out: those of packets without
    // acknowledgement collect until a client asks, starting with EVENT_NEW_CONNECTION.
    if (events) {
        *events = conn->events;
        conn->events = 0;
    }
    // The close comes last because conn must not be used after destroyConnection; the message in
    // the closing packet and the events have been dealt with by then.
    if (command == CMD_RT_CLOSE) {
        conn->handleLinkClose(env);
        destroyConnection(env, conn);
    }
    return result;
}

// The list is counted afresh for each new client, so no counter has to be kept in step with
// closing connections. With the defaults, a host that has 16 connections is refused a 17th
// although the feed could still serve 64 in all.
bool IDNRTServerFeed::admitConnection(IDD_ENV* env, const NetAddress& address, const char* peer) {
    unsigned all = 0, sameHost = 0;
    for (ISFConnection* c = firstConnection(); c; c = ISFConnectionList::next(c)) {
        all++;
        if (netSameHost(&static_cast<IDNHelloConnection*>(c)->address, &address)) sameHost++;
    }
    const char* limit = nullptr;
    unsigned value = 0;
    if (all >= maxClients_) {
        limit = "maxClients";
        value = maxClients_;
    } else if (sameHost >= maxClientsPerHost_) {
        limit = "maxClientsPerHost";
        value = maxClientsPerHost_;
    }
    if (!limit) return true;
    uint32_t refused;
    if (refusedReport_.count(ddenv::getClockUS(env), &refused)) {
        TracePrinter tp(env, "IDNRTServerFeed~admitConnection");
        tp.logWarn("%s|Link: Connection refused, %s %u reached, %u refused", peer, limit, value, refused);
    }
    return false;
}

bool IDNRTServerFeed::admitBuffer(IDD_ENV* env, IDNHelloConnection* conn, const IDD_TAXI_BUFFER* b) {
    // Both counts are snapshots, since other threads free buffers at any time. They can only fall
    // meanwhile, because buffers are taken on this thread.
    uint32_t held = conn->share->held();
    uint32_t total = heldTotal_.load(std::memory_order_relaxed);
    if (total < kHeldBudget && held < kHeldBudget) return true;  // the common case: no count of connections
    // The budget is shared by the connections that hold buffers: a flood of
    // sessions that hold none leaves a stream beside them its room.
    unsigned holders = 1;
    for (ISFConnection* c = firstConnection(); c; c = ISFConnectionList::next(c)) {
        IDNHelloConnection* hc = static_cast<IDNHelloConnection*>(c);
        // The connection asking is already counted by the starting value 1, even if it holds
        // nothing yet, and is skipped here so that it does not count twice.
        if (hc != conn && hc->share && hc->share->held() > 0) holders++;
    }
    if (shareAdmits(held, total, kHeldBudget, holders)) return true;
    uint32_t dropped;
    if (shareReport_.count(b->arrivalUS, &dropped)) {
        // Where the messages wait names the delay that fills the budget.
        uint8_t channel = (uint8_t)((getBE16(b->data + HEADER_SIZE + IDN_OFS_CONTENT_ID) >> 8) & 0x3F);
        TracePrinter tp(env, "IDNRTServerFeed~admitBuffer");
        // The channel is the low six bits of the content ID's upper byte: 0xC512 gives 0xC5 and
        // then 5. The offset includes HEADER_SIZE, so this method must be called before the header
        // is stripped, and the caller must have checked that a session exists.
        tp.logWarn("%s|IDN-RT: Overload, %u packets dropped, connection holds %u of %u buffers, channel %u to %s",
                   b->origin, dropped, held, kHeldBudget, channel, conn->session->routeText(channel));
    }
    return false;
}

// The counted lines are otherwise written when another refusal or drop arrives; without this call
// the last counts of a burst would stay unreported. The feed's name replaces the peer's because a
// count may cover several clients.
void IDNRTServerFeed::flushReports(IDD_ENV* env, uint32_t now) {
    uint32_t n;
    if (refusedReport_.flush(now, &n)) {
        TracePrinter tp(env, "IDNRTServerFeed~admitConnection");
        tp.logWarn("%s|Link: Connection refused, %u refused", logIdent().get(), n);
    }
    if (shareReport_.flush(now, &n)) {
        TracePrinter tp(env, "IDNRTServerFeed~admitBuffer");
        tp.logWarn("%s|IDN-RT: Overload, %u packets dropped", logIdent().get(), n);
    }
}

uint8_t IDNRTServerFeed::processRtPacket(IDD_ENV* env, IDNHelloConnection* conn, IDD_TAXI_BUFFER* b) {
    uint16_t sequence = getBE16(b->data + 2);
    if (conn->sequenceSeen && sequence != conn->expectedSequence) {
        conn->events |= EVENT_SEQUENCE_GAP;
        // The signed 16-bit difference survives the wrap of the counter: expected FFFE and got
        // 0001 gives 3, so 3 lost. Expected 0005 and got 0003 gives -2, logged as 2 early.
        int16_t diff = (int16_t)(uint16_t)(sequence - conn->expectedSequence);
        if (diff > 0)
            sequenceWarning_.warn(env, "IDNRTServerFeed~processRtPacket", b->arrivalUS,
                                  "%s|IDN-RT: Out of sequence (%d lost), expected %04X, got %04X", b->origin, diff,
                                  conn->expectedSequence, sequence);
        else
            sequenceWarning_.warn(env, "IDNRTServerFeed~processRtPacket", b->arrivalUS,
                                  "%s|IDN-RT: Out of sequence (%d early), expected %04X, got %04X", b->origin, -diff,
                                  conn->expectedSequence, sequence);
    }
    // The expectation follows whatever arrived, so one loss is reported once and not with each
    // later packet. Two swapped packets show three times: for 5, 7, 6, 8 the differences are 1, -2
    // and 1.
    conn->expectedSequence = (uint16_t)(sequence + 1);
    conn->sequenceSeen = true;
    // A bare header opens or refreshes a connection and carries no message. Its buffer is freed
    // here, and ACK_OK keeps processCommand from freeing it again.
    if (b->length == HEADER_SIZE) {
        ddenv::freeTaxiBuffer(env, b);
        return ACK_OK;
    }
    // A refused message leaves the buffer untouched for processCommand to free. The sequence state
    // above has already moved on, so the drop does not look like a gap to the next packet.
    if (conn->session) {
        // The message may stay downstream until it is due: it counts on the
        // connection's part of the buffers from here.
        if (!admitBuffer(env, conn, b)) return ACK_NOT_ACCEPTED;
        conn->share->take(b);
    }
    // The header is skipped by moving the pointer, without copying the message. This has to follow
    // admitBuffer, which still reads the message behind the header.
    b->data += HEADER_SIZE;
    b->length = (uint16_t)(b->length - HEADER_SIZE);
    processStreamMessage(env, conn, b);
    return ACK_OK;
}

// ---- trunk and connection -----------------------------------------------------------------------

IDNRTServerTrunk::IDNRTServerTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : IDNServerTrunk(feed, setup) {
    logIdent_.setString("IDNRTServerTrunk<%s>", drvtree::nameOf(setup));
}

// Turns "clientGroup" into a mask with one bit per group and refuses a mask that shares a group
// with another trunk of the feed, so that a client group leads to one trunk.
int IDNRTServerTrunk::init(IDD_ENV* env) {
    if (IDNServerTrunk::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNRTServerTrunk~init");
    const char* value = nullptr;
    // -1 has all 16 bits set, so a trunk without the setting covers each group, the same as "*".
    int16_t mask = -1;
    if (map_.getValue("clientGroup", value) >= 0) {
        if (strcmp(value, "*") == 0) {
            mask = -1;
        } else if (value[0] == '0' && value[1] == 'x' && strlen(value) == 6 && isxdigit((unsigned char)value[2]) &&
                   isxdigit((unsigned char)value[3]) && isxdigit((unsigned char)value[4]) &&
                   isxdigit((unsigned char)value[5])) {
            // The form is exactly "0x" and four hex digits: 0x0006 covers groups 1 and 2. 0x8000
            // becomes a negative number, but covers still finds bit 15, as it shifts the bit down
            // and masks it.
            mask = (int16_t)strtoul(value + 2, nullptr, 16);
        } else {
            unsigned long group;
            if (!readIntegerLiteral(value, &group) || group > 15) return cfgParam_raiseInvalid(tp, "clientGroup", value);
            // A plain number names one group: "3" gives 0x0008. The check against 15 keeps the
            // shifted bit within the 16-bit mask.
            mask = (int16_t)(1u << group);
        }
    }
    groupMask_ = mask;
    RWLockShared guard(driver()->graphLock());
    for (SourceTrunk* t = feed()->firstTrunk(); t; t = t->nextTrunk()) {
        if (t == this) continue;
        // Any common bit is a conflict: 0x0006 and 0x0004 share group 2. The loop skips this trunk
        // itself, whose mask would otherwise match, and an absent setting is shown as "*" in the
        // error.
        if (static_cast<IDNRTServerTrunk*>(t)->groupMask_ & groupMask_)
            return cfgParam_raiseInvalid(tp, "clientGroup", value ? value : "*");
    }
    return 0;
}

// share is null when its creation failed in processRtConnection. It is released rather than
// deleted, as buffers charged to it may still be downstream.
IDNHelloConnection::~IDNHelloConnection() {
    if (share) share->release(nullptr);
}

// A connection may have no session, hence the test. The session gets a graceful cancel here,
// whereas cleanupAbort cancels it at once.
void IDNHelloConnection::cleanupClose(IDD_ENV* env) {
    if (session) session->cancelGracefully(env);
}

void IDNHelloConnection::cleanupAbort(IDD_ENV* env) {
    if (session) session->cancelImmediately(env);
}
