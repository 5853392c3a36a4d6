// State synchronizer: lets many threads work inside an object at once and
// defers a requested change of the object's transport state until the last
// of them has left. The thread that leaves last carries the change out in
// three steps that the object implements (Transitionable: begin, pass,
// finish). A change whose pass step reports "not yet" stays pending and is
// driven on by whichever thread enters and leaves next; nobody blocks for the
// length of a transition: a requester gets the answer 2 ("transition") and
// asks again.
//
// Used by objects that follow the transport: source drivers, tap source
// feeds, the reader driver, queued sink terminals.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ddenv.h"
#include "platform/trace.h"
#include "shared/iddTypes.h"

// The object whose state a StateSynchronizer manages. All three steps run on
// the thread that holds the deferral (no other thread is inside the object
// meanwhile), never on two threads at once. timeUS is the environment clock
// time at which the change takes effect, as the requester passed it.
class Transitionable {
public:
    // Starts the change; false: it failed (the synchronizer then drives a
    // change to "offline" that ends in "error").
    virtual bool beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) = 0;
    // Advances the change; true when complete, false while still pending
    // (it is called again by the next thread that drives the change).
    virtual bool passTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) = 0;
    // Completes the change.
    virtual void finishTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) = 0;

protected:
    ~Transitionable() = default;  // not deleted through this interface
};

// Counting semaphore with a deferral mark: the word S.
//
//   S = n >= 0         n threads inside, no change requested
//   S = -n, n >= 1     n threads inside, a change requested (deferral open);
//                      the last to leave carries it out
//   S = PENDING_IDLE   nobody inside, a change under way but pending; the next
//                      thread to enter takes over the duty to drive it
//   S = OVERRUN        never reached in normal operation
//
// Who reads and who writes: every thread that enters, leaves or requests a
// change reads S and changes it, only by compare-and-swap. Successful swaps
// are acq_rel, so a thread that enters (acquire) sees everything that the
// thread which last held the deferral wrote before giving S back (release);
// loads and failed swaps are acquire.
//
// Inconsistencies are written as console error lines ("DeferralSem|...")
// throughout: several paths have no environment at hand, and one destination
// keeps them together. None of them stops the operation.
class DeferralSem {
public:
    static constexpr int32_t PENDING_IDLE = INT32_MIN;  // 0x80000000
    static constexpr int32_t OVERRUN = INT32_MAX;       // 0x7FFFFFFF

    // Results of enterShared.
    enum : int { ENTER_BUSY = -1, ENTER_SHARED = 0, ENTER_DRIVER = 1 };
    // Results of deferralPending.
    enum : int { DEFERRAL_OTHER = -1, DEFERRAL_NONE = 0, DEFERRAL_HELD = 1 };

    // S starts at 0; other start values serve tests of the encodings.
    explicit DeferralSem(int32_t initial = 0) : s_(initial) {}
    DeferralSem(const DeferralSem&) = delete;
    DeferralSem& operator=(const DeferralSem&) = delete;

    // Any thread. ENTER_SHARED: inside, no change requested. ENTER_DRIVER:
    // inside as the holder of a pending change (S was PENDING_IDLE).
    // ENTER_BUSY (only when !blocking): a deferral is open or S overran.
    // The blocking form backs off and retries while a deferral is open.
    int enterShared(bool blocking);
    // A thread inside (entered with ENTER_SHARED): marks the change request,
    // S = n -> -n. false when it could not: a deferral is already open, or
    // nobody is inside (both logged).
    bool openDeferral();
    // The holder of the deferral after the change completed: S = -n -> n.
    void cancelDeferral();
    // A thread inside, before leaving: DEFERRAL_HELD when it is the last one
    // inside an open deferral (S = -1) and so must run the change;
    // DEFERRAL_NONE when no change is requested; DEFERRAL_OTHER otherwise
    // (a deferral that another thread carries out, or S overran).
    int deferralPending();
    // A thread inside: leaves (see the table in the .cpp).
    void leaveShared();
    // A thread inside, leaving with its answer to a state request: the last
    // one inside an open deferral runs held, which carries out the change
    // and answers (giving S back with cancelDeferral once the change is
    // complete); while another thread holds the deferral the answer is
    // "transition"; otherwise it is state as it stands. Then leaveShared.
    template <typename Held>
    uint16_t leaveWithAnswer(const std::atomic<uint16_t>& state, Held held) {
        uint16_t answer;
        switch (deferralPending()) {
            case DEFERRAL_HELD:
                answer = held();
                break;
            case DEFERRAL_OTHER:
                answer = STREAM_STATE_TRANSITION;
                break;
            default:
                answer = state.load(std::memory_order_relaxed);
                break;
        }
        leaveShared();
        return answer;
    }

    // Snapshot of S, for diagnostics and tests.
    int32_t value() const { return s_.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> s_;
};

// Retry policy of the synchronizer's lock-free loops: a yield of the
// processor for each of the first ten failures, then a 2 us sleep before
// each further attempt.
class DeferralBackOff {
public:
    void pause();

private:
    unsigned failures_ = 0;
};

// The state bookkeeping around a DeferralSem.
//
// Threads and calls:
// - Worker threads (receive, sink, fetch threads...) call
//   enterStateSem_blocking / enterStateSem_nonBlock, read getState() while
//   inside, and call leaveStateSem once per successful enter.
// - A requester (host thread through the transport, or an upstream object
//   passing the change on) calls changeState and repeats the call while the
//   answer is 2.
// - The Transitionable's steps run on whichever thread ends up holding the
//   deferral: the requester itself when nobody else is inside, otherwise the
//   last worker to leave, or the next thread to enter and leave while the
//   change is pending.
//
// Who reads and who writes: the fields other than S are written only by the
// thread that holds the deferral (S = -1, or just taken from PENDING_IDLE) or
// by the requester that has just opened it; S orders those writes for the
// next holder and for threads that enter afterwards. The current state is
// atomic so that getState() may be called at any time (relaxed: the value is
// stable only while the reader is inside with answer 0, and then S has
// ordered it). The other fields are plain: besides the holder, only a
// requester inside with answer 0 reads them (the last target), and S orders
// that read after the holder's writes.
//
// env is always the calling thread's own environment; the Transitionable's
// steps get the environment of the thread that runs them.
class StateSynchronizer {
public:
    StateSynchronizer(Transitionable* transitionable, const LogIdent* logIdent);
    StateSynchronizer(const StateSynchronizer&) = delete;
    StateSynchronizer& operator=(const StateSynchronizer&) = delete;

    // Requests a change to state at timeUS. Returns the new current state when
    // the change was done (or nothing had to change), 2 while it is pending
    // (ask again), 0 when state is 2. State 0 only asks for the current state.
    // A request for the target of a change that failed (state "error") is not
    // retried until a different state has been requested.
    uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);

    // 0: entered shared; read getState() and work accordingly.
    // 1: entered as the driver of a pending change: leave at once (which
    //    drives it), wait a little and enter again.
    // Waits while a deferral is open.
    int enterStateSem_blocking();
    // As above, but -1 instead of waiting when a deferral is open.
    int enterStateSem_nonBlock();
    // Enters shared (answer 0), driving on any pending change found on the
    // way: while the enter answers 1, leaves at once and enters again after
    // pollUS. Leave with leaveStateSem as after any enter.
    void enterStateSem_settled(IDD_ENV* env, uint32_t pollUS);
    // Leaves; exactly once per enter answered 0 or 1. When this thread is the
    // last one inside an open deferral it runs the change. Returns the
    // current state, or 2 while a change is pending.
    uint16_t leaveStateSem(IDD_ENV* env);

    // Current state; stable only while the caller is inside with answer 0.
    uint16_t getState() const { return state_.load(std::memory_order_relaxed); }
    // Snapshot of the semaphore word S.
    int32_t getSemValue() const { return sem_.value(); }

    // Name of a state code in log lines ("N/A" for unknown codes).
    static const char* stateName(uint16_t state);

private:
    // Runs begin/pass/finish in the thread that holds the deferral; true when
    // the change completed, false when it stays pending.
    bool changeState_sync(IDD_ENV* env);

    const LogIdent* logIdent_;
    Transitionable* transitionable_;
    DeferralSem sem_;
    uint16_t lastTarget_;
    std::atomic<uint16_t> state_;
    uint32_t requestedTime_;
    uint16_t requestedTarget_;
    uint16_t fromState_;
};
