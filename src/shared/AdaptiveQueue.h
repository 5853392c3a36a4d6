// Pointer queue between exactly one producer thread (enqueue) and one
// consumer thread (dequeueNoBlock), without a lock. A chain of ring
// segments: when the producer's segment is nearly full it writes a null
// slot and a link to a segment of twice the size and goes on there; the
// consumer follows the link and frees the segment it has finished. A slot is
// written before the write index that publishes it.
#pragma once

#include <atomic>
#include <cstdint>

class AdaptiveQueue {
public:
    AdaptiveQueue() : head_(nullptr), tail_(nullptr) {}
    ~AdaptiveQueue();
    AdaptiveQueue(const AdaptiveQueue&) = delete;
    AdaptiveQueue& operator=(const AdaptiveQueue&) = delete;

    int enqueue(void* item);  // 1, or -1 when memory runs out (the item stays with the caller)
    void* dequeueNoBlock();   // null when empty

private:
    struct Segment {
        uint32_t capacity;
        std::atomic<uint32_t> read;
        std::atomic<uint32_t> write;
        std::atomic<void*> slots[1];
    };
    static Segment* newSegment(uint32_t capacity);

    std::atomic<Segment*> head_;  // consumer's segment
    Segment* tail_;               // producer's segment
};
