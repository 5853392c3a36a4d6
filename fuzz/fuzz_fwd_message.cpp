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

#include "ServerFeedRig.h"
#include "platform/net.h"
#include "shared/FwdFetch.h"
#include "shared/FwdProtocol.h"
#include "srcIDNServer/IDNPullServerFeed.h"

namespace {

struct Rig : fuzzrig::ServerFeedRig {
    IDNPullServerFeed* pull = nullptr;
};
Rig* g_rig = nullptr;

Rig* rig() {
    if (g_rig) return g_rig;
    Rig* r = new Rig();
    fuzzrig::build(*r, "pull", "pullAddress: 127.0.0.1:9");
    r->pull = static_cast<IDNPullServerFeed*>(r->feed);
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
        r->pull->useConnection(r->env, fds[0]);
        for (int round = 0; round < 100000 && r->pull->receiveRound(r->env) == 0; round++) {
        }
        r->pull->useConnection(r->env, -1);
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
    fuzzrig::checkClean(*r);
    return 0;
}
