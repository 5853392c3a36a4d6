// The "pull" feed of the "IDNServer" driver against a push peer played by
// the test on 127.0.0.1: service list, links as connections, pings, ping
// timeout and reconnection, and bad input that drops only its connection.
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "platform/byteorder.h"
#include "support/FwdPeer.h"
#include "support/IdnController.h"
#include "support/RecordingWriter.h"
#include "support/TestDrivers.h"
#include "support/DriverGraphTest.h"
#include "support/TestSupport.h"

using testnet::Bytes;
using testnet::FwdSocket;

namespace {

// Polls cond about once a millisecond and returns its last answer. The extra call after the loop
// lets a condition that turns true during the final sleep still count, so cond is called again
// after it succeeds and must not change anything. The limit counts sleeps, not time: slow
// conditions stretch it.
bool waitFor(const std::function<bool()>& cond, unsigned ms = 5000) {
    for (unsigned i = 0; i < ms && !cond(); i++) sleepUS(1000);
    return cond();
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One pull feed with two jacks, serviceIDs 1 and 2, both patched to the same sink service. The
// name matters to callers: it comes back in log lines such as "IDNPullServerFeed<tcp>".
std::string feed(const std::string& name, uint16_t port, const std::string& patch) {
    return "<feed name='" + name + "' style='pull' setup='pullAddress: 127.0.0.1:" + std::to_string(port) +
           "'><trunk><jack name='" + name + "L' style='lapro' setup='serviceID: 1' patch='" + patch +
           "'/><jack name='" + name + "A' style='audio' setup='serviceID: 2' patch='" + patch + "'/></trunk></feed>";
}

class FwdPullTest : public DriverGraphTest {
protected:
    void SetUp() override {
        DriverGraphTest::SetUp();
        // Needs env(), so the base class is set up first; TearDown undoes the two in reverse.
        swap.reset(new WriterSwap(env(), &log, 26));
    }
    void TearDown() override {
        mgr()->reset();  // its lines still go to the recording writer
        swap.reset();
        DriverGraphTest::TearDown();
    }
    // Each document holds both sink services, so a test can route one feed to rec2 and count its
    // messages apart from the rest. Playing is attempted only when the build succeeded.
    bool build(const std::string& feeds) {
        std::string doc = "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>" + feeds +
                          "</sourceDriver><sinkDriver driverID='TestSink'><module><service name='rec'/>"
                          "<service name='rec2'/></module></sinkDriver></tsrSetup>";
        return mgr()->buildFromXML(&err, doc.c_str()) && mgr()->play(&err, nullptr) == 0;
    }
    // Searches everything logged since SetUp, so a text that appeared earlier in the test also
    // matches.
    bool logged(const std::string& text) { return log.joined().find(text) != std::string::npos; }

    // Declared before swap, which refers to it, so that it is destroyed after swap.
    RecordingWriter log;
    std::unique_ptr<WriterSwap> swap;
};

// All eight payload bytes hold fill, so the last byte of a recorded message tells which message it
// was.
Bytes laser(uint8_t channel, uint32_t t, bool open, uint8_t fill) {
    return testnet::channelMessage(channel, t, open, open ? 0x01 : 0, open ? 1 : 0, open ? 1 : 0, Bytes(8, fill));
}

}  // namespace

TEST_F(FwdPullTest, AnswersTheServiceListAndRoutesEachLinkAsAConnection) {
    testnet::FwdListener peer(0);
    // The feed dials out to the test, so the listener has to exist, and its port be known, before
    // the document is built.
    ASSERT_TRUE(build(feed("tcp", peer.port(), "rec"))) << fault();
    FwdSocket s(peer.accept());
    ASSERT_TRUE(s.isOpen());
    ASSERT_TRUE(s.send(testnet::fwdMessage(0x2200)));
    // Big-endian total size 6, type 0x220E, then one byte for each jack.
    EXPECT_EQ(s.receiveType(0x220E), (Bytes{0, 6, 0x22, 0x0E, 1, 2})) << "the jacks' serviceIDs in order";

    // Two links on the same channel number: two connections, two sessions.
    s.send(testnet::fwdForward(5, laser(0, 1000, true, 0xA0)));
    s.send(testnet::fwdForward(6, laser(0, 1000, true, 0xB0)));
    for (uint8_t i = 1; i <= 3; i++) {
        s.send(testnet::fwdForward(5, laser(0, 1000 + 100 * i, false, (uint8_t)(0xA0 + i))));
        s.send(testnet::fwdForward(6, laser(0, 1000 + 100 * i, false, (uint8_t)(0xB0 + i))));
    }
    // Two opening messages and three more on each link make eight.
    ASSERT_TRUE(waitFor([] { return testdrv::record().receivedBy("rec").size() == 8; })) << log.joined();
    std::vector<std::string> got = testdrv::record().receivedBy("rec");
    std::string fromA, fromB;
    // The high half of the fill byte names the link. Order is checked within each link only; how
    // the two interleave is left open.
    for (const std::string& m : got) (((uint8_t)m.back() & 0xF0) == 0xA0 ? fromA : fromB) += (char)m.back();
    EXPECT_EQ(fromA, "\xA0\xA1\xA2\xA3");
    EXPECT_EQ(fromB, "\xB0\xB1\xB2\xB3");
    EXPECT_TRUE(logged("L:5|Link: Connection open")) << log.joined();
    EXPECT_TRUE(logged("L:6|Link: Connection open"));

    // A close without payload for an unknown link creates nothing; for a known one it closes.
    s.send(testnet::fwdForward(9, Bytes(), true));
    s.send(testnet::fwdForward(5, Bytes(), true));
    ASSERT_TRUE(waitFor([&] { return logged("L:5|Link: Connection close"); })) << log.joined();
    // Link 9's close was sent ahead of link 5's on the same stream, so once the latter is logged,
    // a line for link 9 would be there too.
    EXPECT_FALSE(logged("L:9|Link"));
    // The connection stays up: the next request is answered.
    s.send(testnet::fwdMessage(0x2200, Bytes{1, 2, 3}));
    EXPECT_EQ(testnet::fwdType(s.receiveType(0x220E)), 0x220E);
}

TEST_F(FwdPullTest, AnsweredPingsKeepTheConnectionAndSilenceEndsItThenItReconnects) {
    testnet::FwdListener peer(0);
    ASSERT_TRUE(build(feed("tcp", peer.port(), "rec"))) << fault();
    FwdSocket s(peer.accept());
    ASSERT_TRUE(s.isOpen());
    auto connected = std::chrono::steady_clock::now();
    // Two pings two seconds apart, both answered (with a log mark on the first).
    Bytes ping = s.receiveType(0x2204, 3000);
    ASSERT_EQ(ping.size(), 8u);
    EXPECT_NEAR(secondsSince(connected), 2.0, 0.5);
    // The first two bytes form 0x1ABC, whose low twelve bits, 0xABC, are the 2748 in the expected
    // log line. The last two echo the ping's own bytes 6 and 7, as fwdPingReply is given them
    // below.
    s.send(testnet::fwdMessage(0x2205, Bytes{0x10 | 0x0A, 0xBC, ping[6], ping[7]}));
    Bytes ping2 = s.receiveType(0x2204, 3000);
    ASSERT_EQ(ping2.size(), 8u);
    // The cast compares modulo 256, so a step from 255 to 0 still counts as 1.
    EXPECT_EQ((uint8_t)(getBE32(ping2.data() + 4) - getBE32(ping.data() + 4)), 1) << "numbered in sequence";
    EXPECT_TRUE(logged("Log mark 2748 --------------------")) << log.joined();
    s.send(testnet::fwdPingReply(getBE16(ping2.data() + 6)));
    // Then silence: the third ping goes unanswered and the feed drops the connection.
    auto lastAnswer = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.waitClosed(6000));
    // Two seconds until the third ping, then two more without an answer.
    EXPECT_NEAR(secondsSince(lastAnswer), 4.0, 0.6);
    EXPECT_TRUE(logged("IDNPullServerFeed<tcp>: Ping timeout"));
    EXPECT_TRUE(logged("IDNPullServerFeed<tcp>: Pull connection closed by client"));
    auto closedAt = std::chrono::steady_clock::now();
    FwdSocket again(peer.accept(4000));
    ASSERT_TRUE(again.isOpen()) << "reconnects";
    EXPECT_NEAR(secondsSince(closedAt), 2.0, 0.5);
}

TEST_F(FwdPullTest, BadInputDropsOnlyItsConnection) {
    struct Case {
        const char* what;
        Bytes input;
        bool peerCloses;
        const char* text;
    };
    // The fixed seed gives the same garbage on each run.
    Bytes flood(65536);
    std::mt19937 random(17);
    for (uint8_t& x : flood) x = (uint8_t)random();
    flood[0] = 0x22;  // a header that promises a long message the garbage cannot complete sensibly
    // The inner message is 8 bytes long but claims 9. With 8 bytes of forward header around it the
    // outer size is 16, which gives both numbers in the expected log line.
    Bytes badForward = testnet::fwdForward(3, Bytes{0, 9, 0x80, 0, 0, 0, 0, 0});
    // The position in this list is the feed's number: case i runs on feed "f" + i, and the
    // expected texts contain that name, so reordering cases means renumbering them.
    std::vector<Case> cases = {
        {"size below 4", {0, 2, 0x22, 0x00}, false, "IDNPullServerFeed<f0>: Invalid message, totalSize=2"},
        {"unknown type", {0, 4, 0x12, 0x34}, false, "IDNPullServerFeed<f1>: Invalid message, totalSize=4, contentID=1234"},
        {"cut off, then closed", {0, 20, 0x22, 0x10, 0x10, 0}, true, "IDNPullServerFeed<f2>: Closed with partial reception"},
        {"forward with a wrong inner size", badForward, false,
         "IDNPullServerFeed<f3>: Invalid message, fwd.totalSize=16, msg.totalSize=9"},
        {"garbage flood", flood, false, "IDNPullServerFeed<f4>: Invalid message"},
    };
    std::vector<std::unique_ptr<testnet::FwdListener>> peers;
    std::string feeds;
    for (size_t i = 0; i < cases.size(); i++) {
        peers.emplace_back(new testnet::FwdListener(0));
        feeds += feed("f" + std::to_string(i), peers.back()->port(), "rec");
    }
    testnet::FwdListener goodPeer(0);
    feeds += feed("good", goodPeer.port(), "rec2");
    ASSERT_TRUE(build(feeds)) << fault();
    FwdSocket good(goodPeer.accept());
    ASSERT_TRUE(good.isOpen());
    good.send(testnet::fwdForward(1, laser(0, 100, true, 0)));

    std::vector<std::unique_ptr<FwdSocket>> sockets;
    // All connections are accepted before any bad input goes out, so the feeds fail side by side
    // while the good one is up.
    for (auto& p : peers) sockets.emplace_back(new FwdSocket(p->accept()));
    for (size_t i = 0; i < cases.size(); i++) {
        ASSERT_TRUE(sockets[i]->isOpen()) << cases[i].what;
        sockets[i]->send(cases[i].input);
        if (cases[i].peerCloses) sockets[i]->close();
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // Where the test closed the socket itself there is no drop by the feed to wait for.
        if (!cases[i].peerCloses) {
            EXPECT_TRUE(sockets[i]->waitClosed(3000)) << "the feed drops the connection";
        }
        EXPECT_TRUE(waitFor([&] { return logged(cases[i].text); }, 3000)) << log.joined();
    }
    // The peer is the server here, the feed the client: a drop by the feed itself is logged as
    // "closed by client".
    EXPECT_TRUE(logged("IDNPullServerFeed<f2>: Pull connection closed by server, cause=1"));
    // The good connection carried on meanwhile, and each bad one comes back.
    for (uint8_t i = 1; i <= 5; i++) good.send(testnet::fwdForward(1, laser(0, 100 + 10 * i, false, i)));
    // The opening message sent before the bad input plus these five.
    EXPECT_TRUE(waitFor([] { return testdrv::record().receivedBy("rec2").size() == 6; })) << log.joined();
    EXPECT_FALSE(good.closed());
    for (size_t i = 0; i < cases.size(); i++) EXPECT_GE(FwdSocket(peers[i]->accept(4000)).fd(), 0) << cases[i].what;
}

// Covers a missing address, one with three parts, a port above 65535 and a stray character after
// the port. Each must fail the build with a fault that names the setting.
TEST_F(FwdPullTest, PullAddressIsCheckedAtBuild) {
    struct Case {
        const char* setup;
        const char* fault;
    } cases[] = {
        {"", "pullAddress"},
        {"pullAddress: 10.0.0", "pullAddress"},
        {"pullAddress: 10.0.0.5:70000", "pullAddress"},
        {"pullAddress: 10.0.0.5:9000x", "pullAddress"},
    };
    for (const Case& c : cases) {
        std::string doc = std::string("<tsrSetup><sourceDriver driverID='IDNServer'><feed name='p' style='pull' setup='") +
                          c.setup + "'/></sourceDriver></tsrSetup>";
        EXPECT_FALSE(mgr()->buildFromXML(&err, doc.c_str())) << c.setup;
        EXPECT_NE(fault().find(c.fault), std::string::npos) << fault();
        mgr()->reset();
    }
}

TEST_F(FwdPullTest, LinksPerConnectionAreCappedAndRefusalsThrottled) {
    testnet::FwdListener peer(0);
    std::string feeds = feed("tcp", peer.port(), "rec");
    ASSERT_TRUE(build(feeds)) << fault();
    FwdSocket s(peer.accept());
    ASSERT_TRUE(s.isOpen());
    // A peer that makes up link after link: only 64 get a session.
    Bytes burst;
    for (uint16_t link = 1; link <= 1500; link++) {
        Bytes m = testnet::fwdForward(link, laser(0, 1000, true, (uint8_t)link));
        burst.insert(burst.end(), m.begin(), m.end());
    }
    // Sent in one piece, so that the 1436 refusals fall close together and the throttle has
    // something to hold back.
    ASSERT_TRUE(s.send(burst));
    ASSERT_TRUE(waitFor([] { return testdrv::record().receivedBy("rec").size() >= 64; })) << log.joined();
    ASSERT_TRUE(waitFor([&] { return logged("|Link: Link 65 refused, 64 links open (maxLinks), 1 refused"); }))
        << log.joined();
    // Time for the rest of the burst to be handled; a 65th session would otherwise escape the
    // exact counts below.
    sleepUS(200000);
    auto count = [&](const std::string& text) {
        size_t n = 0;
        std::string all = log.joined();
        for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at++) n++;
        return n;
    };
    EXPECT_EQ(count("|Link: Connection open"), 64u);
    EXPECT_EQ(testdrv::record().receivedBy("rec").size(), 64u);
    // One line for the first refusal, and a second if the burst runs on into the next interval.
    EXPECT_LE(count("refused, 64 links open"), 2u) << "one line a second with the count";
    // A link that closes makes room for the next.
    s.send(testnet::fwdForward(1, Bytes(), true));
    s.send(testnet::fwdForward(2000, laser(0, 1000, true, 0x77)));
    EXPECT_TRUE(waitFor([&] { return logged("L:2000|Link: Connection open"); })) << log.joined();
}

// Zero, one past the 16-bit range, and text. The address is valid, so the fault can only come from
// maxLinks.
TEST_F(FwdPullTest, MaxLinksIsCheckedAtBuild) {
    for (const char* value : {"0", "65536", "many"}) {
        SCOPED_TRACE(value);
        std::string feeds = "<feed name='tcp' style='pull' setup='pullAddress: 127.0.0.1:1; maxLinks: " +
                            std::string(value) + "'><trunk/></feed>";
        EXPECT_FALSE(build(feeds));
        EXPECT_NE(fault().find(std::string("Invalid setup value <maxLinks=") + value + ">"), std::string::npos)
            << fault();
        mgr()->reset();
        // Clears the fault, so that the next value cannot pass on the message of the previous one.
        tsrErr_reset(&err);
        tsrErr_init(&err);
    }
}
