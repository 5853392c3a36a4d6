/*
 * Passes buffer pointers between two threads without a lock. Each side stores only its own index:
 * the producer fills a slot and then advances write, the consumer copies a slot and then advances
 * read. Bit 0 of a slot tells a buffer (0) from the link to the next segment (1), which is why odd
 * addresses are refused throughout.
 */
#include "shared/TaxiQueue.h"

#include <algorithm>
#include <new>

#include "platform/memsan.h"

TaxiQueue::TaxiQueue(uint16_t firstCapacity, uint16_t largestCapacity) : readSeg_(nullptr), writeSeg_(nullptr) {
    firstCapacity_ = std::max<uint16_t>(firstCapacity, 16);
    // A first capacity above the largest wins, even beyond 16384: (100, 50) gives 100 and 100,
    // while (64, 40000) gives 64 and 16384.
    largestCapacity_ = firstCapacity > largestCapacity ? firstCapacity : std::min<uint16_t>(largestCapacity, 16384);
}

TaxiQueue::~TaxiQueue() {
    Segment* s = readSeg_.load(std::memory_order_acquire);
    if (s) MEM_FREE(s);
}

TaxiQueue::Segment* TaxiQueue::newSegment(uint16_t capacity, IDD_TAXI_BUFFER* first) {
    size_t bytes = offsetof(Segment, slots) + sizeof(std::atomic<uint64_t>) * capacity;
    void* mem = MEM_MALLOC(bytes, "TAXI_QUEUE_ANCHOR");
    if (!mem) return nullptr;
    if (reinterpret_cast<uintptr_t>(mem) & 1) {
        MEM_FREE(mem);
        return nullptr;
    }
    Segment* s = static_cast<Segment*>(mem);
    // The segment starts with one entry, so write is 1 and read is 0. Equal indices would mean
    // empty.
    new (&s->write) std::atomic<uint16_t>(1);
    new (&s->read) std::atomic<uint16_t>(0);
    s->capacity = capacity;
    for (uint16_t i = 0; i < capacity; i++) new (&s->slots[i]) std::atomic<uint64_t>(0);
    s->slots[0].store(reinterpret_cast<uintptr_t>(first), std::memory_order_seq_cst);
    return s;
}

bool TaxiQueue::enqueue(IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return true;
    if (reinterpret_cast<uintptr_t>(buffer) & 1) return false;
    Segment* w = writeSeg_;
    if (!w) {
        Segment* s = newSegment(firstCapacity_, buffer);
        if (!s) return false;
        writeSeg_ = s;
        readSeg_.store(s, std::memory_order_seq_cst);
        return true;
    }
    uint16_t cap = w->capacity;
    uint16_t wr = w->write.load(std::memory_order_relaxed);
    uint16_t rd = w->read.load(std::memory_order_seq_cst);
    // One slot stays unused so that a full ring differs from an empty one. With cap 16, rd 0 and
    // wr 1 this gives 14; at wr 14 it gives 1, and the link is due.
    unsigned freeSlots = ((unsigned)cap + rd - 1u - wr) % cap;
    if (freeSlots == 0) return false;
    if (freeSlots >= 2) {
        w->slots[wr].store(reinterpret_cast<uintptr_t>(buffer), std::memory_order_seq_cst);
        w->write.store((uint16_t)((wr + 1u) % cap), std::memory_order_seq_cst);
        return true;
    }
    // The last free slot takes the link to a new, larger segment that already
    // holds the buffer.
    uint16_t nextCap = (uint16_t)std::min<unsigned>(2u * cap, largestCapacity_);
    Segment* s = newSegment(nextCap, buffer);
    if (!s) return false;
    w->slots[wr].store(reinterpret_cast<uintptr_t>(s) | 1u, std::memory_order_seq_cst);
    // Publishes the link. From here on the consumer may free w, so the producer must not touch it
    // again.
    w->write.store((uint16_t)((wr + 1u) % cap), std::memory_order_seq_cst);
    writeSeg_ = s;
    return true;
}

IDD_TAXI_BUFFER* TaxiQueue::dequeue() {
    Segment* r = readSeg_.load(std::memory_order_seq_cst);
    if (!r) return nullptr;
    for (;;) {
        uint16_t rd = r->read.load(std::memory_order_relaxed);
        if (rd == r->write.load(std::memory_order_seq_cst)) return nullptr;
        uint64_t slot = r->slots[rd].load(std::memory_order_seq_cst);
        // The slot was copied first, because advancing read lets the producer overwrite it.
        r->read.store((uint16_t)((rd + 1u) % r->capacity), std::memory_order_seq_cst);
        if (!(slot & 1u)) return reinterpret_cast<IDD_TAXI_BUFFER*>(slot);
        // A link is the last entry of its segment, so the old one can be freed. The next segment
        // was created holding a buffer, which the next pass returns.
        Segment* next = reinterpret_cast<Segment*>(slot & ~uint64_t(1));
        readSeg_.store(next, std::memory_order_seq_cst);
        MEM_FREE(r);
        r = next;
    }
}

bool TaxiQueue::isEmpty() const {
    Segment* r = readSeg_.load(std::memory_order_seq_cst);
    // A segment with only a link left counts as not empty, which is right because the linked
    // segment holds a buffer.
    return !r || r->read.load(std::memory_order_seq_cst) == r->write.load(std::memory_order_seq_cst);
}
