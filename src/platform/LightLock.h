// Light lock: a futex word for short critical sections. 0 free, -1 held,
// 1 held with sleepers. Spins briefly, then yields, then sleeps. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

class LightLock {
public:
    LightLock() : word_(0) {}
    // The free case stays inline: one compare-and-swap to take, one
    // exchange to give back.
    void lock() {
        if (!tryLock()) lockContended();
    }
    void unlock() {
        if (word_.exchange(0, std::memory_order_release) > 0) wakeSleepers();
    }
    bool tryLock() {
        int32_t expected = 0;
        return word_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }

private:
    void lockContended();
    void wakeSleepers();
    std::atomic<int32_t> word_;
};

class LightLockGuard {
public:
    explicit LightLockGuard(LightLock& lock) : lock_(lock) { lock_.lock(); }
    ~LightLockGuard() { lock_.unlock(); }
    LightLockGuard(const LightLockGuard&) = delete;
    LightLockGuard& operator=(const LightLockGuard&) = delete;

private:
    LightLock& lock_;
};
