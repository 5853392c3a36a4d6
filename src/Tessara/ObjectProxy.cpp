/*
 * Implements the wrappers that return entity, component and service handles to their drivers and
 * pass remote calls on to them. fini, or detach for components, gives the handle up and clears it,
 * and has to run before the destructor, which only logs a handle that is still set.
 * SyncEntityProxy runs several sources as one: changeState asks each source for the target state,
 * merges the answers and switches the shared stream clock, and fini uses it to bring the sources
 * offline before the clock ends.
 */
#include "Tessara/ObjectProxy.h"

#include <cstring>

#include "platform/memsan.h"
#include "platform/threads.h"

ObjectProxy::~ObjectProxy() {
    if (label_) MEM_FREE(label_);
}

// The old label is freed before the new text is read, so the argument must not be this proxy's own
// label(). Null just removes the label, and after a failed allocation the proxy has none.
bool ObjectProxy::setLabel(const char* label) {
    if (label_) {
        MEM_FREE(label_);
        label_ = nullptr;
    }
    if (!label) return true;
    size_t n = strlen(label) + 1;
    label_ = static_cast<char*>(MEM_MALLOC(n, "ObjectProxy.label"));
    if (!label_) return false;
    memcpy(label_, label, n);
    return true;
}

bool ObjectProxy::labelMatch(const char* text) const { return text && label_ && strcmp(label_, text) == 0; }

// Compares with a slice that need not be terminated. The lengths must agree first, so "ab" does
// not match the label "abc" and memcmp stays inside the label.
bool ObjectProxy::labelMatch(const char* text, size_t length) const {
    return text && label_ && strlen(label_) == length && memcmp(label_, text, length) == 0;
}

// ---- entities ---------------------------------------------------------------------

DriverEntityProxy::~DriverEntityProxy() {
    // The handle can only be reported here: giving it back needs the environment and the typed
    // table of the derived class, which is already destroyed at this point.
    if (handle_) logError("DriverEntityProxy<%s>|dtor: Unfreed entity handle %p", label() ? label() : "", handle_);
}

void SourceEntityProxy::fini(IDD_ENV* env) {
    // The source leaves its group first, so that the group's changeState no longer reaches an
    // entity that is about to be destroyed. removeSource also clears the group pointer, so a
    // second fini skips this step.
    if (group) group->removeSource(this);
    destroyWith(env, table()->destroyEntity);
}

int SourceEntityProxy::rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) {
    return invokeWith(table()->rpcEntity, env, json, length, reply, context);
}

void FilterEntityProxy::fini(IDD_ENV* env) { destroyWith(env, table()->destroyEntity); }

int FilterEntityProxy::rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) {
    return invokeWith(table()->rpcEntity, env, json, length, reply, context);
}

void SinkEntityProxy::fini(IDD_ENV* env) { destroyWith(env, table()->destroyEntity); }

int SinkEntityProxy::rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) {
    return invokeWith(table()->rpcEntity, env, json, length, reply, context);
}

// ---- synchronised source groups ------------------------------------------------------

SyncEntityProxy::SyncEntityProxy() : DriverEntityProxy(nullptr, nullptr), clockDomain_(streamTime_) {}

SyncEntityProxy::~SyncEntityProxy() {
    if (!sources_.empty()) logError("SyncEntityProxy<%s>|dtor: Non-Empty source entity list", label() ? label() : "");
}

int SyncEntityProxy::init(IDD_ENV* env) {
    if (streamTime_.init(env) < 0) return -1;
    // Set only after the clock was set up, so fini does not end a clock whose init failed.
    timeReady_ = true;
    return 0;
}

void SyncEntityProxy::fini(IDD_ENV* env) {
    // Sources must be offline before the clock goes. A group that never gets
    // there is reported after ten seconds rather than holding teardown forever.
    for (int tries = 0; changeState(env, ddenv::getClockUS(env), STREAM_STATE_OFFLINE) != STREAM_STATE_OFFLINE;
         tries++) {
        // 2000 waits of 5000 microseconds make the ten seconds, not counting the time the drivers
        // take. A failed answer is retried in the same way as a transition that is still running.
        if (tries == 2000) {
            TracePrinter tp(env, "SyncEntityProxy~fini");
            tp.logError("SyncEntityProxy<%s>: Group does not go offline", label() ? label() : "");
            break;
        }
        sleepUS(5000);
    }
    if (timeReady_) streamTime_.fini(env);
    timeReady_ = false;
}

// The source keeps a single group pointer, which its fini uses to leave again, so it must be
// removed from one group before it is added to another.
void SyncEntityProxy::addSource(SourceEntityProxy* source) {
    source->group = this;
    sources_.linkAtTail(source);
}

void SyncEntityProxy::removeSource(SourceEntityProxy* source) {
    sources_.unlink(source);
    source->group = nullptr;
}

// Meant to be called repeatedly with the same target until that target comes back. With target
// RUNNING, one source still in transition makes the answer STREAM_STATE_TRANSITION, and one failed
// source makes it STREAM_STATE_NONE.
uint16_t SyncEntityProxy::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t target) {
    if (target == STREAM_STATE_NONE) return state_;
    // Transition is an answer, not a state that can be requested, so it is refused before the
    // sources or the clock are touched.
    if (target == STREAM_STATE_TRANSITION) return STREAM_STATE_NONE;
    // Only the first call of a change enters here. Later calls find the transition state and leave
    // previousState_ at the last settled state, and the clock is stopped once, before the sources
    // are asked to leave RUNNING.
    if (state_ != STREAM_STATE_TRANSITION) {
        previousState_ = state_;
        if (previousState_ == STREAM_STATE_RUNNING && target != STREAM_STATE_RUNNING)
            streamTime_.disableStream(timeUS);
        state_ = STREAM_STATE_TRANSITION;
    }
    // A group without sources keeps this answer and reaches the target at once.
    uint16_t answer = target;
    for (SourceEntityProxy* s = sources_.first(); s; s = sources_.next(s)) {
        const IDD_SOURCE_DRIVER* t = s->table();
        // A driver table without a changeState function counts as a failure.
        uint16_t got =
            t->changeState ? t->changeState(env, s->entity(), timeUS, target) : (uint16_t)STREAM_STATE_NONE;
        // A failure outranks a transition whatever the order of the sources, and the loop still
        // asks the remaining ones.
        if (got == STREAM_STATE_NONE)
            answer = STREAM_STATE_NONE;
        else if (got != target && answer != STREAM_STATE_NONE)
            answer = STREAM_STATE_TRANSITION;
    }
    // state_ stays in transition here, after a failure too, so the next call carries on from the
    // same previousState_.
    if (answer != target) return answer;
    // The clock starts only when every source has reported RUNNING.
    if (target == STREAM_STATE_RUNNING && previousState_ != STREAM_STATE_RUNNING) streamTime_.enableStream(timeUS);
    state_ = target;
    return target;
}

void SyncEntityProxy::seekMS(IDD_ENV* env, unsigned ms) { streamTime_.seekStreamMS(env, ms); }

// ---- components -------------------------------------------------------------------------

#define TSR_COMPONENT_PROXY_IMPL(Class, what, abandonFn, detachFn, rpcFn)                                       \
    Class::~Class() {                                                                                             \
        if (handle_) logError(#Class "<%s>|dtor: Unfreed " what " handle %p", label() ? label() : "", handle_); \
    }                                                                                                             \
    void Class::fini(IDD_ENV* env) {                                                                              \
        if (handle_) table()->abandonFn(env, component());                                                        \
        handle_ = nullptr;                                                                                        \
    }                                                                                                             \
    void Class::detach(IDD_ENV* env) {                                                                            \
        if (handle_) table()->detachFn(env, component());                                                         \
        handle_ = nullptr;                                                                                        \
    }                                                                                                             \
    int Class::rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) {      \
        return handle_ ? table()->rpcFn(env, component(), json, length, reply, context) : -1;                    \
    }
// Each expansion defines the destructor, fini, detach and rpcInvoke of one class. For a feed, fini
// calls abandonFeed and detach calls detachFeed. Both clear the handle, so whichever runs first
// decides, the other then does nothing, and rpcInvoke answers -1 from there on.
TSR_COMPONENT_PROXY_IMPL(SourceFeedProxy, "feed", abandonFeed, detachFeed, rpcFeed)
TSR_COMPONENT_PROXY_IMPL(SourceTrunkProxy, "trunk", abandonTrunk, detachTrunk, rpcTrunk)
TSR_COMPONENT_PROXY_IMPL(SourceJackProxy, "jack", abandonJack, detachJack, rpcJack)
TSR_COMPONENT_PROXY_IMPL(SinkModuleProxy, "module", abandonModule, detachModule, rpcModule)
#undef TSR_COMPONENT_PROXY_IMPL

// ---- services ---------------------------------------------------------------------------

ServiceProxy::~ServiceProxy() {
    if (service_) logError("ServiceProxy<%s>|dtor: Unfreed service handle %p", label() ? label() : "", (void*)service_);
}

void ServiceProxy::fini(IDD_ENV* env) {
    if (service_) idd::abandon(service_, env);
    // Clearing the pointer makes a second fini harmless and lets later remote calls answer -1 and
    // input requests answer null.
    service_ = nullptr;
}

int ServiceProxy::rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) {
    return service_ ? idd::rpcInvoke(service_, env, json, length, reply, context) : -1;
}

// Gives null once the service has been given up; Patch::requestInput leaves such a service out.
IDD_INPUT* ServiceProxy::requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) {
    return service_ ? idd::requestInput(service_, env, clockDomain) : nullptr;
}
