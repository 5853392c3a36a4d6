// A wake-up call for one consumer thread that sleeps until it has work.
//
// Producers call signal after they published the work; the consumer calls a
// wait, then looks for work. A signal given while the consumer is busy is
// kept, and makes its next wait return at once; only a signal that finds the
// consumer asleep costs a system call, so a busy consumer is never woken
// message by message.
//
// Who reads and who writes: one consumer thread waits; any thread signals.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/threads.h"

class WakeSignal {
public:
    // Sleeps until signalled or timeoutUS passed (at once when a signal is
    // pending); consumes the signal. The caller checks for work afterwards.
    void waitFor(uint32_t timeoutUS) {
        int32_t idle = IDLE;
        if (word_.compare_exchange_strong(idle, SLEEPING, std::memory_order_acq_rel)) {
            futexWaitFor(&word_, SLEEPING, timeoutUS);
        }
        consume();
    }
    // Sleeps until signalled (at once when a signal is pending).
    void wait() {
        int32_t idle = IDLE;
        if (word_.compare_exchange_strong(idle, SLEEPING, std::memory_order_acq_rel)) {
            while (word_.load(std::memory_order_acquire) == SLEEPING) futexWait(&word_, SLEEPING);
        }
        consume();
    }
    // Drops a pending signal without sleeping.
    void consume() {
        // Acquire: what a producer published before its signal is seen by
        // the consumer's next look for work.
        word_.exchange(IDLE, std::memory_order_acq_rel);
    }
    // Any thread, after publishing work.
    void signal() {
        if (word_.exchange(SIGNALLED, std::memory_order_acq_rel) == SLEEPING) futexWakeOne(&word_);
    }

private:
    enum : int32_t { IDLE = 0, SIGNALLED = 1, SLEEPING = 2 };
    std::atomic<int32_t> word_{IDLE};
};
