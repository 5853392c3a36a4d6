/*
 * Routes one client's channels to running sink inputs and decides when its session and link end. A
 * message first moves the session's clock; its channel is then served through a jack
 * (requestService), an input from that jack's patch (requestConduit) and input(), which passes the
 * buffers on. Inputs still busy at detach wait in keeper_, which checkTeardown() polls.
 * closeState_ carries the end of a session: the cancel methods set it, and a true result of
 * checkTeardown() makes the feed destroy the session. init() must succeed before messages are
 * processed.
 */
#include "srcIDNServer/ServerSession.h"

#include <cstdio>
#include <cstring>

#include "platform/threads.h"
#include "platform/trace.h"
#include "platform/wraptime.h"
#include "srcIDNServer/IDNServerDriver.h"

namespace {
const uint32_t kTimestampLeadUS = 200;
// Silence after which an active session is reset, though not destroyed.
const uint32_t kInactivityUS = 1000000;
// Longest wait, five seconds, for busy inputs in a graceful close.
const uint32_t kGracefulCloseUS = 5000000;
const uint32_t kLinkTimeoutUS = 1000000;
}  // namespace

// ---- ServerSession --------------------------------------------------------------------

ServerSession::ServerSession(const char* name) : IDNSession(name), clockDomain_(domainTime_) {}

ServerSession::~ServerSession() {}

int ServerSession::init(IDD_ENV* env) {
    if (domainTime_.init(env) < 0) return -1;
    timeReady_ = true;
    return 0;
}

// timeReady_ lets this be called after a failed init(), as IDNServerFeed::openSession() does, and
// more than once.
void ServerSession::fini(IDD_ENV* env) {
    if (timeReady_) domainTime_.fini(env);
    timeReady_ = false;
}

int32_t ServerSession::processChannelMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    // The clock follows the newest timestamp less the lead. Timestamps 10000, 9900 and 10300 give
    // 9800, 9700 and 10100: the second is not after 9800 and leaves the clock alone, but its
    // message is still routed. The first message after a reset is taken without comparison, since
    // lastReferenceUS_ is stale then.
    uint32_t t = buffer->timestampUS - kTimestampLeadUS;
    if (!timeValid_ || timeAfter(t, lastReferenceUS_)) {
        domainTime_.updateDomainTimeUS(env, t);
        lastReferenceUS_ = t;
        timeValid_ = true;
    }
    return IDNSession::processChannelMessage(env, buffer);
}

CONDUIT_HANDLE_* ServerSession::requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                               uint8_t serviceMode) {
    TracePrinter tp(env, "ServerSession~requestConduit");
    IDNServerJack* jack = jackOf(service);
    if (!jack) {
        tp.logFatal("%s|Attach<%u>: Invalid jack", name(), channelID);
        return nullptr;
    }
    IDD_PATCH* patch = jack->patch();
    if (!patch) {
        mutedWarning_.warn(env, "ServerSession~requestConduit", ddenv::getClockUS(env),
                           "%s|Attach<%u>: Muted, not patched, jackName=%s", name(), channelID, jack->serviceName());
        return nullptr;
    }
    tp.logInfo("%s|Attach<%u>: Routed, serviceMode=%u, jackName=%s", name(), channelID, serviceMode,
               jack->serviceName());
    IDD_INPUT* in = idd::requestInput(patch, env, clockDomain(), 0);
    if (!in) {
        tp.logFatal("%s|Attach<%u>: Failed to request sink input, patch=%s", name(), channelID,
                    patch->funcs->getDiagString ? patch->funcs->getDiagString(patch) : "");
        return nullptr;
    }
    uint32_t now = ddenv::getClockUS(env);
    // Up to 100 requests with 100 us between them hold the calling thread for 10 ms or more if the
    // input stays in transition. All of them carry the same time.
    for (int attempt = 0; attempt < 100; attempt++) {
        if (idd::changeState(in, env, now, STREAM_STATE_RUNNING) != STREAM_STATE_TRANSITION) {
            // A channel ID of kChannels or above still gets its conduit; only routeText() cannot
            // show it.
            if (channelID < kChannels) routes_[channelID] = in;
            return reinterpret_cast<CONDUIT_HANDLE_*>(in);
        }
        sleepUS(100);
    }
    tp.logFatal("%s|Attach<%u>: Sink input state change timeout, input=%s", name(), channelID, idd::diagString(in));
    // Nothing else refers to the input yet, so it must be given up here.
    idd::abandon(in, env);
    return nullptr;
}

const char* ServerSession::routeText(uint8_t channelID) const {
    IDD_INPUT* in = channelID < kChannels ? routes_[channelID] : nullptr;
    return in ? idd::diagString(in) : "not routed";
}

// Past the null check each path hands the input over exactly once: to idd::abandon(), or to
// keeper_ if that accepts it.
void ServerSession::releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit,
                                   bool abort) {
    TracePrinter tp(env, "ServerSession~releaseConduit");
    IDD_INPUT* in = inputOf(conduit);
    if (!in) return;
    // Cleared only if it still names this input, so that a newer route of the same channel is
    // kept.
    if (channelID < kChannels && routes_[channelID] == in) routes_[channelID] = nullptr;
    if (abort) {
        tp.logInfo("%s|Detach<%u>: Abort", name(), channelID);
        idd::abandon(in, env);
        return;
    }
    uint32_t status = idd::getStatus(in, env);
    if (status == 0) {
        tp.logInfo("%s|Detach<%u>: Sink input idle, immediate abandon", name(), channelID);
        idd::abandon(in, env);
    } else if (keeper_.addInput(in)) {
        tp.logInfo("%s|Detach<%u>: Sink input busy, deferred abandon, status=%04X, diag=%s", name(), channelID,
                   status, idd::diagString(in));
    } else {
        tp.logError("%s|Detach<%u>: Sink input busy, deferral failed, immediate abandon", name(), channelID);
        idd::abandon(in, env);
    }
}

// A muted channel has no conduit, so nothing would take the buffer and it is freed here.
void ServerSession::input(IDD_ENV* env, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) {
    if (conduit)
        idd::process(inputOf(conduit), env, buffer);
    else
        ddenv::freeTaxiBuffer(env, buffer);
}

// Goes on after a pending input so that each open channel gets the request. With no routed channel
// the result is 1.
int ServerSession::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    int result = 1;
    for (unsigned id = 0; id < IDN_CHANNEL_COUNT; id++) {
        const IDN_CHANNEL& c = channel(id);
        if (!(c.state & IDN_CHANNEL_OPEN) || !c.conduit) continue;
        if (idd::changeState(inputOf(c.conduit), env, timeUS, state) == STREAM_STATE_TRANSITION) result = 0;
    }
    return result;
}

void ServerSession::reset(IDD_ENV* env) {
    IDNSession::reset(env);
    domainTime_.invalidate();
    timeValid_ = false;
    // Comes after the base reset, so that inputs which releaseConduit() may defer during it are
    // abandoned too.
    keeper_.abandon(env);
}

// ---- ISFSession ----------------------------------------------------------------------

ISFSession::ISFSession(const char* name, IDNServerTrunk* trunk) : ServerSession(name), trunk_(trunk) {}

ISFSession::~ISFSession() {
    if (trunk_) trunk_->giveUse();
}

// The handle is the jack pointer itself, cast. The use taken by requestJack() stays with it until
// releaseService().
SERVICE_HANDLE_* ISFSession::requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                            uint8_t serviceMode) {
    TracePrinter tp(env, "ISFSession~requestService");
    if (!trunk_) {
        tp.logFatal("%s: Invalid trunk", name());
        return nullptr;
    }
    IDNServerJack* jack = trunk_->requestJack(serviceID, serviceMode);
    if (!jack) {
        mutedWarning_.warn(env, "ISFSession~requestService", ddenv::getClockUS(env),
                           "%s|Attach<%u>: Muted, no jack, serviceID=%u, serviceMode=%u", name(), channelID, serviceID,
                           serviceMode);
        return nullptr;
    }
    return reinterpret_cast<SERVICE_HANDLE_*>(jack);
}

void ISFSession::releaseService(IDD_ENV*, uint8_t, SERVICE_HANDLE_* service) {
    if (service) jackOf(service)->giveUse();
}

int32_t ISFSession::processChannelMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    active_ = true;
    // Arrival time, not the client's timestamp, because checkTeardown() compares it with the local
    // clock.
    lastMessageUS_ = buffer->arrivalUS;
    return ServerSession::processChannelMessage(env, buffer);
}

void ISFSession::reset(IDD_ENV* env) {
    ServerSession::reset(env);
    // Makes the inactivity timeout fire once per silence instead of at each check; the next
    // message sets it again.
    active_ = false;
}

void ISFSession::cancelImmediately(IDD_ENV* env) {
    TracePrinter tp(env, "ISFSession~cancelImmediately");
    tp.logDebug("%s|Session: Immediate close", name());
    reset(env);
    closeState_ = 0;
}

// Waits only if inputs are still busy and the domain time can be read, as that supplies the start
// of the timeout. Otherwise the session closes at once, and the next checkTeardown() returns true.
void ISFSession::cancelGracefully(IDD_ENV* env) {
    TracePrinter tp(env, "ISFSession~cancelGracefully");
    bool pending = keeper_.processClosing(env);
    IDD_TIME_US t;
    if (pending && domainTime_.getTimeUS(env, &t) > 0) {
        tp.logDebug("%s|Session: Graceful close", name());
        closeState_ = -1;
        closeStartUS_ = t.clockUS;
        return;
    }
    tp.logDebug("%s|Session: Regular close%s", name(), danglingText());
    reset(env);
    closeState_ = 0;
}

bool ISFSession::checkTeardown(IDD_ENV* env, uint32_t now) {
    if (closeState_ == 0) return true;
    TracePrinter tp(env, "ISFSession~checkTeardown");
    // Polled in the active state as well, so inputs deferred by an ordinary detach are finished
    // while the session lives on.
    bool pending = keeper_.processClosing(env);
    if (closeState_ < 0) {
        if (!pending) {
            tp.logDebug("%s|Session: Graceful close complete%s", name(), danglingText());
            reset(env);
            return true;
        }
        // A close begun at 2000000 is given up about when the clock reaches 7000000, and reset()
        // then abandons the inputs still busy.
        if (timeElapsed(now, closeStartUS_, kGracefulCloseUS)) {
            tp.logDebug("%s|Session: Graceful close timeout", name());
            reset(env);
            return true;
        }
        return false;
    }
    if (active_ && timeElapsed(now, lastMessageUS_, kInactivityUS)) {
        tp.logDebug("%s|Session: Inactivity timeout", name());
        reset(env);
    }
    // The session stays listed after an inactivity reset, so a client that resumes sending can use
    // it again.
    return false;
}

// ---- ISFConnection ---------------------------------------------------------------------

ISFConnection::ISFConnection(const char* name) {
    // A null or empty name becomes "(N/A)"; a long one is cut to 63 characters.
    snprintf(name_, sizeof name_, "%s", name && *name ? name : "(N/A)");
}

void ISFConnection::handleLinkClose(IDD_ENV* env) {
    TracePrinter tp(env, "ISFConnection~handleLinkClose");
    tp.logInfo("%s|Link: Connection close", name());
    cleanupClose(env);
}

// Like the timeout, runs the abort hook, while a link close runs the close hook. Both hooks are
// empty in this class, and unlinking and deleting the connection is left to the feed.
void ISFConnection::handleAbort(IDD_ENV* env) {
    TracePrinter tp(env, "ISFConnection~handleAbort");
    tp.logInfo("%s|Link: Connection stop", name());
    cleanupAbort(env);
}

void ISFConnection::handleTimeout(IDD_ENV* env, int32_t dt) {
    TracePrinter tp(env, "ISFConnection~handleTimeout");
    tp.logInfo("%s|Link: Connection timeout, dt=%d", name(), dt);
    cleanupAbort(env);
}

// With the last activity at 5000000, a check at 5500000 returns false and one at 6200000 times out
// with dt=1200000. lastActivityUS starts at 0, so it must be set before the first check or the
// time since 0 counts as silence.
bool ISFConnection::checkTeardown(IDD_ENV* env, uint32_t now) {
    if (!timeElapsed(now, lastActivityUS, kLinkTimeoutUS)) return false;
    int32_t dt = timeDiff(now, lastActivityUS);
    handleTimeout(env, dt);
    return true;
}
