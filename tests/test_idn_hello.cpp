/*
 * Checks the exact bytes of protocol replies, the order and memory use of a pointer queue, and the
 * strict parsing of addresses and integers. The codec tests hand a request header from req and a
 * caller-owned buffer to a reply builder, then compare the returned length and the bytes written.
 * The queue tests pass pointers made by item through AdaptiveQueue, first on one thread, then
 * between two.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shared/AdaptiveQueue.h"
#include "shared/IDNHello.h"
#include "support/TestSupport.h"

using namespace idnhello;

namespace {
// The sequence is given as a plain number; the builders write it high byte first, so 0xBEEF
// appears as 0xBE, 0xEF.
Header req(uint8_t cmd, uint8_t flags, uint16_t seq) {
    Header h;
    h.command = cmd;
    h.flags = flags;
    h.sequence = seq;
    return h;
}
std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }
}  // namespace

TEST(IDNHelloCodec, GroupReplyResults) {
    // A record needs its full 16 bytes: a complete one that declares 8 is as malformed as one that
    // declares 16 but brings 4.
    struct Case {
        std::vector<uint8_t> payload;
        uint8_t result;
    } cases[] = {
        {{16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, GROUP_OK},
        {{16, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, GROUP_BAD_OPCODE},
        {{16, 1, 0, 0}, GROUP_MALFORMED},  // record larger than the payload
        {{8, 1, 0, 0, 0, 0, 0, 0}, GROUP_MALFORMED},
        {{}, GROUP_MALFORMED},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        ASSERT_EQ(buildGroupReply(out, sizeof out, req(CMD_GROUP_REQUEST, 0xF3, 0xBEEF), c.payload.data(),
                                  c.payload.size()),
                  8u);
        // Only the low four flag bits of the request come back: 0xF3 is answered with 0x03.
        EXPECT_EQ(bytes(out, 8), (std::vector<uint8_t>{0x0D, 0x03, 0xBE, 0xEF, 4, c.result, 0xFF, 0xFF}));
    }
    uint8_t small[7];
    // An empty payload alone still earns an 8-byte reply, as the last case shows, so the 0 here
    // comes from the 7-byte buffer.
    EXPECT_EQ(buildGroupReply(small, sizeof small, req(CMD_GROUP_REQUEST, 0, 0), nullptr, 0), 0u);
}

TEST(IDNHelloCodec, ScanReplyLayout) {
    uint8_t unit[16] = {7, 1, 0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
    // 4 header bytes plus a 40-byte record: the unit ID starts at 8 and the name at 24.
    uint8_t out[44];
    ASSERT_EQ(buildScanReply(out, sizeof out, req(CMD_SCAN_REQUEST, 0x05, 7), SCAN_STATUS_OFFLINE, unit,
                             "a-host-name-longer-than-twenty"),
              44u);
    EXPECT_EQ(bytes(out, 8), (std::vector<uint8_t>{0x11, 0x05, 0x00, 0x07, 40, 0x01, 0x40, 0}));
    EXPECT_EQ(bytes(out + 8, 16), bytes(unit, 16));
    // The cut name fills all 20 bytes and leaves no room for a terminator, hence the explicit
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 24), 20), "a-host-name-longer-t");
}

TEST(IDNHelloCodec, ServiceMapAndAcknowledge) {
    MapEntry entries[] = {{1, 0x80, "laser"}, {2, 0x84, "audio-with-a-very-long-name"}};
    uint8_t out[64];
    // 4 header bytes, a 4-byte table head and two 24-byte entries make 56; the names sit 4 bytes
    // into their entries, at 12 and 36.
    ASSERT_EQ(buildServiceMapReply(out, sizeof out, req(CMD_SERVICEMAP_REQUEST, 2, 0x0102), entries, 2), 56u);
    EXPECT_EQ(bytes(out, 8), (std::vector<uint8_t>{0x13, 0x02, 0x01, 0x02, 4, 24, 0, 2}));
    EXPECT_EQ(bytes(out + 8, 4), (std::vector<uint8_t>{1, 0x80, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 12)), "laser");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 36), 20), "audio-with-a-very-lo");
    EXPECT_EQ(buildServiceMapReply(out, 55, req(CMD_SERVICEMAP_REQUEST, 2, 1), entries, 2), 0u) << "too small";

    ASSERT_EQ(buildAcknowledge(out, sizeof out, req(CMD_RT_CLOSE_ACK, 0x01, 0x1234), ACK_NO_CONNECTION,
                               EVENT_NEW_CONNECTION | EVENT_SEQUENCE_GAP),
              8u);
    // The event flags are combined into one 16-bit field, high byte first.
    EXPECT_EQ(bytes(out, 8), (std::vector<uint8_t>{0x47, 0x01, 0x12, 0x34, 4, 0xEB, 0x00, 0x11}));
}

namespace {
// The offset keeps item 0 from being nullptr, which dequeueNoBlock returns for an empty queue.
void* item(uintptr_t i) { return reinterpret_cast<void*>(i + 1); }
}  // namespace

TEST(AdaptiveQueueTest, GrowsByLinkingLargerSegmentsAndKeepsOrder) {
    MemSanStats s0, s1;
    ms_getStats(&s0);
    {
        // The inner scope destroys the queue before the last reading, which must match the count
        // taken before it existed.
        AdaptiveQueue q;
        EXPECT_EQ(q.dequeueNoBlock(), nullptr);
        for (uintptr_t i = 0; i < 1000; i++) ASSERT_EQ(q.enqueue(item(i)), 1);
        for (uintptr_t i = 0; i < 1000; i++) ASSERT_EQ(q.dequeueNoBlock(), item(i)) << i;
        EXPECT_EQ(q.dequeueNoBlock(), nullptr);
        ms_getStats(&s1);
        // The drained queue still holds one block, which its destructor releases.
        EXPECT_EQ(s1.blocks - s0.blocks, 1u) << "finished segments are freed";
    }
    ms_getStats(&s1);
    EXPECT_EQ(s1.blocks, s0.blocks);
}

TEST(AdaptiveQueueConcurrency, OneProducerOneConsumer) {
    AdaptiveQueue q;
    const uintptr_t n = 200000;
    std::thread producer([&] {
        // A refused item is offered again before i advances, so the consumer can expect a sequence
        // without gaps.
        for (uintptr_t i = 0; i < n; i++)
            while (q.enqueue(item(i)) != 1) std::this_thread::yield();
    });
    for (uintptr_t expect = 0; expect < n;) {
        void* p = q.dequeueNoBlock();
        // Null only means that nothing has arrived yet, so expect stays put.
        if (!p) continue;
        ASSERT_EQ(p, item(expect));
        expect++;
    }
    producer.join();
    EXPECT_EQ(q.dequeueNoBlock(), nullptr);
}

#include "shared/ParamValues.h"

TEST(ParamValues, IPv4AddressWithOptionalPort) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t port;
        bool hasPort;
    } cases[] = {
        {"0.0.0.0:7000", true, 0, 7000, true},   {"127.0.0.1", true, 0x7F000001, 0, false},
        {"192.168.1.255:65535", true, 0xC0A801FF, 65535, true},
        {"7000", false, 0, 0, false},          {"1.2.3:7000", false, 0, 0, false},
        {"1.2.3.4:70000", false, 0, 0, false}, {"1.2.3.256", false, 0, 0, false},
        {"1.2.3.4:", false, 0, 0, false},      {"1.2.3.4 ", false, 0, 0, false},
        {"1.2.3.4.5", false, 0, 0, false},     {"", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        uint32_t a = 0;
        uint16_t p = 0;
        bool has = false;
        EXPECT_EQ(readIPv4Address(c.text, &a, &p, &has), c.ok) << c.text;
        // Outputs are compared only after success; a rejected text makes no promise about them.
        if (!c.ok) continue;
        EXPECT_EQ(a, c.address) << c.text;
        EXPECT_EQ(p, c.port) << c.text;
        EXPECT_EQ(has, c.hasPort) << c.text;
    }
}

TEST(ParamValues, IntegerLiterals) {
    unsigned long v = 0;
    EXPECT_TRUE(readIntegerLiteral("0x10", &v));
    EXPECT_EQ(v, 16u);
    // A leading 0 selects octal: 017 is 8 + 7 = 15, and 08 is refused below because 8 is no octal
    // digit.
    EXPECT_TRUE(readIntegerLiteral("017", &v));
    EXPECT_EQ(v, 15u);
    EXPECT_TRUE(readIntegerLiteral("255", &v));
    EXPECT_EQ(v, 255u);
    for (const char* bad : {"", "-1", " 1", "1 ", "0x", "08", "1a"}) EXPECT_FALSE(readIntegerLiteral(bad, &v)) << bad;
}
