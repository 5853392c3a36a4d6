#include "srcIDNServer/IDNPullServerFeed.h"

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "platform/net.h"
#include "platform/threads.h"
#include "platform/wraptime.h"
#include "shared/FwdProtocol.h"
#include "shared/ParamValues.h"

using namespace fwdproto;

namespace {

const uint32_t kReconnectUS = 1999999;  // attempts are more than this apart
const uint32_t kPingIntervalUS = 2000000;
// Upper bound on how long a connect attempt holds up the loop; the stop request is not looked at
// during that wait.
const unsigned kConnectWaitMS = 1000;
const unsigned kReadWaitMS = 50;
const uint32_t kIdleSleepUS = 50000;
// Messages handled in one go before the ping and teardown checks run again.
const int kMessagesPerRound = 64;
// Buffers of the feed that may be under way downstream before the feed
// stops reading: the peer then waits on the connection, nothing is dropped.
const uint32_t kMaxBuffersUnderWay = 2048;

}  // namespace

IDNPullServerFeed::IDNPullServerFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup) : IDNServerFeed(driver, setup) {
    logIdent_.setString("IDNPullServerFeed<%s>", drvtree::nameOf(setup));
    fetch_.owner = logIdent_.get();
    fetch_.readAhead = readAhead_;
    fetch_.readAheadSize = sizeof readAhead_;
}

IDNPullServerFeed::~IDNPullServerFeed() {
    if (fetch_.socket >= 0) netClose(fetch_.socket);
}

int IDNPullServerFeed::init(IDD_ENV* env) {
    if (IDNServerFeed::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNPullServerFeed~init");
    const char* value = nullptr;
    if (map_.getValue("pullAddress", value) < 0) return cfgParam_raiseRequired(tp, "pullAddress");
    bool hasPort = false;
    uint16_t port = DEFAULT_PORT;
    if (!readIPv4Address(value, &peerIPv4_, &port, &hasPort)) return cfgParam_raiseInvalid(tp, "pullAddress", value);
    peerPort_ = port;
    unsigned long maxLinks = maxLinks_;
    if (readIntegerSetting(tp, map_, "maxLinks", 1, 65535, &maxLinks) < 0) return -1;
    maxLinks_ = (unsigned)maxLinks;
    return 0;
}

// Clients are abandoned only after the base tapMain has returned.
void IDNPullServerFeed::tapMain(IDD_ENV* env) {
    IDNServerFeed::tapMain(env);
    abandonClients(env);
}

void IDNPullServerFeed::tapLoop(IDD_ENV* env) {
    TracePrinter tp(env, "IDNPullServerFeed~tapLoop");
    const char* id = logIdent().get();
    while (!stopRequested()) {
        if (!connected_) {
            uint32_t now = ddenv::getClockUS(env);
            // attempted_ lets the first attempt start at once, without comparing against a
            // lastAttemptUS_ that was never set.
            if (!attempted_ || timeElapsed(now, lastAttemptUS_, kReconnectUS)) {
                if (handleConnect(env) == 0) {
                    connected_ = true;
                    now = ddenv::getClockUS(env);
                    lastPingUS_ = now;
                    awaitedPing_ = -1;
                    // The ping number starts at the low eight bits of the clock: now = 1000 gives
                    // 232.
                    nextPing_ = (uint8_t)now;
                } else {
                    attempted_ = true;
                    // now was read before the attempt, so the time spent connecting counts towards
                    // the retry interval: after a 1 s timeout, about 1 s of waiting is left.
                    lastAttemptUS_ = now;
                }
            }
            if (!connected_) {
                sleepUS(kIdleSleepUS);
                uint32_t t = ddenv::getClockUS(env);
                // Links outlive the pull connection, so their teardown checks go on while there is
                // no socket.
                withStableState(env, [&](uint16_t) { checkTeardown(env, t); });
                continue;
            }
        }
        int rc = socketIO(env);
        if (rc == 0) continue;
        if (rc < 0)
            tp.logInfo("%s: Pull connection closed by client", id);
        else
            tp.logError("%s: Pull connection closed by server, cause=%d", id, rc);
        closeConnection(env);
        attempted_ = true;
        lastAttemptUS_ = ddenv::getClockUS(env);
    }
    if (connected_) {
        closeConnection(env);
        tp.logInfo("%s: Ended, closed pull connection", id);
    }
    fetch_.reset(env);
}

// Drops the socket and a partly received message but leaves the links alone. Setting the socket to
// -1 keeps the destructor and useConnection from closing the same descriptor again.
void IDNPullServerFeed::closeConnection(IDD_ENV* env) {
    if (fetch_.socket >= 0) netClose(fetch_.socket);
    fetch_.socket = -1;
    fetch_.restart(env);
    connected_ = false;
}

int IDNPullServerFeed::handleConnect(IDD_ENV* env) {
    TracePrinter tp(env, "IDNPullServerFeed~handleConnect");
    const char* id = logIdent().get();
    int fd = -1;
    int rc = netTcpSocket(&fd);
    if (rc) {
        tp.logError("%s: Pull socket open failed, error=%d", id, rc);
        return -1;
    }
    // Until useConnection takes fd over, this function owns it, so each failure after the socket
    // was opened leaves through here.
    auto fail = [&]() {
        netClose(fd);
        return -1;
    };
    if ((rc = netSetNonBlocking(fd)) != 0) {
        tp.logError("%s: Pull socket <nonBlock> failed, error=%d", id, rc);
        return fail();
    }
    bool inProgress = false;
    if ((rc = netConnectStart(fd, peerIPv4_, peerPort_, &inProgress)) != 0) {
        tp.logError("%s: Pull socket connect() failed, error=%d", id, rc);
        return fail();
    }
    if (inProgress) {
        int error = 0;
        int ready = netWaitWritable(fd, kConnectWaitMS, &error);
        if (ready < 0) {
            tp.logError("%s: Pull socket connect - select() failed, error=%d", id, error);
            return fail();
        }
        if (ready == 0) {
            tp.logWarn("%s: Pull socket connect timed out", id);
            return fail();
        }
    }
    // A socket also becomes writable when its connect has failed, so the outcome has to be asked
    // for separately.
    if ((rc = netConnectResult(fd)) != 0) {
        // Refused is the common case while the peer is away: not worth more than a debug line.
        tp.logDebug("%s: Pull socket connect failed", id);
        return fail();
    }
    // Without this option the connection still works, only with possible delays for small
    // messages, so a failure is logged and not returned.
    if ((rc = netSetNoDelay(fd)) != 0) tp.logError("%s: Pull socket <noDelay> failed, error=%d", id, rc);
    useConnection(env, fd);
    tp.logInfo("%s: Pull connection established", id);
    return 0;
}

int IDNPullServerFeed::socketIO(IDD_ENV* env) {
    TracePrinter tp(env, "IDNPullServerFeed~socketIO");
    const char* id = logIdent().get();
    uint32_t now = ddenv::getClockUS(env);
    // One timer both sends pings and detects a silent peer. After a connect at 0 s the first ping
    // goes out at about 2 s; if its reply has not reset awaitedPing_ to -1 by about 4 s, the
    // connection is given up.
    if (timeElapsed(now, lastPingUS_, kPingIntervalUS)) {
        if (awaitedPing_ >= 0) {
            tp.logError("%s: Ping timeout", id);
            return -1;
        }
        uint8_t ping[PING_SIZE];
        putPing(ping, nextPing_);
        if (fwd_fetchSend(env, &fetch_, ping, sizeof ping) < 0) return -1;
        awaitedPing_ = nextPing_;
        nextPing_++;
        lastPingUS_ = now;
    }
    if (taxiSource().getBufferCount() >= kMaxBuffersUnderWay) {
        sleepUS(1000);  // the peer waits on the connection meanwhile
    } else {
        int error = 0;
        // Staged bytes have already left the socket, so waiting for it to become readable could
        // stall on data that is already here.
        int ready = fetch_.staged() ? 1 : netWaitReadable(fetch_.socket, kReadWaitMS, &error);
        if (ready < 0) {
            if (netIsInterrupt(error))
                tp.logFatal("%s: select() interrupted", id);
            else
                tp.logFatal("%s: select() failed, error=%d", id, error);
            return -1;
        }
        if (ready > 0) {
            int rc = receiveRound(env);
            if (rc != 0) return rc;
        }
    }
    uint32_t t = ddenv::getClockUS(env);
    withStableState(env, [&](uint16_t) { checkTeardown(env, t); });
    return 0;
}

void IDNPullServerFeed::useConnection(IDD_ENV* env, int socket) {
    if (fetch_.socket >= 0 && fetch_.socket != socket) netClose(fetch_.socket);
    fetch_.socket = socket;
    // A new connection starts at a message boundary; leftovers of the previous one must not be
    // joined to its first bytes.
    fetch_.restart(env);
}

int IDNPullServerFeed::receiveRound(IDD_ENV* env) {
    for (int i = 0; i < kMessagesPerRound; i++) {
        int rc = fwd_fetchReceive(env, &fetch_, &taxiSource());
        if (rc != 0) return rc;
        if (!fetch_.complete()) break;  // the rest is still on its way
        rc = processTransport(env, ddenv::getClockUS(env));
        if (rc != 0) return rc;
    }
    return 0;
}

int IDNPullServerFeed::processTransport(IDD_ENV* env, uint32_t receiveUS) {
    TracePrinter tp(env, "IDNPullServerFeed~processTransport");
    const char* id = logIdent().get();
    PullMessage m = parsePullMessage(fetch_.message(), fetch_.length());
    int result = 0;
    switch (m.kind) {
        case PullKind::ServiceListRequest:
            result = sendServiceList(env);
            break;
        case PullKind::PingReply:
            // Only the reply to the outstanding ping clears it; one with another number leaves the
            // timeout running.
            if (awaitedPing_ >= 0 && m.answered == (uint16_t)awaitedPing_) awaitedPing_ = -1;
            if (m.hasLogMark) tp.logDebug("%s: Log mark %04u --------------------", id, m.logMark);
            break;
        case PullKind::Forwarded: {
            // Takes the buffer out of fetch_ before the reset below; from here on this case must
            // pass it on or free it.
            IDD_TAXI_BUFFER* b = fetch_.takeTaxi();
            if (!b) {
                tp.logError("%s: No taxi buffer", id);
                result = -1;
                break;
            }
            // Strips the forwarding header in place, without copying: data moves forward and
            // length shrinks by the same amount.
            b->data += FWD_HEADER_SIZE;
            b->length = (uint16_t)(b->length - FWD_HEADER_SIZE);
            b->arrivalUS = receiveUS;
            bool taken = false;
            withStableState(env, [&](uint16_t state) {
                if (!transportRuns(state)) return;
                // Set before the call because processFwdConnection consumes the buffer even when
                // it fails. Its result is ignored, so trouble with one link does not end the pull
                // connection.
                taken = true;
                processFwdConnection(env, b, m.linkID, m.closeLink);
            });
            if (!taken) ddenv::freeTaxiBuffer(env, b);
            break;
        }
        case PullKind::BadForward:
            tp.logError("%s: Invalid message, fwd.totalSize=%u, msg.totalSize=%u", id, m.header.totalSize, m.innerSize);
            result = -1;
            break;
        case PullKind::Invalid:
            tp.logError("%s: Invalid message, totalSize=%u, contentID=%04X", id, m.header.totalSize,
                        m.header.contentID);
            result = -1;
            break;
    }
    fetch_.reset(env);
    return result;
}

int IDNPullServerFeed::sendServiceList(IDD_ENV* env) {
    TracePrinter tp(env, "IDNPullServerFeed~sendServiceList");
    const char* id = logIdent().get();
    uint8_t ids[MAX_SERVICES];
    size_t count = 0;
    {
        // The lock covers only the walk over the jacks; the IDs are copied out so that the send
        // runs without it.
        RWLockShared guard(driver()->graphLock());
        SourceTrunk* trunk = firstTrunk();
        if (trunk && trunk->nextTrunk()) {
            tp.logError("%s: Only one trunk", id);
        } else if (trunk) {
            for (SourceJack* j = trunk->firstJack(); j; j = j->nextJack()) {
                if (count == MAX_SERVICES) {
                    tp.logError("%s: Excess service count", id);
                    // Too many jacks yield an empty list, not a truncated one. Several trunks also
                    // yield an empty list, and the reply is still sent.
                    count = 0;
                    break;
                }
                ids[count++] = static_cast<IDNServerJack*>(j)->serviceID();
            }
        }
    }
    uint8_t message[HEADER_SIZE + MAX_SERVICES];
    size_t n = putServiceList(message, sizeof message, ids, count);
    return fwd_fetchSend(env, &fetch_, message, n) < 0 ? -1 : 0;
}

IDNFwdConnection* IDNPullServerFeed::openLink(IDD_ENV* env, uint16_t linkID) {
    TracePrinter tp(env, "IDNPullServerFeed~openLink");
    char name[16];
    snprintf(name, sizeof name, "L:%u", linkID);
    IDNFwdConnection* conn = MEM_NEW(IDNFwdConnection, "IDNFwdConnection", name, linkID);
    if (!conn) {
        tp.logError("%s|Link: Connection allocation failed", name);
        return nullptr;
    }
    openConnection<IDNServerTrunk>(env, tp, conn, "IDNPullServerFeed~openLink", ddenv::getClockUS(env), -1,
                                   [](IDNServerTrunk*) { return true; });
    return conn;
}

int IDNPullServerFeed::processFwdConnection(IDD_ENV* env, IDD_TAXI_BUFFER* b, uint16_t linkID, bool closeLink) {
    IDNFwdConnection* conn = nullptr;
    unsigned links = 0;
    for (ISFConnection* c = firstConnection(); c && !conn; c = ISFConnectionList::next(c), links++)
        if (static_cast<IDNFwdConnection*>(c)->linkID == linkID) conn = static_cast<IDNFwdConnection*>(c);
    if (!conn && closeLink && b->length == 0) {
        ddenv::freeTaxiBuffer(env, b);
        return -1;
    }
    if (!conn && links >= maxLinks_) {
        uint32_t refused;
        if (refusedLinks_.count(b->arrivalUS, &refused)) {
            TracePrinter tp(env, "IDNPullServerFeed~processFwdConnection");
            tp.logWarn("%s|Link: Link %u refused, %u links open (maxLinks), %u refused", logIdent().get(), linkID,
                       links, refused);
        }
        ddenv::freeTaxiBuffer(env, b);
        return -1;
    }
    if (!conn) conn = openLink(env, linkID);
    if (!conn) {
        ddenv::freeTaxiBuffer(env, b);
        return -1;
    }
    // The connection's name is the buffer's origin: copied, not formatted, per message.
    memcpy(b->origin, conn->name(), strnlen(conn->name(), sizeof b->origin - 1) + 1);
    conn->lastActivityUS = b->arrivalUS;
    if (b->length)
        processStreamMessage(env, conn, b);
    else
        ddenv::freeTaxiBuffer(env, b);
    if (closeLink) {
        conn->handleLinkClose(env);
        destroyConnection(env, conn);
    }
    return 0;
}

// session is null when openLink found no trunk to use, hence the test here and in cleanupAbort.
// This one lets the session end gracefully, the other cancels it at once.
void IDNFwdConnection::cleanupClose(IDD_ENV* env) {
    if (session) session->cancelGracefully(env);
}

void IDNFwdConnection::cleanupAbort(IDD_ENV* env) {
    if (session) session->cancelImmediately(env);
}
