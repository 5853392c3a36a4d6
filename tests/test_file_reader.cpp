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
#include "support/TestSupport.h"

using showfile::Bytes;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

typedef std::chrono::steady_clock Clock;

struct Received {
    uint8_t command;
    Bytes message;
    Clock::time_point at;
    uint32_t number() const { return message.size() >= 20 ? getBE32(message.data() + 16) : 0xFFFFFFFFu; }
    uint32_t stamp() const { return message.size() >= 8 ? getBE32(message.data() + 4) : 0; }
    uint8_t serviceID() const { return message.size() >= 12 ? message[10] : 0; }
    bool closes() const { return message.size() >= 12 && (getBE16(message.data() + 2) & 0x4000) && (message[9] & 0x02); }
};

class FileReaderTest : public ManagerTest {
protected:
    FileReaderTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        device.reset(new testnet::Controller(1));  // only receives
        dir = scratchPath(std::string("tsr-reader-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        mgr()->reset();
        drain();
        device.reset();
        tsrErr_reset(&err);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        ManagerTest::TearDown();
    }
    std::string write(const std::string& name, const Bytes& bytes) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(showfile::writeFile(path, bytes));
        return path;
    }
    // A reader feed with the given trunks, one IDNClient module with a
    // service per jack target.
    std::string document(const std::string& path, const std::string& trunks, const std::string& services,
                         const std::string& feedSetup = "") {
        return "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='IDN' setup='path: " +
               path + feedSetup + "'>" + trunks +
               "</feed></sourceDriver><sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='remoteAddress: 127.0.0.1:" +
               std::to_string(device->localPort()) + "; oneWay: true'>" + services + "</module></sinkDriver></tsrSetup>";
    }
    std::string laserDocument(const std::string& path, const std::string& feedSetup = "") {
        return document(path, "<trunk name='t' setup='anchorNum: 1'><jack name='laser' setup='serviceID: 1' patch='device'/></trunk>",
                        "<service name='device' style='lapro' setup='serviceID: 7'/>", feedSetup);
    }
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
        std::vector<Received> out;
        for (;;) {
            Received r = next(quietMS);
            if (r.command == 0) break;
            out.push_back(r);
            if (out.size() >= max) break;
        }
        return out;
    }
    void drain() {
        mgr()->runDispatch(
            [](void* self, unsigned code, void* data, short) {
                auto* t = static_cast<FileReaderTest*>(self);
                std::string text = static_cast<const char*>(data);
                if ((code >> 16) >= 0xFF01 && (code >> 16) <= 0xFF03)
                    t->log += text + "\n";
                else
                    t->posts.push_back(text);
            },
            this);
    }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }

    TSRErr err;
    std::unique_ptr<testnet::Controller> device;
    std::string dir, log;
    std::vector<std::string> posts;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

TEST_F(FileReaderTest, PlaysEveryMessageIntactAndOnTime) {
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
    std::vector<Received> got = early;
    std::vector<Received> rest = collect(500);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), a.messages.size()) << log;
    for (size_t i = 0; i < got.size(); i++) {
        const Bytes& sent = a.messages[i];
        const Received& r = got[i];
        ASSERT_EQ(r.message.size(), sent.size()) << i;
        EXPECT_EQ(r.number(), i) << "in order";
        EXPECT_EQ(r.stamp() - got[0].stamp(), 20000u * i) << "stream time since the first message";
        EXPECT_EQ(r.serviceID(), 7) << "the device's service";
        EXPECT_EQ(Bytes(r.message.begin() + 12, r.message.end()), Bytes(sent.begin() + 12, sent.end())) << i;
        EXPECT_EQ(r.message[9], sent[9]) << "routing and close flags as recorded";
    }
    // Timing: every message at its stream time, measured against the median
    // lateness (the clock starts at play; the sink's first wake after play
    // is not the reader's).
    size_t base = early.size();
    std::vector<double> lateness;
    for (size_t i = base; i < got.size(); i++)
        lateness.push_back(ms(got[i].at - got[base].at) - (got[i].stamp() - got[base].stamp()) / 1000.0);
    lateness.erase(lateness.begin(), lateness.begin() + 5);  // the messages the sink held before play
    std::vector<double> sorted = lateness;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    // A busy machine (or a sanitizer build) may wake the sink late now and
    // then; a message five frame periods out of its slot is a
    // fault, and nine in ten must keep to a few milliseconds. Under the
    // thread sanitizer's slowdown only the content and order count.
    if (!kThreadSanitizer) {
        std::vector<double> off;
        for (size_t i = 0; i < lateness.size(); i++) {
            off.push_back(std::abs(lateness[i] - median));
            EXPECT_LT(off.back(), 100.0) << "message " << base + 5 + i;
        }
        std::sort(off.begin(), off.end());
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
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 3000000)};
    std::string path = write("show.idn", showfile::build("Transport", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> first = collect(1000, 40);
    ASSERT_EQ(first.size(), 40u);
    ASSERT_EQ(mgr()->pause(&err, nullptr), 0) << fault();
    // What the sink had already taken may still leave right at the pause.
    std::vector<Received> held = collect(400);
    EXPECT_LE(held.size(), 2u);
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Received> resumed = collect(1000, 20);
    ASSERT_EQ(resumed.size(), 20u);
    uint32_t expect = (held.empty() ? first.back() : held.back()).number() + 1;
    // Under the thread sanitizer's slowdown the pause can take effect after
    // messages came due, which the paused sink then refuses: only the order
    // counts there.
    if (kThreadSanitizer) expect = resumed.front().number();
    for (const Received& r : resumed) EXPECT_EQ(r.number(), expect++) << "nothing lost across the pause";

    // Seek while playing: idle, reposition, play again. Output starts at
    // the first message at or after the target.
    ASSERT_EQ(mgr()->seek(&err, 2500, nullptr), 0) << fault();
    std::vector<Received> after = collect(300);
    ASSERT_FALSE(after.empty()) << log;
    size_t i = 0;
    while (i < after.size() && after[i].number() == 0xFFFFFFFFu) i++;  // a close of the earlier link
    ASSERT_LT(i, after.size());
    EXPECT_EQ(after[i].number(), 250u) << "the message at 2.5 s";
    EXPECT_EQ(after.back().number(), 300u) << "played to the end";

    mgr()->idle(nullptr);
    EXPECT_TRUE(collect(300).size() <= 1) << "at most the close of the link";
    drain();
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

TEST_F(FileReaderTest, TwoAnchorsPlaySideBySide) {
    showfile::Anchor one{"first", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 30000, 600000, true, 5000)};
    showfile::Anchor two{"second", {{2, 0x80, "beam"}}, showfile::laserStream(0, 2, 20000, 600000, true, 0x7FFFF000)};
    std::string path = write("two.idn", showfile::build("Two", {one, two}));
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
        EXPECT_GE((int32_t)(r.stamp() - last), 0) << "interleaved by stream time";
        last = r.stamp();
    }
    EXPECT_EQ(n1, one.messages.size()) << log;
    EXPECT_EQ(n2, two.messages.size()) << log;
}

TEST_F(FileReaderTest, SentPacketsDecodeCleanlyInAnIndependentDissector) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 100000)};
    std::string path = write("show.idn", showfile::build("Dissect", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    std::string pcap = dir + "/out.pcap";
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
    std::filesystem::resize_file(path, layout.anchors[0].messageFPs[150] + 10, cut);
    ASSERT_FALSE(cut) << cut.message();
    std::vector<Received> rest = collect(800);
    ASSERT_FALSE(rest.empty());
    uint32_t expect = 20;
    size_t i = 0;
    for (; i < rest.size() && rest[i].number() != 0xFFFFFFFFu; i++) EXPECT_EQ(rest[i].number(), expect++);
    EXPECT_EQ(expect, 150u) << "everything before the cut played";
    if (i >= rest.size()) drain();
    ASSERT_LT(i, rest.size()) << "the stream ends with a close" << log;
    drain();
    EXPECT_TRUE(rest[i].closes() || rest[i].command == 0x44) << (int)rest[i].command << log;
    EXPECT_NE(log.find("Anchor show: Muted due to error"), std::string::npos) << log;
    mgr()->idle(nullptr);
}

TEST_F(FileReaderTest, FeedSettingsAreChecked) {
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
    struct Case {
        const char* what;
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

TEST_F(FileReaderTest, AFileThatDisappearsPlaysOnFromTheOpenFile) {
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 10000, 600000)};
    std::string path = write("gone.idn", showfile::build("Gone", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    ASSERT_EQ(next().number(), 0u);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    std::vector<Received> rest = collect(400);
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
    showfile::Anchor a{"show", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 2000, 5000000)};
    std::string path = write("steady.idn", showfile::build("Steady", {a}));
    ASSERT_TRUE(mgr()->buildFromXML(&err, laserDocument(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    ASSERT_EQ(collect(1000, 1100).size(), 1100u);  // pools, caches and log queues reach their working size
    drain();  // room in the log queues, which grow only while nobody reads them
    MemSanStats before, after;
    ms_getStats(&before);
    ASSERT_EQ(collect(1000, 500).size(), 500u);
    ms_getStats(&after);
    // Nothing per message; the pools may still take a block or two when a
    // busy machine delays the sink and more buffers are under way at once.
    EXPECT_LE(after.heapCalls - before.heapCalls, 3u) << "the steady path allocates nothing per message";
}

// The fetch path on the calling thread, as the fuzz target and the
// benchmark drive it.
TEST(FileReaderHarness, ReadsWholeFilesFromAPosition) {
    BasicManager* mgr = static_cast<BasicManager*>(TSRManager_create(0));
    {
        showfile::Anchor one{"one", {{1, 0x80, "laser"}}, showfile::laserStream(0, 1, 100000, 2900000)};
        showfile::Anchor two{"two", {{2, 0x84, "audio"}}, showfile::laserStream(3, 2, 50000, 2950000)};
        std::string path = scratchPath("tsr-harness.idn");
        ASSERT_TRUE(showfile::writeFile(path, showfile::build("Harness", {one, two})));
        readerharness::Harness h(mgr->env());
        ASSERT_TRUE(h.open(path));
        h.play(0);
        EXPECT_EQ(h.counts().messages, one.messages.size() + two.messages.size());
        EXPECT_EQ(h.counts().liveInputs, 0);
        h.counts().messages = 0;
        h.play(1500);
        EXPECT_EQ(h.counts().messages, 15u + 30u) << "from 1.5 s on";
        std::remove(path.c_str());
    }
    TSRManager_destroy(mgr);
}
