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

bool waitFor(const std::function<bool()>& cond, unsigned ms = 5000) {
    for (unsigned i = 0; i < ms && !cond(); i++) sleepUS(1000);
    return cond();
}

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

std::string pullDocument(uint16_t pushPort, const std::string& device) {
    return "<tsrSetup><sourceDriver driverID='IDNServer' name='relay'>"
           "<feed name='tcp' style='pull' setup='pullAddress: 127.0.0.1:" +
           std::to_string(pushPort) +
           "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 3' patch='device'/></trunk>"
           "</feed></sourceDriver>"
           "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='oneWay: true; remoteAddress: " +
           device + "'><service name='device' style='lapro' setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
}

class FwdRelayTest : public ManagerTest {
protected:
    FwdRelayTest() : ManagerTest(0) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        udpPort = testnet::freeUdpPort();
        pushPort = testnet::freeTcpPort();
        device.reset(new testnet::Controller(1));
        swapA.reset(new WriterSwap(env(), &logA, 24));
        b = static_cast<BasicManager*>(TSRManager_create(0));
        swapB.reset(new WriterSwap(b->env(), &logB, 24));
    }
    void TearDown() override {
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

Bytes payload(uint32_t n) {
    Bytes p(4 + 40, 0);
    p[0] = 0x40;
    putBE32(p.data() + 8, n);  // a sequence number in the samples
    return p;
}

}  // namespace

TEST_F(FwdRelayTest, MessagesCrossBothLibrariesIntactAndInOrder) {
    ASSERT_TRUE(buildA()) << fault();
    ASSERT_TRUE(buildB()) << fault();
    ASSERT_TRUE(waitFor([&] { return logA.joined().find("New push connection 127.0.0.1:") != std::string::npos; }))
        << logA.joined() << logB.joined();
    sleepUS(100000);  // the subscription arrives
    uint32_t t0 = 5000000;
    const int kCount = 300;
    uint16_t seq = 1;
    Bytes open = testnet::channelMessage(2, t0, true, 0x01, 1, 1, payload(0));
    controller->send(testnet::realtime(0x40, seq++, open));
    for (int i = 1; i < kCount; i++) {
        controller->send(
            testnet::realtime(0x40, seq++, testnet::channelMessage(2, t0 + 500 * i, false, 0, 0, 0, payload(i))));
        if (i % 50 == 0) sleepUS(5000);
    }
    Bytes first = next();
    ASSERT_EQ(first.size(), open.size()) << logA.joined() << logB.joined();
    EXPECT_EQ(getBE16(first.data() + 2) & 0xC0FF, 0xC001);
    EXPECT_EQ(first[10], 7) << "the device's service ID";
    EXPECT_EQ(Bytes(first.begin() + 12, first.end()), Bytes(open.begin() + 12, open.end()));
    for (int i = 1; i < kCount; i++) {
        Bytes m = next();
        ASSERT_EQ(m.size(), 8u + 44u) << i << logB.joined();
        EXPECT_EQ(getBE32(m.data() + 4), t0 + 500u * i) << i;
        ASSERT_EQ(getBE32(m.data() + 16), (uint32_t)i) << "in order, nothing lost";
    }
}
