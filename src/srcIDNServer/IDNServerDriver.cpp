/*
 * Creates the driver's feeds, trunks and jacks from their setups and keeps each feed's client
 * connections and sessions. A message enters through processStreamMessage(), which checks it and
 * passes it to the connection's session; the session finds its target through
 * IDNServerTrunk::requestJack(). Clients leave in two ways: checkTeardown() collects those that
 * timed out or finished closing, and a transition to offline ends in abandonClients(). Both lists
 * must be empty before the feed is deleted, since its destructor only reports leftovers.
 */
#include "srcIDNServer/IDNServerDriver.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "shared/IDNHello.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"
#include "srcIDNServer/IDNPullServerFeed.h"
#include "srcIDNServer/IDNRTServerFeed.h"

// ---- driver ------------------------------------------------------------------------------

IDNServerDriver::IDNServerDriver(IDD_SETUP_PARAM* setup) : TapSourceDriver(setup) {
    logIdent_.setString("IDNServerDriver<%s>", drvtree::nameOf(setup));
}

SourceFeed* IDNServerDriver::newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    // Feed styles, compared exactly.
    using FeedStyle = drvtree::StyleMaker<SourceFeed, IDNServerDriver>;
    static const FeedStyle kFeedStyles[] = {
        {"IDN-RT", "IDNRTServerFeed", drvtree::makeStyled<IDNRTServerFeed, SourceFeed, IDNServerDriver>},
        {"pull", "IDNPullServerFeed", drvtree::makeStyled<IDNPullServerFeed, SourceFeed, IDNServerDriver>},
    };
    TracePrinter tp(env, "IDNServerDriver~newFeed");
    return FeedStyle::create(tp, kFeedStyles, drvtree::kExactStyle, "Feed", this, setup);
}

namespace {

// The clock domain offered here stays unused: sink inputs are requested in the clock domain of
// each session.
IDDHND_SOURCE_ENTITY iss_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN*, IDD_SETUP_PARAM* setup) {
    return src_createEntityOf<IDNServerDriver>(env, "IDNServerDriver", setup);
}
const char* iss_getDriverID() { return "IDNServer"; }

}  // namespace

IDD_SOURCE_DRIVER idnServer_driver = src_driverTable(iss_getDriverID, iss_createEntity);

// ---- feed --------------------------------------------------------------------------------

IDNServerFeed::IDNServerFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup) : TapSourceFeed(driver, setup) {
    logIdent_.setString("IDNServerFeed<%s>", drvtree::nameOf(setup));
}

IDNServerFeed::~IDNServerFeed() {
    if (!connections_.empty())
        logError("IDNServerFeed|dtor: Unfreed connection list %p", (void*)connections_.first());
    if (!sessions_.empty()) logError("IDNServerFeed|dtor: Unfreed session list %p", (void*)sessions_.first());
}

SourceTrunk* IDNServerFeed::newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "IDNServerFeed~newTrunk", "Trunk",
                              MEM_NEW(IDNServerTrunk, "IDNServerTrunk", this, setup));
}

// The buffer has one owner at a time: each rejected message is freed here, an accepted one belongs
// to the session.
void IDNServerFeed::processStreamMessage(IDD_ENV* env, ISFConnection* connection, IDD_TAXI_BUFFER* buffer) {
    // A message shorter than the header gets size 0 without its bytes being read. The second
    // length test below is needed for an empty buffer, where 0 equals 0 and the comparison alone
    // would let it through. A buffer of 100 bytes whose header says 120 fails the first test.
    uint16_t totalSize = buffer->length >= IDN_CHANNEL_MSG_HEADER_SIZE ? idnTotalSize(buffer->data) : 0;
    if (buffer->length != totalSize || buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) {
        sizeWarning_.warn(env, "IDNServerFeed~processStreamMessage", buffer->arrivalUS,
                          "%s|IDN-Stream: Payload length (%u) / message size mismatch (%u)", buffer->origin,
                          buffer->length, totalSize);
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    if (!(idnContentID(buffer->data) & IDNFLG_CONTENTID_CHANNELMSG)) {
        typeWarning_.warn(env, "IDNServerFeed~processStreamMessage", buffer->arrivalUS,
                          "%s|IDN-Stream: Message type mismatch (expected channel message)", buffer->origin);
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    // Set before the session sees the buffer, because ServerSession::processChannelMessage() moves
    // its clock by this field.
    buffer->timestampUS = idnTimestamp(buffer->data);
    // A negative result means the session did not take the buffer. A connection that found no
    // trunk has no session, so its messages end here too.
    if (!connection->session || connection->session->processChannelMessage(env, buffer) < 0)
        ddenv::freeTaxiBuffer(env, buffer);
}

void IDNServerFeed::addConnection(ISFConnection* c) { connections_.linkAtHead(c); }
void IDNServerFeed::addSession(ISFSession* s) { sessions_.linkAtHead(s); }

void IDNServerFeed::openSession(IDD_ENV* env, ISFConnection* connection, IDNServerTrunk* trunk) {
    ISFSession* s = MEM_NEW(ISFSession, "ISFSession", connection->name(), trunk);
    if (!s) {
        // No session exists to own the trunk use, so it is given back here. In the branch below
        // the destructor of the session does that; a second giveUse() there would return it twice.
        trunk->giveUse();
    } else if (s->init(env) < 0) {
        s->fini(env);
        MEM_DELETE(s);
    } else {
        addSession(s);
        connection->session = s;
    }
}

// Leaves the connection's session alone: that stays listed until checkTeardown() or
// abandonClients() destroys it.
void IDNServerFeed::destroyConnection(IDD_ENV*, ISFConnection* c) {
    ISFConnectionList::unlink(c);
    MEM_DELETE(c);
}

// fini() must be called here, as the session's destructors give back the trunk use but do not end
// the domain time.
void IDNServerFeed::destroySession(IDD_ENV* env, ISFSession* s) {
    s->fini(env);
    ISFSessionList::unlink(s);
    // A connection that still points at the session forgets it.
    for (ISFConnection* c = connections_.first(); c; c = ISFConnectionList::next(c))
        if (c->session == s) c->session = nullptr;
    MEM_DELETE(s);
}

// The successor is read before each check because destroying an element frees its links.
// Connections go first, so a session that gets closed by its connection's timeout can be collected
// in the same pass.
void IDNServerFeed::checkTeardown(IDD_ENV* env, uint32_t now) {
    for (ISFConnection* c = connections_.first(); c;) {
        ISFConnection* next = ISFConnectionList::next(c);
        if (c->checkTeardown(env, now)) destroyConnection(env, c);
        c = next;
    }
    for (ISFSession* s = sessions_.first(); s;) {
        ISFSession* next = ISFSessionList::next(s);
        if (s->checkTeardown(env, now)) destroySession(env, s);
        s = next;
    }
}

// Each round takes the current head again and removes it, so no pointer to a freed element is
// kept.
void IDNServerFeed::abandonClients(IDD_ENV* env) {
    while (ISFConnection* c = connections_.first()) {
        c->handleAbort(env);
        destroyConnection(env, c);
    }
    while (ISFSession* s = sessions_.first()) {
        // A session in close state 0 has already been reset; an active or gracefully closing one
        // is reset now, without waiting for busy inputs.
        if (s->closeState() != 0) s->cancelImmediately(env);
        destroySession(env, s);
    }
}

bool IDNServerFeed::beginTransition_sync(IDD_ENV*, uint16_t, uint32_t, uint16_t toState) {
    if (transportRuns(toState)) {
        targetState_.store(STREAM_STATE_RUNNING, std::memory_order_release);
        return true;
    }
    // Any other state also sets the target to offline, but only a real change to offline is
    // answered with true.
    targetState_.store(STREAM_STATE_OFFLINE, std::memory_order_release);
    return toState == STREAM_STATE_OFFLINE;
}

// Asks every session even after one is pending: with the second of three still changing, the third
// is asked as well and the result is false. Without sessions it is true at once.
bool IDNServerFeed::passTransition_sync(IDD_ENV* env, uint16_t, uint32_t timeUS, uint16_t) {
    bool done = true;
    for (ISFSession* s = sessions_.first(); s; s = ISFSessionList::next(s))
        if (s->changeState(env, timeUS, targetState()) == 0) done = false;
    return done;
}

void IDNServerFeed::finishTransition_sync(IDD_ENV* env, uint16_t, uint32_t, uint16_t) {
    // Changes among preload, pause and play keep the target at running, so the clients survive
    // them.
    if (targetState() == STREAM_STATE_OFFLINE) abandonClients(env);
}

// ---- trunk -------------------------------------------------------------------------------

IDNServerTrunk::IDNServerTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : TapSourceTrunk(feed, setup) {
    logIdent_.setString("IDNServerTrunk<%s>", drvtree::nameOf(setup));
}

SourceJack* IDNServerTrunk::newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "IDNServerTrunk~newJack");
    int type = idnhello::serviceTypeOfStyle(setup ? setup->style : nullptr);
    // Tested before the cast to uint8_t below, which would turn -1 into the valid-looking type
    // 255.
    if (type < 0) {
        tp.raiseFault("Unknown style: %s", setup->style);
        return nullptr;
    }
    SourceJack* j = MEM_NEW(IDNServerJack, "IDNServerJack", this, patch, setup, (uint8_t)type);
    if (!j) tp.raiseFault("Jack allocation failed");
    return j;
}

IDNServerJack* IDNServerTrunk::requestJack(uint8_t serviceID, uint8_t) {
    if (serviceID == 0) return nullptr;
    // The use is taken while the lock is held, so the jack found in the list is already in use
    // when the lock is released. If takeUse() fails, the search goes on to a later jack with the
    // same ID.
    RWLockShared guard(driver()->graphLock());
    for (SourceJack* j = firstJack(); j; j = j->nextJack()) {
        IDNServerJack* jack = static_cast<IDNServerJack*>(j);
        if (jack->serviceID() == serviceID && jack->takeUse()) return jack;
    }
    return nullptr;
}

// ---- jack ---------------------------------------------------------------------------------

IDNServerJack::IDNServerJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup, uint8_t serviceType)
    : TapSourceJack(trunk, patch, setup), serviceType_(serviceType) {
    const char* name = drvtree::nameOf(setup);
    logIdent_.setString("IDNServerJack<%s>", name);
    // Cuts the name to 20 characters and the terminating zero.
    snprintf(name_, sizeof name_, "%s", name);
}


int IDNServerJack::init(IDD_ENV* env) {
    if (TapSourceJack::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNServerJack~init");
    unsigned long id = 0;
    // 0 is outside the range because requestJack() treats it as no service. A jack whose init()
    // has not succeeded keeps ID 0 and is therefore not found.
    if (readIntegerSetting(tp, map_, "serviceID", 1, 255, &id, true) < 0) return -1;
    serviceID_ = (uint8_t)id;
    return 0;
}
