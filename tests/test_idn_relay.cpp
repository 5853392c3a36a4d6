// Relay end to end on loopback through the host interface: a controller
// streams IDN-RT into an "IDNServer" feed, the graph routes it to an
// "IDNClient" module, and a socket playing the device receives it.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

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

// Byte 12 of a relayed laser message: the payload's fill.
uint8_t fillOf(const Packet& p) { return p.message.size() > 12 ? p.message[12] : 0; }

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
    // Log lines delivered since the last call.
    std::vector<std::string> takeLog() {
        std::vector<std::string> lines;
        mgr()->runDispatch(
            [](void* c, unsigned, void* data, short) {
                static_cast<std::vector<std::string>*>(c)->push_back(static_cast<const char*>(data));
            },
            &lines);
        return lines;
    }
    // Packets until none arrives for quietMS.
    std::vector<Packet> collect(unsigned quietMS = 500) {
        std::vector<Packet> all;
        for (Packet p = next(quietMS); p.command; p = next(quietMS)) all.push_back(p);
        return all;
    }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    // Reads the device on a thread of its own while a test floods it (its
    // socket would overflow otherwise), counting relayed messages by fill.
    struct Collector {
        explicit Collector(RelayTest* t) : thread([this, t] {
            while (running.load()) {
                Packet p = t->next(100);
                if (p.command) counts[fillOf(p)]++;
            }
        }) {}
        // Stops once nothing has come for quietMS.
        void finish(unsigned quietMS = 700) {
            for (unsigned last = total(), now;; last = now) {
                sleepUS(quietMS * 1000);
                if ((now = total()) == last) break;
            }
            running = false;
            thread.join();
        }
        unsigned total() const {
            unsigned n = 0;
            for (const auto& c : counts) n += c.load();
            return n;
        }
        std::atomic<bool> running{true};
        std::atomic<unsigned> counts[256] = {};
        std::thread thread;
    };

    uint16_t serverPort = 0;
    TSRErr err;
    std::unique_ptr<testnet::Controller> controller, device;
};

Bytes laserPayload(uint8_t fill) { return Bytes(4 + 21, fill); }

// Replaces the first from in text by to; from must be there.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

bool isChannelClose(const Packet& p) { return p.message.size() >= 12 && (p.message[2] & 0x40) && (p.message[9] & 0x02); }

// Sums the counts of the overload warnings among the lines: the receive
// thread's (its queue full) and the tap thread's (a connection's part of the
// buffers held downstream full).
unsigned overloadDrops(const std::vector<std::string>& lines, unsigned* reports) {
    unsigned sum = 0;
    for (const std::string& l : lines) {
        size_t at = l.find(": Overload, ");
        if (at == std::string::npos) continue;
        sum += (unsigned)strtoul(l.c_str() + at + 12, nullptr, 10);
        (*reports)++;
    }
    return sum;
}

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

// A device is never left with an open channel: every way a channel can end
// sends a close within a deadline (looser under the sanitizers' slowdown).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kCloseDeadlineMS = 400;
#else
constexpr unsigned kCloseDeadlineMS = 100;
#endif

TEST_F(RelayTest, EveryWayOfStoppingClosesAtTheDeviceInTime) {
    enum class Stop { Idle, Reset };
    for (Stop how : {Stop::Idle, Stop::Reset}) {
        ASSERT_TRUE(build(document(deviceAddress()))) << fault();
        for (uint16_t i = 0; i < 5; i++)
            controller->send(testnet::realtime(
                0x40, i, testnet::channelMessage(0, 1000 + 1000 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
        for (int i = 0; i < 5; i++) ASSERT_TRUE(next().command) << i;
        // The device is read on a thread of its own: reset returns only
        // after the feed's threads have ended, long after the close.
        auto start = std::chrono::steady_clock::now();
        Packet close{};
        std::chrono::steady_clock::time_point arrival;
        std::thread reader([&] {
            close = next(2000);
            arrival = std::chrono::steady_clock::now();
        });
        if (how == Stop::Idle) mgr()->idle(nullptr);
        if (how == Stop::Reset) mgr()->reset();
        reader.join();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(arrival - start).count();
        EXPECT_EQ(close.command, 0x44) << "the link close ends every channel, way " << (int)how;
        EXPECT_LT(ms, (long)kCloseDeadlineMS) << "way " << (int)how;
        std::vector<std::string> log = takeLog();
        for (const std::string& l : log) EXPECT_EQ(l.find("E "), std::string::npos) << l;
        controller.reset();
        mgr()->reset();
    }
}

TEST_F(RelayTest, TimersHoldAcrossTheClockWrap) {
    // The library's clock and the controller's timestamps both pass 2^32 µs
    // while the stream runs.
    ASSERT_EQ(mgr()->restartClock(0xFFFFFFFFu - 700000u), 0);
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    uint32_t stamp = 0xFFFFFFFFu - 300000u;
    const unsigned kCount = 100;
    for (uint16_t i = 0; i < kCount; i++, stamp += 10000) {
        controller->send(testnet::realtime(0x40, i, testnet::channelMessage(0, stamp, i == 0, 0x01, 1, 1, laserPayload((uint8_t)i))));
        sleepUS(10000);
    }
    auto last = std::chrono::steady_clock::now();
    std::vector<Packet> got;
    while (got.size() < kCount) {
        Packet p = next(3000);
        if (!p.command || fillOf(p) != (uint8_t)got.size()) break;
        got.push_back(p);
    }
    ASSERT_EQ(got.size(), kCount) << "all of them, in order, none held back or dropped at the wrap";
    // The silent controller's session ends after its second of inactivity,
    // neither at once nor never.
    Packet close = next(4000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last).count();
    EXPECT_TRUE(isChannelClose(close));
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 3000);
    std::vector<std::string> log = takeLog();
    for (const std::string& l : log) EXPECT_EQ(l.find("E "), std::string::npos) << l;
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
    // Nobody listens at the first device: the sends fail quietly and the
    // relay keeps going, also to a second module whose device listens.
    testnet::Controller second(1);
    std::string xml = document("127.0.0.1:" + std::to_string(testnet::freeUdpPort()));
    replaceOnce(xml, "patch='device'", "patch='device,other'");
    replaceOnce(xml, "</sinkDriver>",
                "<module name='ok' setup='remoteAddress: 127.0.0.1:" + std::to_string(second.localPort()) +
                    "; oneWay: true'><service name='other' style='lapro' setup='serviceID: 3'/></module></sinkDriver>");
    ASSERT_TRUE(build(xml)) << fault();
    for (uint16_t i = 0; i < 50; i++)
        controller->send(testnet::realtime(
            0x40, (uint16_t)(1 + i), testnet::channelMessage(0, 100 + 10 * i, i == 0, 0x01, 1, 1, laserPayload((uint8_t)i))));
    for (unsigned i = 0; i < 50; i++) {
        Bytes b = second.receive(2000);
        ASSERT_GT(b.size(), 16u) << i;
        EXPECT_EQ(b[16], (uint8_t)i) << "every message, in order";
    }
    Bytes scan = controller->request(testnet::header(0x10, 0, 99));
    EXPECT_EQ(scan.size(), 44u) << "the server still answers";
    std::vector<std::string> log = takeLog();
    for (const std::string& l : log) EXPECT_EQ(l.find("E "), std::string::npos) << "no error logged: " << l;
    mgr()->idle(nullptr);
}

TEST_F(RelayTest, GracefulCloseDeliversEverythingQueuedAndTheClose) {
    // The device's service holds messages for 300 ms: when the controller
    // closes its channel and its link, all of it is still queued.
    std::string xml = document(deviceAddress(), "; oneWay: true");
    replaceOnce(xml, "setup='serviceID: 7'", "setup='serviceID: 7; msDelay: 300'");
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(build(xml)) << fault();
        uint32_t t0 = 1000000 + 100000 * round;
        uint16_t seq = 1;
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(2, t0, true, 0x01, 1, 1, laserPayload(1))));
        for (uint8_t i = 2; i <= 5; i++)
            controller->send(
                testnet::realtime(0x40, seq++, testnet::channelMessage(2, t0 + 1000 * i, false, 0, 0, 0, laserPayload(i))));
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(2, t0 + 6000, true, 0x02, 1, 1, Bytes{})));
        controller->send(testnet::header(0x44, 0, seq++));
        std::vector<Packet> got = collect();
        ASSERT_EQ(got.size(), 7u) << "round " << round;
        for (uint8_t i = 0; i < 5; i++) EXPECT_EQ(fillOf(got[i]), i + 1) << "round " << round;
        EXPECT_TRUE(isChannelClose(got[5])) << "the controller's own close";
        EXPECT_EQ(got[6].command, 0x44) << "then the link close";
        std::vector<std::string> log = takeLog();
        for (const std::string& l : log) EXPECT_EQ(l.find("Graceful close timeout"), std::string::npos) << l;
        controller.reset();
        mgr()->reset();
    }
}

TEST_F(RelayTest, EqualTimestampsOfOneChannelKeepTheirOrder) {
    std::string xml = document(deviceAddress(), "; oneWay: true");
    replaceOnce(xml, "setup='serviceID: 7'", "setup='serviceID: 7; msDelay: 20'");
    ASSERT_TRUE(build(xml)) << fault();
    uint16_t seq = 1;
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 5000, true, 0x01, 1, 1, laserPayload(0))));
    // Bursts of four messages that share a timestamp, sent as the first of
    // each burst falls due.
    uint8_t fill = 1;
    for (uint32_t burst = 1; burst <= 30; burst++) {
        for (int k = 0; k < 4; k++)
            controller->send(testnet::realtime(
                0x40, seq++, testnet::channelMessage(0, 5000 + 1000 * burst, false, 0, 0, 0, laserPayload(fill++))));
        sleepUS(1000);
    }
    std::vector<Packet> got = collect();
    ASSERT_EQ(got.size(), 121u);
    for (unsigned i = 0; i < got.size(); i++) EXPECT_EQ(fillOf(got[i]), i) << "arrival order";
}

TEST_F(RelayTest, MessagesThatFallDueTogetherLeaveInOrderAndBeforeTheClose) {
    // 100 messages with one timestamp, held 50 ms: the sink thread drains
    // them in one run (in batches), then stopping sends the link close after
    // them.
    std::string xml = document(deviceAddress(), "; oneWay: true");
    replaceOnce(xml, "setup='serviceID: 7'", "setup='serviceID: 7; msDelay: 50'");
    ASSERT_TRUE(build(xml)) << fault();
    for (uint16_t i = 0; i < 100; i++)
        controller->send(testnet::realtime(
            0x40, (uint16_t)(1 + i), testnet::channelMessage(0, 5000, i == 0, 0x01, 1, 1, laserPayload((uint8_t)i))));
    std::vector<Packet> got;
    while (got.size() < 100) {
        Packet p = next();
        if (!p.command) break;
        got.push_back(p);
    }
    ASSERT_EQ(got.size(), 100u);
    for (unsigned i = 0; i < got.size(); i++) {
        EXPECT_EQ(fillOf(got[i]), i) << "arrival order";
        if (i > 0) {
            EXPECT_EQ((uint16_t)(got[i].sequence - got[i - 1].sequence), 1) << "sequence " << i;
        }
    }
    mgr()->idle(nullptr);
    std::vector<Packet> rest = collect();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].command, 0x44) << "the link close";
    EXPECT_EQ((uint16_t)(rest[0].sequence - got.back().sequence), 1);
}

TEST_F(RelayTest, TwoControllersStreamToDifferentServicesAtOnce) {
    testnet::Controller fxDevice(1);
    std::string xml = document(deviceAddress(), "; oneWay: true");
    replaceOnce(xml, "<jack name='fx' style='DMX512' setup='serviceID: 2' patch='device'/>",
                "<jack name='fx' style='DMX512' setup='serviceID: 2' patch='fxOut'/>");
    replaceOnce(xml, "</sinkDriver>",
                "<module name='fxDac' setup='remoteAddress: 127.0.0.1:" + std::to_string(fxDevice.localPort()) +
                    "; oneWay: true'><service name='fxOut' style='DMX512' setup='serviceID: 9'/></module></sinkDriver>");
    ASSERT_TRUE(build(xml)) << fault();
    testnet::Controller other(serverPort);
    // Both stream at 10 000 messages/s, as fast as the devices' sockets take
    // them unread.
    const unsigned kCount = 200;
    std::thread a([&] {
        for (uint16_t i = 0; i < kCount; i++) {
            controller->send(testnet::realtime(
                0x40, i, testnet::channelMessage(0, 1000 + 100 * i, i == 0, 0x01, 1, 1, laserPayload((uint8_t)i))));
            if (i % 10 == 9) sleepUS(1000);
        }
    });
    std::thread b([&] {
        for (uint16_t i = 0; i < kCount; i++) {
            other.send(testnet::realtime(
                0x40, i, testnet::channelMessage(0, 900000 + 100 * i, i == 0, 0x01, 2, 1, laserPayload((uint8_t)i))));
            if (i % 10 == 9) sleepUS(1000);
        }
    });
    a.join();
    b.join();
    for (unsigned i = 0; i < kCount; i++) {
        Packet p = next();
        ASSERT_TRUE(p.command) << i;
        EXPECT_EQ(fillOf(p), (uint8_t)i);
        Bytes f = fxDevice.receive(2000);
        ASSERT_GT(f.size(), 16u) << i;
        EXPECT_EQ(f[16], (uint8_t)i);
        if (i == 0) {
            EXPECT_EQ(f[4 + 10], 9) << "the fx device's service ID";
        }
    }
}

TEST_F(RelayTest, ClientGroupsRouteToTheirTrunks) {
    testnet::Controller groupDevice(1);
    std::string xml = document(deviceAddress(), "; oneWay: true");
    // Trunk "all" takes groups 0-7, trunk "upper" groups 8-15 to another device.
    replaceOnce(xml, "<trunk name='all'>", "<trunk name='all' setup='clientGroup: 0x00FF'>");
    replaceOnce(xml, "</feed>",
                "<trunk name='upper' setup='clientGroup: 0xFF00'><jack name='l2' style='lapro' setup='serviceID: 1' "
                "patch='g2'/></trunk></feed>");
    replaceOnce(xml, "</sinkDriver>",
                "<module name='g' setup='remoteAddress: 127.0.0.1:" + std::to_string(groupDevice.localPort()) +
                    "; oneWay: true'><service name='g2' style='lapro' setup='serviceID: 4'/></module></sinkDriver>");
    ASSERT_TRUE(build(xml)) << fault();
    controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, laserPayload(5)), 3));
    testnet::Controller upper(serverPort);
    upper.send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, laserPayload(6)), 9));
    Packet p = next();
    EXPECT_EQ(fillOf(p), 5);
    Bytes g = groupDevice.receive(2000);
    ASSERT_GT(g.size(), 16u);
    EXPECT_EQ(g[16], 6);
    EXPECT_TRUE(device->receive(300).empty()) << "nothing crosses over";
}

TEST_F(RelayTest, OverloadDropsAtTheInFlightLimitAndReportsTheCount) {
    // Messages held for 0.9 s stay under way: past the limit of what a
    // connection may hold (8192 buffers) the feed drops messages and says
    // how many, once a second. The pace leaves the receive thread time for
    // every datagram, so nothing is lost in the socket; the first held
    // message leaves well within the link's second, and from then on empty
    // realtime packets keep the link alive until everything held has left.
    std::string xml = document(deviceAddress(), "; oneWay: true");
    replaceOnce(xml, "setup='serviceID: 7'", "setup='serviceID: 7; msDelay: 900'");
    ASSERT_TRUE(build(xml)) << fault();
    Collector seen(this);
    const unsigned kSent = 9500;
    uint16_t seq = 0;
    for (unsigned i = 0; i < kSent; i++) {
        controller->send(testnet::realtime(0x40, seq++,
                                           testnet::channelMessage(0, 1000 + 100 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
        if (i % 10 == 9) sleepUS(1000);
    }
    std::atomic<bool> reading{true};
    unsigned keepAlives = 0;
    std::thread keepAlive([&] {
        while (reading.load()) {
            controller->send(testnet::realtime(0x40, seq++, Bytes()));
            keepAlives++;
            sleepUS(200000);
        }
    });
    seen.finish(1500);
    unsigned delivered = seen.counts[1].load();
    reading = false;
    keepAlive.join();
    std::vector<std::string> log = takeLog();
    unsigned reports = 0;
    unsigned dropped = overloadDrops(log, &reports);
    EXPECT_LT(delivered, kSent);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The exact account needs a receive thread that keeps pace with the
    // sender, which the sanitizers' slowdown does not allow: the socket
    // then drops datagrams that nobody can count.
    EXPECT_GE(delivered, 8000u);
    // Every lost message was counted; keep-alives sent while the limit held are counted too.
    EXPECT_GE(dropped, kSent - delivered);
    EXPECT_LE(dropped, kSent - delivered + keepAlives);
#else
    EXPECT_GT(dropped, 0u);
#endif
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 4u) << "not a line per packet";
}

TEST_F(RelayTest, DelayBeyondTheBufferBudgetIsNamedInTheWarning) {
    // 3 s of delay at 10 000 messages a second would hold 30 000 buffers:
    // past the budget the warning says which service and delay hold them.
    std::string xml = document(deviceAddress(), "; oneWay: true");
    replaceOnce(xml, "setup='serviceID: 7'", "setup='serviceID: 7; msDelay: 3000'");
    ASSERT_TRUE(build(xml)) << fault();
    uint16_t seq = 0;
    for (unsigned i = 0; i < 9000; i++) {
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000 + 100 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
        if (i % 10 == 9) sleepUS(1000);
    }
    Bytes scan = controller->request(testnet::header(0x10, 0, 9), 3000);
    ASSERT_EQ(scan.size(), 44u);
    std::vector<std::string> log = takeLog();
    std::string warning;
    for (const std::string& l : log)
        if (l.find("IDN-RT: Overload") != std::string::npos) warning = l;
    ASSERT_NE(warning, "") << "messages were dropped for the delay";
    EXPECT_NE(warning.find("of 8192 buffers, channel 0 to "), std::string::npos) << warning;
    EXPECT_NE(warning.find("<device>, msDelay 3000"), std::string::npos) << warning;
}

TEST_F(RelayTest, OversizeDatagramsAreComplainedAboutOnceASecond) {
    ASSERT_TRUE(build(document(deviceAddress()))) << fault();
    Bytes huge = testnet::header(0x40, 0, 1);
    huge.resize(65300, 0);
    for (int i = 0; i < 200; i++) controller->send(huge);
    Bytes scan = controller->request(testnet::header(0x10, 0, 99), 3000);
    EXPECT_EQ(scan.size(), 44u) << "the server still answers";
    std::vector<std::string> log = takeLog();
    unsigned lines = 0;
    for (const std::string& l : log) lines += l.find("allocTaxiBuffer(packet, 65300) failed") != std::string::npos;
    EXPECT_EQ(lines, 1u);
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
    auto stream = [&](int groups, int size) {
        for (int g = 0; g < groups; g++) {
            for (int i = 0; i < size; i++, stamp += 100)
                controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, stamp, false, 0, 0, 0, laserPayload(2))));
            for (int i = 0; i < size; i++) ASSERT_FALSE(next().message.empty()) << i;
        }
    };
    // The pools, caches and queues reach their working size. Deeper groups
    // first: a slow scheduler (an emulator, a loaded machine) frees a group's
    // buffers late, so that two groups can be under way at once.
    stream(20, 30);
    stream(60, 10);
    // A buffer freed late by a descheduled thread can still push the pool to
    // a new high once; a heap call per message shows in every window.
    uint64_t calls = 0;
    for (int window = 0; window < 3; window++) {
        MemSanStats before, after;
        ms_getStats(&before);
        stream(40, 10);
        ms_getStats(&after);
        calls = after.heapCalls - before.heapCalls;
        if (calls == 0) break;
    }
    EXPECT_EQ(calls, 0u) << "the steady path allocates nothing";
}

namespace {
// The events that the lines holding text stand for: a line ending in
// ", N times" stands for N, any other for one.
unsigned eventsIn(const std::vector<std::string>& lines, const std::string& text, unsigned* count) {
    unsigned events = 0;
    *count = 0;
    for (const std::string& l : lines) {
        if (l.find(text) == std::string::npos) continue;
        (*count)++;
        size_t at = l.rfind(", ");
        if (at != std::string::npos && l.size() > 6 && l.compare(l.size() - 6, 6, " times") == 0)
            events += (unsigned)strtoul(l.c_str() + at + 2, nullptr, 10);
        else
            events++;
    }
    return events;
}
}  // namespace

TEST_F(RelayTest, PerPacketWarningsComeOnceASecondWithTheirCount) {
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    const unsigned kEach = 1500;
    Bytes notChannel = testnet::channelMessage(0, 1, false, 0, 0, 0, Bytes{1});
    notChannel[2] &= 0x7F;
    Bytes wrongSize = testnet::channelMessage(0, 1, false, 0, 0, 0, Bytes{1, 2});
    wrongSize.push_back(0);
    uint16_t seq = 0;
    auto round = [&](unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            controller->send(Bytes{0x10, 0});                       // shorter than a header
            controller->send(testnet::header(0x07, 0, 1));         // unknown command
            controller->send(testnet::realtime(0x40, seq, Bytes()));
            seq = (uint16_t)(seq + 2);
            controller->send(testnet::realtime(0x40, seq++, notChannel));
            if (i % 20 == 19) sleepUS(1000);
        }
    };
    round(kEach);
    sleepUS(1100000);
    round(1);  // due again: the line counts everything since the first
    Bytes scan = controller->request(testnet::header(0x10, 0, 9), 3000);
    ASSERT_EQ(scan.size(), 44u) << "still serving";
    std::vector<std::string> log = takeLog();
    struct Kind {
        const char* text;
        unsigned sent;
    } kinds[] = {
        {"prep: Invalid packet size", kEach + 1},
        {"IDN-Hello: Unknown command 07", kEach + 1},
        {"IDN-RT: Out of sequence", kEach + 1},  // before each message: one sequence number skipped
        {"IDN-Stream: Message type mismatch", kEach + 1},
    };
    for (const Kind& k : kinds) {
        unsigned lines = 0;
        unsigned events = eventsIn(log, k.text, &lines);
        EXPECT_GE(lines, 2u) << k.text;
        EXPECT_LE(lines, 4u) << k.text << ": one line a second, not one per packet";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_EQ(events, k.sent) << k.text << ": every one counted";
#else
        EXPECT_GT(events, 1u) << k.text;
#endif
    }
}

#ifndef _WIN32
namespace {
unsigned countEntries(const char* folder) {
    unsigned n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}
unsigned threadCount() { return countEntries("/proc/self/task"); }
unsigned descriptorCount() { return countEntries("/proc/self/fd"); }
}  // namespace

TEST_F(RelayTest, SessionFloodFromOneHostIsCappedAndAnotherHostStreamsWhole) {
    // One host opens 640 connections (40 source ports x 16 client groups),
    // each with a routing message, for a second; a controller on another
    // host streams beside it and gets everything through.
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    controller.reset(new testnet::Controller(serverPort, 0x7F000002u));
    unsigned threadsBefore = threadCount(), descriptorsBefore = descriptorCount();
    Collector device(this);
    std::vector<std::unique_ptr<testnet::Controller>> flood;
    for (int i = 0; i < 40; i++) flood.emplace_back(new testnet::Controller(serverPort, 0x7F000003u));
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        for (uint16_t round = 0; flooding.load(); round++) {
            for (auto& c : flood)
                for (uint8_t g = 0; g < 16; g++)
                    c->send(testnet::realtime(0x40, round, testnet::channelMessage(0, 1000 + 100 * round, true, 0x01, 1, 1, laserPayload(9)), g));
            sleepUS(20000);
        }
    });
    const unsigned kGood = 500;
    uint16_t seq = 1;
    for (unsigned i = 0; i < kGood; i++) {
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000 + 200 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
        if (i % 5 == 4) sleepUS(1000);
    }
    sleepUS(300000);
    unsigned threadsDuring = threadCount(), descriptorsDuring = descriptorCount();
    // A refused connection is told that every session is taken.
    testnet::Controller late(serverPort, 0x7F000003u);
    Bytes reply = late.request(testnet::realtime(0x41, 1, testnet::channelMessage(0, 10, true, 0x01, 1, 1, laserPayload(9))), 2000);
    flooding = false;
    flooder.join();
    device.finish();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(device.counts[1].load(), kGood) << "the other host's stream came through whole";
#else
    // The sanitizers slow the feed's threads below the flood's pace: the
    // socket and the receive queue then drop some of everything.
    EXPECT_GT(device.counts[1].load(), 0u) << "the other host's stream comes through";
#endif
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[5], 0xEC);
    // 16 sessions of the flooding host and one of the controller, each with
    // a sink terminal (a thread and a socket), and the 41 test sockets.
    EXPECT_LE(threadsDuring, threadsBefore + 17 + 2);
    EXPECT_LE(descriptorsDuring, descriptorsBefore + 41 + 17 + 2);
    unsigned refusedLines = 0;
    for (const std::string& l : takeLog()) refusedLines += l.find("Link: Connection refused") != std::string::npos;
    EXPECT_GE(refusedLines, 1u);
    EXPECT_LE(refusedLines, 4u) << "one line a second, not one per packet";
}

TEST_F(RelayTest, SessionFloodOfSixteenAtOnceLeavesASteadyStreamWhole) {
    // A host opens its 16 connections ("maxClientsPerHost") within a moment,
    // each session starting a sink terminal on the feed's tap thread, while
    // a controller on another host streams at a steady pace: the stream
    // arrives whole and every new session gets its message through.
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    controller.reset(new testnet::Controller(serverPort, 0x7F000002u));
    std::vector<std::unique_ptr<testnet::Controller>> hosts;
    for (int i = 0; i < 16; i++) hosts.emplace_back(new testnet::Controller(serverPort, 0x7F000003u));
    Collector device(this);
    const unsigned kGood = 3000, kOpenAt = 1000;
    uint16_t seq = 1;
    for (unsigned i = 0; i < kGood; i++) {
        if (i == kOpenAt)
            for (auto& h : hosts)
                h->send(testnet::realtime(0x40, 0, testnet::channelMessage(0, 1000, true, 0x01, 1, 1, laserPayload(9))));
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000 + 100 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
        if (i % 10 == 9) sleepUS(1000);
    }
    device.finish();
    unsigned reports = 0;
    unsigned dropped = overloadDrops(takeLog(), &reports);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(device.counts[1].load(), kGood) << "the steady stream came through whole";
    EXPECT_EQ(device.counts[9].load(), 16u) << "each new session routed its message";
    EXPECT_EQ(dropped, 0u);
#else
    // Slowed by the sanitizers, the feed may fall behind and drop.
    EXPECT_GT(device.counts[1].load(), 0u);
    EXPECT_GT(device.counts[9].load(), 0u);
    (void)dropped;
#endif
}

TEST_F(RelayTest, BurstOfWildTimestampsLeavesTheOtherControllerItsStream) {
    // A controller sends 5000 messages with random timestamps while another
    // streams at a steady pace: the good stream arrives whole, and after the
    // burst a new connection from the bursting host streams as before.
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    controller.reset(new testnet::Controller(serverPort, 0x7F000002u));
    testnet::Controller wild(serverPort, 0x7F000003u);
    std::unique_ptr<Collector> device(new Collector(this));
    std::thread burst([&] {
        uint32_t x = 12345;
        for (unsigned i = 0; i < 5000; i++) {
            x = x * 1664525u + 1013904223u;
            wild.send(testnet::realtime(0x40, (uint16_t)i, testnet::channelMessage(0, x, i == 0, 0x01, 1, 1, laserPayload(9))));
            if (i % 10 == 9) sleepUS(500);
        }
    });
    const unsigned kGood = 1000;
    uint16_t seq = 1;
    for (unsigned i = 0; i < kGood; i++) {
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000 + 200 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
        if (i % 5 == 4) sleepUS(1000);
    }
    burst.join();
    // Within a second after the burst a fresh stream from the same host flows.
    testnet::Controller after(serverPort, 0x7F000003u);
    for (unsigned i = 0; i < 200; i++) {
        after.send(testnet::realtime(0x40, (uint16_t)i, testnet::channelMessage(0, 5000 + 200 * i, i == 0, 0x01, 1, 1, laserPayload(2))));
        if (i % 5 == 4) sleepUS(1000);
    }
    for (int i = 0; i < 100 && device->counts[2].load() < 200; i++) sleepUS(10000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(device->counts[2].load(), 200u) << "within a second";
    device->finish();
    EXPECT_EQ(device->counts[1].load(), kGood);
#else
    // Slowed by the sanitizers, the feed falls behind the burst and drops.
    EXPECT_GT(device->counts[2].load(), 0u) << "within a second";
    device->finish();
    EXPECT_GT(device->counts[1].load(), 0u);
#endif
}

TEST_F(RelayTest, RelayWorksWithMoreThan1024DescriptorsOpen) {
    // A host that raised its descriptor limit and opened many files before
    // building the graph: the feed's socket lies above what a select set holds.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    struct rlimit saved = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1400) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < 1400) {
        limit.rlim_cur = 1400;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> held;
    for (int i = 0; i < 1200; i++) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    ASSERT_GT(held.back(), 1024);
    device.reset(new testnet::Controller(1));
    ASSERT_TRUE(build(document(deviceAddress(), "; oneWay: true"))) << fault();
    uint16_t seq = 1;
    for (int i = 0; i < 20; i++)
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000 + 100 * i, i == 0, 0x01, 1, 1, laserPayload(1))));
    unsigned relayed = 0;
    for (Packet p = next(); p.command && relayed < 20; p = next()) relayed += fillOf(p) == 1;
    EXPECT_EQ(relayed, 20u);
    controller.reset();
    mgr()->reset();
    device.reset();
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}
#endif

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

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kHoldMarginMS = 100;  // the sanitizers slow the sink thread down
#else
constexpr unsigned kHoldMarginMS = 20;
#endif

// A routing message with two configuration words (16-bit X, 16-bit Y).
Bytes routingWithWords(uint32_t stamp) {
    Bytes m = testnet::channelMessage(0, stamp, true, 0x01, 1, 1, laserPayload(1));
    m[8] = 2;
    const Bytes words = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10};
    m.insert(m.begin() + 12, words.begin(), words.end());
    m[0] = (uint8_t)(m.size() >> 8);
    m[1] = (uint8_t)m.size();
    return m;
}

uint32_t nowUS() {
    return (uint32_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A controller that stops sending without closing: with "holdMS" on the
// module or the service, the device sees the channel close within holdMS
// (and a little), with one warning; the next message reopens the channel
// with its configuration first. Without one the channel stays open.
TEST_F(RelayTest, HoldClosesAStalledChannelAndTheNextMessageReopensIt) {
    struct Case {
        const char* module;
        const char* service;
        bool closes;
    };
    const Case cases[] = {{"; holdMS: 250", "", true}, {"", "; holdMS: 250", true},
                          {"; holdMS: 250", "; holdMS: 0", false}, {"", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("module '") + c.module + "' service '" + c.service + "'");
        std::string xml = document(deviceAddress(), c.module);
        replaceOnce(xml, "setup='serviceID: 7'", std::string("setup='serviceID: 7") + c.service + "'");
        ASSERT_TRUE(build(xml)) << fault();
        const uint32_t base = nowUS();
        uint16_t sequence = 1;
        std::chrono::steady_clock::time_point last;
        for (uint32_t i = 0; i < 5; i++) {
            const uint32_t stamp = base + 10000 * i;
            controller->send(testnet::realtime(0x40, sequence++, i == 0 ? routingWithWords(stamp)
                                                                       : testnet::channelMessage(0, stamp, false, 0, 0, 0, laserPayload(1))));
            ASSERT_TRUE(next().command) << i;
            last = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Packet close = next(c.closes ? 1000 : 600);
        const auto quietMS =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last).count();
        if (!c.closes) {
            EXPECT_EQ(close.command, 0) << "no hold: the channel stays open";
        } else {
            ASSERT_TRUE(isChannelClose(close));
            EXPECT_EQ(close.message.size(), 12u);
            EXPECT_GE(quietMS, 245);
            EXPECT_LE(quietMS, (long)(250 + kHoldMarginMS));
            // The next message: the configuration, then the message.
            const uint32_t stamp = nowUS();
            controller->send(testnet::realtime(0x40, sequence++, testnet::channelMessage(0, stamp, false, 0, 0, 0, laserPayload(9))));
            Packet reopen = next(), message = next();
            ASSERT_EQ(reopen.message.size(), 20u);
            EXPECT_EQ(getBE16(reopen.message.data() + 2), 0xC000) << "a void chunk with the configuration";
            EXPECT_EQ(reopen.message[9], 0x01) << "routing";
            EXPECT_EQ(reopen.message[10], 7) << "the device's service ID";
            EXPECT_EQ(Bytes(reopen.message.begin() + 12, reopen.message.end()),
                      (Bytes{0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10}));
            EXPECT_EQ(reopen.command, 0x41) << "opening asks for an acknowledgement";
            EXPECT_EQ(fillOf(message), 9);
            EXPECT_EQ(getBE16(message.message.data() + 2) & 0x4000, 0) << "the message itself unchanged";
            EXPECT_EQ(message.sequence, (uint16_t)(reopen.sequence + 1));
            std::string warnings;
            for (const std::string& l : takeLog())
                if (l.find("|Hold: ") != std::string::npos) warnings += l + "\n";
            EXPECT_NE(warnings.find("IDNRTClientTerminal<dac>|Hold: No message for 25"), std::string::npos) << warnings;
            EXPECT_NE(warnings.find("channel closed at the device, channelID=0"), std::string::npos) << warnings;
            EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << "one warning: " << warnings;
        }
        controller.reset();
        mgr()->reset();
        drainLog();
        collect(100);
    }
}

TEST_F(RelayTest, HoldSettingsAreChecked) {
    const struct {
        const char* setting;
        const char* fault;
    } cases[] = {
        {"; holdMS: -1", "Invalid setup value <holdMS=-1>"},
        {"; holdMS: 60001", "Invalid setup value <holdMS=60001>"},
        {"; holdMS: soon", "Invalid setup value <holdMS=soon>"},
        {"; oneWay: yes", "Invalid setup value <oneWay=yes>"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(mgr()->buildFromXML(&err, document(deviceAddress(), c.setting).c_str())) << c.setting;
        EXPECT_NE(fault().find(c.fault), std::string::npos) << fault();
        mgr()->reset();
    }
}
