/*
 * Keeps the count of taxi buffers that name a source, reached through the interface's function
 * table or by direct calls. Both ways end in stepCount, which makes each change after
 * construction. allocBuffer joins a pool buffer to that count before the buffer names the source.
 */
#include "shared/TaxiSource.h"

#include "platform/ddenv.h"
#include "platform/trace.h"

namespace {

int ts_getIFVersion(IDD_TAXI_SOURCE*) { return IDD_IF_VERSION; }
// Passes true, so a caller of the table can only add to a count above 0; allocBuffer passes false
// and may start from 0.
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

namespace {

// Moves the count one step (+1 or -1) with compare-and-swap unless
// refuse(count) names a fault, which is raised in frame. The count before
// the step, or -1 after a fault.
template <typename Refuse>
int64_t stepCount(IDD_ENV* env, uint32_t* word, int step, const char* frame, Refuse refuse) {
    uint32_t count = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (;;) {
        if (const char* fault = refuse(count)) {
            TracePrinter tp(env, frame);
            tp.raiseFault("%s", fault);
            return -1;
        }
        // A failed exchange reloads count, so refuse judges the fresh value on the next round; the
        // weak form may also fail without a change.
        if (__atomic_compare_exchange_n(word, &count, count + step, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return count;
    }
}

}  // namespace

int TaxiSource::incBufferCount(IDD_ENV* env, bool requireNonZero) {
    int64_t before = stepCount(env, &iface_.bufferCount, 1, "TaxiSource~incBufferCount", [&](uint32_t count) {
        if (count == 0 && requireNonZero) return "Invalid buffer count";
        return count == 0xFFFFFFFFu ? "Maximum buffer count reached" : nullptr;
    });
    return before < 0 ? -1 : 0;
}

uint32_t TaxiSource::decBufferCount(IDD_ENV* env) {
    int64_t before = stepCount(env, &iface_.bufferCount, -1, "TaxiSource~decBufferCount",
                               [](uint32_t count) { return count == 0 ? "Buffer count mismatch" : nullptr; });
    // 1 means this call took the count to 0; 0 comes back only after the fault.
    return before < 0 ? 0 : (uint32_t)before;
}

IDD_TAXI_BUFFER* TaxiSource::allocBuffer(IDD_ENV* env, unsigned short size, AllocStep* failed) {
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, size);
    AllocStep step = ALLOC_OK;
    if (!b) {
        step = ALLOC_BUFFER;
    } else if (incBufferCount(env, false) != 0) {
        // The buffer goes back before it ever names this source, since it was not counted.
        ddenv::freeTaxiBuffer(env, b);
        b = nullptr;
        step = ALLOC_COUNT;
    } else {
        b->source = iface();
    }
    if (failed) *failed = step;
    return b;
}
