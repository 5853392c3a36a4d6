/*
 * Keeps buffers sorted by timestamp in a doubly linked list, with count_ and bytes_ following each
 * insertion and removal. enqueue takes the buffer over and may free it when it is late, while
 * dequeue gives it back unlinked. Whatever is still queued has to go through discard before
 * destruction, because the destructor merely logs leftovers.
 */
#include "shared/MeldQueue.h"

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/trace.h"

MeldQueue::MeldQueue(uint32_t spanLimitUS) : spanLimitUS_(spanLimitUS) {}

MeldQueue::~MeldQueue() {
    if (head_ || tail_) logError("MeldQueue|dtor:  Unfreed buffer list %p %p", (void*)head_, (void*)tail_);
}

void MeldQueue::enqueue(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return;
    if (buffer->queuePrev || buffer->queueNext) {
        TracePrinter tp(env, "MeldQueue~enqueue");
        tp.raiseFault("Buffer linked %p %p", (void*)buffer->queuePrev, (void*)buffer->queueNext);
    }
    if (!head_ || !tail_) {
        buffer->queuePrev = buffer->queueNext = nullptr;
        head_ = tail_ = buffer;
        count_ = 1;
        bytes_ = buffer->length;
        return;
    }
    // The search stops at an equal timestamp, not just an earlier one: with 100, 200, 200 queued,
    // a new 200 goes last and a 150 lands after the 100.
    IDD_TAXI_BUFFER* at = tail_;
    while (at && timeAfter(at->timestampUS, buffer->timestampUS)) at = at->queuePrev;
    if (at) {
        buffer->queuePrev = at;
        buffer->queueNext = at->queueNext;
        if (at->queueNext)
            at->queueNext->queuePrev = buffer;
        else
            tail_ = buffer;
        at->queueNext = buffer;
        if (buffer != tail_) statInsert();
    } else {
        // Reached when the buffer is older than the whole queue. With fetch time 5000 and head
        // 4900, one stamped 4800 is 200 us late and is freed, leaving count_ and bytes_ unchanged.
        if (lateCheck_ && timeAfter(fetchTimeUS_, buffer->timestampUS)) {
            statErrDropLag();
            TracePrinter tp(env, "MeldQueue~enqueue");
            tp.logWarn("%s: Late channel message (%d us), dropped", buffer->origin,
                       timeDiff(fetchTimeUS_, buffer->timestampUS));
            buffer->queuePrev = buffer->queueNext = nullptr;
            ddenv::freeTaxiBuffer(env, buffer);
            return;
        }
        buffer->queuePrev = nullptr;
        buffer->queueNext = head_;
        head_->queuePrev = buffer;
        head_ = buffer;
        statInsert();
    }
    count_++;
    bytes_ += buffer->length;
}

void MeldQueue::dequeue(IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return;
    if (buffer->queuePrev)
        buffer->queuePrev->queueNext = buffer->queueNext;
    else
        head_ = buffer->queueNext;
    if (buffer->queueNext)
        buffer->queueNext->queuePrev = buffer->queuePrev;
    else
        tail_ = buffer->queuePrev;
    buffer->queuePrev = buffer->queueNext = nullptr;
    count_--;
    bytes_ -= buffer->length;
}

bool MeldQueue::dequeueFirst(IDD_TAXI_BUFFER* buffer) {
    // On an empty queue null equals head_, so a null buffer gives true there and false otherwise.
    if (buffer != head_) return false;
    if (!buffer) return true;
    dequeue(buffer);
    return true;
}

void MeldQueue::discard(IDD_ENV* env) {
    while (head_) {
        IDD_TAXI_BUFFER* b = head_;
        head_ = b->queueNext;
        b->queuePrev = b->queueNext = nullptr;
        ddenv::freeTaxiBuffer(env, b);
    }
    tail_ = nullptr;
    count_ = bytes_ = 0;
    lateCheck_ = false;
    fetchTimeUS_ = 0;
}

bool MeldQueue::isFull() const {
    if (!head_) return false;
    // The span runs between timestamps, so the last buffer's own duration is not included and a
    // lone buffer spans 0.
    return timeDiff(tail_->timestampUS, head_->timestampUS) >= (int32_t)spanLimitUS_;
}
