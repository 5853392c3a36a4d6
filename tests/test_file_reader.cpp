// Show playback end to end through the host interface: show files made by
// the tests' own generator play through a "FileReader" feed to an
// "IDNClient" module whose device is a socket on loopback.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "support/IdnController.h"
#include "support/ReaderHarness.h"
#include "support/ShowFile.h"
#include "support/ReaderDeviceTest.h"
#include "support/TestSupport.h"

using showfile::Bytes;

namespace {

// A sanitizer build runs the threads several times slower: a reader can
// then fall behind its messages' due times.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// A monotonic clock, so the arrival intervals measured below cannot jump when the system time is
// adjusted during a run.
typedef std::chrono::steady_clock Clock;

// One packet as the device socket saw it. The four-byte packet header is already stripped, so the
// offsets in the accessors count from the start of the channel message. A command of 0 marks
// "nothing received", and collect() ends on it. The accessors check the length first and fall back
// to a fixed value, so a test may call them on a short close message without reading past its end.
struct Received {
    uint8_t command;
    Bytes message;
    Clock::time_point at;
    // The payload begins at 16 only when the message has a configuration header without extra
    // words: 8 bytes of header, 4 of configuration, 4 of chunk header. The four bytes there are
    // the message number, hence the minimum size of 20. Anything shorter, such as a bare close,
    // yields 0xFFFFFFFF, which the tests use to skip or detect such messages. Streams with
    // configuration words or without a configuration need numberOf() instead.
    uint32_t number() const { return message.size() >= 20 ? getBE32(message.data() + 16) : 0xFFFFFFFFu; }
    uint32_t stamp() const { return message.size() >= 8 ? getBE32(message.data() + 4) : 0; }
    // Byte 10 belongs to the configuration header, and this accessor does not test the 0x4000 bit.
    // The value means a service only for a message that has that header, so callers working with
    // mixed streams check the configuration bit first.
    uint8_t serviceID() const { return message.size() >= 12 ? message[10] : 0; }
    // The close flag 0x02 sits in the configuration header, so the 0x4000 bit of the content ID
    // has to be tested first. Without it byte 9 would belong to the chunk, and its bits would say
    // nothing about closing.
    bool closes() const { return message.size() >= 12 && (getBE16(message.data() + 2) & 0x4000) && (message[9] & 0x02); }
};

// Adds XML builders and packet collection to the base fixture. The tests share one rhythm: write a
// file, build the graph from XML, play, collect packets until the socket falls silent, then drain
// and look at the log. The manager, the device socket, the error record and the log used
// throughout come from the base class.
class FileReaderTest : public ReaderDeviceTest {
protected:
    FileReaderTest() : ReaderDeviceTest("tsr-reader-") {}
    // A reader feed with the given trunks, one IDNClient module with a
    // service per jack target.
    std::string document(const std::string& path, const std::string& trunks, const std::string& services,
                         const std::string& feedSetup = "") {
        // The feed setup is pasted directly behind the path, so a caller's addition must bring its
        // own separator: "; rla-stats: s#1" turns into "path: X; rla-stats: s#1". The port is read
        // from the device here, so its socket must exist before the document is made.
        // PausedShowClosesItsChannelAfterHoldMS searches for the text "oneWay: true" followed by
        // the closing quote, and FileReaderWAV replaces the first style attribute, so changes to
        // this wording reach those places too.
        return "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='IDN' setup='path: " +
               path + feedSetup + "'>" + trunks +
               "</feed></sourceDriver><sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='remoteAddress: 127.0.0.1:" +
               std::to_string(device->localPort()) + "; oneWay: true'>" + services + "</module></sinkDriver></tsrSetup>";
    }
    std::string laserDocument(const std::string& path, const std::string& feedSetup = "") {
        // The jack picks service 1 of the recorded file and is patched to a sink service numbered
        // 7. The two numbers differ on purpose for the checks: a device message with service 7
        // proves that the ID was rewritten on the way and not just copied from the file.
        return document(path, "<trunk name='t' setup='anchorNum: 1'><jack name='laser' setup='serviceID: 1' patch='device'/></trunk>",
                        "<service name='device' style='lapro' setup='serviceID: 7'/>", feedSetup);
    }
    // Waits up to ms for one packet. The time is taken after receive() returns, so it is the
    // arrival as this thread saw it; a test that reads late gets late times. A timeout and a
    // packet shorter than its four-byte header both leave the command at 0.
    Received next(unsigned ms = 2000) {
        Bytes b = device->receive(ms);
        Received r{0, Bytes(), Clock::now()};
        if (b.size() < 4) return r;
        r.command = b[0];
        r.message.assign(b.begin() + 4, b.end());
        return r;
    }
    // Packets until quiet for ms.
    std::vector<Received> collect(unsigned quietMS, size_t max = 100000) {
        // The quiet time starts anew with each packet, so the call lasts as long as the stream
        // runs plus quietMS. With max it returns as soon as that many packets are in, without
        // waiting for silence, and later packets stay in the socket for the next call. That is how
        // the tests stop in the middle of a show and pause or seek there.
        std::vector<Received> out;
        for (;;) {
            Received r = next(quietMS);
            if (r.command == 0) break;
            out.push_back(r);
            if (out.size() >= max) break;
        }
        return out;
    }
};

// Keeps fractions of a millisecond; a cast to whole milliseconds would hide the differences that
// the timing test sorts and compares.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

TEST_F(FileReaderTest, PlaysEveryMessageIntactAndOnTime) {
    // Messages 20 ms apart over one second, both ends included: 51 messages, numbered 0 to 50. The
    // interval and the length are in microseconds, like the time stamps.
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(2, 1, 20000, 1000000)};
    std::string path = write("show.idn", showfile::build("Timing", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path, "; rla-stats: s#1").c_str())) << fault();
    ASSERT_EQ(mgr()->preload(&err, nullptr), 0) << fault();
    // Preload fills the queue but the clock stands: at most what is due at 0 leaves.
    std::vector<Received> early = collect(300);
    for (const Received& r : early) EXPECT_EQ(r.stamp(), 0u);
    drain();
    ASSERT_GE(posts.size(), 2u) << log;
    EXPECT_NE(posts[0].find("\"info\":\"start\""), std::string::npos) << posts[0];
    EXPECT_NE(posts[1].find("\"info\":\"fillup\""), std::string::npos) << posts[1];

    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // What left during preload is put in front of what came after play, so that index i in the
    // list is also the message number i in the file.
    std::vector<Received> got = early;
    std::vector<Received> rest = collect(500);
    got.insert(got.end(), rest.begin(), rest.end());
    // Has to be fatal, because the loop below uses the same index for the received and the
    // recorded messages.
    ASSERT_EQ(got.size(), a.messages.size()) << log;
    for (size_t i = 0; i < got.size(); i++) {
        const Bytes& sent = a.messages[i];
        const Received& r = got[i];
        ASSERT_EQ(r.message.size(), sent.size()) << i;
        EXPECT_EQ(r.number(), i) << "in order";
        // Only distances between stamps are compared, since the device need not see the absolute
        // stamps of the file. The subtraction is unsigned, so it stays right even if the stamps
        // wrap past 32 bits.
        EXPECT_EQ(r.stamp() - got[0].stamp(), 20000u * i) << "stream time since the first message";
        EXPECT_EQ(r.serviceID(), 7) << "the device's service";
        // The first 12 bytes hold the fields that playback may rewrite, the time stamp and the
        // service ID among them, so the byte-for-byte comparison begins behind them. The flags in
        // byte 9 are compared on their own in the next check.
        EXPECT_EQ(Bytes(r.message.begin() + 12, r.message.end()), Bytes(sent.begin() + 12, sent.end())) << i;
        EXPECT_EQ(r.message[9], sent[9]) << "routing and close flags as recorded";
    }
    // Timing: every message at its stream time, measured against the median
    // lateness (the clock starts at play; the sink's first wake after play
    // is not the reader's).
    size_t base = early.size();
    // Lateness is the arrival time minus the stream time, both counted from the first message
    // after play. If message base+3 arrives 61.5 ms after the base and its stamp is 60000
    // microseconds later, its lateness is 1.5 ms. The value may be negative when the base message
    // itself came late.
    std::vector<double> lateness;
    for (size_t i = base; i < got.size(); i++)
        lateness.push_back(ms(got[i].at - got[base].at) - (got[i].stamp() - got[base].stamp()) / 1000.0);
    // This erase and the median below need more than five entries; with 51 messages and only those
    // due at 0 sent early, there are enough.
    lateness.erase(lateness.begin(), lateness.begin() + 5);  // the messages the sink held before play
    std::vector<double> sorted = lateness;
    std::sort(sorted.begin(), sorted.end());
    // The median serves as the reference because a few late wakes cannot move it, while they would
    // shift a mean and make punctual messages look early.
    double median = sorted[sorted.size() / 2];
    // A busy machine (or a sanitizer build) may wake the sink late now and
    // then; a message five frame periods out of its slot is a
    // fault, and nine in ten must keep to a few milliseconds. Under a
    // sanitizer's slowdown only the content and order count.
    if (!kSanitizer) {
        std::vector<double> off;
        for (size_t i = 0; i < lateness.size(); i++) {
            off.push_back(std::abs(lateness[i] - median));
            EXPECT_LT(off.back(), 100.0) << "message " << base + 5 + i;
        }
        std::sort(off.begin(), off.end());
        // With 45 values the index is 45 * 9 / 10 = 40, so the four largest deviations may exceed
        // 20 ms; the loop above still holds them under 100 ms.
        EXPECT_LT(off[off.size() * 9 / 10], 20.0) << "ninetieth percentile of the timing error";
    }
    mgr()->idle(nullptr);
    drain();
    bool sawStop = false, sawActive = false;
    for (const std::string& p : posts) {
        sawStop = sawStop || p.find("\"info\":\"stop\"") != std::string::npos;
        sawActive = sawActive || p.find("\"info\":\"active\"") != std::string::npos ||
                    p.find("\"info\":\"leadout\"") != std::string::npos;
    }
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(sawActive);
}

TEST_F(FileReaderTest, PauseHoldsPlayResumesIdleEmpties) {
    // 3 s at 10 ms per message gives the numbers 0 to 300, so a number times 10 is the position in
    // milliseconds. The seek check below relies on this.
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 3000000)};
    std::string path = write("show.idn", showfile::build("Transport", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // Returns about 0.4 s into the show with most of the file still to come, so the pause hits a
    // running stream and not its end.
    std::vector<Received> first = collect(1000, 40);
    ASSERT_EQ(first.size(), 40u);
    ASSERT_EQ(mgr()->pause(&err, nullptr), 0) << fault();
    // What the sink had already taken may still leave right at the pause.
    std::vector<Received> held = collect(400);
    EXPECT_LE(held.size(), 2u);
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> resumed = collect(1000, 20);
    ASSERT_EQ(resumed.size(), 20u);
    // The first number after the pause must follow the last one seen at all. With nothing held
    // back, 40 packets end at number 39 and 40 is expected; a message that slipped out at the
    // pause moves the expectation on by one.
    uint32_t expect = (held.empty() ? first.back() : held.back()).number() + 1;
    // Under a sanitizer's slowdown the pause can take effect after messages
    // came due, which the paused sink then refuses: only the order counts
    // there.
    if (kSanitizer) expect = resumed.front().number();
    for (const Received& r : resumed) EXPECT_EQ(r.number(), expect++) << "nothing lost across the pause";

    // Seek while playing: idle, reposition, play again. Output starts at
    // the first message at or after the target.
    ASSERT_EQ(mgr()->seek(&err, 2500, nullptr), 0) << fault();
    std::vector<Received> after = collect(300);
    ASSERT_FALSE(after.empty()) << log;
    size_t i = 0;
    while (i < after.size() && after[i].number() == 0xFFFFFFFFu) i++;  // a close of the earlier link
    ASSERT_LT(i, after.size());
    // 2500 ms at 10 ms per message. The seek was given without another play call, so this also
    // proves that a seek during play resumes by itself.
    EXPECT_EQ(after[i].number(), 250u) << "the message at 2.5 s";
    EXPECT_EQ(after.back().number(), 300u) << "played to the end";

    mgr()->idle(nullptr);
    EXPECT_TRUE(collect(300).size() <= 1) << "at most the close of the link";
    drain();
    // After idle no message may be left queued for the reset to find; the log line would tell of
    // one that was still under way.
    EXPECT_EQ(log.find("Enqueued messages during reset"), std::string::npos) << log;
}

TEST_F(FileReaderTest, SeekLateInASecondWhoseEntryLiesBeforeIt) {
    // Messages every 300 ms: entry 2 is the message at 1.8 s, 1.199 s
    // before a target of 2.999 s.
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 300000, 4500000)};
    std::string path = write("sparse.idn", showfile::build("Sparse", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->seek(&err, 2999, nullptr), 0) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    Received r = next();
    EXPECT_EQ(r.number(), 10u) << "the message at 3.0 s";
    drain();
    EXPECT_EQ(log.find("Muted"), std::string::npos) << log;
    EXPECT_EQ(log.find("Invalid stream entry"), std::string::npos) << log;
}

namespace {

// A laser stream every 10 ms for 1.6 s whose configuration (two words of
// tags) comes with every message at a whole second, or only with the first;
// the last message closes the channel. The payload starts with the message
// number.
std::vector<Bytes> sparselyConfigured(bool everySecond) {
    std::vector<Bytes> out;
    for (uint32_t n = 0; n <= 160; n++) {
        const uint32_t t = 10000 * n;
        // For n from 0 to 160, everySecond gives a configuration at n = 0 and n = 100 (t =
        // 1000000); otherwise only n = 0 has one. Message 160, at 1.6 s, is never a configuration
        // message, so its flag is the close 0x02.
        const bool config = n == 0 || (everySecond && t % 1000000 == 0);
        Bytes payload(24);
        showfile::be32(payload, 0, n);
        for (size_t i = 4; i < payload.size(); i++) payload[i] = (uint8_t)(n + i);
        Bytes m = showfile::channelMessage(0, 0x20000000u + t, config || n == 160,
                                           (uint8_t)(config ? 0x01 : 0x02), 1, payload);
        if (config) {
            // Byte 8 counts configuration words of four bytes, each holding two 16-bit tags, so
            // the four tags make two words. They go in at offset 12, between the configuration
            // header and the chunk header. This makes the message 8 bytes longer, so the length in
            // its first two bytes must be written again afterwards.
            m[8] = 2;
            const Bytes tags = {0x42, 0x00, 0x42, 0x10, 0x52, 0x7E, 0x00, 0x00};
            m.insert(m.begin() + 12, tags.begin(), tags.end());
            showfile::be16(m, 0, (uint32_t)m.size());
        }
        out.push_back(m);
    }
    return out;
}

// The message number of a device message, 0xFFFFFFFF for one without a payload.
uint32_t numberOf(const Received& r) {
    const Bytes& m = r.message;
    if (m.size() < 8) return 0xFFFFFFFFu;
    // The payload moves with the header: without a configuration it starts at 8 + 4 = 12, with an
    // empty one at 8 + 4 + 4 = 16, and with two words at 8 + 4 + 8 + 4 = 24. A 12-byte close
    // message gives a start of 16, fails the size check below and returns 0xFFFFFFFF.
    size_t at = 8 + ((getBE16(m.data() + 2) & 0x4000) ? 4u + 4u * m[8] : 0u) + 4;
    return m.size() >= at + 4 ? getBE32(m.data() + at) : 0xFFFFFFFFu;
}

}  // namespace

TEST_F(FileReaderTest, SeekAnywhereStartsAtTheTargetWithTheChannelsConfiguration) {
    // The same three seeks run on both files. With the configuration only in message 0, a seek to
    // 1250 ms lands far behind it, so the reader has to fetch it from the start of the stream;
    // with one in each second it must take the one at 1000 ms. The device must not be able to tell
    // the two apart.
    for (bool everySecond : {true, false}) {
        showfile::Anchor a{"take1", {{1, 0x80, "laser"}}, sparselyConfigured(everySecond)};
        std::string path = write(everySecond ? "every.idn" : "first.idn", showfile::build("Seek", {a}));
        ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
        struct Case {
            uint32_t targetMS;
            bool whilePlaying;
        } cases[] = {{300, false}, {1250, false}, {1200, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE((everySecond ? "configuration every second, seek " : "configuration once, seek ") +
                         std::to_string(c.targetMS) + (c.whilePlaying ? " while playing" : " in idle"));
            if (c.whilePlaying) {
                // Goes back to the start first, because the case before has played the file to its
                // end. Ten packets then prove that the show is running when the real seek comes.
                ASSERT_EQ(mgr()->seek(&err, 0, nullptr), 0) << fault();
                ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
                ASSERT_EQ(collect(1000, 10).size(), 10u);
            }
            ASSERT_EQ(mgr()->seek(&err, c.targetMS, nullptr), 0) << fault();
            // A seek in idle only sets the position and needs a play to start the output; a seek
            // during play goes on by itself.
            if (!c.whilePlaying) {
                ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
            }
            std::vector<Received> got = collect(300);
            size_t i = 0;
            while (i < got.size() && numberOf(got[i]) == 0xFFFFFFFFu) i++;  // a close of the earlier link
            ASSERT_LT(i, got.size()) << log;
            const Received& first = got[i];
            // With targets of 300, 1250 and 1200 ms, the target message has no configuration in
            // either file. The one seen here was therefore added by playback, and without it the
            // device could not interpret the samples that follow.
            ASSERT_TRUE(getBE16(first.message.data() + 2) & 0x4000) << "the first message carries the configuration";
            EXPECT_EQ(first.message[9] & 0x01, 0x01) << "routing";
            EXPECT_EQ(first.serviceID(), 7);
            ASSERT_EQ(first.message[8], 2) << "with the channel's tags";
            EXPECT_EQ(getBE32(first.message.data() + 12), 0x42004210u);
            // Rounds up to the first message at or after the target: 300 ms gives 30, 1250 gives
            // 125, and 1253 would give 126. Each received message raises the value by one, so
            // after the last number, 160, it must stand at 161.
            uint32_t expect = (c.targetMS + 9) / 10;
            for (; i < got.size(); i++) EXPECT_EQ(numberOf(got[i]), expect++) << "in order from the target, message " << i;
            EXPECT_EQ(expect, 161u) << "played to the end";
            EXPECT_TRUE(got.back().closes());
            // Idle may still send a close. Collecting it here keeps it out of the packets of the
            // next case.
            mgr()->idle(nullptr);
            collect(100);
        }
        drain();
        EXPECT_EQ(log.find("Message on closed channel"), std::string::npos) << log;
        log.clear();
        // The second pass builds another document on the same manager, so the first graph has to
        // go. The log is cleared too, or an entry from the first file would be blamed on the
        // second.
        mgr()->reset();
    }
}

TEST_F(FileReaderTest, TwoAnchorsPlaySideBySide) {
    // The anchors start at unrelated stamps, 5000 and 0x7FFFF000, and the second passes 0x80000000
    // after 4096 microseconds. The reader must therefore place both on a common stream time and
    // must not treat the stamps as signed numbers. The step is 30 ms in one and 20 ms in the
    // other, which makes 21 and 31 messages, with equal times each 60 ms.
    showfile::Anchor one{"first", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 30000, 600000, true, 5000)};
    showfile::Anchor two{"second", {{2, 0x80, "beam"}}, showfile::laserStream(0, 2, 20000, 600000, true, 0x7FFFF000)};
    std::string path = write("two.idn", showfile::build("Two", {one, two}));
    // Covers both ways of binding in one document: the first trunk takes its anchor by number and
    // its track by service ID, the second takes both by name.
    std::string trunks =
        "<trunk name='a' setup='anchorNum: 1'><jack name='laser' setup='serviceID: 1' patch='dev1'/></trunk>"
        "<trunk name='second'><jack name='beam' patch='dev2'/></trunk>";
    std::string services = "<service name='dev1' style='lapro' setup='serviceID: 1'/>"
                           "<service name='dev2' style='lapro' setup='serviceID: 2'/>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, document(path, trunks, services).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> got = collect(500);
    size_t n1 = 0, n2 = 0;
    uint32_t last = 0;
    for (const Received& r : got) {
        if (r.serviceID() == 1) n1++;
        if (r.serviceID() == 2) n2++;
        if (r.number() == 0xFFFFFFFFu) continue;
        // The signed difference orders stamps correctly across a wrap as long as they lie less
        // than half the 32-bit range apart. Equal stamps are allowed, because both anchors have a
        // message at 0, 60, 120 ms and so on.
        EXPECT_GE((int32_t)(r.stamp() - last), 0) << "interleaved by stream time";
        last = r.stamp();
    }
    EXPECT_EQ(n1, one.messages.size()) << log;
    EXPECT_EQ(n2, two.messages.size()) << log;
}

TEST_F(FileReaderTest, SentPacketsDecodeCleanlyInAnIndependentDissector) {
    // tshark is an outside program, so a machine without it skips the test instead of failing it.
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 100000)};
    std::string path = write("show.idn", showfile::build("Dissect", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    std::string pcap = dir + "/out.pcap";
    // The capture starts before play so that the opening message is in it, and it stops before the
    // dissector reads the file. The later packets use the channel that the opening message
    // configures, so a capture starting late would be harder to judge.
    device->startCapture(pcap);
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    EXPECT_EQ(collect(400).size(), a.messages.size());
    device->stopCapture();
    std::string all;
    EXPECT_EQ(testnet::dissectorComplaints(pcap, &all, 0), "") << all;
}

TEST_F(FileReaderTest, AFileCutShortWhilePlayingEndsItsStreamCleanly) {
    // 1 KiB messages: the cut lies well beyond what the reader has buffered.
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 4000000, false, 0x10000000u, 1000)};
    showfile::Layout layout;
    std::string path = write("cut.idn", showfile::build("Cut", {a}, &layout));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    ASSERT_EQ(collect(1000, 20).size(), 20u);
    // Cut the file in the middle of message 150 (1.5 s).
    std::error_code cut;
    // Ten bytes of message 150 remain: more than its 8-byte header, far less than its payload. The
    // reader finds a message that begins properly but cannot be read to its end.
    std::filesystem::resize_file(path, layout.anchors[0].messageFPs[150] + 10, cut);
    ASSERT_FALSE(cut) << cut.message();
    std::vector<Received> rest = collect(800);
    ASSERT_FALSE(rest.empty());
    // Numbers 0 to 19 were taken by the collect above. The loop stops at the first message without
    // a number, so an expectation of 150 means that all of 20 to 149 came, in order.
    uint32_t expect = 20;
    size_t i = 0;
    for (; i < rest.size() && rest[i].number() != 0xFFFFFFFFu; i++) EXPECT_EQ(rest[i].number(), expect++);
    EXPECT_EQ(expect, 150u) << "everything before the cut played";
    if (i >= rest.size()) drain();
    ASSERT_LT(i, rest.size()) << "the stream ends with a close" << log;
    drain();
    // Either form of ending is accepted: a channel message with the close flag, or a packet with
    // command 0x44.
    EXPECT_TRUE(rest[i].closes() || rest[i].command == 0x44) << (int)rest[i].command << log;
    EXPECT_NE(log.find("Anchor show: Muted due to error"), std::string::npos) << log;
    mgr()->idle(nullptr);
}

TEST_F(FileReaderTest, FeedSettingsAreChecked) {
    // The feed text holds the attributes of the feed element and the trunk text its children; the
    // last field is a part of the expected fault. In the trunk and jack cases the path is just
    // "x", yet the fault must name the setting, so bad settings have to be reported even when the
    // file could not be opened. The values 0, 128 and 256 lie just outside what is accepted for
    // their settings.
    struct Case {
        std::string feed, trunk, text;
    } cases[] = {
        {"style='IDN' setup='rla-stats: s#1'", "", "Missing setup parameter"},
        {"style='WAVE' setup='path: x'", "", "Unknown style: WAVE"},
        {"setup='path: x'", "", "No style provided"},
        {"style='IDN' setup='path: /nonexistent/show.idn'", "", "File '/nonexistent/show.idn' open failed, errno=2"},
#if defined(_WIN32)
        {"style='IDN' setup='path: " + dir + "'", "", "open failed, errno=13"},  // a folder does not open
#else
        {"style='IDN' setup='path: " + dir + "'", "", "format header check failed"},
#endif
        {"style='IDN' setup='path: x'", "<trunk setup='anchorNum: 0'/>", "anchorNum"},
        {"style='IDN' setup='path: x'", "<trunk setup='anchorNum: 128'/>", "anchorNum"},
        {"style='IDN' setup='path: x'", "<trunk><jack setup='serviceID: 256'/></trunk>", "serviceID"},
    };
    for (const Case& c : cases) {
        std::string doc = "<tsrSetup><sourceDriver driverID='FileReader'><feed " + c.feed + ">" + c.trunk +
                          "</feed></sourceDriver></tsrSetup>";
        EXPECT_FALSE(mgr()->buildFromXML(&err, doc.c_str())) << c.feed;
        EXPECT_NE(fault().find(c.text), std::string::npos) << c.feed << "\n" << fault();
        // A refused document must leave the manager able to take the next one, which the following
        // pass of the loop then shows.
        mgr()->reset();
    }
}

namespace {
// The file of the malformed cases: one anchor, a track, beacons, locators.
struct GoodFile {
    showfile::Layout layout;
    Bytes bytes;
    GoodFile() {
        showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 100000, 2500000)};
        bytes = showfile::build("Good", {a}, &layout);
    }
    const showfile::Layout::AnchorAt& at() const { return layout.anchors[0]; }
};
}  // namespace

TEST_F(FileReaderTest, MalformedFilesAreRefusedAndTheGraphStaysUsable) {
    // Each case damages one spot of a fresh file. The fault must report at three levels: a code
    // (-11 for the file header, -12 for the anchor list), an outer text with the path, and the
    // precise cause. Where a cause quotes a value, it is the patched one: 1u << 30 comes back as
    // 1073741824, and the file cut to 127 bytes as a length of 127.
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; whatever a case
        // needs, it takes from the GoodFile it is given.
        void (*breakIt)(GoodFile& f);
        int code;
        const char* outer;
        const char* cause;
    } cases[] = {
        {"bad signature", [](GoodFile& f) { f.bytes[3] = '!'; }, -11, "format header check failed",
         "File signature mismatch, 49 44 4E 21"},
        {"bad delimiter", [](GoodFile& f) { f.bytes[64] = 0; }, -11, "format header check failed",
         "Title delimiter mismatch, 00 1A"},
        {"bad format", [](GoodFile& f) { f.bytes[66] = 2; }, -11, "format header check failed",
         "Unknown file structure, format=0x02, version=0x01"},
        {"bad version", [](GoodFile& f) { f.bytes[67] = 9; }, -11, "format header check failed",
         "Unknown file structure, format=0x01, version=0x09"},
        {"truncated header", [](GoodFile& f) { f.bytes.resize(127); }, -11, "format header check failed",
         "Invalid file length: 127, format=0x01, version=0x01"},
        {"short file", [](GoodFile& f) { f.bytes.resize(40); }, -11, "format header check failed",
         "Invalid file length, 40"},
        {"anchor beyond the end", [](GoodFile& f) { showfile::be64(f.bytes, 96, 1u << 30); }, -12,
         "anchor list load failed", "Failed to read anchor message at 1073741824"},
        {"anchor chain into a movie", [](GoodFile& f) { showfile::be64(f.bytes, 96, f.at().movieFirstFP); }, -12,
         "anchor list load failed", "Invalid anchor message at"},
        {"anchor chain loop", [](GoodFile& f) { showfile::be64(f.bytes, f.at().anchorFP + 24, f.at().anchorFP); }, -12,
         "anchor list load failed", "Invalid next anchor"},
        {"track payload", [](GoodFile& f) { showfile::be16(f.bytes, f.at().anchorFP, 200); }, -12,
         "anchor list load failed", "Anchor show: Invalid track payload, length=72"},
        {"movie length", [](GoodFile& f) { f.bytes[f.at().anchorFP + 119]++; }, -12, "anchor list load failed",
         "Anchor show: Invalid movie length"},
        {"bad start beacon", [](GoodFile& f) { f.bytes[f.at().movieFirstFP + 20] ^= 0x40; }, -12,
         "anchor list load failed", "Beacon CRC mismatch"},
        {"bad closing beacon", [](GoodFile& f) { showfile::be16(f.bytes, f.at().movieLastFP + 4, 0x3815); }, -12,
         "anchor list load failed", "Invalid beacon at"},
        {"locator start", [](GoodFile& f) { showfile::be64(f.bytes, f.at().locatorFP + 16, f.at().messageFPs[1]); },
         -12, "anchor list load failed", "Movie start mismatch"},
        {"locator type", [](GoodFile& f) { showfile::be16(f.bytes, f.at().locatorFP + 2, 0x3885); }, -12,
         "anchor list load failed", "Invalid locator message, contentID=3885"},
        {"locator payload", [](GoodFile& f) { showfile::be16(f.bytes, f.at().locatorFP, 20); }, -12,
         "anchor list load failed", "Invalid locator message payload"},
        {"truncated message", [](GoodFile& f) { f.bytes.resize(f.at().movieLastFP + 10); }, -12,
         "anchor list load failed", "Failed to read channel message header"},
    };
    for (const Case& c : cases) {
        GoodFile f;
        c.breakIt(f);
        std::string path = write("bad.idn", f.bytes);
        // The refusal comes from the build, before any play call, so a damaged file is found when
        // the show is set up and not during it.
        EXPECT_FALSE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << c.what;
        EXPECT_EQ(err.faultCode, c.code) << c.what << "\n" << fault();
        EXPECT_NE(fault().find("File '" + path + "' " + c.outer), std::string::npos) << c.what << "\n" << fault();
        EXPECT_NE(fault().find(c.cause), std::string::npos) << c.what << "\n" << fault();
        mgr()->reset();
    }
    // The same manager builds and plays a good file afterwards.
    GoodFile good;
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(write("good.idn", good.bytes)).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    EXPECT_EQ(next().number(), 0u);
}

// Counts and positions that promise more than the file holds are refused
// before anything is allocated for them: a 196 KB file of locators that
// overlap, each claiming 8189 entries, once made the reader ask for 800 MB.
TEST_F(FileReaderTest, AFileThatLiesAboutItsTablesAllocatesNothingForThem) {
    struct Case {
        const char* what;
        bool overlapping;  // else one locator that claims more than the file holds
        const char* cause;
    } cases[] = {
        {"overlapping locators", true, "Invalid locator message chain"},
        {"locator larger than the file", false, "beyond the end of the file"},
    };
    for (const Case& c : cases) {
        GoodFile f;
        int64_t first = (int64_t)f.bytes.size();
        // The chain has 196 * 1024 / 16 = 12544 records of 16 bytes. Each claims 8189 entries of 8
        // bytes, so trusting them all would take 12544 * 65512 bytes, about 820 million, from a
        // file of some 200 KB.
        unsigned count = c.overlapping ? 196 * 1024 / 16 : 1;
        for (unsigned i = 0; i < count; i++) {
            size_t at = f.bytes.size();
            f.bytes.resize(at + 16, 0);
            // 16 + 8 * 8189 = 65528 still fits the 16-bit length field. Only the 16 header bytes
            // are written; the claimed entries run over the records behind them, or past the end
            // of the file when there is just one record.
            showfile::be16(f.bytes, at, 16 + 8 * 8189);
            showfile::be16(f.bytes, at + 2, 0x3884);
            // Offset 8 holds the position of the next locator. Each record points to the one
            // directly behind it, and 0 ends the chain, so the chain itself is finite and has no
            // loop; only the overlap gives it away.
            showfile::be64(f.bytes, at + 8, i + 1 < count ? at + 16 : 0);
        }
        // Points the anchor's track at the forged chain instead of its real table, which stays in
        // the file unused.
        showfile::be64(f.bytes, f.at().anchorFP + 120, (uint64_t)first);
        std::string path = write("lies.idn", f.bytes);
        MemSanStats before, after;
        ms_getStats(&before);
        EXPECT_FALSE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << c.what;
        ms_getStats(&after);
        EXPECT_NE(fault().find(c.cause), std::string::npos) << c.what << "\n" << fault();
        // The peak is a high-water mark that also shows memory already released again, so a large
        // table allocated and freed before the refusal would be seen. The 4 MiB leave room for the
        // ordinary work of a build.
        EXPECT_LT(after.peakBytes, before.peakBytes + 4 * 1024 * 1024) << c.what;
        mgr()->reset();
    }
}

TEST_F(FileReaderTest, AFileThatDisappearsPlaysOnFromTheOpenFile) {
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 600000)};
    std::string path = write("gone.idn", showfile::build("Gone", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    ASSERT_EQ(next().number(), 0u);
    // On POSIX systems removing the name leaves the data in place for whoever has the file open.
    // Playback to the end therefore shows that the reader keeps its handle and does not open the
    // path again.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    std::vector<Received> rest = collect(400);
    // One less than the file holds, because next() has already taken message 0.
    ASSERT_EQ(rest.size(), a.messages.size() - 1);
    EXPECT_TRUE(rest.back().closes()) << "the recorded close";
}

TEST_F(FileReaderTest, AnchorsBindByNumberOrNameAndUnmatchedTracksStaySilent) {
    showfile::Anchor one{"alpha", {{1, 0x80, "laser"}, {3, 0x80, "spare"}}, showfile::laserStream(0, 1, 50000, 200000)};
    showfile::Anchor two{"beta", {{2, 0x80, "beam"}}, showfile::laserStream(1, 2, 50000, 200000)};
    std::string path = write("bind.idn", showfile::build("Bind", {one, two}));
    // The trunk named "alpha" asks for anchor 2: the number wins. No trunk
    // serves the first anchor; the second's track binds by jack name.
    std::string trunks = "<trunk name='alpha' setup='anchorNum: 2'><jack name='beam' patch='dev'/></trunk>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, document(path, trunks, "<service name='dev' style='lapro' setup='serviceID: 5'/>").c_str()))
        << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> got = collect(400);
    // Only the messages of "beta" arrive. The trunk carries the name of the first anchor but is
    // spent on the second, so "alpha" has no trunk and the log has to say so.
    ASSERT_EQ(got.size(), two.messages.size()) << log;
    for (const Received& r : got) EXPECT_EQ(r.serviceID(), 5);
    drain();
    EXPECT_NE(log.find("IDNReader<show>|Prepare: No trunk for stream, stream=alpha"), std::string::npos) << log;
}

TEST_F(FileReaderTest, PositionWithoutLocatorTableIsRefusedForThatAnchor) {
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 100000, 3000000)};
    a.locators = false;
    std::string path = write("plain.idn", showfile::build("Plain", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    // The seek succeeds although this file cannot serve the position. In idle it is only noted;
    // the missing table shows up once play looks for the entry, and then it silences the anchor
    // instead of failing the call.
    ASSERT_EQ(mgr()->seek(&err, 2500, nullptr), 0) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    EXPECT_TRUE(collect(300).empty());
    drain();
    EXPECT_NE(log.find("Anchor show: Can't locate without locator table"), std::string::npos) << log;
    // From the start it plays.
    ASSERT_EQ(mgr()->seek(&err, 0, nullptr), 0) << fault();
    EXPECT_EQ(next().number(), 0u);
}

TEST_F(FileReaderTest, SteadyPlaybackMakesNoHeapCalls) {
    // 2 ms steps over 5 s give about 2500 messages. Warming up takes 1100 of them and the
    // measurement 500, so the counting ends well before the show does and no end-of-stream work
    // gets into it.
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 2000, 5000000)};
    std::string path = write("steady.idn", showfile::build("Steady", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    ASSERT_EQ(collect(1000, 1100).size(), 1100u);  // pools, caches and log queues reach their working size
    drain();  // room in the log queues, which grow only while nobody reads them
    MemSanStats before, after;
    ms_getStats(&before);
    // Collecting builds at least one vector for each packet. The limit of three can hold only
    // because these vectors of the test do not go through the counted heap.
    ASSERT_EQ(collect(1000, 500).size(), 500u);
    ms_getStats(&after);
    // Nothing per message; the pools may still take a block or two when a
    // busy machine delays the sink and more buffers are under way at once.
    EXPECT_LE(after.heapCalls - before.heapCalls, 3u) << "the steady path allocates nothing per message";
}

// The fetch path on the calling thread, as the fuzz target and the
// benchmark drive it.
TEST(FileReaderHarness, ReadsWholeFilesFromAPosition) {
    // There is no fixture here, so the test makes and destroys its own manager. The inner block
    // ends the harness, which works on the manager's environment, before that manager is
    // destroyed.
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    {
        showfile::Anchor one{"one", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 100000, 2900000)};
        showfile::Anchor two{"two", {{2, 0x84, "audio"}}, showfile::laserStream(3, 2, 50000, 2950000)};
        std::string path = scratchPath("tsr-harness.idn");
        ASSERT_TRUE(showfile::writeFile(path, showfile::build("Harness", {one, two})));
        readerharness::Harness h(mgr->env());
        ASSERT_TRUE(h.open(path));
        h.play(0);
        // 30 messages at 100 ms (0 to 2.9 s) and 60 at 50 ms (0 to 2.95 s). The count of live
        // inputs then has to be back at 0, or a message was fetched and not given back.
        EXPECT_EQ(h.counts().messages, one.messages.size() + two.messages.size());
        EXPECT_EQ(h.counts().liveInputs, 0);
        h.counts().messages = 0;
        h.play(1500);
        // Of the first anchor the numbers 15 to 29 remain, of the second 30 to 59. The message at
        // exactly 1.5 s counts in both.
        EXPECT_EQ(h.counts().messages, 15u + 30u) << "from 1.5 s on";
        std::remove(path.c_str());
    }
    TSRManager_destroy(mgr);
}

// ---- WAV files ----------------------------------------------------------------------------------
// Files made with sox (stereo PCM, 8-channel WAVE_FORMAT_EXTENSIBLE) play
// through a "WAV" feed to an "IDNClient" module on loopback; every message
// is checked at the device socket against the frames of the file.

namespace {

bool haveSox() { return system("command -v sox >/dev/null 2>&1") == 0; }

// A device message taken apart.
struct WavMsg {
    // The accessors below split the 16-bit content ID: 0x4000 says that a configuration header
    // follows, the next six bits are the channel, the low byte is the chunk type. 0xC120, for
    // example, is channel 1, chunk type 0x20, with configuration. They do not check the length, so
    // a message must hold at least its header, and 12 bytes when the configuration bit is set.
    Received r;
    uint16_t contentID() const { return getBE16(r.message.data() + 2); }
    unsigned channel() const { return (contentID() >> 8) & 0x3F; }
    uint8_t chunkType() const { return contentID() & 0xFF; }
    bool config() const { return contentID() & 0x4000; }
    uint8_t words() const { return config() ? r.message[8] : 0; }
    uint8_t flags() const { return config() ? r.message[9] : 0; }
    uint8_t serviceMode() const { return config() ? r.message[11] : 0; }
    // The first byte after the configuration header and its words.
    size_t bodyAt() const { return 8 + (config() ? 4u + 4u * words() : 0u); }
    // Each configuration word holds two 16-bit descriptors, the first at offset 12. One word gives
    // two entries, and a message without configuration gives an empty list.
    std::vector<uint16_t> descriptors() const {
        std::vector<uint16_t> d;
        for (unsigned i = 0; i < 2u * words(); i++) d.push_back(getBE16(r.message.data() + 12 + 2 * i));
        return d;
    }
};

// Frames of a WAV file as signed samples (sox converts it to raw).
std::vector<int16_t> rawFrames(const std::string& wav) {
    // The result is interleaved and counts single samples, so a stereo file gives two for each
    // frame. The expected values come from sox and not from the code under test. If the raw file
    // cannot be opened the list is empty, and the size checks of the callers catch that.
    std::string raw = wav + ".raw";
    std::string cmd = "sox '" + wav + "' -t raw -e signed-integer -b 16 -L '" + raw + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    FILE* f = fopen(raw.c_str(), "rb");
    std::vector<int16_t> s;
    if (!f) return s;
    uint8_t b[2];
    while (fread(b, 1, 2, f) == 2) s.push_back((int16_t)getLE16(b));
    fclose(f);
    unlink(raw.c_str());
    return s;
}

// A WAV file from samples (interleaved), written by sox.
void soxWav(const std::string& wav, unsigned channels, const std::vector<int16_t>& samples,
            const std::string& options = "") {
    // The samples are written as little-endian raw data, whatever the byte order of the machine,
    // and sox adds the header. The rate is fixed at 48 kHz. A fatal check in here leaves only this
    // helper; the calling test goes on.
    std::string raw = wav + ".in";
    FILE* f = fopen(raw.c_str(), "wb");
    ASSERT_TRUE(f);
    for (int16_t v : samples) {
        uint8_t b[2];
        putLE16(b, (uint16_t)v);
        fwrite(b, 1, 2, f);
    }
    fclose(f);
    std::string cmd = "sox -t raw -r 48000 -e signed-integer -b 16 -L -c " + std::to_string(channels) + " '" + raw +
                      "' " + options + " '" + wav + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    unlink(raw.c_str());
}

// Turns a signed sample into an 8-bit intensity by its distance from zero: 12345 gives 96, 128
// gives 1, -129 gives 1, -1 gives 0. The complement keeps -32768 at 32767, which gives 255; plain
// negation would give 32768, then 256, and the cast would make that 0.
uint8_t fold(int16_t s) { return (uint8_t)((s < 0 ? ~s : s) >> 7); }

}  // namespace

class FileReaderWAV : public FileReaderTest {
protected:
    std::string wavDocument(const std::string& path, const std::string& trunks, const std::string& services) {
        // Reuses the document of the base class and swaps the 11 characters of the first style
        // attribute. This hits the feed because the feed stands before the services in the text.
        std::string doc = document(path, trunks, services);
        size_t at = doc.find("style='IDN'");
        return doc.replace(at, 11, "style='WAV'");
    }
    std::string stereoDocument(const std::string& path) {
        return wavDocument(path, "<trunk name='t'><jack name='sound' patch='dev'/></trunk>",
                           "<service name='dev' style='audio' setup='serviceID: 3'/>");
    }
    // Messages until quiet, taken apart.
    std::vector<WavMsg> collectWav(unsigned quietMS, size_t max = 100000) {
        std::vector<WavMsg> out;
        for (const Received& r : collect(quietMS, max)) out.push_back(WavMsg{r});
        return out;
    }
    std::string stereoFile(const std::string& name, const std::string& length) {
        // The length goes to sox as it is: "3" means seconds, "24100s" means samples. Left and
        // right get different tones, so swapped channels would fail the sample checks.
        std::string path = dir + "/" + name;
        std::string cmd = "sox -n -r 48000 -c 2 -b 16 -e signed-integer '" + path + "' synth " + length +
                          " sine 440 sine 1234 gain -1";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return path;
    }
    // Checks the samples of consecutive stereo messages against the frames
    // from frame first on (zero frames beyond the file).
    void expectStereoSamples(const std::vector<WavMsg>& got, const std::vector<int16_t>& s, size_t first) {
        // Message i, sample k is frame first + i * 192 + k; with first = 72000, message 2, sample
        // 5, that is frame 72389. The messages must therefore follow each other without a gap, and
        // one that is missing shows up as a mismatch at the next frame.
        size_t frames = s.size() / 2;
        for (size_t i = 0; i < got.size(); i++) {
            const Bytes& m = got[i].r.message;
            size_t at = got[i].bodyAt();
            // Messages have a fixed size: 4 bytes of chunk header and 192 stereo frames of 4
            // bytes. The last one of a file is filled up with zeros instead of being shortened.
            // 192 frames at 48 kHz last 4000 microseconds, the duration checked next.
            ASSERT_EQ(m.size(), at + 4 + 192 * 4) << "message " << i;
            ASSERT_EQ(getBE32(m.data() + at), 4000u) << "sample chunk duration, message " << i;
            for (size_t k = 0; k < 192; k++) {
                size_t f = first + i * 192 + k;
                int16_t l = f < frames ? s[2 * f] : 0, r = f < frames ? s[2 * f + 1] : 0;
                ASSERT_EQ((int16_t)getBE16(m.data() + at + 4 + 4 * k), l) << "frame " << f;
                ASSERT_EQ((int16_t)getBE16(m.data() + at + 6 + 4 * k), r) << "frame " << f;
            }
        }
    }
};

TEST_F(FileReaderWAV, StereoFilePlaysAsAudioFrameByFrame) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    // 24100 frames: 125 full messages and one of 100 frames and 92 zero frames.
    std::string path = stereoFile("stereo.wav", "24100s");
    std::vector<int16_t> s = rawFrames(path);
    ASSERT_EQ(s.size(), 2u * 24100);
    ASSERT_TRUE(mgr()->buildFromXML(&err, stereoDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<WavMsg> got = collectWav(500);
    ASSERT_EQ(got.size(), 126u) << log;
    for (size_t i = 0; i < got.size(); i++) {
        const WavMsg& m = got[i];
        EXPECT_EQ(m.chunkType(), 0x20) << i;
        EXPECT_EQ(m.r.stamp() - got[0].r.stamp(), 4000u * i) << "4 ms apart, message " << i;
        EXPECT_EQ(m.channel(), got[0].channel()) << i;
        // Among the 126 messages these are numbers 0 and 64, which lie 256 ms apart. The last,
        // number 125, is no multiple of 64, so its configuration header exists only to carry the
        // close: flag 0x02 and no words.
        bool repeat = i % 64 == 0;  // the first, then whenever more than 250 ms have passed
        bool last = i + 1 == got.size();
        EXPECT_EQ(m.config(), repeat || last) << i;
        if (repeat) {
            EXPECT_EQ(m.flags(), 0x01) << i;
            EXPECT_EQ(m.serviceMode(), 0x0C) << i;
            EXPECT_EQ(m.descriptors(), (std::vector<uint16_t>{0x6102, 0x0000})) << i;
            EXPECT_EQ(m.r.serviceID(), 3) << "the device's service";
        }
        if (last) {
            EXPECT_EQ(m.flags(), 0x02) << "close without configuration";
            EXPECT_EQ(m.words(), 0);
            EXPECT_TRUE(m.r.closes());
        }
    }
    expectStereoSamples(got, s, 0);
    drain();
    // 24100 frames of 4 bytes are 96400 bytes, and 24100 / 48000 is 0.502 s.
    EXPECT_NE(log.find("RIFF/WAVE(data): size=96400, duration=0:00.502"), std::string::npos) << log;
}

namespace {
// An 8-channel laser-show layout: X, Y, red, green, blue, effects, audio
// left and right. The effect channel carries three effect frames.
struct LaserShow {
    // 1970 frames: ten full messages and one with 50 frames, so each stream also has to pad its
    // end.
    static constexpr size_t kFrames = 192 * 10 + 50;
    std::vector<int16_t> s;
    std::vector<Bytes> effectFrames;
    std::map<size_t, size_t> byteFrame;  // (effect frame << 16 | byte index) -> WAV frame
    LaserShow() : s(kFrames * 8) {
        // Picked for fold(): both extremes, the values around zero, a pair of opposite sign, and
        // 128 and -129, which lie just at the step from 0 to 1. The offsets 0, 3 and 5 below keep
        // the three colours on different entries in each frame, so mixed-up channels are noticed.
        const int16_t colours[] = {-32768, -1, 0, 32767, 12345, -12345, 128, -129};
        for (size_t f = 0; f < kFrames; f++) {
            int16_t* x = &s[f * 8];
            x[0] = (int16_t)(f * 16);
            x[1] = (int16_t)(-(int)f * 7);
            x[2] = colours[f % 8];
            x[3] = colours[(f + 3) % 8];
            x[4] = colours[(f + 5) % 8];
            x[6] = (int16_t)(f * 3);
            x[7] = (int16_t)(-(int)f * 3 - 1);
        }
        // The encoding: zeros synchronise, 0x00FF starts a frame, 0x0100+b
        // is a byte (up to three zeros may lie between bytes), four zeros
        // end it. Frame 2 is longer than a message; frame 3 starts just
        // before a message boundary.
        put(100, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0);
        // 250 bytes with three zeros before each fortieth one make six gaps. The encoder has to
        // split the frame over several messages and must not take a gap for its end.
        Bytes big;
        for (unsigned i = 0; i < 250; i++) big.push_back((uint8_t)(i * 7));
        put(300, big, 40);
        put(192 * 6 + 189, Bytes{0xFF, 0x00, 0x80, 0x7F, 0x01}, 0);
    }
    void put(size_t at, const Bytes& bytes, size_t gapEvery) {
        size_t frame = effectFrames.size();
        effectFrames.push_back(bytes);
        // The start marker takes a WAV frame of its own, so the first byte lies at + 1. The end is
        // not written: the zeros the channel was filled with provide it, which requires at least
        // four free frames before the next put().
        s[at * 8 + 5] = 0x00FF;
        size_t f = at + 1;
        for (size_t i = 0; i < bytes.size(); i++) {
            // For the second effect frame, put at 300 with a gap every 40 bytes, byte 39 lies in
            // WAV frame 340 and byte 40 in 344. The map keeps these positions, because the time
            // stamps are checked against them later.
            if (gapEvery && i && i % gapEvery == 0) f += 3;  // three zeros keep the frame
            s[f * 8 + 5] = (int16_t)(0x0100 + bytes[i]);
            byteFrame[frame << 16 | i] = f;
            f++;
        }
    }
};
}  // namespace

TEST_F(FileReaderWAV, LaserShowLayoutFeedsHeadAudioAndEffects) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    LaserShow show;
    std::string path = dir + "/show.wav";
    soxWav(path, 8, show.s);
    {
        FILE* f = fopen(path.c_str(), "rb");
        uint8_t h[22] = {};
        ASSERT_EQ(fread(h, 1, sizeof h, f), sizeof h);
        fclose(f);
        // Offset 20 is the format tag of the header. The check makes sure that the test really
        // covers the extensible header and does not quietly turn into a second test of the plain
        // one.
        ASSERT_EQ(getLE16(h + 20), 0xFFFE) << "sox writes 8 channels as WAVE_FORMAT_EXTENSIBLE";
    }
    std::string trunks = "<trunk name='laser' setup='profile: lasershow'>"
                         "<jack name='head' setup='mapping: ZELT-head' patch='lapro'/>"
                         "<jack name='sound' setup='mapping: ZELT-audio' patch='audio'/>"
                         "<jack name='efx' setup='mapping: ZELT-efx' patch='dmx'/></trunk>";
    std::string services = "<service name='lapro' style='lapro' setup='serviceID: 1'/>"
                           "<service name='audio' style='audio' setup='serviceID: 2'/>"
                           "<service name='dmx' style='DMX512' setup='serviceID: 3'/>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, wavDocument(path, trunks, services).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<WavMsg> all = collectWav(500);
    // Streams by device service (the channel's routing names it).
    std::map<unsigned, uint8_t> serviceOf;
    std::map<uint8_t, std::vector<WavMsg>> by;
    for (const WavMsg& m : all) {
        if (m.config() && (m.flags() & 0x01)) serviceOf[m.channel()] = m.r.serviceID();
        ASSERT_TRUE(serviceOf.count(m.channel())) << "a message before its channel's routing";
        by[serviceOf[m.channel()]].push_back(m);
    }
    const size_t messages = 11;  // 10 full blocks and one of 50 frames
    ASSERT_EQ(by[1].size(), messages) << log;
    ASSERT_EQ(by[2].size(), messages) << log;
    // One origin for all three streams. Audio and effects are measured against the first laser
    // stamp, so a constant shift between the streams would be found too.
    uint32_t t0 = by[1][0].r.stamp();

    for (size_t i = 0; i < messages; i++) {
        const WavMsg& m = by[1][i];
        EXPECT_EQ(m.chunkType(), 0x01);
        EXPECT_EQ(m.r.stamp() - t0, 4000u * i);
        if (i == 0) {
            EXPECT_EQ(m.serviceMode(), 0x01);
            EXPECT_EQ(m.descriptors(),
                      (std::vector<uint16_t>{0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000}));
        }
        EXPECT_EQ(m.config(), i == 0 || i + 1 == messages) << i;
        if (i + 1 == messages) {
            EXPECT_TRUE(m.r.closes());
        }
        size_t at = m.bodyAt();
        // A laser sample takes 7 bytes: X and Y with 16 bits each, then one byte each for red,
        // green and blue.
        ASSERT_EQ(m.r.message.size(), at + 4 + 192 * 7);
        for (size_t k = 0; k < 192; k++) {
            size_t f = i * 192 + k;
            const uint8_t* p = m.r.message.data() + at + 4 + 7 * k;
            // Stays zero for frames behind the end of the file, which is just the padding expected
            // in message 10.
            int16_t x[8] = {};
            if (f < LaserShow::kFrames) memcpy(x, &show.s[f * 8], sizeof x);
            ASSERT_EQ((int16_t)getBE16(p), x[0]) << f;
            ASSERT_EQ((int16_t)getBE16(p + 2), x[1]) << f;
            ASSERT_EQ(p[4], fold(x[2])) << f;
            ASSERT_EQ(p[5], fold(x[3])) << f;
            ASSERT_EQ(p[6], fold(x[4])) << f;
        }
        const WavMsg& a = by[2][i];
        EXPECT_EQ(a.chunkType(), 0x20);
        EXPECT_EQ(a.r.stamp() - t0, 4000u * i);
        if (i == 0) {
            EXPECT_EQ(a.serviceMode(), 0x0C);
        }
        at = a.bodyAt();
        ASSERT_EQ(a.r.message.size(), at + 4 + 192 * 4);
        for (size_t k = 0; k < 192; k++) {
            size_t f = i * 192 + k;
            const uint8_t* p = a.r.message.data() + at + 4 + 4 * k;
            ASSERT_EQ((int16_t)getBE16(p), f < LaserShow::kFrames ? show.s[f * 8 + 6] : 0) << f;
            ASSERT_EQ((int16_t)getBE16(p + 2), f < LaserShow::kFrames ? show.s[f * 8 + 7] : 0) << f;
        }
    }

    // Effects: the bytes of each effect frame, in order, with offsets,
    // sequence numbers and the frame ends; each message stamped with the
    // time of the WAV frame of its first byte.
    const std::vector<WavMsg>& e = by[3];
    ASSERT_GE(e.size(), 4u) << log;
    // The last element is the effect frame being put together. It starts out empty, its size is
    // the offset the next message must state, and a message with the end flag opens a new one.
    std::vector<Bytes> frames(1);
    int sequence = -1;
    for (size_t i = 0; i < e.size(); i++) {
        const WavMsg& m = e[i];
        if (i == 0) {
            EXPECT_EQ(m.flags(), 0x01) << "the first message routes the channel";
            EXPECT_EQ(m.serviceMode(), 0x03);
            EXPECT_EQ(m.words(), 0);
        }
        if (i + 1 == e.size()) {
            // Nothing was left to carry the close: a message without a chunk.
            EXPECT_EQ(m.chunkType(), 0x00);
            EXPECT_EQ(m.r.message.size(), 12u);
            EXPECT_TRUE(m.r.closes());
            break;
        }
        ASSERT_EQ(m.chunkType(), 0x10) << i;
        size_t at = m.bodyAt();
        const uint8_t* c = m.r.message.data() + at;
        if (sequence >= 0) {
            EXPECT_EQ(c[1], (uint8_t)(sequence + 1)) << "sequence, message " << i;
        }
        sequence = c[1];
        EXPECT_EQ(getBE16(c + 2), frames.back().size()) << "byte offset within the effect frame, message " << i;
        size_t count = m.r.message.size() - at - 4;
        EXPECT_LE(count, 192u);
        // A message may bring a frame end and no bytes. It has no first byte whose WAV frame could
        // give the time, so its stamp is left unchecked.
        if (count) {
            size_t frame = frames.size() - 1, index = frames.back().size();
            size_t wavFrame = show.byteFrame[frame << 16 | index];
            // Whole blocks count 4000 microseconds each and the rest is rounded down. The first
            // effect byte lies in frame 101: 0 blocks and 101 * 4000 / 192 = 2104.
            EXPECT_EQ(m.r.stamp() - t0, (uint32_t)(wavFrame / 192 * 4000 + wavFrame % 192 * 4000 / 192))
                << "message " << i;
        }
        frames.back().insert(frames.back().end(), c + 4, c + 4 + count);
        if (c[0] & 0x01) frames.push_back(Bytes());
    }
    // Each end flag opened a new element, so after the last one an empty frame is left over and
    // has to go before the comparison.
    frames.pop_back();
    EXPECT_EQ(frames, show.effectFrames) << log;
}

TEST_F(FileReaderWAV, EffectSignalsOfAnyShapeYieldWhatTheDecoderStepsSay) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    // An effect channel of random pieces: silences short and long, frame
    // starts of both kinds, runs of bytes with gaps of one to five zeros,
    // stray symbols that lose synchronisation. The device must see exactly
    // the bytes and frame ends that the decoder, stepped frame by frame over
    // the file (and the zeros that pad its last message), gives.
    const size_t kFrames = 192 * 24 + 77;
    std::vector<int16_t> s(kFrames * 8);
    // A fixed seed gives the same signal on each run, so a failure can be repeated. The generator
    // relies on unsigned overflow, and the shift drops its low bits, which are the least random.
    uint32_t seed = 99;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // The loop has no step of its own: put() moves f on and does nothing at the end. Each round
    // writes at least one zero, so the loop is sure to finish.
    for (size_t f = 0; f < kFrames;) {
        auto put = [&](uint16_t v) {
            if (f < kFrames) s[f++ * 8 + 5] = (int16_t)v;
        };
        // One time in eight a silence of 150 to 449 frames, which covers a message boundary and
        // often whole messages; otherwise now and then 1 to 3 zeros, too few to end a frame;
        // mostly 4 to 43.
        uint32_t zeros = rnd(8) == 0 ? 150 + rnd(300) : rnd(8) == 0 ? 1 + rnd(3) : 4 + rnd(40);
        for (; zeros; zeros--) put(0);
        if (rnd(8) != 0) put(rnd(2) ? 0x00FF : 0x01FF);
        for (uint32_t n = rnd(rnd(3) == 0 ? 260 : 20); n; n--) {
            put((uint16_t)(0x0100 + rnd(256)));
            if (rnd(16) == 0)
                for (uint32_t z = 1 + rnd(rnd(4) == 0 ? 5 : 3); z; z--) put(0);
        }
        if (rnd(10) == 0) put((uint16_t)(rnd(2) ? 0x8000 + rnd(0x8000) : 1 + rnd(0xFE)));
    }
    // The expectation is made with effectStep() itself. This test therefore checks how the bytes
    // are cut into messages and put together again, not the decoding rules; those are pinned by
    // the hand-written frames of LaserShow.
    std::vector<int> want;  // bytes, -2 for a frame end
    uint8_t d = wavenc::EFFECT_SEARCHING;
    // Runs to the end of the last whole message: 4685 frames are rounded up to 4800. The 115 zeros
    // in between matter, because they can still end a frame that was open when the file stopped.
    for (size_t f = 0; f < (kFrames + 191) / 192 * 192; f++) {
        int r = wavenc::effectStep(&d, f < kFrames ? (uint16_t)s[f * 8 + 5] : 0);
        if (r == wavenc::EFFECT_FRAME_END)
            want.push_back(-2);
        else if (r != wavenc::EFFECT_NONE)
            want.push_back(r);
    }
    // Guards against an empty success: a signal with hardly any complete frames would make the
    // comparison pass without testing much.
    ASSERT_GT(std::count(want.begin(), want.end(), -2), 10) << "the pieces make frames";

    std::string path = dir + "/efx.wav";
    soxWav(path, 8, s);
    std::string trunks = "<trunk name='laser' setup='profile: lasershow'>"
                         "<jack name='efx' setup='mapping: ZELT-efx' patch='dmx'/></trunk>";
    ASSERT_TRUE(mgr()->buildFromXML(
        &err, wavDocument(path, trunks, "<service name='dmx' style='DMX512' setup='serviceID: 3'/>").c_str()))
        << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<int> got;
    size_t sinceEnd = 0;
    for (const WavMsg& m : collectWav(500)) {
        if (m.chunkType() == 0x00) continue;  // only the close
        ASSERT_EQ(m.chunkType(), 0x10);
        const uint8_t* c = m.r.message.data() + m.bodyAt();
        size_t count = m.r.message.size() - m.bodyAt() - 4;
        ASSERT_LE(count, 192u);
        EXPECT_EQ(getBE16(c + 2), (uint16_t)sinceEnd) << "byte offset, message " << got.size();
        got.insert(got.end(), c + 4, c + 4 + count);
        sinceEnd += count;
        // The end mark goes behind the bytes of the same message, since the flag applies after
        // them, and the offset starts again at 0.
        if (c[0] & 0x01) got.push_back(-2), sinceEnd = 0;
    }
    EXPECT_EQ(got, want) << log;
}

TEST_F(FileReaderWAV, BadFilesAreRefusedWithTheirFaults) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    std::string good = stereoFile("good.wav", "0.1");
    std::string r441 = dir + "/r441.wav", b8 = dir + "/b8.wav";
    ASSERT_EQ(system(("sox -n -r 44100 -c 2 -b 16 '" + r441 + "' synth 0.1 sine 440").c_str()), 0);
    ASSERT_EQ(system(("sox -n -r 48000 -c 2 -b 8 '" + b8 + "' synth 0.1 sine 440").c_str()), 0);
    Bytes bytes;
    {
        FILE* f = fopen(good.c_str(), "rb");
        uint8_t b[65536];
        size_t n = fread(b, 1, sizeof b, f);
        fclose(f);
        bytes.assign(b, b + n);
    }
    // The edits below use fixed offsets and need the plain layout: "WAVE" at 8, the format chunk
    // from 12 to 35, "data" at 36. Should sox write further chunks, this check stops the test
    // before the edits hit the wrong bytes.
    ASSERT_EQ(Bytes(bytes.begin() + 36, bytes.begin() + 40), (Bytes{'d', 'a', 't', 'a'})) << "a canonical header";
    auto edited = [&](const std::string& name, void (*edit)(Bytes&)) {
        Bytes b = bytes;
        edit(b);
        return write(name, b);
    };
    // Code -56 stands for a file that opens but has the wrong content, -10 for one that does not
    // open. The cuts are placed to reach different checks: 30 bytes end inside the format chunk,
    // 36 bytes end just before the data chunk.
    struct Case {
        std::string path;
        int code;
        std::string cause;
    } cases[] = {
        {write("text.wav", Bytes{'h', 'e', 'l', 'l', 'o'}), -56, "is no RIFF file"},
        {edited("avi.wav", [](Bytes& b) { memcpy(b.data() + 8, "AVI ", 4); }), -56, "is no WAVE-RIFF file"},
        {edited("nofmt.wav", [](Bytes& b) { b.erase(b.begin() + 12, b.begin() + 36); }), -56, "- No format tag"},
        {r441, -56, "- unsupported frequency 44100"},
        {b8, -56, "- unsupported bits per sample 8"},
        {edited("cut.wav", [](Bytes& b) { b.resize(30); }), -56, "fread failed"},
        {edited("nodata.wav", [](Bytes& b) { b.resize(36); }), -56, "- data section expected"},
        {dir + "/missing.wav", -10, "open failed, errno=2"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(mgr()->buildFromXML(&err, stereoDocument(c.path).c_str())) << c.path;
        EXPECT_EQ(err.faultCode, c.code) << c.path << "\n" << fault();
        EXPECT_NE(fault().find(c.cause), std::string::npos) << c.path << "\n" << fault();
        mgr()->reset();
    }
    // The same manager plays a good file afterwards.
    ASSERT_TRUE(mgr()->buildFromXML(&err, stereoDocument(good).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // 0.1 s at 48 kHz is 4800 frames, exactly 25 messages of 192.
    EXPECT_EQ(collect(300).size(), 25u);
}

TEST_F(FileReaderWAV, JacksWithoutAnEncoderStayMutedOthersPlay) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    std::string path = dir + "/four.wav";
    ASSERT_EQ(system(("sox -n -r 48000 -c 4 -b 16 -e signed-integer '" + path + "' synth 0.05 sine 440").c_str()), 0);
    // Three kinds of trunk meet a file with four channels: the laser show profile, the r7test
    // profile and none at all. The build and the play call still succeed; each jack is muted on
    // its own and named in the log.
    std::string trunks = "<trunk name='laser' setup='profile: lasershow'>"
                         "<jack name='head' setup='mapping: ZELT-head' patch='lapro'/></trunk>"
                         "<trunk name='test' setup='profile: r7test'><jack name='any' patch='lapro'/></trunk>"
                         "<trunk name='plain'><jack name='sound' patch='lapro'/></trunk>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, wavDocument(path, trunks, "<service name='lapro' style='lapro' setup='serviceID: 1'/>").c_str()))
        << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    EXPECT_TRUE(collect(300).empty());
    drain();
    for (const char* jack : {"head", "any", "sound"})
        EXPECT_NE(log.find(std::string("WAVJack<") + jack + ">|Prepare: Muted, encoder setup error"), std::string::npos)
            << jack << "\n" << log;
}

TEST_F(FileReaderWAV, SeekLandsOnTheFramePauseHoldsPlayResumes) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    std::string path = stereoFile("long.wav", "3");
    std::vector<int16_t> s = rawFrames(path);
    ASSERT_TRUE(mgr()->buildFromXML(&err, stereoDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->seek(&err, 1500, nullptr), 0) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // Stops after 30 messages, 120 ms into the rest of the file, so the pause falls into running
    // output.
    std::vector<WavMsg> first = collectWav(1000, 30);
    ASSERT_EQ(first.size(), 30u);
    EXPECT_TRUE(first[0].config());
    // A seek in a WAV file is exact to the frame: 1500 ms is frame 72000, a multiple of 192 only
    // by the choice of the target. The check begins at the first sample of the first message.
    expectStereoSamples(first, s, 72000);  // 1.5 s at 48 kHz

    ASSERT_EQ(mgr()->pause(&err, nullptr), 0) << fault();
    std::vector<WavMsg> held = collectWav(400);
    EXPECT_LE(held.size(), 2u) << "what the sink had taken may still leave";
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<WavMsg> rest = collectWav(500);
    std::vector<WavMsg> all = first;
    all.insert(all.end(), held.begin(), held.end());
    all.insert(all.end(), rest.begin(), rest.end());
    // Under a sanitizer's slowdown the pause can take effect after messages
    // came due, which the paused sink then refuses: there only the pieces
    // themselves are checked.
    if (!kSanitizer) {
        // From frame 72000 to 144000 there are 72000 frames, or 375 messages. The drain in the
        // failure text fetches the latest log entries; it runs only when the check fails.
        ASSERT_EQ(all.size(), 375u) << "nothing lost across the pause: 1.5 s in 4 ms messages; " << first.size()
                                    << "+" << held.size() << "+" << rest.size() << "\n" << (drain(), log);
    }
    // The device sees the sink's clock, which stood still in the pause.
    for (const std::vector<WavMsg>* part : {&first, &rest})
        for (size_t i = 1; i < part->size(); i++) EXPECT_EQ((*part)[i].r.stamp() - (*part)[i - 1].r.stamp(), 4000u) << i;
    // The three pieces are checked as one run, so a message lost or sent twice at the pause would
    // shift all later samples.
    if (!kSanitizer) expectStereoSamples(all, s, 72000);
    EXPECT_TRUE(all.back().r.closes());
    mgr()->idle(nullptr);
    drain();
    EXPECT_EQ(log.find("Enqueued messages during reset"), std::string::npos) << log;
}

TEST_F(FileReaderWAV, SentPacketsDecodeCleanlyInAnIndependentDissector) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    LaserShow show;
    std::string path = dir + "/show.wav";
    soxWav(path, 8, show.s);
    std::string trunks = "<trunk name='laser' setup='profile: lasershow'>"
                         "<jack name='head' setup='mapping: ZELT-projector' patch='lapro'/>"
                         "<jack name='sound' setup='mapping: ZELT-audio' patch='audio'/></trunk>";
    std::string services = "<service name='lapro' style='lapro' setup='serviceID: 1'/>"
                           "<service name='audio' style='audio' setup='serviceID: 2'/>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, wavDocument(path, trunks, services).c_str())) << fault();
    std::string pcap = dir + "/out.pcap";
    device->startCapture(pcap);
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // Eleven messages for the laser and eleven for the audio; the 1970 frames of the show fill ten
    // and a part of the eleventh.
    EXPECT_EQ(collect(400).size(), 22u);
    device->stopCapture();
    std::string all;
    EXPECT_EQ(testnet::dissectorComplaints(pcap, &all, 0), "") << all;
}

TEST_F(FileReaderWAV, ForkedShowReachesDeviceAndRecorderToItsLastMessage) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    // 76 messages of 192 frames: X, Y, channel 7 (the audio field), then
    // red, green, blue.
    const size_t frames = 76 * 192;
    std::vector<int16_t> s(frames * 8);
    // The products exceed 16 bits and wrap, which does no harm: the test only asks that the same
    // values come out again. Channels 5 and 7 stay zero, so the audio found later can come only
    // from index 6.
    for (size_t f = 0; f < frames; f++) {
        int16_t* x = &s[f * 8];
        x[0] = (int16_t)(f * 5);
        x[1] = (int16_t)(-(int)f * 3);
        x[2] = (int16_t)(f * 97);
        x[3] = (int16_t)(f * 31);
        x[4] = (int16_t)(-(int)f * 11);
        x[6] = (int16_t)(f * 7 + 1);
    }
    std::string path = dir + "/r7.wav", rec = dir + "/rec.wav";
    soxWav(path, 8, s);
    // A second device socket, so that laser and audio packets arrive apart and need no sorting by
    // service.
    testnet::Controller sound(1);
    std::string doc =
        "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='WAV' setup='path: " + path +
        "'><trunk name='t' setup='profile: r7test'><jack name='j' patch='fk'/></trunk></feed></sourceDriver>"
        "<filterDriver driverID='Raylume' name='fx' style='r7AudioFork' fork='laser|audio,rec'>"
        "<service name='fk' style='lapro'/></filterDriver>"
        "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='oneWay: true; remoteAddress: 127.0.0.1:" +
        std::to_string(device->localPort()) +
        "'><service name='laser' style='lapro' setup='serviceID: 7'/></module>"
        "<module name='snd' setup='oneWay: true; remoteAddress: 127.0.0.1:" + std::to_string(sound.localPort()) +
        "'><service name='audio' style='audio' setup='serviceID: 8'/></module></sinkDriver>"
        "<sinkDriver driverID='FileWriter' name='recorder'><module name='take' style='WAV' setup='path: " + rec +
        "'><service name='rec' style='audio'/></module></sinkDriver></tsrSetup>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<WavMsg> laser = collectWav(600);
    std::vector<WavMsg> audio;
    // Reads what has piled up in the second socket while the laser packets were being collected.
    // The times noted here are therefore reading times, not arrivals, and only the stamps are used
    // for the audio checks.
    for (Bytes b; (b = sound.receive(100)).size() >= 4;) audio.push_back(WavMsg{Received{b[0], Bytes(b.begin() + 4, b.end()), Clock::now()}});
    // The reset takes the graph down, and with it the recorder, before its file is read further
    // down.
    mgr()->reset();
    drain();
    ASSERT_EQ(laser.size(), 76u) << log;
    ASSERT_EQ(audio.size(), 76u) << log;
    EXPECT_EQ(log.find("Removed"), std::string::npos) << "nothing retracted at the end of the show\n" << log;
    for (size_t i = 0; i < 76; i++) {
        const WavMsg& l = laser[i];
        const WavMsg& a = audio[i];
        // The laser message holds 96 samples for 192 frames: the r7test path keeps each second
        // frame, so sample k belongs to frame i * 192 + 2 * k. The audio keeps all 192 frames,
        // with one channel of two bytes each.
        ASSERT_EQ(l.r.message.size(), l.bodyAt() + 4 + 96 * 7) << i;
        ASSERT_EQ(a.r.message.size(), a.bodyAt() + 4 + 192 * 2) << i;
        EXPECT_EQ(l.r.stamp() - laser[0].r.stamp(), 4000u * i) << i;
        EXPECT_EQ(a.r.stamp() - audio[0].r.stamp(), 4000u * i) << i;
        for (size_t k = 0; k < 96; k++) {
            size_t f = i * 192 + 2 * k;
            ASSERT_EQ((int16_t)getBE16(l.r.message.data() + l.bodyAt() + 4 + 7 * k), s[f * 8]) << "frame " << f;
        }
        for (size_t k = 0; k < 192; k++) {
            size_t f = i * 192 + k;
            ASSERT_EQ((int16_t)getBE16(a.r.message.data() + a.bodyAt() + 4 + 2 * k), s[f * 8 + 6]) << "frame " << f;
        }
    }
    EXPECT_TRUE(laser.back().r.closes()) << "the last message carries its samples and the close";
    EXPECT_TRUE(audio.back().r.closes());
    std::vector<int16_t> recorded = rawFrames(rec);
    // Twice the number of frames, because the single audio channel is recorded to both sides of a
    // stereo file; the loop below compares each side with the source.
    ASSERT_EQ(recorded.size(), 2 * frames) << "every audio sample recorded\n" << log;
    for (size_t f = 0; f < frames; f++) {
        ASSERT_EQ(recorded[2 * f], s[f * 8 + 6]) << "frame " << f;
        ASSERT_EQ(recorded[2 * f + 1], s[f * 8 + 6]) << "frame " << f;
    }
}

// A paused show with "holdMS": the device sees its channel close within
// holdMS (and a little) of the last message; playing on reopens it.
TEST_F(FileReaderTest, PausedShowClosesItsChannelAfterHoldMS) {
    const unsigned margin = kSanitizer ? 100 : 20;
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 3000000)};
    std::string path = write("show.idn", showfile::build("Hold", {a}));
    std::string xml = laserDocument(path);
    const size_t at = xml.find("oneWay: true'");
    ASSERT_NE(at, std::string::npos);
    // The 13 characters replaced include the closing quote, which the new text puts back, so the
    // setting lands inside the module's setup attribute.
    xml.replace(at, 13, "oneWay: true; holdMS: 250'");
    ASSERT_TRUE(mgr()->buildFromXML(&err, xml.c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> first = collect(1000, 20);
    ASSERT_EQ(first.size(), 20u);
    ASSERT_EQ(mgr()->pause(&err, nullptr), 0) << fault();
    std::vector<Received> held = collect(1000, 4);
    ASSERT_FALSE(held.empty());
    // Looks for the close by its flag and not by position, since one or more ordinary messages may
    // come before it.
    size_t close = 0;
    while (close < held.size() && !held[close].closes()) close++;
    ASSERT_LT(close, held.size()) << "the channel closes";
    // Messages the sink had taken may leave right at the pause.
    const Clock::time_point last = close ? held[close - 1].at : first.back().at;
    const auto quietMS = std::chrono::duration_cast<std::chrono::milliseconds>(held[close].at - last).count();
    // Allows 5 ms below the 250, because both times are arrivals at this socket and a delay of the
    // earlier message shortens the gap that is measured.
    EXPECT_GE(quietMS, 245);
    EXPECT_LE(quietMS, (long)(250 + margin));
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> resumed = collect(1000, 3);
    ASSERT_EQ(resumed.size(), 3u);
    // The first message routes the channel again (the reader's own
    // configuration, or the sink's copy of it before a message without one).
    EXPECT_EQ(getBE16(resumed[0].message.data() + 2) & 0xC000, 0xC000) << "a configuration first";
    EXPECT_EQ(resumed[0].message[9] & 0x01, 0x01);
    EXPECT_EQ(resumed[0].serviceID(), 7);
    // Compares the second and third message, because the first may be a configuration without a
    // message number.
    EXPECT_EQ(resumed[2].number(), resumed[1].number() + 1) << "then the show";
}
