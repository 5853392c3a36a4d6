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
    int init();  // >= 0 on success; call once, before other threads read
    uint32_t getUS32() const;

private:
    MonoTime ref_;
};
