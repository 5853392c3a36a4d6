// Hooks of the queued sink layer (on top of those of BasicSink.h; process,
// changeState and retract of the terminal and passMessage, gatherStatus,
// dismissNode of the input are done here):
//   QueuedSinkTerminal  must: drainControl, drainMessage, drainCancel (as in
//                             BasicSink.h; the stateful layer gives them)
//                       must: idleWait(env, microseconds)  sink thread
//                       must: cancelWait(env)              any thread
//                       may:  flushDrained(env)            sink thread, under the drain lock
//                       may:  init, fini                   requesting / dismissing thread (call the base)
//   QueuedSinkDriver, QueuedSinkModule, QueuedSinkService: the factories of
//                       BasicSink.h (newAdmin, newTerminal, newInput, newModule,
//                       newService); init reads "msDelay" (call the base); the
//                       module's init also reads "rla-stats".
//   QueuedSinkInput     no hooks (dispatchNote keeps its slot, the layer's own).
//
// Queued layer of the sink drivers, on top of the basic layer (BasicSink.h):
// every message is delivered at its due time.
//
// Each terminal keeps the messages of all its inputs that are not yet due in
// a meld queue and runs one sink thread that takes them out when the
// terminal's clock domain reaches their timestamps and hands them to the
// drain (drainMessage). A message that is already due and does not lie
// behind the queue head is drained at once on the producer's thread. The
// terminal follows the transport with an inlined state semaphore: a change
// is carried out at once by the last thread that leaves it. The sink thread
// delivers each message when it falls due, with no margin; how late it wakes
// and how long a drain takes go to its profiles.
//
// Every level (driver, module, service) may add a delay, "msDelay" (a number
// of milliseconds, 0 to 10000), to the timestamps of all messages that pass
// it.
//
// A module may ask for the statistics of its terminals' streams,
// "rla-stats" (o#N an object, s#N host receiver N | 0x8000, as the feeds'
// setting; off without it): the sink thread of each terminal posts once a
// second, per terminal channel that drained or dropped a message, a
// "sinkStats" notification (see SinkStreamStats.h).
//
// Concrete terminals implement the drain operations of the basic layer and
// idleWait / cancelWait: the sink thread sleeps in idleWait until the time
// has passed or cancelWait is called (from any thread).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/LightLock.h"
#include "shared/BasicSink.h"
#include "shared/MeldQueue.h"
#include "shared/Profile.h"
#include "shared/SinkStreamStats.h"
#include "shared/StateSynchronizer.h"
#include "shared/WorkerThread.h"

// Status bit of a queued sink input (getStatus): messages of the input are
// queued in the terminal or being drained.
enum : int { SINK_STATUS_EMITTED = 0x08 };

// ---- driver, admin, module, service ---------------------------------------------

// The "msDelay" of one level. Set by the owner's init on the manager's
// thread, before any input exists, and only read afterwards (by producers'
// threads in passMessage).
class SinkDelay {
public:
    // Reads "msDelay" from map in the frame: absent 0, else milliseconds as a
    // floating-point number, truncated to microseconds, 0 to 10 000 000.
    // Trailing characters or a value out of range raise the invalid-value
    // fault: -1. Else 0.
    int read(IDD_ENV* env, const char* frame, ParameterMap& map);
    int32_t us() const { return us_; }

private:
    int32_t us_ = 0;
};

class QueuedSinkDriver : public BasicSinkDriver {
public:
    using BasicSinkDriver::BasicSinkDriver;
    // The base init, then "msDelay". 0 or -1.
    int init(IDD_ENV* env) override;
    int32_t delayUS() const { return delay_.us(); }

private:
    SinkDelay delay_;
};

class QueuedSinkAdmin : public BasicSinkAdmin {
public:
    using BasicSinkAdmin::BasicSinkAdmin;
};

class QueuedSinkModule : public BasicSinkModule {
public:
    QueuedSinkModule(QueuedSinkDriver* driver, IDD_SETUP_PARAM* setup) : BasicSinkModule(driver, setup) {}
    // The base init, then "msDelay" and "rla-stats". 0 or -1.
    int init(IDD_ENV* env) override;
    int32_t delayUS() const { return delay_.us(); }
    // Where the terminals post their statistics; 0: nowhere. Set by init,
    // before any terminal exists.
    uint16_t statsTarget() const { return statsTarget_; }
    QueuedSinkDriver* queuedDriver() const { return static_cast<QueuedSinkDriver*>(driver()); }

private:
    SinkDelay delay_;
    uint16_t statsTarget_ = 0;
};

class QueuedSinkService : public BasicSinkService {
public:
    QueuedSinkService(QueuedSinkModule* module, IDD_SETUP_PARAM* setup) : BasicSinkService(module, setup) {}
    // The base init, then "msDelay". 0 or -1.
    int init(IDD_ENV* env) override;
    int32_t delayUS() const { return delay_.us(); }
    QueuedSinkModule* queuedModule() const { return static_cast<QueuedSinkModule*>(module()); }

private:
    SinkDelay delay_;
};

// ---- terminal -------------------------------------------------------------------

class QueuedSinkInput;

// Who reads and who writes:
// - The state semaphore word (DeferralSem) is changed by compare-and-swap by
//   every thread that enters or leaves: producers in process, the sink thread
//   around each queue run, requesters of state changes. The current state is
//   atomic (relaxed) so that it may be read at any time; it is stable while
//   the reader is inside the semaphore. The requested state and time, the
//   wait-pending flag, the clock at the last run and the planned wait are
//   plain: they are written only by a thread inside the semaphore that
//   nobody else can be inside with at that moment (the requester that opens
//   the deferral, the last leaver that carries it out) or by the sink thread
//   while inside (which excludes a change being carried out); the
//   semaphore's acquire/release order hands them from one to the next.
// - The meld queue is guarded by the queue lock, all drain operations
//   (drainMessage, drainCancel, and drainControl of state changes) by the
//   drain lock. The queue lock is always taken first.
// - The overshoot and drain-time statistics belong to the sink thread
//   (consumeQueue, and the seeds of runSink).
// - The profiles are updated by the sink thread and, for the drain time, by
//   producers draining at once (MinMaxProfile takes concurrent updates).
// - The stream statistics (SinkStreamStats) are relaxed atomics, counted
//   by every thread that drains or drops a message and taken by the sink
//   thread once a second; the statistics clock belongs to the sink thread.
// - Thread state and stop request: set by init and fini on the manager's
//   thread, read by the sink thread (stop request) and by init / fini (thread
//   state, written by the sink thread when it runs and by the environment
//   when it has ended). Acquire/release.
class QueuedSinkTerminal : public BasicSinkTerminal {
public:
    // Span limit of the terminal's meld queue.
    static constexpr uint32_t QUEUE_SPAN_US = 10000;
    // Longest sleep of the sink thread between queue runs.
    static constexpr int32_t MAX_WAIT_US = 10000;

    QueuedSinkTerminal(QueuedSinkModule* module, QueuedSinkAdmin* admin);
    ~QueuedSinkTerminal() override;

    // The basic init, then starts the sink thread and waits until it runs. 0 or -1.
    int init(IDD_ENV* env) override;
    // Stops the sink thread, discards the queue, the basic fini.
    void fini(IDD_ENV* env) override;
    // Accepts 5, 8, 9 and 15 (else 0). The change is carried out at once by
    // the last thread that leaves the state semaphore; the answer is the
    // current state, or 2 while another thread's change is open.
    uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override;
    // On the producer's thread: queues a message that is not yet due or lies
    // behind the queue head, drains a due one at once in state 15, refuses
    // (frees) it otherwise.
    void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    // Removes the input's queued messages, then the basic retract.
    void retract(IDD_ENV* env, BasicSinkInput* input) override;

    // Sink thread only: sleeps until microseconds have passed (0: not at all;
    // the thread never asks for more than MAX_WAIT_US) or cancelWait is called.
    virtual void idleWait(IDD_ENV* env, int32_t microseconds) = 0;
    // Any thread: ends the current or the next idleWait.
    virtual void cancelWait(IDD_ENV* env) = 0;
    // Sink thread, under the drain lock: the queue run that drained messages
    // ends (all that were due are out, or the run stops early). A terminal
    // that holds back the sends of a run (see drainingQueue) sends them now.
    virtual void flushDrained(IDD_ENV*) {}
    // Sink thread, under the drain lock, after each queue run while the
    // terminal drains (states 8, 9 and 15, whether messages came or not):
    // a look at the drained streams. Answers the microseconds until it
    // wants to look again (the thread wakes at least every MAX_WAIT_US), or
    // -1 for no wish. Base: -1. Called only for a terminal that asked for
    // it with watchDrain before its init.
    virtual int32_t drainWatch(IDD_ENV*) { return -1; }

    // Converts the message's timestamp from the stream base to the delivery
    // base: t + domainUS - streamUS (modulo 2^32), into timestampUS and,
    // big-endian, into the message header.
    static void cnvTimeStreamToDom(IDD_TAXI_BUFFER* buffer, const IDD_TIME_US& time);

    uint16_t currentState() const { return state_.load(std::memory_order_relaxed); }
    int32_t threadState() const { return sinkThread_.state(); }

protected:
    // Frees every queued message (each input gets its dispatchNote).
    void discardQueue(IDD_ENV* env);
    // One queue run of the sink thread in state 15: drains the due messages
    // and answers the microseconds until the head is due (-1: queue empty).
    int32_t consumeQueue(IDD_ENV* env);
    // The sink thread's loop, from the start handshake to the stop request.
    void runSink(IDD_ENV* env, int index);
    // Serialises every drain operation of the terminal; taken after the
    // queue lock when both are needed.
    LightLock& drainLock() { return drainLock_; }
    // Under the drain lock: the drain in progress is one of the sink
    // thread's queue run, which ends with flushDrained; false for a message
    // drained at once on its producer's thread.
    bool drainingQueue() const { return drainingQueue_; }
    // Asks the sink thread to call drainWatch. Before init.
    void watchDrain() { drainWatched_ = true; }

    MeldQueue queue_;

private:
    enum { PRF_WAKE, PRF_CLOCK, PRF_LATE, PRF_DRAIN, PRF_COUNT };

    static void threadEntry(IDD_ENV* env, int index, void* argument);

    // Leaves the state semaphore; the last leaver of an open deferral carries
    // the change out. Answers the current state, or 2 while a change of
    // another thread is open.
    uint16_t leaveStateSem(IDD_ENV* env);
    // Carried out by the holder of the deferral.
    void carryOutChange(IDD_ENV* env);
    // The basic process of a due message, with the input's dispatchNote.
    // latenessUS: how long after its due time; late: it was due on arrival.
    void drainNow(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, const IDD_TIME_US& time, uint32_t latenessUS, bool late);
    // Sink thread, outside every lock: the second's "sinkStats" posts.
    void postStats(IDD_ENV* env);
    // Frees a message the terminal does not take, with the input's dispatchNote.
    void refuse(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    DeferralSem stateSem_;
    std::atomic<uint16_t> state_;
    uint16_t requestedState_;
    uint32_t requestedTimeUS_;

    LightLock queueLock_;
    LightLock drainLock_;
    bool drainingQueue_ = false;  // under the drain lock
    bool drainWatched_ = false;   // set before the sink thread starts

    bool waitPending_;
    uint32_t lastRunClockUS_;
    int32_t plannedWaitUS_;

    char labels_[PRF_COUNT][8];
    MinMaxProfile profiles_[PRF_COUNT];

    uint16_t statsTarget_ = 0;   // the module's, copied at construction
    uint32_t statsClockUS_ = 0;  // sink thread: start of the second being counted
    SinkStreamStats stats_;

    WorkerThread sinkThread_;
};

// ---- input ----------------------------------------------------------------------

// Who reads and who writes: the emit counter is raised by the producer's
// thread (passMessage, relaxed) and lowered by whichever thread sees the
// message leave the terminal (sink thread, producer, state change, retract),
// by compare-and-swap with release, so that the dismissal, which reads it
// with acquire, comes after everything the drain did with the input. The
// status reads it relaxed.
class QueuedSinkInput : public BasicSinkInput {
public:
    QueuedSinkInput(QueuedSinkService* service, QueuedSinkTerminal* terminal);
    ~QueuedSinkInput() override;

    // Retracts the input's queued messages first, then the basic dismissal.
    void dismissNode(IDD_ENV* env) override;
    // Adds the delays of service, module and driver to the timestamp, counts
    // the message and hands it to the terminal.
    void passMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    // The basic status, plus 0x08 while messages are in the terminal.
    int gatherStatus(IDD_ENV* env) override;
    // One of this input's messages has left the terminal.
    virtual void dispatchNote();
    // The service and the delay that its messages wait in the terminal
    // ("IDNClientService<device>, msDelay 3000").
    const char* diagText() const override { return diag_; }

    QueuedSinkService* queuedService() const { return static_cast<QueuedSinkService*>(service()); }
    QueuedSinkTerminal* queuedTerminal() const { return static_cast<QueuedSinkTerminal*>(terminal()); }

private:
    std::atomic<uint32_t> emitCount_;
    char diag_[96];
};
