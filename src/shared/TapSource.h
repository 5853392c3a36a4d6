// Hooks of the tap sources (on top of those of BasicSourceDriver.h):
//   TapSourceDriver  none: engageFeed and the transition steps are done here;
//                    a driver gives only newFeed (returning a TapSourceFeed).
//   TapSourceFeed    must: beginTransition_sync, passTransition_sync,
//                          finishTransition_sync    last thread leaving the
//                                                   feed's synchronizer
//                    may:  runTap(env)      tap thread, one unit of work per call
//                    may:  tapLoop(env)     tap thread, the loop around runTap
//                    may:  tapMain(env)     tap thread, its whole body (calls
//                                           markThreadRunning before its work)
//                    may:  start, stop, init, fini  manager thread (call the base)
//   TapSourceTrunk, TapSourceJack: the driver's newTrunk / newJack products.
//
// Tap sources: source drivers whose feeds each own one thread, the tap
// thread, that pulls data from outside (a socket, a connection, the sound
// system) and pushes it into the graph. The classes add that thread, its
// start and stop handshake, and the propagation of transport changes from
// the driver to its feeds, on top of the basic layer (BasicSourceDriver.h).
//
// A concrete tap driver derives from TapSourceDriver and creates feeds
// derived from TapSourceFeed (newFeed must return one: the driver treats
// every feed of its list as a TapSourceFeed). The feed implements the three
// transition steps of its own state synchronizer and either runTap (one unit
// of work per call) or, for a thread that needs its own set-up, tapLoop or
// tapMain.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/threads.h"
#include "shared/BasicSourceDriver.h"
#include "shared/StateSynchronizer.h"
#include "shared/WorkerThread.h"

// ---- driver -------------------------------------------------------------------------

// Transport changes reach the driver through its state synchronizer
// (BasicSourceDriver); the driver's pass step hands each change on to every
// feed and completes once no feed reports it pending.
class TapSourceDriver : public BasicSourceDriver {
public:
    explicit TapSourceDriver(IDD_SETUP_PARAM* setup);

    // Brings a started feed to the driver's current state, then sets its
    // engaged flag. Inside the driver's state semaphore, so the driver's
    // state does not change meanwhile. 0, or -1 with the fault
    // "<feed>: State change timeout" after 100 pending answers.
    int engageFeed(IDD_ENV* env, SourceFeed* feed) override;

    // Nothing to prepare: true.
    bool beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    // Asks every feed for toState under the shared graph lock; true when no
    // feed answered "pending".
    bool passTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    // Nothing to complete.
    void finishTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
};

// ---- feed -------------------------------------------------------------------------

// The tap thread's start and stop handshake is a WorkerThread record: the
// controlling thread (the manager's transport thread) calls start, stop,
// changeState and the driver's engageFeed; the tap thread marks itself
// running and reads the stop request.
//
// Transport changes of the feed go through its own state synchronizer: the
// tap thread enters and leaves it around work that depends on the state,
// and the transition steps (abstract here) run on whichever thread leaves
// last.
class TapSourceFeed : public BasicSourceFeed, public Transitionable {
public:
    TapSourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);
    // Complains on the console when the thread has not been stopped.
    ~TapSourceFeed() override;

    // Starts the tap thread and waits until it runs. 0, or -1 with a fault
    // ("Thread already running", "Thread create failed", "Thread start
    // failed") and the thread state back at 0.
    int start(IDD_ENV* env) override;
    // Drives the feed offline through its synchronizer (so the transition
    // steps release what they hold), then asks the thread to end and waits
    // for its end acknowledgement; then the base stop.
    void stop(IDD_ENV* env) override;

    // One unit of work of the tap thread; the default sleeps 10 ms.
    virtual void runTap(IDD_ENV* env);
    // Calls runTap until the stop request is set.
    virtual void tapLoop(IDD_ENV* env);
    // Body of the tap thread: marks the thread running, runs tapLoop, then
    // holds the thread until the stop request is set. An override that fails
    // before marking the thread running makes start fail.
    virtual void tapMain(IDD_ENV* env);
    // The synchronizer's answer: the new state, 2 while pending, 0 refused.
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);

    StateSynchronizer& stateSync() { return stateSync_; }
    int32_t threadState() const { return tapThread_.state(); }
    bool stopRequested() const { return tapThread_.stopRequested(); }

protected:
    // Runs work that needs a stable transport state (tap thread): enters the
    // feed's state semaphore (driving a pending change first when asked to,
    // retried every 100 µs), runs work(state), then leaves.
    template <typename Work>
    void withStableState(IDD_ENV* env, Work work) {
        for (;;) {
            int entered = stateSync_.enterStateSem_blocking();
            if (entered == 0) break;
            stateSync_.leaveStateSem(env);
            sleepUS(100);
        }
        work(stateSync_.getState());
        stateSync_.leaveStateSem(env);
    }
    // Asks the feed's synchronizer for offline until it is there (5 ms
    // polls); gives up when the change to offline itself has failed.
    void driveOffline(IDD_ENV* env);
    // For tapMain overrides: the thread has reached the running state.
    void markThreadRunning() { tapThread_.markRunning(); }
    // The tap thread's record: its wake word cuts the thread's sleeps short.
    WorkerThread& tapThread() { return tapThread_; }

private:
    // Body of the tap thread (the feed is the owner).
    static void tapEntry(IDD_ENV* env, int concurrencyID, void* feed);

    WorkerThread tapThread_;
    StateSynchronizer stateSync_;
};

// ---- trunk and jack ----------------------------------------------------------------

// Common bases of the trunks and jacks of tap sources.
class TapSourceTrunk : public BasicSourceTrunk {
public:
    using BasicSourceTrunk::BasicSourceTrunk;
};

class TapSourceJack : public BasicSourceJack {
public:
    using BasicSourceJack::BasicSourceJack;
};
