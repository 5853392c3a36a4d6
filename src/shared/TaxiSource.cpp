#include "shared/TaxiSource.h"

#include "platform/ddenv.h"
#include "platform/trace.h"

namespace {

int ts_getIFVersion(IDD_TAXI_SOURCE*) { return IDD_IF_VERSION; }
int ts_incBufferCount(IDD_TAXI_SOURCE* s, IDD_ENV* env) { return TaxiSource::fromIface(s)->incBufferCount(env, true); }
uint32_t ts_decBufferCount(IDD_TAXI_SOURCE* s, IDD_ENV* env) { return TaxiSource::fromIface(s)->decBufferCount(env); }

const TAXI_SOURCE_FUNC_TABLE taxiSourceFuncTable = {
    nullptr, nullptr, ts_getIFVersion, ts_incBufferCount, ts_decBufferCount,
};

}  // namespace

TaxiSource::TaxiSource() {
    iface_.funcs = &taxiSourceFuncTable;
    iface_.bufferCount = 0;
}

int TaxiSource::incBufferCount(IDD_ENV* env, bool requireNonZero) {
    uint32_t count = __atomic_load_n(&iface_.bufferCount, __ATOMIC_SEQ_CST);
    for (;;) {
        if (count == 0 && requireNonZero) {
            TracePrinter tp(env, "TaxiSource~incBufferCount");
            tp.raiseFault("Invalid buffer count");
            return -1;
        }
        if (count == 0xFFFFFFFFu) {
            TracePrinter tp(env, "TaxiSource~incBufferCount");
            tp.raiseFault("Maximum buffer count reached");
            return -1;
        }
        if (__atomic_compare_exchange_n(&iface_.bufferCount, &count, count + 1, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return 0;
    }
}

uint32_t TaxiSource::decBufferCount(IDD_ENV* env) {
    uint32_t count = __atomic_load_n(&iface_.bufferCount, __ATOMIC_SEQ_CST);
    for (;;) {
        if (count == 0) {
            TracePrinter tp(env, "TaxiSource~decBufferCount");
            tp.raiseFault("Buffer count mismatch");
            return 0;
        }
        if (__atomic_compare_exchange_n(&iface_.bufferCount, &count, count - 1, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return count;
    }
}

IDD_TAXI_BUFFER* TaxiSource::allocBuffer(IDD_ENV* env, unsigned short size, AllocStep* failed) {
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, size);
    AllocStep step = ALLOC_OK;
    if (!b) {
        step = ALLOC_BUFFER;
    } else if (incBufferCount(env, false) != 0) {
        ddenv::freeTaxiBuffer(env, b);
        b = nullptr;
        step = ALLOC_COUNT;
    } else {
        b->source = iface();
    }
    if (failed) *failed = step;
    return b;
}
