#include "shared/DomainTime.h"

#include "platform/wraptime.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "copy words are plain 32-bit words");

// ---- BasicDomainTime: the double-copy scheme --------------------------------------

BasicDomainTime::BasicDomainTime() : profile_("BDT"), writerLock_(0), state_(CLOSED_B) {
    for (auto& copy : copy_)
        for (auto& word : copy) word.store(0, std::memory_order_relaxed);
}

int BasicDomainTime::init(IDD_ENV* env) {
    lockWriter();
    waitClosedCopyFree();
    DOMAIN_REF_DATA data = {};
    initRefData(env, &data);
    endUpdate(data);
    profile_.reset();
    ddenv::engageProfile(env, profile_.record());
    return 1;
}

void BasicDomainTime::fini(IDD_ENV* env) { ddenv::cancelProfile(env, profile_.record()); }

void BasicDomainTime::lockWriter() {
    BackOff backOff;
    for (;;) {
        uint8_t free = 0;
        if (writerLock_.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        backOff.pause();
    }
}

void BasicDomainTime::waitClosedCopyFree() {
    BackOff backOff;
    while (!closedCopyFree(state_.load(std::memory_order_seq_cst))) backOff.pause();
}

void BasicDomainTime::snapshot(DOMAIN_REF_DATA* refData) {
    BackOff backOff;
    uint32_t added;
    for (;;) {
        uint32_t state = state_.load(std::memory_order_seq_cst);
        if (!(state & CLOSED_A) && (state & READERS_MAX) < READERS_MAX) {
            added = 1;
        } else if (!(state & CLOSED_B) && ((state >> 16) & READERS_MAX) < READERS_MAX) {
            added = 0x10000;
        } else {
            backOff.pause();
            continue;
        }
        if (state_.compare_exchange_strong(state, state + added, std::memory_order_seq_cst,
                                           std::memory_order_seq_cst))
            break;
        backOff.pause();
    }

    const std::atomic<uint32_t>* copy = copy_[added == 1 ? 0 : 1];
    for (unsigned i = 0; i < 4; i++) refData->word[i] = copy[i].load(std::memory_order_seq_cst);

    backOff = BackOff();
    uint32_t state = state_.load(std::memory_order_seq_cst);
    while (!state_.compare_exchange_weak(state, state - added, std::memory_order_seq_cst, std::memory_order_seq_cst))
        backOff.pause();
}

void BasicDomainTime::storeClosedCopy(const DOMAIN_REF_DATA& refData) {
    uint32_t state = state_.load(std::memory_order_seq_cst);
    std::atomic<uint32_t>* copy = copy_[(state & CLOSED_A) ? 0 : 1];
    for (unsigned i = 0; i < 4; i++) copy[i].store(refData.word[i], std::memory_order_seq_cst);
}

void BasicDomainTime::flip() {
    BackOff backOff;
    uint32_t state = state_.load(std::memory_order_seq_cst);
    while (!state_.compare_exchange_weak(state, state ^ (CLOSED_A | CLOSED_B), std::memory_order_seq_cst,
                                         std::memory_order_seq_cst))
        backOff.pause();
}

void BasicDomainTime::beginUpdate(DOMAIN_REF_DATA* refData) {
    lockWriter();
    waitClosedCopyFree();
    snapshot(refData);
}

void BasicDomainTime::endUpdate(const DOMAIN_REF_DATA& refData) {
    storeClosedCopy(refData);
    flip();
    waitClosedCopyFree();
    unlockWriter();
}

int BasicDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time) {
    // Take the writer role only when it costs no wait; otherwise count the
    // contention and read like everyone else.
    bool writer = false;
    uint8_t free = 0;
    if (writerLock_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        writer = closedCopyFree(state_.load(std::memory_order_seq_cst));
        if (!writer) unlockWriter();
    }
    if (!writer) profile_.add(1);

    DOMAIN_REF_DATA data;
    snapshot(&data);
    int rc = getTimeUS(env, time, &data);

    // Carry what this query learned forward; the next writer waits for the
    // readers of the copy that closes here.
    if (writer) {
        storeClosedCopy(data);
        flip();
        unlockWriter();
    }
    return rc;
}

// ---- StreamDomainTime ------------------------------------------------------------------

void StreamDomainTime::initRefData(IDD_ENV* env, DOMAIN_REF_DATA* refData) {
    Ref ref = {};
    ref.positionUS = 0;
    ref.lastClockUS = ddenv::getClockUS(env);
    ref.running = 0;
    setRef(refData, ref);
}

int StreamDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) {
    Ref ref = refAs<Ref>(*refData);
    uint32_t now = ddenv::getClockUS(env);
    time->domainUS = now;
    time->clockUS = now;
    if (ref.running) {
        ref.positionUS += (int32_t)(now - ref.lastClockUS);
        ref.lastClockUS = now;
        setRef(refData, ref);
    }
    time->streamUS = (uint64_t)ref.positionUS;
    return 1;
}

void StreamDomainTime::enableStream(uint32_t clockUS) {
    update<Ref>([&](Ref& ref) {
        ref.lastClockUS = clockUS;
        ref.running = 1;
    });
}

void StreamDomainTime::disableStream(uint32_t clockUS) {
    update<Ref>([&](Ref& ref) {
        ref.positionUS += (int32_t)(clockUS - ref.lastClockUS);
        ref.lastClockUS = clockUS;
        ref.running = 0;
    });
}

void StreamDomainTime::seekStreamMS(uint32_t ms) {
    update<Ref>([&](Ref& ref) { ref.positionUS = (int64_t)(uint64_t)(uint32_t)(ms * 1000u); });
}

// ---- ExternalDomainTime ----------------------------------------------------------------

void ExternalDomainTime::initRefData(IDD_ENV*, DOMAIN_REF_DATA* refData) { setRef(refData, Ref{}); }

int ExternalDomainTime::getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) {
    Ref ref = refAs<Ref>(*refData);
    uint32_t now = ddenv::getClockUS(env);
    time->clockUS = now;
    int32_t diff = (int32_t)(now - ref.lastClockUS);
    if (diff > 0) {
        // 98 µs per 100 µs of clock; the fraction carries over in the remainder.
        uint32_t sum = (uint32_t)diff + ref.remainder;
        ref.lastClockUS = now;
        ref.domainUS += (uint32_t)diff - 2u * (sum / 100u);
        ref.remainder = sum % 100u;
        setRef(refData, ref);
    }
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
        if (ref.valid && timeAfter(ref.domainUS, timeUS)) {
            // The sender is behind: stand still until the clock has made up the difference.
            ref.lastClockUS = now + (100u * (ref.domainUS - timeUS)) / 98u;
        } else {
            ref.domainUS = timeUS;
            ref.lastClockUS = now;
        }
        ref.valid = 1;
        ref.remainder = 0;
    });
}
