// The environment record's function table that drivers call, and the
// detached threads the manager starts for them: each with its own
// environment, ident, taxi cache and end acknowledgement.
#include "Tessara/BasicManager.h"
#include "Tessara/BasicManagerEnv.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/memsan.h"
#include "platform/threads.h"

namespace {

// Implements the calls a driver makes through its environment record, and the life of the detached
// threads that own such records. Each call works on the record passed in, reaching the manager
// through it where shared state is needed, so fault, trace chain and taxi cache need no lock as
// long as one thread uses one record. createThread builds a record and starts envThreadMain, which
// runs the thread function, logs what fault is left and takes the record down again. The
// acknowledgement must stay the last step of that.
BasicManager* mgrOf(IDD_ENV* env) { return static_cast<BasicManager*>(env->manager); }

unsigned logLevel(const IDD_ENV* env) { return env->config & 0xFFu; }

void writeLine(IDD_ENV* env, uint32_t now, uint8_t type, char typeChar, const char* frameName, const char* format,
               va_list args) {
    // Without a writer the line is dropped. Writing consumes args, so a caller may hand them on
    // only once.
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


void env_pushTraceFrame(IDD_ENV* env, IDD_ENV_TRACE_FRAME* frame) {
    frame->parent = env->traceTop;
    // The frame is linked, not copied: it must stay alive until popped, and pops must come in
    // reverse order.
    if (env->traceTop) env->traceTop->child = frame;
    frame->child = nullptr;
    env->traceTop = frame;
}

void env_popTraceFrame(IDD_ENV* env, IDD_ENV_TRACE_FRAME* frame) {
    if (env->traceTop == frame) {
        env->traceTop = frame->parent;
        if (env->traceTop) env->traceTop->child = nullptr;
        return;
    }
    // Popped out of order, the chain can't be relied on and is dropped whole. Pops of its outer
    // frames then end here too.
    logError("<%s> env_popTraceFrame: Invalid call chain", env->ident);
    env->traceTop = nullptr;
}

// The plain log lines of env_trace: the least log level that writes each,
// its line type and letter, and whether it names the innermost trace frame.
struct TraceLine {
    int traceOp;
    unsigned level;
    uint8_t type;
    char typeChar;
    bool framed;
};
// At level 22, for example, fatal, error and warning lines are written, info (24) and debug (26)
// are not.
const TraceLine kTraceLines[] = {
    {TRACEOP_FATAL, 18, LOGLINE_ERROR, 'F', true},  {TRACEOP_ERROR, 20, LOGLINE_ERROR, 'E', true},
    {TRACEOP_WARN, 22, LOGLINE_WARNING, 'W', false}, {TRACEOP_INFO, 24, LOGLINE_INFO, 'I', false},
    {TRACEOP_DEBUG, 26, LOGLINE_INFO, 'D', false},
};

int env_trace(IDD_ENV* env, int traceOp, int code, const char* format, va_list args) {
    uint32_t now = mgrOf(env)->getClockUS(env);
    unsigned level = logLevel(env);
    const char* topName = env->traceTop ? env->traceTop->name : nullptr;
    for (const TraceLine& t : kTraceLines) {
        if (t.traceOp != traceOp) continue;
        if (level >= t.level) writeLine(env, now, t.type, t.typeChar, t.framed ? topName : nullptr, format, args);
        // Plain lines leave the fault as it is, even a fatal one; the caller gets the code already
        // pending.
        return env->faultCode;
    }
    switch (traceOp) {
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
    int pending = env->faultCode;
    bool withCode = traceOp == TRACEOP_RAISE_CODE || traceOp == TRACEOP_FOLLOWUP_CODE;
    // Fault codes are negative, and callers test for that. A code of 3 would read as success, so
    // it is reported and replaced by -1.
    if (withCode && code >= 0) {
        if (level >= 20)
            writeLineF(env, now, LOGLINE_ERROR, 'E', "env_trace", "env_trace: Message <%s> invalid fault code %d",
                       format ? format : "", code);
        code = -1;
    }
    uint32_t flags;
    int newCode;
    // A raise replaces the pending code, a follow-up keeps it. With -5 pending, raising -7 returns
    // -7, while a follow-up with -7 returns -5. With nothing pending, a follow-up sets its own
    // code, or -1 if it has none.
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
    // The text is stored whatever the level; only the line depends on it. It goes out as an
    // argument cut to n characters, so percent signs in it are not read as formats.
    if (n > 0 && start && level >= 20) writeLineF(env, now, LOGLINE_ERROR, 'E', nullptr, "%.*s", n, start);
    return newCode;
}

int env_engageProfile(IDD_ENV* env, IDD_ENV_PROFILE* p) { return mgrOf(env)->engageProfile(p); }
int env_cancelProfile(IDD_ENV* env, IDD_ENV_PROFILE* p) { return mgrOf(env)->cancelProfile(p); }

int env_createDetachedThread(IDD_ENV* env, IDD_THREAD_FUNC function, void* argument) {
    return mgrOf(env)->createThread(env, CONCURRENCY_ID_REQUEST, function, argument);
}

void env_setThreadEndAck(IDD_ENV* env, int* variable, int value) {
    // Only noted here; envThreadMain stores the value once the thread has finished with everything
    // else.
    env->endAckVar = variable;
    env->endAckValue = value;
}

uint32_t env_getClockUS(IDD_ENV* env) { return mgrOf(env)->getClockUS(env); }

IDD_TAXI_BUFFER* env_allocTaxiBuffer(IDD_ENV* env, IDD_TAXI_SOURCE* source, unsigned short size) {
    TaxiPool& pool = mgrOf(env)->taxiPool();
    IDD_TAXI_BUFFER* b = pool.allocBuffer(size, env->taxiCache);
    if (!b) return nullptr;
    if (source) {
        // The source may refuse by returning non-zero; the buffer then goes back. The link is set
        // only after the count was raised, because env_freeTaxiBuffer lowers the count of the
        // source it finds there.
        if (source->funcs->incBufferCount(source, env) != 0) {
            pool.freeBuffer(b, env->taxiCache);
            return nullptr;
        }
        b->source = source;
    }
    return b;
}

IDD_TAXI_BUFFER* env_allocTaxiBufferFrom(IDD_ENV* env, IDD_TAXI_BUFFER* parent, unsigned short size) {
    if (!parent) return nullptr;
    // The new buffer counts against the parent's source as well. Stamps, producer word and origin
    // are carried over, the payload is not.
    IDD_TAXI_BUFFER* b = env_allocTaxiBuffer(env, parent->source, size);
    if (!b) return nullptr;
    b->timestampUS = parent->timestampUS;
    b->arrivalUS = parent->arrivalUS;
    b->producerWord = parent->producerWord;
    memcpy(b->origin, parent->origin, sizeof b->origin);
    return b;
}

void env_freeTaxiBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return;
    if (buffer->source) {
        buffer->source->funcs->decBufferCount(buffer->source, env);
        // Cleared so that the pooled buffer doesn't carry a source whose count was already given
        // back.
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

int env_remotePost(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length) {
    // A post is a call without a reply function and takes the same path.
    return mgrOf(env)->remoteCallFrom(env, receiver, sender, json, length, nullptr, nullptr);
}

// ---- detached threads -------------------------------------------------------------


void envThreadMain(void* p) {
    IDD_ENV* env = static_cast<IDD_ENV*>(p);
    BasicManager* mgr = mgrOf(env);
    // The ID is taken on the new thread itself, so the ident is made again. When all 64 are in use
    // the ID is -1 and the thread still runs.
    if (env->concurrencyID == CONCURRENCY_ID_REQUEST) env->concurrencyID = mgr->requestConcurrencyID();
    setIdent(env);
    {
        TracePrinter tp(env, "thread");
        env->threadFunc(env, env->concurrencyID, env->threadArg);
        if (env->faultText)
            tp.addFollowup("Thread terminated with unlogged fault");
        else if (env->faultCode != 0)
            tp.raiseFault("Thread terminated with unlogged fault code %d", env->faultCode);
        if (!env->endAckVar) tp.logError("No thread end ack var given");
        env_resetFault(env, true);
    }
    if (env->traceTop) logError("<%s> Thread|fini: framePtr != 0", env->ident);
    mgr->releaseConcurrencyID(env->concurrencyID);
    mgr->taxiPool().flushCache(env->taxiCache);
    // The heap stays in the manager's list until its entries are drained, and may be deleted from
    // here on. It can also be this thread's log writer, so nothing may be logged after this.
    if (env->pickupHeap) env->pickupHeap->markEnded();
    // Copied out because the record is freed before the store.
    int* ackVar = env->endAckVar;
    int ackValue = env->endAckValue;
    MEM_FREE(env);
    // Last act: after this store the owner may free what the thread used.
    if (ackVar) __atomic_exchange_n(ackVar, ackValue, __ATOMIC_SEQ_CST);
}

}  // namespace

void env_resetFault(IDD_ENV* env, bool log) {
    // A code without a text counts too, so the text passed on may be null.
    if (log && env->logWriter && (env->faultText || env->faultCode))
        env->logWriter->logFault(mgrOf(env)->getClockUS(env), env->ident, env->faultCode, env->faultText);
    env->faultCode = 0;
    log_reset(&env->faultText);
}

void setIdent(IDD_ENV* env) {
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

// Entries are matched by position, so their order must be that of the table type's members.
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

// ---- threads and concurrency IDs ----------------------------------------------------------

int BasicManager::createThread(IDD_ENV* parent, int concurrencyID, IDD_THREAD_FUNC function, void* argument) {
    // The environment and its taxi cache share one block.
    struct ThreadEnv {
        // Must stay first: the whole block is freed through the pointer to env.
        IDD_ENV env;
        TaxiCache cache;
    };
    // Zeroed memory matters: fault, trace chain and acknowledgement start out empty, and
    // envThreadMain tests them.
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
    // With 2 in bits 24 to 27 the thread logs into its own heap, otherwise through its parent's
    // writer.
    env->logWriter = ((env->config >> 24) & 0xFu) == 2 ? heap : parent->logWriter;
    env->concurrencyID = concurrencyID;
    setIdent(env);
    env->threadFunc = function;
    env->threadArg = argument;
    int rc = startDetachedThread(envThreadMain, env);
    // Once started, the thread owns env and may already have freed it. Only after a failure is it
    // still ours. The heap is in the list by then, so it is marked ended for the dispatcher to
    // remove, not deleted.
    if (rc != 0) {
        heap->markEnded();
        MEM_FREE(env);
    }
    return rc;
}

int BasicManager::requestConcurrencyID() {
    LightLockGuard guard(concurrencyLock_);
    // The lowest free ID wins: with 0, 1 and 3 taken, the mask 0xB becomes 0xF and 2 is returned.
    for (int id = 0; id < 64; id++) {
        if (!(concurrencyMask_ & (1ull << id))) {
            concurrencyMask_ |= 1ull << id;
            return id;
        }
    }
    return -1;
}

void BasicManager::releaseConcurrencyID(int id) {
    // IDs outside the mask, such as the -1 of a failed request, have no bit to clear, and shifting
    // by them would be undefined.
    if (id < 0 || id > 63) return;
    LightLockGuard guard(concurrencyLock_);
    concurrencyMask_ &= ~(1ull << id);
}
