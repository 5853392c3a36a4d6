#include "shared/WorkerThread.h"

#include "platform/console.h"
#include "platform/threads.h"
#include "platform/trace.h"

namespace {
const uint32_t kStartPollUS = 1000;
}

WorkerThread::~WorkerThread() {
    if (running()) logError("%s|dtor: Active thread(s)", ownerClass_);
}

int WorkerThread::start(IDD_ENV* env, TracePrinter& tp, Body body, void* owner, Create create,
                        void* createContext) {
    if (running()) {
        if (texts_) return tp.raiseFault("%s", texts_->alreadyRunning);
        return tp.raiseFault("%s: Thread already running", ident_);
    }
    body_ = body;
    owner_ = owner;
    stop_.store(0, std::memory_order_release);
    wakeSignal_.consume();
    startSignal_.consume();
    state_.store(-1, std::memory_order_release);
    int rc = create ? create(env, entry, this, createContext) : ddenv::createDetachedThread(env, entry, this);
    if (rc != 0) {
        state_.store(0, std::memory_order_release);
        if (texts_) return tp.raiseFault(texts_->createFailed, rc);
        return tp.raiseFault("%s: Thread create failed, rc=%d", ident_, rc);
    }
    // Woken by markRunning; a body that returns without it leaves only its
    // end value, seen within one poll step.
    int32_t s;
    while ((s = state()) == -1) {
        if (startPollUS_)
            sleepUS(startPollUS_);
        else
            startSignal_.waitFor(kStartPollUS);
    }
    if (s < 1) {
        state_.store(0, std::memory_order_release);
        if (texts_) return tp.raiseFault(texts_->startFailed, s);
        return tp.raiseFault("%s: Thread start failed, rc=%d", ident_, s);
    }
    return 0;
}

void WorkerThread::stop(IDD_ENV* env, Nudge nudge, unsigned pollUS) {
    // The request is repeated until the end value has replaced "running".
    while (running()) {
        stop_.store(1, std::memory_order_release);
        wake();
        if (nudge) nudge(env, owner_);
        sleepUS(pollUS);
    }
    stop_.store(0, std::memory_order_release);
    state_.store(0, std::memory_order_release);
}

void WorkerThread::sleep(uint32_t timeoutUS) { wakeSignal_.waitFor(timeoutUS); }

void WorkerThread::wake() { wakeSignal_.signal(); }

void WorkerThread::entry(IDD_ENV* env, int index, void* argument) {
    WorkerThread* t = static_cast<WorkerThread*>(argument);
    int endValue = 0;
    {
        TracePrinter tp(env, t->frame_);
        const Texts* texts = t->texts_;
        if (texts)
            tp.logDebug("%s", texts->startLine);
        else
            tp.logDebug("%s|%s: Thread start", t->ident_, t->role_);
        t->body_(env, index, t->owner_);
        if (t->state() < 1) {
            if (texts)
                tp.logFatal("%s", texts->startError);
            else
                tp.logFatal("%s: Thread start error", t->ident_);
            endValue = -2;
        } else {
            // A body that ended early holds the thread until it is asked to stop.
            while (!t->stopRequested()) sleepUS(kStartPollUS);
            if (texts)
                tp.logDebug("%s", texts->endLine);
            else
                tp.logDebug("%s|%s: Thread end", t->ident_, t->role_);
        }
    }
    // Stored by the environment after this function has returned: the owner
    // may free the record from then on.
    ddenv::setThreadEndAck(env, reinterpret_cast<int*>(&t->state_), endValue);
}
