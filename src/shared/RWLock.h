// Reader-writer graph lock: one 32-bit futex word per source driver, guarding
// every list of the driver's object tree and the engaged flags of its feeds.
//
// Word layout:
//   bits 0-11   number of shared holders (at most 0xFFF)
//   bit 24      some thread sleeps on the word
//   bit 28      held exclusively (or claimed by a writer that waits for the
//               shared holders to leave)
//
// Writers are preferred: once bit 28 is set, new shared requests wait. A
// thread that has to wait sets bit 24 and sleeps while the word keeps the
// value it saw; every release that finds bit 24 set clears it and wakes all
// sleepers, who re-examine the word (and set bit 24 again if they still
// have to wait).
//
// Who reads and who writes: any thread that walks or changes the tree reads
// and changes the word, only by compare-and-swap. A successful request is an
// acquire, a release is a release, so whatever a holder wrote is seen by the
// next holder. Announcing a sleeper is relaxed: it publishes nothing.
//
// Not recursive: a thread that holds the lock must not request it again.
#pragma once

#include <atomic>
#include <cstdint>

class RWLock {
public:
    static constexpr uint32_t SHARED_MASK = 0x00000FFFu;
    static constexpr uint32_t SLEEPERS = 0x01000000u;
    static constexpr uint32_t EXCLUSIVE = 0x10000000u;

    RWLock() : word_(0) {}
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void requestShared();
    // Logs "RWLock|releaseShared: Underrun" when nobody held it shared.
    void releaseShared();
    void requestExclusive();
    // Logs "RWLock|releaseExclusive: Not held exclusively" when bit 28 was clear.
    void releaseExclusive();

    // Snapshot of the word, for inspection.
    uint32_t value() const { return static_cast<uint32_t>(word_.load(std::memory_order_relaxed)); }

private:
    // Sets bit 24 on the observed value and sleeps while the word keeps it.
    // observed is reloaded either way.
    void sleepOn(int32_t& observed);

    std::atomic<int32_t> word_;
};

// Scoped holds of a graph lock.
template <void (RWLock::*Request)(), void (RWLock::*Release)()>
class RWLockHold {
public:
    explicit RWLockHold(RWLock& lock) : lock_(lock) { (lock_.*Request)(); }
    ~RWLockHold() { (lock_.*Release)(); }
    RWLockHold(const RWLockHold&) = delete;
    RWLockHold& operator=(const RWLockHold&) = delete;

private:
    RWLock& lock_;
};
using RWLockShared = RWLockHold<&RWLock::requestShared, &RWLock::releaseShared>;
using RWLockExclusive = RWLockHold<&RWLock::requestExclusive, &RWLock::releaseExclusive>;
