// A count that steps by one and never wraps: counting up stops at
// 0xFFFFFFFF, counting down at 0. The caller names the failure.
//
// Who reads and who writes: any thread, by compare-and-swap. For a
// std::atomic count, success is the memory order of a successful step (a
// count whose fall lets an object go counts down with release); a count in
// an interface record (a plain word that crosses the driver boundary) is
// stepped sequentially consistent.
#pragma once

#include <atomic>
#include <cstdint>

// The step: value is the count as last read; while it is not the bound,
// swap(value, next) tries to replace it (and reloads value when it fails).
// Afterwards value is the count before the step (or the bound). delta is
// 1 going up, UINT32_MAX (one down, modulo 2^32) going down.
template <typename Swap>
bool stepCount(uint32_t& value, uint32_t bound, uint32_t delta, Swap swap) {
    do {
        if (value == bound) return false;
    } while (!swap(value, value + delta));
    return true;
}

// false (count unchanged) when the count is at 0xFFFFFFFF.
inline bool stepCountUp(std::atomic<uint32_t>& count, std::memory_order success = std::memory_order_relaxed) {
    uint32_t value = count.load(std::memory_order_relaxed);
    return stepCount(value, UINT32_MAX, 1, [&](uint32_t& from, uint32_t to) {
        return count.compare_exchange_weak(from, to, success, std::memory_order_relaxed);
    });
}

// false (count unchanged) when the count is at 0.
inline bool stepCountDown(std::atomic<uint32_t>& count, std::memory_order success = std::memory_order_release) {
    uint32_t value = count.load(std::memory_order_relaxed);
    return stepCount(value, 0, UINT32_MAX, [&](uint32_t& from, uint32_t to) {
        return count.compare_exchange_weak(from, to, success, std::memory_order_relaxed);
    });
}

// The same on a count in an interface record; before: the count before the
// step (0 when there was none to take).
inline bool stepWordUp(uint32_t* count) {
    uint32_t value = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    return stepCount(value, UINT32_MAX, 1, [&](uint32_t& from, uint32_t to) {
        return __atomic_compare_exchange_n(count, &from, to, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    });
}

inline bool stepWordDown(uint32_t* count, uint32_t* before) {
    uint32_t value = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    bool stepped = stepCount(value, 0, UINT32_MAX, [&](uint32_t& from, uint32_t to) {
        return __atomic_compare_exchange_n(count, &from, to, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    });
    *before = value;
    return stepped;
}
