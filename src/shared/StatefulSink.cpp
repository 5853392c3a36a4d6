/*
 * Ties a stream session to the drain calls of a queued sink terminal and supplies that session
 * with services from the sink module. The terminal makes the session in init, passes it messages
 * and cancellations while draining, and destroys it in fini once the queued layer has shut down.
 * The session finds the service of a channel through the module and gives the use back on release.
 */
#include "shared/StatefulSink.h"

#include "platform/memsan.h"

// ---- stateful sink terminal -----------------------------------------------------------

StatefulSinkTerminal::StatefulSinkTerminal(StatefulSinkModule* module, StatefulSinkAdmin* admin)
    : QueuedSinkTerminal(module, admin), session_(nullptr) {}

void StatefulSinkTerminal::drainControl(IDD_ENV* env, bool active) {
    TracePrinter tp(env, "StatefulSinkTerminal~drainControl");
    if (!active && session_) session_->reset(env);
}

void StatefulSinkTerminal::drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    TracePrinter tp(env, "StatefulSinkTerminal~drainMessage");
    // A negative result leaves the buffer with this method, as does a missing session, so it is
    // freed here. After any other result the buffer belongs to the session, and freeing it here
    // would release it twice.
    if (!session_ || session_->processChannelMessage(env, buffer) < 0) ddenv::freeTaxiBuffer(env, buffer);
}

void StatefulSinkTerminal::drainCancel(IDD_ENV* env, int channelID) {
    TracePrinter tp(env, "StatefulSinkTerminal~drainCancel");
    if (session_) session_->cancel(env, (unsigned)channelID);
}

int StatefulSinkTerminal::init(IDD_ENV* env) {
    TracePrinter tp(env, "StatefulSinkTerminal~init");
    if (QueuedSinkTerminal::init(env) < 0) return -1;
    // Made only after the queued init has succeeded, so a failure there leaves no session behind.
    // The drain methods all check for null.
    session_ = newSession();
    if (!session_) {
        tp.raiseFault("Failed to create session");
        return -1;
    }
    return 0;
}

void StatefulSinkTerminal::fini(IDD_ENV* env) {
    TracePrinter tp(env, "StatefulSinkTerminal~fini");
    if (session_) {
        if (session_->openChannelCount() > 0)
            tp.logWarn("%s|Finalize: Session has open channels", logIdent_.get());
        // The sink thread still runs: keep its deliveries out meanwhile.
        LightLockGuard drain(drainLock());
        session_->reset(env);
    }
    // The session must outlive the queued fini: the sink thread can still enter the drain methods
    // until then, and they would follow a dangling session_ if it were deleted first.
    QueuedSinkTerminal::fini(env);
    if (session_) {
        MEM_DELETE(session_);
        session_ = nullptr;
    }
}

// ---- sink session ---------------------------------------------------------------------

SinkSession::SinkSession(const char* name, StatefulSinkModule* module) : IDNSession(name), module_(module) {}

SERVICE_HANDLE_* SinkSession::requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID, uint8_t) {
    TracePrinter tp(env, "SinkSession~requestService");
    if (!module_) {
        tp.logFatal("%s: Invalid module", name_);
        return nullptr;
    }
    BasicSinkService* service = module_->requestService(serviceID);
    if (!service) {
        tp.logWarn("%s|Attach<%u>: Muted, no service, trackingID=%u", name_, (unsigned)channelID,
                   (unsigned)serviceID);
        return nullptr;
    }
    return handleOf(service);
}

void SinkSession::releaseService(IDD_ENV*, uint8_t, SERVICE_HANDLE_* service) {
    if (service) serviceOf(service)->giveUse();
}
