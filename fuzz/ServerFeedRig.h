// A feed of the "IDNServer" driver built through its driver table (no
// threads) and set running: one trunk with jacks for services 1 and 2, all
// patched to a recording sink. The message fuzzers of the server feeds feed
// it by hand and check after each input that every client has gone.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessara/ObjectProxy.h"
#include "Tessara/Patch.h"
#include "Tessara/StreamManager.h"
#include "srcIDNServer/IDNServerDriver.h"
#include "support/TestDrivers.h"

namespace fuzzrig {

struct ServerFeedRig {
    StreamManager* mgr = nullptr;
    IDD_ENV* env = nullptr;
    IDNServerFeed* feed = nullptr;
    Patch* patch = nullptr;
    ServiceProxy* service = nullptr;
};

inline IDD_SETUP_PARAM setupOf(const char* name, const char* style, const char* text) {
    IDD_SETUP_PARAM p{};
    p.name = name;
    p.style = style;
    p.paramText = text;
    p.paramLength = text ? (int16_t)strlen(text) : 0;
    return p;
}

// style: the feed's style; setup: its parameter text (may be null).
inline void build(ServerFeedRig& r, const char* style, const char* setup) {
    r.mgr = static_cast<StreamManager*>(TSRManager_create(0));
    if (!r.mgr) abort();
    r.env = r.mgr->env();
    IDD_SETUP_PARAM p = setupOf("net", nullptr, nullptr);
    IDDHND_SOURCE_ENTITY entity = idnServer_driver.createEntity(r.env, nullptr, &p);
    IDD_SETUP_PARAM f = setupOf("feed", style, setup);
    IDDHND_SOURCE_FEED feed = idnServer_driver.createFeed(r.env, entity, &f);
    r.feed = static_cast<IDNServerFeed*>(reinterpret_cast<SourceFeed*>(feed));
    if (!r.feed) abort();
    IDD_SETUP_PARAM t = setupOf("all", nullptr, nullptr);
    IDDHND_SOURCE_TRUNK trunk = idnServer_driver.createTrunk(r.env, feed, &t);
    IDD_SETUP_PARAM s = setupOf("rec", nullptr, nullptr);
    r.service = new ServiceProxy(testdrv::sinkDriver.createService(r.env, nullptr, &s));
    r.patch = new Patch();
    r.patch->addService(0, r.service);
    for (const char* id : {"serviceID: 1", "serviceID: 2"}) {
        IDD_SETUP_PARAM j = setupOf("jack", "lapro", id);
        idnServer_driver.createJack(r.env, trunk, r.patch->iface(), &j);
    }
    r.feed->changeState(r.env, 0, STREAM_STATE_RUNNING);
    ddenv::resetFault(r.env, false);
}

// After an input: the clients are abandoned, and no connection, session,
// sink input or counted buffer may be left.
inline void checkClean(ServerFeedRig& r) {
    IDNServerFeed* feed = r.feed;
    feed->abandonClients(r.env);
    ddenv::resetFault(r.env, false);
    if (feed->firstConnection() || feed->firstSession() || testdrv::record().inputs() != 0) {
        fprintf(stderr, "clients left: inputs=%d\n", testdrv::record().inputs());
        abort();
    }
    if (feed->taxiSource().getBufferCount() != 0) {
        fprintf(stderr, "buffers still counted: %u\n", feed->taxiSource().getBufferCount());
        abort();
    }
}

}  // namespace fuzzrig
