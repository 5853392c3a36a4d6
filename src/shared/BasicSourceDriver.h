// Basic layer of the source drivers: buffer accounting and statistics for
// feeds, on top of the generic tree of SourceDriver.h. Concrete drivers
// derive their feeds, trunks and jacks from these classes.
#pragma once

#include <cstdint>

#include "shared/SourceDriver.h"
#include "shared/TaxiSource.h"

// ---- feed -------------------------------------------------------------------------

// Parameter "rla-stats" chooses where statistics go:
//   o#N   object ID N (1 to 0x7FFF)
//   s#N   host receiver N | 0x8000 (N from 0 to 0x3FFF)
// N is a C integer literal (decimal, 0x hexadecimal, 0 octal). Without the
// parameter statistics are off.
class BasicSourceFeed : public SourceFeed {
public:
    BasicSourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);

    // The base init, then "rla-stats". 0 or -1.
    int init(IDD_ENV* env) override;
    // Logs the feed's buffers in flight, then the base stop.
    void stop(IDD_ENV* env) override;

    // Posts a "stats" notification to the statistics target (nothing while
    // statistics are off). Times in microseconds; a negative sourceTimeUS
    // leaves the sourceTime member out.
    void postStats(IDD_ENV* env, const char* info, int64_t inputTimeUS, int64_t sourceTimeUS, int64_t headTimeUS);

    uint16_t statsTarget() const { return statsTarget_; }
    TaxiSource& taxiSource() { return taxiSource_; }

private:
    uint16_t statsTarget_;
    TaxiSource taxiSource_;
};

// ---- trunk and jack ----------------------------------------------------------------

class BasicSourceTrunk : public SourceTrunk {
public:
    BasicSourceTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : SourceTrunk(feed, setup) {}
};

class BasicSourceJack : public SourceJack {
public:
    BasicSourceJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) : SourceJack(trunk, patch, setup) {}
};
