// The forwarding format as both ends read it from a stream socket. The pull
// side: a "pull" feed built through the driver table (no threads), set
// running, whose jacks are patched to a recording sink, reads the input from
// a socket pair, answers and routes it. The push side: the framing into the
// static buffer and the classification of every message a host may send.
// Every input must leave nothing behind once the clients are abandoned.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessara/ObjectProxy.h"
#include "Tessara/Patch.h"
#include "Tessara/StreamManager.h"
#include "platform/net.h"
#include "shared/FwdFetch.h"
#include "shared/FwdProtocol.h"
#include "srcIDNServer/IDNPullServerFeed.h"
#include "support/TestDrivers.h"

namespace {

struct Rig {
    StreamManager* mgr;
    IDD_ENV* env;
    IDNPullServerFeed* feed;
    Patch* patch;
    ServiceProxy* service;
};
Rig* g_rig = nullptr;

Rig* rig() {
    if (g_rig) return g_rig;
    Rig* r = new Rig();
    r->mgr = static_cast<StreamManager*>(TSRManager_create(0));
    r->env = r->mgr->env();
    IDD_SETUP_PARAM p{};
    p.name = "net";
    IDDHND_SOURCE_ENTITY entity = idnServer_driver.createEntity(r->env, nullptr, &p);
    IDD_SETUP_PARAM f{};
    f.name = "tcp";
    f.style = "pull";
    const char* address = "pullAddress: 127.0.0.1:9";
    f.paramText = address;
    f.paramLength = (int16_t)strlen(address);
    IDDHND_SOURCE_FEED feed = idnServer_driver.createFeed(r->env, entity, &f);
    r->feed = static_cast<IDNPullServerFeed*>(reinterpret_cast<SourceFeed*>(feed));
    if (!r->feed) abort();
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
    ddenv::resetFault(r->env, false);
    g_rig = r;
    return r;
}

// A socket pair whose far end already holds the input and is shut for writing.
bool loaded(const uint8_t* data, size_t size, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    netSetNonBlocking(fds[0]);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(fds[1], data + sent, size - sent);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    shutdown(fds[1], SHUT_WR);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig* r = rig();
    int fds[2];
    // Pull side: until the connection ends (the end of the input, or an
    // invalid message).
    if (loaded(data, size, fds)) {
        r->feed->useConnection(r->env, fds[0]);
        for (int round = 0; round < 100000 && r->feed->receiveRound(r->env) == 0; round++) {
        }
        r->feed->useConnection(r->env, -1);
        close(fds[0]);
        close(fds[1]);
    }
    // Push side.
    if (loaded(data, size, fds)) {
        FwdFetch fetch;
        fetch.owner = "host";
        fetch.socket = fds[0];
        for (int round = 0; round < 100000 && fwd_fetchReceive(r->env, &fetch, nullptr) == 0; round++) {
            if (!fetch.complete()) continue;
            fwdproto::PushMessage m = fwdproto::parsePushMessage(fetch.message(), fetch.length());
            if (m.kind == fwdproto::PushKind::ServiceList && m.serviceCount + fwdproto::HEADER_SIZE != fetch.length())
                abort();
            fetch.reset(r->env);
        }
        fetch.reset(r->env);
        close(fds[0]);
        close(fds[1]);
    }
    r->feed->abandonClients(r->env);
    ddenv::resetFault(r->env, false);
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
