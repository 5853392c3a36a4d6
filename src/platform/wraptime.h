// Comparison of 32-bit microsecond times. Clock readings, timestamps and
// deadlines are unsigned 32-bit microseconds that wrap every 71.6 minutes:
// two of them are ordered only by the sign of their 32-bit difference, which
// is right as long as they lie within 35.8 minutes of each other. Never
// compare them with < or >, nor test an unsigned difference against a limit:
// a time a little in the past then looks 71 minutes away.
#pragma once

#include <cstdint>

// a - b as a signed span: positive when a is later than b.
inline int32_t timeDiff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

// a is strictly later than b.
inline bool timeAfter(uint32_t a, uint32_t b) { return timeDiff(a, b) > 0; }

// a is b or later.
inline bool timeReached(uint32_t a, uint32_t b) { return timeDiff(a, b) >= 0; }

// More than limitUS has passed from start to now; a start later than now
// (stamped by another thread a moment after now was read) counts as no time.
inline bool timeElapsed(uint32_t now, uint32_t start, uint32_t limitUS) {
    int32_t d = timeDiff(now, start);
    return d > 0 && (uint32_t)d > limitUS;
}

// Keeps a repeated complaint (a flood of bad or dropped packets) to one log
// line per interval: the first event is reported at once, later ones are
// counted and reported together once the interval since the last report has
// passed. One thread uses an instance.
class EventThrottle {
public:
    explicit EventThrottle(uint32_t intervalUS) : intervalUS_(intervalUS) {}

    // Counts one event at now. True when a line is due; *events is then the
    // number of events it stands for (this one included).
    bool count(uint32_t now, uint32_t* events) {
        pending_++;
        // A last report more than half the clock's range ago looks like a
        // future one: that is long enough to report again.
        int32_t since = timeDiff(now, lastUS_);
        if (reported_ && since >= 0 && (uint32_t)since < intervalUS_) return false;
        *events = pending_;
        pending_ = 0;
        lastUS_ = now;
        reported_ = true;
        return true;
    }

    // Called now and then (also when no event comes): true when events are
    // still unreported and the interval since the last report has passed.
    bool flush(uint32_t now, uint32_t* events) {
        if (!pending_ || timeDiff(now, lastUS_) < (int32_t)intervalUS_) return false;
        *events = pending_;
        pending_ = 0;
        lastUS_ = now;
        return true;
    }

private:
    uint32_t intervalUS_;
    uint32_t lastUS_ = 0;
    uint32_t pending_ = 0;
    bool reported_ = false;
};
