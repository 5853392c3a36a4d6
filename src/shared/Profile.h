// Profiles: small statistics counters that an object updates on its hot path
// and that the manager's profile thread prints and resets once a second.
//
// An owner registers the embedded record with ddenv::engageProfile and must
// withdraw it (ddenv::cancelProfile) before the profile is destroyed.
//
// Who reads and who writes: the values are written by any number of owner
// threads (add / update, compare-and-swap only) and read by one dumping
// thread at a time (the profile thread, or readAndReset), which exchanges
// them with their empty state. A value recorded during the exchange simply
// lands in the next dump. The values publish no other data, so every access
// is relaxed; the read-modify-write operations alone keep totals exact.
// Label and record are set up before the profile is engaged and are not
// changed while it is listed.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/console.h"
#include "platform/ddenv.h"

class Profile {
public:
    explicit Profile(const char* label = nullptr);
    virtual ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    // The label is not copied; null stands for the empty text.
    virtual void setLabel(const char* label);
    // Returns the values to their empty state.
    virtual void reset();
    // Prints the values into buffer (size bytes, terminator included) and
    // resets them. Returns the number of characters stored, without the
    // terminator: 0 when nothing was printed, at most size - 1 (the text is
    // cut to fit). The values are reset even when nothing fits.
    virtual int dumpAndReset(char* buffer, unsigned size);

    IDD_ENV_PROFILE* record() { return &holder_.record; }
    const char* label() const { return label_; }
    // The profile that holds record (a record of a Profile object only).
    static Profile* fromRecord(IDD_ENV_PROFILE* record);

protected:
    // snprintf into buffer with the return value of dumpAndReset.
    static int printTo(char* buffer, unsigned size, const char* format, ...) TSR_PRINTF(3, 4);

private:
    // The record comes first, so a record pointer converts back to the holder.
    struct RecordHolder {
        IDD_ENV_PROFILE record;
        Profile* owner;
    };
    static int prf_dumpAndReset(IDD_ENV_PROFILE* record, char* buffer, unsigned size);

    RecordHolder holder_;
    const char* label_;
};

// Counts events; saturates at 0xFFFFFFFF. Prints "label(count)".
class CountProfile : public Profile {
public:
    explicit CountProfile(const char* label = nullptr) : Profile(label), count_(0) {}

    void add(uint32_t n);
    void readAndReset(unsigned& count) { count = count_.exchange(0, std::memory_order_relaxed); }
    void reset() override { count_.store(0, std::memory_order_relaxed); }
    int dumpAndReset(char* buffer, unsigned size) override;

private:
    std::atomic<uint32_t> count_;
};

// Keeps the smallest and the largest value seen. Prints "label(min/max)".
class MinMaxProfile : public Profile {
public:
    static constexpr int32_t EMPTY_MIN = INT32_MAX;
    static constexpr int32_t EMPTY_MAX = INT32_MIN;

    explicit MinMaxProfile(const char* label = nullptr) : Profile(label), min_(EMPTY_MIN), max_(EMPTY_MAX) {}

    void update(int32_t value);
    // The extremes as taken; both empty (EMPTY_MIN / EMPTY_MAX) when nothing was seen.
    void readAndReset(int& min, int& max);
    void reset() override;
    int dumpAndReset(char* buffer, unsigned size) override;

private:
    std::atomic<int32_t> min_;
    std::atomic<int32_t> max_;
};
