// The forwarding format byte by byte, and its framing over a real stream
// socket pair: messages cut at every point, sizes below the header, cut-off
// messages, the static and the taxi-buffer paths.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/net.h"
#include "shared/FwdFetch.h"
#include "shared/FwdProtocol.h"
#include "shared/TaxiSource.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

using namespace fwdproto;

namespace {
typedef std::vector<uint8_t> Bytes;
Bytes bytes(const uint8_t* p, size_t n) { return Bytes(p, p + n); }
}  // namespace

TEST(FwdProtocolCodec, BuildersWriteTheExactBytes) {
    uint8_t b[64];
    putServiceListRequest(b);
    EXPECT_EQ(bytes(b, 4), (Bytes{0x00, 0x04, 0x22, 0x00}));
    putPing(b, 0xA1B2C3D4);
    EXPECT_EQ(bytes(b, 8), (Bytes{0x00, 0x08, 0x22, 0x04, 0xA1, 0xB2, 0xC3, 0xD4}));
    // The flag for a present mark is 0x10 in byte 4, the same byte that holds the mark's top four
    // bits: mark 0xABC gives 0x10 | 0x0A = 0x1A, then 0xBC. The ping number follows in bytes 6 and
    // 7.
    putPingReply(b, 0xC3D4, 0xABC, true);
    EXPECT_EQ(bytes(b, 8), (Bytes{0x00, 0x08, 0x22, 0x05, 0x1A, 0xBC, 0xC3, 0xD4}));
    // With the flag off, 0xFFFF must come out as 0x0F 0xFF; a mark that kept all 16 bits would set
    // 0x10 and look like a present mark.
    putPingReply(b, 0x0001, 0xFFFF, false);
    EXPECT_EQ(bytes(b, 8), (Bytes{0x00, 0x08, 0x22, 0x05, 0x0F, 0xFF, 0x00, 0x01})) << "the mark keeps 12 bits";
    putFwdHeader(b, 20, FWD_FLAG_DATA, 0x0102);
    EXPECT_EQ(bytes(b, 8), (Bytes{0x00, 0x1C, 0x22, 0x10, 0x10, 0x00, 0x01, 0x02}));
    putFwdHeader(b, 0, FWD_FLAG_LINK_CLOSE, 7);
    EXPECT_EQ(bytes(b, 8), (Bytes{0x00, 0x08, 0x22, 0x10, 0x20, 0x00, 0x00, 0x07}));
    uint8_t ids[] = {3, 9, 200};
    ASSERT_EQ(putServiceList(b, sizeof b, ids, 3), 7u);
    EXPECT_EQ(bytes(b, 7), (Bytes{0x00, 0x07, 0x22, 0x0E, 3, 9, 200}));
    EXPECT_EQ(putServiceList(b, 6, ids, 3), 0u) << "capacity";
    EXPECT_EQ(putServiceList(b, sizeof b, ids, 0), 4u) << "an empty list is the header alone";
}

TEST(FwdProtocolCodec, ServiceMapWithAndWithoutEntries) {
    MapEntry entries[] = {{1, 0x80, "laser"}, {0x10, 0x84, "an-audio-name-longer-than-20"}};
    uint8_t b[128];
    // 12 header bytes plus two entries of 24 bytes make 60. An entry is ID, type, two zero bytes
    // and a 20-byte name field, so the second entry starts at 36 and its name at 40.
    ASSERT_EQ(putServiceMap(b, sizeof b, true, entries, 2), 60u);
    EXPECT_EQ(bytes(b, 12), (Bytes{0x00, 60, 0x22, 0x09, 8, 1, 24, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(bytes(b + 12, 9), (Bytes{1, 0x80, 0, 0, 'l', 'a', 's', 'e', 'r'}));
    EXPECT_EQ(b[21], 0) << "zero-terminated when shorter";
    // A name that fills the field has no terminating zero in the message, so it is taken by length
    // here. readServiceMapEntry returns it terminated, which the later EXPECT_STREQ depends on.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 40), 20), "an-audio-name-longer");
    size_t count = 0;
    ASSERT_TRUE(readServiceMap(b, 60, &count));
    EXPECT_EQ(count, 2u);
    MapEntryText e;
    ASSERT_TRUE(readServiceMapEntry(b, 60, 1, &e));
    EXPECT_EQ(e.serviceID, 0x10);
    EXPECT_EQ(e.serviceType, 0x84);
    EXPECT_STREQ(e.name, "an-audio-name-longer");
    EXPECT_FALSE(readServiceMapEntry(b, 60, 2, &e));
    EXPECT_FALSE(readServiceMap(b, 59, &count)) << "length must match";

    ASSERT_EQ(putServiceMap(b, sizeof b, false, entries, 2), 12u) << "a request with payload gets no entries";
    EXPECT_EQ(bytes(b, 12), (Bytes{0x00, 12, 0x22, 0x09, 8, 0, 24, 0, 0, 0, 0, 0}));
    EXPECT_EQ(putServiceMap(b, 59, true, entries, 2), 0u);
}

TEST(FwdProtocolCodec, PullSideClassifiesEveryMessage) {
    // Each row pairs raw bytes with the expected kind. BadForward is kept for a sound outer frame
    // around a wrong inner message. In the short-payload row the inner size of 4 does match its 4
    // bytes, so a matching size alone is not enough.
    struct Case {
        const char* what;
        Bytes message;
        PullKind kind;
    } cases[] = {
        {"service list request", {0, 4, 0x22, 0x00}, PullKind::ServiceListRequest},
        {"request with a payload", {0, 6, 0x22, 0x00, 1, 2}, PullKind::ServiceListRequest},
        {"ping reply", {0, 8, 0x22, 0x05, 0x1A, 0xBC, 0x12, 0x34}, PullKind::PingReply},
        {"ping reply too long", {0, 9, 0x22, 0x05, 0, 0, 0, 0, 0}, PullKind::Invalid},
        {"ping reply too short", {0, 6, 0x22, 0x05, 0, 0}, PullKind::Invalid},
        {"link close", {0, 8, 0x22, 0x10, 0x20, 0, 0, 5}, PullKind::Forwarded},
        {"forward without its header", {0, 7, 0x22, 0x10, 0x10, 0, 0}, PullKind::Invalid},
        {"forward with a short payload", {0, 12, 0x22, 0x10, 0x10, 0, 0, 5, 0, 4, 0x80, 0}, PullKind::BadForward},
        {"forward whose message size differs", {0, 16, 0x22, 0x10, 0x10, 0, 0, 5, 0, 9, 0x80, 0, 0, 0, 0, 0},
         PullKind::BadForward},
        {"service map request", {0, 4, 0x22, 0x08}, PullKind::Invalid},
        {"service list", {0, 5, 0x22, 0x0E, 1}, PullKind::Invalid},
        {"unknown type", {0, 4, 0x12, 0x34}, PullKind::Invalid},
        {"length differs from totalSize", {0, 5, 0x22, 0x00}, PullKind::Invalid},
        {"shorter than a header", {0, 4, 0x22}, PullKind::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ((int)parsePullMessage(c.message.data(), c.message.size()).kind, (int)c.kind) << c.what;

    Bytes reply{0, 8, 0x22, 0x05, 0x1A, 0xBC, 0x12, 0x34};
    PullMessage m = parsePullMessage(reply.data(), reply.size());
    EXPECT_TRUE(m.hasLogMark);
    EXPECT_EQ(m.logMark, 0xABC);
    EXPECT_EQ(m.answered, 0x1234);

    Bytes fwd{0, 20, 0x22, 0x10, 0x10, 0, 0xBE, 0xEF};
    Bytes inner{0, 12, 0xC0, 0x01, 0, 0, 0, 1, 0, 1, 3, 1};
    fwd.insert(fwd.end(), inner.begin(), inner.end());
    m = parsePullMessage(fwd.data(), fwd.size());
    ASSERT_EQ((int)m.kind, (int)PullKind::Forwarded);
    EXPECT_EQ(m.linkID, 0xBEEF);
    EXPECT_FALSE(m.closeLink);
    EXPECT_EQ(m.innerSize, 12);
    fwd[4] = 0x20;
    EXPECT_TRUE(parsePullMessage(fwd.data(), fwd.size()).closeLink) << "close flag on a message with payload";
    // 0x30 has the 0x20 bit set too, so a parser that only masked that bit would report a close
    // here.
    fwd[4] = 0x30;
    EXPECT_FALSE(parsePullMessage(fwd.data(), fwd.size()).closeLink) << "bits 4-7 must be exactly 2";
}

TEST(FwdProtocolCodec, PushSideClassifiesEveryMessage) {
    Bytes ping{0, 8, 0x22, 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
    PushMessage m = parsePushMessage(ping.data(), ping.size());
    ASSERT_EQ((int)m.kind, (int)PushKind::Ping);
    // The message carries a 32-bit number, but the parser keeps its low 16 bits: 0xA1B2C3D4
    // becomes 0xC3D4, the part a ping reply has room for.
    EXPECT_EQ(m.pingNumber, 0xC3D4);
    Bytes list{0, 7, 0x22, 0x0E, 3, 0, 9};
    m = parsePushMessage(list.data(), list.size());
    ASSERT_EQ((int)m.kind, (int)PushKind::ServiceList);
    EXPECT_EQ(bytes(m.serviceIDs, m.serviceCount), (Bytes{3, 0, 9}));
    Bytes map{0, 4, 0x22, 0x08};
    m = parsePushMessage(map.data(), map.size());
    ASSERT_EQ((int)m.kind, (int)PushKind::ServiceMapRequest);
    EXPECT_TRUE(m.mapWithEntries);
    Bytes mapPayload{0, 5, 0x22, 0x08, 0};
    EXPECT_FALSE(parsePushMessage(mapPayload.data(), mapPayload.size()).mapWithEntries);
    for (Bytes bad : {Bytes{0, 9, 0x22, 0x04, 0, 0, 0, 0, 0}, Bytes{0, 4, 0x22, 0x00}, Bytes{0, 8, 0x22, 0x10, 0x10, 0, 0, 1},
                      Bytes{0, 4, 0x22, 0x05}, Bytes{0, 4, 0x00, 0x00}})
        EXPECT_EQ((int)parsePushMessage(bad.data(), bad.size()).kind, (int)PushKind::Invalid) << getBE16(bad.data() + 2);
}

// ---- framing over a socket pair ----------------------------------------------------------

namespace {

// Holds a connected socket pair: the FwdFetch under test reads and writes fds[0], and the test
// plays the peer on fds[1]. A test may close fds[1] itself if it sets the entry to -1 afterwards.
class FwdFetchTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        open();
    }
    void open() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Only the fetch's end is non-blocking, so a receive with nothing waiting returns and the
        // test can check the state between two bytes.
        netSetNonBlocking(fds[0]);
        fetch.owner = "fetch";
        fetch.socket = fds[0];
    }
    void TearDown() override {
        shut();
        ManagerTest::TearDown();
    }
    void shut() {
        // The reset needs env(), which is why TearDown calls shut() before the base class ends.
        // The -1 entries let shut() run twice without closing a descriptor number that has been
        // reused since.
        fetch.reset(env());
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        fds[0] = fds[1] = -1;
    }
    void put(const Bytes& b) { ASSERT_EQ(write(fds[1], b.data(), b.size()), (ssize_t)b.size()); }
    // Receives until a message is complete or the call answers non-zero.
    int receive(TaxiSource* source) {
        // The bound turns a receive that never finishes into -1 rather than a hang. The caller
        // puts its bytes beforehand and must reset the fetch before asking for the next message.
        for (int i = 0; i < 1000; i++) {
            int rc = fwd_fetchReceive(env(), &fetch, source);
            if (rc != 0 || fetch.complete()) return rc;
        }
        return -1;
    }
    int fds[2] = {-1, -1};
    FwdFetch fetch;
};

}  // namespace

TEST_F(FwdFetchTest, MessagesCutAtEveryByteArriveWhole) {
    Bytes stream;
    Bytes ping{0, 8, 0x22, 0x04, 1, 2, 3, 4}, request{0, 4, 0x22, 0x08}, list{0, 6, 0x22, 0x0E, 7, 8};
    for (const Bytes* b : {&ping, &request, &list}) stream.insert(stream.end(), b->begin(), b->end());
    std::vector<Bytes> got;
    for (size_t i = 0; i < stream.size(); i++) {
        put(Bytes{stream[i]});
        // One call takes in one byte, 8 + 4 + 6 = 18 calls in all, and an unfinished message still
        // answers 0. Completion therefore has to be read from complete(), not from the return
        // value.
        int rc = fwd_fetchReceive(env(), &fetch, nullptr);
        ASSERT_EQ(rc, 0) << i;
        if (fetch.complete()) {
            got.push_back(bytes(fetch.message(), fetch.length()));
            fetch.reset(env());
        }
    }
    EXPECT_EQ(got, (std::vector<Bytes>{ping, request, list}));
    EXPECT_EQ(fwd_fetchReceive(env(), &fetch, nullptr), 0) << "nothing there: in progress";
    EXPECT_FALSE(fetch.complete());
}

TEST_F(FwdFetchTest, TaxiBuffersCarryMessagesOfTheSource) {
    TaxiSource source;
    Bytes fwd{0, 20, 0x22, 0x10, 0x10, 0, 0, 9, 0, 12, 0xC0, 0x01, 0, 0, 0, 1, 0, 1, 3, 1};
    Bytes small{0, 4, 0x22, 0x00};
    Bytes both = small;
    both.insert(both.end(), fwd.begin(), fwd.end());
    // Both messages go in with one write, so the fetch has to end the first one after its 4 bytes
    // and still deliver the following 20 whole after the reset.
    put(both);
    ASSERT_EQ(receive(&source), 0);
    ASSERT_TRUE(fetch.complete());
    EXPECT_EQ(fetch.taxi, nullptr) << "a 4-byte message needs no buffer";
    fetch.reset(env());
    ASSERT_EQ(receive(&source), 0);
    ASSERT_TRUE(fetch.complete());
    // takeTaxi hands the buffer to the test, so it must be freed here; the source counts it as in
    // use until then.
    IDD_TAXI_BUFFER* b = fetch.takeTaxi();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(source.getBufferCount(), 1u);
    EXPECT_EQ(bytes(b->data, b->length), fwd);
    EXPECT_GE(taxiTransportSize(b), 8u);
    ddenv::freeTaxiBuffer(env(), b);
    EXPECT_EQ(source.getBufferCount(), 0u);
    fetch.reset(env());
}

TEST_F(FwdFetchTest, BadInputEndsWithItsText) {
    RecordingWriter log;
    WriterSwap swap(env(), &log, 30);
    struct Case {
        const char* what;
        Bytes input;
        bool closeAfter;
        bool withSource;
        // 255 marks a size that is refused, 1 a peer that closed, whether or not a message was
        // under way.
        int result;
        const char* text;
    } cases[] = {
        {"size below 4", {0, 3, 0x22, 0x00}, false, false, 255, "fetch: Invalid message, totalSize=3"},
        {"size 0", {0, 0, 0, 0}, false, true, 255, "fetch: Invalid message, totalSize=0"},
        {"over the static buffer", {0x01, 0x05, 0x22, 0x0E}, false, false, 255,
         "fetch: Size exceeds static buffer, totalSize=261"},
        {"cut off, then closed", {0, 20, 0x22, 0x10, 0x10}, true, true, 1, "fetch: Closed with partial reception"},
        {"closed between messages", {}, true, false, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new socket pair, so neither unread bytes nor a closed peer end from the
        // case before can influence it.
        shut();
        open();
        log.lines.clear();
        TaxiSource source;
        put(c.input);
        if (c.closeAfter) {
            // Bytes written before the close can still be read, so the fetch meets the 5 bytes of
            // the cut-off message first and the end of the stream after them.
            close(fds[1]);
            fds[1] = -1;
        }
        EXPECT_EQ(receive(c.withSource ? &source : nullptr), c.result);
        if (c.text)
            EXPECT_NE(log.joined().find(c.text), std::string::npos) << log.joined();
        else
            EXPECT_EQ(log.joined(), "");
        // Runs before source leaves its scope, because fetch outlives the loop pass and could
        // still hold one of its buffers.
        fetch.reset(env());
        EXPECT_EQ(source.getBufferCount(), 0u) << "a partial buffer goes back";
    }
}

TEST_F(FwdFetchTest, SendsWholeMessagesAndReportsABrokenPeer) {
    Bytes big(60000, 0x5A);
    putBE16(big.data(), 60000);
    // The reader drains while the sender meets a full socket buffer.
    Bytes got;
    // The reader must run beside the sender: with nobody draining, 60000 bytes may not fit in the
    // socket buffer. The reader fills got until join(), so the test looks at it only after that.
    std::thread reader([&] {
        uint8_t buf[4096];
        while (got.size() < big.size()) {
            ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_GE(fwd_fetchSend(env(), &fetch, big.data(), big.size()), 1);
    reader.join();
    EXPECT_EQ(got, big);
    RecordingWriter log;
    WriterSwap swap(env(), &log, 30);
    close(fds[1]);
    fds[1] = -1;
    // Writing to a closed peer normally raises SIGPIPE, which would end the test process; the -1
    // shows that the failure arrives as a return value.
    EXPECT_EQ(fwd_fetchSend(env(), &fetch, big.data(), 8), -1) << "no signal, a failure";
    EXPECT_NE(log.joined().find("fetch: send() failed, error="), std::string::npos) << log.joined();
}
