/*
 * Moves messages from the feeds' files to the sink inputs with two threads around one queue. The
 * fetch thread picks the feed whose next message is earliest and lets it enqueue; the drain thread
 * takes the head once the clock domain's time comes close to its timestamp and passes it to the
 * input in its routing. Both work inside the state semaphore and only in an active state, while
 * the transition steps prepare, switch and end the engaged feeds. The feed trees are walked under
 * the shared graph lock. The feed base class adds the file path, message allocation and statistics
 * reports.
 */
#include "srcFileReader/ReaderDriver.h"

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "platform/threads.h"
#include "platform/wraptime.h"
#include "shared/idnStream.h"
#include "srcFileReader/IDNReader.h"
#include "srcFileReader/ILDAReader.h"
#include "srcFileReader/WAVReader.h"

namespace {

constexpr uint32_t kThreadPollUS = 5000;   // start and stop handshakes poll in these steps
constexpr uint32_t kEngagePollUS = 100;    // engageFeed retries the state semaphore in these steps
constexpr uint32_t kFetchSleepUS = 10000;  // the fetch thread's longest sleep
// Least time between two running reports of a feed; statsRunning compares against it.
constexpr uint32_t kStatsIntervalUS = 200000;

const WorkerThread::Texts kFetchTexts = {
    "ReaderDriver: init() with fetch thread already running",
    "ReaderDriver: Fetch thread create failed, rc=%d",
    "ReaderDriver: Fetch thread start failed, rc=%d",
    "Thread start: Reader driver (fetch)",
    "Thread end: Reader driver (fetch)",
    "Thread start error: Reader driver (fetch)",
};
const WorkerThread::Texts kDrainTexts = {
    "ReaderDriver: init() with drain thread already running",
    "ReaderDriver: Drain thread create failed, rc=%d",
    "ReaderDriver: Drain thread start failed, rc=%d",
    "Thread start: Reader driver (drain)",
    "Thread end: Reader driver (drain)",
    "Thread start error: Reader driver (drain)",
};

// The message closes its channel: a configuration header with the close flag.
bool closesChannel(const IDD_TAXI_BUFFER* buffer) {
    // The length is tested first, because the content ID and the flags byte are read from the data
    // next.
    if (buffer->length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) return false;
    uint16_t contentID = idnContentID(buffer->data);
    return idnHasChannelConfig(contentID) && (buffer->data[IDN_OFS_CHNCFG_FLAGS] & IDNFLG_CHNCFG_CLOSE);
}

void raiseNiceness(IDD_ENV* env, const char* ident, const char* area, int increment) {
    if (!threadHasNiceness()) return;  // the thread keeps the priority it was created with
    TracePrinter tp(env, "ReaderDriver~raiseNiceness");
    int error = 0;
    int nice = threadNiceReport(increment, &error);
    // -1 is also a valid niceness, so it counts as a failure only together with an error code.
    if (nice == -1 && error != 0)
        tp.logWarn("%s|%s: Failed to set niceness, inc=%d, errno=%d", ident, area, increment, error);
    else
        tp.logInfo("%s|%s: Thread niceness %d", ident, area, nice);
}

}  // namespace

// ---- driver ------------------------------------------------------------------------------

ReaderDriver::ReaderDriver(IDD_CLOCK_DOMAIN* clockDomain, IDD_SETUP_PARAM* setup)
    : BasicSourceDriver(setup),
      clockDomain_(clockDomain),
      fetch_(logIdent_.get(), "fetch", "ReaderDriver~fetchEntry", "ReaderDriver", &kFetchTexts),
      drain_(logIdent_.get(), "drain", "ReaderDriver~drainEntry", "ReaderDriver", &kDrainTexts) {
    logIdent_.setString("ReaderDriver<%s>", drvtree::nameOf(setup));
    fetch_.setStartPoll(kThreadPollUS);
    drain_.setStartPoll(kThreadPollUS);
}

int ReaderDriver::init(IDD_ENV* env) {
    TracePrinter tp(env, "ReaderDriver~init");
    if (BasicSourceDriver::init(env) < 0) return -1;
    if (startThread(env, fetch_, fetchBody) < 0) return -1;
    if (startThread(env, drain_, drainBody) < 0) {
        // The fetch thread already runs at this point and has to end before the failed init
        // returns.
        stopThreads(env);
        return -1;
    }
    return 0;
}

int ReaderDriver::startThread(IDD_ENV* env, WorkerThread& thread, WorkerThread::Body body) {
    TracePrinter tp(env, "ReaderDriver~startThread");
    return thread.start(env, tp, body, this);
}

void ReaderDriver::stopThreads(IDD_ENV* env) {
    fetch_.stop(env, nullptr, kThreadPollUS);
    drain_.stop(env, nullptr, kThreadPollUS);
}

void ReaderDriver::fini(IDD_ENV* env) {
    TracePrinter tp(env, "ReaderDriver~fini");
    uint16_t previous = STREAM_STATE_NONE;
    // Asks for offline again every 5 ms until the answer is offline. A single "error" answer is
    // tried again, and any other answer in between starts the count anew.
    for (;;) {
        uint16_t answer = changeState(env, ddenv::getClockUS(env), STREAM_STATE_OFFLINE);
        if (answer == STREAM_STATE_OFFLINE) break;
        // Two "error" answers in a row: the change to offline itself failed.
        if (answer == STREAM_STATE_ERROR && previous == STREAM_STATE_ERROR) break;
        previous = answer;
        sleepUS(kThreadPollUS);
    }
    // Comes after the change to offline and before the base class's fini, because both threads use
    // the driver's feeds and queue until they end.
    stopThreads(env);
    BasicSourceDriver::fini(env);
}

SourceFeed* ReaderDriver::newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    // Feed styles, compared exactly. A file format adds its row here.
    using FeedStyle = drvtree::StyleMaker<SourceFeed, ReaderDriver>;
    static const FeedStyle kFeedStyles[] = {
        {"IDN", "IDNReader", drvtree::makeStyled<IDNReader, SourceFeed, ReaderDriver>},
        {"WAV", "WAVReader", drvtree::makeStyled<WAVReader, SourceFeed, ReaderDriver>},
        {"ILDA", "ILDAReader", drvtree::makeStyled<ILDAReader, SourceFeed, ReaderDriver>},
    };
    TracePrinter tp(env, "ReaderDriver~newFeed");
    return FeedStyle::create(tp, kFeedStyles, drvtree::kExactStyle, "Feed", this, setup);
}

// The cast is unchecked, so every type in newFeed's table has to derive from ReaderFeed.
ReaderFeed* ReaderDriver::readerFeed(SourceFeed* feed) const { return static_cast<ReaderFeed*>(feed); }

int ReaderDriver::engageFeed(IDD_ENV* env, SourceFeed* feed) {
    TracePrinter tp(env, "ReaderDriver~engageFeed");
    StateSynchronizer& sync = stateSync();
    // leaveStateSem follows every enter, also one that answered nonzero; the two thread loops
    // below keep the same pairing.
    while (sync.enterStateSem_blocking() != 0) {
        sync.leaveStateSem(env);
        sleepUS(kEngagePollUS);
    }
    uint16_t state = sync.getState();
    int result = 0;
    // In an inactive state the feed is only marked, and beginTransition_sync prepares it later.
    // While the driver is active the feed has to catch up here: prepare, then bring its sinks to
    // the current state, repeating until they are through.
    if (isActive(state)) {
        ReaderFeed* f = readerFeed(feed);
        int prepared;
        {
            RWLockShared hold(graphLock());
            prepared = f->prepareOperation(env);
        }
        if (prepared < 0) {
            result = -1;
        } else {
            uint32_t now = ddenv::getClockUS(env);
            while (!f->changeSinkState(env, now, state)) threadYield();
        }
    }
    if (result == 0) {
        // Set last and under the exclusive lock: enqueueOne skips feeds that aren't engaged, so it
        // doesn't meet one that is half prepared. A feed whose preparation failed stays out.
        RWLockExclusive hold(graphLock());
        feed->setEngaged(true);
    }
    sync.leaveStateSem(env);
    // Spares the new feed the rest of the fetch thread's sleep, and comes after the semaphore is
    // free so that the thread can enter at once.
    if (result == 0) fetch_.wake();
    return result;
}

int64_t ReaderDriver::clockTimeUS(IDD_ENV* env) const {
    IDD_TIME_US t;
    // Without a clock domain, and after a failed reading, the time is 0, which callers can't tell
    // from a real 0.
    if (!clockDomain_ || clockDomain_->funcs->getTimeUS(clockDomain_, env, &t) < 0) return 0;
    return (int64_t)t.streamUS;
}

int64_t ReaderDriver::position() const {
    // The drain thread writes the position while the statistics read it, hence the lock. -1 means
    // that nothing is playing.
    LightLockGuard guard(statsLock_);
    return position_;
}

void ReaderDriver::setPosition(int64_t positionUS) {
    LightLockGuard guard(statsLock_);
    position_ = positionUS;
}

// ---- transitions --------------------------------------------------------------------------

bool ReaderDriver::beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t, uint16_t toState) {
    // Of the inactive targets only offline is agreed to here.
    if (!isActive(toState)) return toState == STREAM_STATE_OFFLINE;
    // From one active state to another the operations are already open, and preparing them again
    // would start them anew.
    if (isActive(fromState)) return true;
    RWLockShared hold(graphLock());
    // The result of each preparation is not looked at and the fault is cleared below, so one feed
    // that fails doesn't keep the others from starting.
    for (SourceFeed* f = firstFeed(); f; f = f->nextFeed())
        if (f->isEngaged()) readerFeed(f)->prepareOperation(env);
    ddenv::resetFault(env, false);
    return true;
}

bool ReaderDriver::passTransition_sync(IDD_ENV* env, uint16_t, uint32_t timeUS, uint16_t toState) {
    bool done = true;
    {
        RWLockShared hold(graphLock());
        // Stops at the first feed that isn't through. When the step is repeated, the feeds before
        // it are asked again, so changeSinkState has to bear repeated calls for the same state.
        for (SourceFeed* f = firstFeed(); f && done; f = f->nextFeed())
            if (f->isEngaged()) done = readerFeed(f)->changeSinkState(env, timeUS, toState);
    }
    ddenv::resetFault(env, false);
    return done;
}

void ReaderDriver::finishTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t, uint16_t toState) {
    if (!isActive(fromState) && isActive(toState)) {
        // Preroll: read a little ahead, then pass what is due already.
        uint32_t now = (uint32_t)clockTimeUS(env);
        // Ends when the queue is full, when its last message lies at least kPrerollUS ahead of
        // now, or when no feed has more. An empty queue has no tail timestamp, so reading goes on.
        for (;;) {
            uint32_t last;
            if (queue_.isFull() || (queue_.tailTimestamp(&last) && timeDiff(last, now) >= (int32_t)kPrerollUS)) break;
            if (enqueueOne(env) < 0) break;
        }
        // Passes messages until dequeueOne finds none due; each one passed sets wait back to -1.
        int32_t wait = -1;
        while (wait < 0 && dequeueOne(env, &wait)) {
        }
    } else if (isActive(fromState) && !isActive(toState)) {
        {
            RWLockShared hold(graphLock());
            for (SourceFeed* f = firstFeed(); f; f = f->nextFeed())
                if (f->isEngaged()) readerFeed(f)->terminateOperation(env);
        }
        ddenv::resetFault(env, false);
        // Runs after the feeds have ended, so messages they queue while ending are dropped too.
        queue_.discard(env);
        setPosition(-1);
    }
    // Either thread may be asleep with a wait chosen for the old state.
    fetch_.wake();
    drain_.wake();
}

// ---- fetch and drain ----------------------------------------------------------------------

int ReaderDriver::enqueueOne(IDD_ENV* env) {
    int result = -1;
    {
        RWLockShared hold(graphLock());
        // Shared by all the feeds in the walk: each is asked against the earliest time found so
        // far, so the last one to answer true is the one to read from.
        int64_t earliest = INT64_MAX;
        ReaderFeed* chosen = nullptr;
        for (SourceFeed* f = firstFeed(); f; f = f->nextFeed()) {
            if (f->isEngaged() && readerFeed(f)->findEarliestAnchor(env, &earliest)) chosen = readerFeed(f);
        }
        if (chosen) {
            chosen->enqueueOne(env);
            // Zero says that a feed was chosen, not that a message came of it; the feed's own
            // result is ignored. -1 says that no engaged feed has anything to read, which sends
            // the fetch thread to sleep.
            result = 0;
        }
    }
    ddenv::resetFault(env, false);
    return result;
}

bool ReaderDriver::dequeueOne(IDD_ENV* env, int32_t* wait) {
    uint32_t now = (uint32_t)clockTimeUS(env);
    int32_t early;
    // Looks kLeadUS ahead, so a message leaves slightly before its time. Without a message, a
    // negative early becomes the wait for an empty queue, and any other value is how long the
    // drain thread sleeps.
    IDD_TAXI_BUFFER* head = queue_.takeHead(now + kLeadUS, false, &early, &now);
    if (!head) {
        *wait = early < 0 ? kEmptyWaitUS : early;
        return false;
    }
    // Read before the message is passed on, since passMessage gives the buffer away. The position
    // is therefore the timestamp of the last message passed, not the clock's time.
    setPosition((int64_t)head->timestampUS);
    passMessage(env, head);
    *wait = -1;
    return true;
}

void ReaderDriver::passMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    READER_ROUTING* routing = static_cast<READER_ROUTING*>(buffer->routingHandle);
    // Without routing there is no input to pass to and no use to release, so the buffer is freed
    // here.
    if (!routing) {
        TracePrinter tp(env, "ReaderDriver~passMessage");
        tp.logError("ReaderDriver|passMessage: TaxiBuffer %p has no routing info", (void*)buffer);
        ddenv::freeTaxiBuffer(env, buffer);
        tp.logError("**********");
        return;
    }
    buffer->routingHandle = nullptr;
    // Looks into the message's data, so it has to run before the buffer is handed to the input or
    // freed.
    bool closes = closesChannel(buffer);
    if (routing->input)
        idd::process(routing->input, env, buffer);
    else
        ddenv::freeTaxiBuffer(env, buffer);
    uint32_t useCount = queue_.releaseUse(env, buffer, routing);
    // After a closing message one use is expected to remain; another count is logged and changes
    // nothing else.
    if (closes && useCount != 1) {
        TracePrinter tp(env, "ReaderDriver~passMessage");
        tp.logError("ReaderDriver|passMessage: Channel closed but routing use count = %u", useCount);
    }
}

void ReaderDriver::fetchMain(IDD_ENV* env) {
    fetch_.markRunning();
    raiseNiceness(env, logIdent_.get(), "Fetch", 5);
    StateSynchronizer& sync = stateSync();
    while (!fetch_.stopRequested()) {
        bool enqueued = false;
        // The conditions are tested in this order so that state and queue are looked at only once
        // the semaphore was entered. A full queue counts as nothing to do and leads to the sleep
        // below.
        if (sync.enterStateSem_blocking() == 0 && isActive(sync.getState()) && !queue_.isFull())
            enqueued = enqueueOne(env) == 0;
        sync.leaveStateSem(env);
        if (enqueued) {
            // Goes on without sleeping while there is something to read, but gives other threads a
            // chance at the semaphore between messages.
            threadYield();
            continue;
        }
        // Draining the queue doesn't wake this thread, so room in a full queue is noticed after 10
        // ms at the latest.
        fetch_.sleep(kFetchSleepUS);
    }
}

void ReaderDriver::drainMain(IDD_ENV* env) {
    drain_.markRunning();
    raiseNiceness(env, logIdent_.get(), "Drain", 8);
    threadPreciseTimers();
    StateSynchronizer& sync = stateSync();
    while (!drain_.stopRequested()) {
        // Holds when the semaphore wasn't entered or the state is inactive; otherwise dequeueOne
        // replaces it.
        int32_t wait = kIdleWaitUS;
        if (sync.enterStateSem_blocking() == 0) {
            if (isActive(sync.getState())) {
                bool passed = dequeueOne(env, &wait);
                // Closing work is done only in rounds that passed no message, so due messages go
                // first.
                bool closing = !passed && queue_.processClosing(env);
                // Read by statsRunning, which reports "leadout" only while this is 0.
                drainBusy_.store(passed || closing ? 1 : 0, std::memory_order_release);
            } else {
                // finishTransition_sync discards the queue on leaving the active states, so
                // anything found here is logged as an error and dropped.
                if (!queue_.empty()) {
                    TracePrinter tp(env, "ReaderDriver~drain");
                    tp.logError("Enqueued messages during reset");
                    queue_.discard(env);
                }
                setPosition(-1);
            }
        }
        sync.leaveStateSem(env);
        // A passed message leaves -1 here, so the next one is looked at without a sleep.
        if (wait < 1) {
            threadYield();
            continue;
        }
        drain_.sleep((uint32_t)wait);
    }
}

void ReaderDriver::fetchBody(IDD_ENV* env, int, void* driver) { static_cast<ReaderDriver*>(driver)->fetchMain(env); }

void ReaderDriver::drainBody(IDD_ENV* env, int, void* driver) { static_cast<ReaderDriver*>(driver)->drainMain(env); }

namespace {

IDDHND_SOURCE_ENTITY frs_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain, IDD_SETUP_PARAM* setup) {
    return src_createEntityOf<ReaderDriver>(env, "ReaderDriver", clockDomain, setup);
}
const char* frs_getDriverID() { return "FileReader"; }

}  // namespace

IDD_SOURCE_DRIVER fileReader_driver = src_driverTable(frs_getDriverID, frs_createEntity);

// ---- feed -----------------------------------------------------------------------------------

ReaderFeed::ReaderFeed(ReaderDriver* driver, IDD_SETUP_PARAM* setup) : BasicSourceFeed(driver, setup) {}

ReaderFeed::~ReaderFeed() {
    if (path_) MEM_FREE(path_);
}

int ReaderFeed::init(IDD_ENV* env) {
    TracePrinter tp(env, "ReaderFeed~init");
    if (BasicSourceFeed::init(env) < 0) return -1;
    const char* value = nullptr;
    if (map_.getValue("path", value) < 0) return cfgParam_raiseRequired(tp, "path");
    size_t n = strlen(value);
    // The feed keeps its own copy, freed by the destructor. An empty path gets through here and is
    // refused in start().
    path_ = static_cast<char*>(MEM_MALLOC(n + 1, "readerPath"));
    if (!path_) return tp.raiseFault("Path allocation failed"), -1;
    memcpy(path_, value, n + 1);
    return 0;
}

int ReaderFeed::start(IDD_ENV* env) {
    TracePrinter tp(env, "ReaderFeed~start");
    if (BasicSourceFeed::start(env) < 0) return -1;
    if (!path_ || !path_[0]) return tp.raiseFault(-53, "No file"), -1;
    if (openFile(env) < 0) return -1;
    // The dump follows openFile so that it can show what the file holds.
    dumpSourceTree(env);
    return 0;
}

void ReaderFeed::stop(IDD_ENV* env) {
    // The operation reads from the file, so it ends before the file is closed.
    terminateOperation(env);
    closeFile(env);
    BasicSourceFeed::stop(env);
}

IDD_TAXI_BUFFER* ReaderFeed::allocMessage(IDD_ENV* env, unsigned size) {
    TaxiSource::AllocStep failed;
    // The size is narrowed to 16 bits, so callers must stay at or below 65535. On failure the step
    // that failed selects the fault text, and the caller gets null.
    IDD_TAXI_BUFFER* b = taxiSource().allocBuffer(env, (uint16_t)size, &failed);
    if (!b) {
        TracePrinter tp(env, "ReaderFeed~allocMessage");
        if (failed == TaxiSource::ALLOC_BUFFER) tp.raiseFault("alloc(message, %u) failed", size);
        else tp.raiseFault("TaxiSource increment failed");
    }
    return b;
}

void ReaderFeed::statsPrepare(IDD_ENV* env) {
    // Set even without a target, so that the later calls work if one is there by then.
    statsRunning_ = true;
    statsReported_ = false;
    if (statsTarget() == 0) return;
    lastStatsUS_ = ddenv::getClockUS(env);
    postStats(env, "start", streamPosition_, readerDriver()->position(), readerDriver()->clockTimeUS(env));
}

void ReaderFeed::statsRunning(IDD_ENV* env, int progress) {
    if (!statsRunning_ || statsTarget() == 0) return;
    uint32_t now = ddenv::getClockUS(env);
    const char* info;
    // The first report waits for progress: 0 posts nothing, a positive value posts "fillup", and a
    // negative one goes straight to the choice between "leadout" and "active".
    if (!statsReported_) {
        if (progress == 0) return;
        info = progress > 0 ? "fillup" : nullptr;
    } else {
        // The signed difference survives the wrap of the 32-bit clock: from 4294967000 to 250000
        // it gives 250296, so a report is due.
        if ((int32_t)(now - lastStatsUS_) < (int32_t)kStatsIntervalUS) return;
        info = nullptr;
    }
    // It is "leadout" only when reading has nothing more, no buffers are out and the drain thread
    // is idle; until then the feed still counts as "active".
    if (!info)
        info = progress < 0 && taxiSource().getBufferCount() == 0 && !readerDriver()->drainBusy() ? "leadout" : "active";
    statsReported_ = true;
    lastStatsUS_ = now;
    postStats(env, info, streamPosition_, readerDriver()->position(), readerDriver()->clockTimeUS(env));
}

void ReaderFeed::statsTerminate(IDD_ENV* env) {
    if (statsRunning_ && statsTarget() != 0)
        postStats(env, "stop", streamPosition_, readerDriver()->position(), readerDriver()->clockTimeUS(env));
    // Makes a second call silent, which matters because stop() ends the operation even when a
    // transition has already done so.
    statsRunning_ = false;
}

// ---- trunk and jack ---------------------------------------------------------------------------

ReaderTrunk::ReaderTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : BasicSourceTrunk(feed, setup) {
    logIdent_.setString("ReaderTrunk<%s>", drvtree::nameOf(setup));
}

ReaderJack::ReaderJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : BasicSourceJack(trunk, patch, setup) {
    logIdent_.setString("ReaderJack<%s>", drvtree::nameOf(setup));
}
