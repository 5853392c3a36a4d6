/*
 * Serves a TCP port to which hosts connect, and passes the terminals' channel messages on to the
 * hosts that subscribed to the service. Sink threads come in through drainMessage, drainCancel and
 * drainControl and go by sendMessage to PushHost::send; one listen thread accepts hosts, reads and
 * answers their messages and flushes their queues. The list lock is held shared to walk the hosts
 * and exclusively to change the list, and each host's own lock orders the bytes sent to it. A
 * thread that finds a connection broken only sets closeCause; the listen thread unlinks and frees
 * the host later.
 */
#include "snkIDNClient/IDNPushClient.h"

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "platform/wraptime.h"
#include "shared/FwdProtocol.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

using namespace fwdproto;

namespace {

// Longest wait of the listen thread when no queue holds bytes. The time limits below are checked
// once a round, so a silent host goes after 3 to about 3.2 seconds.
const unsigned kSelectWaitMS = 200;
const uint32_t kHostTimeoutUS = 3000000;
// A host must have answered the service list request by then.
const uint32_t kServiceListTimeoutUS = 2000000;
// Wait of the listen thread while some host's queue still holds bytes.
const unsigned kFlushWaitMS = 5;
const uint32_t kLogMarkIntervalUS = 50000000;
const uint32_t kStopPollUS = 5000;
const int kTerminalIDTries = 100;
// One socket of the wait set is the listen socket.
const unsigned kMaxHosts = NET_MAX_WAIT_SOCKETS - 1;

}  // namespace

// ---- push host ---------------------------------------------------------------------------

bool PushHost::isOpen(uint16_t linkID, unsigned channelID) const {
    // A link has at most one entry, because setOpen looks through the whole table before it takes
    // a free one. The channel ID must be below 64.
    for (const LinkChannels& l : links)
        if (l.linkID == linkID) return (l.open >> channelID) & 1;
    return false;
}

bool PushHost::setOpen(uint16_t linkID, unsigned channelID) {
    LinkChannels* free = nullptr;
    for (LinkChannels& l : links) {
        if (l.linkID == linkID) {
            l.open |= 1ull << channelID;
            return true;
        }
        // The search goes on after a free entry is found: the link's own entry may stand behind
        // one that was freed earlier, and stopping here would give the link two.
        if (!free && l.linkID == 0) free = &l;
    }
    if (!free) return false;
    free->linkID = linkID;
    free->open = 1ull << channelID;
    return true;
}

void PushHost::clearOpen(uint16_t linkID, unsigned channelID) {
    for (LinkChannels& l : links) {
        if (l.linkID != linkID) continue;
        l.open &= ~(1ull << channelID);
        // With its last channel closed the link gives its entry back, so the table limits the
        // links with open channels at one time, not the links ever seen.
        if (!l.open) l.linkID = 0;
        return;
    }
}

void PushHost::dropLink(uint16_t linkID) {
    // Frees the entry whatever channels are still open in it.
    for (LinkChannels& l : links)
        if (l.linkID == linkID) l = LinkChannels{0, 0};
}

// The caller holds the host's lock. True means that all bytes are sent or queued, in order; the
// message is copied when it has to wait, so the caller may reuse its memory. False means that the
// host is closing.
bool PushHost::send(const uint8_t* message, size_t length) {
    if (closeCause.load(std::memory_order_relaxed)) return false;
    // Older bytes go first. If some remain queued, the loop below is skipped and the whole message
    // lines up behind them. The flush itself can fail, hence the second look at closeCause.
    flush();
    if (closeCause.load(std::memory_order_relaxed)) return false;
    size_t sent = 0;
    while (!queued && sent < length) {
        int error = 0;
        long n = netSendStream(fetch.socket, message + sent, length - sent, &error);
        if (n > 0) {
            sent += (size_t)n;
        } else if (n < 0 && (netWouldBlock(error) || netIsInterrupt(error))) {
            // The socket takes no more now, or a signal interrupted the call. What is left goes to
            // the queue and a later flush sends it.
            break;
        } else {
            // A result of 0 for a nonempty send counts as a failure too; otherwise the loop would
            // repeat it without progress.
            sendError = error;
            closeCause = SEND_FAILED;
            return false;
        }
    }
    size_t rest = length - sent;
    if (!rest) return true;
    // Part of a message may already be out: the rest must follow it, or
    // the stream is no longer framed. No room: the host goes.
    if (rest > capacity - queued) {
        closeCause = QUEUE_FULL;
        return false;
    }
    // The queue is a ring, so the copy may need two parts. With capacity 100, head 70 and 20 bytes
    // queued, tail is 90: of 30 new bytes 10 go to the end and 20 to the start.
    size_t tail = (head + queued) % capacity;
    size_t first = capacity - tail < rest ? capacity - tail : rest;
    memcpy(queue + tail, message + sent, first);
    memcpy(queue, message + sent + first, rest - first);
    queued += rest;
    return true;
}

// The caller holds the host's lock. Returns with bytes still queued when the socket is full; a
// failure sets closeCause, which ends the loop.
void PushHost::flush() {
    while (queued && !closeCause.load(std::memory_order_relaxed)) {
        // One call sends only up to the end of the ring. With capacity 100, head 90 and 30 bytes
        // queued, the first chunk is 10 bytes and the next one 20 from the start.
        size_t chunk = capacity - head < queued ? capacity - head : queued;
        int error = 0;
        long n = netSendStream(fetch.socket, queue + head, chunk, &error);
        if (n > 0) {
            head = (head + (size_t)n) % capacity;
            queued -= (size_t)n;
        } else if (n < 0 && (netWouldBlock(error) || netIsInterrupt(error))) {
            return;
        } else {
            sendError = error;
            closeCause = SEND_FAILED;
        }
    }
    // An empty ring starts over at 0, so the next bytes lie in one piece.
    if (!queued) head = 0;
}

// ---- module ---------------------------------------------------------------------------------

IDNPushClientModule::IDNPushClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup)
    : IDNClientModule(driver, setup) {
    logIdent_.setString("IDNPushClientModule<%s>", drvtree::nameOf(setup));
}

IDNPushClientModule::~IDNPushClientModule() {
    // The listen thread empties the list when its loop ends, so hosts found here mean that the
    // module is going away without that.
    if (hosts_) logError("IDNPushClientModule|dtor: Unfreed host list %p", (void*)hosts_);
}

int IDNPushClientModule::init(IDD_ENV* env) {
    if (IDNClientModule::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNPushClientModule~init");
    const char* id = logIdent().get();
    const char* value = nullptr;
    if (map_.getValue("pushAddress", value) >= 0) {
        uint32_t address = 0;
        bool hasPort = false;
        uint16_t port = DEFAULT_PORT;
        if (!readIPv4Address(value, &address, &port, &hasPort)) return cfgParam_raiseInvalid(tp, "pushAddress", value);
        address_ = address;
        port_ = port;
    }
    // Starts from the present limit, which an absent setting keeps. The upper bound is the number
    // of host slots, so a single address may be allowed to take them all.
    unsigned long perAddress = maxHostsPerAddress_;
    if (readIntegerSetting(tp, map_, "maxHostsPerAddress", 1, kMaxHosts, &perAddress) < 0) return -1;
    maxHostsPerAddress_ = (unsigned)perAddress;
    if (allowed_.readSetting(tp, map_) < 0) return -1;
    // Cleared before the thread starts, since the thread writes it. Only a failed bind fills it;
    // the other causes are found in the log alone.
    startFault_[0] = 0;
    if (listenThread_.start(env, tp, listenThreadMain, this) < 0) {
        // The listen thread's own cause, ahead of the thread's start fault.
        if (startFault_[0]) tp.addFollowup("%s: %s", id, startFault_);
        return -1;
    }
    tp.logInfo("%s|Init: Push server at port %u", id, port_);
    return 0;
}

void IDNPushClientModule::fini(IDD_ENV* env) {
    IDNClientModule::fini(env);
    // A connection wakes the listen thread from its wait at once.
    listenThread_.stop(
        env,
        [](IDD_ENV*, void* owner) {
            int fd = -1;
            // Without a socket there is no wake-up, and the thread sees the stop request when its
            // current wait runs out.
            if (netTcpSocket(&fd) != 0) return;
            bool inProgress = false;
            // A blocking connect could hold up the stop; starting the connection is enough to make
            // the listen socket readable.
            netSetNonBlocking(fd);
            IDNPushClientModule* m = static_cast<IDNPushClientModule*>(owner);
            // Address 0 means that the server listens on every interface. It is no destination to
            // connect to, so the loopback address is used.
            netConnectStart(fd, m->address_ ? m->address_ : 0x7F000001u, m->port_, &inProgress);
            netClose(fd);
        },
        kStopPollUS);
}

BasicSinkTerminal* IDNPushClientModule::newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) {
    TracePrinter tp(env, "IDNPushClientModule~newTerminal");
    uint16_t id = 0;
    {
        RWLockShared guard(basicDriver()->graphLock());
        // The counter runs on from the last terminal, so an ID just given up is not taken again at
        // once. After 65535 it wraps to 0 and the next step makes it 1: PushHost marks a free
        // table entry with link 0, so a terminal of that ID would be lost there.
        for (int tries = 0; tries < kTerminalIDTries && !id; tries++) {
            uint16_t candidate = ++terminalCounter_;
            if (candidate == 0) candidate = ++terminalCounter_;  // 0 is no link
            bool used = false;
            for (BasicSinkTerminal* t = firstTerminal(); t && !used; t = t->nextInModule())
                used = static_cast<IDNPushClientTerminal*>(t)->terminalID() == candidate;
            if (!used) id = candidate;
        }
    }
    if (!id) {
        tp.raiseFault("%s: Failed to find unique terminalID", logIdent().get());
        return nullptr;
    }
    return drvtree::allocated(tp, "Terminal", MEM_NEW(IDNPushClientTerminal, "IDNPushClientTerminal", this, admin, id));
}

unsigned IDNPushClientModule::hostCount() {
    RWLockShared guard(hostLock_);
    return hostCount_;
}

// Runs on the sink threads. Terminals share the list lock and may send at the same time; the lock
// of each host keeps their messages whole on its stream. A host that fails here is skipped and
// does not disturb the others.
void IDNPushClientModule::sendMessage(IDD_ENV*, const uint8_t* message, size_t length, const Routing& r) {
    RWLockShared guard(hostLock_);
    for (PushHost* h = hosts_; h; h = h->next) {
        LightLockGuard hostGuard(h->lock);
        if (h->closeCause) continue;
        if (r.hasChannel) {
            // A routing configuration opens the channel at the hosts subscribed to its service.
            // Other channel messages reach only hosts where the channel is open, so a host that
            // subscribes in the middle of a channel gets nothing of it until the next routing
            // configuration.
            if (r.routes && h->isSubscribed(r.serviceID)) {
                if (!h->setOpen(r.linkID, r.channelID)) continue;  // more links than a host keeps: not routed
            } else if (!h->isOpen(r.linkID, r.channelID)) {
                continue;
            }
        }
        if (!h->send(message, length)) continue;
        // The table is changed after the send because the check above needs the channel still open
        // to let its close through. A message that routes and closes is thus opened, sent and
        // closed again. A message without a channel is the link close of drainControl.
        if (!r.hasChannel)
            h->dropLink(r.linkID);
        else if (r.closes)
            h->clearOpen(r.linkID, r.channelID);
    }
}

// ---- listen thread -------------------------------------------------------------------------

void IDNPushClientModule::listenThreadMain(IDD_ENV* env, int, void* argument) {
    IDNPushClientModule* m = static_cast<IDNPushClientModule*>(argument);
    TracePrinter tp(env, "IDNPushClientModule~listenThread");
    int fd = -1;
    // Each step runs only if the one before it succeeded. A failure leaves the chain before
    // markRunning, and the socket is closed at the end on either path. Non-blocking mode matters
    // for accept: a connection may vanish between the wait and the call, and a blocking accept
    // would then stop the whole loop.
    int rc = netTcpSocket(&fd);
    if (rc) {
        tp.logError("Server socket open failed, error=%d", rc);
    } else if ((rc = netSetNonBlocking(fd)) != 0) {
        tp.logError("Server socket <nonBlock> failed, error=%d", rc);
    } else if ((rc = netSetReuseAddress(fd)) != 0) {
        tp.logError("Server socket setsockopt(reuseaddr) failed, error=%d", rc);
    } else if ((rc = netBindAddress(fd, m->address_, m->port_)) != 0) {
        char text[128];
        snprintf(m->startFault_, sizeof m->startFault_, "bind %u.%u.%u.%u:%u failed: %s", m->address_ >> 24,
                 m->address_ >> 16 & 0xFFu, m->address_ >> 8 & 0xFFu, m->address_ & 0xFFu, m->port_,
                 netErrorText(rc, text, sizeof text));
        tp.logError("Server socket %s", m->startFault_);
    } else if ((rc = netListen(fd, 5)) != 0) {
        tp.logError("Server socket listen() failed, error=%d", rc);
    } else {
        // With port 0 the system picks one. It is stored before markRunning, so that init logs the
        // real port and fini connects to it.
        if (m->port_ == 0) m->port_ = netLocalPort(fd);
        m->listenThread_.markRunning();
        m->listenLoop(env, fd);
    }
    if (fd >= 0) netClose(fd);
}

void IDNPushClientModule::listenLoop(IDD_ENV* env, int listenSocket) {
    TracePrinter tp(env, "IDNPushClientModule~listenLoop");
    const char* id = logIdent().get();
    int fds[NET_MAX_WAIT_SOCKETS];
    bool readable[NET_MAX_WAIT_SOCKETS];
    PushHost* order[NET_MAX_WAIT_SOCKETS];
    uint32_t lastMarkUS = ddenv::getClockUS(env);
    while (!listenThread_.stopRequested()) {
        uint32_t now = ddenv::getClockUS(env);
        if (timeElapsed(now, lastMarkUS, kLogMarkIntervalUS)) {
            lastMarkUS = now;
            // The number keeps to 12 bits, so 4095 is followed by 0. It travels to each host in
            // its next ping reply, where newMark tells that it has not been announced yet.
            logMarkNumber_ = (uint16_t)((logMarkNumber_ + 1) & 0x0FFF);
            tp.logDebug("%s: Log mark %04u --------------------", id, logMarkNumber_);
            RWLockShared guard(hostLock_);
            for (PushHost* h = hosts_; h; h = h->next) {
                LightLockGuard hostGuard(h->lock);
                h->logMark = logMarkNumber_;
                h->newMark = true;
            }
        }
        // Only this thread changes the list: it may read it without the lock.
        size_t count = 0;
        // Entry 0 is the listen socket and has no host; from 1 on, order names the host of the
        // socket at the same index. kMaxHosts leaves this entry free, so no host is left out.
        fds[count] = listenSocket;
        order[count++] = nullptr;
        for (PushHost* h = hosts_; h && count < NET_MAX_WAIT_SOCKETS; h = h->next) {
            fds[count] = h->fetch.socket;
            order[count++] = h;
        }
        int error = 0;
        // The wait below looks for readable sockets only and does not notice when a full one can
        // take bytes again. Hence the flush in every round and the short wait while a queue is not
        // empty.
        bool backlog = flushHosts();
        int ready = netWaitReadableAny(fds, count, readable, backlog ? kFlushWaitMS : kSelectWaitMS, &error);
        // After a failed wait the readable flags mean nothing, so the round is given up. A result
        // of 0 goes on, because silent hosts are found by the time checks below.
        if (ready < 0) {
            if (!netIsInterrupt(error)) tp.logError("%s: select() failed, error=%d", id, error);
            continue;
        }
        // The connection that ended the wait may be the one fini makes, which is not to be
        // accepted as a host.
        if (listenThread_.stopRequested()) break;
        // The wait may have taken 200 ms, so the time is read again before it is used as a host's
        // activity.
        now = ddenv::getClockUS(env);
        // This must stay outside the shared lock below, since acceptHost takes the same lock
        // exclusively. The new host is not in order yet and is first read in the next round.
        if (readable[0]) acceptHost(env, listenSocket, now);
        bool closing = false;
        {
            RWLockShared guard(hostLock_);
            for (size_t i = 1; i < count; i++) {
                PushHost* h = order[i];
                // A sink thread may have set the cause during a send since the last round.
                if (h->closeCause) {
                    closing = true;
                    continue;
                }
                if (readable[i]) {
                    h->lastActivityUS = now;
                    // A result of 0 with an incomplete message is normal: the rest comes in later
                    // rounds. The fetch is reset only after processHostMessage, which reads the
                    // message from its buffer. A cause from either call becomes closeCause.
                    int rc = fwd_fetchReceive(env, &h->fetch, nullptr);
                    if (rc != 0) {
                        h->closeCause = rc;
                    } else if (h->fetch.complete()) {
                        rc = processHostMessage(env, h);
                        h->fetch.reset(env);
                        if (rc != 0) h->closeCause = rc;
                    }
                } else if (timeElapsed(now, h->lastActivityUS, kHostTimeoutUS)) {
                    tp.logError("%s: Push connection %s activity timeout %d", id, h->peer,
                                timeDiff(now, h->lastActivityUS));
                    h->closeCause = PushHost::CLOSED_BY_SERVER;
                }
                // Checked for active hosts as well: one that keeps sending pings but no service
                // list goes after 2 seconds.
                if (!h->closeCause && !h->hasServiceList && timeElapsed(now, h->acceptedUS, kServiceListTimeoutUS)) {
                    tp.logWarn("%s: Push connection %s sent no service list within %u ms", id, h->peer,
                               (unsigned)(kServiceListTimeoutUS / 1000));
                    h->closeCause = PushHost::CLOSED_BY_SERVER;
                }
                if (h->closeCause) closing = true;
            }
        }
        // Removal needs the lock exclusively, so it waits until the shared one is given back. A
        // host that fails after it was looked at is found in the next round.
        if (closing) removeClosedHosts(env);
        uint32_t refused;
        if (refusedReport_.flush(now, &refused)) tp.logWarn("%s: %u more push connections refused", id, refused);
    }
    // Waits for the sink threads still inside sendMessage. Those that come later find an empty
    // list and send nothing.
    RWLockExclusive guard(hostLock_);
    while (PushHost* h = hosts_) {
        hosts_ = h->next;
        tp.logInfo("%s: Ended, closed push connection %s", id, h->peer);
        h->fetch.reset(env);
        closeHost(h);
    }
    hostCount_ = 0;
}

// The host must be out of the list already, or the exclusive lock be held, since its memory is
// freed here along with the socket and the queue it owns.
void IDNPushClientModule::closeHost(PushHost* h) {
    if (h->fetch.socket >= 0) netClose(h->fetch.socket);
    if (h->queue) MEM_FREE(h->queue);
    MEM_DELETE(h);
}

bool IDNPushClientModule::flushHosts() {
    bool backlog = false;
    RWLockShared guard(hostLock_);
    for (PushHost* h = hosts_; h; h = h->next) {
        LightLockGuard hostGuard(h->lock);
        h->flush();
        if (h->queued && !h->closeCause) backlog = true;
    }
    return backlog;
}

void IDNPushClientModule::removeClosedHosts(IDD_ENV* env) {
    TracePrinter tp(env, "IDNPushClientModule~removeHosts");
    const char* id = logIdent().get();
    // While this is held no sink thread is walking the list, so none keeps a pointer to a host
    // that is freed below.
    RWLockExclusive guard(hostLock_);
    // link points at the pointer that leads to the current host, so the first host is unlinked
    // like the others. After a removal it stays where it is, as it already leads to the next host.
    for (PushHost** link = &hosts_; *link;) {
        PushHost* h = *link;
        if (!h->closeCause) {
            link = &h->next;
            continue;
        }
        *link = h->next;
        hostCount_--;
        // The two causes with a text of their own are tested before the sign: of the rest,
        // negative ones were decided here and positive ones came from the client.
        if (h->closeCause == PushHost::QUEUE_FULL)
            tp.logWarn("%s: Push connection %s dropped, send queue full (%u bytes): the host does not read", id,
                       h->peer, (unsigned)h->capacity);
        else if (h->closeCause == PushHost::SEND_FAILED)
            tp.logInfo("%s: Push connection %s closed by server, send() failed, error=%d", id, h->peer, h->sendError);
        else if (h->closeCause < 0)
            tp.logInfo("%s: Push connection %s closed by server", id, h->peer);
        else
            tp.logInfo("%s: Push connection %s closed by client, cause=%d", id, h->peer, h->closeCause.load());
        h->fetch.reset(env);
        closeHost(h);
    }
}

void IDNPushClientModule::acceptHost(IDD_ENV* env, int listenSocket, uint32_t now) {
    TracePrinter tp(env, "IDNPushClientModule~acceptHost");
    const char* id = logIdent().get();
    int fd = -1;
    NetAddress from;
    // One connection is taken per round. Others stay in the system's backlog, which keeps the
    // listen socket readable, so the next wait returns at once.
    int rc = netAccept(listenSocket, &fd, &from);
    if (rc) {
        if (!netWouldBlock(rc) && !netIsInterrupt(rc)) tp.logError("%s: Server socket accept() failed, error=%d", id, rc);
        return;
    }
    if ((rc = netSetNonBlocking(fd)) != 0) {
        tp.logError("%s: Push socket <nonBlock> failed, error=%d", id, rc);
        netClose(fd);
        return;
    }
    // Small messages would otherwise be held back to be joined with later ones. A failure costs
    // only delay, so the host is kept.
    if ((rc = netSetNoDelay(fd)) != 0) tp.logError("%s: Push socket <noDelay> failed, error=%d", id, rc);
    char host[80] = "";
    uint16_t port = 0;
    int family = 0;
    rc = netNumericHost(&from, host, sizeof host, &port, &family);
    if (rc != 0)
        tp.logError("getnameinfo() failed, rc=%d", rc);
    else if (family != 4 && family != 6)
        tp.logWarn("accept(%s): Unknown address family", host);
    uint32_t ipv4 = 0;
    bool isIPv4 = netIPv4Of(&from, &ipv4);
    // Refusals come as fast as a stranger connects: one line a second.
    auto refuse = [&](const char* why) {
        uint32_t events;
        if (refusedReport_.count(now, &events))
            tp.logWarn("%s: Push connection from %s refused, %s (%u refused)", id, host, why, events);
        netClose(fd);
    };
    if (!allowed_.allows(from)) return refuse("not in allowedClients");
    // Only the listen thread changes the count and the list, so both are read here without the
    // lock.
    if (hostCount_ >= kMaxHosts) return refuse("all host slots taken");
    // Counts the hosts already connected from this address: with a limit of 2 and two of them
    // present, the third connection is refused.
    unsigned fromAddress = 0;
    for (PushHost* other = hosts_; other; other = other->next)
        if (isIPv4 && other->ipv4 == ipv4) fromAddress++;
    if (fromAddress >= maxHostsPerAddress_) return refuse("maxHostsPerAddress reached");
    PushHost* h = MEM_NEW(PushHost, "PushHost");
    uint8_t* queue = h ? static_cast<uint8_t*>(MEM_MALLOC(SEND_QUEUE_SIZE, "PushHost queue")) : nullptr;
    // queue is null when either allocation failed, so one test covers both. The refused connection
    // leaves nothing behind.
    if (!queue) {
        tp.logError("%s: Push host allocation failed", id);
        if (h) MEM_DELETE(h);
        netClose(fd);
        return;
    }
    h->queue = queue;
    h->capacity = SEND_QUEUE_SIZE;
    h->fetch.socket = fd;
    h->fetch.owner = id;
    h->lastActivityUS = now;
    h->acceptedUS = now;
    h->ipv4 = isIPv4 ? ipv4 : 0;
    snprintf(h->peer, sizeof h->peer, "%s:%u", host, port);
    {
        // The host is filled in completely before it joins the list, because sink threads can
        // reach it as soon as the lock is released.
        RWLockExclusive guard(hostLock_);
        h->next = hosts_;
        hosts_ = h;
        hostCount_++;
    }
    tp.logInfo("%s: New push connection %s", id, h->peer);
    uint8_t request[HEADER_SIZE];
    putServiceListRequest(request);
    // The answer to this request brings the subscriptions. Until then no channel is open at the
    // host, so it gets no channel messages.
    LightLockGuard hostGuard(h->lock);
    h->send(request, sizeof request);
}

// Listen thread. Returns 0 to keep the host, or the cause to close it; a reply that could not be
// sent has set closeCause, which is passed back.
int IDNPushClientModule::processHostMessage(IDD_ENV* env, PushHost* h) {
    TracePrinter tp(env, "IDNPushClientModule~processHostMessage");
    PushMessage m = parsePushMessage(h->fetch.message(), h->fetch.length());
    switch (m.kind) {
        case PushKind::Ping: {
            uint8_t reply[PING_REPLY_SIZE];
            LightLockGuard hostGuard(h->lock);
            // Mark and flag are read and the flag cleared under one lock, so each mark is
            // announced as new in one reply only.
            putPingReply(reply, m.pingNumber, h->logMark, h->newMark);
            h->newMark = false;
            h->send(reply, sizeof reply);
            return h->closeCause;
        }
        case PushKind::ServiceMapRequest:
            sendServiceMap(env, h, m.mapWithEntries);
            return h->closeCause;
        case PushKind::ServiceList: {
            LightLockGuard hostGuard(h->lock);
            h->hasServiceList = true;
            // A list replaces the one before it, so services missing from it are no longer
            // subscribed. Channels already open at the host stay open until their close.
            memset(h->subscribed, 0, sizeof h->subscribed);
            for (size_t i = 0; i < m.serviceCount; i++) {
                uint8_t s = m.serviceIDs[i];
                // One bit per service ID, 64 to a word: ID 70 is bit 6 of word 1. ID 0 is passed
                // over.
                if (s) h->subscribed[s >> 6] |= 1ull << (s & 63);
            }
            return 0;
        }
        case PushKind::Invalid:
            break;
    }
    tp.logError("%s: Invalid message from %s, totalSize=%u, contentID=%04X", logIdent().get(), h->peer,
                m.header.totalSize, m.header.contentID);
    return -1;
}

void IDNPushClientModule::sendServiceMap(IDD_ENV* env, PushHost* h, bool withEntries) {
    TracePrinter tp(env, "IDNPushClientModule~serviceMap");
    MapEntry entries[MAX_SERVICES];
    size_t count = 0;
    if (withEntries) {
        RWLockShared guard(basicDriver()->graphLock());
        for (SinkService* s = firstService(); s; s = s->nextService()) {
            // Tested before the entry is added, so exactly MAX_SERVICES still fit. With one more,
            // the map goes out without entries instead of being cut short.
            if (count == MAX_SERVICES) {
                tp.logError("%s|Map: Excess service count", logIdent().get());
                count = 0;
                break;
            }
            // The cast holds because newService of this module makes no other kind of service.
            IDNClientService* service = static_cast<IDNClientService*>(s);
            entries[count++] = MapEntry{service->serviceID(), service->serviceType(), service->parameterMap().getLabel()};
        }
    }
    uint8_t map[MAP_HEADER_SIZE + MAP_ENTRY_SIZE * MAX_SERVICES];
    size_t n = putServiceMap(map, sizeof map, withEntries, entries, count);
    // The graph lock is given back by now, so a slow send to a host does not hold up changes to
    // the graph.
    LightLockGuard hostGuard(h->lock);
    h->send(map, n);
}

// ---- terminal -----------------------------------------------------------------------------

IDNPushClientTerminal::IDNPushClientTerminal(IDNPushClientModule* module, BasicSinkAdmin* admin, uint16_t terminalID)
    : IDNClientTerminal(module, admin), terminalID_(terminalID) {
    logIdent_.setString("IDNPushClientTerminal<%s>", module->parameterMap().getLabel());
}

void IDNPushClientTerminal::fini(IDD_ENV* env) {
    TracePrinter tp(env, "IDNPushClientTerminal~fini");
    warnLeftOpen(tp);
    IDNClientTerminal::fini(env);
}

// Sink thread. Takes the buffer over: each way out frees it once, and hasHeaderRoom has done so
// when it answers false.
void IDNPushClientTerminal::drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    TracePrinter tp(env, "IDNPushClientTerminal~drainMessage");
    if (!hasHeaderRoom(env, tp, buffer, FWD_HEADER_SIZE)) return;
    // The upper limit keeps the 16-bit length from wrapping when the header is added below; the
    // lower one makes sure that the content ID can be read.
    if (buffer->length > 0xFFFF - FWD_HEADER_SIZE || buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) {
        tp.logError("Invalid message size %04X", buffer->length);
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    uint8_t* m = buffer->data;
    uint16_t contentID = idnContentID(m);
    IDNPushClientModule::Routing r{terminalID_, true, (uint8_t)idnChannelID(contentID), false, false, 0};
    uint64_t setBits = 0, clearBits = 0;
    uint64_t bit = 1ull << r.channelID;
    // A configuration too short to hold its flags is passed on like plain channel data and changes
    // no state.
    if (idnHasChannelConfig(contentID) && buffer->length >= IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) {
        uint8_t flags = m[IDN_OFS_CHNCFG_FLAGS];
        if (flags & IDNFLG_CHNCFG_ROUTING) {
            // The hosts know the service by its serviceID.
            IDNClientService* s = routedService(m);
            if (!s) {
                tp.logError("%s: Failed to locate service from trackingID", logIdent().get());
                ddenv::freeTaxiBuffer(env, buffer);
                return;
            }
            // Only the number now in the message is needed, so the use is given back at once.
            // r.serviceID has to be read after routedService, which put the serviceID there.
            s->giveUse();
            r.routes = true;
            r.serviceID = m[IDN_OFS_CHNCFG_SERVICE_ID];
            setBits = bit;
        }
        if (flags & IDNFLG_CHNCFG_CLOSE) {
            // A message that also routes opens the channel itself, so closing it is no error. In
            // the error case the message still goes out, to the hosts that have the channel open.
            if (!(mask_ & bit) && !setBits) tp.logError("%s: Not in use, channelID=%d", logIdent().get(), r.channelID);
            r.closes = true;
            clearBits = bit;
        }
    }
    // Steps back into the room checked at the top. The length in the header is that of the message
    // alone, so a message of 100 bytes is announced as 100, though more bytes are sent.
    buffer->data -= FWD_HEADER_SIZE;
    buffer->length = (uint16_t)(buffer->length + FWD_HEADER_SIZE);
    putFwdHeader(buffer->data, (uint16_t)(buffer->length - FWD_HEADER_SIZE), FWD_FLAG_DATA, terminalID_);
    pushModule()->sendMessage(env, buffer->data, buffer->length, r);
    // Kept for closeChannel, which stamps its message with it when the domain has no time left.
    lastSentUS_ = buffer->timestampUS;
    linkActive_ = true;
    // A message that opens and closes a channel leaves it closed.
    mask_ = (mask_ | setBits) & ~clearBits;
    ddenv::freeTaxiBuffer(env, buffer);
}

void IDNPushClientTerminal::drainCancel(IDD_ENV* env, int channelID) {
    TracePrinter tp(env, "IDNPushClientTerminal~drainCancel");
    // Keeps the shift in closeChannel within 64 bits.
    if (channelID < 0 || channelID > 63) return;
    // The close goes out whatever happens: a host left with an open channel
    // keeps showing its last frame.
    uint8_t message[FWD_HEADER_SIZE + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE];
    // The close message is written behind the space for the header, so both leave in one send.
    // False means that the channel was not open, and nothing is sent.
    if (!closeChannel(env, tp, channelID, message + FWD_HEADER_SIZE)) return;
    putFwdHeader(message, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE, FWD_FLAG_DATA, terminalID_);
    // Closes without routing: the message goes to the hosts where the channel is open and clears
    // their entries.
    IDNPushClientModule::Routing r{terminalID_, true, (uint8_t)channelID, false, true, 0};
    pushModule()->sendMessage(env, message, sizeof message, r);
    linkActive_ = true;
}

void IDNPushClientTerminal::drainControl(IDD_ENV* env, bool active) {
    // Nothing is sent when the link becomes active: the first message opens it at the hosts.
    if (active) return;
    if (linkActive_) {
        uint8_t message[FWD_HEADER_SIZE];
        putFwdHeader(message, 0, FWD_FLAG_LINK_CLOSE, terminalID_);
        // Without a channel the message goes to all hosts, and each drops the link's entry after
        // the send.
        IDNPushClientModule::Routing r{terminalID_, false, 0, false, false, 0};
        pushModule()->sendMessage(env, message, sizeof message, r);
    }
    linkActive_ = false;
    // The link close ends its channels too, so none of them gets a close message of its own.
    mask_ = 0;
}
