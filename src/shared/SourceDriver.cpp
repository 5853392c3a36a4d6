#include "shared/SourceDriver.h"

#include <cstring>

#include "platform/console.h"
#include "platform/memsan.h"

using namespace drvtree;

// ---- driver ---------------------------------------------------------------------

SourceDriver::SourceDriver(IDD_SETUP_PARAM* setup) : map_(setup), feeds_(nullptr) {
    logIdent_.setString("SourceDriver<%s>", identName(setup));
}

SourceDriver::~SourceDriver() {
    if (feeds_) logError("SourceDriver|dtor: Unfreed feed list %p", static_cast<void*>(feeds_));
}

int SourceDriver::init(IDD_ENV* env) { return initObject(env, "SourceDriver~init", logIdent_, this, map_); }

int SourceDriver::deploy(IDD_ENV* env) {
    TracePrinter tp(env, "SourceDriver~deploy");
    return cfgParam_checkSetup(tp, map_);
}

void SourceDriver::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SourceDriver~fini");
    finishChildren<SourceFeed>(env, graphLock_, [this] { return firstFeed(); });
    logFinished(tp, logIdent_, this);
}

SourceFeed* SourceDriver::firstFeed() const { return static_cast<SourceFeed*>(feeds_); }

void SourceDriver::linkinFeed(IDD_ENV*, SourceFeed* feed) {
    RWLockExclusive hold(graphLock_);
    feed->DDNode<FeedNode>::linkAtHead(feeds_);
}

void SourceDriver::linkoutFeed(IDD_ENV*, SourceFeed* feed) {
    RWLockExclusive hold(graphLock_);
    feed->DDNode<FeedNode>::unlink();
}

SourceFeed* SourceDriver::createFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    SourceFeed* feed = newFeed(env, setup);
    if (!feed) return nullptr;
    linkinFeed(env, feed);
    return completeCreation(env, feed);
}

uint16_t SourceDriver::changeState(IDD_ENV*, uint32_t, uint16_t state) { return state; }

// ---- feed -------------------------------------------------------------------------

SourceFeed::SourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup)
    : DriverComponent("SourceFeed", setup), driver_(driver), trunks_(nullptr), engaged_(0) {}

SourceFeed::~SourceFeed() {
    if (trunks_) logError("SourceFeed|dtor: Unfreed trunk list %p", static_cast<void*>(trunks_));
}

int SourceFeed::start(IDD_ENV*) { return 0; }

void SourceFeed::stop(IDD_ENV*) {}

int SourceFeed::init(IDD_ENV* env) { return initComponent(env, "SourceFeed~init", this); }

int SourceFeed::deploy(IDD_ENV* env) { return deployComponent(env, "SourceFeed~deploy"); }

void SourceFeed::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SourceFeed~fini");
    checkRetainAtFini(tp);
    if (disengage()) stop(env);
    finishChildren<SourceTrunk>(env, driver_->graphLock(), [this] { return firstTrunk(); });
    driver_->linkoutFeed(env, this);
    logFinished(tp, logIdent_, this);
}

void SourceFeed::detach(IDD_ENV* env) { detachComponent(env, "SourceFeed~detach"); }

bool SourceFeed::abandon(IDD_ENV* env) {
    return abandonComponent(env, "SourceFeed~abandon") && orphanCleanup(env);
}

bool SourceFeed::orphanCleanup(IDD_ENV* env) {
    if (inUse()) return false;
    fini(env);
    return true;
}

bool SourceFeed::inUse() {
    return parentInUse(driver_->graphLock(), trunks_, retain_);
}

SourceTrunk* SourceFeed::firstTrunk() const { return static_cast<SourceTrunk*>(trunks_); }

void SourceFeed::linkinTrunk(IDD_ENV*, SourceTrunk* trunk) {
    RWLockExclusive hold(driver_->graphLock());
    trunk->DDNode<TrunkNode>::linkAtHead(trunks_);
}

void SourceFeed::linkoutTrunk(IDD_ENV*, SourceTrunk* trunk) {
    RWLockExclusive hold(driver_->graphLock());
    trunk->DDNode<TrunkNode>::unlink();
}

SourceTrunk* SourceFeed::createTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    SourceTrunk* trunk = newTrunk(env, setup);
    if (!trunk) return nullptr;
    linkinTrunk(env, trunk);
    return completeCreation(env, trunk);
}

int SourceFeed::enable(IDD_ENV* env) {
    {
        RWLockShared hold(driver_->graphLock());
        if (engaged_) return 0;
    }
    if (start(env) == 0 && driver_->engageFeed(env, this) == 0) return 0;
    stop(env);
    return -1;
}

void SourceFeed::disable(IDD_ENV* env) {
    if (disengage()) stop(env);
}

bool SourceFeed::disengage() {
    RWLockExclusive hold(driver_->graphLock());
    bool wasEngaged = engaged_ != 0;
    engaged_ = 0;
    return wasEngaged;
}

// ---- trunk ------------------------------------------------------------------------

SourceTrunk::SourceTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup)
    : DriverComponent("SourceTrunk", setup), feed_(feed), jacks_(nullptr) {}

SourceTrunk::~SourceTrunk() {
    if (jacks_) logError("SourceTrunk|dtor: Unfreed jack list %p", static_cast<void*>(jacks_));
}

int SourceTrunk::init(IDD_ENV* env) { return initComponent(env, "SourceTrunk~init", this); }

int SourceTrunk::deploy(IDD_ENV* env) { return deployComponent(env, "SourceTrunk~deploy"); }

void SourceTrunk::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SourceTrunk~fini");
    checkRetainAtFini(tp);
    finishChildren<SourceJack>(env, driver()->graphLock(), [this] { return firstJack(); });
    feed_->linkoutTrunk(env, this);
    logFinished(tp, logIdent_, this);
}

void SourceTrunk::detach(IDD_ENV* env) { detachComponent(env, "SourceTrunk~detach"); }

bool SourceTrunk::abandon(IDD_ENV* env) {
    return abandonComponent(env, "SourceTrunk~abandon") && orphanCleanup(env);
}

bool SourceTrunk::orphanCleanup(IDD_ENV* env) {
    if (inUse()) return false;
    SourceFeed* feed = feed_;
    fini(env);
    if (feed->orphanCleanup(env)) MEM_DELETE(feed);
    return true;
}

bool SourceTrunk::inUse() {
    return parentInUse(driver()->graphLock(), jacks_, retain_);
}

SourceJack* SourceTrunk::firstJack() const { return static_cast<SourceJack*>(jacks_); }

void SourceTrunk::linkinJack(IDD_ENV*, SourceJack* jack) {
    RWLockExclusive hold(driver()->graphLock());
    jack->DDNode<JackNode>::linkAtTail(jacks_);
}

void SourceTrunk::linkoutJack(IDD_ENV*, SourceJack* jack) {
    RWLockExclusive hold(driver()->graphLock());
    jack->DDNode<JackNode>::unlink();
}

SourceJack* SourceTrunk::createJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    SourceJack* jack = newJack(env, patch, setup);
    if (!jack) return nullptr;
    linkinJack(env, jack);
    return completeCreation(env, jack);
}

// ---- jack -------------------------------------------------------------------------

SourceJack::SourceJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : DriverComponent("SourceJack", setup), trunk_(trunk), patch_(patch) {}

SourceJack::~SourceJack() {}

int SourceJack::init(IDD_ENV* env) { return initComponent(env, "SourceJack~init", this); }

int SourceJack::deploy(IDD_ENV* env) { return deployComponent(env, "SourceJack~deploy"); }

void SourceJack::fini(IDD_ENV* env) {
    TracePrinter tp(env, "SourceJack~fini");
    checkRetainAtFini(tp);
    trunk_->linkoutJack(env, this);
    logFinished(tp, logIdent_, this);
}

void SourceJack::detach(IDD_ENV* env) { detachComponent(env, "SourceJack~detach"); }

bool SourceJack::abandon(IDD_ENV* env) {
    if (!abandonComponent(env, "SourceJack~abandon")) return false;
    SourceTrunk* trunk = trunk_;
    fini(env);
    if (trunk->orphanCleanup(env)) MEM_DELETE(trunk);
    return true;
}

// ---- driver-table rows ------------------------------------------------------------

uint16_t src_getAPIType() { return IDD_API_SOURCE; }
uint16_t src_getDriverVersion() { return 0x100; }
const char* src_getDescription() { return ""; }

IDDHND_SOURCE_ENTITY src_deployEntity(IDD_ENV* env, SourceDriver* driver) {
    if (!driver) return nullptr;
    driver = completeCreation(env, driver);
    return driver ? driver->handle() : nullptr;
}

void src_destroyEntity(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity) {
    if (!entity) return;
    SourceDriver* driver = SourceDriver::fromHandle(entity);
    driver->fini(env);
    MEM_DELETE(driver);
}

int src_rpcEntity(IDD_ENV*, IDDHND_SOURCE_ENTITY, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

uint16_t src_changeState(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, uint32_t timeUS, uint16_t state) {
    if (!entity) return STREAM_STATE_NONE;
    return SourceDriver::fromHandle(entity)->changeState(env, timeUS, state);
}

IDDHND_SOURCE_FEED src_createFeed(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, IDD_SETUP_PARAM* setup) {
    if (!entity) return nullptr;
    SourceFeed* feed = SourceDriver::fromHandle(entity)->createFeed(env, setup);
    return feed ? feed->handle() : nullptr;
}

void src_detachFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) { detachRow<SourceFeed>(env, feed); }

void src_abandonFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) { abandonRow<SourceFeed>(env, feed); }

int src_rpcFeed(IDD_ENV*, IDDHND_SOURCE_FEED, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

int src_enableFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) {
    if (!feed) return -1;
    return SourceFeed::fromHandle(feed)->enable(env);
}

void src_disableFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed) {
    if (feed) SourceFeed::fromHandle(feed)->disable(env);
}

IDDHND_SOURCE_TRUNK src_createTrunk(IDD_ENV* env, IDDHND_SOURCE_FEED feed, IDD_SETUP_PARAM* setup) {
    if (!feed) return nullptr;
    SourceTrunk* trunk = SourceFeed::fromHandle(feed)->createTrunk(env, setup);
    return trunk ? trunk->handle() : nullptr;
}

void src_detachTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk) { detachRow<SourceTrunk>(env, trunk); }

void src_abandonTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk) { abandonRow<SourceTrunk>(env, trunk); }

int src_rpcTrunk(IDD_ENV*, IDDHND_SOURCE_TRUNK, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }

IDDHND_SOURCE_JACK src_createJack(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk, IDD_PATCH* patch,
                                  IDD_SETUP_PARAM* setup) {
    if (!trunk) return nullptr;
    SourceJack* jack = SourceTrunk::fromHandle(trunk)->createJack(env, patch, setup);
    return jack ? jack->handle() : nullptr;
}

void src_detachJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack) { detachRow<SourceJack>(env, jack); }

void src_abandonJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack) { abandonRow<SourceJack>(env, jack); }

int src_rpcJack(IDD_ENV*, IDDHND_SOURCE_JACK, const char*, int, IDD_REPLY_FUNC, void*) { return -1; }
