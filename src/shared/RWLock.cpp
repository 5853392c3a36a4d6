#include "shared/RWLock.h"

#include "platform/console.h"
#include "platform/threads.h"

namespace {

constexpr int32_t kShared = static_cast<int32_t>(RWLock::SHARED_MASK);
constexpr int32_t kSleepers = static_cast<int32_t>(RWLock::SLEEPERS);
constexpr int32_t kExclusive = static_cast<int32_t>(RWLock::EXCLUSIVE);

}  // namespace

void RWLock::sleepOn(int32_t& observed) {
    int32_t announced = observed | kSleepers;
    if (announced == observed ||
        word_.compare_exchange_strong(observed, announced, std::memory_order_relaxed, std::memory_order_relaxed)) {
        // A release between the swap and the wait changes the word, so the
        // wait returns at once instead of missing the wake.
        futexWait(&word_, announced);
        observed = word_.load(std::memory_order_relaxed);
    }
    // On a failed swap observed holds the new value already.
}

void RWLock::requestShared() {
    int32_t observed = word_.load(std::memory_order_relaxed);
    for (;;) {
        if ((observed & kExclusive) || (observed & kShared) == kShared) {
            sleepOn(observed);
            continue;
        }
        if (word_.compare_exchange_weak(observed, observed + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }
}

void RWLock::releaseShared() {
    int32_t observed = word_.load(std::memory_order_relaxed);
    int32_t released;
    do {
        // An underrun keeps the count at 0; the sleepers are woken anyway.
        released = ((observed & kShared) ? observed - 1 : observed) & ~kSleepers;
    } while (!word_.compare_exchange_weak(observed, released, std::memory_order_release, std::memory_order_relaxed));
    if (observed & kSleepers) futexWakeAll(&word_);
    if ((observed & kShared) == 0) logError("RWLock|releaseShared: Underrun");
}

void RWLock::requestExclusive() {
    // Claim bit 28 first: from then on no new shared holder gets in.
    int32_t observed = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (observed & kExclusive) {
            sleepOn(observed);
            continue;
        }
        if (word_.compare_exchange_weak(observed, observed | kExclusive, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            break;
    }
    // Then wait for the shared holders to leave. The acquire load that sees
    // the count at 0 pairs with the release of the last one.
    observed = word_.load(std::memory_order_acquire);
    while (observed & kShared) {
        sleepOn(observed);
        observed = word_.load(std::memory_order_acquire);
    }
}

void RWLock::releaseExclusive() {
    int32_t observed = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(observed, observed & ~(kExclusive | kSleepers), std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (observed & kSleepers) futexWakeAll(&word_);
    if ((observed & kExclusive) == 0) logError("RWLock|releaseExclusive: Not held exclusively");
}
