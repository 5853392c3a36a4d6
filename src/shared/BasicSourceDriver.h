// Hooks of the basic source layer (on top of those of SourceDriver.h):
//   BasicSourceDriver  must: beginTransition_sync, passTransition_sync,
//                            finishTransition_sync (Transitionable): the
//                            transport change, run by the last thread that
//                            leaves the driver's state synchronizer
//   BasicSourceFeed    may:  init, stop (call the base)
//   BasicSourceTrunk, BasicSourceJack: no hooks of their own.
// Feeds call postStats and count their buffers on taxiSource() from their
// worker threads.
//
// Basic layer of the source drivers, on top of the generic tree of
// SourceDriver.h: the driver follows the transport through a state
// synchronizer, feeds count their buffers and post statistics. Concrete
// drivers derive from these classes.
#pragma once

#include <cstdint>

#include "shared/SourceDriver.h"
#include "shared/StateSynchronizer.h"
#include "shared/TaxiSource.h"

// ---- driver -------------------------------------------------------------------------

// Transport changes go through the driver's state synchronizer: the host's
// request runs the transition steps at once when no worker thread is inside
// the driver, else the last worker to leave runs them (answer 2 meanwhile).
// The concrete driver implements the three steps and lets its worker
// threads enter and leave stateSync() around their work.
class BasicSourceDriver : public SourceDriver, public Transitionable {
public:
    explicit BasicSourceDriver(IDD_SETUP_PARAM* setup);

    // The synchronizer's answer: the new state, 2 while pending, 0 refused.
    uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override;

    StateSynchronizer& stateSync() { return stateSync_; }

private:
    StateSynchronizer stateSync_;
};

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

// They add nothing to the generic trunk and jack and take over its constructors.
class BasicSourceTrunk : public SourceTrunk {
public:
    using SourceTrunk::SourceTrunk;
};

class BasicSourceJack : public SourceJack {
public:
    using SourceJack::SourceJack;
};
