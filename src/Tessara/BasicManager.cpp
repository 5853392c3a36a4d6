/*
 * Runs a manager from construction to teardown, moves its groups together between transport states
 * and collects profile texts on a thread of its own. After init, the thread and the registry start
 * only when ensureReady or a transport call first needs them. Faults gather in env_ during a call,
 * and passFault turns them into the caller's result. transportState_ tells whether setup is still
 * due and which state the groups were last brought to. The profile list is shared with the profile
 * thread under profileLock_, while pickup heaps are linked without a lock.
 */
#include "Tessara/BasicManager.h"
#include "Tessara/BasicManagerEnv.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/memsan.h"
#include "platform/threads.h"

// ---- lifecycle ----------------------------------------------------------------------

BasicManager::BasicManager(unsigned config)
    : config_(config),
      ownedWriter_(nullptr),
      heapList_(nullptr),
      profiles_(nullptr),
      envPtr_(&env_),
      concurrencyMask_(0),
      transportState_(TS_CONSTRUCTED) {
    memset(&env_, 0, sizeof env_);
    memset(&managerCache_, 0, sizeof managerCache_);
    env_.taxiCache = &managerCache_;
    env_.funcs = &ddEnvFuncTable;
    env_.manager = this;
    env_.concurrencyID = CONCURRENCY_ID_MANAGER;
    setIdent(&env_);
}

// The order matters: teardown still logs and uses the environment, so the heaps and the writer
// must outlive it. The manager's cache goes back to the pool before the pool is finished.
BasicManager::~BasicManager() {
    teardown();
    taxiPool_.flushCache(&managerCache_);
    taxiPool_.fini();
    PickupHeap* h = heapList_.exchange(nullptr, std::memory_order_acq_rel);
    while (h) {
        PickupHeap* next = h->next.load(std::memory_order_relaxed);
        MEM_DELETE(h);
        h = next;
    }
    // Only cleared here, because init also linked this heap into heapList_ and the loop above has
    // deleted it.
    env_.pickupHeap = nullptr;
    if (ownedWriter_) MEM_DELETE(ownedWriter_);
    env_.logWriter = nullptr;
}

// A return of -1 may leave some parts built. They are already linked or owned at that point, so
// the destructor releases them, and the state stays TS_CONSTRUCTED, which keeps later calls from
// running setup.
int BasicManager::init() {
    PickupHeap* heap = MEM_NEW(PickupHeap, "PickupHeap");
    if (!heap) return -1;
    heap->setWriterLock(&postLock_);
    env_.pickupHeap = heap;
    addPickupHeap(heap);

    env_.config = config_;
    // Bits 24 to 27 choose the log writer, and bits 16 to 19 matter only to the console one. For
    // example 0x01010000 gives a console writer constructed with true, and 0x01000000 one
    // constructed with false.
    switch ((config_ >> 24) & 0xFu) {
        case 1: {
            ConsoleLogWriter* w = MEM_NEW(ConsoleLogWriter, "ConsoleLogWriter", ((config_ >> 16) & 0xFu) == 1);
            if (!w) return -1;
            ownedWriter_ = w;
            break;
        }
        case 2:
            break;
        default:
            ownedWriter_ = MEM_NEW(NOPLogWriter, "NOPLogWriter");
            if (!ownedWriter_) return -1;
            break;
    }
    // Only choice 2 leaves ownedWriter_ null, and log output then goes to the pickup heap.
    env_.logWriter = ownedWriter_ ? ownedWriter_ : heap;

    if (refTime_.init() < 0 || taxiPool_.init() < 0) return -1;
    transportState_ = TS_NOT_SET_UP;
    return 0;
}

uint32_t BasicManager::getClockUS(IDD_ENV*) { return refTime_.getUS32(); }

void BasicManager::addPickupHeap(PickupHeap* heap) {
    PickupHeap* head = heapList_.load(std::memory_order_relaxed);
    do {
        // A failed exchange loads the current head into head, so the link must be stored again
        // before the next try. The release order makes the heap's contents visible to whoever
        // takes the list with acquire.
        heap->next.store(head, std::memory_order_relaxed);
    } while (!heapList_.compare_exchange_weak(head, heap, std::memory_order_release, std::memory_order_relaxed));
}

// ---- faults --------------------------------------------------------------------------

int BasicManager::passFault(TSRErr* err) {
    // Callers see zero or a negative code: -3 stays -3, while a positive code such as 5 becomes
    // -1. The environment is left without a fault in either case.
    int c = env_.faultCode;
    int result = c <= 0 ? c : -1;
    if (err) {
        log_reset(reinterpret_cast<LOG_BUFFER**>(&err->faultText));
        err->faultCode = result;
        if (c != 0) {
            err->faultText = env_.faultText;
            // The text now belongs to err. Without this, the log_reset below would release a
            // buffer the caller still holds.
            env_.faultText = nullptr;
        }
    }
    env_.faultCode = 0;
    log_reset(&env_.faultText);
    return result;
}

// A failed setup leaves the state at TS_NOT_SET_UP, so the next call tries again.
int BasicManager::ensureReady(TSRErr* err) {
    if (err) tsrErr_reset(err);
    if (transportState_ == TS_NOT_SET_UP && setup() < 0) return passFault(err);
    return 0;
}

// ---- setup and teardown -----------------------------------------------------------------

int BasicManager::setup() {
    TracePrinter tp(envPtr_, "BasicManager~setup");
    tp.logInfo("TSRManager %p setup", (void*)this);
    int rc = profileThread_.start(envPtr_, tp, profileThreadMain, this, createProfileThread, this);
    if (rc < 0) return rc;
    rc = proxyTray_.setup(envPtr_);
    if (rc < 0) return tp.addFollowup("Registry setup failed");
    transportState_ = TS_IDLE;
    return 0;
}

void BasicManager::teardown() {
    int entry = transportState_;
    {
        TracePrinter tp(envPtr_, "BasicManager~teardown");
        // Compares by order, so the states in which groups may be active must be numbered above
        // TS_IDLE.
        if (transportState_ > TS_IDLE) {
            transportPass(getClockUS(envPtr_), STREAM_STATE_OFFLINE, nullptr);
            transportState_ = TS_IDLE;
        }
        proxyTray_.teardown(envPtr_);
        profileThread_.stop(envPtr_, nullptr, kProfileStopPollUS);
        sweepEndedHeaps();
        env_resetFault(envPtr_, false);
        // A manager whose init did not complete keeps TS_CONSTRUCTED and so is never set up later;
        // others can be set up again by the next call.
        if (transportState_ != TS_CONSTRUCTED) transportState_ = TS_NOT_SET_UP;
        if (entry != TS_NOT_SET_UP && entry != TS_CONSTRUCTED) tp.logInfo("TSRManager %p teardown complete", (void*)this);
    }
}

// ---- transport -------------------------------------------------------------------------

bool BasicManager::selected(SyncEntityProxy* group, const char* label) {
    return !label || !*label || group->labelMatch(label);
}

namespace {
// A group that answers "failed" is given this long to recover before the
// pass gives up; one that stays in transition, this long without any group
// reaching the target.
const uint32_t kFailureGraceUS = 100000;
const uint32_t kStallLimitUS = 10000000;
}  // namespace

// Walks the selected groups again and again until one walk finds them all at the target. Groups
// that already got there are asked again in each walk. With no group selected it succeeds at once.
bool BasicManager::transportPass(uint32_t timeUS, uint16_t target, const char* label) {
    uint32_t lastProgress = getClockUS(envPtr_);
    uint32_t failingSince = 0;
    bool failing = false;
    unsigned bestReached = 0;
    for (unsigned walk = 0;; walk++) {
        bool allReached = true;
        unsigned reached = 0;
        SyncEntityProxy* blocker = nullptr;
        uint16_t blockerAnswer = 0;
        for (SyncEntityProxy* g = proxyTray_.firstGroup(); g; g = ProxyTray::nextGroup(g)) {
            if (!selected(g, label)) continue;
            env_resetFault(envPtr_, false);
            // Once a group has not reached the target, those behind it are not asked in this walk,
            // so a group is asked to change only after the ones before it have arrived.
            if (!allReached) continue;
            uint16_t answer = g->changeState(envPtr_, timeUS, target);
            if (answer == target) {
                reached++;
            } else {
                allReached = false;
                blocker = g;
                blockerAnswer = answer;
            }
        }
        if (allReached) return true;
        uint32_t now = getClockUS(envPtr_);
        // Only a new highest count is progress. If two groups had arrived, one falls back and then
        // returns, the count is 2 again and the stall time keeps running.
        if (reached > bestReached) {
            bestReached = reached;
            lastProgress = now;
        }
        TracePrinter tp(envPtr_, "BasicManager~transportPass");
        const char* name = blocker->label() ? blocker->label() : "";
        // STREAM_STATE_NONE is the answer for a failed change. The grace time runs from the first
        // such answer, and a blocker answering with any other state cancels it.
        if (blockerAnswer == STREAM_STATE_NONE) {
            if (!failing) {
                failing = true;
                failingSince = now;
            } else if (now - failingSince > kFailureGraceUS) {
                tp.raiseFault("Group '%s' failed to change to state %u", name, target);
                return false;
            }
        } else {
            failing = false;
        }
        // The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFF00 to
        // 0x100 it gives 512 microseconds.
        if (now - lastProgress > kStallLimitUS) {
            tp.raiseFault("Group '%s' still in transition to state %u after %u ms", name, target,
                          (now - lastProgress) / 1000u);
            return false;
        }
        // Walk again at once; once the change takes longer, let the
        // threads that carry it out have the processor.
        if (walk > 1000) threadYield();
    }
}

// Does nothing but report when the manager is already in targetTS. A failed pass leaves
// transportState_ as it was, and its fault becomes the result.
int BasicManager::runTransport(TSRErr* err, const char* frameName, int targetTS, uint16_t streamState,
                               const char* label) {
    TracePrinter tp(envPtr_, frameName);
    if (err) tsrErr_reset(err);
    if (transportState_ == TS_NOT_SET_UP && setup() < 0) return passFault(err);
    if (transportState_ != targetTS && transportPass(getClockUS(envPtr_), streamState, label))
        transportState_ = targetTS;
    return passFault(err);
}

int BasicManager::preload(TSRErr* err, const char* label) {
    return runTransport(err, "BasicManager~preload", TS_PRELOADED, STREAM_STATE_PRELOAD, label);
}

int BasicManager::play(TSRErr* err, const char* label) {
    return runTransport(err, "BasicManager~play", TS_PLAYING, STREAM_STATE_RUNNING, label);
}

int BasicManager::pause(TSRErr* err, const char* label) {
    return runTransport(err, "BasicManager~pause", TS_PAUSED, STREAM_STATE_PAUSE, label);
}

void BasicManager::idle(const char* label) {
    TracePrinter tp(envPtr_, "BasicManager~idle");
    if (transportState_ == TS_NOT_SET_UP && setup() < 0) {
        // There is no TSRErr to hand a fault to, so it is dropped here rather than left for the
        // next call.
        env_resetFault(envPtr_, false);
        return;
    }
    if (transportState_ != TS_IDLE) transportPass(getClockUS(envPtr_), STREAM_STATE_OFFLINE, label);
    transportState_ = TS_IDLE;  // idle reports nothing: the groups are released either way
    env_resetFault(envPtr_, false);
}

int BasicManager::seek(TSRErr* err, unsigned timeMS, const char* label) {
    TracePrinter tp(envPtr_, "BasicManager~seek");
    if (err) tsrErr_reset(err);
    if (transportState_ == TS_NOT_SET_UP && setup() < 0) return passFault(err);
    // Active groups are taken offline, moved and brought back to this state. STREAM_STATE_NONE
    // means there is nothing to return to, so the groups are moved directly.
    uint16_t back = transportState_ == TS_PRELOADED ? STREAM_STATE_PRELOAD
                    : transportState_ == TS_PAUSED  ? STREAM_STATE_PAUSE
                    : transportState_ == TS_PLAYING ? STREAM_STATE_RUNNING
                                                    : STREAM_STATE_NONE;
    bool anyGroup = false;
    for (SyncEntityProxy* g = proxyTray_.firstGroup(); g; g = ProxyTray::nextGroup(g))
        anyGroup = anyGroup || selected(g, label);
    if (back != STREAM_STATE_NONE) {
        // The pass also succeeds when the label matches no group, so anyGroup is needed to skip
        // the pointless way back. If going offline fails, no group is moved.
        if (transportPass(getClockUS(envPtr_), STREAM_STATE_OFFLINE, label) && anyGroup) {
            for (SyncEntityProxy* g = proxyTray_.firstGroup(); g; g = ProxyTray::nextGroup(g))
                if (selected(g, label)) g->seekMS(envPtr_, timeMS);
            transportPass(getClockUS(envPtr_), back, label);
        }
    } else {
        for (SyncEntityProxy* g = proxyTray_.firstGroup(); g; g = ProxyTray::nextGroup(g))
            if (selected(g, label)) g->seekMS(envPtr_, timeMS);
    }
    return passFault(err);
}

// ---- profiles -------------------------------------------------------------------------------

int BasicManager::engageProfile(IDD_ENV_PROFILE* p) {
    LightLockGuard guard(profileLock_);
    // An engaged profile has a backLink even when it is last and its next is null, so this refuses
    // a second engage. A new profile must come with both pointers null.
    if (p->next || p->backLink) {
        logError("BasicManager|engageProfile: Invalid list pointers");
        return -1;
    }
    IDD_ENV_PROFILE** tail = &profiles_;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
    // backLink holds the address of the pointer that leads to p, which is &profiles_ for the first
    // entry. That lets cancelProfile unlink without searching the list.
    p->backLink = tail;
    return 0;
}

int BasicManager::cancelProfile(IDD_ENV_PROFILE* p) {
    LightLockGuard guard(profileLock_);
    // A profile that is not engaged counts as cancelled, so cancelling twice is harmless.
    if (!p->backLink) return 0;
    if (*p->backLink != p) {
        logError("BasicManager|cancelProfile: Invalid ref pointer");
        return -1;
    }
    *p->backLink = p->next;
    // With A, B, C in the list and B cancelled, A's next now leads to C, and C's backLink must
    // name A's next instead of B's.
    if (p->next) p->next->backLink = p->backLink;
    p->next = nullptr;
    p->backLink = nullptr;
    return 0;
}

const WorkerThread::Texts BasicManager::kProfileThreadTexts = {
    "Profile thread already running",
    "Profile thread create failed, rc=%d",
    "Profile thread start failed, threadRunning=%d",
    "Thread start: Profile",
    "Thread end: Profile",
    "Thread start error: Profile",
};

int BasicManager::createProfileThread(IDD_ENV* env, IDD_THREAD_FUNC function, void* argument, void* manager) {
    return static_cast<BasicManager*>(manager)->createThread(env, CONCURRENCY_ID_PROFILE, function, argument);
}

void BasicManager::profileThreadMain(IDD_ENV* env, int, void* argument) {
    BasicManager* mgr = static_cast<BasicManager*>(argument);
    mgr->profileThread_.markRunning();
    mgr->runProfile(env);
}

// Builds one log line from all profiles after every 100 steps of 10 ms, about once a second, until
// a stop is requested.
void BasicManager::runProfile(IDD_ENV* env) {
    TracePrinter tp(env, "BasicManager~runProfile");
    uint32_t start = getClockUS(env);
    uint32_t step = 0;
    for (;;) {
        for (int i = 0; i < 100; i++) {
            if (profileThread_.stopRequested()) return;
            step++;
            // Deadlines count from start, not from the last wake-up, so delays do not add up: step
            // 250 is due 2,500,000 microseconds after start. A late step skips its sleep until the
            // loop has caught up.
            int32_t wait = timeDiff(start + step * 10000u, getClockUS(env));
            if (wait > 0) profileThread_.sleep((uint32_t)wait);
        }
        char line[200];
        unsigned pos = 0;
        {
            // Held during the callbacks, so a profile is no longer called once cancelProfile has
            // returned.
            LightLockGuard guard(profileLock_);
            for (IDD_ENV_PROFILE* p = profiles_; p; p = p->next) {
                unsigned sep = pos > 0 ? 1 : 0;
                char scratch[2];
                // Leaves one byte for the separator. With pos at 40 the text starts at 41 with 159
                // bytes of room; 10 characters then move pos to 51.
                char* at = line + pos + sep;
                unsigned room = sizeof line - pos - sep;
                if (pos + sep >= sizeof line - 1) {
                    at = scratch;  // no room left: the profile still resets
                    room = sizeof scratch;
                }
                // The result must be the number of characters stored, less than room, because pos
                // is later used as an index into line.
                int n = p->prf_dumpAndReset(p, at, room);
                if (n > 0 && at != scratch) {
                    // Written only after the profile gave text, so a silent profile leaves no
                    // stray space.
                    if (sep) line[pos] = ' ';
                    pos += sep + (unsigned)n;
                }
            }
        }
        line[pos] = 0;
        if (pos > 0) tp.logInfo("%s", line);
    }
}
