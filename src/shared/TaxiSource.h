// Buffer accounting of a producer: while a buffer names this source, the
// count includes it. Counts change by compare-and-swap only; any thread.
#pragma once

#include "shared/iddTypes.h"

class TaxiSource {
public:
    TaxiSource();
    IDD_TAXI_SOURCE* iface() { return &iface_; }
    static TaxiSource* fromIface(IDD_TAXI_SOURCE* s) { return reinterpret_cast<TaxiSource*>(s); }

    uint32_t getBufferCount() const { return __atomic_load_n(&iface_.bufferCount, __ATOMIC_SEQ_CST); }
    // 0 or -1 (fault raised). With requireNonZero false, counting up from 0 is allowed.
    int incBufferCount(IDD_ENV* env, bool requireNonZero);
    // The count before the decrement; at 0 raises "Buffer count mismatch".
    uint32_t decBufferCount(IDD_ENV* env);

    // The step of allocBuffer that failed.
    enum AllocStep { ALLOC_OK, ALLOC_BUFFER, ALLOC_COUNT };
    // A producer's new buffer: allocates size bytes from the pool, counts
    // it (counting up from 0 is allowed) and makes it name this source.
    // Null when a step failed, with *failed (when given) naming it: the
    // caller reports it in its own words. The buffer is back in the pool
    // when the count failed.
    IDD_TAXI_BUFFER* allocBuffer(IDD_ENV* env, unsigned short size, AllocStep* failed = nullptr);

private:
    IDD_TAXI_SOURCE iface_;  // first member: fromIface casts back

};
