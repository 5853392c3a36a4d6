// Single-producer / single-consumer queue of taxi buffers that grows in
// segments. The producer thread calls enqueue; the consumer thread calls
// dequeue and isEmpty. A segment is a ring; when one free slot is left the
// producer links a new segment of twice the capacity (up to the largest)
// and the consumer frees each segment it has finished. The sound output
// hands buffers from its sink thread to its output thread through one.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/iddTypes.h"

class TaxiQueue {
public:
    TaxiQueue(uint16_t firstCapacity, uint16_t largestCapacity);
    ~TaxiQueue();  // releases the read segment only: empty the queue first
    TaxiQueue(const TaxiQueue&) = delete;
    TaxiQueue& operator=(const TaxiQueue&) = delete;

    bool enqueue(IDD_TAXI_BUFFER* buffer);  // false: not stored, stays with the caller
    IDD_TAXI_BUFFER* dequeue();
    bool isEmpty() const;

private:
    struct Segment {
        std::atomic<uint16_t> write;
        std::atomic<uint16_t> read;
        uint16_t capacity;
        std::atomic<uint64_t> slots[1];
    };
    Segment* newSegment(uint16_t capacity, IDD_TAXI_BUFFER* first);

    uint16_t firstCapacity_;
    uint16_t largestCapacity_;
    std::atomic<Segment*> readSeg_;
    Segment* writeSeg_;  // producer only
};
