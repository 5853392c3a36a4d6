/*
 * Checks stream and external domain times in exact microseconds, then under concurrent access. The
 * fixture installs a manager with a settable clock, and a wrapper initialises one domain time and
 * sends queries through its clock domain's function table, so a query runs from the table to the
 * domain time, which works from the manager's clock. Tests set the clock before they query, since
 * answers depend on the time passed since an earlier reading. A query can also write its advanced
 * state back, so it may change what the next one starts from. The last tests let several reader
 * threads query one domain time while a writer keeps changing it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"
#include "support/TestSupport.h"

namespace {

// A manager whose clock only moves when the test moves it.
class FakeClockManager : public StreamManager {
public:
    explicit FakeClockManager(unsigned config) : StreamManager(config) {}
    // The clock is atomic because reader threads query it while a writer may be advancing it.
    uint32_t getClockUS(IDD_ENV*) override { return now_.load(std::memory_order_seq_cst); }
    void setClock(uint32_t us) { now_.store(us, std::memory_order_seq_cst); }
    // fetch_add returns the value before the addition, so us is added again to hand back the new
    // clock reading.
    uint32_t advanceClock(uint32_t us) { return now_.fetch_add(us, std::memory_order_seq_cst) + us; }

private:
    std::atomic<uint32_t> now_{0x10000000u};
};

class DomainTimeTest : public ManagerTest {
protected:
    void SetUp() override {
        // Calls the base of ManagerTest directly, skipping ManagerTest::SetUp, so that the manager
        // installed here is the one with the settable clock.
        LeakCheckedTest::SetUp();
        clock_ = MEM_NEW(FakeClockManager, "FakeClockManager", config_);
        mgr_ = clock_;
        ASSERT_NE(clock_, nullptr);
        ASSERT_GE(clock_->init(), 0);
    }
    // mgr_ is destroyed by ManagerTest::TearDown.

    void setClock(uint32_t us) { clock_->setClock(us); }

    // The same object as mgr_, kept under its own type to reach setClock() and advanceClock(). It
    // does not own the manager and must not be deleted through this pointer.
    FakeClockManager* clock_ = nullptr;
};

// A domain time initialised for one environment, with its clock domain;
// queries go through the clock domain's function table.
template <typename T>
class Domain {
public:
    explicit Domain(IDD_ENV* env) : env_(env), domain_(time_) { EXPECT_EQ(time_.init(env), 1); }
    ~Domain() { time_.fini(env_); }
    T* operator->() { return &time_; }
    ClockDomain& domain() { return domain_; }
    int query(IDD_TIME_US* t, IDD_ENV* env = nullptr) {
        IDD_CLOCK_DOMAIN* d = domain_.iface();
        return d->funcs->getTimeUS(d, env ? env : env_, t);
    }
    // streamUS of a query that must succeed.
    uint64_t streamUS() {
        IDD_TIME_US t;
        EXPECT_EQ(query(&t), 1);
        return t.streamUS;
    }

private:
    IDD_ENV* env_;
    // Must stay declared before domain_, which is constructed from a reference to it and is
    // destroyed first.
    T time_;
    ClockDomain domain_;
};

// Reference data: one counter that every query reports and advances. A query
// may ask its domain time for the time once more while it is computing.
class CountingDomainTime : public BasicDomainTime {
public:
    using BasicDomainTime::getTimeUS;
    bool nestNextQuery = false;
    uint64_t nestedAnswer = 0;

protected:
    void initRefData(IDD_ENV*, DOMAIN_REF_DATA* refData) override { refData->word[0] = 0; }
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) override {
        // The counter is advanced in the copy handed to this query, before the nested query runs.
        // The nested answer therefore shows whether an unfinished change is visible to others.
        time->streamUS = refData->word[0]++;
        if (nestNextQuery) {
            // Cleared before the inner call, which comes back into this same method and would
            // otherwise recurse without end.
            nestNextQuery = false;
            IDD_TIME_US inner;
            getTimeUS(env, &inner);
            nestedAnswer = inner.streamUS;
        }
        return 1;
    }
};

}  // namespace

// ---- clock domain -------------------------------------------------------------------------

TEST_F(DomainTimeTest, ClockDomainCountsReferences) {
    Domain<StreamDomainTime> d(env());
    IDD_CLOCK_DOMAIN* cd = d.domain().iface();
    EXPECT_EQ(cd->funcs->getIFVersion(cd), 0x100);
    EXPECT_EQ(d.domain().getRefCount(), 0u);
    EXPECT_EQ(cd->funcs->incRefCount(cd, env()), 0);
    EXPECT_EQ(cd->funcs->incRefCount(cd, env()), 0);
    EXPECT_EQ(d.domain().getRefCount(), 2u);
    // decRefCount returns the count from before the decrement, hence 2 and then 1, while
    // incRefCount returns 0 on success.
    EXPECT_EQ(cd->funcs->decRefCount(cd, env()), 2u);
    EXPECT_EQ(cd->funcs->decRefCount(cd, env()), 1u);
    EXPECT_EQ(d.domain().getRefCount(), 0u);
    EXPECT_EQ(takeFault(), "");
}

TEST_F(DomainTimeTest, ReferenceCountLimitsRaiseFaults) {
    struct Case {
        uint32_t count;
        bool increment;
        int64_t result;
        const char* frame;
        const char* message;
    } cases[] = {
        {0, false, 0, "ClockDomain~decRefCount", "Clock domain ref count mismatch"},
        {0xFFFFFFFFu, true, -1, "ClockDomain~incRefCount", "Maximum clock domain ref count reached"},
    };
    Domain<StreamDomainTime> d(env());
    IDD_CLOCK_DOMAIN* cd = d.domain().iface();
    for (const Case& c : cases) {
        // The limits are set directly, since counting up to 0xFFFFFFFF would take four billion
        // calls. Results are compared in 64 bits, where the error value -1 stays distinct from an
        // unsigned 0xFFFFFFFF.
        cd->refCount = c.count;
        int64_t result = c.increment ? (int64_t)cd->funcs->incRefCount(cd, env())
                                     : (int64_t)cd->funcs->decRefCount(cd, env());
        EXPECT_EQ(result, c.result) << c.message;
        EXPECT_EQ(d.domain().getRefCount(), c.count) << "the count stays";
        std::string fault = takeFault();
        EXPECT_NE(fault.find(c.frame), std::string::npos) << fault;
        EXPECT_NE(fault.find(c.message), std::string::npos) << fault;
    }
    // The last case left the count at its maximum; the clock domain is destroyed with no
    // references.
    cd->refCount = 0;
}

// ---- the double copy --------------------------------------------------------------------------

TEST_F(DomainTimeTest, InitOpensTheFirstCopyAndFiniWithdrawsTheProfile) {
    StreamDomainTime t;
    EXPECT_EQ(t.getState(), 0x80000000u);
    EXPECT_EQ(t.profile().record()->backLink, nullptr);
    ASSERT_EQ(t.init(env()), 1);
    EXPECT_EQ(t.getState(), 0x00008000u) << "copy B written and open";
    EXPECT_NE(t.profile().record()->backLink, nullptr) << "BDT engaged";
    EXPECT_STREQ(t.profile().label(), "BDT");
    t.enableStream(0);
    // The state alternates between two values: init made the first write and enableStream the
    // second, which brings it back to where it started.
    EXPECT_EQ(t.getState(), 0x80000000u) << "every write flips";
    t.fini(env());
    EXPECT_EQ(t.profile().record()->backLink, nullptr);
}

TEST_F(DomainTimeTest, QueriesCarryTheirResultForwardAndCountContention) {
    Domain<CountingDomainTime> d(env());
    EXPECT_EQ(d.streamUS(), 0u);
    EXPECT_EQ(d.streamUS(), 1u) << "the first query wrote its advanced copy back";
    d->nestNextQuery = true;
    // The outer query reads 2 and advances its own copy to 3. The nested one still finds 2 in the
    // open copy, cannot take the writer role and is counted as contended. The outer write-back
    // then leaves 3 for the next query.
    EXPECT_EQ(d.streamUS(), 2u);
    EXPECT_EQ(d->nestedAnswer, 2u) << "a query during a write-back reads the open copy";
    EXPECT_EQ(d.streamUS(), 3u) << "only the holder of the writer role wrote back";
    unsigned contended = 0;
    d->profile().readAndReset(contended);
    EXPECT_EQ(contended, 1u);
}

// ---- stream clock ------------------------------------------------------------------------------

TEST_F(DomainTimeTest, StreamClockRunsFromTheEnableTime) {
    const uint32_t t0 = 0x10002000u;
    Domain<StreamDomainTime> d(env());
    EXPECT_EQ(d.streamUS(), 0u) << "starts stopped at 0";
    // The start time comes from the caller, not from the clock, which still stands at 0x10000000
    // here. Only streamUS counts from it; domainUS and clockUS report the clock itself.
    d->enableStream(t0);
    setClock(t0 + 5000);
    IDD_TIME_US t;
    ASSERT_EQ(d.query(&t), 1);
    EXPECT_EQ(t.streamUS, 5000u);
    EXPECT_EQ(t.domainUS, t0 + 5000);
    EXPECT_EQ(t.clockUS, t0 + 5000);
}

TEST_F(DomainTimeTest, StreamClockFreezesWhenDisabledAndResumesFromThere) {
    const uint32_t t0 = 0x10002000u, t1 = t0 + 3000, t2 = t0 + 100000;
    Domain<StreamDomainTime> d(env());
    d->enableStream(t0);
    setClock(t0 + 2000);
    EXPECT_EQ(d.streamUS(), 2000u);
    d->disableStream(t1);
    for (uint32_t at : {t1, t1 + 1, t1 + 50000, t2}) {
        setClock(at);
        EXPECT_EQ(d.streamUS(), 3000u) << "at t1 + " << at - t1;
    }
    d->enableStream(t2);
    setClock(t2 + 250);
    // 3000 µs ran before the stop and 250 after the restart. The 97000 µs between t1 and t2 are
    // not counted.
    EXPECT_EQ(d.streamUS(), 3250u);
}

TEST_F(DomainTimeTest, StreamClockRunsAcrossTheClockWrap) {
    setClock(0xFFFFF000u);
    Domain<StreamDomainTime> d(env());
    d->enableStream(0xFFFFF000u);
    setClock(0x800);
    // 0x1000 µs up to the wrap and 0x800 after it. The unsigned 32-bit difference gives this sum
    // without special handling.
    EXPECT_EQ(d.streamUS(), 0x1800u);
}

// Milliseconds times 1000 are kept in 32 bits: 4294967 still fits, while 4294968 gives 4294968000
// - 4294967296 = 704.
TEST_F(DomainTimeTest, SeekSetsThePositionModulo2To32) {
    struct Case {
        uint32_t ms;
        bool running;
        uint64_t streamUS;
    } cases[] = {
        {1500, false, 1500000},
        {0, false, 0},
        {4294967, false, 4294967000u},
        {4294968, false, 704},
        {0xFFFFFFFFu, false, 4294966296u},
        // A running clock keeps its last reading: 200 µs have passed since.
        {1500, true, 1500200},
        {4294968, true, 904},
    };
    const uint32_t c = 0x10002000u;
    for (const Case& k : cases) {
        setClock(c);
        Domain<StreamDomainTime> d(env());
        if (k.running) {
            d->enableStream(c);
            setClock(c + 100);
            // The answer is not needed; the query moves the clock's last reading to c + 100, from
            // which the 200 µs up to c + 300 are counted.
            d.streamUS();
        }
        d->seekStreamMS(env(), k.ms);
        setClock(c + 300);
        EXPECT_EQ(d.streamUS(), k.streamUS) << k.ms << (k.running ? " running" : " stopped");
    }
}

// ---- external clock ----------------------------------------------------------------------------

TEST_F(DomainTimeTest, ExternalClockIsInvalidUntilTheFirstUpdate) {
    const uint32_t c = 0x10002000u;
    setClock(c);
    Domain<ExternalDomainTime> d(env());
    IDD_TIME_US t;
    EXPECT_EQ(d.query(&t), -1);
    d->updateDomainTimeUS(env(), 1000000);
    setClock(c + 10000);
    ASSERT_EQ(d.query(&t), 1);
    // Between updates the external clock runs at 98 %, so 10000 µs add 9800 to the timestamp of
    // the update.
    EXPECT_EQ(t.streamUS, 1009800u);
    EXPECT_EQ(t.domainUS, 1009800u);
    EXPECT_EQ(t.clockUS, c + 10000);
}

TEST_F(DomainTimeTest, ExternalClockRateDoesNotDependOnQueryCadence) {
    const uint32_t c = 0x10002000u;
    // The first step leaves no query in between and serves as the reference. The short and uneven
    // ones would lose time if each query dropped the fraction of 98 % it could not pay out: a
    // single microsecond is worth only 0.98.
    for (uint32_t step : {10000u, 1u, 7u, 99u, 100u, 101u, 333u, 4999u}) {
        setClock(c);
        Domain<ExternalDomainTime> d(env());
        d->updateDomainTimeUS(env(), 1000000);
        for (uint32_t at = step; at < 10000; at += step) {
            setClock(c + at);
            d.streamUS();
        }
        setClock(c + 10000);
        EXPECT_EQ(d.streamUS(), 1009800u) << "queried every " << step << " µs";
    }
}

TEST_F(DomainTimeTest, ExternalClockHoldsWhileTheSenderIsBehind) {
    const uint32_t c = 0x10002000u;
    setClock(c);
    Domain<ExternalDomainTime> d(env());
    d->updateDomainTimeUS(env(), 1000000);
    setClock(c + 10000);
    ASSERT_EQ(d.streamUS(), 1009800u);
    // The sender now lies 980 µs behind the time already given out. At 98 % it needs 1000 µs to
    // catch up, so the answer stands until clock + 11000, and 100 µs later it has gained 98.
    d->updateDomainTimeUS(env(), 1009800 - 980);
    struct Point {
        uint32_t clockOffset;
        uint64_t streamUS;
    } points[] = {{10000, 1009800}, {10500, 1009800}, {11000, 1009800}, {11100, 1009898}};
    for (const Point& p : points) {
        setClock(c + p.clockOffset);
        EXPECT_EQ(d.streamUS(), p.streamUS) << "clock + " << p.clockOffset;
    }
}

TEST_F(DomainTimeTest, ExternalClockHoldsForASenderMinutesBehind) {
    // 100 times a lag of 43 s no longer fits 32 bits; the hold must still
    // be the whole lag at 98 %, and one past half the clock's range is cut
    // to what the wrapping comparison can see.
    struct Case {
        uint32_t lagUS;
        uint32_t heldUntilUS;
    } cases[] = {{60000000u, 61224489u}, {0x7FFFFFF0u, 0x7FFFFFFFu}};
    // 60000000 / 0.98 gives 61224489 µs of hold. For the second lag the quotient would pass
    // 0x7FFFFFFF, so the hold ends there. In both cases time goes on from the held value, not from
    // the sender's.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lagUS);
        const uint32_t c = 0x10002000u;
        setClock(c);
        Domain<ExternalDomainTime> d(env());
        const uint32_t t0 = 0x90000000u;
        d->updateDomainTimeUS(env(), t0);
        d->updateDomainTimeUS(env(), t0 - k.lagUS);
        for (uint32_t at : {1000000u, 30000000u, k.heldUntilUS - 1000u}) {
            setClock(c + at);
            EXPECT_EQ(d.streamUS(), t0) << "clock + " << at;
        }
        setClock(c + k.heldUntilUS + 100);
        EXPECT_EQ(d.streamUS(), t0 + 98u);
    }
}

TEST_F(DomainTimeTest, ExternalClockInvalidatedTakesTheNextUpdateAsItIs) {
    const uint32_t c = 0x10002000u;
    setClock(c);
    Domain<ExternalDomainTime> d(env());
    d->updateDomainTimeUS(env(), 1000000);
    d->invalidate();
    IDD_TIME_US t;
    EXPECT_EQ(d.query(&t), -1);
    // This timestamp is earlier than the last valid one, which would cause a hold if the clock
    // were still valid.
    d->updateDomainTimeUS(env(), 500000);
    EXPECT_EQ(d.streamUS(), 500000u) << "an invalid clock does not hold for an earlier timestamp";
}

TEST_F(DomainTimeTest, ExternalClockWrapsIn32Bits) {
    const uint32_t c = 0x10002000u;
    setClock(c);
    Domain<ExternalDomainTime> d(env());
    d->updateDomainTimeUS(env(), 0xFFFFFF00u);
    setClock(c + 1000);
    IDD_TIME_US t;
    ASSERT_EQ(d.query(&t), 1);
    // 256 µs lead up to the wrap and 724 follow it. No carry reaches the upper half of the 64-bit
    // streamUS.
    EXPECT_EQ(t.domainUS, 724u);  // 0xFFFFFF00 + 980
    EXPECT_EQ(t.streamUS, 724u) << "zero-extended";
}

// ---- readers against a writer ------------------------------------------------------------------

namespace {

// Runs reader threads that call check() over and over while the writer
// repeats round(), until each reader has answered `answers` times since the
// writer began (or, on a busy machine, a few hundred times within 300 ms).
void readWhileWriting(unsigned readers, unsigned answers, const std::function<void()>& round,
                      const std::function<void()>& check) {
    std::atomic<bool> done{false};
    std::vector<std::atomic<unsigned>> progress(readers);
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; r++) {
        progress[r].store(0, std::memory_order_relaxed);
        // The reader's index is captured by value because the loop changes it. The rest is
        // captured by reference, which holds because every thread is joined before the function
        // returns. check() runs in several threads at once and must allow for that.
        threads.emplace_back([&, r] {
            for (unsigned n = 1; !done.load(std::memory_order_acquire); n++) {
                check();
                progress[r].store(n, std::memory_order_relaxed);
            }
        });
    }
    // Waits until each reader has answered once, then notes its count, so that only answers given
    // alongside the writer are measured.
    std::vector<unsigned> from(readers);
    for (unsigned r = 0; r < readers; r++) {
        while (progress[r].load(std::memory_order_relaxed) == 0) threadYield();
        from[r] = progress[r].load(std::memory_order_relaxed);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // The slowest reader decides. Time running out ends the loop only once that reader has 300
    // answers: with 250 after 400 ms the writer goes on, with 300 it stops.
    auto behind = [&] {
        unsigned least = answers;
        for (unsigned r = 0; r < readers; r++)
            least = std::min(least, progress[r].load(std::memory_order_relaxed) - from[r]);
        return least < answers && (least < 300 || std::chrono::steady_clock::now() < end);
    };
    do round();
    while (behind());
    done.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
}

}  // namespace

class DomainTimeConcurrency : public DomainTimeTest {};

TEST_F(DomainTimeConcurrency, StreamAnswersComeFromOneCompleteCopy) {
    // The clock stands at F. Cycle k enables at F - k * D and disables at F,
    // so every complete copy answers D times a triangular number; a copy
    // mixed from two writes (position words of one, clock reading or running
    // flag of another) does not.
    const uint32_t F = 0x90000000u;
    const uint64_t D = 1000003;
    const unsigned K = 1000;
    std::vector<uint64_t> legal;
    // After cycles 1 to k the position is D * (1 + ... + k), so 1000003, 3000009, 6000018 and so
    // on. The largest is about 5 * 10^11, which needs both halves of the 64-bit position. The list
    // is built in ascending order, as binary_search requires.
    for (uint64_t k = 0; k <= K; k++) legal.push_back(D * k * (k + 1) / 2);

    setClock(F);
    Domain<StreamDomainTime> d(env());
    std::atomic<unsigned> bad{0};
    readWhileWriting(
        3, 10000,
        [&, k = 0u]() mutable {
            for (unsigned i = 0; i < 50; i++) {
                // k lives on in the lambda from round to round. After K cycles the position goes
                // back to 0, which is a legal answer as well, so the sums never leave the list.
                if (++k > K) {
                    d->seekStreamMS(env(), 0);
                    k = 1;
                }
                d->enableStream(F - k * (uint32_t)D);
                d->disableStream(F);
            }
        },
        [&] {
            IDD_TIME_US t;
            bool ok = d.query(&t) == 1 && t.clockUS == F && t.domainUS == F &&
                      std::binary_search(legal.begin(), legal.end(), t.streamUS);
            // Only the first bad answer prints a failure, while the counter takes in all of them
            // for the final check.
            if (!ok && bad.fetch_add(1, std::memory_order_relaxed) == 0)
                ADD_FAILURE() << "torn answer " << t.streamUS;
        });
    EXPECT_EQ(bad.load(std::memory_order_relaxed), 0u);
}

TEST_F(DomainTimeConcurrency, ExternalAnswersComeFromOneCompleteCopy) {
    // The writer moves the clock by an odd step and sets the domain to it.
    // In every complete copy clock reading minus domain time is even and not
    // negative (the 98 % rate takes 2 µs at a time), so every answer trails
    // its clock reading by an even amount; domain and clock words from two
    // different writes trail by an odd amount half of the time.
    const uint32_t start = 0x10002000u, step = 37;
    setClock(start);
    Domain<ExternalDomainTime> d(env());
    d->updateDomainTimeUS(env(), start);
    std::atomic<unsigned> bad{0};
    readWhileWriting(
        3, 10000,
        [&] {
            // The domain time is set to the very reading the clock was moved to. A clock word from
            // one write later than its domain word trails by 37, which is odd; two writes apart
            // give 74, which goes unnoticed.
            for (unsigned i = 0; i < 100; i++) d->updateDomainTimeUS(env(), clock_->advanceClock(step));
        },
        [&] {
            IDD_TIME_US t;
            int rc = d.query(&t);
            // The signed view of the 32-bit difference makes a domain time ahead of its clock
            // reading show up as negative.
            int32_t trail = (int32_t)(t.clockUS - t.domainUS);
            bool ok = rc == 1 && trail >= 0 && trail % 2 == 0 && t.streamUS == t.domainUS;
            if (!ok && bad.fetch_add(1, std::memory_order_relaxed) == 0)
                ADD_FAILURE() << "torn answer: clock " << t.clockUS << " domain " << t.domainUS;
        });
    EXPECT_EQ(bad.load(std::memory_order_relaxed), 0u);
}
