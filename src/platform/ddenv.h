// Environment record and its function table: the one way a driver, or any
// thread the library starts, reaches the manager. One record per thread.
#pragma once

#include <cstdarg>
#include <cstdint>

// Drivers and library threads call the manager through function pointers kept in their environment
// record. A wrapper in ddenv loads env->funcs, tests the slot it needs, then forwards its
// arguments unchanged or gives a fixed default. The table pointer itself is not tested, so env and
// env->funcs must be set before the first call. The record also carries state tied to one thread,
// such as its trace frames, fault code and free taxi blocks, so a thread passes its own record and
// not that of another.
struct IDD_ENV;
struct IDD_TAXI_BUFFER;
struct IDD_TAXI_SOURCE;
struct LOG_BUFFER;
struct TaxiCache;
class LogWriter;
class PickupHeap;

// One open trace frame; lives on the stack of the function that opened it.
struct IDD_ENV_TRACE_FRAME {
    // The two links chain the open frames. Because a frame is stack memory, it has to leave the
    // chain before its function returns, or the chain would lead into dead stack.
    IDD_ENV_TRACE_FRAME* child;
    IDD_ENV_TRACE_FRAME* parent;
    const char* name;
};

// Profile record as the manager sees it; embedded in every Profile object.
struct IDD_ENV_PROFILE {
    IDD_ENV_PROFILE* next;
    // Typed to hold the address of the pointer that leads to this record, so the record can be
    // taken out of a list without walking it.
    IDD_ENV_PROFILE** backLink;
    // Receives the record itself, which lets an object that embeds it get back to its own data.
    int (*prf_dumpAndReset)(IDD_ENV_PROFILE* profile, char* buffer, unsigned size);
};

typedef void (*IDD_THREAD_FUNC)(IDD_ENV* env, int concurrencyID, void* argument);
typedef void (*IDD_REPLY_FUNC)(void* context, const char* reply);

// Trace operation codes of env_trace.
enum : int {
    TRACEOP_FATAL = 4,
    TRACEOP_ERROR = 6,
    TRACEOP_WARN = 8,
    TRACEOP_INFO = 10,
    TRACEOP_DEBUG = 12,
    TRACEOP_RAISE = 32,
    TRACEOP_RAISE_CODE = 33,
    TRACEOP_FOLLOWUP = 36,
    TRACEOP_FOLLOWUP_CODE = 37,
};

// Concurrency IDs with a meaning of their own.
enum : int {
    // The values are negative, so a field that holds them, such as concurrencyID, must stay
    // signed.
    CONCURRENCY_ID_REQUEST = -1,
    CONCURRENCY_ID_MANAGER = -2,
    CONCURRENCY_ID_PROFILE = -3,
};

// Slots are found by position: a driver built with another order or signature would call the wrong
// function.
struct IDD_ENV_FUNC_TABLE {
    void* reserved1;
    void* reserved2;
    int (*getIFVersion)(IDD_ENV* env);
    int (*getFaultCode)(IDD_ENV* env);
    int (*setFaultCode)(IDD_ENV* env, int code);
    void (*resetFault)(IDD_ENV* env, bool log);
    void (*pushTraceFrame)(IDD_ENV* env, IDD_ENV_TRACE_FRAME* frame);
    void (*popTraceFrame)(IDD_ENV* env, IDD_ENV_TRACE_FRAME* frame);
    // Takes a started va_list, so a variadic caller must va_start before and va_end after the
    // call. There is no wrapper for this slot in ddenv; whoever calls it directly has to test it
    // for null.
    int (*trace)(IDD_ENV* env, int traceOp, int faultCode, const char* format, va_list args);
    int (*engageProfile)(IDD_ENV* env, IDD_ENV_PROFILE* profile);
    int (*cancelProfile)(IDD_ENV* env, IDD_ENV_PROFILE* profile);
    int (*createDetachedThread)(IDD_ENV* env, IDD_THREAD_FUNC function, void* argument);
    void (*setThreadEndAck)(IDD_ENV* env, int* variable, int value);
    uint32_t (*getClockUS)(IDD_ENV* env);
    // size has 16 bits: 65540 would arrive as 4, so a caller must bound larger values before the
    // call.
    IDD_TAXI_BUFFER* (*allocTaxiBuffer)(IDD_ENV* env, IDD_TAXI_SOURCE* source, unsigned short size);
    IDD_TAXI_BUFFER* (*allocTaxiBufferFrom)(IDD_ENV* env, IDD_TAXI_BUFFER* parent, unsigned short size);
    void (*freeTaxiBuffer)(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    const void* (*findDriver)(IDD_ENV* env, unsigned short apiType, const char* driverID);
    int (*remoteCall)(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length,
                      IDD_REPLY_FUNC reply, void* context);
    int (*remotePost)(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length);
};

// The environment record. Only the manager touches the fields; drivers call
// the table through the wrappers below.
struct IDD_ENV {
    const IDD_ENV_FUNC_TABLE* funcs;
    void* manager;
    int32_t concurrencyID;
    char ident[3];
    IDD_THREAD_FUNC threadFunc;
    void* threadArg;
    int* endAckVar;
    int32_t endAckValue;
    IDD_ENV_TRACE_FRAME* traceTop;
    int32_t faultCode;
    LOG_BUFFER* faultText;
    PickupHeap* pickupHeap;
    LogWriter* logWriter;
    uint32_t config;
    TaxiCache* taxiCache;  // free taxi blocks kept by this thread
};

// Callers reach the table through these; a missing slot answers the default.
namespace ddenv {
inline int getFaultCode(IDD_ENV* env) { return env->funcs->getFaultCode ? env->funcs->getFaultCode(env) : 0; }
// Without a slot the code comes straight back, so a caller can return this result as its own fault
// code either way.
inline int setFaultCode(IDD_ENV* env, int code) {
    return env->funcs->setFaultCode ? env->funcs->setFaultCode(env, code) : code;
}
inline void resetFault(IDD_ENV* env, bool log) {
    if (env->funcs->resetFault) env->funcs->resetFault(env, log);
}
inline int engageProfile(IDD_ENV* env, IDD_ENV_PROFILE* p) {
    return env->funcs->engageProfile ? env->funcs->engageProfile(env, p) : -1;
}
inline int cancelProfile(IDD_ENV* env, IDD_ENV_PROFILE* p) {
    return env->funcs->cancelProfile ? env->funcs->cancelProfile(env, p) : -1;
}
// The default is 1 here, not the -1 of the profile and remote calls; a test for negative results
// alone would take it for success.
inline int createDetachedThread(IDD_ENV* env, IDD_THREAD_FUNC f, void* arg) {
    return env->funcs->createDetachedThread ? env->funcs->createDetachedThread(env, f, arg) : 1;
}
inline void setThreadEndAck(IDD_ENV* env, int* var, int value) {
    if (env->funcs->setThreadEndAck) env->funcs->setThreadEndAck(env, var, value);
}
// Subtract readings as uint32_t so that a wrap cancels out: 5 minus 4294967290 gives 11. Without a
// slot the clock stands at 0, and a loop waiting for time to pass would not end.
inline uint32_t getClockUS(IDD_ENV* env) { return env->funcs->getClockUS ? env->funcs->getClockUS(env) : 0; }
inline IDD_TAXI_BUFFER* allocTaxiBuffer(IDD_ENV* env, IDD_TAXI_SOURCE* source, unsigned short size) {
    return env->funcs->allocTaxiBuffer ? env->funcs->allocTaxiBuffer(env, source, size) : nullptr;
}
inline IDD_TAXI_BUFFER* allocTaxiBufferFrom(IDD_ENV* env, IDD_TAXI_BUFFER* parent, unsigned short size) {
    return env->funcs->allocTaxiBufferFrom ? env->funcs->allocTaxiBufferFrom(env, parent, size) : nullptr;
}
inline void freeTaxiBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (env->funcs->freeTaxiBuffer) env->funcs->freeTaxiBuffer(env, buffer);
}
inline const void* findDriver(IDD_ENV* env, unsigned short apiType, const char* driverID) {
    return env->funcs->findDriver ? env->funcs->findDriver(env, apiType, driverID) : nullptr;
}
// When the slot is missing, reply is not called, so a caller must not wait for an answer after
// that -1.
inline int remoteCall(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length,
                      IDD_REPLY_FUNC reply, void* context) {
    return env->funcs->remoteCall ? env->funcs->remoteCall(env, receiver, sender, json, length, reply, context) : -1;
}
inline int remotePost(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length) {
    return env->funcs->remotePost ? env->funcs->remotePost(env, receiver, sender, json, length) : -1;
}
}  // namespace ddenv
