#include "shared/StateSynchronizer.h"

#include "platform/console.h"
#include "platform/threads.h"

namespace {
constexpr std::memory_order kAcqRel = std::memory_order_acq_rel;
constexpr std::memory_order kAcquire = std::memory_order_acquire;

// The state a change drives towards: a change to "error" runs as one to
// "offline" and ends in "error".
uint16_t driveTarget(uint16_t target) {
    return target == STREAM_STATE_ERROR ? uint16_t(STREAM_STATE_OFFLINE) : target;
}
}  // namespace

// ---- back-off ---------------------------------------------------------------

void DeferralBackOff::pause() {
    if (failures_ < 10) {
        failures_++;
        threadYield();
    } else {
        sleepUS(2);
    }
}

// ---- DeferralSem ------------------------------------------------------------

int DeferralSem::enterShared(bool blocking) {
    DeferralBackOff backOff;
    for (;;) {
        int32_t s = s_.load(kAcquire);
        if (s >= 0 && s < OVERRUN) {
            if (s_.compare_exchange_strong(s, s + 1, kAcqRel, kAcquire)) return ENTER_SHARED;
        } else if (s == PENDING_IDLE) {
            if (s_.compare_exchange_strong(s, -1, kAcqRel, kAcquire)) return ENTER_DRIVER;
        } else if (s == OVERRUN) {
            ::logError("DeferralSem|enterShared: Overrun");
            if (!blocking) return ENTER_BUSY;
        } else if (!blocking) {
            return ENTER_BUSY;  // a deferral is open
        }
        backOff.pause();
    }
}

bool DeferralSem::openDeferral() {
    int32_t s = s_.load(kAcquire);
    while (s > 0) {
        if (s_.compare_exchange_strong(s, -s, kAcqRel, kAcquire)) return true;
    }
    if (s < 0)
        ::logError("DeferralSem|openDeferral: Deferral already active");
    else
        ::logError("DeferralSem|openDeferral: Semaphore not taken");
    return false;
}

void DeferralSem::cancelDeferral() {
    int32_t s = s_.load(kAcquire);
    if (s == PENDING_IDLE) ::logError("DeferralSem|cancelDeferral: Semaphore not taken");
    for (;;) {
        if (s >= 0) {
            ::logError("DeferralSem|cancelDeferral: Deferral not active");
            return;
        }
        int32_t next = s == PENDING_IDLE ? 0 : -s;
        if (s_.compare_exchange_strong(s, next, kAcqRel, kAcquire)) return;
        threadYield();
    }
}

int DeferralSem::deferralPending() {
    int32_t s = s_.load(kAcquire);
    if (s == -1) return DEFERRAL_HELD;
    if (s == OVERRUN) {
        ::logError("DeferralSem|deferralPending: Semaphore not taken");
        return DEFERRAL_OTHER;
    }
    return s < -1 ? DEFERRAL_OTHER : DEFERRAL_NONE;  // PENDING_IDLE counts as < -1
}

// Leaving:
//   S > 0                    S - 1
//   -0x7FFFFFFF <= S <= -2   S + 1   (one fewer inside the open deferral)
//   S = -1                   PENDING_IDLE (last one out, change still pending)
//   S = 0 or PENDING_IDLE    nobody is inside: logged, S untouched
void DeferralSem::leaveShared() {
    int32_t s = s_.load(kAcquire);
    for (;;) {
        int32_t next;
        if (s > 0) {
            next = s - 1;
        } else if (s == 0 || s == PENDING_IDLE) {
            ::logError("DeferralSem|leaveShared: Invalid condition %08X", (unsigned)s);
            return;
        } else if (s == -1) {
            next = PENDING_IDLE;
        } else {
            next = s + 1;
        }
        if (s_.compare_exchange_strong(s, next, kAcqRel, kAcquire)) return;
        threadYield();
    }
}

// ---- StateSynchronizer ----------------------------------------------------------

StateSynchronizer::StateSynchronizer(Transitionable* transitionable, const LogIdent* logIdent)
    : logIdent_(logIdent),
      transitionable_(transitionable),
      lastTarget_(STREAM_STATE_OFFLINE),
      state_(STREAM_STATE_OFFLINE),
      requestedTime_(0),
      requestedTarget_(STREAM_STATE_NONE),
      fromState_(STREAM_STATE_NONE) {}

const char* StateSynchronizer::stateName(uint16_t state) {
    switch (state) {
        case STREAM_STATE_TRANSITION: return "transition";
        case STREAM_STATE_ERROR: return "error";
        case STREAM_STATE_OFFLINE: return "offline";
        case STREAM_STATE_PRELOAD: return "preload";
        case STREAM_STATE_PAUSE: return "pause";
        case STREAM_STATE_RUNNING: return "running";
        default: return "N/A";
    }
}

uint16_t StateSynchronizer::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    if (state == STREAM_STATE_NONE) return getState();
    if (state == STREAM_STATE_TRANSITION) return STREAM_STATE_NONE;

    // Entering without waiting: an open deferral belongs to someone else and
    // is answered "pending" at once. Entering as the driver of a pending
    // change drives it; this request is not recorded then, the caller asks
    // again once the answer is no longer 2.
    int entered = sem_.enterShared(false);
    if (entered == DeferralSem::ENTER_BUSY) return STREAM_STATE_TRANSITION;
    if (entered == DeferralSem::ENTER_SHARED) {
        uint16_t current = state_.load(std::memory_order_relaxed);
        // The target of a failed change is not retried until another is asked for.
        bool nothingToDo = current == state || (current == STREAM_STATE_ERROR && lastTarget_ == state);
        if (!nothingToDo && sem_.openDeferral()) {
            requestedTime_ = timeUS;
            requestedTarget_ = state;
            fromState_ = STREAM_STATE_NONE;
        }
    }
    return leaveStateSem(env);
}

int StateSynchronizer::enterStateSem_blocking() { return sem_.enterShared(true); }

int StateSynchronizer::enterStateSem_nonBlock() { return sem_.enterShared(false); }

void StateSynchronizer::enterStateSem_settled(IDD_ENV* env, uint32_t pollUS) {
    while (enterStateSem_blocking() != 0) {
        leaveStateSem(env);
        sleepUS(pollUS);
    }
}

uint16_t StateSynchronizer::leaveStateSem(IDD_ENV* env) {
    return sem_.leaveWithAnswer(state_, [&]() -> uint16_t {
        if (!changeState_sync(env)) return STREAM_STATE_TRANSITION;
        // Read before giving S back: afterwards the fields belong to others.
        uint16_t answer = state_.load(std::memory_order_relaxed);
        sem_.cancelDeferral();
        return answer;
    });
}

bool StateSynchronizer::changeState_sync(IDD_ENV* env) {
    TracePrinter tp(env, "StateSynchronizer~changeState");
    const char* ident = logIdent_ ? logIdent_->get() : "";
    uint16_t current = state_.load(std::memory_order_relaxed);
    uint16_t from, to;
    if (current == STREAM_STATE_TRANSITION) {
        // Under way since an earlier holder: carry on.
        from = fromState_;
        to = driveTarget(requestedTarget_);
    } else {
        tp.logDebug("%s|State: Change request: 0x%02X(%s) -> 0x%02X(%s)", ident, (unsigned)current,
                    stateName(current), (unsigned)requestedTarget_, stateName(requestedTarget_));
        lastTarget_ = requestedTarget_;
        bool begun = transitionable_->beginTransition_sync(env, current, requestedTime_, requestedTarget_);
        from = current;
        fromState_ = from;
        state_.store(STREAM_STATE_TRANSITION, std::memory_order_relaxed);
        if (begun) {
            to = driveTarget(requestedTarget_);
        } else {
            // A failed begin goes to "offline" and ends in "error".
            requestedTarget_ = STREAM_STATE_ERROR;
            to = STREAM_STATE_OFFLINE;
        }
    }

    if (!transitionable_->passTransition_sync(env, from, requestedTime_, to)) return false;

    transitionable_->finishTransition_sync(env, fromState_, requestedTime_, to);
    uint16_t reached = requestedTarget_;
    state_.store(reached, std::memory_order_relaxed);
    requestedTarget_ = STREAM_STATE_NONE;
    fromState_ = STREAM_STATE_NONE;
    tp.logDebug("%s|State: Change complete: 0x%02X(%s)", ident, (unsigned)reached, stateName(reached));
    return true;
}
