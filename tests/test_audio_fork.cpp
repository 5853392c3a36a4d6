// The audio fork filter ("r7AudioFork"): the tag decoder, the exact sample
// split of the two branches, the channel and configuration handling through
// a graph of test drivers, and a laser stream from a controller forked to
// two IDN-RT devices on loopback whose packets decode cleanly in tshark.
#include <unistd.h>

#include <string>

#include "fltRaylume/AudioForkLayout.h"
#include "platform/byteorder.h"
#include "support/IdnController.h"
#include "support/LaserMessages.h"
#include "support/TestDrivers.h"
#include "support/DriverGraphTest.h"
#include "support/TestSupport.h"

using laser::Bytes;
using laser::Tags;

namespace {

// X, Y 16 bits, red, green, blue, audio 16 bits: 9-byte samples.
Tags forkTags() { return {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x4201, 0x4010, 0x0000}; }
// The byte form of the tags that the laser branch sends for forkTags(): seven tags without the
// audio field, filled up with a void tag to four 32-bit words.
const Bytes kLaserTags = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x52, 0x7E, 0x52, 0x14, 0x51, 0xCC, 0x00, 0x00};

// Writes the tags high byte first and fills an odd count up with a void tag, because the decoder
// counts in words of two tags: ten tags give 5 words, seven give 4.
Bytes wordsOf(const Tags& tags) {
    Bytes b;
    for (uint16_t t : tags) b.push_back((uint8_t)(t >> 8)), b.push_back((uint8_t)t);
    if (tags.size() % 2) b.push_back(0), b.push_back(0);
    return b;
}

bool decode(const Tags& tags, AUDIO_FORK_LAYOUT* layout) {
    Bytes w = wordsOf(tags);
    return buildAudioForkDecoder(w.data(), (unsigned)w.size() / 4, layout);
}

// Samples whose byte j of sample i is i * 16 + j: every byte tells where it came from.
Bytes numbered(unsigned count, unsigned size) {
    // The values stay distinct while count and size are at most 16; the largest use here, 14
    // samples of 9 bytes, ends at 13 * 16 + 8 = 216.
    Bytes b;
    for (unsigned i = 0; i < count; i++)
        for (unsigned j = 0; j < size; j++) b.push_back((uint8_t)(i * 16 + j));
    return b;
}

// A wave chunk (type 1) of the samples with the chunk duration set.
Bytes waveMessage(uint8_t channel, uint32_t t, const Tags* tags, uint8_t flags, uint8_t mode, const Bytes& samples,
                  uint32_t durationUS) {
    // laser::message writes a fixed duration, so the chunk header is overwritten in place; the
    // total size stays right because no byte is added. The header follows the 8 message bytes, or
    // the 4 configuration bytes and the tags as well: with the ten tags of forkTags() at 12 + 20 =
    // 32. The mask keeps the flags byte on top at zero.
    Bytes m = laser::message(channel, t, 0x01, tags, flags, 1, mode, samples);
    size_t at = tags ? 12 + 2 * tags->size() : 8;
    putBE32(m.data() + at, durationUS & 0x00FFFFFFu);
    return m;
}

// The laser bytes (X, Y, three colours) of the chosen samples of numbered(.., 9).
Bytes laserOf(std::initializer_list<unsigned> picks) {
    Bytes b;
    for (unsigned i : picks)
        for (unsigned j = 0; j < 7; j++) b.push_back((uint8_t)(i * 16 + j));
    return b;
}
// The audio field (bytes 7 and 8) of the chosen samples of numbered(.., 9): audioOf({0, 2}) is 7,
// 8, 39, 40.
Bytes audioOf(std::initializer_list<unsigned> picks) {
    Bytes b;
    for (unsigned i : picks) b.push_back((uint8_t)(i * 16 + 7)), b.push_back((uint8_t)(i * 16 + 8));
    return b;
}

}  // namespace

TEST(AudioForkDecoder, KeepsCoordinatesAndPrimaryColoursAndFindsTheAudioField) {
    AUDIO_FORK_LAYOUT l;
    ASSERT_TRUE(decode(forkTags(), &l));
    // Two bytes each for X, Y and audio and one for each of the three colours: 9 in all, with the
    // audio field starting at byte 7.
    EXPECT_EQ(l.sampleSize, 9u);
    EXPECT_EQ(l.mappedCount, 7u);
    EXPECT_EQ(Bytes(l.map, l.map + 7), (Bytes{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(l.outWordCount, 4u);
    EXPECT_EQ(Tags(l.outTags, l.outTags + 8), (Tags{0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000}));
    EXPECT_EQ(l.audioOffset, 7u);
    EXPECT_EQ(l.audioWidth, 2u);

    // The size counts every byte a sample takes, the map only those that go to the laser. In the
    // first row X, Y and the 577 nm colour take a byte each and 0x5C10 takes two, so the audio
    // field starts at 5 and the sample ends at 7, but only bytes 0 and 1 are mapped. The last
    // refused row asks to skip five tags where one follows.
    struct Case {
        Tags tags;
        bool ok;
        unsigned size, mapped, audioOffset;
        Bytes map;
    } cases[] = {
        // 577 nm and 0x5C10 take room but leave the laser stream.
        {{0x4200, 0x4210, 0x5241, 0x5C10, 0x4010, 0x4201, 0x4010}, true, 7, 2, 5, {0, 1}},
        // A colour's precision bytes stay behind; a void byte is skipped.
        {{0x4200, 0x527E, 0x4010, 0x4000, 0x4201, 0x4010}, true, 6, 2, 4, {0, 1}},
        // Category 0 skips its parameter's worth of tags.
        {{0x0002, 0x1234, 0x5678, 0x4200, 0x4201, 0x4010}, true, 3, 1, 1, {0}},
        {{0x4100, 0x4200}, true, 2, 2, 0, {0, 1}},
        {{0x4201, 0x4010, 0x4201, 0x4010}, false, 0, 0, 0, {}},
        {{0x4200, 0x4220}, false, 0, 0, 0, {}},
        {{0x4200, 0x1000}, false, 0, 0, 0, {}},
        {{0x4010, 0x4200}, false, 0, 0, 0, {}},
        {{0x4000, 0x4010}, false, 0, 0, 0, {}},
        {{0x4200, 0x4011}, false, 0, 0, 0, {}},
        {{0x5D10, 0x4200}, false, 0, 0, 0, {}},
        {{0x0005, 0x4200}, false, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        AUDIO_FORK_LAYOUT d;
        ASSERT_EQ(decode(c.tags, &d), c.ok) << std::hex << c.tags[0] << " " << c.tags[1];
        // After a refusal the layout is not looked at; its contents mean nothing then.
        if (!c.ok) continue;
        EXPECT_EQ(d.sampleSize, c.size) << std::hex << c.tags[0];
        EXPECT_EQ(d.mappedCount, c.mapped) << std::hex << c.tags[0];
        EXPECT_EQ(Bytes(d.map, d.map + d.mappedCount), c.map) << std::hex << c.tags[0];
        // Zero in the table stands for a sample without an audio field, where the offset is not
        // compared.
        if (c.audioOffset) {
            EXPECT_EQ(d.audioOffset, c.audioOffset);
        }
    }
    // 255 words is also the most that the one-byte word count of a configuration can announce.
    Tags wide(255 * 2, 0x4100);  // 510 optional bytes: more than a laser sample can hold
    AUDIO_FORK_LAYOUT d;
    EXPECT_FALSE(decode(wide, &d));
}

TEST(AudioForkSplit, SampleChoiceFollowsTheAccumulatorForEveryRatio) {
    // Samples of just the 16-bit audio field, each holding its index.
    AUDIO_FORK_LAYOUT l;
    ASSERT_TRUE(decode({0x4201, 0x4010}, &l));
    const uint8_t timestamp[4] = {}, chunkHeader[4] = {};
    // Every chunk size up to 64, then every seventh up to 400, each with every output count from 1
    // to the full chunk.
    for (unsigned e = 1; e <= 400; e += (e < 64 ? 1 : 7)) {
        Bytes samples;
        // The index is stored in both bytes, high byte first, so samples beyond 255 still differ.
        for (unsigned i = 0; i < e; i++) samples.push_back((uint8_t)(i >> 8)), samples.push_back((uint8_t)i);
        for (unsigned count = 1; count <= e; count++) {
            // The accumulator rule: take a sample while a >= 0, then a += count - e; else a += count.
            Bytes expected;
            // For e = 5 and count = 2, a runs 0 (take 0), -3, -1, 1 (take 3). Pick k falls on k *
            // e / count rounded up, so the last one is at most e - 1 and the chunk always holds
            // enough samples.
            int64_t a = 0;
            for (unsigned i = 0; i < e && expected.size() < 2u * count; i++) {
                if (a < 0) {
                    a += count;
                    continue;
                }
                expected.push_back(samples[2 * i]), expected.push_back(samples[2 * i + 1]);
                // The cast makes the difference signed; in unsigned arithmetic 2 - 5 would wrap to
                // a huge positive step and each following sample would be taken.
                a += (int64_t)count - e;
            }
            AUDIO_FORK_CHUNK chunk{timestamp, 0, 0, 0, chunkHeader, samples.data(), e};
            Bytes out(audioForkAudioSize(0, count));
            writeAudioForkAudio(l, chunk, count, out.data());
            // Without a configuration, 8 message header bytes and 4 chunk header bytes precede the
            // samples. Only the samples are compared here, so the zero timestamp and chunk header
            // serve as fillers.
            ASSERT_EQ(Bytes(out.begin() + 12, out.end()), expected) << e << " " << count;
        }
    }
}

TEST(AudioForkSplit, LaserSamplesFollowTheAccumulatorForEveryRatio) {
    // X, Y, three colours and the audio field (9 bytes, laser bytes 0-6
    // together), and a layout whose laser bytes are apart (a dropped colour
    // between them).
    const Tags layouts[] = {{0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x4201, 0x4010},
                            {0x4200, 0x4010, 0x5241, 0x4210, 0x4201, 0x4010, 0x527E}};
    const uint8_t timestamp[4] = {}, chunkHeader[4] = {};
    for (const Tags& tags : layouts) {
        AUDIO_FORK_LAYOUT l;
        ASSERT_TRUE(decode(tags, &l));
        for (unsigned e = 1; e <= 80; e++) {
            // Byte j of sample i holds i + 64 j (mod 256) when the samples are numbered in order.
            Bytes samples;
            for (unsigned i = 0; i < e; i++)
                for (unsigned j = 0; j < l.sampleSize; j++) samples.push_back((uint8_t)(i + 64 * j));
            for (unsigned keep = 1; keep <= e; keep++) {
                Bytes expected;
                // The same rule in another form: every step adds keep and a taken sample also
                // subtracts e, which makes keep - e for a taken one.
                int64_t a = 0;
                for (unsigned i = 0, n = 0; i < e && n < keep; i++) {
                    if (a >= 0) {
                        // The map gives the offset of each laser byte within its sample: 0 to 6 in
                        // the first layout, 0, 1, 3 and 6 in the second, whose samples are 7 bytes
                        // long. The second would fail if the writer copied one contiguous run.
                        for (unsigned k = 0; k < l.mappedCount; k++) expected.push_back(samples[i * l.sampleSize + l.map[k]]);
                        a -= e;
                        n++;
                    }
                    a += keep;
                }
                AUDIO_FORK_CHUNK chunk{timestamp, 0, 1, 1, chunkHeader, samples.data(), e};
                Bytes out(audioForkLaserSize(l, 0, keep));
                writeAudioForkLaser(l, chunk, keep, out.data());
                ASSERT_EQ(Bytes(out.begin() + 12, out.end()), expected) << l.sampleSize << " " << e << " " << keep;
            }
        }
    }
}

// ---- through a graph of test drivers ----------------------------------------------------------

namespace {

// Puts the fork filter between a test source and two recording sink services. The source emits
// nothing by itself: the test requests an input from the jack's patch, passes messages into it and
// reads what arrived at "lz" (laser) and "au" (audio).
class AudioForkTest : public DriverGraphTest {
protected:
    // The input was requested by hand, so it must be abandoned by hand, and before the base class
    // takes down the graph and environment it belongs to. It is null when the build failed.
    void TearDown() override {
        if (input) idd::abandon(input, env());
        DriverGraphTest::TearDown();
    }
    // The order in the fork list decides the branch: the first name, lz, gets the laser messages,
    // the second, au, the audio. Returns false when the setup is refused, with the fault in err,
    // or when no input could be had; pass() needs a true result first.
    bool build(const std::string& service = "<service name='fk' style='lapro'/>") {
        std::string xml =
            "<tsrSetup><sourceDriver driverID='TestSource' name='src'><feed name='f'><trunk name='t'>"
            "<jack name='j' patch='fk'/></trunk></feed></sourceDriver>"
            "<filterDriver driverID='Raylume' name='fx' style='r7AudioFork' fork='lz|au'>" +
            service +
            "</filterDriver><sinkDriver driverID='TestSink' name='snk'><module name='m'><service name='lz'/>"
            "<service name='au'/></module></sinkDriver></tsrSetup>";
        if (!mgr()->buildFromXML(&err, xml.c_str())) return false;
        input = idd::requestInput(testdrv::record().jackPatches["j"], env(), nullptr, 0);
        return input != nullptr;
    }
    // The buffer goes over to the input with the call, so it is neither freed nor touched
    // afterwards. The message must fit a 16-bit length.
    void pass(const Bytes& m) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)m.size());
        memcpy(b->data, m.data(), m.size());
        idd::process(input, env(), b);
    }
    // Returns everything recorded so far, not only what is new, so the tests compare growing
    // counts and index the latest message.
    std::vector<Bytes> received(const std::string& service) {
        std::vector<Bytes> out;
        for (const std::string& s : testdrv::record().receivedBy(service)) out.push_back(Bytes(s.begin(), s.end()));
        return out;
    }

    IDD_INPUT* input = nullptr;
};

}  // namespace

TEST_F(AudioForkTest, EachChunkBecomesALaserAndAnAudioMessage) {
    ASSERT_TRUE(build()) << fault();
    Tags tags = forkTags();
    // 6 samples in 125 µs are 48 kHz, just the audio rate: the audio branch keeps all six while
    // the laser branch takes every second one.
    pass(waveMessage(5, 0x01020304, &tags, 0x01, 1, numbered(6, 9), 125));
    std::vector<Bytes> lz = received("lz"), au = received("au");
    ASSERT_EQ(lz.size(), 1u);
    ASSERT_EQ(au.size(), 1u);
    // Total size 0x35 = 53: 8 header bytes, 4 configuration bytes, 16 tag bytes, 4 chunk header
    // bytes and 3 samples of 7. The incoming channel 5 has become channel 0 in 0xC001, and the
    // timestamp and the duration (0x7D = 125) are carried over.
    Bytes laserHead = {0x00, 0x35, 0xC0, 0x01, 0x01, 0x02, 0x03, 0x04, 0x04, 0x01, 0x01, 0x01};
    laserHead.insert(laserHead.end(), kLaserTags.begin(), kLaserTags.end());
    laserHead.insert(laserHead.end(), {0x00, 0x00, 0x00, 0x7D});
    EXPECT_EQ(Bytes(lz[0].begin(), lz[0].begin() + 32), laserHead) << "channel 0, routing with the laser tags";
    EXPECT_EQ(Bytes(lz[0].begin() + 32, lz[0].end()), laserOf({0, 2, 4})) << "half the samples at laser rates";
    // Total size 0x20 = 32: 8 header, 4 configuration, 4 tag and 4 chunk header bytes, then 6
    // samples of 2. The content ID 0xC120 holds channel 1 and chunk type 0x20.
    Bytes audioHead = {0x00, 0x20, 0xC1, 0x20, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 0x00, 0x0C,
                       0x61, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7D};
    EXPECT_EQ(Bytes(au[0].begin(), au[0].begin() + 20), audioHead) << "channel 1, one audio channel in mode 12";
    EXPECT_EQ(Bytes(au[0].begin() + 20, au[0].end()), audioOf({0, 1, 2, 3, 4, 5})) << "48 kHz: 6 in 125 µs";

    // Twice the samples in the same time, 96 kHz: now both branches halve, to 6 samples each.
    // Without tags the message relies on the configuration before it, and the outputs carry none
    // either (no 0x4000 in their content IDs).
    pass(waveMessage(5, 0x01020305, nullptr, 0, 0, numbered(12, 9), 125));
    lz = received("lz"), au = received("au");
    ASSERT_EQ(lz.size(), 2u);
    ASSERT_EQ(au.size(), 2u);
    EXPECT_EQ(getBE16(lz[1].data()), 12u + 42u);
    EXPECT_EQ(getBE16(lz[1].data() + 2), 0x8001);
    EXPECT_EQ(laser::samplesOf(lz[1]), laserOf({0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(getBE16(au[1].data()), 12u + 12u);
    EXPECT_EQ(getBE16(au[1].data() + 2), 0x8120);
    EXPECT_EQ(Bytes(au[1].begin() + 12, au[1].end()), audioOf({0, 2, 4, 6, 8, 10}));

    // Only chunks of more than 13 samples per microsecond keep every sample
    // (the rate test divides the duration by the count); 1 µs is no audio
    // duration.
    pass(waveMessage(5, 0x01020306, nullptr, 0, 0, numbered(14, 9), 1));
    lz = received("lz");
    ASSERT_EQ(lz.size(), 3u);
    EXPECT_EQ(laser::samplesOf(lz[2]), laserOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    // Still the two from before: the audio branch dropped this chunk while the laser branch passed
    // it on.
    EXPECT_EQ(received("au").size(), 2u);
}

TEST_F(AudioForkTest, BranchFaultsDropOnlyTheirBranch) {
    ASSERT_TRUE(build()) << fault();
    Tags tags = forkTags();
    // The faults are read from the console lines. text() ends the capture, so all messages must be
    // passed before it is called.
    StdoutCapture console;
    // The audio branch refuses a duration of 100 µs; the laser message still goes out.
    pass(waveMessage(0, 1, &tags, 0x01, 1, numbered(6, 9), 100));
    // 125 µs at 48 kHz need 6 audio samples and the chunk has only 5, so again only the laser
    // branch delivers.
    pass(waveMessage(0, 2, nullptr, 0, 0, numbered(5, 9), 125));
    Bytes broken = waveMessage(0, 3, nullptr, 0, 0, numbered(6, 9), 125);
    broken.pop_back();
    // The size field is corrected after the cut, so that the message is consistent in itself and
    // only its 53 sample bytes, no multiple of 9, are at fault. Neither branch delivers this one.
    laser::put16(broken, 0, (unsigned)broken.size());
    pass(broken);
    std::string text = console.text();
    EXPECT_EQ(received("lz").size(), 2u);
    EXPECT_EQ(received("au").size(), 0u);
    EXPECT_NE(text.find("duration 100"), std::string::npos) << text;
    EXPECT_NE(text.find("outCnt 6"), std::string::npos) << text;
    EXPECT_NE(text.find("** inCnt 9"), std::string::npos) << text;
}

TEST_F(AudioForkTest, ChannelsAndConfigurations) {
    ASSERT_TRUE(build()) << fault();
    Tags tags = forkTags();
    Tags bad = {0x4200, 0x4220};
    // The first configured channel is adopted; until it is released, other channels are ignored
    // even when they bring a good configuration of their own.
    pass(waveMessage(3, 1, &tags, 0x01, 1, numbered(6, 9), 125));
    pass(waveMessage(4, 2, &tags, 0x01, 1, numbered(6, 9), 125));
    pass(waveMessage(4, 3, nullptr, 0, 0, numbered(6, 9), 125));
    EXPECT_EQ(received("lz").size(), 1u) << "a second channel is ignored";
    pass(waveMessage(3, 4, &bad, 0x01, 1, numbered(6, 9), 125));
    // The chunk itself is fine; it is dropped because the failed configuration has replaced the
    // earlier good one.
    pass(waveMessage(3, 5, nullptr, 0, 0, numbered(6, 9), 125));
    EXPECT_EQ(received("lz").size(), 1u) << "a configuration that does not decode mutes the channel";
    pass(waveMessage(3, 6, &tags, 0x01, 2, numbered(6, 9), 125));
    EXPECT_EQ(received("lz").size(), 1u) << "service mode 2 is not forked";
    // A good configuration on the adopted channel ends the muting; no close is needed in between.
    pass(waveMessage(3, 7, &tags, 0x01, 1, numbered(6, 9), 125));
    EXPECT_EQ(received("lz").size(), 2u);
    // A void chunk with close releases the channel and reaches no branch.
    Tags none;
    // The empty tag list still produces a configuration header, with word count 0, which is needed
    // to carry the close flag. With null instead of &none the message would have no flags at all.
    pass(laser::message(3, 8, 0x00, &none, 0x02, 0, 0, Bytes()));
    EXPECT_EQ(received("lz").size(), 2u);
    // Now channel 4 may open; routing with close forks, then releases.
    pass(waveMessage(4, 9, &tags, 0x03, 1, numbered(6, 9), 125));
    std::vector<Bytes> lz = received("lz"), au = received("au");
    ASSERT_EQ(lz.size(), 3u);
    // Byte 9 is the flags byte: 8 header bytes, then the word count, then the flags.
    EXPECT_EQ(lz[2][9], 0x03) << "the received flags, routing and close";
    EXPECT_EQ(au.back()[9], 0x03);
    pass(waveMessage(5, 10, &tags, 0x01, 1, numbered(6, 9), 125));
    EXPECT_EQ(received("lz").size(), 4u) << "released: another channel is adopted";
    // Messages too short for their chunk header, empty chunks and other
    // chunk types are dropped.
    pass(laser::message(5, 11, 0x01, nullptr, 0, 0, 0, Bytes()));
    Bytes stub = laser::message(5, 12, 0x02, nullptr, 0, 0, 0, numbered(6, 9));
    pass(stub);
    Bytes shortHead(10, 0);
    laser::put16(shortHead, 0, 10);
    // Channel 5 with chunk type 1, but only 2 bytes follow the message header where a chunk header
    // needs 4.
    laser::put16(shortHead, 2, 0x8501);
    pass(shortHead);
    // Channel 5 is open and configured at this point, so the count stays at 4 because of the
    // messages themselves and not because of their channel.
    EXPECT_EQ(received("lz").size(), 4u);
}

TEST_F(AudioForkTest, ServiceStyleAndMissingBranches) {
    EXPECT_FALSE(build("<service name='fk' style='audio'/>"));
    EXPECT_NE(fault().find("Unknown style: audio"), std::string::npos) << fault();
    // Clears what the failed build left behind, so that the next one starts from an empty manager.
    mgr()->reset();
    EXPECT_FALSE(build("<service name='fk'/>"));
    EXPECT_NE(fault().find("No style provided"), std::string::npos) << fault();
    mgr()->reset();
    // A fork list without group 1: the audio branch leads nowhere.
    std::string xml =
        "<tsrSetup><sourceDriver driverID='TestSource' name='src'><feed name='f'><trunk name='t'>"
        "<jack name='j' patch='fk'/></trunk></feed></sourceDriver>"
        "<filterDriver driverID='Raylume' name='fx' style='r7AudioFork' fork='lz'><service name='fk' style='lapro'/>"
        "</filterDriver><sinkDriver driverID='TestSink' name='snk'><module name='m'><service name='lz'/>"
        "</module></sinkDriver></tsrSetup>";
    // build() always names both sinks, so this graph is built by hand. Its input still goes into
    // the member, where TearDown finds and abandons it.
    ASSERT_TRUE(mgr()->buildFromXML(&err, xml.c_str())) << fault();
    input = idd::requestInput(testdrv::record().jackPatches["j"], env(), nullptr, 0);
    ASSERT_NE(input, nullptr);
    Tags tags = forkTags();
    pass(waveMessage(0, 1, &tags, 0x01, 1, numbered(6, 9), 125));
    EXPECT_EQ(received("lz").size(), 1u);
}

// ---- a forked stream between real sockets -----------------------------------------------------

namespace {
// Runs the fork between real sockets: a controller sends to the IDNServer source, the filter
// splits the stream, and two IDNClient modules send the branches to two receiving sockets.
class AudioForkRelayTest : public ManagerTest {
protected:
    AudioForkRelayTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(22)) { tsrErr_init(&err); }
    void TearDown() override {
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    // An IDN-RT feed whose laser service forks to a laser device and an
    // audio device; playing.
    void startRelay() {
        // The service is named after its module with "-in" added; the fork list below refers to
        // dev-in and snd-in, in that order, so dev gets the laser branch and snd the audio branch.
        auto module = [](const std::string& name, uint16_t port, const std::string& style) {
            return "<module name='" + name + "' setup='oneWay: true; remoteAddress: 127.0.0.1:" + std::to_string(port) +
                   "'><service name='" + name + "-in' style='" + style + "' setup='serviceID: 7'/></module>";
        };
        std::string xml = "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
                          "setup='localAddress: 127.0.0.1:" +
                          std::to_string(serverPort) +
                          "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='fk'/>"
                          "</trunk></feed></sourceDriver>"
                          "<filterDriver driverID='Raylume' name='fx' style='r7AudioFork' fork='dev-in|snd-in'>"
                          "<service name='fk' style='lapro'/></filterDriver><sinkDriver driverID='IDNClient' name='out'>" +
                          module("dev", laserDevice.localPort(), "lapro") +
                          module("snd", audioDevice.localPort(), "audio") + "</sinkDriver></tsrSetup>";
        // A failing ASSERT leaves only startRelay, not the test that called it; callers therefore
        // check HasFatalFailure() before they go on.
        ASSERT_NE(mgr()->buildFromXML(&err, xml.c_str()), nullptr) << tsrErr_getMessage(&err);
        ASSERT_EQ(mgr()->play(&err, nullptr), 0);
    }

    TSRErr err;
    uint16_t serverPort = testnet::freeUdpPort();
    // The devices only receive, so the server port 1 is a filler. They are open before
    // startRelay() asks for their ports.
    testnet::Controller laserDevice{1}, audioDevice{1};
};
}  // namespace

TEST_F(AudioForkRelayTest, LaserStreamForksToALaserDeviceAndAnAudioDeviceThatDecodeCleanly) {
    startRelay();
    if (HasFatalFailure()) return;
    // The process ID keeps test processes that run at the same time from writing to the same
    // capture.
    std::string laserPcap = "/tmp/tsr-fork-laser-" + std::to_string(getpid()) + ".pcap";
    std::string audioPcap = "/tmp/tsr-fork-audio-" + std::to_string(getpid()) + ".pcap";
    laserDevice.startCapture(laserPcap);
    audioDevice.startCapture(audioPcap);

    // Ten 1 ms chunks of 96 samples: 48 laser samples and 48 audio samples each.
    testnet::Controller controller(serverPort);
    Tags tags = forkTags();
    Bytes laserSent, audioSent, laserGot, audioGot;
    for (unsigned c = 0; c < 10; c++) {
        Bytes s(96 * 9);
        for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)(c * 31 + i * 7 + 1);
        for (unsigned i = 0; i < 96; i++) {
            const uint8_t* p = &s[i * 9];
            // 96 samples per millisecond are twice 48 kHz, so both branches keep the even samples:
            // bytes 0 to 6 go to the laser, 7 and 8 to the audio device.
            if (i % 2 == 0) laserSent.insert(laserSent.end(), p, p + 7);
            if (i % 2 == 0) audioSent.insert(audioSent.end(), p + 7, p + 9);
        }
        // Only the first chunk brings the tags; laser::message leaves out flags and mode when
        // there are none.
        controller.send(testnet::realtime(0x40, (uint16_t)(c + 1),
                                          waveMessage(0, 100000 + 1000 * c, c == 0 ? &tags : nullptr, 0x01, 1, s, 1000)));
        // Both outputs are awaited before the next chunk is sent, so each pair of datagrams
        // belongs to chunk c.
        Bytes l = laserDevice.receive(2000), a = audioDevice.receive(2000);
        ASSERT_GT(l.size(), 4u) << c;
        ASSERT_GT(a.size(), 4u) << c;
        // Skips the 4-byte packet header in front of the channel message.
        Bytes lm(l.begin() + 4, l.end()), am(a.begin() + 4, a.end());
        // The mask keeps the configuration flag and the chunk type and leaves the channel number
        // out of the comparison.
        EXPECT_EQ(getBE16(lm.data() + 2) & 0x40FF, c == 0 ? 0x4001 : 0x0001) << c;
        EXPECT_EQ(getBE16(am.data() + 2) & 0x40FF, c == 0 ? 0x4020 : 0x0020) << c;
        if (c == 0) {
            EXPECT_EQ(Bytes(lm.begin() + 12, lm.begin() + 28), kLaserTags);
            EXPECT_EQ(getBE32(am.data() + 12), 0x61010000u);
        }
        Bytes ls = laser::samplesOf(lm);
        laserGot.insert(laserGot.end(), ls.begin(), ls.end());
        // With its configuration the audio message has 8 + 4 + 4 + 4 = 20 bytes before the
        // samples, without it 8 + 4 = 12.
        size_t at = c == 0 ? 20 : 12;
        audioGot.insert(audioGot.end(), am.begin() + (long)at, am.end());
    }
    EXPECT_EQ(laserGot, laserSent) << "the laser samples without the audio field";
    EXPECT_EQ(audioGot, audioSent) << "the audio field's samples, 48 per millisecond";
    laserDevice.stopCapture();
    audioDevice.stopCapture();
    // The dissector check is left out where tshark is not installed; the byte comparisons above
    // hold without it.
    if (system("command -v tshark >/dev/null 2>&1") == 0) {
        std::string full;
        EXPECT_EQ(testnet::dissectorComplaints(laserPcap, &full), "") << full;
        EXPECT_EQ(testnet::dissectorComplaints(audioPcap, &full), "") << full;
    }
    unlink(laserPcap.c_str());
    unlink(audioPcap.c_str());
    mgr()->reset();
    // Takes the pending notifications and ignores them. It follows the reset so that what was
    // posted up to then is taken too.
    mgr()->runDispatch([](void*, unsigned, void*, short) {}, nullptr);
}

TEST_F(AudioForkRelayTest, AClosingMessageWithSamplesReachesBothBranchesBeforeTheClose) {
    startRelay();
    if (HasFatalFailure()) return;

    // Five 1 ms chunks of 96 samples in one burst; the last one closes the
    // channel (flags 0x02 without routing) and still carries its samples,
    // so it is queued at the devices' terminals when the channel closes.
    testnet::Controller controller(serverPort);
    Tags tags = forkTags(), none;
    std::vector<Bytes> chunks;
    for (unsigned c = 0; c < 5; c++) {
        Bytes s(96 * 9);
        for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)(c * 53 + i * 5 + 3);
        chunks.push_back(s);
        // The last message needs a configuration header to carry the close flag, hence the empty
        // tag list and not null. It sets neither routing nor service.
        Bytes m = c == 0 ? waveMessage(0, 500000 + 1000 * c, &tags, 0x01, 1, s, 1000)
                  : c == 4 ? waveMessage(0, 500000 + 1000 * c, &none, 0x02, 0, s, 1000)
                           : waveMessage(0, 500000 + 1000 * c, nullptr, 0, 0, s, 1000);
        controller.send(testnet::realtime(0x40, (uint16_t)(c + 1), m));
    }
    std::vector<Bytes> laser, audio;
    // Collects until a timeout answers with an empty vector. The audio device gets a shorter wait
    // because its datagrams had time to arrive during the first loop.
    for (Bytes b; (b = laserDevice.receive(500)).size() > 4;) laser.push_back(Bytes(b.begin() + 4, b.end()));
    for (Bytes b; (b = audioDevice.receive(200)).size() > 4;) audio.push_back(Bytes(b.begin() + 4, b.end()));
    // Reset and dispatch come before the ASSERTs, which would leave the test early and skip them.
    mgr()->reset();
    mgr()->runDispatch([](void*, unsigned, void*, short) {}, nullptr);
    ASSERT_EQ(laser.size(), 5u);
    ASSERT_EQ(audio.size(), 5u);
    for (const std::vector<Bytes>* branch : {&laser, &audio}) {
        const Bytes& last = branch->back();
        const bool isLaser = branch == &laser;
        ASSERT_GE(last.size(), 12u);
        // The closing message must still go out as samples with a configuration, not as a bare
        // close without data.
        EXPECT_EQ(getBE16(last.data() + 2) & 0x40FF, isLaser ? 0x4001 : 0x4020) << "a configured sample chunk";
        EXPECT_EQ(last[9], 0x02) << "the received flags: close";
        // Compared with the fourth message: 504000 - 503000 = 1000. A message stamped anew at the
        // close would not keep this distance.
        EXPECT_EQ(getBE32(last.data() + 4) - getBE32((*branch)[3].data() + 4), 1000u) << "the message's own time";
        Bytes expect;
        for (unsigned i = 0; i < 96; i += 2) {
            const uint8_t* p = &chunks[4][i * 9];
            if (isLaser) expect.insert(expect.end(), p, p + 7);
        }
        // The audio bytes 7 and 8 of the same even samples: 48 * 2 = 96 bytes, against 48 * 7 =
        // 336 for the laser.
        if (!isLaser)
            for (unsigned i = 0; i < 48; i++) expect.insert(expect.end(), &chunks[4][i * 2 * 9 + 7], &chunks[4][i * 2 * 9 + 9]);
        EXPECT_EQ(Bytes(last.end() - (long)expect.size(), last.end()), expect) << (isLaser ? "laser" : "audio");
        // 12 bytes of message and configuration header plus 4 of chunk header leave no room for
        // tags: the close configuration has none. That makes 352 bytes for the laser and 112 for
        // the audio.
        EXPECT_EQ(last.size(), 12u + 4u + expect.size()) << (isLaser ? "laser" : "audio");
    }
}
