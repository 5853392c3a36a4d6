#include "shared/QueuedSink.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/threads.h"
#include "shared/ParamValues.h"
#include "shared/StepCount.h"
#include "shared/idnStream.h"

namespace {

// The environment stores the thread's end value through an int pointer.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int) && std::atomic<int32_t>::is_always_lock_free,
              "the thread state must be addressable as an int");

constexpr uint32_t kThreadPollUS = 200;        // init and fini wait for the thread in these steps
constexpr int kNiceIncrement = -20;            // the sink thread asks for the highest priority
constexpr int32_t kMaxDelayUS = 10000000;      // "msDelay" of 10 s at the most
constexpr int32_t kExcessiveDrainUS = 10000;   // a drain this long is warned about
constexpr int32_t kStatsPeriodUS = 1000000;    // one statistics post a second

bool acceptedState(uint16_t state) {
    return state == STREAM_STATE_OFFLINE || state == STREAM_STATE_PRELOAD || state == STREAM_STATE_PAUSE ||
           state == STREAM_STATE_RUNNING;
}

// The input whose message the buffer is (the queued terminal takes buffers
// from queued inputs only); null for a buffer that names none.
QueuedSinkInput* emitterOf(const IDD_TAXI_BUFFER* buffer) {
    return static_cast<QueuedSinkInput*>(BasicSinkInput::fromHolderLink(buffer));
}

}  // namespace

// ---- "msDelay" --------------------------------------------------------------------

int SinkDelay::read(IDD_ENV* env, const char* frame, ParameterMap& map) {
    TracePrinter tp(env, frame);
    us_ = 0;
    const char* value = nullptr;
    if (map.getValue("msDelay", value) < 0) return 0;
    char* end = nullptr;
    double us = strtod(value, &end) * 1000.0;
    // Truncated towards zero, so -0.9 µs still counts as 0; NaN fails both tests.
    bool inRange = us > -1.0 && us < (double)kMaxDelayUS + 1.0;
    if (end == value || *end != 0 || !inRange) {
        cfgParam_raiseInvalid(tp, "msDelay", value);
        return -1;
    }
    us_ = (int32_t)us;
    return 0;
}

int QueuedSinkDriver::init(IDD_ENV* env) {
    if (BasicSinkDriver::init(env) < 0) return -1;
    return delay_.read(env, "QueuedSinkDriver~init", map_);
}

int QueuedSinkModule::init(IDD_ENV* env) {
    if (BasicSinkModule::init(env) < 0) return -1;
    if (delay_.read(env, "QueuedSinkModule~init", map_) < 0) return -1;
    statsTarget_ = 0;
    const char* value = nullptr;
    if (map_.getValue("rla-stats", value) < 0) return 0;
    if (!readStatsTarget(value, &statsTarget_)) {
        TracePrinter tp(env, "QueuedSinkModule~init");
        cfgParam_raiseInvalid(tp, "rla-stats", value);
        return -1;
    }
    return 0;
}

int QueuedSinkService::init(IDD_ENV* env) {
    if (BasicSinkService::init(env) < 0) return -1;
    return delay_.read(env, "QueuedSinkService~init", map_);
}

// ---- terminal: construction, state ----------------------------------------------------

QueuedSinkTerminal::QueuedSinkTerminal(QueuedSinkModule* module, QueuedSinkAdmin* admin)
    : BasicSinkTerminal(module, admin),
      queue_(QUEUE_SPAN_US),
      state_(STREAM_STATE_OFFLINE),
      requestedState_(STREAM_STATE_NONE),
      requestedTimeUS_(0),
      waitPending_(false),
      lastRunClockUS_(0),
      plannedWaitUS_(0),
      labels_{},
      statsTarget_(module->statsTarget()),
      sinkThread_(logIdent_.get(), "Queue", "QueuedSinkTerminal~thread", "QueuedSinkTerminal") {}

QueuedSinkTerminal::~QueuedSinkTerminal() {
}

uint16_t QueuedSinkTerminal::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    if (!acceptedState(state)) return STREAM_STATE_NONE;
    // Entering without waiting: an open deferral belongs to someone else and
    // is answered "pending"; a pending change found here is driven by the
    // leave below, and this request is asked again by the caller.
    int entered = stateSem_.enterShared(false);
    if (entered == DeferralSem::ENTER_BUSY) return STREAM_STATE_TRANSITION;
    if (entered == DeferralSem::ENTER_SHARED && state_.load(std::memory_order_relaxed) != state &&
        stateSem_.openDeferral()) {
        requestedState_ = state;
        requestedTimeUS_ = timeUS;
    }
    return leaveStateSem(env);
}

uint16_t QueuedSinkTerminal::leaveStateSem(IDD_ENV* env) {
    bool nowRunning = false;
    uint16_t answer = stateSem_.leaveWithAnswer(state_, [&]() -> uint16_t {
        // The last one inside: the change is carried out now, completely.
        if (requestedState_ != STREAM_STATE_NONE) {
            carryOutChange(env);
            nowRunning = state_.load(std::memory_order_relaxed) == STREAM_STATE_RUNNING;
        }
        uint16_t current = state_.load(std::memory_order_relaxed);
        stateSem_.cancelDeferral();
        return current;
    });
    // The sink thread picks the queue up on its next pass; wake it for that.
    if (nowRunning) cancelWait(env);
    return answer;
}

void QueuedSinkTerminal::carryOutChange(IDD_ENV* env) {
    uint16_t target = requestedState_;
    if (target == STREAM_STATE_OFFLINE) discardQueue(env);
    {
        // No delivery runs now (they all run inside the semaphore), but a
        // retraction may: it cancels channels under the drain lock.
        LightLockGuard drain(drainLock_);
        BasicSinkTerminal::changeState(env, requestedTimeUS_, target);
    }
    waitPending_ = false;
    state_.store(target, std::memory_order_relaxed);
    requestedState_ = STREAM_STATE_NONE;
}

// ---- terminal: messages ---------------------------------------------------------------

void QueuedSinkTerminal::cnvTimeStreamToDom(IDD_TAXI_BUFFER* buffer, const IDD_TIME_US& time) {
    uint32_t converted = buffer->timestampUS + time.domainUS - (uint32_t)time.streamUS;
    buffer->timestampUS = converted;
    putBE32(buffer->data + IDN_OFS_TIMESTAMP, converted);
}

void QueuedSinkTerminal::refuse(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    QueuedSinkInput* input = emitterOf(buffer);
    ddenv::freeTaxiBuffer(env, buffer);
    if (statsTarget_) stats_.countDropped(input ? input->terminalChannel() : -1);
    if (input) input->dispatchNote();
}

void QueuedSinkTerminal::drainNow(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, const IDD_TIME_US& time,
                                  uint32_t latenessUS, bool late) {
    // The drain takes the buffer over: the input and the size are read before.
    QueuedSinkInput* input = emitterOf(buffer);
    uint32_t bytes = idnTotalSize(buffer->data);
    SinkStreamStats::Samples samples;
    if (statsTarget_) samples = SinkStreamStats::samplesOf(buffer->data, bytes < buffer->length ? bytes : buffer->length);
    cnvTimeStreamToDom(buffer, time);
    int channel = BasicSinkTerminal::processOnChannel(env, buffer);
    if (statsTarget_) {
        if (channel >= 0)
            stats_.countDrained(channel, bytes, samples, latenessUS, late);
        else
            stats_.countDropped(input ? input->terminalChannel() : -1);
    }
    if (input) input->dispatchNote();
}

void QueuedSinkTerminal::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    TracePrinter tp(env, "QueuedSinkTerminal~process");
    int entered = stateSem_.enterShared(false);
    if (entered != DeferralSem::ENTER_SHARED) {
        refuse(env, buffer);
        tp.logError("Input during state transition");
        // Entered as the holder of a pending change: leaving carries it out.
        if (entered == DeferralSem::ENTER_DRIVER) leaveStateSem(env);
        return;
    }
    uint16_t state = state_.load(std::memory_order_relaxed);
    if (state == STREAM_STATE_OFFLINE) {
        refuse(env, buffer);
        tp.logError("Input during reset");
        leaveStateSem(env);
        return;
    }

    // No yield here: giving the processor away on every message costs the
    // producer's whole time slice on a busy machine.
    queueLock_.lock();
    IDD_TIME_US time;
    // Without a valid time nothing counts as due: the sink thread delivers
    // the message once the domain has a time again.
    bool timeValid = admin()->getTime(env, &time) >= 0;
    uint32_t stamp = buffer->timestampUS;
    // A due message still goes behind a queued one of the same or an earlier
    // time: messages of equal timestamps leave in arrival order.
    bool later = !timeValid || timeReached(stamp, (uint32_t)time.streamUS) ||
                 (!queue_.empty() && timeReached(stamp, queue_.head()->timestampUS));
    if (later) {
        queue_.enqueue(env, buffer);
        bool newHead = queue_.head() == buffer;
        queueLock_.unlock();
        if (newHead) cancelWait(env);  // the sink thread recomputes its wait
    } else if (state == STREAM_STATE_PRELOAD || state == STREAM_STATE_PAUSE) {
        queueLock_.unlock();
        refuse(env, buffer);
        tp.logError("Realtime input during preload/pause");
    } else {
        drainLock_.lock();
        queueLock_.unlock();
        drainNow(env, buffer, time, (uint32_t)timeDiff((uint32_t)time.streamUS, stamp), true);
        profiles_[PRF_DRAIN].update(timeDiff(ddenv::getClockUS(env), time.clockUS));
        drainLock_.unlock();
    }
    leaveStateSem(env);
}

void QueuedSinkTerminal::discardQueue(IDD_ENV* env) {
    TracePrinter tp(env, "QueuedSinkTerminal~discardQueue");
    LightLockGuard hold(queueLock_);
    while (IDD_TAXI_BUFFER* buffer = queue_.head()) {
        if (!queue_.dequeueFirst(buffer)) {
            tp.logError("sinkQueue.dequeueFirst() failed");
            return;
        }
        refuse(env, buffer);
    }
}

void QueuedSinkTerminal::retract(IDD_ENV* env, BasicSinkInput* input) {
    TracePrinter tp(env, "QueuedSinkTerminal~retract");
    queueLock_.lock();
    uint64_t link = BasicSinkInput::holderLinkOf(input);
    unsigned removed = 0;
    for (IDD_TAXI_BUFFER* buffer = queue_.head(); buffer;) {
        IDD_TAXI_BUFFER* next = buffer->queueNext;
        if (buffer->holderLink == link) {
            queue_.dequeue(buffer);
            refuse(env, buffer);
            removed++;
        }
        buffer = next;
    }
    if (removed > 0) tp.logInfo("%s|Retract: Removed %u buffers from sink queue", logIdent_.get(), removed);
    drainLock_.lock();
    queueLock_.unlock();
    BasicSinkTerminal::retract(env, input);
    drainLock_.unlock();
}

// ---- terminal: sink thread ------------------------------------------------------------

int QueuedSinkTerminal::init(IDD_ENV* env) {
    TracePrinter tp(env, "QueuedSinkTerminal~init");
    if (BasicSinkTerminal::init(env) < 0) return -1;
    return sinkThread_.start(env, tp, threadEntry, this);
}

void QueuedSinkTerminal::fini(IDD_ENV* env) {
    TracePrinter tp(env, "QueuedSinkTerminal~fini");
    // cancelWait interrupts the concrete terminal's idle wait.
    sinkThread_.stop(
        env, [](IDD_ENV* e, void* t) { static_cast<QueuedSinkTerminal*>(t)->cancelWait(e); }, kThreadPollUS);
    discardQueue(env);
    BasicSinkTerminal::fini(env);
}

void QueuedSinkTerminal::threadEntry(IDD_ENV* env, int index, void* argument) {
    static_cast<QueuedSinkTerminal*>(argument)->runSink(env, index);
}

void QueuedSinkTerminal::runSink(IDD_ENV* env, int index) {
    TracePrinter tp(env, "QueuedSinkTerminal~runSink");
    static const char* const kLabelFormats[PRF_COUNT] = {"sw%d", "sx%d", "sq%d", "sd%d"};
    for (int i = 0; i < PRF_COUNT; i++) {
        profiles_[i].reset();
        snprintf(labels_[i], sizeof labels_[i], kLabelFormats[i], index);
        profiles_[i].setLabel(labels_[i]);
        ddenv::engageProfile(env, profiles_[i].record());
    }

    threadPreciseTimers();  // deliveries wake on time, without the default timer slack
    // Where threads have no niceness (Windows) the priority stays as it is.
    if (threadHasNiceness()) {
        int errorNumber = 0;
        int niceness = threadNiceReport(kNiceIncrement, &errorNumber);
        if (niceness == -1 && errorNumber != 0) {
            tp.logWarn("%s|Sink: Failed to set niceness, inc=%d, errno=%d", logIdent_.get(), kNiceIncrement,
                       errorNumber);
        } else {
            tp.logInfo("%s|Sink: Thread niceness %d", logIdent_.get(), niceness);
        }
    }

    statsClockUS_ = ddenv::getClockUS(env);
    sinkThread_.markRunning();
    while (!sinkThread_.stopRequested()) {
        if (statsTarget_ && timeDiff(ddenv::getClockUS(env), statsClockUS_) >= kStatsPeriodUS) {
            statsClockUS_ += kStatsPeriodUS;
            // After a stall the next second starts now, not in the past.
            if (timeDiff(ddenv::getClockUS(env), statsClockUS_) >= kStatsPeriodUS) statsClockUS_ = ddenv::getClockUS(env);
            postStats(env);
        }
        int32_t wait = MAX_WAIT_US;
        // Entered as the holder of a pending change, the leave carries it out.
        if (stateSem_.enterShared(true) == DeferralSem::ENTER_SHARED) {
            const uint16_t state = state_.load(std::memory_order_relaxed);
            if (state == STREAM_STATE_RUNNING) wait = consumeQueue(env);
            if (drainWatched_ &&
                (state == STREAM_STATE_RUNNING || state == STREAM_STATE_PAUSE || state == STREAM_STATE_PRELOAD)) {
                drainLock_.lock();
                const int32_t watch = drainWatch(env);
                drainLock_.unlock();
                if (watch >= 0 && (wait < 0 || watch < wait)) wait = watch;
            }
        }
        leaveStateSem(env);
        if (wait < 0 || wait > MAX_WAIT_US) wait = MAX_WAIT_US;
        idleWait(env, wait);
    }

    for (MinMaxProfile& profile : profiles_) ddenv::cancelProfile(env, profile.record());
}

int32_t QueuedSinkTerminal::consumeQueue(IDD_ENV* env) {
    TracePrinter tp(env, "QueuedSinkTerminal~consumeQueue");
    bool firstPass = true;
    for (;;) {
        uint32_t now = ddenv::getClockUS(env);
        if (waitPending_) {
            // Back from a planned wait: how much later than planned.
            int32_t overshoot = timeDiff(now, lastRunClockUS_) - plannedWaitUS_;
            if (overshoot < 0) overshoot = 0;
            profiles_[PRF_WAKE].update(overshoot);
            waitPending_ = false;
        } else if (!firstPass) {
            // Back from draining one message.
            int32_t drainTime = timeDiff(now, lastRunClockUS_);
            profiles_[PRF_DRAIN].update(drainTime);
            if (drainTime > kExcessiveDrainUS)
                tp.logWarn("%s: Excessive drain processing %uus", logIdent_.get(), (unsigned)drainTime);
        }

        queueLock_.lock();
        drainLock_.lock();
        IDD_TIME_US time;
        if (admin()->getTime(env, &time) < 0) {
            // No valid time: nothing is due; look again after the longest wait.
            queueLock_.unlock();
            if (!firstPass) flushDrained(env);
            drainLock_.unlock();
            return MAX_WAIT_US;
        }
        profiles_[PRF_CLOCK].update(timeDiff(time.clockUS, now));
        lastRunClockUS_ = time.clockUS;

        // Every pass drains exactly the messages that are due and answers the
        // wait to the next: a message leaves at its due time, never held back
        // by a margin (the wake and drain statistics are kept for the profiles).
        IDD_TAXI_BUFFER* head = queue_.head();
        int32_t wait = -1;
        if (head) {
            wait = timeDiff(head->timestampUS, (uint32_t)time.streamUS);
            if (wait < 0) {
                queue_.dequeueFirst(head);
                queueLock_.unlock();
                profiles_[PRF_LATE].update(-wait);
                drainingQueue_ = true;
                drainNow(env, head, time, (uint32_t)-wait, false);
                drainingQueue_ = false;
                drainLock_.unlock();
                firstPass = false;
                continue;
            }
        }

        queueLock_.unlock();
        if (!firstPass) flushDrained(env);
        drainLock_.unlock();
        if (wait != -1) {
            plannedWaitUS_ = wait;
            waitPending_ = true;
        }
        return wait;
    }
}

void QueuedSinkTerminal::postStats(IDD_ENV* env) {
    // The terminal's name as a JSON string body (names come from the setup document).
    char name[96];
    size_t n = 0;
    for (const char* p = logIdent_.get(); *p && n + 2 < sizeof name; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20) continue;
        if (c == '"' || c == '\\') name[n++] = '\\';
        name[n++] = (char)c;
    }
    name[n] = 0;
    uint32_t depth;
    {
        LightLockGuard hold(queueLock_);
        depth = queue_.count();
    }
    char text[384];
    for (int channel = 0; channel <= SinkStreamStats::CHANNELS; channel++) {
        SinkStreamStats::Second second;
        if (!stats_.take(channel, &second)) continue;
        int length = SinkStreamStats::format(text, sizeof text, name, channel, second, depth);
        // As text (length -1): a counted length would post it as binary data.
        if (length > 0) ddenv::remotePost(env, statsTarget_, 0, text, -1);
    }
}

// ---- input -------------------------------------------------------------------------

QueuedSinkInput::QueuedSinkInput(QueuedSinkService* service, QueuedSinkTerminal* terminal)
    : BasicSinkInput(service, terminal), emitCount_(0) {
    // The delays are set when the objects are made, before any input.
    QueuedSinkModule* module = service->queuedModule();
    int64_t delay = (int64_t)service->delayUS() + module->delayUS() + module->queuedDriver()->delayUS();
    snprintf(diag_, sizeof diag_, "%s, msDelay %lld", service->logIdent().get(), (long long)(delay / 1000));
}

QueuedSinkInput::~QueuedSinkInput() {
    uint32_t count = emitCount_.load(std::memory_order_acquire);
    if (count != 0) logError("QueuedSinkInput|dtor: Emitted buffers, count=%u", count);
}

void QueuedSinkInput::dismissNode(IDD_ENV* env) {
    // Acquire: a message drained on another thread is done with the input.
    if (emitCount_.load(std::memory_order_acquire) > 0) queuedTerminal()->retract(env, this);
    BasicSinkInput::dismissNode(env);
}

void QueuedSinkInput::passMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    QueuedSinkService* service = queuedService();
    QueuedSinkModule* module = service->queuedModule();
    uint32_t delay = (uint32_t)service->delayUS() + (uint32_t)module->delayUS() +
                     (uint32_t)module->queuedDriver()->delayUS();
    uint32_t stamp = idnTimestamp(buffer->data) + delay;
    buffer->timestampUS = stamp;
    putBE32(buffer->data + IDN_OFS_TIMESTAMP, stamp);

    if (!stepCountUp(emitCount_)) {
        logError("QueuedSinkInput|passMessage: Emit counter increment failed");
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    queuedTerminal()->process(env, buffer);
}

void QueuedSinkInput::dispatchNote() {
    // Release: whoever sees the count fall may let the input go.
    if (!stepCountDown(emitCount_)) logError("QueuedSinkInput|dispatchNote: Emit counter decrement failed");
}

int QueuedSinkInput::gatherStatus(IDD_ENV* env) {
    int status = BasicSinkInput::gatherStatus(env);
    if (emitCount_.load(std::memory_order_relaxed) > 0) status |= SINK_STATUS_EMITTED;
    return status;
}
