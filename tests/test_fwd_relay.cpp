// Forwarding end to end on loopback: a controller streams IDN-RT into
// manager A, whose "IDNServer" feed routes to an "IDNClient" push module;
// manager B's "pull" feed connects to that module and relays to an IDN-RT
// module, whose device socket receives every message intact and in order.
#include <memory>
#include <string>

#include "platform/byteorder.h"
#include "support/FwdPeer.h"
#include "support/IdnController.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

using testnet::Bytes;

namespace {

// Checks cond about once a millisecond, at most ms times, and returns its latest value. cond is
// called again after the loop, so on success it runs twice in a row and has to be repeatable
// without side effects. Time spent inside cond is not counted, so a slow one stretches the wait
// beyond ms.
bool waitFor(const std::function<bool()>& cond, unsigned ms = 5000) {
    for (unsigned i = 0; i < ms && !cond(); i++) sleepUS(1000);
    return cond();
}

// Service IDs change at the hop: the controller's laser service 1 is patched to fwdLaser, which
// the push module offers as 3, and the effects service 2 goes through fwdFx as 4. A pulling jack
// has to name the new ID, not the controller's.
std::string pushDocument(uint16_t udpPort, uint16_t pushPort) {
    return "<tsrSetup><sourceDriver driverID='IDNServer' name='in'>"
           "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
           std::to_string(udpPort) +
           "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='fwdLaser'/>"
           "<jack name='fx' style='DMX512' setup='serviceID: 2' patch='fwdFx'/></trunk></feed></sourceDriver>"
           "<sinkDriver driverID='IDNClient' name='fwd'><module name='push' style='push' setup='pushAddress: 0.0.0.0:" +
           std::to_string(pushPort) +
           "'><service name='fwdLaser' style='lapro' setup='serviceID: 3'/>"
           "<service name='fwdFx' style='DMX512' setup='serviceID: 4'/></module></sinkDriver></tsrSetup>";
}

// serviceID picks one of the services that pushDocument's module offers: the default 3 matches
// fwdLaser, 4 matches fwdFx. Either way the stream leaves as service 7, which the first test looks
// for in the device's packet.
std::string pullDocument(uint16_t pushPort, const std::string& device, int serviceID = 3) {
    return "<tsrSetup><sourceDriver driverID='IDNServer' name='relay'>"
           "<feed name='tcp' style='pull' setup='pullAddress: 127.0.0.1:" +
           std::to_string(pushPort) +
           "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: " + std::to_string(serviceID) +
           "' patch='device'/></trunk>"
           "</feed></sourceDriver>"
           "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='oneWay: true; remoteAddress: " +
           device + "'><service name='device' style='lapro' setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
}

// Keeps both ends in one process: mgr() of the base fixture is the push side A, b is the pull
// side. SetUp builds no graph; each test calls buildA and then buildB, and both report through the
// same err.
class FwdRelayTest : public ManagerTest {
protected:
    FwdRelayTest() : ManagerTest(0) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        udpPort = testnet::freeUdpPort();
        pushPort = testnet::freeTcpPort();
        // The fixture uses this peer for its local port and for receive(); nothing is sent through
        // it.
        device.reset(new testnet::Controller(1));
        swapA.reset(new WriterSwap(env(), &logA, 24));
        b = static_cast<BasicManager*>(TSRManager_create(0));
        swapB.reset(new WriterSwap(b->env(), &logB, 24));
    }
    void TearDown() override {
        // Both managers are reset while the recording writers are still in place. swapB has to go
        // before TSRManager_destroy because it was made from b's env.
        controller.reset();
        mgr()->reset();
        b->reset();
        swapA.reset();
        swapB.reset();
        TSRManager_destroy(b);
        device.reset();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    // Returns false with the reason in err. After mgr()->reset() it can be called again and uses
    // the same two ports, which is what lets B find A a second time.
    bool buildA() {
        if (!mgr()->buildFromXML(&err, pushDocument(udpPort, pushPort).c_str())) return false;
        controller.reset(new testnet::Controller(udpPort));
        return mgr()->play(&err, nullptr) == 0;
    }
    bool buildB() {
        std::string dev = "127.0.0.1:" + std::to_string(device->localPort());
        return b->buildFromXML(&err, pullDocument(pushPort, dev).c_str()) && b->play(&err, nullptr) == 0;
    }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    // The channel message of the next device packet (IDN-RT header stripped).
    Bytes next(unsigned ms = 3000) {
        // An empty result means that nothing came within ms or that the packet held no more than
        // the 4 header bytes. Offsets in the result are 4 lower than in the raw packet, so 20 here
        // is 24 there.
        Bytes p = device->receive(ms);
        return p.size() > 4 ? Bytes(p.begin() + 4, p.end()) : Bytes();
    }

    TSRErr err;
    uint16_t udpPort = 0, pushPort = 0;
    BasicManager* b = nullptr;
    RecordingWriter logA, logB;
    std::unique_ptr<WriterSwap> swapA, swapB;
    std::unique_ptr<testnet::Controller> controller, device;
};

Bytes payload(uint32_t n, size_t samples = 40) {
    Bytes p(4 + samples, 0);
    p[0] = 0x40;
    putBE32(p.data() + 8, n);  // a sequence number in the samples
    return p;
}

}  // namespace

TEST_F(FwdRelayTest, MessagesCrossBothLibrariesIntactAndInOrder) {
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(buildB()) << fault();
    // play() returning 0 does not mean that B has connected yet, so the test waits for A's log
    // line before it sends.
    ASSERT_TRUE(waitFor([&] { return logA.joined().find("New push connection 127.0.0.1:") != std::string::npos; }))
        << logA.joined() << logB.joined();
    sleepUS(100000);  // the subscription arrives
    uint32_t t0 = 5000000;
    uint16_t seq = 1;
    Bytes open = testnet::channelMessage(2, t0, true, 0x01, 1, 1, payload(0));
    controller->send(testnet::realtime(0x40, seq++, open));
    Bytes first = next();
    ASSERT_EQ(first.size(), open.size()) << logA.joined() << logB.joined();
    // The mask drops bits 8 to 13, where the channel number sits, so the check holds whatever
    // channel the relay sends on.
    EXPECT_EQ(getBE16(first.data() + 2) & 0xC0FF, 0xC001);
    EXPECT_EQ(first[10], 7) << "the device's service ID";
    // The service ID in the configuration has changed from 1 to 7, so the comparison starts at
    // byte 12, behind the 8 header bytes and the 4 bytes of configuration.
    EXPECT_EQ(Bytes(first.begin() + 12, first.end()), Bytes(open.begin() + 12, open.end()));
    // Groups of 20 at a time, each read back before the next (the device's
    // socket buffer holds only so many datagrams).
    for (int g = 0; g < 15; g++) {
        // g = 0 covers messages 1 to 20 and g = 14 covers 281 to 300. The reading loop has the
        // same bounds, so a lost or swapped message fails at its own number.
        for (int i = 1 + 20 * g; i <= 20 * (g + 1); i++)
            controller->send(
                testnet::realtime(0x40, seq++, testnet::channelMessage(2, t0 + 500 * i, false, 0, 0, 0, payload(i))));
        for (int i = 1 + 20 * g; i <= 20 * (g + 1); i++) {
            Bytes m = next();
            ASSERT_EQ(m.size(), 8u + 44u) << i << logB.joined();
            // Timestamps have to come through unchanged: message 3 carries 5000000 + 1500 =
            // 5001500.
            EXPECT_EQ(getBE32(m.data() + 4), t0 + 500u * i) << i;
            ASSERT_EQ(getBE32(m.data() + 16), (uint32_t)i) << "in order, nothing lost";
        }
    }
}

// Two pull managers connect to the same push port and ask for different services. The laser stream
// is numbered 0 to 20 and the effects stream 100 to 120, so a message that reached the wrong
// device shows by its number.
TEST_F(FwdRelayTest, SeveralPullPeersEachGetTheServicesTheyOffer) {
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(buildB()) << fault();
    // A third library pulls the effects service only, into a device of its own.
    testnet::Controller fxDevice(1);
    RecordingWriter logC;
    BasicManager* c = static_cast<BasicManager*>(TSRManager_create(0));
    std::unique_ptr<WriterSwap> swapC(new WriterSwap(c->env(), &logC, 24));
    std::string doc = pullDocument(pushPort, "127.0.0.1:" + std::to_string(fxDevice.localPort()), 4);
    ASSERT_TRUE(c->buildFromXML(&err, doc.c_str()) && c->play(&err, nullptr) == 0) << fault();
    ASSERT_TRUE(waitFor([&] {
        // Two connections mean two log lines, so the second search starts one character behind the
        // first hit.
        std::string a = logA.joined();
        size_t first = a.find("New push connection");
        return first != std::string::npos && a.find("New push connection", first + 1) != std::string::npos;
    }));
    sleepUS(100000);
    uint16_t seq = 1;
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000, true, 0x01, 1, 1, payload(0))));
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(1, 1000, true, 0x01, 2, 1, payload(100))));
    for (uint32_t i = 1; i <= 20; i++) {
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000 + 100 * i, false, 0, 0, 0, payload(i))));
        controller->send(
            testnet::realtime(0x40, seq++, testnet::channelMessage(1, 1000 + 100 * i, false, 0, 0, 0, payload(100 + i))));
    }
    for (uint32_t i = 0; i <= 20; i++) {
        Bytes m = next();
        ASSERT_GE(m.size(), 20u) << i;
        // Message 0 opens the stream and has the 4 configuration bytes, hence offset 20 for it and
        // 16 for the others.
        EXPECT_EQ(getBE32(m.data() + (i ? 16 : 20)), i) << "the laser stream only";
        Bytes p = fxDevice.receive(3000);
        ASSERT_GE(p.size(), 24u) << i << logC.joined();
        // receive() returns the raw packet, so the 4 header bytes that next() strips are added
        // here.
        EXPECT_EQ(getBE32(p.data() + 4 + (i ? 16 : 20)), 100 + i) << "the effects stream only";
    }
    // Both streams have been read to their end, so a duplicate or stray packet would turn up in
    // this wait.
    EXPECT_TRUE(device->receive(200).empty());
    c->reset();
    swapC.reset();
    TSRManager_destroy(c);
}

TEST_F(FwdRelayTest, ThePullSideSurvivesThePushSideGoingAwayAndResumes) {
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(buildB()) << fault();
    ASSERT_TRUE(waitFor([&] { return logA.joined().find("New push connection") != std::string::npos; }));
    sleepUS(100000);
    uint16_t seq = 1;
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 1000, true, 0x01, 1, 1, payload(0))));
    ASSERT_FALSE(next().empty());
    // A goes away altogether, then comes back with the same setup.
    controller.reset();
    mgr()->reset();
    ASSERT_TRUE(waitFor([&] { return logB.joined().find("Pull connection closed by server") != std::string::npos; }))
        << logB.joined();
    // Without this, the next wait would find the line of the first connection and return before B
    // had reconnected.
    logA.lines.clear();
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(waitFor([&] { return logA.joined().find("New push connection") != std::string::npos; }, 4000))
        << "B reconnects within its 2 s delay";
    sleepUS(100000);
    seq = 1;
    // Numbers from 50 on tell the new stream from the old one, which was opened with 0.
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 9000, true, 0x01, 1, 1, payload(50))));
    for (uint32_t i = 1; i <= 5; i++)
        controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, 9000 + 100 * i, false, 0, 0, 0, payload(50 + i))));
    // Whatever the device got of the old link's teardown, the new stream arrives whole.
    Bytes p;
    // Drops packets until number 50 stands at raw offset 24: 4 bytes of packet header, 8 of
    // message header, 4 of configuration and 8 into the payload. An empty packet means 3 s without
    // data; it ends the loop and fails the next assertion.
    do p = device->receive(3000); while (!p.empty() && !(p.size() >= 28 && getBE32(p.data() + 24) == 50));
    ASSERT_FALSE(p.empty()) << logA.joined() << logB.joined();
    for (uint32_t i = 1; i <= 5; i++) EXPECT_EQ(getBE32(next().data() + 16), 50 + i);
    // The pull side's pings keep it known to the push side past the 3 s limit.
    sleepUS(3500000);
    // The log was cleared before A came back, so this search covers the second connection alone.
    EXPECT_EQ(logA.joined().find("activity timeout"), std::string::npos) << logA.joined();
}

TEST_F(FwdRelayTest, SteadyForwardingMakesNoHeapCalls) {
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(buildB()) << fault();
    ASSERT_TRUE(waitFor([&] { return logA.joined().find("New push connection") != std::string::npos; }));
    sleepUS(100000);
    uint16_t seq = 1;
    uint32_t stamp = 1000;
    controller->send(testnet::realtime(0x40, seq++, testnet::channelMessage(0, stamp, true, 0x01, 1, 1, payload(0))));
    ASSERT_FALSE(next().empty());
    // seq and stamp are captured by reference, so the second call continues the stream where the
    // first stopped. A failing ASSERT_FALSE leaves just the lambda; the test itself goes on.
    auto stream = [&](int groups) {
        for (int g = 0; g < groups; g++) {
            for (int i = 0; i < 10; i++)
                controller->send(
                    testnet::realtime(0x40, seq++, testnet::channelMessage(0, stamp += 100, false, 0, 0, 0, payload(i))));
            for (int i = 0; i < 10; i++) ASSERT_FALSE(next().empty()) << g << " " << i;
        }
    };
    stream(60);  // pools, caches and queues reach their working size
    MemSanStats before, after;
    ms_getStats(&before);
    stream(40);
    // The measured run forwards 40 * 10 = 400 messages. The vectors of payload() and next()
    // allocate for each message as well, so the limit can hold only while heapCalls leaves those
    // out.
    ms_getStats(&after);
    // A burst on a loaded machine may grow a pool once; a call per message
    // would show hundreds.
    EXPECT_LE(after.heapCalls - before.heapCalls, 3u) << "the steady path through both libraries allocates nothing";
}

TEST_F(FwdRelayTest, HostsThatNeverReadAreDroppedAndThePullFeedGetsEverything) {
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(buildB()) << fault();
    ASSERT_TRUE(waitFor([&] { return logA.joined().find("New push connection 127.0.0.1:") != std::string::npos; }));
    // Hosts that subscribe to the show and then never read, from two other
    // addresses, the second group while the show runs.
    std::vector<std::unique_ptr<testnet::FwdSocket>> stalled;
    auto stall = [&](uint32_t from) {
        for (int i = 0; i < 6; i++) {
            stalled.emplace_back(new testnet::FwdSocket());
            stalled.back()->receiveBufferBytes = 4096;
            ASSERT_TRUE(stalled.back()->connect(pushPort, from));
            stalled.back()->send(testnet::fwdMessage(0x220E, Bytes{3}));
        }
    };
    stall(0x7F000002u);
    sleepUS(100000);  // the subscriptions arrive
    uint32_t t0 = 5000000;
    uint16_t seq = 1;
    Bytes open = testnet::channelMessage(2, t0, true, 0x01, 1, 1, payload(0, 1400));
    controller->send(testnet::realtime(0x40, seq++, open));
    ASSERT_EQ(next().size(), open.size()) << logA.joined() << logB.joined();
    const int groups = 300;  // 8 MB: more than a socket buffer holds
    for (int g = 0; g < groups; g++) {
        if (g == 10) {
            // Hosts that come later get the channel from its next routing
            // configuration on.
            stall(0x7F000003u);
            sleepUS(50000);
            Bytes again = testnet::channelMessage(2, t0 + 200 * g * 20, true, 0x01, 1, 1, payload(0, 1400));
            controller->send(testnet::realtime(0x40, seq++, again));
            ASSERT_EQ(next().size(), again.size());
        }
        for (int i = 1 + 20 * g; i <= 20 * (g + 1); i++)
            controller->send(testnet::realtime(
                0x40, seq++, testnet::channelMessage(2, t0 + 200 * i + 100, false, 0, 0, 0, payload(i, 1400))));
        for (int i = 1 + 20 * g; i <= 20 * (g + 1); i++) {
            Bytes m = next();
            ASSERT_EQ(m.size(), 8u + 1404u) << i << logA.joined() << logB.joined();
            ASSERT_EQ(getBE32(m.data() + 16), (uint32_t)i) << "in order, nothing lost";
        }
    }
    auto dropped = [&] {
        size_t n = 0;
        std::string text = logA.joined();
        for (size_t at = 0; (at = text.find("dropped, send queue full", at)) != std::string::npos; at++) n++;
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return dropped() == stalled.size(); }, 1000)) << dropped() << logA.joined();
    EXPECT_EQ(logB.joined().find("Pull connection closed"), std::string::npos) << logB.joined();
    EXPECT_EQ(logA.joined().find("Excessive drain"), std::string::npos) << logA.joined();
}
