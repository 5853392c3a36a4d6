// The client allow-list ("allowedClients"): its syntax and what it lets in.
#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "platform/net.h"
#include "shared/AddressFilter.h"

namespace {
// Packs four octets into one host-order number, first octet highest: ip(127, 0, 0, 1) is
// 0x7F000001. Octets are not masked, so one above 255 would spill into its neighbour.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
}  // namespace

TEST(AddressFilter, ListsOfAddressesAndRanges) {
    struct Case {
        const char* list;
        uint32_t address;
        bool allowed;
    } cases[] = {
        {"10.0.0.0/8", ip(10, 200, 3, 4), true},
        {"10.0.0.0/8", ip(11, 0, 0, 1), false},
        {"192.168.1.77/24", ip(192, 168, 1, 1), true},  // host bits of the range are ignored
        {"192.168.1.77/24", ip(192, 168, 2, 1), false},
        {"127.0.0.1", ip(127, 0, 0, 1), true},
        {"127.0.0.1", ip(127, 0, 0, 2), false},
        {"127.0.0.1/32", ip(127, 0, 0, 2), false},
        {"0.0.0.0/0", ip(203, 0, 113, 9), true},
        {" 1.2.3.4 ,\t5.6.7.0/31 ", ip(5, 6, 7, 1), true},
        {" 1.2.3.4 ,\t5.6.7.0/31 ", ip(5, 6, 7, 2), false},
    };
    for (const Case& c : cases) {
        AddressFilter f;
        ASSERT_TRUE(f.parse(c.list)) << c.list;
        EXPECT_TRUE(f.restricted());
        EXPECT_EQ(f.allows(c.address), c.allowed) << c.list << " " << std::hex << c.address;
    }
    AddressFilter open;
    EXPECT_FALSE(open.restricted());
    EXPECT_TRUE(open.allows(ip(8, 8, 8, 8))) << "without a list every address";
}

TEST(AddressFilter, TextsThatAreNoListAreRefusedAndChangeNothing) {
    std::string many;
    for (int i = 0; i < 33; i++) many += (i ? "," : "") + std::string("10.0.0.") + std::to_string(i);
    for (const std::string& text : {std::string(""), std::string(" "), std::string("10.0.0.1,"),
                                    std::string(",10.0.0.1"), std::string("10.0.0.1,,10.0.0.2"),
                                    std::string("10.0.0.0/33"), std::string("10.0.0.0/"), std::string("10.0.0/8"),
                                    std::string("10.0.0.1:80"), std::string("10.0.0.256"), std::string("localhost"),
                                    std::string("10.0.0.1 10.0.0.2"), many}) {
        // A good list goes in first, so that a refused text can be seen to leave it in force and
        // to let in nothing from its readable part.
        AddressFilter f;
        ASSERT_TRUE(f.parse("127.0.0.1"));
        EXPECT_FALSE(f.parse(text.c_str())) << "'" << text << "'";
        EXPECT_TRUE(f.allows(ip(127, 0, 0, 1))) << "the filter keeps its list: " << text;
        EXPECT_FALSE(f.allows(ip(10, 0, 0, 1))) << text;
    }
    AddressFilter f;
    EXPECT_TRUE(f.parse(many.substr(0, many.rfind(',')).c_str())) << "32 entries";
}

TEST(AddressFilter, SocketAddressesOfBothFamilies) {
    AddressFilter f;
    ASSERT_TRUE(f.parse("192.0.2.0/24"));
    NetAddress a;
    netMakeIPv4(&a, ip(192, 0, 2, 7), 7255);
    EXPECT_TRUE(f.allows(a));
    netMakeIPv4(&a, ip(198, 51, 100, 7), 7255);
    EXPECT_FALSE(f.allows(a));
    // An IPv4 address mapped into IPv6 is that IPv4 address; other IPv6
    // addresses are never on the list.
    sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 9};
    memcpy(&six.sin6_addr, mapped, 16);
    memset(&a, 0, sizeof a);
    memcpy(a.bytes, &six, sizeof six);
    a.length = sizeof six;
    EXPECT_TRUE(f.allows(a));
    // Without the full prefix this is an ordinary IPv6 address, although its last four bytes still
    // read 192.0.2.9.
    mapped[10] = 0;
    memcpy(&six.sin6_addr, mapped, 16);
    memcpy(a.bytes, &six, sizeof six);
    EXPECT_FALSE(f.allows(a));
}
