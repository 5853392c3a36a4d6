// The "push" module of the "IDNClient" driver against push hosts played by
// the test on 127.0.0.1, fed by controllers through an IDN-RT feed:
// subscriptions, service map, pings, links that share a channel number,
// silent and misbehaving hosts.
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/byteorder.h"
#include "shared/FwdProtocol.h"
#include "support/FwdPeer.h"
#include "support/IdnController.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

using testnet::Bytes;
using testnet::FwdSocket;

namespace {

bool waitFor(const std::function<bool()>& cond, unsigned ms = 5000) {
    for (unsigned i = 0; i < ms && !cond(); i++) sleepUS(1000);
    return cond();
}

// A forwarded channel message as a host sees it.
struct Fwd {
    uint16_t link = 0;
    uint8_t flags = 0;
    Bytes message;
    // Offsets count from the start of the inner message. Byte 9 holds channel flags, 0x01 to route
    // and 0x02 to close, only if 0x40 is set in byte 2; in a plain data message the same byte is
    // something else, so both tests are needed.
    bool routes() const { return message.size() >= 12 && (message[2] & 0x40) && (message[9] & 0x01); }
    bool closes() const { return message.size() >= 12 && (message[2] & 0x40) && (message[9] & 0x02); }
    // Has no length check, so call it on a message of at least 11 bytes, such as one for which
    // routes() holds.
    uint8_t serviceID() const { return message[10]; }
    // An empty message yields 0, so a timeout in next() fails any comparison with a non-zero fill.
    uint8_t fill() const { return message.empty() ? 0 : message.back(); }
};

class FwdPushTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        udpPort = testnet::freeUdpPort();
        pushPort = testnet::freeTcpPort();
        swap.reset(new WriterSwap(env(), &log, 24));
    }
    void TearDown() override {
        controllers.clear();
        mgr()->reset();
        swap.reset();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    bool build() {
        std::string doc =
            "<tsrSetup><sourceDriver driverID='IDNServer' name='in'>"
            "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
            std::to_string(udpPort) +
            "'><trunk><jack name='laser' style='lapro' setup='serviceID: 1' patch='fwdLaser'/>"
            "<jack name='fx' style='DMX512' setup='serviceID: 2' patch='fwdFx'/></trunk></feed></sourceDriver>"
            "<sinkDriver driverID='IDNClient' name='fwd'><module name='push' style='push' setup='pushAddress: " + pushHost + ":" +
            std::to_string(pushPort) + pushExtra +
            "'><service name='fwdLaser' style='lapro' setup='serviceID: 3'/>"
            "<service name='fwdFx' style='DMX512' setup='serviceID: 4'/></module></sinkDriver></tsrSetup>";
        if (!mgr()->buildFromXML(&err, doc.c_str()) || mgr()->play(&err, nullptr) != 0) return false;
        for (int i = 0; i < 2; i++) controllers.emplace_back(new testnet::Controller(udpPort));
        return true;
    }
    // A host that has received the service list request and subscribed.
    std::unique_ptr<FwdSocket> host(const Bytes& services, uint32_t from = 0x7F000001u) {
        std::unique_ptr<FwdSocket> s(new FwdSocket());
        EXPECT_TRUE(s->connect(pushPort, from));
        EXPECT_EQ(s->receive(2000), (Bytes{0, 4, 0x22, 0x00})) << "asked for its services first";
        s->send(testnet::fwdMessage(0x220E, services));
        // A ping round trip: the subscription has been taken when the reply comes.
        s->send(testnet::fwdMessage(0x2204, Bytes{0, 0, 0, 1}));
        EXPECT_EQ(testnet::fwdType(s->receiveType(0x2205, 2000)), 0x2205);
        return s;
    }
    Fwd next(FwdSocket& s, unsigned ms = 2000) {
        Bytes m = s.receiveType(0x2210, ms);
        Fwd f;
        if (m.size() < 8) return f;
        f.flags = m[4];
        f.link = getBE16(m.data() + 6);
        f.message.assign(m.begin() + 8, m.end());
        return f;
    }
    void send(int controller, const Bytes& message) {
        controllers[controller]->send(testnet::realtime(0x40, seq[controller]++, message));
    }
    bool logged(const std::string& text) { return log.joined().find(text) != std::string::npos; }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }

    TSRErr err;
    uint16_t udpPort = 0, pushPort = 0;
    std::string pushHost = "127.0.0.1";
    std::string pushExtra;  // more settings of the push module
    uint16_t seq[2] = {1, 1};
    RecordingWriter log;
    std::unique_ptr<WriterSwap> swap;
    std::vector<std::unique_ptr<testnet::Controller>> controllers;
};

// Flags of 0 give a plain data message with the jack left at 0; 0x01 routes the channel to the
// jack and 0x02 closes it. The last byte is fill, by which the tests recognize the message.
Bytes laser(uint8_t channel, uint32_t t, uint8_t flags, uint8_t jack, uint8_t fill) {
    return testnet::channelMessage(channel, t, flags != 0, flags, flags ? jack : 0, flags ? 1 : 0, Bytes(8, fill));
}

}  // namespace

TEST_F(FwdPushTest, HostsGetTheChannelsOfTheirServicesFromTheRoutingOn) {
    ASSERT_TRUE(build()) << fault();
    EXPECT_TRUE(logged("IDNPushClientModule<push>|Init: Push server at port " + std::to_string(pushPort)))
        << "the module listens at the port of pushAddress";
    auto laserHost = host(Bytes{3});
    auto fxHost = host(Bytes{4, 0});
    // Channel 0 to the laser service, channel 1 to the effects service.
    send(0, laser(0, 1000, 0x01, 1, 0x10));
    send(0, laser(1, 1000, 0x01, 2, 0x20));
    for (uint8_t i = 1; i <= 3; i++) {
        send(0, laser(0, 1000 + 100 * i, 0, 0, (uint8_t)(0x10 + i)));
        send(0, laser(1, 1000 + 100 * i, 0, 0, (uint8_t)(0x20 + i)));
    }
    Fwd f = next(*laserHost);
    ASSERT_TRUE(f.routes()) << log.joined();
    EXPECT_EQ(f.serviceID(), 3) << "the service's ID in place of the tracking ID";
    EXPECT_EQ(f.flags, 0x10);
    EXPECT_NE(f.link, 0);
    for (uint8_t i = 1; i <= 3; i++) EXPECT_EQ(next(*laserHost).fill(), 0x10 + i);
    f = next(*fxHost);
    EXPECT_EQ(f.serviceID(), 4);
    for (uint8_t i = 1; i <= 3; i++) EXPECT_EQ(next(*fxHost).fill(), 0x20 + i);
    EXPECT_TRUE(next(*laserHost, 200).message.empty()) << "nothing of the other service";

    // A late host sees nothing of an open channel until it is routed again.
    auto late = host(Bytes{3});
    send(0, laser(0, 2000, 0, 0, 0x30));
    EXPECT_EQ(next(*laserHost).fill(), 0x30);
    EXPECT_TRUE(next(*late, 300).message.empty());
    send(0, laser(0, 2100, 0x01, 1, 0x31));
    send(0, laser(0, 2200, 0, 0, 0x32));
    f = next(*late);
    EXPECT_TRUE(f.routes());
    EXPECT_EQ(next(*late).fill(), 0x32);

    // Stopping the transport closes the link at every host.
    mgr()->idle(nullptr);
    for (FwdSocket* s : {laserHost.get(), fxHost.get(), late.get()}) {
        Fwd close;
        do close = next(*s); while (!close.message.empty());
        EXPECT_EQ(close.flags, 0x20) << "link close";
    }
}

TEST_F(FwdPushTest, ServiceMapAndPingReplies) {
    ASSERT_TRUE(build()) << fault();
    FwdSocket s;
    ASSERT_TRUE(s.connect(pushPort));
    EXPECT_EQ(s.receive(), (Bytes{0, 4, 0x22, 0x00}));
    s.send(testnet::fwdMessage(0x2208));
    Bytes map = s.receiveType(0x2209);
    ASSERT_EQ(map.size(), 12u + 2 * 24);
    EXPECT_EQ(Bytes(map.begin(), map.begin() + 12), (Bytes{0, 60, 0x22, 0x09, 8, 1, 24, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    std::map<int, std::string> names;
    for (int i = 0; i < 2; i++) {
        // Entries are keyed by ID, so their order in the map does not matter. Reading the name as
        // a C string works because both names are shorter than the 20-byte field and so end with a
        // zero.
        const uint8_t* e = map.data() + 12 + 24 * i;
        names[e[0]] = std::string(reinterpret_cast<const char*>(e + 4)) + "/" + std::to_string(e[1]);
    }
    EXPECT_EQ(names[3], "fwdLaser/128");
    EXPECT_EQ(names[4], "fwdFx/5");
    s.send(testnet::fwdMessage(0x2208, Bytes{1}));
    EXPECT_EQ(s.receiveType(0x2209), (Bytes{0, 12, 0x22, 0x09, 8, 0, 24, 0, 0, 0, 0, 0})) << "no entries for a request with payload";
    s.send(testnet::fwdMessage(0x2204, Bytes{0xAB, 0xCD, 0x12, 0x34}));
    EXPECT_EQ(s.receiveType(0x2205), (Bytes{0, 8, 0x22, 0x05, 0, 0, 0x12, 0x34})) << "the low 16 bits echoed, no mark";
}

// Two links (two controllers, two clock domains: two terminals) both use
// terminal channel 0, routed to different services. Each host's channel
// flags are the link's: a host gets neither the other link's data nor loses
// a link's messages to the other link's close.
TEST_F(FwdPushTest, TwoLinksOnOneChannelNumberKeepTheirOwnSubscribers) {
    ASSERT_TRUE(build()) << fault();
    auto x = host(Bytes{3});
    auto y = host(Bytes{4});
    auto z = host(Bytes{3, 4});
    send(0, laser(0, 1000, 0x01, 1, 0xA0));  // link of controller 0 -> service 3
    ASSERT_TRUE(next(*x).routes()) << log.joined();
    send(1, laser(0, 5000, 0x01, 2, 0xB0));  // link of controller 1 -> service 4
    ASSERT_TRUE(next(*y).routes());
    Fwd za = next(*z), zb = next(*z);
    ASSERT_TRUE(za.routes() && zb.routes());
    ASSERT_NE(za.link, zb.link);
    // The low six bits are the channel number. Equal numbers under different link IDs are the
    // collision this test is about; without it, the checks below would say nothing about keeping
    // links apart.
    ASSERT_EQ(za.message[2] & 0x3F, zb.message[2] & 0x3F) << "the same terminal channel number";
    for (uint8_t i = 1; i <= 2; i++) {
        send(0, laser(0, 1000 + 100 * i, 0, 0, (uint8_t)(0xA0 + i)));
        send(1, laser(0, 5000 + 100 * i, 0, 0, (uint8_t)(0xB0 + i)));
    }
    for (uint8_t i = 1; i <= 2; i++) {
        EXPECT_EQ(next(*x).fill(), 0xA0 + i) << "only its own link";
        EXPECT_EQ(next(*y).fill(), 0xB0 + i);
    }
    EXPECT_TRUE(next(*x, 200).message.empty()) << "nothing of the link it did not subscribe to";
    EXPECT_TRUE(next(*y, 200).message.empty());
    std::string zFills;
    // z has two data messages from each link waiting. Taking all four leaves the close as its next
    // message.
    for (int i = 0; i < 4; i++) zFills += (char)next(*z).fill();
    EXPECT_EQ(zFills.size(), 4u);

    // Controller 0 closes its channel: its subscribers see the close; the
    // other link's channel stays open for z.
    send(0, laser(0, 1500, 0x02, 1, 0xAF));
    EXPECT_TRUE(next(*x).closes());
    EXPECT_TRUE(next(*z).closes());
    send(1, laser(0, 5500, 0, 0, 0xB5));
    // Link closes (the closed channel was its terminal's last) go to every host.
    auto nextData = [&](FwdSocket& s) {
        Fwd f;
        do f = next(s); while (f.flags == 0x20);
        return f;
    };
    EXPECT_EQ(nextData(*y).fill(), 0xB5);
    EXPECT_EQ(nextData(*z).fill(), 0xB5) << "the close of one link left the other's channel open";
    send(1, laser(0, 5600, 0x02, 2, 0xBF));
    EXPECT_TRUE(next(*y).closes());
    EXPECT_TRUE(next(*z).closes());
}

TEST_F(FwdPushTest, SilentAndMisbehavingHostsAreDroppedAlone) {
    ASSERT_TRUE(build()) << fault();
    struct Case {
        const char* what;
        Bytes input;
        bool hostCloses;
        const char* text;
    };
    Bytes flood(65536);
    std::mt19937 random(9);
    for (uint8_t& b : flood) b = (uint8_t)random();
    std::vector<Case> cases = {
        {"unknown type", {0, 4, 0x12, 0x34}, false, "IDNPushClientModule<push>: Invalid message from 127.0.0.1:"},
        {"ping of the wrong size", {0, 6, 0x22, 0x04, 0, 0}, false, "totalSize=6, contentID=2204"},
        {"size below 4", {0, 1, 0x22, 0x04}, false, "IDNPushClientModule<push>: Invalid message, totalSize=1"},
        {"larger than a host may send", {0x10, 0x00, 0x22, 0x0E}, false, "Size exceeds static buffer, totalSize=4096"},
        {"cut off, then closed", {0, 8, 0x22, 0x04, 1}, true, "IDNPushClientModule<push>: Closed with partial reception"},
        {"garbage flood", flood, false, "closed by "},
    };
    auto keeper = host(Bytes{3});  // pings every second and stays
    auto silent = host(Bytes{3});  // subscribes, then says nothing more
    auto silentSince = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<FwdSocket>> bad;
    for (const Case& c : cases) {
        bad.emplace_back(new FwdSocket());
        ASSERT_TRUE(bad.back()->connect(pushPort));
        if (c.hostCloses) {
            // Read the module's service list request first: a host that
            // closes with it unread resets the connection instead.
            ASSERT_EQ(bad.back()->receiveType(fwdproto::CID_SERVICE_LIST_REQUEST, 1000).size(), 4u);
        }
        bad.back()->send(c.input);
        if (c.hostCloses) bad.back()->close();
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        if (!cases[i].hostCloses) {
            EXPECT_TRUE(bad[i]->waitClosed(2000));
        }
        EXPECT_TRUE(waitFor([&] { return logged(cases[i].text); }, 2000)) << log.joined();
    }
    for (int i = 0; i < 4; i++) {
        sleepUS(900000);
        keeper->send(testnet::fwdMessage(0x2204, Bytes{0, 0, 0, (uint8_t)i}));
        ASSERT_EQ(keeper->receiveType(0x2205, 1000).size(), 8u) << i;
    }
    EXPECT_TRUE(silent->waitClosed(1000));
    double silentFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - silentSince).count();
    EXPECT_GT(silentFor, 2.9);
    EXPECT_TRUE(logged("activity timeout")) << log.joined();
    // The graph still works: the keeper gets a routed channel.
    send(0, laser(0, 1000, 0x01, 1, 0x77));
    EXPECT_TRUE(next(*keeper).routes());
}

TEST_F(FwdPushTest, SlotsAreBoundedPerAddressAndByTheServiceListDeadline) {
    pushExtra = "; maxHostsPerAddress: 3";
    ASSERT_TRUE(build()) << fault();
    const uint32_t second = 0x7F000002u, third = 0x7F000003u;
    std::vector<std::unique_ptr<FwdSocket>> hosts;
    for (int i = 0; i < 3; i++) hosts.push_back(host(Bytes{3}, second));
    // A fourth from the same address is closed before it is asked anything.
    FwdSocket fourth;
    ASSERT_TRUE(fourth.connect(pushPort, second));
    EXPECT_TRUE(fourth.receive(2000).empty());
    EXPECT_TRUE(fourth.closed());
    EXPECT_TRUE(waitFor([&] { return logged("Push connection from 127.0.0.2 refused, maxHostsPerAddress reached"); }))
        << log.joined();
    // Another address still gets in, and the real peer of the show as well.
    auto other = host(Bytes{3}, third);
    auto show = host(Bytes{3});
    // A connection that never answers the service list request is closed
    // after 2 s, though it keeps pinging.
    FwdSocket idle;
    ASSERT_TRUE(idle.connect(pushPort, third));
    auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 && !idle.closed(); i++) {
        idle.send(testnet::fwdMessage(0x2204, Bytes{0, 0, 0, (uint8_t)i}));
        idle.waitClosed(100);
    }
    double idleFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_TRUE(idle.closed());
    EXPECT_GT(idleFor, 1.8);
    EXPECT_LT(idleFor, 2.9);
    EXPECT_TRUE(logged("Push connection 127.0.0.3:")) << log.joined();
    EXPECT_TRUE(logged("sent no service list within 2000 ms")) << log.joined();
    // A slot of an address that closes is free again.
    hosts.pop_back();
    std::unique_ptr<FwdSocket> again;
    ASSERT_TRUE(waitFor([&] {
        if (again) return true;
        std::unique_ptr<FwdSocket> probe(new FwdSocket());
        if (probe->connect(pushPort, second) && !probe->receive(300).empty()) again = std::move(probe);
        return again != nullptr;
    }));
    // Everyone subscribed still gets the show.
    send(0, laser(0, 1000, 0x01, 1, 0x55));
    for (auto* s : {hosts[0].get(), hosts[1].get(), other.get(), show.get()}) EXPECT_EQ(next(*s).fill(), 0x55);
}

TEST_F(FwdPushTest, AllowedClientsAndTheBindAddressCloseTheModuleToStrangers) {
    pushHost = "127.0.0.2";
    pushExtra = "; allowedClients: \"127.0.0.1, 127.0.0.3/32\"";
    ASSERT_TRUE(build()) << fault();
    // Bound to 127.0.0.2 only: nothing listens at 127.0.0.1.
    FwdSocket elsewhere;
    EXPECT_FALSE(elsewhere.connect(pushPort, 0x7F000001u, 0x7F000001u));
    struct Case {
        uint32_t from;
        bool allowed;
    };
    for (Case c : {Case{0x7F000001u, true}, Case{0x7F000002u, false}, Case{0x7F000003u, true}}) {
        SCOPED_TRACE(c.from & 0xFF);
        FwdSocket s;
        ASSERT_TRUE(s.connect(pushPort, c.from, 0x7F000002u));
        Bytes first = s.receive(1000);
        if (c.allowed) {
            EXPECT_EQ(first, (Bytes{0, 4, 0x22, 0x00}));
        } else {
            EXPECT_TRUE(first.empty());
            EXPECT_TRUE(s.closed()) << "closed at once, asked nothing";
        }
    }
    EXPECT_TRUE(logged("Push connection from 127.0.0.2 refused, not in allowedClients")) << log.joined();
}

TEST_F(FwdPushTest, AccessSettingsAreChecked) {
    for (const char* extra : {"; allowedClients: 10.0.0.0/33", "; allowedClients: 10.0.0.1:80",
                              "; allowedClients: 10.0.0.1,", "; allowedClients: localhost",
                              "; maxHostsPerAddress: 0", "; maxHostsPerAddress: 300"}) {
        SCOPED_TRACE(extra);
        pushExtra = extra;
        EXPECT_FALSE(build());
        EXPECT_NE(fault().find("Invalid setup value <"), std::string::npos) << fault();
        mgr()->reset();
        tsrErr_reset(&err);
        tsrErr_init(&err);
    }
}
