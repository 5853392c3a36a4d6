// Monotonic microsecond clock of the manager: unsigned 32-bit microseconds
// since init, wrapping after 2^32 us (about 71.6 minutes).
//
// The value is the whole microseconds elapsed on the system's monotonic
// clock since the reference taken by init, computed in 64 bits and cut to
// 32. The reference is written once, before the clock is shared, and only
// read afterwards: every reader on every thread maps the same instant to the
// same value, nothing drifts, and a read costs one clock read and no atomic
// read-modify-write. getUS32: any thread, wait-free.
#pragma once

#include <cstdint>

#include "platform/threads.h"

class RefTime {
public:
    RefTime() : ref_{0, 0} {}
    static int ensurePlatformMonoTime();
    // >= 0 on success; call before other threads read. The clock reads
    // startUS at this moment (tests start it near the 32-bit wrap).
    int init(uint32_t startUS = 0);
    uint32_t getUS32() const {
        MonoTime now;
        readMonoClock(&now);
        const int64_t elapsedNS = (now.sec - ref_.sec) * 1000000000LL + (now.nsec - ref_.nsec);
        return startUS_ + (elapsedNS > 0 ? (uint32_t)(uint64_t)(elapsedNS / 1000) : 0u);
    }

private:
    MonoTime ref_;
    uint32_t startUS_ = 0;
};
