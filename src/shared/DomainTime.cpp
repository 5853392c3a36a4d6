#include "shared/DomainTime.h"

#include "platform/wraptime.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "copy words are plain 32-bit words");

namespace {
// Queries write their advanced reference data back once the clock moved
// this far since it was written: often enough that the 32-bit clock step
// never overflows, rarely enough that queries hardly ever write.
const int32_t kCarryForwardUS = 1000000;
}  // namespace

// ---- BasicDomainTime: the double-copy scheme --------------------------------------

BasicDomainTime::BasicDomainTime() : profile_("BDT"), writerLock_(0), sequence_(0) {
    for (auto& copy : copy_)
        for (auto& word : copy) word.store(0, std::memory_order_relaxed);
}

int BasicDomainTime::init(IDD_ENV* env) {
    lockWriter();
    DOMAIN_REF_DATA data = {};
    initRefData(env, &data);
    publish(data);
    unlockWriter();
    profile_.reset();
    ddenv::engageProfile(env, profile_.record());
    return 1;
}

void BasicDomainTime::fini(IDD_ENV* env) { ddenv::cancelProfile(env, profile_.record()); }

void BasicDomainTime::lockWriter() {
    BackOff backOff;
    while (!tryLockWriter()) backOff.pause();
}

bool BasicDomainTime::tryLockWriter() {
    uint8_t free = 0;
    return writerLock_.load(std::memory_order_relaxed) == 0 &&
           writerLock_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void BasicDomainTime::publish(const DOMAIN_REF_DATA& refData) {
    uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    std::atomic<uint64_t>* copy = copy_[(sequence + 1) & 1];
    for (unsigned i = 0; i < 2; i++) {
        uint64_t half;
        memcpy(&half, &refData.word[2 * i], sizeof half);
        copy[i].store(half, std::memory_order_release);
    }
    sequence_.store(sequence + 1, std::memory_order_release);
}

int BasicDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time) { return queryAs<BasicDomainTime>(env, time); }

void BasicDomainTime::writeBack(const DOMAIN_REF_DATA& refData, uint32_t sequence) {
    bool written = false;
    if (tryLockWriter()) {
        if (sequence_.load(std::memory_order_relaxed) == sequence) {
            publish(refData);
            written = true;
        }
        unlockWriter();
    }
    if (!written) profile_.add(1);
}

// ---- StreamDomainTime ------------------------------------------------------------------

void StreamDomainTime::initRefData(IDD_ENV* env, DOMAIN_REF_DATA* refData) {
    Ref ref = {};
    ref.positionUS = 0;
    ref.lastClockUS = ddenv::getClockUS(env);
    ref.running = 0;
    setRef(refData, ref);
}

void StreamDomainTime::advance(Ref& ref, uint32_t now) {
    if (!ref.running) return;
    ref.positionUS += (int32_t)(now - ref.lastClockUS);
    ref.lastClockUS = now;
}

int StreamDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time) { return queryAs<StreamDomainTime>(env, time); }

int StreamDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) {
    Ref ref = refAs<Ref>(*refData);
    uint32_t now = ddenv::getClockUS(env);
    time->domainUS = now;
    time->clockUS = now;
    int32_t step = (int32_t)(now - ref.lastClockUS);
    advance(ref, now);
    // The position is linear in the clock: carrying it forward changes no
    // answer, it only keeps the step within 32 bits.
    if (ref.running && (step >= kCarryForwardUS || step <= -kCarryForwardUS)) setRef(refData, ref);
    time->streamUS = (uint64_t)ref.positionUS;
    return 1;
}

void StreamDomainTime::enableStream(uint32_t clockUS) {
    update<Ref>([&](Ref& ref) {
        advance(ref, clockUS);
        ref.lastClockUS = clockUS;
        ref.running = 1;
    });
}

void StreamDomainTime::disableStream(uint32_t clockUS) {
    update<Ref>([&](Ref& ref) {
        advance(ref, clockUS);
        ref.lastClockUS = clockUS;
        ref.running = 0;
    });
}

void StreamDomainTime::seekStreamMS(IDD_ENV* env, uint32_t ms) {
    update<Ref>([&](Ref& ref) {
        advance(ref, ddenv::getClockUS(env));
        ref.positionUS = (int64_t)(uint64_t)(uint32_t)(ms * 1000u);
    });
}

// ---- ExternalDomainTime ----------------------------------------------------------------

void ExternalDomainTime::initRefData(IDD_ENV*, DOMAIN_REF_DATA* refData) { setRef(refData, Ref{}); }

bool ExternalDomainTime::advance(Ref& ref, uint32_t now) {
    int32_t diff = (int32_t)(now - ref.lastClockUS);
    if (diff <= 0) return false;
    // 98 µs per 100 µs of clock; the fraction carries over in the remainder,
    // so that one step of a+b answers what steps a and b do.
    uint32_t sum = (uint32_t)diff + ref.remainder;
    ref.lastClockUS = now;
    ref.domainUS += (uint32_t)diff - 2u * (sum / 100u);
    ref.remainder = sum % 100u;
    return diff >= kCarryForwardUS;
}

int ExternalDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time) { return queryAs<ExternalDomainTime>(env, time); }

int ExternalDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) {
    Ref ref = refAs<Ref>(*refData);
    uint32_t now = ddenv::getClockUS(env);
    time->clockUS = now;
    // Carrying forward changes no answer; a long step is carried so that it
    // stays within 32 bits.
    if (advance(ref, now)) setRef(refData, ref);
    time->domainUS = ref.domainUS;
    time->streamUS = ref.domainUS;
    return ref.valid ? 1 : -1;
}

void ExternalDomainTime::invalidate() {
    update<Ref>([](Ref& ref) { ref.valid = 0; });
}

void ExternalDomainTime::updateDomainTimeUS(IDD_ENV* env, uint32_t timeUS) {
    update<Ref>([&](Ref& ref) {
        uint32_t now = ddenv::getClockUS(env);
        advance(ref, now);  // the domain time as a query answers it now
        if (ref.valid && timeAfter(ref.domainUS, timeUS)) {
            // The sender is behind: stand still until the clock has made up
            // the difference. In 64 bits: 100 times a lag of 43 s or more
            // does not fit 32; a hold is kept within half the clock's range
            // so that the wrapping comparison still sees it ahead.
            uint64_t hold = (100ull * (uint32_t)(ref.domainUS - timeUS)) / 98u;
            if (hold > 0x7FFFFFFFull) hold = 0x7FFFFFFFull;
            ref.lastClockUS = now + (uint32_t)hold;
        } else {
            ref.domainUS = timeUS;
            ref.lastClockUS = now;
        }
        ref.valid = 1;
        ref.remainder = 0;
    });
}
