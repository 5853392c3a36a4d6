// Feeds arbitrary channel messages, cancels and resets to an IDNSession.
//
// Input: byte 0 and byte 1 choose which service and conduit requests fail
// (bit k of the byte: the request numbered k modulo 8 fails). Then records:
//   0xFF          reset the session
//   0xFE, id      cancel channel id (any byte, so out-of-range IDs too)
//   n, n bytes    one message of n bytes (fewer when the input ends early)
// Every buffer goes to input (which frees it) or is freed here on -1. After
// every record the channel records must be consistent with the handles held,
// and after the final reset no handle and no accounted block may be left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FuzzEnv.h"
#include "Tessara/BasicManager.h"
#include "platform/memsan.h"
#include "shared/IDNSession.h"

namespace {

// checkService demands this value, and releaseService zeroes it before freeing the object.
const uint32_t kServiceMagic = 0x53455256;
const uint32_t kConduitMagic = 0x434F4E44;

// What a SERVICE_HANDLE_ pointer really points to here. conduits counts the conduits still open on
// the service and must be 0 when it is released.
struct ServiceObj {
    uint32_t magic;
    uint8_t channelID;
    int conduits;
};
struct ConduitObj {
    uint32_t magic;
    uint8_t channelID;
    ServiceObj* service;
};

[[noreturn]] void fail(const char* what, unsigned channelID) {
    fprintf(stderr, "fuzz_idn_session: %s, channelID=%u\n", what, channelID);
    abort();
}

// Plays the part of the manager for the session: its overrides hand out small tagged objects as
// handles and abort as soon as the session passes a wrong, foreign or released one.
class FuzzSession : public IDNSession {
public:
    FuzzSession() : IDNSession("fuzz") {}

    SERVICE_HANDLE_* requestService(IDD_ENV*, uint8_t channelID, uint8_t, uint8_t serviceMode) override {
        if (channelID >= IDN_CHANNEL_COUNT) fail("service for a bad channel", channelID);
        if (serviceMode == 0) fail("service requested for mode 0", channelID);
        // The counter advances on every request, granted or not. With failServices 0x05, requests
        // 0, 2, 8 and 10 fail. A refused request leaves live alone, since nothing has to be
        // released for it.
        if (failServices & (1u << (serviceRequests++ & 7))) return nullptr;
        ServiceObj* s = MEM_NEW(ServiceObj, "fuzz service");
        s->magic = kServiceMagic;
        s->channelID = channelID;
        s->conduits = 0;
        live++;
        return reinterpret_cast<SERVICE_HANDLE_*>(s);
    }
    void releaseService(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_* service) override {
        ServiceObj* s = checkService(service, channelID);
        // A conduit points at its service, so the session has to release the conduit first.
        if (s->conduits != 0) fail("service released before its conduit", channelID);
        s->magic = 0;
        MEM_DELETE(s);
        live--;
    }
    CONDUIT_HANDLE_* requestConduit(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_* service, uint8_t) override {
        ServiceObj* s = checkService(service, channelID);
        if (failConduits & (1u << (conduitRequests++ & 7))) return nullptr;
        ConduitObj* c = MEM_NEW(ConduitObj, "fuzz conduit");
        c->magic = kConduitMagic;
        c->channelID = channelID;
        c->service = s;
        s->conduits++;
        live++;
        return reinterpret_cast<CONDUIT_HANDLE_*>(c);
    }
    // The service must still be alive at this point: its tag is read and its conduit count
    // lowered. The conduit must also have been opened on this very service.
    void releaseConduit(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                        bool) override {
        ConduitObj* c = checkConduit(conduit, channelID);
        if (!service) fail("conduit released without its service", channelID);
        if (c->service != checkService(service, channelID)) fail("conduit released with another service", channelID);
        c->service->conduits--;
        c->magic = 0;
        MEM_DELETE(c);
        live--;
    }
    // Takes over the buffer and frees it. The length test comes first because the channel ID is
    // then read from the message header.
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override {
        if (buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) fail("short buffer handed on", 0xFFFF);
        unsigned channelID = idnChannelID(idnContentID(buffer->data));
        ConduitObj* c = checkConduit(conduit, channelID);
        if (c->service != checkService(service, channelID)) fail("input with a foreign conduit", channelID);
        ddenv::freeTaxiBuffer(env, buffer);
    }

    // The records agree with the open count and with the handles held.
    void check() const {
        int open = 0;
        for (unsigned id = 0; id < IDN_CHANNEL_COUNT; id++) {
            const IDN_CHANNEL& ch = channel(id);
            if (ch.channelID != id) fail("record renumbered", id);
            // A record without the open bit must be zero in its state, handles, service ID and
            // mode, so nothing of an earlier use can leak into the next open.
            if (ch.state & IDN_CHANNEL_OPEN) open++;
            else if (ch.state || ch.service || ch.conduit || ch.serviceID || ch.serviceMode)
                fail("closed channel with state", id);
            bool routed = (ch.state & IDN_CHANNEL_ROUTING_MASK) == IDN_CHANNEL_ROUTED;
            // A routed channel with mode 0 legitimately holds no handles, which matches
            // requestService refusing to be called for mode 0.
            bool handles = routed && ch.serviceMode != 0;
            // Both handles or neither: when a conduit request fails after its service was granted,
            // the session may not keep the service in the record.
            if ((ch.service != nullptr) != handles || (ch.conduit != nullptr) != handles)
                fail("handles do not match the routing state", id);
        }
        if (open != openChannelCount()) fail("open count differs from the records", (unsigned)openChannelCount());
    }

    uint8_t failServices = 0;
    uint8_t failConduits = 0;
    unsigned serviceRequests = 0;
    unsigned conduitRequests = 0;
    int live = 0;  // handles not yet released

private:
    // Null is tested before the tag is read, and the tag before the channel, so the message names
    // the first thing that is wrong.
    static ServiceObj* checkService(SERVICE_HANDLE_* h, unsigned channelID) {
        ServiceObj* s = reinterpret_cast<ServiceObj*>(h);
        if (!s || s->magic != kServiceMagic) fail("bad service handle", channelID);
        if (s->channelID != channelID) fail("service handle of another channel", channelID);
        return s;
    }
    static ConduitObj* checkConduit(CONDUIT_HANDLE_* h, unsigned channelID) {
        ConduitObj* c = reinterpret_cast<ConduitObj*>(h);
        if (!c || c->magic != kConduitMagic) fail("bad conduit handle", channelID);
        if (c->channelID != channelID) fail("conduit handle of another channel", channelID);
        return c;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::FuzzEnv& fe = fuzzenv::get();
    IDD_ENV* env = fe.env;
    // A new session for each input, so the request counters start at 0 and a given input fails the
    // same requests on each run.
    FuzzSession session;
    size_t pos = 0;
    if (size >= 2) {
        session.failServices = data[0];
        session.failConduits = data[1];
        pos = 2;
    }
    while (pos < size) {
        uint8_t op = data[pos++];
        if (op == 0xFF) {
            session.reset(env);
        } else if (op == 0xFE) {
            if (pos < size) session.cancel(env, data[pos++]);
        } else {
            // Clipped to what is left: a record byte of 10 with 4 bytes remaining gives a 4-byte
            // message. The byte is at most 0xFD here, so the cast below loses nothing.
            size_t n = op <= size - pos ? op : size - pos;
            IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)n);
            if (!b) abort();
            memcpy(b->data, data + pos, n);
            pos += n;
            // A nonzero result means the session did not take the buffer, so it is still owned
            // here.
            if (session.processChannelMessage(env, b) != 0) ddenv::freeTaxiBuffer(env, b);
        }
        session.check();
    }
    // Reset has to give back every handle; the checks after it compare live and the block count,
    // which a forgotten release would leave too high.
    session.reset(env);
    session.check();
    if (session.openChannelCount() != 0) fail("open channels after reset", (unsigned)session.openChannelCount());
    if (session.live != 0) fail("handles left after reset", (unsigned)session.live);
    MemSanStats s;
    ms_getStats(&s);
    if (s.blocks != fe.baseBlocks) {
        fprintf(stderr, "accounted blocks grew: %llu -> %llu\n", (unsigned long long)fe.baseBlocks,
                (unsigned long long)s.blocks);
        abort();
    }
    ddenv::resetFault(env, false);
    return 0;
}
