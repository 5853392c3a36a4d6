#include "platform/LightLock.h"

#include "platform/threads.h"

void LightLock::lockContended() {
    for (;;) {
        for (int i = 0; i < 10; i++) {
            if (tryLock()) return;
        }
        for (int i = 0; i < 10; i++) {
            threadYield();
            if (tryLock()) return;
        }
        // Announce a sleeper and wait while the word says so. A holder that
        // releases sees the positive value and wakes everyone.
        int32_t observed = word_.load(std::memory_order_relaxed);
        if (observed == 0) continue;
        if (observed == 1 || word_.compare_exchange_strong(observed, 1, std::memory_order_relaxed)) {
            futexWait(&word_, 1);
        }
    }
}

void LightLock::wakeSleepers() { futexWakeAll(&word_); }
