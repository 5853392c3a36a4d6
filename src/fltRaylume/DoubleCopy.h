// Lock-free publication of a parameter record to many readers: two copies
// of the record and one 32-bit state word.
//
//   bit 15      copy A closed          bits 0-14   readers of copy A
//   bit 31      copy B closed          bits 16-30  readers of copy B
//
// Exactly one copy is open. A reader counts itself into the open copy,
// copies it and counts itself out; it never waits for a writer except
// during the flip of one. A writer (writers exclude each other with a lock
// byte) waits until the closed copy has no readers, stores the new record
// into it with 32-bit atomic stores, flips both bits, and waits until the
// copy that just closed has no readers left, so that the record it holds is
// no longer read when the next writer overwrites it.
//
// Who reads and who writes: any number of reader threads (read) and any
// number of writer threads (publish). The flip is a release that orders the
// writer's stores before every reader that counts itself in after it; a
// reader's count-out is a release that orders its loads before the
// overwriting stores of the next writer.
//
// A reader that keeps its copy between reads (a filter input, once per
// frame) asks readChanged: one load of the publication count tells whether
// a record was published since its copy was taken, and only then does it
// count itself in. The writer advances the count after the flip: a reader
// that still sees the old count keeps its copy, as if it had read just
// before the flip.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/threads.h"

template <typename T>
class DoubleCopy {
    static_assert(sizeof(T) % 4 == 0 && std::is_trivially_copyable<T>::value, "record of 32-bit words");

public:
    static constexpr uint32_t A_CLOSED = 0x00008000u;
    static constexpr uint32_t B_CLOSED = 0x80000000u;
    static constexpr uint32_t COUNT_MASK = 0x7FFFu;

    explicit DoubleCopy(const T& initial) : lock_(0), state_(B_CLOSED), published_(1) {
        storeInto(a_, initial);
        storeInto(b_, initial);
    }
    DoubleCopy(const DoubleCopy&) = delete;
    DoubleCopy& operator=(const DoubleCopy&) = delete;

    // Copies the current record out. Allocates nothing, takes no lock.
    void read(T& out) {
        for (Backoff b;; b.pause()) {
            uint32_t s = state_.load(std::memory_order_acquire);
            uint32_t add;
            const std::atomic<uint32_t>* from;
            if (!(s & A_CLOSED) && (s & COUNT_MASK) < COUNT_MASK) {
                add = 1;
                from = a_;
            } else if (!(s & B_CLOSED) && ((s >> 16) & COUNT_MASK) < COUNT_MASK) {
                add = 0x10000u;
                from = b_;
            } else {
                continue;
            }
            if (!state_.compare_exchange_weak(s, s + add, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            uint32_t words[kWords];
            for (unsigned i = 0; i < kWords; i++) words[i] = from[i].load(std::memory_order_relaxed);
            state_.fetch_sub(add, std::memory_order_release);
            memcpy(&out, words, sizeof out);
            return;
        }
    }

    // As read, when a record was published after the one in out: seen is
    // the publication count out was read at (0 before the first read), and
    // is updated. False, and out left alone, when out is current.
    bool readChanged(T& out, uint32_t& seen) {
        const uint32_t count = published_.load(std::memory_order_acquire);
        if (count == seen) return false;
        read(out);
        seen = count;
        return true;
    }

    // Makes value the current record.
    void publish(const T& value) {
        publish(value, [] {});
    }
    // As publish, running alsoUnderLock while the writers are excluded.
    template <typename F>
    void publish(const T& value, F alsoUnderLock) {
        for (Backoff b; lock_.exchange(1, std::memory_order_acquire); b.pause()) {
        }
        alsoUnderLock();
        for (Backoff b; !closedCopyFree(state_.load(std::memory_order_acquire)); b.pause()) {
        }
        storeInto((state_.load(std::memory_order_relaxed) & A_CLOSED) ? a_ : b_, value);
        uint32_t s = state_.load(std::memory_order_relaxed);
        while (!state_.compare_exchange_weak(s, s ^ (A_CLOSED | B_CLOSED), std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
        }
        // Never 0, the count of a reader that has read nothing yet.
        const uint32_t count = published_.load(std::memory_order_relaxed) + 1;
        published_.store(count ? count : 1, std::memory_order_release);
        for (Backoff b; !closedCopyFree(state_.load(std::memory_order_acquire)); b.pause()) {
        }
        lock_.store(0, std::memory_order_release);
    }

    uint32_t stateWord() const { return state_.load(std::memory_order_acquire); }

private:
    static constexpr unsigned kWords = sizeof(T) / 4;

    // The first three retries at once, later ones after yielding.
    struct Backoff {
        unsigned tries = 0;
        void pause() {
            if (++tries > 3) threadYield();
        }
    };

    static bool closedCopyFree(uint32_t s) {
        return (s & A_CLOSED) ? (s & (B_CLOSED | A_CLOSED | COUNT_MASK)) == A_CLOSED
                              : (s & (B_CLOSED | A_CLOSED | COUNT_MASK << 16)) == B_CLOSED;
    }

    static void storeInto(std::atomic<uint32_t>* to, const T& value) {
        uint32_t words[kWords];
        memcpy(words, &value, sizeof words);
        for (unsigned i = 0; i < kWords; i++) to[i].store(words[i], std::memory_order_relaxed);
    }

    std::atomic<uint8_t> lock_;
    std::atomic<uint32_t> state_;
    std::atomic<uint32_t> published_;  // publications so far, from 1; changed under lock_
    std::atomic<uint32_t> a_[kWords];
    std::atomic<uint32_t> b_[kWords];
};
