#include "shared/TapSource.h"

#include "platform/console.h"
#include "platform/threads.h"

namespace {

// The environment stores the thread's end value through an int pointer.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int) && std::atomic<int32_t>::is_always_lock_free,
              "the thread state must be addressable as an int");

constexpr uint32_t kThreadPollUS = 10000;  // start and tapMain wait in these steps
constexpr uint32_t kStopPollUS = 5000;     // stop waits in these steps
constexpr uint32_t kEngagePollUS = 100;    // engageFeed retries in these steps
constexpr int kEngageTries = 100;

// Every feed of a tap driver is a tap feed (newFeed creates them).
TapSourceFeed* tapFeed(SourceFeed* feed) { return static_cast<TapSourceFeed*>(feed); }

}  // namespace

// ---- driver -------------------------------------------------------------------------

TapSourceDriver::TapSourceDriver(IDD_SETUP_PARAM* setup) : BasicSourceDriver(setup) {}

int TapSourceDriver::engageFeed(IDD_ENV* env, SourceFeed* feed) {
    TracePrinter tp(env, "TapSourceDriver~engageFeed");
    StateSynchronizer& sync = stateSync();
    // The driver's state is read only once no change is under way.
    sync.enterStateSem_settled(env, kEngagePollUS);

    uint32_t now = ddenv::getClockUS(env);
    uint16_t state = sync.getState();
    int result = -1;
    for (int tries = 0; tries < kEngageTries; tries++) {
        if (tapFeed(feed)->changeState(env, now, state) != STREAM_STATE_TRANSITION) {
            RWLockExclusive hold(graphLock());
            feed->setEngaged(true);
            result = 0;
            break;
        }
        sleepUS(kEngagePollUS);
    }
    if (result < 0) tp.raiseFault("%s: State change timeout", feed->logIdent().get());

    sync.leaveStateSem(env);
    return result;
}

bool TapSourceDriver::beginTransition_sync(IDD_ENV*, uint16_t, uint32_t, uint16_t) { return true; }

bool TapSourceDriver::passTransition_sync(IDD_ENV* env, uint16_t, uint32_t timeUS, uint16_t toState) {
    RWLockShared hold(graphLock());
    bool complete = true;
    for (SourceFeed* feed = firstFeed(); feed; feed = feed->nextFeed()) {
        if (tapFeed(feed)->changeState(env, timeUS, toState) == STREAM_STATE_TRANSITION) complete = false;
    }
    return complete;
}

void TapSourceDriver::finishTransition_sync(IDD_ENV*, uint16_t, uint32_t, uint16_t) {}

// ---- feed -------------------------------------------------------------------------

TapSourceFeed::TapSourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup)
    : BasicSourceFeed(driver, setup),
      tapThread_(logIdent_.get(), "Tap", "TapSourceFeed~tapEntry", "TapSourceFeed"),
      stateSync_(this, &logIdent_) {}

TapSourceFeed::~TapSourceFeed() {}

int TapSourceFeed::start(IDD_ENV* env) {
    TracePrinter tp(env, "TapSourceFeed~start");
    if (BasicSourceFeed::start(env) < 0) return -1;
    return tapThread_.start(env, tp, tapEntry, this);
}

void TapSourceFeed::stop(IDD_ENV* env) {
    TracePrinter tp(env, "TapSourceFeed~stop");
    // Offline first, so that the transition steps let go of their clients
    // while the thread still runs.
    driveOffline(env);

    tapThread_.stop(env, nullptr, kStopPollUS);
    BasicSourceFeed::stop(env);
}

void TapSourceFeed::driveOffline(IDD_ENV* env) {
    // An answer other than "offline" may be the
    // end of an earlier change that this call drove on, so the request is
    // repeated. Two "error" answers in a row mean that the change to offline
    // itself failed: the synchronizer gives that answer to every further
    // request for offline, so asking again would never end.
    uint32_t now = ddenv::getClockUS(env);
    uint16_t previous = STREAM_STATE_NONE;
    for (;;) {
        uint16_t answer = changeState(env, now, STREAM_STATE_OFFLINE);
        if (answer == STREAM_STATE_OFFLINE) break;
        if (answer == STREAM_STATE_ERROR && previous == STREAM_STATE_ERROR) break;
        previous = answer;
        sleepUS(kStopPollUS);
    }
}

void TapSourceFeed::runTap(IDD_ENV*) { sleepUS(kThreadPollUS); }

void TapSourceFeed::tapLoop(IDD_ENV* env) {
    while (!stopRequested()) runTap(env);
}

void TapSourceFeed::tapMain(IDD_ENV* env) {
    markThreadRunning();
    tapLoop(env);
}

uint16_t TapSourceFeed::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    return stateSync_.changeState(env, timeUS, state);
}

void TapSourceFeed::tapEntry(IDD_ENV* env, int, void* argument) { static_cast<TapSourceFeed*>(argument)->tapMain(env); }
