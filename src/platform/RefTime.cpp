#include "platform/RefTime.h"

#include "platform/console.h"

RefTime::RefTime() : updateLock_(0), slotState_(0x80000000u) {
    for (Slot& s : slots_) {
        s.sec.store(0, std::memory_order_relaxed);
        s.nsec.store(0, std::memory_order_relaxed);
        s.us.store(0, std::memory_order_relaxed);
    }
}

int RefTime::ensurePlatformMonoTime() {
    MonoTime t;
    return readMonoClock(&t) ? 1 : -1;
}

void RefTime::readSlot(Slot& from, MonoTime* ref, uint32_t* us) {
    ref->sec = from.sec.load(std::memory_order_relaxed);
    ref->nsec = from.nsec.load(std::memory_order_relaxed);
    *us = from.us.load(std::memory_order_relaxed);
}

void RefTime::writeSlot(Slot& to, const MonoTime& ref, uint32_t us) {
    to.sec.store(ref.sec, std::memory_order_relaxed);
    to.nsec.store(ref.nsec, std::memory_order_relaxed);
    to.us.store(us, std::memory_order_relaxed);
}

int RefTime::init() {
    int attempts = 0;
    uint32_t expected = 0;
    while (!updateLock_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        if (++attempts > 3) threadYield();
    }
    while (!inactiveFree(slotState_.load(std::memory_order_acquire))) threadYield();
    uint32_t state = slotState_.load(std::memory_order_acquire);
    int target = inactiveSlot(state);
    MonoTime now;
    if (!readMonoClock(&now)) {
        logError("RefTime|init: Failed to initialize monotonic time");
        updateLock_.store(0, std::memory_order_release);
        return -1;
    }
    writeSlot(slots_[target], now, 0);
    slotState_.fetch_xor(0x80008000u, std::memory_order_acq_rel);
    // Wait for the readers of the slot that has just closed.
    while (!inactiveFree(slotState_.load(std::memory_order_acquire))) threadYield();
    updateLock_.store(0, std::memory_order_release);
    return 0;
}

int RefTime::registerReader() {
    int failures = 0;
    for (;;) {
        uint32_t state = slotState_.load(std::memory_order_relaxed);
        uint32_t a = state & 0xFFFFu, b = state >> 16;
        if (!(a & kInactive) && (a & 0x7FFFu) < 0x7FFFu) {
            if (slotState_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return 0;
        } else if (!(b & kInactive) && (b & 0x7FFFu) < 0x7FFFu) {
            if (slotState_.compare_exchange_weak(state, state + 0x10000u, std::memory_order_acquire)) return 1;
        }
        if (++failures > 3) threadYield();
    }
}

void RefTime::unregisterReader(int slot) {
    slotState_.fetch_sub(slot == 0 ? 1u : 0x10000u, std::memory_order_release);
}

uint32_t RefTime::getUS32() {
    bool updater = false;
    uint32_t expected = 0;
    if (updateLock_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        if (inactiveFree(slotState_.load(std::memory_order_acquire)))
            updater = true;
        else
            updateLock_.store(0, std::memory_order_release);
    }
    int slot = registerReader();
    MonoTime ref;
    uint32_t refUS;
    readSlot(slots_[slot], &ref, &refUS);
    unregisterReader(slot);

    MonoTime now;
    readMonoClock(&now);
    int64_t elapsedNS = (now.sec - ref.sec) * 1000000000LL + (now.nsec - ref.nsec);
    if (elapsedNS < 0) elapsedNS = 0;
    int64_t wholeUS = elapsedNS / 1000;
    uint32_t result = refUS + (uint32_t)wholeUS;

    if (updater) {
        // Advance the reference by exactly the microseconds counted; the
        // remaining nanoseconds stay in it, so no time is lost.
        int64_t nsec = ref.nsec + (wholeUS % 1000000) * 1000;
        MonoTime next{ref.sec + wholeUS / 1000000 + nsec / 1000000000, (int32_t)(nsec % 1000000000)};
        uint32_t state = slotState_.load(std::memory_order_acquire);
        writeSlot(slots_[inactiveSlot(state)], next, result);
        slotState_.fetch_xor(0x80008000u, std::memory_order_acq_rel);
        updateLock_.store(0, std::memory_order_release);
    }
    return result;
}
