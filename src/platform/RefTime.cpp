/*
 * Takes the reference reading that getUS32 later subtracts, and probes whether the monotonic clock
 * can be read.
 */
#include "platform/RefTime.h"

#include "platform/console.h"

int RefTime::ensurePlatformMonoTime() {
    MonoTime t;
    return readMonoClock(&t) ? 1 : -1;
}

int RefTime::init(uint32_t startUS) {
    startUS_ = startUS;
    if (!readMonoClock(&ref_)) {
        logError("RefTime|init: Failed to initialize monotonic time");
        return -1;
    }
    return 0;
}
