/*
 * Implements the shared part of a source driver: a tree of driver, feeds, trunks and jacks, and
 * the table rows that reach it through opaque handles. Rows turn a handle back into its object and
 * call a method there; create operations hand the concrete factory's result to createdChild with
 * the parent's link method. Teardown runs downwards through fini, which finishes children before
 * unlinking the object itself, and upwards through abandon, where the last child's going can
 * finish a waiting parent. The child lists and the engaged flag are shared state under the
 * driver's one graph lock.
 */
#include "shared/SourceDriver.h"

#include <cstring>

#include "platform/console.h"
#include "platform/memsan.h"

using namespace drvtree;

// ---- driver ---------------------------------------------------------------------

SourceDriver::SourceDriver(IDD_SETUP_PARAM* setup) : DriverRoot("SourceDriver", setup) {}

SourceDriver::~SourceDriver() { feeds_.checkFreed("SourceDriver", "feed"); }

int SourceDriver::init(IDD_ENV* env) { return initObject(env, "SourceDriver~init", this); }

int SourceDriver::deploy(IDD_ENV* env) { return deployRoot(env, "SourceDriver~deploy"); }

void SourceDriver::fini(IDD_ENV* env) { finiRoot(env, "SourceDriver~fini", this, feeds_); }

SourceFeed* SourceDriver::firstFeed() const { return feeds_.first(); }

// Newest first, unlike jacks, which join at the tail and so are walked in creation order.
void SourceDriver::linkinFeed(IDD_ENV*, SourceFeed* feed) { feeds_.linkAtHead(graphLock(), feed); }

void SourceDriver::linkoutFeed(IDD_ENV*, SourceFeed* feed) { feeds_.unlink(graphLock(), feed); }

SourceFeed* SourceDriver::createFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return createdChild(env, this, &SourceDriver::linkinFeed, newFeed(env, setup));
}

uint16_t SourceDriver::changeState(IDD_ENV*, uint32_t, uint16_t state) { return state; }

// ---- feed -------------------------------------------------------------------------

SourceFeed::SourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup)
    : DriverComponent("SourceFeed", setup), driver_(driver), engaged_(0) {}

SourceFeed::~SourceFeed() { trunks_.checkFreed("SourceFeed", "trunk"); }

int SourceFeed::start(IDD_ENV*) { return 0; }

void SourceFeed::stop(IDD_ENV*) {}

int SourceFeed::init(IDD_ENV* env) { return initObject(env, "SourceFeed~init", this); }

int SourceFeed::deploy(IDD_ENV* env) { return deployComponent(env, "SourceFeed~deploy"); }

void SourceFeed::fini(IDD_ENV* env) {
    finiSteps(env, "SourceFeed~fini", logIdent_, retain_, this, [&] {
        // Disengaging takes the exclusive lock, so threads walking the tree under the shared lock
        // have left, and later ones find the flag clear, before stop runs. A feed already disabled
        // answers false, and stop is not run twice.
        if (disengage()) stop(env);
        // Trunks go while the feed is still linked and intact: they reach the graph lock and their
        // own unlinking through feed_.
        trunks_.finishAll(env, driver_->graphLock());
        driver_->linkoutFeed(env, this);
    });
}

void SourceFeed::detach(IDD_ENV* env) { detachComponent(env, "SourceFeed~detach"); }

// The operand order matters: orphanCleanup, which may finish the feed, runs only after
// abandonComponent has answered true.
bool SourceFeed::abandon(IDD_ENV* env) { return abandonComponent(env, "SourceFeed~abandon") && orphanCleanup(env); }

// Also reached from a trunk that has just gone, through cleanupParent, so it tests inUse afresh: a
// feed with another trunk, or one whose retain word is not free, stays.
bool SourceFeed::orphanCleanup(IDD_ENV* env) {
    if (inUse()) return false;
    fini(env);
    return true;
}

bool SourceFeed::inUse() { return trunks_.listed(driver_->graphLock()) || !retain_.isFree(); }

SourceTrunk* SourceFeed::firstTrunk() const { return trunks_.first(); }

void SourceFeed::linkinTrunk(IDD_ENV*, SourceTrunk* trunk) { trunks_.linkAtHead(driver_->graphLock(), trunk); }

void SourceFeed::linkoutTrunk(IDD_ENV*, SourceTrunk* trunk) { trunks_.unlink(driver_->graphLock(), trunk); }

SourceTrunk* SourceFeed::createTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return createdChild(env, this, &SourceFeed::linkinTrunk, newTrunk(env, setup));
}

int SourceFeed::enable(IDD_ENV* env) {
    {
        // The shared lock ends with this block because engageFeed takes the same lock exclusively
        // to set the flag; holding it on would block that.
        RWLockShared hold(driver_->graphLock());
        if (engaged_) return 0;
    }
    // If start fails, engageFeed is skipped but stop still runs, so a stop override has to cope
    // with a start that got only part of the way.
    if (start(env) == 0 && driver_->engageFeed(env, this) == 0) return 0;
    stop(env);
    return -1;
}

void SourceFeed::disable(IDD_ENV* env) {
    if (disengage()) stop(env);
}

bool SourceFeed::disengage() {
    RWLockExclusive hold(driver_->graphLock());
    // Reading and clearing under one hold lets a single caller see true per engagement, which
    // keeps disable and fini from both running stop.
    bool wasEngaged = engaged_ != 0;
    engaged_ = 0;
    return wasEngaged;
}

// ---- trunk ------------------------------------------------------------------------

SourceTrunk::SourceTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup)
    : DriverComponent("SourceTrunk", setup), feed_(feed) {}

SourceTrunk::~SourceTrunk() { jacks_.checkFreed("SourceTrunk", "jack"); }

int SourceTrunk::init(IDD_ENV* env) { return initObject(env, "SourceTrunk~init", this); }

int SourceTrunk::deploy(IDD_ENV* env) { return deployComponent(env, "SourceTrunk~deploy"); }

void SourceTrunk::fini(IDD_ENV* env) {
    finiSteps(env, "SourceTrunk~fini", logIdent_, retain_, this, [&] {
        jacks_.finishAll(env, driver()->graphLock());
        feed_->linkoutTrunk(env, this);
    });
}

void SourceTrunk::detach(IDD_ENV* env) { detachComponent(env, "SourceTrunk~detach"); }

bool SourceTrunk::abandon(IDD_ENV* env) { return abandonComponent(env, "SourceTrunk~abandon") && orphanCleanup(env); }

bool SourceTrunk::orphanCleanup(IDD_ENV* env) {
    if (inUse()) return false;
    // The parent is noted before fini and cleaned up after it: only once the trunk is unlinked can
    // the feed's inUse find its list empty. A feed abandoned while it still had this one trunk is
    // finished here.
    SourceFeed* feed = feed_;
    fini(env);
    cleanupParent(env, feed);
    return true;
}

bool SourceTrunk::inUse() { return jacks_.listed(driver()->graphLock()) || !retain_.isFree(); }

SourceJack* SourceTrunk::firstJack() const { return jacks_.first(); }

void SourceTrunk::linkinJack(IDD_ENV*, SourceJack* jack) { jacks_.linkAtTail(driver()->graphLock(), jack); }

void SourceTrunk::linkoutJack(IDD_ENV*, SourceJack* jack) { jacks_.unlink(driver()->graphLock(), jack); }

SourceJack* SourceTrunk::createJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return createdChild(env, this, &SourceTrunk::linkinJack, newJack(env, patch, setup));
}

// ---- jack -------------------------------------------------------------------------

SourceJack::SourceJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : DriverComponent("SourceJack", setup), trunk_(trunk), patch_(patch) {}

SourceJack::~SourceJack() {}

int SourceJack::init(IDD_ENV* env) { return initObject(env, "SourceJack~init", this); }

int SourceJack::deploy(IDD_ENV* env) { return deployComponent(env, "SourceJack~deploy"); }

void SourceJack::fini(IDD_ENV* env) {
    finiSteps(env, "SourceJack~fini", logIdent_, retain_, this, [&] { trunk_->linkoutJack(env, this); });
}

void SourceJack::detach(IDD_ENV* env) { detachComponent(env, "SourceJack~detach"); }

bool SourceJack::abandon(IDD_ENV* env) {
    // No inUse test is needed, as nothing hangs below a jack. For the last jack of an abandoned
    // trunk under an abandoned feed, cleanupParent climbs through both; the climb ends at the
    // feed, whose orphanCleanup calls no parent.
    if (!abandonComponent(env, "SourceJack~abandon")) return false;
    SourceTrunk* trunk = trunk_;
    fini(env);
    cleanupParent(env, trunk);
    return true;
}

// ---- driver-table rows ------------------------------------------------------------

uint16_t src_getAPIType() { return IDD_API_SOURCE; }
uint16_t src_getDriverVersion() { return 0x100; }
const char* src_getDescription() { return ""; }

IDDHND_SOURCE_ENTITY src_deployEntity(IDD_ENV* env, SourceDriver* driver) { return deployEntity(env, driver); }

void src_destroyEntity(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity) { destroyEntity<SourceDriver>(env, entity); }

int src_rpcEntity(IDD_ENV*, IDDHND_SOURCE_ENTITY, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

uint16_t src_changeState(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, uint32_t timeUS, uint16_t state) {
    if (!entity) return STREAM_STATE_NONE;
    // A handle is the object's address as the generic class sees it, so the cast back holds only
    // for an address of that class.
    return SourceDriver::fromHandle(entity)->changeState(env, timeUS, state);
}

IDDHND_SOURCE_FEED src_createFeed(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, IDD_SETUP_PARAM* setup) {
    return entity ? handleOf(SourceDriver::fromHandle(entity)->createFeed(env, setup)) : nullptr;
}

void src_detachFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) { detachRow<SourceFeed>(env, feed); }

void src_abandonFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) { abandonRow<SourceFeed>(env, feed); }

int src_rpcFeed(IDD_ENV*, IDDHND_SOURCE_FEED, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

int src_enableFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) {
    return feed ? SourceFeed::fromHandle(feed)->enable(env) : -1;
}

void src_disableFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) {
    // The feed stays in the tree with its flag clear, so a later src_enableFeed runs start again.
    if (feed) SourceFeed::fromHandle(feed)->disable(env);
}

IDDHND_SOURCE_TRUNK src_createTrunk(IDD_ENV* env, IDDHND_SOURCE_FEED feed, IDD_SETUP_PARAM* setup) {
    return feed ? handleOf(SourceFeed::fromHandle(feed)->createTrunk(env, setup)) : nullptr;
}

void src_detachTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk) { detachRow<SourceTrunk>(env, trunk); }

void src_abandonTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk) { abandonRow<SourceTrunk>(env, trunk); }

int src_rpcTrunk(IDD_ENV*, IDDHND_SOURCE_TRUNK, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDDHND_SOURCE_JACK src_createJack(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk, IDD_PATCH* patch,
                                  IDD_SETUP_PARAM* setup) {
    return trunk ? handleOf(SourceTrunk::fromHandle(trunk)->createJack(env, patch, setup)) : nullptr;
}

void src_detachJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack) { detachRow<SourceJack>(env, jack); }

// Abandoning a jack can also finish its trunk and feed when those were abandoned before, so their
// handles must not be used afterwards.
void src_abandonJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack) { abandonRow<SourceJack>(env, jack); }

int src_rpcJack(IDD_ENV*, IDDHND_SOURCE_JACK, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }
