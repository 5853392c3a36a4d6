/*
 * Implements the manager behind every IDD_ENV: the function table called through an environment,
 * detached threads, the profile thread, transport changes and event dispatch. Transport and remote
 * calls from the host run setup first if it is still due, work on the manager's own environment
 * and move its fault into the caller's TSRErr with passFault. Transport changes walk the proxy
 * tray's groups until the selected ones answer with the target state. Events go into one pickup
 * heap per environment, and runDispatch merges the heaps by time. init must succeed first, since
 * setup runs only from TS_NOT_SET_UP.
 */
#include "Tessara/BasicManager.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/memsan.h"
#include "platform/threads.h"

namespace {

BasicManager* mgrOf(IDD_ENV* env) { return static_cast<BasicManager*>(env->manager); }

// The low byte of the configuration word. env_trace compares it with 18 for fatal, 20 for errors,
// 22 for warnings, 24 for info and 26 for debug lines, so level 22 shows warnings but no info.
unsigned logLevel(const IDD_ENV* env) { return env->config & 0xFFu; }

void writeLine(IDD_ENV* env, uint32_t now, uint8_t type, char typeChar, const char* frameName, const char* format,
               va_list args) {
    // Without a writer the line is dropped; that is the state of the manager's environment before
    // init.
    if (env->logWriter) env->logWriter->logMessage(now, type, typeChar, env->ident, frameName, format, args);
}

void writeLineF(IDD_ENV* env, uint32_t now, uint8_t type, char typeChar, const char* frameName, const char* format,
                ...) TSR_PRINTF(6, 7);
void writeLineF(IDD_ENV* env, uint32_t now, uint8_t type, char typeChar, const char* frameName, const char* format,
                ...) {
    va_list args;
    va_start(args, format);
    writeLine(env, now, type, typeChar, frameName, format, args);
    va_end(args);
}

// ---- environment table ----------------------------------------------------------

int env_getIFVersion(IDD_ENV*) { return IDD_IF_VERSION; }
int env_getFaultCode(IDD_ENV* env) { return env->faultCode; }
int env_setFaultCode(IDD_ENV* env, int code) { return env->faultCode = code; }

// Logging has to come before the clearing, which discards the text. A code without text is logged
// too.
void env_resetFault(IDD_ENV* env, bool log) {
    if (log && env->logWriter && (env->faultText || env->faultCode))
        env->logWriter->logFault(mgrOf(env)->getClockUS(env), env->ident, env->faultCode, env->faultText);
    env->faultCode = 0;
    log_reset(&env->faultText);
}

// The chain links frames the caller owns, so a frame must stay in place until it is popped.
void env_pushTraceFrame(IDD_ENV* env, IDD_ENV_TRACE_FRAME* frame) {
    frame->parent = env->traceTop;
    if (env->traceTop) env->traceTop->child = frame;
    frame->child = nullptr;
    env->traceTop = frame;
}

// Frames must be popped in the reverse order of pushing. Otherwise the whole chain is dropped, and
// the pops of the frames still open then end up in the error branch as well, because traceTop no
// longer matches them.
void env_popTraceFrame(IDD_ENV* env, IDD_ENV_TRACE_FRAME* frame) {
    if (env->traceTop == frame) {
        env->traceTop = frame->parent;
        if (env->traceTop) env->traceTop->child = nullptr;
        return;
    }
    logError("<%s> env_popTraceFrame: Invalid call chain", env->ident);
    env->traceTop = nullptr;
}

// The plain log operations write a line if the level allows and return the pending fault code
// unchanged. Only the raise and follow-up operations go on to change the fault state.
int env_trace(IDD_ENV* env, int traceOp, int code, const char* format, va_list args) {
    uint32_t now = mgrOf(env)->getClockUS(env);
    unsigned level = logLevel(env);
    const char* topName = env->traceTop ? env->traceTop->name : nullptr;
    switch (traceOp) {
        case TRACEOP_FATAL:
            if (level >= 18) writeLine(env, now, LOGLINE_ERROR, 'F', topName, format, args);
            return env->faultCode;
        case TRACEOP_ERROR:
            if (level >= 20) writeLine(env, now, LOGLINE_ERROR, 'E', topName, format, args);
            return env->faultCode;
        case TRACEOP_WARN:
            if (level >= 22) writeLine(env, now, LOGLINE_WARNING, 'W', nullptr, format, args);
            return env->faultCode;
        case TRACEOP_INFO:
            if (level >= 24) writeLine(env, now, LOGLINE_INFO, 'I', nullptr, format, args);
            return env->faultCode;
        case TRACEOP_DEBUG:
            if (level >= 26) writeLine(env, now, LOGLINE_INFO, 'D', nullptr, format, args);
            return env->faultCode;
        case TRACEOP_RAISE:
        case TRACEOP_RAISE_CODE:
        case TRACEOP_FOLLOWUP:
        case TRACEOP_FOLLOWUP_CODE:
            break;
        default:
            if (level >= 20)
                writeLineF(env, now, LOGLINE_ERROR, 'E', "env_trace", "Invalid invocation, traceOp=%u",
                           (unsigned)traceOp);
            return env->faultCode;
    }
    // Read before faultCode is overwritten, because both the new code and the message flags depend
    // on whether a fault was already pending.
    int pending = env->faultCode;
    bool withCode = traceOp == TRACEOP_RAISE_CODE || traceOp == TRACEOP_FOLLOWUP_CODE;
    // Fault codes are negative, since callers test for values below 0. A code of 5, say, is
    // reported and replaced by -1.
    if (withCode && code >= 0) {
        if (level >= 20)
            writeLineF(env, now, LOGLINE_ERROR, 'E', "env_trace", "env_trace: Message <%s> invalid fault code %d",
                       format ? format : "", code);
        code = -1;
    }
    uint32_t flags;
    int newCode;
    // A raise replaces the pending code, a follow-up keeps it. With -3 pending, raising -7 gives
    // -7 while a follow-up with -7 stays at -3; with nothing pending the follow-up sets -7 itself.
    if (traceOp == TRACEOP_RAISE || traceOp == TRACEOP_RAISE_CODE) {
        newCode = withCode ? code : -1;
        flags = pending < 0 ? 0x2081u : 0x3081u;
    } else {
        newCode = pending < 0 ? pending : (withCode ? code : -1);
        flags = pending < 0 ? 0x0004u : 0x1081u;
    }
    env->faultCode = newCode;
    char* start = nullptr;
    int n = log_addFaultMessage(env, flags, format, args, &start);
    // Logs just the n characters this call added to the fault text, not the messages collected
    // before.
    if (n > 0 && start && level >= 20) writeLineF(env, now, LOGLINE_ERROR, 'E', nullptr, "%.*s", n, start);
    return newCode;
}

int env_engageProfile(IDD_ENV* env, IDD_ENV_PROFILE* p) { return mgrOf(env)->engageProfile(p); }
int env_cancelProfile(IDD_ENV* env, IDD_ENV_PROFILE* p) { return mgrOf(env)->cancelProfile(p); }

// The ID is a placeholder: envThreadMain swaps it for a free number once the new thread runs.
int env_createDetachedThread(IDD_ENV* env, IDD_THREAD_FUNC function, void* argument) {
    return mgrOf(env)->createThread(env, CONCURRENCY_ID_REQUEST, function, argument);
}

// Only records the request. envThreadMain does the store as its last act, so the variable must
// outlive the thread.
void env_setThreadEndAck(IDD_ENV* env, int* variable, int value) {
    env->endAckVar = variable;
    env->endAckValue = value;
}

uint32_t env_getClockUS(IDD_ENV* env) { return mgrOf(env)->getClockUS(env); }

// The source counts the buffer before it is attached. If the source refuses, the buffer goes back
// to the pool with source still unset, so no count is taken off that was never added.
IDD_TAXI_BUFFER* env_allocTaxiBuffer(IDD_ENV* env, IDD_TAXI_SOURCE* source, unsigned short size) {
    TaxiPool& pool = mgrOf(env)->taxiPool();
    IDD_TAXI_BUFFER* b = pool.allocBuffer(size, env->taxiCache);
    if (!b) return nullptr;
    if (source) {
        if (source->funcs->incBufferCount(source, env) != 0) {
            pool.freeBuffer(b, env->taxiCache);
            return nullptr;
        }
        b->source = source;
    }
    return b;
}

// Derives a buffer from a parent: same source, times, producer word and origin. The payload is not
// copied.
IDD_TAXI_BUFFER* env_allocTaxiBufferFrom(IDD_ENV* env, IDD_TAXI_BUFFER* parent, unsigned short size) {
    if (!parent) return nullptr;
    IDD_TAXI_BUFFER* b = env_allocTaxiBuffer(env, parent->source, size);
    if (!b) return nullptr;
    b->timestampUS = parent->timestampUS;
    b->arrivalUS = parent->arrivalUS;
    b->producerWord = parent->producerWord;
    memcpy(b->origin, parent->origin, sizeof b->origin);
    return b;
}

// The source's count is lowered and the link cleared before the buffer returns to the pool, so a
// reused buffer does not start with an old source.
void env_freeTaxiBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return;
    if (buffer->source) {
        buffer->source->funcs->decBufferCount(buffer->source, env);
        buffer->source = nullptr;
    }
    mgrOf(env)->taxiPool().freeBuffer(buffer, env->taxiCache);
}

const void* env_findDriver(IDD_ENV* env, unsigned short apiType, const char* driverID) {
    return mgrOf(env)->proxyTray().findDriver(env, apiType, driverID);
}

int env_remoteCall(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length,
                   IDD_REPLY_FUNC reply, void* context) {
    return mgrOf(env)->remoteCallFrom(env, receiver, sender, json, length, reply, context);
}

// A post is a call without a reply function.
int env_remotePost(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length) {
    return mgrOf(env)->remoteCallFrom(env, receiver, sender, json, length, nullptr, nullptr);
}

// ---- detached threads -------------------------------------------------------------

void setIdent(IDD_ENV* env) {
    // Builds the two-character tag for log lines: ID 7 gives "07", ID 42 gives "42".
    int id = env->concurrencyID;
    if (id >= 0 && id <= 63) {
        env->ident[0] = (char)('0' + id / 10);
        env->ident[1] = (char)('0' + id % 10);
    } else if (id == CONCURRENCY_ID_PROFILE) {
        env->ident[0] = ':';
        env->ident[1] = 'p';
    } else if (id == CONCURRENCY_ID_MANAGER) {
        env->ident[0] = env->ident[1] = ':';
    } else {
        env->ident[0] = env->ident[1] = '?';
    }
    env->ident[2] = 0;
}

// Entry point of each detached thread. It owns env from here on and frees it at the end, so the
// order of the closing steps matters.
void envThreadMain(void* p) {
    IDD_ENV* env = static_cast<IDD_ENV*>(p);
    BasicManager* mgr = mgrOf(env);
    if (env->concurrencyID == CONCURRENCY_ID_REQUEST) env->concurrencyID = mgr->requestConcurrencyID();
    setIdent(env);
    {
        // The inner scope ends the printer before the traceTop check below and before env is
        // freed.
        TracePrinter tp(env, "thread");
        env->threadFunc(env, env->concurrencyID, env->threadArg);
        // A fault the thread function left behind has no caller to go to. It gets a closing
        // message here and is logged by the env_resetFault call.
        if (env->faultText)
            tp.addFollowup("Thread terminated with unlogged fault");
        else if (env->faultCode != 0)
            tp.raiseFault("Thread terminated with unlogged fault code %d", env->faultCode);
        if (!env->endAckVar) tp.logError("No thread end ack var given");
        env_resetFault(env, true);
    }
    if (env->traceTop) logError("<%s> Thread|fini: framePtr != 0", env->ident);
    mgr->releaseConcurrencyID(env->concurrencyID);
    // The cache lies in the same block as env, so its buffers must be back in the pool before that
    // block is freed.
    mgr->taxiPool().flushCache(env->taxiCache);
    // The heap outlives the thread, because its events may still wait for dispatch. Once marked it
    // may be deleted by whoever walks the heap list, so it is not touched again here.
    if (env->pickupHeap) env->pickupHeap->markEnded();
    // Copied out because env is gone by the time the store is made.
    int* ackVar = env->endAckVar;
    int ackValue = env->endAckValue;
    MEM_FREE(env);
    // Last act: after this store the owner may free what the thread used.
    if (ackVar) __atomic_exchange_n(ackVar, ackValue, __ATOMIC_SEQ_CST);
}

}  // namespace

// Filled by position, so the entries must stay in the order in which the table type declares them.
const IDD_ENV_FUNC_TABLE ddEnvFuncTable = {
    nullptr,
    nullptr,
    env_getIFVersion,
    env_getFaultCode,
    env_setFaultCode,
    env_resetFault,
    env_pushTraceFrame,
    env_popTraceFrame,
    env_trace,
    env_engageProfile,
    env_cancelProfile,
    env_createDetachedThread,
    env_setThreadEndAck,
    env_getClockUS,
    env_allocTaxiBuffer,
    env_allocTaxiBufferFrom,
    env_freeTaxiBuffer,
    env_findDriver,
    env_remoteCall,
    env_remotePost,
};

// ---- lifecycle ----------------------------------------------------------------------

BasicManager::BasicManager(unsigned config)
    : config_(config),
      ownedWriter_(nullptr),
      heapList_(nullptr),
      profileThreadState_(0),
      profileStop_(0),
      profiles_(nullptr),
      envPtr_(&env_),
      concurrencyMask_(0),
      transportState_(TS_CONSTRUCTED) {
    // The environment gets its table, cache and ID here, but its pickup heap and log writer only
    // in init.
    memset(&env_, 0, sizeof env_);
    memset(&managerCache_, 0, sizeof managerCache_);
    env_.taxiCache = &managerCache_;
    env_.funcs = &ddEnvFuncTable;
    env_.manager = this;
    env_.concurrencyID = CONCURRENCY_ID_MANAGER;
    setIdent(&env_);
}

// teardown comes first, as the profile thread uses the pool and the log writer. Cached buffers go
// back before the pool is closed, and the writer goes last. Only the profile thread is waited for;
// other threads made by createThread must have ended, since they use the pool and their heaps to
// the end.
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
    env_.pickupHeap = nullptr;
    if (ownedWriter_) MEM_DELETE(ownedWriter_);
    env_.logWriter = nullptr;
}

int BasicManager::init() {
    PickupHeap* heap = MEM_NEW(PickupHeap, "PickupHeap");
    if (!heap) return -1;
    // Only the manager's heap has a writer lock. The heaps made in createThread have none and rely
    // on a single writing thread.
    heap->setWriterLock(&postLock_);
    env_.pickupHeap = heap;
    addPickupHeap(heap);

    env_.config = config_;
    // Bits 24 to 27 choose where log lines go: 1 the console, 2 the pickup heap, anything else
    // nowhere. So 0x02000018 logs into the heap at level 24.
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
    // ownedWriter_ is null only in mode 2. The heap is then not recorded as owned, because the
    // heap list already deletes it.
    env_.logWriter = ownedWriter_ ? ownedWriter_ : heap;

    if (refTime_.init() < 0 || taxiPool_.init() < 0) return -1;
    // Reached only when all of init succeeded; from now on the first host call that needs it runs
    // setup.
    transportState_ = TS_NOT_SET_UP;
    return 0;
}

// The 32-bit microsecond value wraps after about 71.6 minutes, so times have to be compared by
// their difference, never directly.
uint32_t BasicManager::getClockUS(IDD_ENV*) { return refTime_.getUS32(); }

// Lock-free push at the head, usable from any thread. A failed exchange loads the current head
// into head, so next has to be stored again on each try. The release order makes the finished heap
// visible to the acquire loads of the walks.
void BasicManager::addPickupHeap(PickupHeap* heap) {
    PickupHeap* head = heapList_.load(std::memory_order_relaxed);
    do {
        heap->next.store(head, std::memory_order_relaxed);
    } while (!heapList_.compare_exchange_weak(head, heap, std::memory_order_release, std::memory_order_relaxed));
}

// ---- faults --------------------------------------------------------------------------

int BasicManager::passFault(TSRErr* err) {
    // Zero and negative codes pass unchanged; a positive one, which is no valid fault code,
    // becomes -1. The environment is clean afterwards in every case.
    int c = env_.faultCode;
    int result = c <= 0 ? c : -1;
    if (err) {
        log_reset(reinterpret_cast<LOG_BUFFER**>(&err->faultText));
        err->faultCode = result;
        if (c != 0) {
            err->faultText = env_.faultText;
            // The text now belongs to err. Without clearing the pointer, the log_reset at the end
            // would free it under the caller.
            env_.faultText = nullptr;
        }
    }
    env_.faultCode = 0;
    log_reset(&env_.faultText);
    return result;
}

// Clears err first, so a reused structure does not carry an old fault into this call.
int BasicManager::ensureReady(TSRErr* err) {
    if (err) tsrErr_reset(err);
    if (transportState_ == TS_NOT_SET_UP && setup() < 0) return passFault(err);
    return 0;
}

// ---- setup and teardown -----------------------------------------------------------------

int BasicManager::setup() {
    // Starts the profile thread, waits for it to report, then sets up the registry.
    // profileThreadState_ is the handshake: 0 is no thread, -1 starting, 1 running, -2 a failed
    // start.
    TracePrinter tp(envPtr_, "BasicManager~setup");
    tp.logInfo("TSRManager %p setup", (void*)this);
    if (profileThreadState_.load() > 0) return tp.raiseFault("Profile thread already running");
    profileStop_.store(0);
    // Must be stored before the thread is created, which only moves from -1 to 1 and treats any
    // other value as a failed start.
    profileThreadState_.store(-1);
    int rc = createThread(envPtr_, CONCURRENCY_ID_PROFILE, profileThreadMain, this);
    if (rc != 0) {
        profileThreadState_.store(0);
        return tp.raiseFault("Profile thread create failed, rc=%d", rc);
    }
    while (profileThreadState_.load() == -1) sleepUS(10000);
    int state = profileThreadState_.load();
    if (state <= 0) {
        profileThreadState_.store(0);
        return tp.raiseFault("Profile thread start failed, threadRunning=%d", state);
    }
    rc = proxyTray_.setup(envPtr_);
    if (rc < 0) return tp.addFollowup("Registry setup failed");
    transportState_ = TS_IDLE;
    return 0;
}

void BasicManager::teardown() {
    // Remembered because transportState_ changes below; the closing log line is written only if
    // setup had succeeded before.
    int entry = transportState_;
    {
        TracePrinter tp(envPtr_, "BasicManager~teardown");
        // Groups go offline while the registry and its drivers still exist.
        if (transportState_ > TS_IDLE) {
            transportPass(getClockUS(envPtr_), STREAM_STATE_OFFLINE, nullptr);
            transportState_ = TS_IDLE;
        }
        proxyTray_.teardown(envPtr_);
        // The state leaves 1 only through the thread's end acknowledgement, its last act. When
        // this loop ends, the thread no longer uses the manager or its environment.
        while (profileThreadState_.load() > 0) {
            profileStop_.fetch_add(1);
            sleepUS(10000);
        }
        profileStop_.store(0);
        profileThreadState_.store(0);
        // Comes after the wait, when the profile thread's heap has been marked as ended.
        sweepEndedHeaps();
        env_resetFault(envPtr_, false);
        // Back to a state from which the next host call sets up again. A manager whose init never
        // completed stays TS_CONSTRUCTED.
        if (transportState_ != TS_CONSTRUCTED) transportState_ = TS_NOT_SET_UP;
        if (entry != TS_NOT_SET_UP && entry != TS_CONSTRUCTED) tp.logInfo("TSRManager %p teardown complete", (void*)this);
    }
}

// ---- transport -------------------------------------------------------------------------

bool BasicManager::selected(SyncEntityProxy* group, const char* label) {
    // A null or empty label selects every group.
    return !label || !*label || group->labelMatch(label);
}

namespace {
// A group that answers "failed" is given this long to recover before the
// pass gives up; one that stays in transition, this long without any group
// reaching the target.
const uint32_t kFailureGraceUS = 100000;
const uint32_t kStallLimitUS = 10000000;
}  // namespace

// Asks the selected groups in list order to change state, and repeats the walk until all of them
// answer target. A walk asks no group behind the first one that is not there yet, so groups change
// one after another. With no group selected the first walk already succeeds. On false a fault is
// pending.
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
        // Progress means more groups at the target than in any walk before. Going from 1 to 2
        // groups restarts the stall time; falling back to 1 and returning to 2 does not.
        if (reached > bestReached) {
            bestReached = reached;
            lastProgress = now;
        }
        TracePrinter tp(envPtr_, "BasicManager~transportPass");
        const char* name = blocker->label() ? blocker->label() : "";
        // STREAM_STATE_NONE is the answer for a failed change. The grace time runs from the first
        // failure, and any other blocking answer ends it, so only failures in an unbroken row of
        // walks count.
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
        // Unsigned subtraction stays right when the clock wraps between the two readings.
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

int BasicManager::runTransport(TSRErr* err, const char* frameName, int targetTS, uint16_t streamState,
                               const char* label) {
    // Common body of preload, play and pause. The new state is taken over only if the pass
    // succeeds; otherwise the old one stays and the fault goes to err. In the target state
    // already, no group is asked, whatever the label, because there is one state for the whole
    // manager.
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
        // The caller gets no result from idle, so a setup fault is dropped here rather than left
        // pending for the next call.
        env_resetFault(envPtr_, false);
        return;
    }
    if (transportState_ != TS_IDLE) transportPass(getClockUS(envPtr_), STREAM_STATE_OFFLINE, label);
    transportState_ = TS_IDLE;  // idle reports nothing: the groups are released either way
    env_resetFault(envPtr_, false);
}

// Active groups cannot be moved in place: they go offline, get the new position and return to the
// state they came from. While playing that means OFFLINE, seekMS, RUNNING. In any other state the
// position is just set.
int BasicManager::seek(TSRErr* err, unsigned timeMS, const char* label) {
    TracePrinter tp(envPtr_, "BasicManager~seek");
    if (err) tsrErr_reset(err);
    if (transportState_ == TS_NOT_SET_UP && setup() < 0) return passFault(err);
    uint16_t back = transportState_ == TS_PRELOADED ? STREAM_STATE_PRELOAD
                    : transportState_ == TS_PAUSED  ? STREAM_STATE_PAUSE
                    : transportState_ == TS_PLAYING ? STREAM_STATE_RUNNING
                                                    : STREAM_STATE_NONE;
    // The offline pass also succeeds when the label matches no group; this keeps the way back from
    // being walked for nothing.
    bool anyGroup = false;
    for (SyncEntityProxy* g = proxyTray_.firstGroup(); g; g = ProxyTray::nextGroup(g))
        anyGroup = anyGroup || selected(g, label);
    if (back != STREAM_STATE_NONE) {
        // If the groups do not all reach offline, neither the seek nor the way back happens, and
        // the pass's fault goes to err.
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

// ---- threads and concurrency IDs ----------------------------------------------------------

int BasicManager::createThread(IDD_ENV* parent, int concurrencyID, IDD_THREAD_FUNC function, void* argument) {
    // The environment and its taxi cache share one block.
    struct ThreadEnv {
        // Must stay the first member: the block is freed through the address of env.
        IDD_ENV env;
        TaxiCache cache;
    };
    // Zeroed memory gives the thread an empty cache, no pending fault, no trace frames and no end
    // acknowledgement.
    ThreadEnv* block = static_cast<ThreadEnv*>(MEM_CALLOC(1, sizeof(ThreadEnv), "DDENV_MANAGER"));
    if (!block) return 1;
    IDD_ENV* env = &block->env;
    env->taxiCache = &block->cache;
    env->funcs = parent->funcs;
    env->manager = parent->manager;
    PickupHeap* heap = MEM_NEW(PickupHeap, "PickupHeap");
    if (!heap) {
        MEM_FREE(env);
        return 1;
    }
    env->pickupHeap = heap;
    addPickupHeap(heap);
    env->config = parent->config;
    // In mode 2 a thread logs into its own heap, which needs no lock; otherwise it shares its
    // parent's writer.
    env->logWriter = ((env->config >> 24) & 0xFu) == 2 ? heap : parent->logWriter;
    env->concurrencyID = concurrencyID;
    setIdent(env);
    env->threadFunc = function;
    env->threadArg = argument;
    // On success env belongs to the new thread, which may already have freed it, so only rc may be
    // used afterwards.
    int rc = startDetachedThread(envThreadMain, env);
    if (rc != 0) {
        // The heap is already in the list and a walk may be reading it, so it cannot be deleted
        // here. Marked as ended, it is removed by a later walk.
        heap->markEnded();
        MEM_FREE(env);
    }
    return rc;
}

// Hands out the lowest free number: with IDs 0, 1 and 3 in use the result is 2. With all 64 taken
// it returns -1.
int BasicManager::requestConcurrencyID() {
    LightLockGuard guard(concurrencyLock_);
    for (int id = 0; id < 64; id++) {
        if (!(concurrencyMask_ & (1ull << id))) {
            concurrencyMask_ |= 1ull << id;
            return id;
        }
    }
    return -1;
}

void BasicManager::releaseConcurrencyID(int id) {
    // Threads call this with whatever ID they had, so values outside the mask, such as the -1 for
    // no free number, must be ignored; shifting by them would be undefined.
    if (id < 0 || id > 63) return;
    LightLockGuard guard(concurrencyLock_);
    concurrencyMask_ &= ~(1ull << id);
}

// ---- profiles -------------------------------------------------------------------------------

int BasicManager::engageProfile(IDD_ENV_PROFILE* p) {
    LightLockGuard guard(profileLock_);
    // A linked profile always has a backLink, even as the last one, where next is null. Both must
    // be null before a profile is engaged, so the caller has to zero them at first.
    if (p->next || p->backLink) {
        logError("BasicManager|engageProfile: Invalid list pointers");
        return -1;
    }
    IDD_ENV_PROFILE** tail = &profiles_;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
    // backLink holds the address of the pointer that refers to p, either profiles_ or the previous
    // next. That lets cancelProfile unlink p without a search.
    p->backLink = tail;
    return 0;
}

// Cancelling a profile that is not engaged succeeds and does nothing. The lock is the one
// runProfile holds while it dumps, so once this returns the profile is no longer in use there and
// may be freed.
int BasicManager::cancelProfile(IDD_ENV_PROFILE* p) {
    LightLockGuard guard(profileLock_);
    if (!p->backLink) return 0;
    if (*p->backLink != p) {
        logError("BasicManager|cancelProfile: Invalid ref pointer");
        return -1;
    }
    *p->backLink = p->next;
    // The successor must now refer to the pointer that leads to it, or its own cancel would fail
    // the check above.
    if (p->next) p->next->backLink = p->backLink;
    // Cleared links allow the profile to be engaged again.
    p->next = nullptr;
    p->backLink = nullptr;
    return 0;
}

void BasicManager::profileThreadMain(IDD_ENV* env, int, void* argument) {
    BasicManager* mgr = static_cast<BasicManager*>(argument);
    TracePrinter tp(env, "BasicManager~profileThread");
    tp.logDebug("Thread start: Profile");
    int32_t expected = -1;
    bool started = mgr->profileThreadState_.compare_exchange_strong(expected, 1);
    if (started) {
        mgr->runProfile(env);
        tp.logDebug("Thread end: Profile");
    } else {
        tp.logFatal("Thread start error: Profile");
    }
    // envThreadMain writes this value into profileThreadState_ after freeing its environment: 0
    // lets teardown go on, -2 tells setup that the start failed.
    ddenv::setThreadEndAck(env, reinterpret_cast<int*>(&mgr->profileThreadState_), started ? 0 : -2);
}

// Logs one line about every second, after 100 steps of 10 ms, and checks for a stop request at
// each step.
void BasicManager::runProfile(IDD_ENV* env) {
    TracePrinter tp(env, "BasicManager~runProfile");
    uint32_t start = getClockUS(env);
    uint32_t step = 0;
    for (;;) {
        for (int i = 0; i < 100; i++) {
            if (profileStop_.load() != 0) return;
            step++;
            // Due times count from start, so delays do not add up. Step 3 is due at start + 30000;
            // if the clock already shows start + 34000, the difference is -4000 and the step does
            // not sleep.
            int32_t wait = timeDiff(start + step * 10000u, getClockUS(env));
            if (wait > 0) sleepUS((uint32_t)wait);
        }
        char line[200];
        unsigned pos = 0;
        {
            LightLockGuard guard(profileLock_);
            for (IDD_ENV_PROFILE* p = profiles_; p; p = p->next) {
                unsigned sep = pos > 0 ? 1 : 0;
                char scratch[2];
                char* at = line + pos + sep;
                unsigned room = sizeof line - pos - sep;
                // At pos 197 the separator still leaves 2 bytes for text; at 198 only the
                // terminator would fit, so the scratch buffer is used.
                if (pos + sep >= sizeof line - 1) {
                    at = scratch;  // no room left: the profile still resets
                    room = sizeof scratch;
                }
                int n = p->prf_dumpAndReset(p, at, room);
                if (n > 0 && at != scratch) {
                    // The space is written only once the profile has produced text, so silent ones
                    // leave no gap.
                    if (sep) line[pos] = ' ';
                    pos += sep + (unsigned)n;
                }
            }
        }
        line[pos] = 0;
        // Logged after the lock is released, so engaging and cancelling do not wait for the log
        // writer.
        if (pos > 0) tp.logInfo("%s", line);
    }
}

// ---- remote calls and notifications ----------------------------------------------------------

int BasicManager::remoteCallFrom(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json,
                                 int length, IDD_REPLY_FUNC reply, void* context) {
    // Routes by receiver: 0 is refused, numbers with the top bit set become events for the host,
    // and the rest go to the proxy tray. For events the result is 1 and the reply function is not
    // used.
    if (receiver == 0) return -1;
    if (receiver & 0x8000u) {
        // A library thread posts into its own heap, without a lock; the
        // dispatcher's time-order merge interleaves it with the others as
        // if it had gone into the manager's. Host calls use the manager's.
        PickupHeap* heap = env != envPtr_ && env->pickupHeap ? env->pickupHeap : env_.pickupHeap;
        // Both addresses share one word: receiver 0x8001 and sender 0x0002 give 0x80010002.
        heap->writeEvent(getClockUS(env), (uint32_t)receiver << 16 | sender, json, length);
        return 1;
    }
    env_resetFault(env, false);
    int rc = proxyTray_.remoteCall(env, receiver, json, length, reply, context);
    int code = env->faultCode;
    // A negative result without a fault code is stored as the code, so that passFault reports it
    // too. A pending fault takes precedence over rc in the result.
    if (code >= 0 && rc < 0) code = env->faultCode = rc;
    return code >= 0 ? rc : code;
}

int BasicManager::remoteCall(TSRErr* err, unsigned short rla, const char* json, TSRReplyFunc reply,
                             void* context) {
    TracePrinter tp(envPtr_, "BasicManager~remoteCall");
    if (ensureReady(err) < 0) return err ? err->faultCode : -1;
    env_resetFault(envPtr_, false);
    int rc;
    if (rla == 0)
        rc = tp.raiseFault("Invalid receiver RLA %u", rla);
    else if (!json)
        rc = tp.raiseFault("No JSON text given");
    else
        rc = remoteCallFrom(envPtr_, rla, 0, json, -1, reply, context);
    // The fault is moved out first, since passFault clears the environment; rc is returned only if
    // there was none.
    int fault = passFault(err);
    return fault < 0 ? fault : rc;
}

int BasicManager::remotePost(TSRErr* err, unsigned short rla, const char* json) {
    return remoteCall(err, rla, json, nullptr, nullptr);
}

// Takes h out of the list and deletes it. The caller must hold heapReader_, so nobody else is
// walking. Pushes change only the head, which therefore needs the exchange, while a link further
// down can simply be stored. On false h is still in the list.
bool BasicManager::unlinkHeap(PickupHeap* prev, PickupHeap* h, PickupHeap* next) {
    if (!prev) {
        PickupHeap* expected = h;
        // New heaps may have been pushed meanwhile: then the walk restarts.
        if (!heapList_.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) return false;
    } else {
        prev->next.store(next, std::memory_order_release);
    }
    MEM_DELETE(h);
    return true;
}

void BasicManager::sweepEndedHeaps() {
    int32_t idle = 0;
    // Tries once and does not wait. The flag admits one walker at a time, since a walk may delete
    // heaps.
    if (!heapReader_.compare_exchange_strong(idle, 1, std::memory_order_acquire)) return;  // the dispatcher does it
    PickupHeap* prev = nullptr;
    PickupHeap* h = heapList_.load(std::memory_order_acquire);
    while (h) {
        PickupHeap* next = h->next.load(std::memory_order_acquire);
        uint32_t t = 0;
        // A negative answer marks a heap as finished. The manager's own heap is kept regardless,
        // because env_.pickupHeap and host calls go on using it.
        if (h != env_.pickupHeap && h->hasPrecedingEntry(t) < 0) {
            if (!unlinkHeap(prev, h, next)) {
                prev = nullptr;
                h = heapList_.load(std::memory_order_acquire);
                continue;
            }
        } else {
            prev = h;
        }
        h = next;
    }
    heapReader_.store(0, std::memory_order_release);
}

// Delivers the waiting events of all heaps in time order and returns whether there were any.
// heapReader_ stays taken while the callback runs, so the callback must not call runDispatch: it
// would wait for itself forever.
bool BasicManager::runDispatch(TSRDispatchFunc callback, void* context) {
    int32_t idle = 0;
    while (!heapReader_.compare_exchange_weak(idle, 1, std::memory_order_acquire)) {
        // A failed exchange overwrites idle with the value it found, so the expected 0 has to be
        // restored.
        idle = 0;
        threadYield();
    }
    bool delivered = false;
    // The clock is read again only when nothing is older than the last
    // reading: entries written meanwhile are stamped at or after it, so the
    // order of delivery is the same as with a fresh reading per entry.
    uint32_t now = getClockUS(envPtr_);
    bool fresh = true;
    for (;;) {
        // The heap with the earliest entry before now (the first in list
        // order on equal stamps), and the earliest entry of all the others.
        PickupHeap* chosen = nullptr;
        // Starting from now admits only entries stamped strictly earlier.
        uint32_t best = now;
        uint32_t others = now;
        PickupHeap* prev = nullptr;
        PickupHeap* h = heapList_.load(std::memory_order_acquire);
        while (h) {
            PickupHeap* next = h->next.load(std::memory_order_acquire);
            uint32_t t;
            int r = h->headTime(t);
            if (r < 0 && h != env_.pickupHeap) {
                if (!unlinkHeap(prev, h, next)) {
                    // The head has changed, so all results of this walk are dropped, including the
                    // chosen heap.
                    prev = nullptr;
                    chosen = nullptr;
                    best = others = now;
                    h = heapList_.load(std::memory_order_acquire);
                    continue;
                }
                // prev stays where it is, because the heap just removed can no longer be anyone's
                // predecessor.
                h = next;
                continue;
            }
            // With now at 100 and heads at 40, 20 and 30, the first heap gives best 40, the second
            // moves 40 to others and sets best 20, and the third lowers others to 30.
            if (r > 0 && timeAfter(best, t)) {
                if (chosen && timeAfter(others, best)) others = best;
                chosen = h;
                best = t;
            } else if (r > 0 && timeAfter(others, t)) {
                others = t;
            }
            prev = h;
            h = next;
        }
        if (!chosen) {
            // Nothing is older than a reading just taken, so the work is done. After deliveries
            // the clock is read once more to catch what was written meanwhile.
            if (fresh) break;
            now = getClockUS(envPtr_);
            fresh = true;
            continue;
        }
        // Its entries go out in a row while they precede every other heap's:
        // the walk would choose it each time.
        uint32_t limit;
        // With others at 30 and entries at 20, 25 and 35 in the chosen heap, 20 and 25 go out here
        // and 35 waits for the next walk. limit is set anew in each round because the test changes
        // it.
        do {
            chosen->dispatchPeeked(callback, context);
            limit = others;  // hasPrecedingEntry lowers it to what it finds
        } while (chosen->hasPrecedingEntry(limit) > 0);
        delivered = true;
        fresh = false;
    }
    heapReader_.store(0, std::memory_order_release);
    return delivered;
}
