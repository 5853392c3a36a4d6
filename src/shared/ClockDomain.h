// The clock domain interface object that crosses the driver boundary: a
// function table, a reference count and the DomainTime that computes its time.
//
// Who reads and who writes: the reference count is changed by any thread
// that takes or gives back a reference (compare-and-swap with __atomic
// builtins, sequentially consistent); the table and the DomainTime pointer
// are fixed at construction.
#pragma once

#include "shared/DomainTime.h"
#include "shared/iddTypes.h"

class DomainTime;

extern const CLOCK_DOMAIN_FUNC_TABLE clockDomainFuncTable;

class ClockDomain {
public:
    explicit ClockDomain(DomainTime& domainTime);
    ClockDomain(const ClockDomain&) = delete;
    ClockDomain& operator=(const ClockDomain&) = delete;

    IDD_CLOCK_DOMAIN* iface() { return &iface_; }
    static ClockDomain* fromIface(IDD_CLOCK_DOMAIN* domain) { return reinterpret_cast<ClockDomain*>(domain); }

    uint32_t getRefCount() const { return __atomic_load_n(&iface_.refCount, __ATOMIC_SEQ_CST); }
    // 0, or -1 with "Maximum clock domain ref count reached" at 0xFFFFFFFF.
    int incRefCount(IDD_ENV* env);
    // The count before the decrement; at 0 raises "Clock domain ref count mismatch".
    uint32_t decRefCount(IDD_ENV* env);
    // 1 with time filled, -1 when the domain has no valid time.
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time) { return domainTime_->getTimeUS(env, time); }

private:
    IDD_CLOCK_DOMAIN iface_;  // first member: fromIface casts back
    DomainTime* domainTime_;
};
