// Time-ordered queue of taxi buffers merged from several producers: from
// head to tail the signed 32-bit difference of consecutive timestamps is
// never negative, and equal timestamps keep their order of arrival. Buffers
// are linked through their own queuePrev/queueNext, so queueing allocates
// nothing. No lock inside: the owner serialises every call.
#pragma once

#include <cstdint>

#include "shared/iddTypes.h"

class MeldQueue {
public:
    explicit MeldQueue(uint32_t spanLimitUS);
    virtual ~MeldQueue();
    MeldQueue(const MeldQueue&) = delete;
    MeldQueue& operator=(const MeldQueue&) = delete;

    // Inserts by timestamp, walking from the tail. With the late check armed,
    // a buffer that would become the head and lies before the fetch time is
    // dropped (freed) with a warning.
    virtual void enqueue(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);
    // Unlinks the buffer, wherever it is in this queue.
    virtual void dequeue(IDD_TAXI_BUFFER* buffer);
    // Unlinks the buffer only when it is the head; false otherwise.
    virtual bool dequeueFirst(IDD_TAXI_BUFFER* buffer);
    // Frees every buffer and resets the queue (late check disarmed).
    virtual void discard(IDD_ENV* env);
    // The queued messages cover at least the span limit.
    virtual bool isFull() const;
    virtual void statInsert() {}
    virtual void statErrDropLag() {}

    // Arms the late check at this time (in the base of message timestamps).
    void setFetchTime(uint32_t timeUS) {
        fetchTimeUS_ = timeUS;
        lateCheck_ = true;
    }

    IDD_TAXI_BUFFER* head() const { return head_; }
    IDD_TAXI_BUFFER* tail() const { return tail_; }
    uint32_t count() const { return count_; }
    uint32_t bytes() const { return bytes_; }
    bool empty() const { return head_ == nullptr; }

protected:
    uint32_t spanLimitUS_;
    IDD_TAXI_BUFFER* head_ = nullptr;
    IDD_TAXI_BUFFER* tail_ = nullptr;
    uint32_t count_ = 0;
    uint32_t bytes_ = 0;
    bool lateCheck_ = false;
    uint32_t fetchTimeUS_ = 0;
};
