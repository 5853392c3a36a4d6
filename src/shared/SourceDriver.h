// Hooks of the source framework (what a source driver writes):
//   SourceDriver  must: newFeed(env, setup)         manager thread, createFeed
//                 must: engageFeed(env, feed)       manager thread, enableFeed
//                 may:  init, deploy, fini          manager thread (call the base)
//                 may:  changeState(env, t, state)  manager's transport thread
//   SourceFeed    must: newTrunk(env, setup)        manager thread
//                 may:  start, stop                 manager thread (enable, disable, fini)
//                 may:  init, deploy, fini          manager thread (call the base)
//   SourceTrunk   must: newJack(env, patch, setup)  manager thread
//                 may:  init, deploy, fini          manager thread (call the base)
//   SourceJack    may:  init, deploy, fini          manager thread (call the base)
// The other virtual operations (detach, abandon, orphanCleanup, inUse, the
// linkin/linkout pairs, the create operations, enable, disable) keep their
// slots but are the tree's own steps: no driver replaces them. Most drivers
// derive from the basic layer (BasicSourceDriver.h) or the tap sources
// (TapSource.h), which add more hooks.
//
// Generic object tree of a source driver: one SourceDriver per entity, feeds
// under the driver, trunks under each feed, jacks under each trunk. A jack
// sends into one patch. Concrete drivers derive from these classes (usually
// through the basic layer, BasicSourceDriver.h) and supply the factories
// newFeed, newTrunk, newJack and engageFeed.
//
// Lifecycle of a component: constructed (retain word 0) -> linked into its
// parent -> init -> deploy (retain 1) -> detached (retain 0; finished later
// with its parent) or abandoned (0x80000000; finished at once when nothing
// depends on it, else by the abandon of its last child) -> fini (unlinked)
// -> destroyed and freed. The driver itself goes only with destroyEntity.
//
// Threads: creation, detach, abandon and destroy come from the manager's
// thread; worker threads (tap threads) walk the lists under the driver's
// graph lock held shared. Linking, unlinking and changing a feed's engaged
// flag hold it exclusively. orphanCleanup runs on whichever thread abandons
// the last child. The retain words change only by compare-and-swap.
//
// Objects are allocated with MEM_NEW and freed with MEM_DELETE through their
// generic base pointer, so the generic class must be the first base of a
// concrete class. Overrides of init, deploy and fini call the base version.
#pragma once

#include "platform/memsan.h"
#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/DriverRoot.h"
#include "shared/DriverTree.h"
#include "shared/ParameterMap.h"
#include "shared/RWLock.h"
#include "shared/RetainWord.h"
#include "shared/TreeList.h"
#include "shared/iddDriver.h"

struct FeedNode;
struct TrunkNode;
struct JackNode;

class SourceFeed;
class SourceTrunk;
class SourceJack;

// ---- driver ---------------------------------------------------------------------

class SourceDriver : public DriverRoot {
public:
    explicit SourceDriver(IDD_SETUP_PARAM* setup);

    // Factory of the concrete feed; null on failure (fault raised).
    virtual SourceFeed* newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) = 0;
    // Logs "++", checks the parameter map's consistency. 0 or -1.
    virtual int init(IDD_ENV* env);
    // Checks that every parameter was claimed. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Finishes every feed still in the list, logs "--".
    virtual void fini(IDD_ENV* env);
    virtual ~SourceDriver();
    virtual void linkinFeed(IDD_ENV* env, SourceFeed* feed);
    virtual void linkoutFeed(IDD_ENV* env, SourceFeed* feed);
    // newFeed, link, init, deploy; null (nothing left behind) on failure.
    virtual SourceFeed* createFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup);
    // Starts delivery of an enabled feed; sets its engaged flag (under the
    // exclusive graph lock) once the feed has caught up. 0 or -1.
    virtual int engageFeed(IDD_ENV* env, SourceFeed* feed) = 0;
    // Transport change; the base answers state at once.
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);

    // First feed of the list (the most recently created); caller holds the
    // graph lock.
    SourceFeed* firstFeed() const;

    IDDHND_SOURCE_ENTITY handle() { return reinterpret_cast<IDDHND_SOURCE_ENTITY>(this); }
    static SourceDriver* fromHandle(IDDHND_SOURCE_ENTITY entity) { return reinterpret_cast<SourceDriver*>(entity); }

private:
    TreeList<SourceFeed, FeedNode> feeds_;
};

// ---- feed -------------------------------------------------------------------------

class SourceFeed : public DDNode<FeedNode>, public DriverComponent {
public:
    SourceFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);

    // Factory of the concrete trunk; null on failure (fault raised).
    virtual SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) = 0;
    // Prepares delivery before the driver engages the feed. 0 or -1.
    virtual int start(IDD_ENV* env);
    // Ends delivery after the feed was disengaged (or start/engage failed).
    virtual void stop(IDD_ENV* env);
    virtual int init(IDD_ENV* env);
    // Checks the setup, then takes the manager's retain. 0 or -1.
    virtual int deploy(IDD_ENV* env);
    // Disengages, finishes every trunk, unlinks from the driver.
    virtual void fini(IDD_ENV* env);
    virtual ~SourceFeed();
    virtual void detach(IDD_ENV* env);
    // true: the feed is finished and the caller destroys and frees it.
    virtual bool abandon(IDD_ENV* env);
    virtual bool orphanCleanup(IDD_ENV* env);
    virtual bool inUse();
    virtual void linkinTrunk(IDD_ENV* env, SourceTrunk* trunk);
    virtual void linkoutTrunk(IDD_ENV* env, SourceTrunk* trunk);
    virtual SourceTrunk* createTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup);
    // start, then the driver's engageFeed; 0 at once when engaged already.
    virtual int enable(IDD_ENV* env);
    // Clears the engaged flag, then stop; nothing when it was clear.
    virtual void disable(IDD_ENV* env);

    SourceDriver* driver() const { return driver_; }
    SourceFeed* nextFeed() const { return static_cast<SourceFeed*>(DDNode<FeedNode>::nextNode()); }
    // Caller holds the graph lock.
    SourceTrunk* firstTrunk() const;
    // Caller holds the graph lock (exclusively to set it).
    bool isEngaged() const { return engaged_ != 0; }
    void setEngaged(bool engaged) { engaged_ = engaged ? 1 : 0; }
    IDDHND_SOURCE_FEED handle() { return reinterpret_cast<IDDHND_SOURCE_FEED>(this); }
    static SourceFeed* fromHandle(IDDHND_SOURCE_FEED feed) { return reinterpret_cast<SourceFeed*>(feed); }

protected:
    // Clears the engaged flag under the exclusive lock; true when it was set.
    bool disengage();

private:
    SourceDriver* driver_;
    TreeList<SourceTrunk, TrunkNode> trunks_;
    uint8_t engaged_;
};

// ---- trunk ------------------------------------------------------------------------

class SourceTrunk : public DDNode<TrunkNode>, public DriverComponent {
public:
    SourceTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);

    // Factory of the concrete jack; null on failure (fault raised).
    virtual SourceJack* newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) = 0;
    virtual int init(IDD_ENV* env);
    virtual int deploy(IDD_ENV* env);
    // Finishes every jack still in the list, unlinks from the feed.
    virtual void fini(IDD_ENV* env);
    virtual ~SourceTrunk();
    virtual void detach(IDD_ENV* env);
    virtual bool abandon(IDD_ENV* env);
    // When not in use: fini, then the feed's orphanCleanup (freeing the feed
    // when it answers true). true: the caller destroys and frees the trunk.
    virtual bool orphanCleanup(IDD_ENV* env);
    virtual bool inUse();
    virtual void linkinJack(IDD_ENV* env, SourceJack* jack);
    virtual void linkoutJack(IDD_ENV* env, SourceJack* jack);
    virtual SourceJack* createJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);

    SourceFeed* feed() const { return feed_; }
    SourceDriver* driver() const { return feed_->driver(); }
    SourceTrunk* nextTrunk() const { return static_cast<SourceTrunk*>(DDNode<TrunkNode>::nextNode()); }
    // First jack (the earliest created); caller holds the graph lock.
    SourceJack* firstJack() const;
    IDDHND_SOURCE_TRUNK handle() { return reinterpret_cast<IDDHND_SOURCE_TRUNK>(this); }
    static SourceTrunk* fromHandle(IDDHND_SOURCE_TRUNK trunk) { return reinterpret_cast<SourceTrunk*>(trunk); }

private:
    SourceFeed* feed_;
    TreeList<SourceJack, JackNode> jacks_;
};

// ---- jack -------------------------------------------------------------------------

class SourceJack : public DDNode<JackNode>, public DriverComponent {
public:
    SourceJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);

    virtual int init(IDD_ENV* env);
    virtual int deploy(IDD_ENV* env);
    // Unlinks from the trunk.
    virtual void fini(IDD_ENV* env);
    virtual ~SourceJack();
    virtual void detach(IDD_ENV* env);
    // fini, then the trunk's orphanCleanup (freeing the trunk when it answers
    // true). true: the caller destroys and frees the jack.
    virtual bool abandon(IDD_ENV* env);

    SourceTrunk* trunk() const { return trunk_; }
    SourceDriver* driver() const { return trunk_->driver(); }
    IDD_PATCH* patch() const { return patch_; }
    SourceJack* nextJack() const { return static_cast<SourceJack*>(DDNode<JackNode>::nextNode()); }
    IDDHND_SOURCE_JACK handle() { return reinterpret_cast<IDDHND_SOURCE_JACK>(this); }
    static SourceJack* fromHandle(IDDHND_SOURCE_JACK jack) { return reinterpret_cast<SourceJack*>(jack); }

private:
    SourceTrunk* trunk_;
    IDD_PATCH* patch_;
};

// ---- driver-table rows shared by every source driver ----------------------------------
//
// Null handles are ignored: create operations answer null, enableFeed -1,
// changeState 0, the others do nothing. The rpc rows answer -1 and never
// call the reply.

uint16_t src_getAPIType();          // 0x200
uint16_t src_getDriverVersion();    // 0x100
const char* src_getDescription();  // ""

// Completes a driver built by a concrete createEntity: init, then deploy; on
// failure fini, destructor and free. Answers the handle, or null (also for a
// null driver).
IDDHND_SOURCE_ENTITY src_deployEntity(IDD_ENV* env, SourceDriver* driver);

void src_destroyEntity(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity);
int src_rpcEntity(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, const char* request, int length, IDD_REPLY_FUNC reply,
                  void* context);
uint16_t src_changeState(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, uint32_t timeUS, uint16_t state);
IDDHND_SOURCE_FEED src_createFeed(IDD_ENV* env, IDDHND_SOURCE_ENTITY entity, IDD_SETUP_PARAM* setup);
void src_detachFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
void src_abandonFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
int src_rpcFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed, const char* request, int length, IDD_REPLY_FUNC reply,
                void* context);
int src_enableFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
void src_disableFeed(IDD_ENV* env, IDDHND_SOURCE_FEED feed);
IDDHND_SOURCE_TRUNK src_createTrunk(IDD_ENV* env, IDDHND_SOURCE_FEED feed, IDD_SETUP_PARAM* setup);
void src_detachTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk);
void src_abandonTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk);
int src_rpcTrunk(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk, const char* request, int length, IDD_REPLY_FUNC reply,
                 void* context);
IDDHND_SOURCE_JACK src_createJack(IDD_ENV* env, IDDHND_SOURCE_TRUNK trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
void src_detachJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack);
void src_abandonJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack);
int src_rpcJack(IDD_ENV* env, IDDHND_SOURCE_JACK jack, const char* request, int length, IDD_REPLY_FUNC reply,
                void* context);

// A source driver table with the generic rows; the concrete driver gives its
// head and createEntity. Usable as a static initialiser:
//     IDD_SOURCE_DRIVER fooSource_driver = src_driverTable(src_getAPIType, foo_getDriverID,
//         src_getDriverVersion, src_getDescription, foo_createEntity);
constexpr IDD_SOURCE_DRIVER src_driverTable(uint16_t (*getAPIType)(), const char* (*getDriverID)(),
                                            uint16_t (*getDriverVersion)(), const char* (*getDescription)(),
                                            IDDHND_SOURCE_ENTITY (*createEntity)(IDD_ENV*, IDD_CLOCK_DOMAIN*,
                                                                                 IDD_SETUP_PARAM*)) {
    return IDD_SOURCE_DRIVER{nullptr,         nullptr,          getAPIType,      getDriverID,     getDriverVersion,
                             getDescription,  nullptr,          nullptr,         nullptr,         nullptr,
                             createEntity,    src_destroyEntity, src_rpcEntity,  src_changeState, src_createFeed,
                             src_detachFeed,  src_abandonFeed,  src_rpcFeed,     src_enableFeed,  src_disableFeed,
                             src_createTrunk, src_detachTrunk,  src_abandonTrunk, src_rpcTrunk,   src_createJack,
                             src_detachJack,  src_abandonJack,  src_rpcJack};
}
// The same with the generic head rows: only the ID and createEntity are the driver's.
constexpr IDD_SOURCE_DRIVER src_driverTable(const char* (*getDriverID)(),
                                            IDDHND_SOURCE_ENTITY (*createEntity)(IDD_ENV*, IDD_CLOCK_DOMAIN*,
                                                                                 IDD_SETUP_PARAM*)) {
    return src_driverTable(src_getAPIType, getDriverID, src_getDriverVersion, src_getDescription, createEntity);
}

// The createEntity of a driver class built from args (the setup, and the
// clock domain where the driver keeps one): allocated under its class name
// (drvtree::allocatedDriver), then src_deployEntity.
template <typename Driver, typename... Args>
IDDHND_SOURCE_ENTITY src_createEntityOf(IDD_ENV* env, const char* className, Args... args) {
    return src_deployEntity(env, drvtree::allocatedDriver(env, className, MEM_NEW(Driver, className, args...)));
}
