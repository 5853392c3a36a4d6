/*
 * Passes pointers through rings in which each index is stored by one side only: the producer moves
 * write and the consumer moves read. The producer works from tail_ and sets head_ just once, for
 * the first segment; from then on the consumer advances it.
 */
#include "shared/AdaptiveQueue.h"

#include <cstddef>
#include <new>

#include "platform/console.h"
#include "platform/memsan.h"

AdaptiveQueue::Segment* AdaptiveQueue::newSegment(uint32_t capacity) {
    // Segment declares one slot, so the block is sized from the offset of slots.
    size_t bytes = offsetof(Segment, slots) + sizeof(std::atomic<void*>) * capacity;
    void* mem = MEM_MALLOC(bytes, "ADAPTIVE_QUEUE");
    if (!mem) {
        logError("AdaptiveQueue: malloc failed, size=%u", (unsigned)bytes);
        return nullptr;
    }
    Segment* s = static_cast<Segment*>(mem);
    s->capacity = capacity;
    new (&s->read) std::atomic<uint32_t>(0);
    new (&s->write) std::atomic<uint32_t>(0);
    for (uint32_t i = 0; i < capacity; i++) new (&s->slots[i]) std::atomic<void*>(nullptr);
    return s;
}

AdaptiveQueue::~AdaptiveQueue() {
    Segment* s = head_.load(std::memory_order_acquire);
    if (!s) return;
    // Takes out one item as the test, and on the way frees drained segments in front of it.
    if (dequeueNoBlock()) logError("AdaptiveQueue: Non-Empty queue");
    // Release whatever segments remain (items left behind belong to the owner).
    s = head_.load(std::memory_order_acquire);
    while (s) {
        Segment* next = nullptr;
        uint32_t rd = s->read.load(std::memory_order_relaxed), wr = s->write.load(std::memory_order_acquire);
        while (rd != wr) {
            if (!s->slots[rd].load(std::memory_order_relaxed)) {
                next = static_cast<Segment*>(s->slots[(rd + 1) % s->capacity].load(std::memory_order_relaxed));
                break;
            }
            rd = (rd + 1) % s->capacity;
        }
        MEM_FREE(s);
        s = next;
    }
}

int AdaptiveQueue::enqueue(void* item) {
    if (!item) return 1;  // a null slot marks a link: nothing to store
    Segment* t = tail_;
    if (!t) {
        t = newSegment(8);
        if (!t) return -1;
        tail_ = t;
        head_.store(t, std::memory_order_release);
    }
    uint32_t wr = t->write.load(std::memory_order_relaxed);
    uint32_t rd = t->read.load(std::memory_order_acquire);
    // One slot stays empty to tell full from empty. An item needs one slot and the link two, hence
    // the limit of 3. With capacity 8, read 0 and write 5, (8 + 0 - 5 - 1) % 8 = 2, so the sixth
    // item starts a segment of 16.
    uint32_t freeSlots = (t->capacity + rd - wr - 1) % t->capacity;
    if (freeSlots < 3) {
        Segment* n = newSegment(t->capacity * 2);
        if (!n) return -1;
        // A null slot, then the link; both published with one index store.
        t->slots[wr].store(nullptr, std::memory_order_relaxed);
        t->slots[(wr + 1) % t->capacity].store(n, std::memory_order_relaxed);
        // Must be the producer's last access to the old segment: once it sees the link, the
        // consumer may free it.
        t->write.store((wr + 2) % t->capacity, std::memory_order_release);
        tail_ = t = n;
        wr = 0;
    }
    t->slots[wr].store(item, std::memory_order_relaxed);
    t->write.store((wr + 1) % t->capacity, std::memory_order_release);
    return 1;
}

void* AdaptiveQueue::dequeueNoBlock() {
    Segment* s = head_.load(std::memory_order_acquire);
    while (s) {
        uint32_t rd = s->read.load(std::memory_order_relaxed);
        if (rd == s->write.load(std::memory_order_acquire)) return nullptr;
        void* item = s->slots[rd].load(std::memory_order_relaxed);
        if (item) {
            // Released only after the slot is read, since the producer may then reuse it.
            s->read.store((rd + 1) % s->capacity, std::memory_order_release);
            return item;
        }
        // The producer moved on to a newer segment.
        Segment* next = static_cast<Segment*>(s->slots[(rd + 1) % s->capacity].load(std::memory_order_relaxed));
        head_.store(next, std::memory_order_release);
        MEM_FREE(s);
        s = next;
    }
    return nullptr;
}
