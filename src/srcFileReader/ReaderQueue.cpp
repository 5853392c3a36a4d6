/*
 * Merges the messages of many channels into one time-ordered queue while tying each to the sink
 * input it is meant for. A session gets a routing for each conduit, and every message queued
 * through it carries a pointer to that routing and counts as one use. The drain side takes the
 * head and gives the use back with releaseUse. A routing therefore outlives its conduit until its
 * last message is through, and one atomic word decides which thread discards it. The lock guards
 * the queue and the routing list; sink inputs are abandoned outside it.
 */
#include "srcFileReader/ReaderQueue.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/memsan.h"
#include "platform/trace.h"
#include "shared/SourceDriver.h"

namespace {
READER_ROUTING* routingOf(CONDUIT_HANDLE_* conduit) { return reinterpret_cast<READER_ROUTING*>(conduit); }
// The routing's state word: bit 0 open, the use count above it.
constexpr uint64_t kOpen = 1, kUse = 2;
// An open routing with two queued messages has state 5: 5 >> 1 gives 2 uses, and bit 0 is the open
// flag.
constexpr uint32_t useCountOf(uint64_t state) { return (uint32_t)(state >> 1); }
const char* inputDiag(IDD_INPUT* input) { return input ? idd::diagString(input) : "??"; }
}  // namespace

ReaderQueue::ReaderQueue() : MeldQueue(kSpanLimitUS) {}

// Routings still listed are reported but not freed, so discard has to run before destruction.
ReaderQueue::~ReaderQueue() {
    if (!routings_.empty()) logError("ReaderQueue|dtor:  Unfreed routing list %p", (void*)routings_.first());
}

// The routing starts open with no uses (state 1) and is listed at once, so discard finds it even
// if its conduit is not released. Null when memory runs out.
READER_ROUTING* ReaderQueue::newRouting(IDD_INPUT* input) {
    void* block = MEM_MALLOC(sizeof(READER_ROUTING), "READER_ROUTING");
    if (!block) return nullptr;
    READER_ROUTING* r = new (block) READER_ROUTING;
    r->state.store(kOpen, std::memory_order_relaxed);
    r->abortDone = 0;
    r->input = input;
    LightLockGuard guard(lock_);
    routings_.linkAtHead(r);
    return r;
}

// Closed routings count too while their last messages are still queued.
bool ReaderQueue::hasRoutings() const {
    LightLockGuard guard(lock_);
    return !routings_.empty();
}

void ReaderQueue::enqueueRouted(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, READER_ROUTING* routing) {
    READER_ROUTED item{buffer, routing};
    enqueueRouted(env, &item, 1);
}

// Takes over every buffer, whether queued or dropped. Rounds of 16 bound the time the lock is held
// and let the reasons fit on the stack; logging and freeing wait until the lock is released.
void ReaderQueue::enqueueRouted(IDD_ENV* env, const READER_ROUTED* items, unsigned count) {
    constexpr unsigned kRound = 16;
    while (count > 0) {
        unsigned n = count < kRound ? count : kRound;
        const char* why[kRound];
        unsigned dropped = 0;
        {
            LightLockGuard guard(lock_);
            for (unsigned i = 0; i < n; i++) {
                IDD_TAXI_BUFFER* buffer = items[i].buffer;
                READER_ROUTING* routing = items[i].routing;
                why[i] = nullptr;
                // A buffer that the meld queue would drop as late must not count as a use.
                bool late = lateCheck_ && head_ && (int32_t)(buffer->timestampUS - head_->timestampUS) < 0 &&
                            (int32_t)(buffer->timestampUS - fetchTimeUS_) < 0;
                // One more use would read back as 0 through the 32-bit count, and the routing
                // could be discarded with messages still queued.
                if (useCountOf(routing->state.load(std::memory_order_relaxed)) == 0xFFFFFFFFu) {
                    why[i] = "Dropped, use count wrapped";
                } else if (late) {
                    statErrDropLag();
                    why[i] = "Late channel message, dropped";
                } else {
                    // Ordered before the drain thread's release by the lock
                    // that hands it the buffer.
                    routing->state.fetch_add(kUse, std::memory_order_relaxed);
                    buffer->routingHandle = routing;
                    // The lock is already held, so this calls the base's enqueue directly instead
                    // of the locking one below.
                    MeldQueue::enqueue(env, buffer);
                    continue;
                }
                dropped++;
            }
        }
        for (unsigned i = 0; dropped > 0 && i < n; i++) {
            if (!why[i]) continue;
            dropped--;
            TracePrinter tp(env, "ReaderQueue~enqueue");
            tp.logError("%s: %s", items[i].buffer->origin, why[i]);
            ddenv::freeTaxiBuffer(env, items[i].buffer);
        }
        items += n;
        count -= n;
    }
}

void ReaderQueue::enqueue(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    LightLockGuard guard(lock_);
    MeldQueue::enqueue(env, buffer);
}

bool ReaderQueue::dequeueFirst(IDD_TAXI_BUFFER* buffer) {
    LightLockGuard guard(lock_);
    return MeldQueue::dequeueFirst(buffer);
}

bool ReaderQueue::isFull() const {
    LightLockGuard guard(lock_);
    return MeldQueue::isFull();
}

// On an empty queue the result is false and *timestampUS stays as it was.
bool ReaderQueue::tailTimestamp(uint32_t* timestampUS) const {
    LightLockGuard guard(lock_);
    if (!tail_) return false;
    *timestampUS = tail_->timestampUS;
    return true;
}

void ReaderQueue::closeRouting(IDD_ENV* env, const char* session, unsigned channelID, READER_ROUTING* routing,
                               bool abort) {
    TracePrinter tp(env, "ReaderSession~releaseConduit");
    // Only this thread raises the count, so queued messages seen here are
    // still there, or gone to the drain thread, which cannot discard the
    // routing while the open flag stands: the input's text is read before.
    routing->abortDone = abort ? 1 : 0;
    bool queued = useCountOf(routing->state.load(std::memory_order_acquire)) > 0;
    if (queued)
        tp.logInfo("%s|Detach<%u>: Queue input finished, sinkDiag=%s", session, channelID, inputDiag(routing->input));
    // Clearing the flag and reading the count is one atomic step, so exactly one side discards.
    // With one message queued the state goes from 3 to 2, and releaseUse then finds 2 and
    // discards; had the message been released first, the state would be 1 here and this thread
    // discards. abortDone is stored before this step, so the drain thread sees it.
    uint64_t before = routing->state.fetch_and(~kOpen, std::memory_order_acq_rel);
    // Messages left: the drain thread discards it with its last one.
    if (useCountOf(before) > 0) return;
    if (!queued) tp.logInfo("%s|Detach<%u>: No queue input", session, channelID);
    discardRouting(env, routing, abort);
}

// Ends a routing and disposes of its sink input. The caller must be the last user, since the
// memory is freed here. Without abort, an input that still reports a status other than 0 goes to
// keeper_, so that it can finish its output; an abort does not ask for the status.
void ReaderQueue::discardRouting(IDD_ENV* env, READER_ROUTING* routing, bool abort) {
    TracePrinter tp(env, "ReaderQueue~discardRouting");
    {
        LightLockGuard guard(lock_);
        RoutingList::unlink(routing);
    }
    IDD_INPUT* in = routing->input;
    if (in) {
        const char* diag = idd::diagString(in);
        uint32_t status = abort ? 0 : idd::getStatus(in, env);
        if (abort) {
            tp.logInfo("ReaderQueue|%s: Abort", diag);
            idd::abandon(in, env);
        } else if (status == 0) {
            tp.logInfo("ReaderQueue|%s: Done, sink input idle, immediate abandon", diag);
            idd::abandon(in, env);
        } else if (keeper_.addInput(in)) {
            tp.logDebug("ReaderQueue|%s: Done, sink input busy, deferred abandon, status=%04X", diag, status);
        } else {
            tp.logError("ReaderQueue|%s: Done, sink input busy, deferral failed, immediate abandon", diag);
            idd::abandon(in, env);
        }
    }
    // The object was built by placement new in a MEM_MALLOC block, so the destructor and the free
    // are separate steps.
    routing->~READER_ROUTING();
    MEM_FREE(routing);
}

// Removes and returns the head when it lies before dueLimit, or at any time with anyTime.
// Otherwise the result is null and *early tells why: -1 for an empty queue, else the microseconds
// still to go. A head at 120000 with a limit of 100000 gives 20000; a head exactly at the limit
// gives 0 and stays queued. *early is not written when a message is returned.
IDD_TAXI_BUFFER* ReaderQueue::takeHead(uint32_t dueLimit, bool anyTime, int32_t* early, const uint32_t* fetchTimeUS) {
    LightLockGuard guard(lock_);
    IDD_TAXI_BUFFER* head = head_;
    if (!head) {
        *early = -1;
        return nullptr;
    }
    int32_t d = (int32_t)(head->timestampUS - dueLimit);
    if (!anyTime && d >= 0) {
        *early = d;
        return nullptr;
    }
    MeldQueue::dequeue(head);
    // Set under the same lock as the removal, so the late check in enqueueRouted sees the new head
    // and the new fetch time together.
    if (fetchTimeUS) setFetchTime(*fetchTimeUS);
    return head;
}

// Gives back one use after a message has left the queue and returns the count before that, 0 when
// there was none to give back. The routing may be gone on return, so the caller must not touch it
// afterwards.
uint32_t ReaderQueue::releaseUse(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, READER_ROUTING* routing) {
    uint64_t state = routing->state.load(std::memory_order_relaxed);
    // A failed exchange reloads state, so the count is tested again on each round and cannot drop
    // below 0. After a successful one, state still holds the value from before the subtraction.
    while (useCountOf(state) > 0 &&
           !routing->state.compare_exchange_weak(state, state - kUse, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
    }
    uint32_t count = useCountOf(state);
    if (count == 0) {
        TracePrinter tp(env, "ReaderDriver~passMessage");
        tp.logError("ReaderDriver|passMessage: TaxiBuffer %p, routing use count = 0", (void*)buffer);
    } else if (state == kUse) {
        // The last message of a closed routing.
        discardRouting(env, routing, routing->abortDone != 0);
    }
    return count;
}

// Empties the queue and discards all routings as aborted, whatever their open flags and use counts
// say. Sessions and the drain thread must be done with them by then.
void ReaderQueue::discard(IDD_ENV* env) {
    READER_ROUTING* routings;
    {
        LightLockGuard guard(lock_);
        // The routings are freed below, so no queued buffer may keep pointing to one.
        for (IDD_TAXI_BUFFER* b = head_; b; b = b->queueNext) b->routingHandle = nullptr;
        MeldQueue::discard(env);
        routings = routings_.first();
    }
    while (routings) {
        // discardRouting frees the entry, so its successor is read first.
        READER_ROUTING* next = RoutingList::next(routings);
        discardRouting(env, routings, true);
        routings = next;
    }
    keeper_.abandon(env);
}

// ---- ReaderSession -----------------------------------------------------------------------

CONDUIT_HANDLE_* ReaderSession::requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service, uint8_t) {
    // Allocated before the sink input is requested, so a failure here leaves no input to clean up.
    // A null input still yields a valid conduit: the channel is muted, and input() frees its
    // messages.
    READER_ROUTING* r = queue_->newRouting(nullptr);
    if (!r) {
        TracePrinter tp(env, "ReaderSession~requestConduit");
        tp.logFatal("%s|Attach<%u>: Failed to allocate queue routing", name(), channelID);
        return nullptr;
    }
    // Read by the drain thread only once a message of this routing is queued.
    r->input = requestSinkInput(env, channelID, service);
    return reinterpret_cast<CONDUIT_HANDLE_*>(r);
}

void ReaderSession::releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit,
                                   bool abort) {
    // Held messages count on the routing before it may go.
    enqueuePending(env);
    if (conduit) queue_->closeRouting(env, name(), channelID, routingOf(conduit), abort);
}

// Takes over the buffer on every path: freed when muted, queued at once, or held in the batch
// while holding_ is set. A full batch is queued first, which keeps the messages in order.
void ReaderSession::input(IDD_ENV* env, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) {
    READER_ROUTING* r = routingOf(conduit);
    if (!r || !r->input) {
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    if (!holding_) {
        queue_->enqueueRouted(env, buffer, r);
        return;
    }
    if (pending_ == kBatchSize) enqueuePending(env);
    batch_[pending_++] = READER_ROUTED{buffer, r};
}

void ReaderSession::sendMessage(IDD_ENV* env, IDD_TAXI_BUFFER* b, uint32_t timestampUS) {
    b->timestampUS = timestampUS;
    b->arrivalUS = 0;
    memcpy(b->origin, name(), sizeof b->origin);
    b->origin[sizeof b->origin - 1] = 0;
    // A negative result leaves the buffer with this method, so it is freed here.
    if (processChannelMessage(env, b) < 0) ddenv::freeTaxiBuffer(env, b);
}

void ReaderSession::enqueuePending(IDD_ENV* env) {
    if (pending_ == 0) return;
    queue_->enqueueRouted(env, batch_, pending_);
    pending_ = 0;
}

// Held messages go out before holding ends, so later ones, which are queued directly, follow them.
void ReaderSession::flushMessages(IDD_ENV* env) {
    enqueuePending(env);
    holding_ = false;
}

// The jack itself serves as the service handle. The use taken here is given back by releaseJack;
// null means a muted channel and holds no use.
SERVICE_HANDLE_* ReaderSession::serveJack(TracePrinter& tp, SourceJack* jack, uint8_t channelID, uint8_t serviceID,
                                          uint8_t serviceMode) {
    if (!jack || !jack->takeUse()) {
        tp.logWarn("%s|Attach<%u>: Muted, no jack, serviceID=%u, serviceMode=%u", name(), channelID, serviceID,
                   serviceMode);
        return nullptr;
    }
    return reinterpret_cast<SERVICE_HANDLE_*>(jack);
}

void ReaderSession::releaseJack(SERVICE_HANDLE_* service) {
    if (service) jackOf(service)->giveUse();
}

// Each channel gets its own copy of the template input, which itself stays with its owner. Null,
// after a log line, when there is no template or cloning fails.
IDD_INPUT* ReaderSession::cloneTemplate(IDD_ENV* env, TracePrinter& tp, uint8_t channelID, IDD_INPUT* templateInput,
                                        const char* trackName) {
    if (!templateInput) {
        if (trackName)
            tp.logWarn("%s|Attach<%u>: Muted, no sink input, trackName=%s", name(), channelID, trackName);
        else
            tp.logWarn("%s|Attach<%u>: Muted, no sink input", name(), channelID);
        return nullptr;
    }
    if (trackName)
        tp.logInfo("%s|Attach<%u>: Routed, trackName=%s", name(), channelID, trackName);
    else
        tp.logInfo("%s|Attach<%u>: Routed", name(), channelID);
    IDD_INPUT* clone = idd::clone(templateInput, env);
    if (!clone) tp.logFatal("%s|Attach<%u>: Failed to clone sink input", name(), channelID);
    return clone;
}
