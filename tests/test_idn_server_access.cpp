// Who may use an "IDNServer" IDN-RT feed: "allowedClients" refuses the
// realtime streams of other hosts (127.0.0.2 plays one) while scans and
// service maps stay answered for everyone, and "localAddress" binds the one
// address it names.
#include <string>

#include "platform/byteorder.h"
#include "support/DriverGraphTest.h"
#include "support/IdnController.h"
#include "support/RecordingWriter.h"
#include "support/TestDrivers.h"

using testnet::Bytes;

namespace {

const uint32_t kFirst = 0x7F000001u, kSecond = 0x7F000002u, kThird = 0x7F000003u;

class IdnServerAccessTest : public DriverGraphTest {
protected:
    void SetUp() override {
        DriverGraphTest::SetUp();
        port = testnet::freeUdpPort();
        swap.reset(new WriterSwap(env(), &log, 24));
    }
    void TearDown() override {
        mgr()->reset();  // its lines still go to the recording writer
        swap.reset();
        DriverGraphTest::TearDown();
    }
    bool build(const std::string& feedSetup) {
        std::string doc =
            "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' setup='" +
            feedSetup +
            "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='rec'/></trunk>"
            "</feed></sourceDriver><sinkDriver driverID='TestSink'><module><service name='rec'/></module>"
            "</sinkDriver></tsrSetup>";
        return mgr()->buildFromXML(&err, doc.c_str()) && mgr()->play(&err, nullptr) == 0;
    }
    std::string port_text() const { return std::to_string(port); }
    bool logged(const std::string& text) { return log.joined().find(text) != std::string::npos; }

    uint16_t port = 0;
    RecordingWriter log;
    std::unique_ptr<WriterSwap> swap;
};

}  // namespace

// Other hosts are other 127.x addresses. The Windows build's tests run under
// wine, which gives a UDP socket bound to one address the whole interface
// (the Windows way of receiving that interface's broadcasts): on loopback
// every 127.x address reaches it and its datagrams leave from 127.0.0.1, so
// these two tests are left to the Linux build.
#if !defined(_WIN32)
TEST_F(IdnServerAccessTest, StrangersStillFindTheFeedButCannotStreamIntoIt) {
    ASSERT_TRUE(build("localAddress: 0.0.0.0:" + port_text() + "; allowedClients: 127.0.0.1,127.0.0.3/32")) << fault();
    struct Case {
        uint32_t from;
        bool allowed;
    };
    uint8_t fill = 0x10;
    for (Case c : {Case{kSecond, false}, Case{kFirst, true}, Case{kThird, true}}) {
        SCOPED_TRACE(c.from & 0xFF);
        testnet::Controller controller(port, c.from);
        Bytes scan = controller.request(testnet::header(0x10, 0, 1));
        ASSERT_EQ(scan.size(), 44u) << "scans are answered for everyone";
        Bytes map = controller.request(testnet::header(0x12, 0, 2));
        ASSERT_EQ(map.size(), 8u + 24u) << "and service maps";
        Bytes open = testnet::channelMessage(0, 5000000, true, 0x01, 1, 1, Bytes{0, 0, 0, 0, ++fill});
        Bytes ack = controller.request(testnet::realtime(0x41, 1, open), c.allowed ? 1000 : 300);
        if (c.allowed) {
            ASSERT_EQ(ack.size(), 8u);
            EXPECT_EQ(ack[5], 0x00);
        } else {
            EXPECT_TRUE(ack.empty()) << "no answer to a stranger's stream";
        }
    }
    // Only the allowed hosts' frames reach the sink.
    for (unsigned i = 0; i < 2000 && testdrv::record().receivedBy("rec").size() < 2; i++) sleepUS(1000);
    auto got = testdrv::record().receivedBy("rec");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].back(), 0x12);
    EXPECT_EQ(got[1].back(), 0x13);
    EXPECT_TRUE(logged("127.0.0.2:")) << log.joined();
    EXPECT_TRUE(logged("|IDN-RT: Client not in allowedClients, 1 packets refused")) << log.joined();
}

TEST_F(IdnServerAccessTest, TheFeedListensOnlyOnTheAddressGiven) {
    ASSERT_TRUE(build("localAddress: 127.0.0.2:" + port_text())) << fault();
    testnet::Controller toFirst(port, kFirst, kFirst);
    EXPECT_TRUE(toFirst.request(testnet::header(0x10, 0, 1), 300).empty()) << "nothing listens at 127.0.0.1";
    testnet::Controller toSecond(port, kFirst, kSecond);
    EXPECT_EQ(toSecond.request(testnet::header(0x10, 0, 1)).size(), 44u);
}
#endif

TEST_F(IdnServerAccessTest, BadAllowListsAreRefused) {
    for (const char* list : {"10.0.0.0/33", "10.0.0.1:7255", "10.0.0.1,,10.0.0.2", "10.0.0", "any"}) {
        SCOPED_TRACE(list);
        EXPECT_FALSE(build(std::string("allowedClients: ") + list));
        EXPECT_NE(fault().find(std::string("Invalid setup value <allowedClients=") + list + ">"), std::string::npos)
            << fault();
        mgr()->reset();
        tsrErr_reset(&err);
        tsrErr_init(&err);
    }
}

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A feed bound to the address of an interface with broadcast still answers a
// scan sent to that interface's broadcast address (needs such an interface).
TEST_F(IdnServerAccessTest, ABoundFeedStillHearsScansByBroadcastOnItsInterface) {
    uint32_t local = 0, broadcast = 0;
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (struct ifaddrs* i = list; i && !local; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_broadaddr) continue;
        if (!(i->ifa_flags & IFF_BROADCAST) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
        local = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        broadcast = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    if (!local) GTEST_SKIP() << "no interface with a broadcast address";
    std::string address = std::to_string(local >> 24) + "." + std::to_string(local >> 16 & 0xFF) + "." +
                          std::to_string(local >> 8 & 0xFF) + "." + std::to_string(local & 0xFF);
    ASSERT_TRUE(build("localAddress: " + address + ":" + port_text())) << fault();
    EXPECT_FALSE(logged("broadcast scans do not reach it")) << log.joined();
    // Not reachable over loopback.
    testnet::Controller loop(port, kFirst, kFirst);
    EXPECT_TRUE(loop.request(testnet::header(0x10, 0, 1), 300).empty());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(local);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    for (uint32_t to : {broadcast, 0xFFFFFFFFu, local}) {
        SCOPED_TRACE(to);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(to);
        a.sin_port = htons(port);
        Bytes scan = testnet::header(0x10, 0, 9);
        ASSERT_EQ(sendto(fd, scan.data(), scan.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), (long)scan.size());
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1) << "a scan reply";
        uint8_t reply[64];
        EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 44);
        EXPECT_EQ(reply[0], 0x11);
    }
    close(fd);
}
#endif
