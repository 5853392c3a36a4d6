// A count that steps by one and never wraps: counting up stops at
// 0xFFFFFFFF, counting down at 0. The caller names the failure.
//
// Who reads and who writes: any thread, by compare-and-swap; success is
// the memory order of a successful step (a count whose fall lets an object
// go counts down with release).
#pragma once

#include <atomic>
#include <cstdint>

// false (count unchanged) when the count is at 0xFFFFFFFF.
inline bool stepCountUp(std::atomic<uint32_t>& count, std::memory_order success = std::memory_order_relaxed) {
    uint32_t value = count.load(std::memory_order_relaxed);
    do {
        if (value == UINT32_MAX) return false;
    } while (!count.compare_exchange_weak(value, value + 1, success, std::memory_order_relaxed));
    return true;
}

// false (count unchanged) when the count is at 0.
inline bool stepCountDown(std::atomic<uint32_t>& count, std::memory_order success = std::memory_order_release) {
    uint32_t value = count.load(std::memory_order_relaxed);
    do {
        if (value == 0) return false;
    } while (!count.compare_exchange_weak(value, value - 1, success, std::memory_order_relaxed));
    return true;
}
