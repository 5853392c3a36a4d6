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

#include "ServerFeedRig.h"
#include "platform/memsan.h"
#include "srcIDNServer/IDNRTServerFeed.h"

namespace {

struct Rig : fuzzrig::ServerFeedRig {
    IDNRTServerFeed* rt = nullptr;
    int socket = -1;
    uint8_t sendBuffer[65536];
};
Rig* g_rig = nullptr;

Rig* rig() {
    if (g_rig) return g_rig;
    Rig* r = new Rig();
    fuzzrig::build(*r, "IDN-RT", nullptr);
    r->rt = static_cast<IDNRTServerFeed*>(r->feed);
    r->socket = socket(AF_INET, SOCK_DGRAM, 0);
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
        r->rt->processCommand(r->env, b, reply);
        r->rt->checkTeardown(r->env, now);
    }
    fuzzrig::checkClean(*r);
    return 0;
}
