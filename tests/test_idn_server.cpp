// The "IDNServer" driver through the host interface, with a controller on
// 127.0.0.1 that scans, maps, pings and streams to a feed on a free port.
#include <string>

#include "platform/byteorder.h"
#include "support/IdnController.h"
#include "support/RecordingWriter.h"
#include "support/TestDrivers.h"
#include "support/DriverGraphTest.h"
#include "support/TestSupport.h"

using testnet::Bytes;

namespace {

std::string setupDocument(uint16_t port, const std::string& trunks, const std::string& feedExtra = "") {
    return "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
           "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
           std::to_string(port) + feedExtra + "'>" + trunks +
           "</feed></sourceDriver>"
           "<sinkDriver driverID='TestSink'><module><service name='rec'/><service name='rec2'/></module>"
           "</sinkDriver></tsrSetup>";
}

// Service 1 feeds the sink service "rec" and service 0x10 feeds "rec2". The service map test
// expects the two jacks in this order and by these names.
const char* kTrunk =
    "<trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='rec'/>"
    "<jack name='sound' style='Audio' setup='serviceID: 0x10' patch='rec2'/></trunk>";

// Polls about once a millisecond and evaluates the condition once more at the end, so one that
// turns true during the last sleep still counts. After a success it is evaluated a second time, so
// it must be repeatable and stay true. Sleeps can overrun, which makes ms a minimum and not an
// exact limit.
bool waitFor(const std::function<bool()>& cond, unsigned ms = 3000) {
    for (unsigned i = 0; i < ms && !cond(); i++) sleepUS(1000);
    return cond();
}

class IdnServerTest : public DriverGraphTest {
protected:
    void SetUp() override {
        DriverGraphTest::SetUp();
        // Chosen before build(), because the setup document and the controller both have to name
        // the same port.
        port = testnet::freeUdpPort();
    }
    void TearDown() override {
        controller.reset();
        DriverGraphTest::TearDown();
    }
    // On failure the reason is left in err and no controller is created, so callers assert the
    // result before using it. The feed is built but not playing; tests that stream call play()
    // themselves.
    bool build(const std::string& trunks = kTrunk, const std::string& feedExtra = "") {
        if (!mgr()->buildFromXML(&err, setupDocument(port, trunks, feedExtra).c_str())) return false;
        controller.reset(new testnet::Controller(port));
        return true;
    }
    // Sends a realtime packet asking for an acknowledgement; the (result, events) answered.
    std::pair<int, int> ack(uint8_t command, uint16_t seq, const Bytes& message, uint8_t group = 0) {
        Bytes reply = controller->request(testnet::realtime(command, seq, message, group));
        // Both halves of a genuine answer are unsigned, so -1 cannot be mistaken for one and a
        // missing or malformed reply fails the caller's comparison.
        if (reply.size() != 8 || reply[0] != 0x47) return {-1, -1};
        // The result is byte 5 and the events are the big-endian pair behind it: an answer ending
        // in 00 00 10 gives {0, 0x0010}.
        return {reply[5], getBE16(reply.data() + 6)};
    }
    uint16_t port = 0;
    std::unique_ptr<testnet::Controller> controller;
};

}  // namespace

TEST_F(IdnServerTest, AnswersPingGroupScanAndServiceMap) {
    ASSERT_TRUE(build()) << fault();
    // Ping: the payload comes back unchanged with the sequence number.
    Bytes ping = testnet::header(0x08, 3, 0x4242);
    // 100 payload bytes behind the 4-byte header make the 104 expected back.
    for (int i = 0; i < 100; i++) ping.push_back((uint8_t)i);
    Bytes pong = controller->request(ping);
    ASSERT_EQ(pong.size(), 104u);
    EXPECT_EQ(pong[0], 0x09);
    EXPECT_EQ(pong[1], 3);
    // The comparison starts at byte 2, so it covers the sequence number 0x4242 as well as the
    // payload; the command byte is the one that differs.
    EXPECT_EQ(Bytes(pong.begin() + 2, pong.end()), Bytes(ping.begin() + 2, ping.end()));

    Bytes group = testnet::header(0x0C, 0, 7);
    Bytes record(16, 0);
    record[0] = 16;
    record[1] = 2;
    group.insert(group.end(), record.begin(), record.end());
    EXPECT_EQ(controller->request(group), (Bytes{0x0D, 0, 0, 7, 4, 0xFE, 0xFF, 0xFF}));

    // 44 bytes are the 4-byte header and a 40-byte body, whose first byte repeats that size. Byte
    // 6 is the status: 0x40 here, 0x01 once play() has run below.
    Bytes scan = controller->request(testnet::header(0x10, 0, 1));
    ASSERT_EQ(scan.size(), 44u);
    EXPECT_EQ(Bytes(scan.begin(), scan.begin() + 8), (Bytes{0x11, 0, 0, 1, 40, 1, 0x40, 0})) << "idle: offline";

    // The reply holds a 4-byte packet header, a 4-byte map header giving its own size, the entry
    // size 24 and the count 2, then the entries. Entry i starts at 8 + 24 * i, so the second is at
    // 32, and names sit 4 bytes into an entry, at 12 and 36.
    Bytes map = controller->request(testnet::header(0x12, 0, 2));
    ASSERT_EQ(map.size(), 8u + 2 * 24);
    EXPECT_EQ(Bytes(map.begin(), map.begin() + 8), (Bytes{0x13, 0, 0, 2, 4, 24, 0, 2}));
    EXPECT_EQ(Bytes(map.begin() + 8, map.begin() + 12), (Bytes{1, 0x80, 0, 0}));
    // Building the string from a pointer reads up to the first zero byte, so this also relies on
    // the name being terminated inside its entry.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(map.data() + 12)), "laser");
    EXPECT_EQ(Bytes(map.begin() + 32, map.begin() + 36), (Bytes{0x10, 0x84, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(map.data() + 36)), "sound");

    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    scan = controller->request(testnet::header(0x10, 0, 3));
    ASSERT_EQ(scan.size(), 44u);
    EXPECT_EQ(scan[6], 0x01) << "playing: online";
}

TEST_F(IdnServerTest, StreamsReachTheSinkOfTheMatchingServiceOnTheSessionClock) {
    ASSERT_TRUE(build()) << fault();
    // Not before the transport runs.
    EXPECT_EQ(ack(0x41, 1, testnet::channelMessage(0, 1000, true, 0x01, 1, 1, Bytes{1, 2, 3, 4})).first, 0xEF);
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();

    Bytes open = testnet::channelMessage(0, 5000000, true, 0x01, 1, 1, Bytes{0, 0, 0, 0, 'a'});
    auto r = ack(0x41, 0x10, open);
    EXPECT_EQ(r.first, 0x00);
    EXPECT_EQ(r.second, 0x0001) << "a new connection is reported once";
    // Sent without a configuration: the channel keeps the service that the opening message
    // selected.
    Bytes data = testnet::channelMessage(0, 5001000, false, 0, 0, 0, Bytes{0, 0, 0, 0, 'b'});
    r = ack(0x41, 0x11, data);
    EXPECT_EQ(r, std::make_pair(0, 0));
    // Channel 1 goes to serviceID 0x10 ("sound" -> rec2); channel 2 to a missing service.
    EXPECT_EQ(ack(0x41, 0x12, testnet::channelMessage(1, 5001500, true, 0x01, 0x10, 1, Bytes{9})).first, 0);
    // kTrunk has no service 0x33, yet the message is acknowledged with 0; the acknowledgement does
    // not tell whether a sink took it.
    EXPECT_EQ(ack(0x41, 0x13, testnet::channelMessage(2, 5001600, true, 0x01, 0x33, 1, Bytes{8})).first, 0);

    // The acknowledgement can arrive before the sink has recorded the message, hence the wait.
    ASSERT_TRUE(waitFor([] { return testdrv::record().receivedBy("rec").size() == 2; }));
    auto got = testdrv::record().receivedBy("rec");
    EXPECT_EQ(Bytes(got[0].begin(), got[0].end()), open) << "the channel message without the IDN-Hello header";
    EXPECT_EQ(Bytes(got[1].begin(), got[1].end()), data);
    EXPECT_EQ(testdrv::record().timestampsOf("rec"), (std::vector<uint32_t>{5000000, 5001000}));
    EXPECT_EQ(testdrv::record().receivedBy("rec2").size(), 1u);

    // The sink inputs were requested in the session's clock domain, which follows the sender.
    // Queried under the record's lock: the input's abandon takes it before
    // the session and its domain go, and a query takes no lock of its own
    // that would order it before that.
    IDD_CLOCK_DOMAIN* domain;
    IDD_TIME_US t;
    int answer;
    {
        std::lock_guard<std::mutex> g(testdrv::record().lock);
        domain = testdrv::record().domains["rec"];
        // A failed assertion returns from the test body here, and the guard releases the lock on
        // the way out.
        ASSERT_NE(domain, nullptr);
        answer = domain->funcs->getTimeUS(domain, env(), &t);
    }
    EXPECT_NE(domain, mgr()->proxyTray().firstGroup()->clockDomain());
    ASSERT_EQ(answer, 1);
    // The accepted window runs from 5000600 to just under 7000800. It contains the last timestamp
    // sent, 5001600, and leaves nearly two seconds for a slow machine.
    EXPECT_GE(t.streamUS, 5000800u - 200u);
    EXPECT_LT(t.streamUS, 5000800u + 2000000u);

    // Close with acknowledgement: the connection goes, the channels close, the inputs are abandoned.
    r = ack(0x45, 0x14, Bytes());
    EXPECT_EQ(r.first, 0);
    EXPECT_TRUE(waitFor([] { return testdrv::record().inputs() == 0; }));
    EXPECT_EQ(ack(0x45, 0x15, Bytes()).first, 0xEB) << "nothing left to close";
}

TEST_F(IdnServerTest, SequenceGapsAndBadPayloadsAreAcknowledged) {
    ASSERT_TRUE(build()) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    RecordingWriter w;
    {
        Bytes m = testnet::channelMessage(0, 100, true, 0x01, 1, 1, Bytes{1});
        EXPECT_EQ(ack(0x40 | 0x01, 0x0010, m).second, 0x0001);
        // 0x0013 after 0x0010 skips 0x0011 and 0x0012.
        EXPECT_EQ(ack(0x41, 0x0013, testnet::channelMessage(0, 200, false, 0, 0, 0, Bytes{2})).second, 0x0010)
            << "two lost";
        EXPECT_EQ(ack(0x41, 0x0014, testnet::channelMessage(0, 300, false, 0, 0, 0, Bytes{3})).second, 0);
        // 0x0012 after 0x0014 runs backwards and raises the same event bit as a gap does.
        EXPECT_EQ(ack(0x41, 0x0012, testnet::channelMessage(0, 300, false, 0, 0, 0, Bytes{3})).second, 0x0010)
            << "early";
    }
    Bytes shortOne = testnet::channelMessage(0, 400, false, 0, 0, 0, Bytes{1, 2});
    // The size is big-endian in the first two bytes, so index 1 is its low byte.
    shortOne[1] = (uint8_t)(shortOne[1] - 1);  // totalSize one byte short of the payload
    EXPECT_EQ(ack(0x41, 0x13, shortOne).first, 0xEE);
    EXPECT_EQ(ack(0x41, 0x14, Bytes{1, 2, 3}).first, 0xEE) << "payload under 8 bytes";
}

TEST_F(IdnServerTest, BadPacketsAreDroppedAndTheFeedKeepsServing) {
    // The peers all send from this host: its cap of connections is raised.
    ASSERT_TRUE(build(kTrunk, "; maxClientsPerHost: 64")) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    controller->send(Bytes{0x10, 0});                       // shorter than a header
    controller->send(testnet::header(0x07, 0, 1));         // below the command range
    controller->send(testnet::header(0x11, 0, 1));         // a reply, not a request
    controller->send(testnet::header(0x50, 0, 1));         // above the range
    // Not a channel message (bit 15 clear) and a message on a closed channel.
    Bytes notChannel = testnet::channelMessage(0, 1, false, 0, 0, 0, Bytes{1});
    // Byte 2 is the high byte of the 16-bit field, so this mask clears bit 15 and leaves the rest.
    notChannel[2] &= 0x7F;
    // Command 0x40 asks for no acknowledgement, so these are sent without waiting for one.
    controller->send(testnet::realtime(0x40, 1, notChannel));
    controller->send(testnet::realtime(0x40, 2, testnet::channelMessage(5, 1, false, 0, 0, 0, Bytes{1})));
    // A flood from many peers.
    std::vector<std::unique_ptr<testnet::Controller>> peers;
    // 40 peers with 5 messages each give the 200 expected below, and 40 connections stay under the
    // raised cap of 64. Each message carries its own configuration, so none depends on an earlier
    // one having arrived.
    for (int i = 0; i < 40; i++) {
        peers.emplace_back(new testnet::Controller(port));
        for (int k = 0; k < 5; k++)
            peers.back()->send(testnet::realtime(0x40, (uint16_t)k, testnet::channelMessage(
                                                                        0, 10, true, 0x01, 1, 1, Bytes{1, 2, 3})));
    }
    Bytes scan = controller->request(testnet::header(0x10, 0, 9), 3000);
    ASSERT_EQ(scan.size(), 44u) << "still serving";
    // Every message of the peers went through; none of the bad packets did.
    ASSERT_TRUE(waitFor([] { return testdrv::record().receivedBy("rec").size() >= 200; }));
    // The wait above ends at 200; this pause gives surplus messages time to show up before the
    // exact count is checked.
    sleepUS(100000);
    std::vector<std::string> got = testdrv::record().receivedBy("rec");
    EXPECT_EQ(got.size(), 200u);
    Bytes good = testnet::channelMessage(0, 10, true, 0x01, 1, 1, Bytes{1, 2, 3});
    for (const std::string& m : got) EXPECT_EQ(Bytes(m.begin(), m.end()), good);
    EXPECT_TRUE(testdrv::record().receivedBy("rec2").empty());
    peers.clear();
}

TEST_F(IdnServerTest, IdleAbortsEveryConnectionAndQuietLinksTimeOut) {
    ASSERT_TRUE(build()) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    EXPECT_EQ(ack(0x41, 1, testnet::channelMessage(0, 1, true, 0x01, 1, 1, Bytes{1})).second, 1);
    ASSERT_TRUE(waitFor([] { return testdrv::record().inputs() == 1; }));
    // Quiet for over a second: the link times out and its session goes.
    EXPECT_TRUE(waitFor([] { return testdrv::record().inputs() == 0; }, 4000));
    // Sequence 2 would simply follow 1 on the old link and report 0, so the event 1 proves that
    // the link is new.
    EXPECT_EQ(ack(0x41, 2, testnet::channelMessage(0, 2, true, 0x01, 1, 1, Bytes{1})).second, 1)
        << "a later packet opens a new connection";
    ASSERT_TRUE(waitFor([] { return testdrv::record().inputs() == 1; }));
    mgr()->idle(nullptr);
    // Checked without waiting: the inputs have to be gone by the time idle() returns.
    EXPECT_EQ(testdrv::record().inputs(), 0) << "idle aborts the clients at once";
    EXPECT_EQ(ack(0x41, 3, testnet::channelMessage(0, 3, true, 0x01, 1, 1, Bytes{1})).first, 0xEF);
}

TEST_F(IdnServerTest, SetupErrors) {
    struct Case {
        const char* trunks;
        // Null keeps the working address; otherwise the text replaces the whole localAddress item,
        // so the maxClients cases run with no address given.
        const char* feedSetup;
        const char* expect;
    } cases[] = {
        {"<trunk><jack name='j' style='bogus' setup='serviceID: 1'/></trunk>", nullptr, "Unknown style: bogus"},
        {"<trunk><jack name='j' setup='serviceID: 0'/></trunk>", nullptr, "Invalid setup value <serviceID=0>"},
        {"<trunk><jack name='j' setup='serviceID: 256'/></trunk>", nullptr, "Invalid setup value <serviceID=256>"},
        {"<trunk><jack name='j'/></trunk>", nullptr, "Missing setup parameter: serviceID"},
        {"<trunk setup='clientGroup: 0x0003'/><trunk setup='clientGroup: 1'/>", nullptr,
         "Invalid setup value <clientGroup=1>"},
        {"<trunk setup='clientGroup: 16'/>", nullptr, "Invalid setup value <clientGroup=16>"},
        {"", "localAddress: 7000", "Invalid setup value <localAddress=7000>"},
        {"", "localAddress: 1.2.3:7000", "Invalid setup value <localAddress=1.2.3:7000>"},
        {"", "localAddress: 1.2.3.4:70000", "Invalid setup value <localAddress=1.2.3.4:70000>"},
        {"", "maxClients: 0", "Invalid setup value <maxClients=0>"},
        {"", "maxClientsPerHost: 4097", "Invalid setup value <maxClientsPerHost=4097>"},
    };
    for (const Case& c : cases) {
        std::string doc = setupDocument(port, c.trunks);
        if (c.feedSetup) {
            std::string from = "localAddress: 127.0.0.1:" + std::to_string(port);
            doc.replace(doc.find(from), from.size(), c.feedSetup);
        }
        EXPECT_EQ(mgr()->buildFromXML(&err, doc.c_str()), nullptr) << c.expect;
        EXPECT_NE(fault().find(c.expect), std::string::npos) << fault();
        // Clears what the refused document left behind before the next case builds.
        mgr()->reset();
    }
    // A hex serviceID and any-case style are fine.
    ASSERT_TRUE(build("<trunk><jack name='j' style='AUDIO' setup='serviceID: 0x10' patch='rec'/></trunk>")) << fault();
}

TEST_F(IdnServerTest, RepliesDecodeCleanlyInAnIndependentDissector) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(build()) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // The process id keeps test processes running at the same time from sharing a capture file.
    std::string pcap = "/tmp/tsr-idn-" + std::to_string(getpid()) + ".pcap";
    // Started ahead of the first request, so that the capture holds both directions of each
    // exchange.
    controller->startCapture(pcap);
    Bytes ping = testnet::header(0x08, 0, 1);
    ping.insert(ping.end(), {1, 2, 3, 4});
    controller->request(ping);
    Bytes group = testnet::header(0x0C, 0, 2);
    Bytes record(16, 0);
    record[0] = 16;
    record[1] = 1;
    group.insert(group.end(), record.begin(), record.end());
    controller->request(group);
    controller->request(testnet::header(0x10, 0, 3));
    controller->request(testnet::header(0x12, 0, 4));
    controller->request(testnet::realtime(0x41, 5, testnet::channelMessage(0, 9, true, 0x01, 1, 1, Bytes{0, 0, 0, 0})));
    controller->request(testnet::realtime(0x45, 6, Bytes()));
    // The capture has to be finished before the dissector reads the file.
    controller->stopCapture();
    std::string all;
    std::string complaints = testnet::dissectorComplaints(pcap, &all);
    EXPECT_EQ(complaints, "") << all;
    // A capture with complaints stays on disk for inspection.
    if (complaints.empty()) unlink(pcap.c_str());
}
