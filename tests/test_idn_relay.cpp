// Relay end to end on loopback through the host interface: a controller
// streams IDN-RT into an "IDNServer" feed, the graph routes it to an
// "IDNClient" module, and a socket playing the device receives it.
#include <set>
#include <string>

#include "platform/byteorder.h"
#include "support/IdnController.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

using testnet::Bytes;

namespace {


struct Packet {
    uint8_t command, flags;
    uint16_t sequence;
    Bytes message;
};

class RelayTest : public ManagerTest {
protected:
    RelayTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(22)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        serverPort = testnet::freeUdpPort();
        device.reset(new testnet::Controller(1));  // only receives
    }
    void TearDown() override {
        controller.reset();
        mgr()->reset();
        drainLog();
        device.reset();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    std::string document(const std::string& destination, const std::string& moduleExtra = "") {
        return "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
               "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
               std::to_string(serverPort) +
               "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='device'/>"
               "<jack name='fx' style='DMX512' setup='serviceID: 2' patch='device'/></trunk></feed></sourceDriver>"
               "<sinkDriver driverID='IDNClient' name='out' setup='clientGroup: 2'>"
               "<module name='dac' setup='remoteAddress: " +
               destination + moduleExtra +
               "'><service name='device' style='lapro' setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
    }
    bool build(const std::string& xml) {
        if (!mgr()->buildFromXML(&err, xml.c_str())) return false;
        controller.reset(new testnet::Controller(serverPort));
        return mgr()->play(&err, nullptr) == 0;
    }
    std::string deviceAddress() { return "127.0.0.1:" + std::to_string(device->localPort()); }
    Packet next(unsigned ms = 2000) {
        Bytes b = device->receive(ms);
        Packet p{0, 0, 0, Bytes()};
        if (b.size() < 4) return p;
        p.command = b[0];
        p.flags = b[1];
        p.sequence = getBE16(b.data() + 2);
        p.message.assign(b.begin() + 4, b.end());
        return p;
    }
    void drainLog() {
        mgr()->runDispatch([](void*, unsigned, void*, short) {}, nullptr);
    }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }

    uint16_t serverPort = 0;
    TSRErr err;
    std::unique_ptr<testnet::Controller> controller, device;
};

Bytes laserPayload(uint8_t fill) { return Bytes(4 + 21, fill); }

}  // namespace

TEST_F(RelayTest, ChannelMessagesReachTheDeviceWithTheirHeadersAndServiceIDs) {
    ASSERT_TRUE(build(document(deviceAddress()))) << fault();
    uint32_t t0 = 10000000;
    Bytes open = testnet::channelMessage(3, t0, true, 0x01, 1, 1, laserPayload(1));
    controller->send(testnet::realtime(0x40, 1, open));
    for (int i = 1; i <= 5; i++)
        controller->send(testnet::realtime(0x40, (uint16_t)(1 + i),
                                           testnet::channelMessage(3, t0 + 1000 * i, false, 0, 0, 0, laserPayload(2))));
    Packet p = next();
    ASSERT_EQ(p.command, 0x41) << "opening a channel asks for an acknowledgement";
    EXPECT_EQ(p.flags, 2) << "the driver's client group";
    EXPECT_EQ(p.sequence, 0x1234);
    ASSERT_EQ(p.message.size(), open.size());
    uint16_t contentID = getBE16(p.message.data() + 2);
    EXPECT_EQ(contentID & 0x3F00, 0) << "mapped onto terminal channel 0";
    EXPECT_EQ(contentID & 0xC0FF, 0xC001);
    EXPECT_EQ(p.message[10], 7) << "the device's service ID in place of the tracking ID";
    EXPECT_EQ(getBE32(p.message.data() + 4), t0);
    EXPECT_EQ(Bytes(p.message.begin() + 12, p.message.end()), Bytes(open.begin() + 12, open.end()));
    for (int i = 1; i <= 5; i++) {
        p = next();
        ASSERT_EQ(p.command, 0x40) << i;
        EXPECT_EQ(p.sequence, 0x1234 + i);
        EXPECT_EQ(getBE32(p.message.data() + 4), t0 + 1000u * i) << "in timestamp order";
    }
    // Stopping the transport sends the close packet with the next sequence number.
    mgr()->idle(nullptr);
    p = next();
    EXPECT_EQ(p.command, 0x44);
    EXPECT_EQ(p.sequence, 0x1234 + 6);
    EXPECT_TRUE(p.message.empty());
}

TEST_F(RelayTest, OneWayModulesAskForNoAcknowledgementAndClosesFreeTheChannel) {
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: TRUE"))) << fault();
    controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 500, true, 0x01, 1, 1, laserPayload(1))));
    Packet p = next();
    EXPECT_EQ(p.command, 0x40);
    // The controller closes the channel: the close message is relayed.
    controller->send(testnet::realtime(0x40, 2, testnet::channelMessage(0, 600, true, 0x02, 1, 1, laserPayload(3))));
    p = next();
    ASSERT_GE(p.message.size(), 12u);
    EXPECT_EQ(p.message[9] & 0x02, 0x02);
    // The closed channel's input was the terminal's last: the link closes too.
    p = next();
    EXPECT_EQ(p.command, 0x44);
    EXPECT_TRUE(p.message.empty());
    // Another channel of the same controller starts a new link on terminal channel 0.
    controller->send(testnet::realtime(0x40, 3, testnet::channelMessage(1, 700, true, 0x01, 2, 1, laserPayload(1))));
    p = next();
    ASSERT_GE(p.message.size(), 12u);
    EXPECT_EQ(p.sequence, 0x1234);
    EXPECT_EQ(getBE16(p.message.data() + 2) & 0x3F00, 0);
}

TEST_F(RelayTest, ControllerThatVanishesGetsItsChannelsCancelled) {
    ASSERT_TRUE(build(document(deviceAddress()))) << fault();
    controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, laserPayload(1))));
    ASSERT_EQ(next().command, 0x41);
    // Silence: the server's session times out and the client closes the channel at the device.
    Packet p = next(4000);
    ASSERT_EQ(p.command, 0x41) << "a cancel closes the channel with an acknowledgement request";
    ASSERT_EQ(p.message.size(), 12u);
    EXPECT_EQ(getBE16(p.message.data()), 12);
    EXPECT_EQ(getBE16(p.message.data() + 2), 0xC000);
    EXPECT_EQ(p.message[9], 0x02);
}

TEST_F(RelayTest, NothingIsSentToTheNullAddress) {
    ASSERT_TRUE(build(document("0.0.0.0:" + std::to_string(device->localPort())))) << fault();
    controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, laserPayload(1))));
    controller->send(testnet::realtime(0x40, 2, testnet::channelMessage(0, 200, false, 0, 0, 0, laserPayload(1))));
    EXPECT_TRUE(device->receive(300).empty());
    mgr()->idle(nullptr);
    EXPECT_TRUE(device->receive(200).empty()) << "no close packet either";
}

TEST_F(RelayTest, AnUnreachableDeviceChangesNothing) {
    // Nobody listens there: the sends fail quietly and the relay keeps going.
    ASSERT_TRUE(build(document("127.0.0.1:" + std::to_string(testnet::freeUdpPort())))) << fault();
    for (uint16_t i = 0; i < 50; i++)
        controller->send(testnet::realtime(0x40, (uint16_t)(1 + i),
                                           testnet::channelMessage(0, 100 + 10 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
    Bytes scan = controller->request(testnet::header(0x10, 0, 99));
    EXPECT_EQ(scan.size(), 44u) << "the server still answers";
    mgr()->idle(nullptr);
}

TEST_F(RelayTest, ManyChannelsOpenAndCloseAtOnce) {
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    uint16_t seq = 1;
    for (uint8_t ch = 0; ch < 64; ch++)
        controller->send(
            testnet::realtime(0x40, seq++, testnet::channelMessage(ch, 1000 + ch, true, 0x01, 1 + (ch & 1), 1, laserPayload(ch))));
    std::set<unsigned> terminalChannels;
    for (int i = 0; i < 64; i++) {
        Packet p = next();
        ASSERT_FALSE(p.message.empty()) << i;
        terminalChannels.insert((getBE16(p.message.data() + 2) >> 8) & 0x3F);
    }
    EXPECT_EQ(terminalChannels.size(), 64u) << "every stream channel got a terminal channel of its own";
    for (uint8_t ch = 0; ch < 64; ch++)
        controller->send(
            testnet::realtime(0x40, seq++, testnet::channelMessage(ch, 2000 + ch, true, 0x02, 1 + (ch & 1), 1, Bytes{})));
    for (int i = 0; i < 64; i++) ASSERT_FALSE(next().message.empty()) << i;
    mgr()->idle(nullptr);
    EXPECT_EQ(next().command, 0x44);
}

TEST_F(RelayTest, SteadyRelayMakesNoHeapCalls) {
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    uint16_t seq = 1;
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000, true, 0x01, 1, 1, laserPayload(1))));
    ASSERT_FALSE(next().message.empty());
    // A stream at a steady pace: ten messages at a time, each group relayed
    // before the next is sent.
    uint32_t stamp = 2000;
    auto stream = [&](int groups) {
        for (int g = 0; g < groups; g++) {
            for (int i = 0; i < 10; i++, stamp += 100)
                controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, stamp, false, 0, 0, 0, laserPayload(2))));
            for (int i = 0; i < 10; i++) ASSERT_FALSE(next().message.empty()) << i;
        }
    };
    stream(60);  // the pools, caches and queues reach their working size
    MemSanStats before, after;
    ms_getStats(&before);
    stream(40);
    ms_getStats(&after);
    EXPECT_EQ(after.heapCalls, before.heapCalls) << "the steady path allocates nothing";
}

TEST_F(RelayTest, SentPacketsDecodeCleanlyInAnIndependentDissector) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(build(document(deviceAddress()))) << fault();
    std::string pcap = "/tmp/tsr-relay-" + std::to_string(getpid()) + ".pcap";
    device->startCapture(pcap);
    controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, laserPayload(1))));
    for (int i = 0; i < 3; i++)
        controller->send(testnet::realtime(0x40, (uint16_t)(2 + i), testnet::channelMessage(0, 200 + i, false, 0, 0, 0, laserPayload(2))));
    controller->send(testnet::realtime(0x40, 5, testnet::channelMessage(0, 300, true, 0x02, 1, 1, laserPayload(3))));
    for (int i = 0; i < 5; i++) ASSERT_FALSE(next().message.empty()) << i;
    device->stopCapture();
    std::string all;
    EXPECT_EQ(testnet::dissectorComplaints(pcap, &all), "") << all;
    unlink(pcap.c_str());
}
