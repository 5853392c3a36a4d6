// Notification queue of one environment: a chain of byte rings with exactly
// one writer (the environment's thread: its log lines and its posts to host
// receivers; the manager's own heap takes a writer lock, as host threads may
// call in turn) and one reader (the thread that runs runDispatch). Neither side takes a lock: the writer publishes
// each entry with a release store of the write index; ring memory is freed
// only by the reader, after the writer has linked the next ring.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/trace.h"
#include "tessara.h"

class PickupHeap : public LogWriter {
public:
    PickupHeap();
    void writeLog(uint32_t timeUS, uint8_t type, const char* text) override;
    ~PickupHeap() override;

    // Writer side. length < 0: data is zero-terminated text (text event);
    // otherwise a data event of length bytes (zero bytes are left out).
    void writeEvent(uint32_t timeUS, uint32_t code, const void* data, int length);

    // Reader side.
    int hasPrecedingEntry(uint32_t& time);  // 1 earlier (time replaced), 0 not, -1 empty and ended
    int headTime(uint32_t& time);           // 1 entry (its stamp in time), 0 empty, -1 empty and ended
    // Delivers the entry that headTime or hasPrecedingEntry has just found.
    void dispatchPeeked(TSRDispatchFunc callback, void* context) { consume(callback, context, true); }

    // The manager's own heap receives posts from any thread: its writes then
    // take this lock. Thread heaps have one writer and no lock.
    void setWriterLock(LightLock* lock) { writerLock_ = lock; }

    struct Ring;

    void markEnded() { ended_.store(1, std::memory_order_release); }
    bool isEnded() const { return ended_.load(std::memory_order_acquire) != 0; }

    std::atomic<PickupHeap*> next;  // manager's heap list

    // Ring memory a heap may hold while the host does not dispatch: past it
    // entries are dropped and counted, and the count comes as a warning line
    // with the first entry that fits again.
    static constexpr uint32_t kMaxBytes = 1u << 20;
    uint32_t ringBytes() const { return ringBytes_.load(std::memory_order_relaxed); }

private:
    bool ensure(unsigned n);
    Ring* newRing(unsigned capacity);
    void freeRing(Ring* ring);
    void putLog(uint32_t timeUS, uint8_t type, const char* text);
    // Writer: the line that reports the entries dropped over kMaxBytes, once
    // there is room again.
    void reportDropped(uint32_t timeUS);
    void putAt(unsigned offset, const void* bytes, unsigned count);
    void putEnd(unsigned offset);  // the zero after an entry's payload
    void publish();
    int peekEntry(uint32_t* time);
    void consume(TSRDispatchFunc callback, void* context, bool deliver);

    LightLock* writerLock_ = nullptr;
    std::atomic<uint8_t> ended_;
    std::atomic<Ring*> readRing_;
    Ring* writeRing_;    // writer only
    uint32_t writePos_;  // writer's unpublished position
    std::atomic<uint32_t> ringBytes_{0};  // written by both sides
    uint32_t dropped_ = 0;                // writer only
};
