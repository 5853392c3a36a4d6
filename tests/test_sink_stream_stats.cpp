// The per channel statistics of the queued sink terminals and their post.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shared/SinkStreamStats.h"
#include "support/LaserMessages.h"

namespace {

TEST(SinkStreamStats, SecondCountsMedianWorstAndPost) {
    SinkStreamStats stats;
    // Five drained messages on channel 3: lateness 0, 3, 5, 6, 900 us (the
    // median 5 lies in the bin 4 to 7), two of them late on arrival.
    const uint32_t lateness[] = {0, 3, 5, 6, 900};
    for (uint32_t l : lateness) stats.countDrained(3, 100, {}, l, l == 900 || l == 0);
    stats.countDropped(3);
    stats.countDropped(-1);  // no terminal channel yet
    stats.countDropped(64);  // out of range counts as none

    SinkStreamStats::Second s;
    ASSERT_TRUE(stats.take(3, &s));
    EXPECT_EQ(s.messages, 5u);
    EXPECT_EQ(s.bytes, 500u);
    EXPECT_EQ(s.late, 2u);
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.latenessMedianUS, 7u);
    EXPECT_EQ(s.latenessWorstUS, 900u);

    char text[384];
    int n = SinkStreamStats::format(text, sizeof text, "IDNRTClientTerminal<dac>", 3, s, 12);
    EXPECT_EQ(std::string(text, n > 0 ? n : 0),
              "{\"jsonrpc\":\"2.0\",\"method\":\"sinkStats\",\"params\":{\"terminal\":\"IDNRTClientTerminal<dac>\","
              "\"channel\":3,\"messages\":5,\"bytes\":500,\"points\":0,\"late\":2,\"dropped\":1,\"queueDepth\":12,"
              "\"latenessMedianUS\":7,\"latenessWorstUS\":900}}");
    EXPECT_EQ(SinkStreamStats::format(text, 40, "t", 3, s, 12), -1) << "a post that does not fit is not sent";

    // The take starts the next second: nothing left on channel 3.
    EXPECT_FALSE(stats.take(3, &s));
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.latenessMedianUS, 0u);
    ASSERT_TRUE(stats.take(SinkStreamStats::NO_CHANNEL, &s));
    EXPECT_EQ(s.dropped, 2u);
    n = SinkStreamStats::format(text, sizeof text, "t", SinkStreamStats::NO_CHANNEL, s, 0);
    EXPECT_NE(std::string(text, n > 0 ? n : 0).find("\"channel\":-1,"), std::string::npos) << text;
}

TEST(SinkStreamStats, MedianBinStaysAtOrBelowTheWorst) {
    struct Case {
        std::vector<uint32_t> lateness;
        uint32_t median;
    } cases[] = {
        {{0, 0, 0}, 0},
        {{1}, 1},
        {{5}, 5},                 // bin top 7, capped by the worst
        {{2, 3, 100, 200}, 3},    // lower middle of an even count
        {{4000000000u}, 4000000000u},  // the last bin takes everything long
    };
    for (const Case& c : cases) {
        SinkStreamStats stats;
        for (uint32_t l : c.lateness) stats.countDrained(0, 1, {}, l, false);
        SinkStreamStats::Second s;
        ASSERT_TRUE(stats.take(0, &s));
        EXPECT_EQ(s.latenessMedianUS, c.median) << c.lateness.size() << " messages, first " << c.lateness[0];
    }
}

// Points: a message's sample bytes over the sample size of its channel's last
// configuration, which later messages without one keep.
TEST(SinkStreamStats, PointsFollowTheChannelsConfiguration) {
    using laser::Bytes;
    using laser::Tags;
    const Tags xy16rgb = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000};  // 7 bytes a sample
    const Tags audio = {0x6011, 0x0000};  // no laser layout: no points
    struct Step {
        uint8_t chunkType;
        const Tags* tags;
        size_t sampleBytes;
        uint64_t points;
    } steps[] = {
        {0x02, &xy16rgb, 70, 10},  // frame chunk with its configuration
        {0x01, nullptr, 14, 2},    // wave chunk: the size stays
        {0xC0, nullptr, 21, 3},    // a sequel fragment has no chunk header
        {0x02, nullptr, 15, 2},    // a trailing partial sample is no point
        {0x00, nullptr, 0, 0},     // void chunk
        {0x20, &audio, 40, 0},     // the channel now carries audio
        {0x01, nullptr, 14, 0},
    };
    SinkStreamStats stats;
    for (const Step& st : steps) {
        Bytes m = laser::message(5, 0, st.chunkType, st.tags, 0x01, 1, 1, Bytes(st.sampleBytes, 0x11));
        stats.countDrained(5, (uint32_t)m.size(), SinkStreamStats::samplesOf(m.data(), (uint32_t)m.size()), 0, false);
        SinkStreamStats::Second s;
        ASSERT_TRUE(stats.take(5, &s));
        EXPECT_EQ(s.points, st.points) << "chunk type " << int(st.chunkType) << ", " << st.sampleBytes << " bytes";
    }
    // Cut messages read as holding no samples and change no size.
    Bytes m = laser::message(5, 0, 0x02, &xy16rgb, 0x01, 1, 1, Bytes(7, 0));
    for (uint32_t size : {0u, 7u, 11u, 20u}) {
        SinkStreamStats::Samples got = SinkStreamStats::samplesOf(m.data(), size);
        EXPECT_EQ(got.sampleSize, -1) << size;
        EXPECT_EQ(got.bytes, 0u) << size;
    }
}

// Producers on several threads count while the sink thread takes: no count is lost.
TEST(SinkStreamStatsConcurrency, CountsOfManyThreadsAddUp) {
    SinkStreamStats stats;
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++)
        producers.emplace_back([&stats, t] {
            for (int i = 0; i < kEach; i++) stats.countDrained(t, 2, {}, (uint32_t)i, i % 10 == 0);
        });
    uint64_t messages = 0, bytes = 0, late = 0;
    uint32_t worst = 0;
    auto takeAll = [&] {
        for (int c = 0; c < kThreads; c++) {
            SinkStreamStats::Second s;
            stats.take(c, &s);
            messages += s.messages, bytes += s.bytes, late += s.late;
            if (s.latenessWorstUS > worst) worst = s.latenessWorstUS;
        }
    };
    for (int i = 0; i < 50; i++) takeAll();
    for (std::thread& p : producers) p.join();
    takeAll();
    EXPECT_EQ(messages, uint64_t{kThreads} * kEach);
    EXPECT_EQ(bytes, 2 * messages);
    EXPECT_EQ(late, uint64_t{kThreads} * kEach / 10);
    EXPECT_EQ(worst, uint32_t{kEach - 1});
}

}  // namespace
