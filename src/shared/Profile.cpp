/*
 * Implements statistics that are updated by compare-and-swap and emptied by exchange, so neither
 * side takes a lock. A dump arrives at the static prf_dumpAndReset with a bare record, which leads
 * back to its Profile and on to the virtual dumpAndReset. The overrides take the values first,
 * then either print them through printTo or, when nothing was recorded, leave an empty text
 * through the base version.
 */
#include "shared/Profile.h"

#include <cstdarg>
#include <cstdio>

#include "platform/textformat.h"

// ---- Profile --------------------------------------------------------------------

Profile::Profile(const char* label) : label_(label ? label : "") {
    holder_.record.next = nullptr;
    // The destructor takes a non-null backLink as the sign that the profile is still engaged.
    holder_.record.backLink = nullptr;
    holder_.record.prf_dumpAndReset = prf_dumpAndReset;
    holder_.owner = this;
}

Profile::~Profile() {
    // The profile thread would still call into this object.
    if (holder_.record.backLink) logError("Profile|dtor: Still engaged <%s>", label_);
}

void Profile::setLabel(const char* label) { label_ = label ? label : ""; }

void Profile::reset() {}

int Profile::dumpAndReset(char* buffer, unsigned size) {
    if (size > 0) buffer[0] = 0;
    return 0;
}

Profile* Profile::fromRecord(IDD_ENV_PROFILE* record) { return reinterpret_cast<RecordHolder*>(record)->owner; }

int Profile::prf_dumpAndReset(IDD_ENV_PROFILE* record, char* buffer, unsigned size) {
    return fromRecord(record)->dumpAndReset(buffer, size);
}

int Profile::printTo(char* buffer, unsigned size, const char* format, ...) {
    if (size == 0) return 0;
    va_list args;
    va_start(args, format);
    int n = textFormat(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    // A result of size or more means the text was cut: size 8 and n = 12 give 7.
    return (unsigned)n < size ? n : (int)(size - 1);
}

// ---- CountProfile -----------------------------------------------------------------

void CountProfile::add(uint32_t n) {
    uint32_t count = count_.load(std::memory_order_relaxed);
    uint32_t sum;
    do {
        // Comparing before adding avoids the wrap: 0xFFFFFFFE plus 5 stays at 0xFFFFFFFF. A failed
        // exchange reloads count, so the sum is worked out anew.
        sum = count > UINT32_MAX - n ? UINT32_MAX : count + n;
    } while (!count_.compare_exchange_weak(count, sum, std::memory_order_relaxed, std::memory_order_relaxed));
}

int CountProfile::dumpAndReset(char* buffer, unsigned size) {
    uint32_t count = count_.exchange(0, std::memory_order_relaxed);
    if (count == 0) return Profile::dumpAndReset(buffer, size);
    return printTo(buffer, size, "%s(%u)", label(), count);
}

// ---- MinMaxProfile ----------------------------------------------------------------

void MinMaxProfile::update(int32_t value) {
    // A failed exchange reloads min, and the loop ends once another thread has stored a value as
    // small.
    int32_t min = min_.load(std::memory_order_relaxed);
    while (value < min &&
           !min_.compare_exchange_weak(min, value, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
    int32_t max = max_.load(std::memory_order_relaxed);
    while (value > max &&
           !max_.compare_exchange_weak(max, value, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}

void MinMaxProfile::readAndReset(int& min, int& max) {
    // The two exchanges are separate steps, so an update can fall between them; dumpAndReset copes
    // with the halves.
    min = min_.exchange(EMPTY_MIN, std::memory_order_relaxed);
    max = max_.exchange(EMPTY_MAX, std::memory_order_relaxed);
}

void MinMaxProfile::reset() {
    min_.store(EMPTY_MIN, std::memory_order_relaxed);
    max_.store(EMPTY_MAX, std::memory_order_relaxed);
}

int MinMaxProfile::dumpAndReset(char* buffer, unsigned size) {
    int min, max;
    readAndReset(min, max);
    if (min == EMPTY_MIN && max == EMPTY_MAX) return Profile::dumpAndReset(buffer, size);
    // An update caught half-way has set only one of the two: print that value twice.
    if (min == EMPTY_MIN) min = max;
    if (max == EMPTY_MAX) max = min;
    // Halves of different updates can also leave min above max, so the pair is ordered: 9 and 3
    // print as 3/9.
    return printTo(buffer, size, "%s(%d/%d)", label(), min < max ? min : max, min < max ? max : min);
}
