// Monotonic microsecond clock of the manager: unsigned 32-bit microseconds
// since init, wrapping after 2^32 us. Two reference slots let any number of
// readers compute the time without waiting while one caller at a time moves
// the reference forward. getUS32: any thread, never blocks on a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/threads.h"

class RefTime {
public:
    RefTime();
    static int ensurePlatformMonoTime();
    int init();  // >= 0 on success
    uint32_t getUS32();

private:
    struct Slot {
        std::atomic<int64_t> sec;
        std::atomic<int32_t> nsec;
        std::atomic<uint32_t> us;
    };
    // Bits 0-15 describe slot A, bits 16-31 slot B: bit 15 of a half marks
    // the slot inactive, bits 0-14 count its readers.
    static constexpr uint32_t kInactive = 0x8000;

    void readSlot(Slot& from, MonoTime* ref, uint32_t* us);
    void writeSlot(Slot& to, const MonoTime& ref, uint32_t us);
    int registerReader();       // returns 0 for slot A, 1 for slot B
    void unregisterReader(int slot);
    int inactiveSlot(uint32_t state) const { return (state & kInactive) ? 0 : 1; }
    bool inactiveFree(uint32_t state) const {
        return inactiveSlot(state) == 0 ? (state & 0xFFFFu) == kInactive : (state >> 16) == kInactive;
    }

    std::atomic<uint32_t> updateLock_;
    std::atomic<uint32_t> slotState_;
    Slot slots_[2];
};
