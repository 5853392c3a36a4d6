/*
 * Builds the driver's object tree from the top down. The driver table leads to sis_createEntity,
 * which makes the SysInletDriver; its newFeed makes a PCMFeed, and the newTrunk and newJack
 * factories add the levels below. Each object is constructed with its parent, and the capture work
 * lies in PCMFeed alone.
 */
#include "srcSysInlet/SysInletDriver.h"

#include <cstring>

#include "platform/memsan.h"
#include "srcSysInlet/PCMFeed.h"

// ---- driver ------------------------------------------------------------------------------

SysInletDriver::SysInletDriver(IDD_SETUP_PARAM* setup) : TapSourceDriver(setup) {
    logIdent_.setString("SysInletDriver<%s>", drvtree::identName(setup));
}

SourceFeed* SysInletDriver::newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "SysInletDriver~newFeed");
    // The style is checked before anything is allocated, so a refused setup leaves nothing to
    // free.
    if (!drvtree::checkStyle(tp, setup, "PCM", false)) return nullptr;
    return drvtree::allocated(tp, "Feed", MEM_NEW(PCMFeed, "PCMFeed", this, setup));
}

namespace {

// The clock domain passed in is ignored, because a PCMFeed brings its own.
IDDHND_SOURCE_ENTITY sis_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN*, IDD_SETUP_PARAM* setup) {
    return src_createEntityOf<SysInletDriver>(env, "SysInletDriver", setup);
}
const char* sis_getDriverID() { return "SysInlet"; }

}  // namespace

IDD_SOURCE_DRIVER systemInlet_driver = src_driverTable(sis_getDriverID, sis_createEntity);

// ---- feed, trunk, jack ---------------------------------------------------------------------

SysInletFeed::SysInletFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup) : TapSourceFeed(driver, setup) {}

// PCMFeed inherits this factory, so a new feed style derived from SysInletFeed gets the same
// trunks and jacks without code of its own.
SourceTrunk* SysInletFeed::newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "SysInletFeed~newTrunk", "Trunk",
                              MEM_NEW(SysInletTrunk, "SysInletTrunk", this, setup));
}

SysInletTrunk::SysInletTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : TapSourceTrunk(feed, setup) {
    logIdent_.setString("SysInletTrunk<%s>", drvtree::identName(setup));
}

SourceJack* SysInletTrunk::newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "SysInletTrunk~newJack", "Jack",
                              MEM_NEW(SysInletJack, "SysInletJack", this, patch, setup));
}

SysInletJack::SysInletJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : TapSourceJack(trunk, patch, setup) {
    logIdent_.setString("SysInletJack<%s>", drvtree::identName(setup));
}
