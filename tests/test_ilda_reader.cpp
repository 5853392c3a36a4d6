// ILDA show playback end to end through the host interface: files written
// by the tests' own generator play through an "ILDA" feed of a
// "FileReader" driver to an "IDNClient" module whose device is a socket on
// loopback. What reaches the device is taken apart and compared point by
// point with what a 2D player shows of the file.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "support/ILDAFile.h"
#include "support/IdnController.h"
#include "support/LaserMessages.h"
#include "support/ReaderDeviceTest.h"
#include "support/TestSupport.h"
#include "tessara.h"

using ildagen::Bytes;
using ildagen::Pt;
using ildagen::Shown;

namespace {

// One message at the device, taken apart.
struct Msg {
    // The channel message alone, without the 4-byte packet header in front of it: bytes 2 and 3
    // are the content ID, 4 to 7 the timestamp, and the configuration, if there is one, starts at
    // 8.
    Bytes m;
    uint16_t contentID() const { return getBE16(m.data() + 2); }
    uint32_t stamp() const { return getBE32(m.data() + 4); }
    // Six bits, so the result is 0 to 63.
    unsigned channel() const { return (contentID() >> 8) & 0x3F; }
    bool hasConfig() const { return (contentID() & 0x4000) != 0; }
    bool routes() const { return hasConfig() && (m[9] & 0x01); }
    bool closes() const { return hasConfig() && (m[9] & 0x02); }
    uint32_t duration() const {
        // The sample chunk follows the configuration, whose first byte counts the descriptor words
        // after it. With 4 words the chunk starts at 12 + 16 = 28, without a configuration at 8.
        // Its duration is the low 24 bits of the first word; the top byte is something else and is
        // masked off.
        size_t at = hasConfig() ? 12 + 4u * m[8] : 8;
        return getBE32(m.data() + at) & 0xFFFFFF;
    }
    std::vector<Shown> points() const {
        Bytes s = laser::samplesOf(m);
        std::vector<Shown> out;
        // Seven bytes a point: X and Y as signed 16-bit values, then red, green and blue. A rest
        // of fewer than seven bytes is ignored.
        for (size_t i = 0; i + 7 <= s.size(); i += 7)
            out.push_back(Shown{(int16_t)getBE16(&s[i]), (int16_t)getBE16(&s[i + 2]), s[i + 4], s[i + 5], s[i + 6]});
        return out;
    }
};

}  // namespace

class FileReaderILDA : public ReaderDeviceTest {
protected:
    FileReaderILDA() : ReaderDeviceTest("tsr-ilda-") {}
    // An ILDA feed with the trunks given (default: one of every projector)
    // to one IDNClient module on the device.
    std::string document(const std::string& path, const std::string& feedSetup = "", const std::string& trunks = "",
                         const std::string& services = "") {
        // The port is read from the current device, so a test that replaces the device has to do
        // so before it builds its document. feedSetup is appended to the path and must begin with
        // a semicolon.
        return "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='ILDA' "
               "setup='path: " + path + feedSetup + "'>" +
               (trunks.empty() ? "<trunk name='all'><jack name='laser' patch='device'/></trunk>" : trunks) +
               "</feed></sourceDriver><sinkDriver driverID='IDNClient' name='out'><module name='dac' "
               "setup='remoteAddress: 127.0.0.1:" + std::to_string(device->localPort()) + "; oneWay: true'>" +
               (services.empty() ? "<service name='device' style='lapro' setup='serviceID: 7'/>" : services) +
               "</module></sinkDriver></tsrSetup>";
    }
    // Channel messages until quiet for quietMS.
    std::vector<Msg> collect(unsigned quietMS, size_t max = 100000) {
        std::vector<Msg> out;
        // Ends after a silence of quietMS or once max messages are in. A looping show never falls
        // silent, so tests of one must give a limit.
        while (out.size() < max) {
            Bytes b = device->receive(quietMS);
            if (b.empty()) break;
            if (b.size() < 12 || b[0] != 0x40) continue;  // the link's close and the like
            out.push_back(Msg{Bytes(b.begin() + 4, b.end())});
        }
        return out;
    }
    std::vector<Msg> play(const std::string& doc, unsigned quietMS = 400) {
        // These checks do not stop the test, because the function returns a value. After a failed
        // start the list simply comes back empty.
        EXPECT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
        EXPECT_EQ(mgr()->play(&err, nullptr), 0) << fault();
        return collect(quietMS);
    }
};

namespace {

// Checks a run of messages against the frames they show: points in order,
// frames cut into pieces of at most 200 points, each piece's duration and
// timestamp from the points before it at rate (unless a pause stopped the
// sink's clock in between: stamps false).
void expectFrames(const std::vector<Msg>& got, const std::vector<std::vector<Shown>>& frames, uint32_t rate,
                  bool stamps = true) {
    // Runs over the messages of all frames without restarting, while points counts all points so
    // far. A failed ASSERT leaves only this function, so the calling test carries on.
    size_t k = 0;
    uint64_t points = 0;
    // Stamps are compared relative to the first one. The unsigned subtraction stays right even if
    // the clock wraps during the show.
    uint32_t first = got.empty() ? 0 : got[0].stamp();
    for (size_t f = 0; f < frames.size(); f++) {
        uint64_t frameUS = 0;
        for (size_t at = 0; at < frames[f].size(); k++) {
            ASSERT_LT(k, got.size()) << "frame " << f << " point " << at;
            std::vector<Shown> pts = got[k].points();
            size_t want = std::min<size_t>(200, frames[f].size() - at);
            ASSERT_EQ(pts.size(), want) << "message " << k << " of frame " << f;
            for (size_t i = 0; i < want; i++)
                ASSERT_TRUE(pts[i] == frames[f][at + i]) << "frame " << f << " point " << at + i << ": " << pts[i].x
                                                         << "," << pts[i].y << " rgb " << (int)pts[i].r << ","
                                                         << (int)pts[i].g << "," << (int)pts[i].b;
            // Both ends are rounded from the running total instead of rounding each piece, so
            // errors do not add up. At 30 000 points per second the first 200 points end at 6666
            // and the next at 13333, which gives durations of 6666 and 6667.
            uint64_t t0 = points * 1000000 / rate, t1 = (points + want) * 1000000 / rate;
            if (stamps) {
                EXPECT_EQ(got[k].stamp() - first, (uint32_t)t0) << "message " << k;
            }
            EXPECT_EQ(got[k].duration(), t1 - t0) << "message " << k;
            frameUS += got[k].duration();
            points += want;
            at += want;
        }
        double exact = (double)frames[f].size() * 1e6 / rate;
        // Cutting a frame into pieces may move its length by the rounding at its two ends, hence
        // one microsecond of tolerance.
        EXPECT_LE(std::fabs((double)frameUS - exact), 1.0) << "frame " << f << " lasts its points over the rate";
    }
    EXPECT_EQ(k, got.size()) << "nothing after the last frame";
}

// Without a palette, indexed points are expected in the default colours.
std::vector<Shown> shownOf(uint8_t format, const std::vector<Pt>& pts,
                           const std::vector<std::array<uint8_t, 3>>* palette = nullptr) {
    std::vector<Shown> out;
    for (const Pt& p : pts) out.push_back(ildagen::shown(format, p, palette));
    return out;
}

// A show of count frames of one format on projector 0, frame i of
// points(i) points: its bytes, and what each frame shows.
struct Show {
    Bytes bytes;
    std::vector<std::vector<Shown>> frames;
};
template <typename Points>
Show showOf(unsigned count, uint8_t format, Points points) {
    Show show;
    std::vector<Bytes> parts;
    for (unsigned i = 0; i < count; i++) {
        // File bytes and expected points come from the same figure, so the two cannot drift apart.
        // The index also seeds the figure, which makes swapped frames noticeable.
        std::vector<Pt> pts = ildagen::figure(points(i), i);
        parts.push_back(ildagen::frame(format, pts, 0, (uint16_t)i));
        show.frames.push_back(shownOf(format, pts));
    }
    show.bytes = ildagen::join(parts);
    return show;
}

}  // namespace

TEST_F(FileReaderILDA, EveryFormatPlaysItsPointsInOrderWithTheirDurations) {
    std::vector<std::array<uint8_t, 3>> pal = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {250, 1, 2}};
    // The sizes probe the limit of 200 points a message: 200 fits in one, 201 leaves a message
    // with a single point, and 450 gives 200, 200 and 50.
    std::vector<Pt> f0 = ildagen::figure(37, 1), f1 = ildagen::figure(450, 2), f4 = ildagen::figure(200, 3),
                    f5 = ildagen::figure(201, 4), f1b = ildagen::figure(12, 5);
    f1[100].last = true;  // a last-point bit inside a frame ends nothing
    // Indexed points beyond the file's palette of four show dark.
    Bytes file = ildagen::join({
        ildagen::frame(0, f0, 0, 0),             // default palette
        ildagen::frame(1, f1, 0, 1, "f1", false),  // no last-point bit at its end
        ildagen::palette(pal),
        ildagen::frame(4, f4, 0, 2),
        ildagen::frame(5, f5, 0, 3),
        ildagen::frame(1, f1b, 0, 4),  // through the file's palette
        ildagen::endSection(),
    });
    // The same format appears before and after the palette section: f1 shows default colours and
    // f1b the file's, since a palette counts only for the frames behind it.
    std::vector<std::vector<Shown>> frames = {shownOf(0, f0), shownOf(1, f1), shownOf(4, f4), shownOf(5, f5),
                                              shownOf(1, f1b, &pal)};
    std::vector<Msg> got = play(document(write("formats.ild", file), "; pointRate: 20000; rla-stats: s#1"));
    // Gives the manager a turn and collects what it posted and logged, before posts and log are
    // examined.
    mgr()->idle(nullptr);
    drain();
    std::string stats;
    for (const std::string& p : posts) stats += p + "\n";
    for (const char* info : {"\"info\":\"start\"", "\"info\":\"fillup\"", "\"info\":\"stop\""})
        EXPECT_NE(stats.find(info), std::string::npos) << info << "\n" << stats;
    ASSERT_FALSE(got.empty()) << log;
    expectFrames(got, frames, 20000);
    EXPECT_TRUE(got.front().routes()) << "the first message carries the routing configuration";
    EXPECT_EQ(got.front().m[8], 4) << "X, Y, red, green, blue in four descriptor words";
    EXPECT_EQ(Bytes(got.front().m.begin() + 12, got.front().m.begin() + 28),
              (Bytes{0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x52, 0x7E, 0x52, 0x14, 0x51, 0xCC, 0x00, 0x00}));
    EXPECT_EQ(got.front().contentID() & 0xFF, 0x01) << "laser wave samples";
    // The close rides on the last message with points. A separate closing message would have
    // failed the check that nothing follows the last frame.
    EXPECT_TRUE(got.back().closes()) << "the end of the file closes the channel";
    for (size_t i = 1; i + 1 < got.size(); i++) EXPECT_FALSE(got[i].closes()) << i;
}

TEST_F(FileReaderILDA, TheConfigurationReturnsAfterMoreThan250ms) {
    // Frames of 150 points at 30 000 points per second: 5 ms each.
    Show show = showOf(120, 5, [](unsigned) { return 150u; });
    std::vector<Msg> got = play(document(write("long.ild", show.bytes)), 500);
    expectFrames(got, show.frames, 30000);
    uint32_t lastConfig = 0;
    bool seen = false;
    unsigned configs = 0;
    for (const Msg& m : got) {
        // Restates the rule on its own: strictly more than 250 ms since the last routing. At
        // exactly 250 ms it is not due, so with 5 ms frames it comes at 255, and the next at 510.
        // The signed difference survives a wrapping clock. routes() is used because a message that
        // only closes also has a configuration.
        bool due = !seen || (int32_t)(m.stamp() - lastConfig) > 250000;
        EXPECT_EQ(m.routes(), due) << "message at " << m.stamp() - got[0].stamp();
        if (m.routes()) lastConfig = m.stamp(), seen = true, configs++;
    }
    // The show lasts 120 * 5 = 600 ms, which leaves no room for a fourth at 765.
    EXPECT_EQ(configs, 3u) << "at 0, 255 and 510 ms";
}

TEST_F(FileReaderILDA, TrunksTakeTheFramesOfTheirProjector) {
    std::vector<Bytes> parts;
    std::map<int, std::vector<std::vector<Shown>>> byProjector;
    std::vector<std::vector<Shown>> all;
    for (unsigned i = 0; i < 9; i++) {
        // The frames go to projectors 0, 1 and 200 in turn. No trunk asks for projector 1, so its
        // three frames must not reach the device.
        uint8_t projector = (uint8_t)(i % 3 == 2 ? 200 : i % 3);
        std::vector<Pt> pts = ildagen::figure(50 + 10 * i, i);
        parts.push_back(ildagen::frame(1, pts, projector, (uint16_t)i));
        byProjector[projector].push_back(shownOf(1, pts));
        all.push_back(shownOf(1, pts));
    }
    std::string path = write("heads.ild", ildagen::join(parts));
    // The trunk for projector 9 has no frames but is patched to a real service. It may only cause
    // a warning and must not open a third channel.
    std::string trunks = "<trunk name='p0' setup='projector: 0'><jack name='a' patch='head0'/></trunk>"
                         "<trunk name='p200' setup='projector: 200'><jack name='b' patch='head200'/></trunk>"
                         "<trunk name='p9' setup='projector: 9'><jack name='c' patch='head0'/></trunk>";
    std::string services = "<service name='head0' style='lapro' setup='serviceID: 1'/>"
                           "<service name='head200' style='lapro' setup='serviceID: 2'/>";
    std::vector<Msg> got = play(document(path, "; pointRate: 10000", trunks, services));
    drain();
    // Each projector's frames on a channel of their own, routed to its service.
    std::map<unsigned, std::vector<Msg>> byChannel;
    std::map<unsigned, unsigned> serviceOf;
    for (const Msg& m : got) {
        byChannel[m.channel()].push_back(m);
        // Byte 10 is the service ID. It is what ties a channel to a trunk here, since the test
        // does not presume which channel number a trunk gets.
        if (m.routes()) serviceOf[m.channel()] = m.m[10];
    }
    ASSERT_EQ(byChannel.size(), 2u) << log;
    for (auto& c : byChannel) {
        int projector = serviceOf[c.first] == 1 ? 0 : 200;
        ASSERT_TRUE(serviceOf[c.first] == 1 || serviceOf[c.first] == 2);
        // The stamps count only the points of this projector, so its frames follow each other
        // without gaps for the ones skipped.
        expectFrames(c.second, byProjector[projector], 10000);
        EXPECT_TRUE(c.second.back().closes());
    }
    EXPECT_NE(log.find("ILDATrunk<p9>|Prepare: No frames for projector 9"), std::string::npos) << log;
    mgr()->reset();

    // Without "projector" a trunk shows every frame in file order.
    device.reset(new testnet::Controller(1));
    got = play(document(path, "; pointRate: 10000"));
    expectFrames(got, all, 10000);
}

TEST_F(FileReaderILDA, SeekLandsOnTheFrameShownAtTheTarget) {
    // Frames of 100, 200, ... 600 points at 10 000 points per second, each
    // shown twice: 20, 40, 60, 80, 100, 120 ms; they start at 0, 20, 60,
    // 120, 200 and 300 ms.
    Show show = showOf(6, 5, [](unsigned i) { return 100 * (i + 1); });
    const std::vector<std::vector<Shown>>& frames = show.frames;
    std::string path = write("seek.ild", show.bytes);
    // Each target falls in a known repeat. 70 ms lies in the first showing of frame 2 (60 to 90),
    // 119 in its second (90 to 120), and 250 is exactly where the second showing of frame 4
    // begins. One pass lasts 420 ms, so a looping seek to 425 means 5 ms and one to 550 means 130.
    struct Case {
        unsigned targetMS;
        bool loop;
        size_t frame;   // shown at the target
        unsigned pass;  // its repeat shown then (0 or 1)
    } cases[] = {
        {0, false, 0, 0}, {15, false, 0, 1}, {70, false, 2, 0}, {119, false, 2, 1}, {250, false, 4, 1},
        {419, false, 5, 1}, {425, true, 0, 0}, {420 + 130, true, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seek to " + std::to_string(c.targetMS) + (c.loop ? " looping" : ""));
        device.reset(new testnet::Controller(1));
        std::string doc = document(path, std::string("; pointRate: 10000; repeat: 2") + (c.loop ? "; loop: true" : ""));
        ASSERT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
        ASSERT_EQ(mgr()->seek(&err, c.targetMS, nullptr), 0) << fault();
        ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
        // The frame plays whole from its first point; the rest follow.
        std::vector<std::vector<Shown>> expected;
        size_t pieces = 0;
        // Lists up to three showings from the target on. For 419 without looping there is one, the
        // second showing of the last frame. For 425 with looping it is frame 0 twice and then
        // frame 1.
        for (size_t f = c.frame, pass = c.pass; expected.size() < 3 && f < frames.size();) {
            expected.push_back(frames[f]);
            // Rounds up to whole messages: 500 points take 3, 200 take 1.
            pieces += (frames[f].size() + 199) / 200;
            if (++pass == 2) pass = 0, f++;
            if (f == frames.size() && c.loop) f = 0;
        }
        // Stops at the number expected, because the show goes on behind the third showing and,
        // when looping, does not end.
        std::vector<Msg> got = collect(300, pieces);
        ASSERT_EQ(got.size(), pieces);
        // The first message after a seek has to open its channel, so the routing is sent there
        // even though the show starts in the middle.
        EXPECT_TRUE(got[0].routes());
        expectFrames(got, expected, 10000);
        mgr()->reset();
    }
}

TEST_F(FileReaderILDA, LoopStartsAgainWithoutClosingAndRepeatShowsEachFrameInARow) {
    std::vector<Pt> a = ildagen::figure(30, 1), b = ildagen::figure(40, 2);
    std::string path = write("loop.ild", ildagen::join({ildagen::frame(4, a), ildagen::frame(4, b, 0, 1)}));
    std::vector<Shown> sa = shownOf(4, a), sb = shownOf(4, b);
    ASSERT_TRUE(mgr()->buildFromXML(&err, document(path, "; pointRate: 10000; repeat: 3; loop: true").c_str()))
        << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // Two rounds of six showings and two more, one message each. The limit is needed since the
    // loop does not end by itself.
    std::vector<Msg> got = collect(500, 14);
    ASSERT_EQ(got.size(), 14u);
    // The stamps are checked across the restart as well: the second round continues the running
    // point count instead of starting again at 0.
    expectFrames(got, {sa, sa, sa, sb, sb, sb, sa, sa, sa, sb, sb, sb, sa, sa}, 10000);
    for (const Msg& m : got) EXPECT_FALSE(m.closes());
}

TEST_F(FileReaderILDA, RefusedFilesFailTheStartNamingTheByte) {
    Bytes good = ildagen::frame(1, ildagen::figure(5, 1));  // 62 bytes
    Bytes badSig = good;
    badSig[1] = 'X';
    Bytes shortPalette = ildagen::palette({{1, 2, 3}, {4, 5, 6}});
    // One byte less than the two declared colours need.
    shortPalette.pop_back();
    struct Case {
        std::string name;
        Bytes bytes;
        std::string cause;
    } cases[] = {
        {"sig.ild", ildagen::join({good, badSig}), "Wrong signature at byte 62"},
        {"format.ild", ildagen::join({good, ildagen::header(3, "", "", 1, 0, 0, 0), Bytes(6)}),
         "Unknown format code 3 at byte 69"},
        {"palette.ild", ildagen::join({good, shortPalette}), "Record count runs past the end of the file: palette at byte 62"},
        {"empty.ild", ildagen::endSection(), "No frames: the file ends at byte 32"},
    };
    for (const Case& c : cases) {
        std::string path = write(c.name, c.bytes);
        // The file is examined while the document is built, so a bad one is refused before
        // anything plays.
        EXPECT_FALSE(mgr()->buildFromXML(&err, document(path).c_str())) << c.name;
        EXPECT_EQ(err.faultCode, -56) << fault();
        EXPECT_NE(fault().find(path + ": " + c.cause), std::string::npos) << fault();
        // Clears the failed build, so that the next case starts from an empty manager.
        mgr()->reset();
    }
    EXPECT_FALSE(mgr()->buildFromXML(&err, document(dir + "/missing.ild").c_str()));
    // A file that cannot be opened has a code of its own, apart from the one for contents that are
    // refused.
    EXPECT_EQ(err.faultCode, -10);
    EXPECT_NE(fault().find("open failed, errno=2"), std::string::npos) << fault();
    mgr()->reset();

    // One setting a case: values just outside their range (999 and 200001 for the rate, 0 repeats,
    // projector 256), a word that is no truth value, and an unknown name. The fault has to name
    // the setting.
    struct Setting {
        std::string feed, trunk, text;
    } settings[] = {
        {"; pointRate: 999", "", "pointRate"},       {"; pointRate: 200001", "", "pointRate"},
        {"; repeat: 0", "", "repeat"},               {"; loop: maybe", "", "loop"},
        {"", "<trunk setup='projector: 256'/>", "projector"}, {"; rate: 5", "", "rate"},
    };
    std::string path = write("good.ild", good);
    for (const Setting& s : settings) {
        EXPECT_FALSE(mgr()->buildFromXML(&err, document(path, s.feed, s.trunk).c_str())) << s.feed << s.trunk;
        EXPECT_NE(fault().find(s.text), std::string::npos) << fault();
        mgr()->reset();
    }
}

TEST_F(FileReaderILDA, AFrameCutShortPlaysWhatIsThereWithAWarning) {
    std::vector<Pt> a = ildagen::figure(20, 1), b = ildagen::figure(300, 2);
    Bytes file = ildagen::join({ildagen::frame(5, a), ildagen::frame(5, b, 0, 1)});
    // Takes off 290 whole points and 3 bytes more. Of the tenth point 5 of 8 bytes remain, which
    // is not enough to show it.
    file.resize(file.size() - 8 * 290 - 3);  // 9 whole points of the second frame and part of the tenth
    // The expected frame shrinks to the 9 points that can be played.
    b.resize(9);
    std::vector<Msg> got = play(document(write("cut.ild", file), "; pointRate: 10000"));
    drain();
    expectFrames(got, {shownOf(5, a), shownOf(5, b)}, 10000);
    EXPECT_TRUE(got.back().closes());
    // The first frame takes 32 + 20 * 8 = 192 bytes, hence the position.
    EXPECT_NE(log.find("the frame at byte 192 ends early, 9 of 300 points, playing those"), std::string::npos) << log;
}

TEST_F(FileReaderILDA, AConvertedShowPlaysTheSameMessagesAsTheILDAFile) {
    // 1.1 s of frames at 20 000 points per second, each shown twice, true
    // colour and indexed through the file's palette.
    std::vector<std::array<uint8_t, 3>> pal = {{1, 2, 3}, {200, 100, 50}};
    std::vector<Bytes> parts = {ildagen::palette(pal)};
    // The show is longer than 250 ms, so the comparison also covers the routing configuration that
    // is repeated on the way.
    for (unsigned i = 0; i < 20; i++)
        parts.push_back(ildagen::frame(i % 2 ? 1 : 5, ildagen::figure(500 + i * 7, i), 0, (uint16_t)i));
    std::string ild = write("show.ild", ildagen::join(parts));
    std::string idn = dir + "/show.idn";
    TSRErr e;
    tsrErr_init(&e);
    // Rate and repeat must match the ones given to the ILDA feed below: they are worked into the
    // converted file and no longer set at playback.
    ASSERT_EQ(tsrShow_convert(ild.c_str(), idn.c_str(), "pointRate: 20000; repeat: 2; title: 'Converted show'", &e), 0)
        << (tsrErr_getMessage(&e) ? tsrErr_getMessage(&e) : "");
    tsrErr_reset(&e);

    // Each run starts at a clock value of its own, so the stamps are rewritten relative to the
    // first message. All other bytes stay as received.
    auto normalised = [](std::vector<Msg> v) {
        uint32_t first = v.empty() ? 0 : v[0].stamp();
        for (Msg& m : v) putBE32(m.m.data() + 4, m.stamp() - first);
        return v;
    };
    // Called only after the device has been replaced, since it reads the port at that moment. It
    // names the same service on the module as the other document, because the routing bytes are
    // compared too.
    auto idnDoc = [&] {
        return "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='IDN' "
                         "setup='path: " + idn + "'><trunk name='t' setup='anchorNum: 1'><jack name='laser' "
                         "setup='serviceID: 1' patch='device'/></trunk></feed></sourceDriver>"
                         "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='remoteAddress: 127.0.0.1:" +
                         std::to_string(device->localPort()) + "; oneWay: true'><service name='device' style='lapro' "
                         "setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
    };
    std::vector<Msg> runs[2];
    for (int k = 0; k < 2; k++) {
        device.reset(new testnet::Controller(1));
        std::string doc = k == 0 ? document(ild, "; pointRate: 20000; repeat: 2") : idnDoc();
        ASSERT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
        ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
        runs[k] = normalised(collect(500));
        mgr()->reset();
    }
    ASSERT_FALSE(runs[0].empty());
    ASSERT_EQ(runs[0].size(), runs[1].size());
    // Compares whole messages: configuration, chunk header, cut into pieces and samples.
    for (size_t i = 0; i < runs[0].size(); i++) ASSERT_EQ(runs[0][i].m, runs[1][i].m) << "message " << i;
    EXPECT_TRUE(runs[1].back().closes());
}

TEST_F(FileReaderILDA, PreloadFillsPlayRunsPauseHolds) {
    // 40 frames of 300 points at 30 000 points per second: 400 ms.
    Show show = showOf(40, 4, [](unsigned) { return 300u; });
    ASSERT_TRUE(mgr()->buildFromXML(&err, document(write("transport.ild", show.bytes)).c_str())) << fault();
    ASSERT_EQ(mgr()->preload(&err, nullptr), 0) << fault();
    // The clock stands in preload: at most what is due at 0 leaves.
    std::vector<Msg> got = collect(300);
    for (const Msg& m : got) EXPECT_EQ(m.stamp(), got[0].stamp());
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // 30 messages are 15 frames, each cut into 200 and 100 points, so the pause falls about 150 ms
    // into the 400 ms show.
    std::vector<Msg> part = collect(1000, 30);
    got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(mgr()->pause(&err, nullptr), 0) << fault();
    std::vector<Msg> held = collect(300);
#if !defined(_WIN32)
    EXPECT_LE(held.size(), 2u) << "what the sink had taken may still leave";
#else
    // Under wine the pause takes effect up to some 150 ms late (its timers);
    // that the show holds at all is checked by what follows.
    EXPECT_LT(held.size(), part.size()) << "the pause holds";
#endif
    got.insert(got.end(), held.begin(), held.end());
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // Collects the rest until silence. Everything received goes into one list, so that a point
    // lost or repeated around the pause shows up as a wrong order below.
    part = collect(400);
    got.insert(got.end(), part.begin(), part.end());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer's slowdown can let the pause take effect after messages
    // came due, which the paused sink then refuses.)
    expectFrames(got, show.frames, 30000, false);
#endif
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().closes());
}

TEST_F(FileReaderILDA, ConversionAndSummaryRefuseWithTheirFaults) {
    std::string ild = write("show.ild", ildagen::frame(5, ildagen::figure(10, 1)));
    std::string bad = write("bad.ild", ildagen::header(3, "", "", 1, 0, 0, 0));
    std::string out = dir + "/out.idn";
    // Covers options, paths and contents. The same file under another spelling, with a dot folder
    // in the path, must also be recognised, otherwise writing the output would destroy the source.
    struct Case {
        std::string in, out, options, fault;
    } cases[] = {
        {ild, out, "pointRate: 999", "Invalid option <pointRate=999>, 1000 to 200000"},
        {ild, out, "repeat: 0", "Invalid option <repeat=0>, 1 to 65535"},
        {ild, out, "loop: true", "Unknown option: loop"},
        {ild, out, "pointRate 5", "Options - "},
        {ild, ild, "", "the output would replace the show it is made from"},
        {ild, dir + "/./show.ild", "", "the output would replace the show it is made from"},
        {bad, out, "", bad + ": Unknown format code 3 at byte 7"},
        {dir + "/missing.ild", out, "", "open failed, errno=2"},
        {ild, dir + "/no/such/folder/out.idn", "", "open failed, errno=2"},
    };
    for (const Case& c : cases) {
        TSRErr e;
        tsrErr_init(&e);
        EXPECT_EQ(tsrShow_convert(c.in.c_str(), c.out.c_str(), c.options.c_str(), &e), -1) << c.fault;
        // The message may be null, and a string must not be built from that.
        std::string text = tsrErr_getMessage(&e) ? tsrErr_getMessage(&e) : "";
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
        tsrErr_reset(&e);
        // Checked after each case, since a refusal must not leave a half-written file behind.
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing written for " << c.fault;
    }
    // One header and ten points of 8 bytes, 112 in all, as written at the start.
    EXPECT_EQ(std::filesystem::file_size(ild), 32u + 10 * 8) << "the show itself is untouched";
    TSRErr e;
    tsrErr_init(&e);
    EXPECT_EQ(tsrShow_describe(bad.c_str(), "", &e), nullptr);
    EXPECT_NE(std::string(tsrErr_getMessage(&e)).find("Unknown format code 3 at byte 7"), std::string::npos);
    // The error record is used again without a reset in between, so each call has to replace what
    // the one before left in it.
    EXPECT_EQ(tsrShow_describe(ild.c_str(), "repeat: 2", &e), nullptr) << "describing reads pointRate only";
    EXPECT_NE(std::string(tsrErr_getMessage(&e)).find("Unknown option: repeat"), std::string::npos);
    char* text = tsrShow_describe(ild.c_str(), "pointRate: 1000", &e);
    ASSERT_NE(text, nullptr);
    // The earlier refusals left a fault in the record; a successful call has to clear it.
    EXPECT_EQ(e.faultCode, 0);
    EXPECT_NE(std::string(text).find("\"frames\":1,\"points\":{\"total\":10,\"min\":10,\"max\":10}"), std::string::npos)
        << text;
    // Ten points at 1000 a second.
    EXPECT_NE(std::string(text).find("\"durationSeconds\":0.010000"), std::string::npos) << text;
    // The returned text belongs to the caller and goes back through the library's own release
    // function.
    tsrText_free(text);
    tsrErr_reset(&e);
}
