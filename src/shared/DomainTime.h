// Domain time: the object behind a clock domain that computes its time.
//
// StreamDomainTime is a transport clock (runs, stops and seeks with the
// transport of a synchronised source group); ExternalDomainTime follows the
// timestamps of an outside sender and runs on at 98 % of the environment's
// clock between them. Both keep their reference data twice (BasicDomainTime)
// so that queries never lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/threads.h"
#include "shared/Profile.h"
#include "shared/iddTypes.h"

// Retry policy of the lock-free loops: the first three retries at once,
// then a yield of the processor before each further one.
class BackOff {
public:
    void pause() {
        if (++failures_ > 3) threadYield();
    }

private:
    unsigned failures_ = 0;
};

// Reference data of a domain time: four 32-bit words, layout per subclass.
struct alignas(8) DOMAIN_REF_DATA {
    uint32_t word[4];
};

class DomainTime {
public:
    virtual int init(IDD_ENV*) { return 1; }
    virtual void fini(IDD_ENV*) {}
    virtual ~DomainTime() {}
    // 1 with time filled, -1 when there is no valid time.
    virtual int getTimeUS(IDD_ENV* env, IDD_TIME_US* time) = 0;
};

// The double-copy scheme.
//
// Who reads and who writes: any number of threads read the reference data
// from the open copy without taking anything: they note the sequence word,
// read the copy and read the sequence word again, and start over when a
// write was published in between (the copy they read may then be the next
// write's). One writer at a time (holder of the one-byte writer lock: a
// writer operation, or a query that writes back what it computed) fills the
// closed copy, then advances the sequence word, which opens that copy and
// closes the other. A query writes back only when its computation changed
// the reference data and no write was published since its read; otherwise
// it leaves the write-back to the others and counts the contention.
//
// Memory order: the writer stores the copy's words with release and the
// sequence word with release; a reader loads the sequence word and then the
// words with acquire before it loads the sequence word again, so that a word
// from a later write is always seen with that write's sequence (the acquire
// loads are plain loads on x86). No read takes a lock or changes a shared word.
class BasicDomainTime : public DomainTime {
public:
    BasicDomainTime();
    // Writes the first reference data (initRefData) and engages the "BDT" profile.
    int init(IDD_ENV* env) override;
    // Withdraws the profile.
    void fini(IDD_ENV* env) override;
    ~BasicDomainTime() override {}
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time) override;

    // Counts the queries whose write-back gave way to another writer.
    CountProfile& profile() { return profile_; }
    // Which copy is closed: 0x80000000 copy B (copy A open), 0x00008000 copy A.
    uint32_t getState() const {
        return (sequence_.load(std::memory_order_acquire) & 1) ? CLOSED_A : CLOSED_B;
    }

protected:
    virtual void initRefData(IDD_ENV* env, DOMAIN_REF_DATA* refData) = 0;
    // Computes the time from a private copy of the reference data; may
    // advance the copy (a changed copy is offered for write-back).
    virtual int getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) = 0;

    // The query of subclass D: computes with D's own getTimeUS(env, time,
    // refData), called directly (the base calls it virtually), on a snapshot of the open copy and offers a
    // changed copy for write-back.
    template <class D>
    int queryAs(IDD_ENV* env, IDD_TIME_US* time) {
        DOMAIN_REF_DATA data;
        uint64_t before[2];
        const uint32_t sequence = snapshot(&data, before);
        int rc;
        if constexpr (std::is_same<D, BasicDomainTime>::value)
            rc = getTimeUS(env, time, &data);
        else
            rc = static_cast<D*>(this)->D::getTimeUS(env, time, &data);
        uint64_t after[2];
        memcpy(after, &data, sizeof after);
        const uint64_t changed = (before[0] ^ after[0]) | (before[1] ^ after[1]);
        if (changed) writeBack(data, sequence);
        return rc;
    }

    // A writer operation: takes the writer role, lets change(T&) edit a copy
    // of the current reference data in the layout T, publishes it and gives
    // the role back.
    template <typename T, typename Change>
    void update(Change change) {
        lockWriter();
        DOMAIN_REF_DATA data;
        snapshot(&data);
        T ref = refAs<T>(data);
        change(ref);
        setRef(&data, ref);
        publish(data);
        unlockWriter();
    }

    // Moves reference data between the words and a subclass's layout.
    template <typename T>
    static T refAs(const DOMAIN_REF_DATA& data) {
        static_assert(sizeof(T) == sizeof(DOMAIN_REF_DATA), "reference data is 16 bytes");
        T t;
        memcpy(&t, &data, sizeof t);
        return t;
    }
    template <typename T>
    static void setRef(DOMAIN_REF_DATA* data, const T& t) {
        static_assert(sizeof(T) == sizeof(DOMAIN_REF_DATA), "reference data is 16 bytes");
        memcpy(data, &t, sizeof t);
    }

private:
    static constexpr uint32_t CLOSED_A = 0x00008000u;
    static constexpr uint32_t CLOSED_B = 0x80000000u;

    void lockWriter();
    bool tryLockWriter();
    void unlockWriter() { writerLock_.store(0, std::memory_order_release); }
    // Reads the open copy into refData and its two 64-bit halves into half;
    // answers the sequence it belongs to. Inline, and in halves written and
    // read whole, so that a query keeps them in registers or forwards them
    // from its own stores.
    uint32_t snapshot(DOMAIN_REF_DATA* refData, uint64_t* half) const {
        BackOff backOff;
        for (;;) {
            const uint32_t sequence = sequence_.load(std::memory_order_acquire);
            const std::atomic<uint64_t>* copy = copy_[sequence & 1];
            half[0] = copy[0].load(std::memory_order_acquire);
            half[1] = copy[1].load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == sequence) {
                memcpy(&refData->word[0], &half[0], 8);
                memcpy(&refData->word[2], &half[1], 8);
                return sequence;
            }
            backOff.pause();
        }
    }
    uint32_t snapshot(DOMAIN_REF_DATA* refData) const {
        uint64_t half[2];
        return snapshot(refData, half);
    }
    // Writer role held: fills the closed copy and opens it.
    void publish(const DOMAIN_REF_DATA& refData);
    // Publishes what a query computed from the copy of sequence, unless a
    // write came first or another writer holds the role (then counted).
    void writeBack(const DOMAIN_REF_DATA& refData, uint32_t sequence);

    CountProfile profile_;
    std::atomic<uint8_t> writerLock_;  // 0 free, 1 taken
    std::atomic<uint32_t> sequence_;   // writes published; copy (sequence & 1) is open
    std::atomic<uint64_t> copy_[2][2];  // copy A, copy B, in 64-bit halves
};

// Transport clock: position (µs) advancing with the environment's clock while running.
class StreamDomainTime : public BasicDomainTime {
    friend class BasicDomainTime;  // queryAs computes through getTimeUS(env, time, refData)

public:
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time) final;

    // Runs from clock time clockUS on; the position stays.
    void enableStream(uint32_t clockUS);
    // Freezes the position at its value for clock time clockUS.
    void disableStream(uint32_t clockUS);
    // Position = ms * 1000 (taken modulo 2^32) at the environment clock's
    // present time.
    void seekStreamMS(IDD_ENV* env, uint32_t ms);

protected:
    void initRefData(IDD_ENV* env, DOMAIN_REF_DATA* refData) override;
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) override;

private:
    struct Ref {
        int64_t positionUS;
        uint32_t lastClockUS;
        uint8_t running;
        uint8_t unused[3];
    };
    // Moves a running position to clock time now.
    static void advance(Ref& ref, uint32_t now);
};

// Clock that follows a sender's timestamps and runs at 98 % in between.
class ExternalDomainTime : public BasicDomainTime {
    friend class BasicDomainTime;  // queryAs computes through getTimeUS(env, time, refData)

public:
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time) final;

    // Queries answer -1 until the next updateDomainTimeUS.
    virtual void invalidate();
    // Sets the domain time to the sender timestamp timeUS; a timestamp behind
    // the domain time holds the domain still until the sender catches up.
    virtual void updateDomainTimeUS(IDD_ENV* env, uint32_t timeUS);

protected:
    void initRefData(IDD_ENV* env, DOMAIN_REF_DATA* refData) override;
    int getTimeUS(IDD_ENV* env, IDD_TIME_US* time, DOMAIN_REF_DATA* refData) override;

private:
    struct Ref {
        uint32_t domainUS;
        uint32_t lastClockUS;
        uint32_t remainder;  // 0 to 99: fraction of the 98 % rate carried over
        uint8_t valid;
        uint8_t unused[3];
    };
    // Moves the domain time to clock time now (nothing when now is not
    // later); true when the step was long enough to be carried forward.
    static bool advance(Ref& ref, uint32_t now);
};
