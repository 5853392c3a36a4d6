/*
 * Lets code that holds only an IDD_CLOCK_DOMAIN pointer reach the C++ object behind it. The
 * constructor points the interface at one shared table, whose counting and time functions cast the
 * pointer back and forward the call. The count starts at 0, so creation itself takes no reference.
 */
#include "shared/ClockDomain.h"

#include "platform/trace.h"
#include "shared/DomainTime.h"
#include "shared/StepCount.h"

namespace {

int clkDom_getIFVersion(IDD_CLOCK_DOMAIN*) { return IDD_IF_VERSION; }
int clkDom_incRefCount(IDD_CLOCK_DOMAIN* d, IDD_ENV* env) { return ClockDomain::fromIface(d)->incRefCount(env); }
uint32_t clkDom_decRefCount(IDD_CLOCK_DOMAIN* d, IDD_ENV* env) { return ClockDomain::fromIface(d)->decRefCount(env); }
int clkDom_getTimeUS(IDD_CLOCK_DOMAIN* d, IDD_ENV* env, IDD_TIME_US* time) {
    return ClockDomain::fromIface(d)->getTimeUS(env, time);
}

}  // namespace

// Filled by position: entries must keep the slot order of the struct.
const CLOCK_DOMAIN_FUNC_TABLE clockDomainFuncTable = {
    nullptr, nullptr, clkDom_getIFVersion, clkDom_incRefCount, clkDom_decRefCount, clkDom_getTimeUS,
};

ClockDomain::ClockDomain(DomainTime& domainTime) : domainTime_(&domainTime) {
    iface_.funcs = &clockDomainFuncTable;
    iface_.refCount = 0;
}

int ClockDomain::incRefCount(IDD_ENV* env) {
    if (stepWordUp(&iface_.refCount)) return 0;
    TracePrinter tp(env, "ClockDomain~incRefCount");
    tp.raiseFault("Maximum clock domain ref count reached");
    return -1;
}

// A result of 1 means the last reference was given back; nothing is freed here.
uint32_t ClockDomain::decRefCount(IDD_ENV* env) {
    uint32_t before;
    if (stepWordDown(&iface_.refCount, &before)) return before;
    TracePrinter tp(env, "ClockDomain~decRefCount");
    tp.raiseFault("Clock domain ref count mismatch");
    return 0;
}

