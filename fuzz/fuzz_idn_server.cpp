// Feeds arbitrary datagrams to the IDN-RT feed's command processing and its
// channel sessions: a feed built through the driver table (no threads), set
// running, whose jack is patched to a recording sink. Every input must leave
// nothing behind once the clients are abandoned.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessara/ObjectProxy.h"
#include "Tessara/Patch.h"
#include "Tessara/StreamManager.h"
#include "platform/memsan.h"
#include "srcIDNServer/IDNRTServerFeed.h"
#include "support/TestDrivers.h"

namespace {

struct Rig {
    StreamManager* mgr;
    IDD_ENV* env;
    IDDHND_SOURCE_ENTITY entity;
    IDNRTServerFeed* feed;
    Patch* patch;
    ServiceProxy* service;
    int socket;
    uint8_t sendBuffer[65536];
};
Rig* g_rig = nullptr;

Rig* rig() {
    if (g_rig) return g_rig;
    Rig* r = new Rig();
    r->mgr = static_cast<StreamManager*>(TSRManager_create(0));
    r->env = r->mgr->env();
    IDD_SETUP_PARAM p{};
    p.name = "net";
    r->entity = idnServer_driver.createEntity(r->env, nullptr, &p);
    IDD_SETUP_PARAM f{};
    f.name = "udp";
    f.style = "IDN-RT";
    IDDHND_SOURCE_FEED feed = idnServer_driver.createFeed(r->env, r->entity, &f);
    r->feed = static_cast<IDNRTServerFeed*>(reinterpret_cast<SourceFeed*>(feed));
    IDD_SETUP_PARAM t{};
    t.name = "all";
    IDDHND_SOURCE_TRUNK trunk = idnServer_driver.createTrunk(r->env, feed, &t);
    IDD_SETUP_PARAM s{};
    s.name = "rec";
    r->service = new ServiceProxy(testdrv::sinkDriver.createService(r->env, nullptr, &s));
    r->patch = new Patch();
    r->patch->addService(0, r->service);
    for (const char* id : {"serviceID: 1", "serviceID: 2"}) {
        IDD_SETUP_PARAM j{};
        j.name = "jack";
        j.style = "lapro";
        j.paramText = id;
        j.paramLength = (int16_t)strlen(id);
        idnServer_driver.createJack(r->env, trunk, r->patch->iface(), &j);
    }
    r->feed->changeState(r->env, 0, STREAM_STATE_RUNNING);
    r->socket = socket(AF_INET, SOCK_DGRAM, 0);
    ddenv::resetFault(r->env, false);
    g_rig = r;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig* r = rig();
    IDNRTServerFeed::ReplyContext reply;
    reply.socket = r->socket;
    reply.sendBuffer = r->sendBuffer;
    reply.sendSize = sizeof r->sendBuffer;
    // Replies go to the discard port on loopback.
    netMakeIPv4(&reply.address, 0x7F000001, 9);
    uint32_t now = 1000;
    // Datagrams: a 16-bit length, then that many bytes.
    for (size_t at = 0; at + 2 <= size;) {
        size_t n = (size_t)data[at] << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(r->env, nullptr, (unsigned short)n);
        if (!b) break;
        memcpy(b->data, data + at, n);
        at += n;
        now += 400000;  // moves sessions towards their timeouts
        b->arrivalUS = now;
        snprintf(b->origin, sizeof b->origin, "127.0.0.1:5000");
        if (b->length < 4) {
            ddenv::freeTaxiBuffer(r->env, b);
            continue;
        }
        r->feed->processCommand(r->env, b, reply);
        r->feed->checkTeardown(r->env, now);
    }
    r->feed->abandonClients(r->env);
    ddenv::resetFault(r->env, false);
    // Every connection, session and sink input must be gone (free taxi
    // blocks stay pooled, so the block count is not compared).
    if (r->feed->firstConnection() || r->feed->firstSession() || testdrv::record().inputs() != 0) {
        fprintf(stderr, "clients left: inputs=%d\n", testdrv::record().inputs());
        abort();
    }
    if (r->feed->taxiSource().getBufferCount() != 0) {
        fprintf(stderr, "buffers still counted: %u\n", r->feed->taxiSource().getBufferCount());
        abort();
    }
    return 0;
}
