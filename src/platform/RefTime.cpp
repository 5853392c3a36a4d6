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

uint32_t RefTime::getUS32() const {
    MonoTime now;
    readMonoClock(&now);
    int64_t elapsedNS = (now.sec - ref_.sec) * 1000000000LL + (now.nsec - ref_.nsec);
    return startUS_ + (elapsedNS > 0 ? (uint32_t)(uint64_t)(elapsedNS / 1000) : 0u);
}
