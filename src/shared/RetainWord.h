// The manager's hold on a driver component (feed, trunk, jack), one 32-bit
// word:
//   bit 31      abandoned by the manager
//   bits 16-30  the manager's retain: 1 from deploy until detach or abandon
//   bits 0-15   uses: holds that sessions take on a trunk or jack while
//               they route to it; carried along unchanged by the manager's
//               operations
// A component is free to go when the word is exactly 0x80000000.
//
// Who reads and who writes: the manager's thread changes the word (deploy,
// detach, abandon), only by compare-and-swap; whichever thread abandons the
// last child of an abandoned parent reads it (acquire) to decide whether the
// parent goes too. Successful swaps are acq_rel so that reader sees what the
// manager did to the component before abandoning it.
#pragma once

#include <atomic>
#include <cstdint>

class RetainWord {
public:
    static constexpr uint32_t ABANDONED = 0x80000000u;
    static constexpr uint32_t RETAIN_ONE = 0x00010000u;
    static constexpr uint32_t RETAIN_MASK = 0x7FFF0000u;
    static constexpr uint32_t HOLD_MASK = 0xFFFF0000u;  // abandoned bit and retain
    static constexpr uint32_t CARRIED_MASK = 0x0000FFFFu;

    RetainWord() : word_(0) {}
    RetainWord(const RetainWord&) = delete;
    RetainWord& operator=(const RetainWord&) = delete;

    uint32_t value() const { return word_.load(std::memory_order_acquire); }
    bool isFree() const { return value() == ABANDONED; }

    // Deploy: bits 16-31 clear -> retain 1. false when they were not clear.
    bool retain() {
        return change([](uint32_t w) { return (w & HOLD_MASK) == 0; }, [](uint32_t w) { return w | RETAIN_ONE; });
    }

    // Detach: retained once and not abandoned -> bits 16-31 cleared.
    bool release() {
        return change(isRetainedOnce, [](uint32_t w) { return w & CARRIED_MASK; });
    }

    // Abandon: retained once and not abandoned -> retain dropped, bit 31 set.
    bool abandon() {
        return change(isRetainedOnce, [](uint32_t w) { return (w - RETAIN_ONE) | ABANDONED; });
    }

    // Takes one use; false when the component is abandoned or at the limit.
    bool takeUse() {
        return change([](uint32_t w) { return !(w & ABANDONED) && (w & CARRIED_MASK) != CARRIED_MASK; },
                      [](uint32_t w) { return w + 1; });
    }
    // Gives one use back (nothing when none is held).
    void giveUse() {
        change([](uint32_t w) { return (w & CARRIED_MASK) != 0; }, [](uint32_t w) { return w - 1; });
    }

private:
    static bool isRetainedOnce(uint32_t word) { return (word & HOLD_MASK) == RETAIN_ONE; }

    // Swaps in next(word) while allowed(word); false when not allowed.
    template <typename Allowed, typename Next>
    bool change(Allowed allowed, Next next) {
        uint32_t observed = word_.load(std::memory_order_acquire);
        do {
            if (!allowed(observed)) return false;
        } while (!word_.compare_exchange_weak(observed, next(observed), std::memory_order_acq_rel,
                                              std::memory_order_acquire));
        return true;
    }

    std::atomic<uint32_t> word_;
};
