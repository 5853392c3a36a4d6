// The "FileWriter" driver with its IDN stream file writer: setup faults, the
// writer module driven directly (locator, durations, tracks, overdub, file
// channels, a full disk), and whole recordings from an IDN-RT controller
// read back through an independent parser, the library's own reader and a
// playback to a loopback device.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/byteorder.h"
#include "snkFileWriter/IDNWriterModule.h"
#include "support/IdnController.h"
#include "support/ReaderHarness.h"
#include "support/ShowFileParser.h"
#include "support/TestSupport.h"
#include "support/WriterFixture.h"

using showfile::Bytes;

namespace {

// Drives the writer without feed or server. openDirect() builds driver, module and services in
// that order, send() hands messages to the module on the test's own thread, and closeDirect()
// takes everything down in reverse. The tests read the recording back only after closeDirect(),
// because the file is finished when the module goes.
class FileWriterTest : public WriterTest {
protected:
    // A test has often closed its modules by then; closeDirect() clears the handles it releases,
    // so running it again does nothing.
    void closeModules() override { closeDirect(); }

    // ---- the writer driven directly: messages go straight to the module's input ----

    // Creates the driver, an "IDN" module with the setup and the services
    // (name, style, setup). False with the fault left in the environment.
    bool openDirect(const std::string& moduleSetup,
                    const std::vector<std::vector<std::string>>& services = {{"laser", "lapro", "serviceID: 1"}}) {
        // A failure on the way returns at once and keeps the handles made so far, so closeDirect()
        // has to run before the next openDirect(), or those handles would be overwritten and lost.
        IDD_SETUP_PARAM ds = setupOf("rec");
        entity = fileWriter_driver.createEntity(env(), &ds);
        if (!entity) return false;
        IDD_SETUP_PARAM ms = setupOf("take", moduleSetup, "IDN");
        moduleHandle = fileWriter_driver.createModule(env(), entity, &ms);
        if (!moduleHandle) return false;
        // The downcast holds because the style passed above is fixed to "IDN". The pointer is a
        // second view of moduleHandle, not an owner, and ends with it.
        module = static_cast<IDNWriterModule*>(SinkModule::fromHandle(moduleHandle));
        for (const auto& s : services) {
            // The test's triple is name, style, setup, whereas setupOf() takes name, setup, style;
            // hence the indexes 0, 2, 1.
            IDD_SETUP_PARAM ss = setupOf(s[0].c_str(), s[2], s[1].c_str());
            IDD_SERVICE* service = fileWriter_driver.createService(env(), moduleHandle, &ss);
            if (!service) return false;
            serviceHandles.push_back(service);
        }
        return true;
    }
    void send(const Bytes& m) { sendTo(module, m); }
    // Finishes the module (closing the file) and the driver.
    void closeDirect() {
        // Services go before their module and the module before the driver entity, the reverse of
        // creation. Abandoning the module is what ends the recording.
        for (IDD_SERVICE* s : serviceHandles) s->funcs->abandon(s, env());
        serviceHandles.clear();
        if (moduleHandle) fileWriter_driver.abandonModule(env(), moduleHandle);
        moduleHandle = nullptr;
        module = nullptr;
        if (entity) fileWriter_driver.destroyEntity(env(), entity);
        entity = nullptr;
    }
    // n numbers the message: it fills the first four payload bytes, big endian, and the other 16
    // stay zero. A test can then tell from the file which message ended up where, as the straggler
    // test does by reading byte 16 of each message.
    static Bytes laser(uint8_t fileChannel, uint32_t t, uint8_t serviceID, uint32_t n, uint8_t flags = 0x01) {
        Bytes payload(20);
        showfile::be32(payload, 0, n);
        return showfile::channelMessage(fileChannel, t, true, flags, serviceID, payload);
    }

    // These three are null whenever nothing is open; closeDirect() uses entity and moduleHandle to
    // decide what there is to release.
    IDDHND_SINK_ENTITY entity = nullptr;
    IDDHND_SINK_MODULE moduleHandle = nullptr;
    IDNWriterModule* module = nullptr;
    std::vector<IDD_SERVICE*> serviceHandles;
};

}  // namespace

// ---- setup ---------------------------------------------------------------------------------------

TEST_F(FileWriterTest, SetupFaults) {
    // Two prepared files cover the existing-file checks: other.bin is long enough to have its
    // signature examined, short.idn with its 10 bytes is turned down for its length. The letter x
    // is 0x78, which gives the "78 78 78 78" in the expected text.
    std::string path = dir + "/take.idn";
    showfile::writeFile(dir + "/other.bin", Bytes(200, 'x'));
    showfile::writeFile(dir + "/short.idn", Bytes(10, 'x'));
    struct Case {
        // An empty service string means the module itself must fail. With a service given, the
        // module's setup is valid and the fault has to come from the service. The last case writes
        // one ID as 5 and as 05, so duplicates are found by number and not by text.
        std::string module, service, fault;
    } cases[] = {
        {"<module name='m' style='idn' setup='path: " + path + "'>", "", "Unknown style: idn"},
        {"<module name='m' style='Wav' setup='path: " + path + "'>", "", "Unknown style: Wav"},
        {"<module name='m' setup='path: " + path + "'>", "", "No style provided"},
        {"<module name='m' style='IDN'>", "", "Missing setup parameter: path"},
        {"<module name='m' style='IDN' setup=\"path: ''\">", "", "Missing setup parameter: path"},
        {"<module name='m' style='IDN' setup='path: " + dir + "/missing/take.idn'>", "",
         dir + "/missing/take.idn: File open failed, errno=2"},
        {"<module name='m' style='IDN' setup='path: " + path + "; overdub: maybe'>", "",
         "Invalid setup value <overdub=maybe>"},
        {"<module name='m' style='IDN' setup='path: " + path + "; plainStream: 1'>", "",
         "Invalid setup value <plainStream=1>"},
        {"<module name='m' style='IDN' setup='path: " + dir + "/other.bin'>", "",
         "File signature mismatch, 78 78 78 78"},
        {"<module name='m' style='IDN' setup='path: " + dir + "/short.idn'>", "", "Invalid file length: 10"},
        {"<module name='m' style='IDN' setup='path: " + path + "'>", "<service name='s' style='laser' setup='serviceID: 1'/>",
         "Unknown style: laser"},
        {"<module name='m' style='IDN' setup='path: " + path + "'>", "<service name='s' setup='serviceID: 1'/>",
         "No style provided"},
        {"<module name='m' style='IDN' setup='path: " + path + "'>", "<service name='s' style='MIDI'/>",
         "Missing setup parameter: serviceID"},
        {"<module name='m' style='IDN' setup='path: " + path + "'>", "<service name='s' style='dmx512' setup='serviceID: 256'/>",
         "Invalid setup value <serviceID=256>"},
        {"<module name='m' style='IDN' setup='path: " + path + "'>",
         "<service name='s' style='uart' setup='serviceID: 0x10; flags: 300'/>", "Invalid setup value <flags=300>"},
        {"<module name='m' style='IDN' setup='path: " + path + "'>",
         "<service name='a' style='audio' setup='serviceID: 5'/><service name='b' style='Audio' setup='serviceID: 05'/>",
         "Duplicate serviceID"},
    };
    for (const Case& c : cases) expectSetupFault(c.module, c.service, c.fault);
    // Same setup as in the table, checked for a second text: the signature mismatch is reported
    // together with a message that names the file.
    expectSetupFault("<module name='m' style='IDN' setup='path: " + dir + "/other.bin'>", "",
                     "File '" + dir + "/other.bin' format header check/creation failed");
    // The file has been offered to the writer twice by now, and both attempts must have left all
    // 200 bytes alone.
    Bytes untouched;
    ASSERT_TRUE(showfile::readAll(dir + "/other.bin", &untouched));
    EXPECT_EQ(untouched, Bytes(200, 'x')) << "a file that is no IDN stream file is left alone";
}

#if !defined(_WIN32)
// The writer opens its path once and follows no symbolic link at its end: a
// link, dangling or not, is refused and what it names stays as it was.
TEST_F(FileWriterTest, ASymbolicLinkAtThePathIsRefusedAndItsTargetLeftAlone) {
    // The link is made before its target exists, so the first attempt meets a dangling link and
    // the second, after the target is written, one that resolves.
    std::string target = dir + "/elsewhere.idn", link = dir + "/link.idn";
    std::filesystem::create_symlink(target, link);
    // The number behind ELOOP differs between Unix systems, so the expected text is put together
    // from the constant.
    expectSetupFault("<module name='m' style='IDN' setup='path: " + link + "'>", "",
                     link + ": File open failed, errno=" + std::to_string(ELOOP) +
                         ": the path names a symbolic link, which is not followed");
    // exists() is asked about the target and not the link: an open that followed the link with
    // permission to create would have made this file.
    EXPECT_FALSE(std::filesystem::exists(target)) << "a dangling link's target is not created";
    // The content would also fail the signature check, so getting the link message instead shows
    // that the writer refused before looking at the data.
    showfile::writeFile(target, Bytes(200, 'x'));
    expectSetupFault("<module name='m' style='IDN' setup='path: " + link + "'>", "",
                     "the path names a symbolic link, which is not followed");
    Bytes untouched;
    ASSERT_TRUE(showfile::readAll(target, &untouched));
    EXPECT_EQ(untouched, Bytes(200, 'x'));
    // Opening a FIFO can wait for a peer, and nobody opens the other end here. The writer
    // therefore has to refuse it without waiting, or the test would hang.
    std::string fifo = dir + "/fifo.idn";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    expectSetupFault("<module name='m' style='IDN' setup='path: " + fifo + "'>", "", "not a regular file");
}
#endif

// ---- the module driven directly ---------------------------------------------------------------------

TEST_F(FileWriterTest, NewFileHoldsHeaderAnchorBeaconsMessagesAndLocator) {
    // Two services are set up but messages go only to serviceID 1, so the file shows both a used
    // and an unused track.
    std::string path = dir + "/take.idn";
    ASSERT_TRUE(openDirect("path: " + path + "; title: Rehearsal",
                           {{"laser", "lapro", "serviceID: 1; trackName: 'Main laser'; flags: 3"},
                            {"dmx", "DMX512", "serviceID: 7"}}))
        << takeFault();
    uint32_t t0 = pastBase();
    // Messages 0.4 s, 1.0 s and 2.5 s after the first.
    uint32_t offsets[] = {0, 400000, 1000000, 2500000};
    // Keeps the exact bytes handed in, for the comparison with what the file holds.
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 4; i++) {
        sent.push_back(laser(0, t0 + offsets[i], 1, i));
        send(sent.back());
    }
    // Closing comes before parsing, since the end beacon, the duration and the locator are checked
    // below. drain() comes before log is used.
    closeDirect();
    drain();
    showfile::ParsedFile f = showfile::parseFile(path);
    ASSERT_EQ(f.error, "") << log;
    EXPECT_EQ(f.title, "Rehearsal");
    uint64_t nowMS = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // A minute of tolerance, so a slow machine does not fail the test while a wrong unit or epoch
    // still does.
    EXPECT_NEAR((double)f.creationMS, (double)nowMS, 60000.0);
    ASSERT_EQ(f.anchors.size(), 1u);
    const showfile::ParsedAnchor& a = f.anchors[0];
    EXPECT_EQ(a.fp, 128u);
    // The anchor is named after the module, which openDirect() always calls "take"; the title
    // belongs to the file as a whole.
    EXPECT_EQ(a.name, "take");
    ASSERT_EQ(a.tracks.size(), 2u);
    EXPECT_EQ(a.tracks[0].serviceID, 1);
    EXPECT_EQ(a.tracks[0].serviceType, 0x80);
    EXPECT_EQ(a.tracks[0].name, "Main laser");
    EXPECT_EQ(a.tracks[1].serviceID, 0) << "a service that never had a channel routed is zeroed";
    EXPECT_EQ(a.tracks[1].serviceType, 0x05);
    EXPECT_EQ(a.tracks[1].name, "dmx");
    // Six entries: the opening beacon, the four messages and the closing beacon.
    ASSERT_EQ(a.movie.size(), 6u);
    EXPECT_EQ(a.movie.front().contentID, 0x3815);
    EXPECT_EQ(a.movie.front().fp, a.movieFirst);
    EXPECT_EQ(a.movie.back().contentID, 0x3817);
    std::vector<showfile::ParsedMessage> ch = a.channelMessages();
    ASSERT_EQ(ch.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(ch[i].bytes, sent[i]) << i;
    EXPECT_EQ(a.durationMS, 2500u);
    // Entry k stands for second k and points to the latest message not after it. With messages at
    // 0, 0.4, 1.0 and 2.5 s, entry 0 is the first, entries 1 and 2 are both the one at 1.0 s, and
    // entry 3, the 2.5 s duration rounded up, is the last.
    EXPECT_EQ(a.locator, (std::vector<uint64_t>{ch[0].fp, ch[2].fp, ch[2].fp, ch[3].fp}));
    EXPECT_EQ(a.locatorMessages, 1u);

    // The library's own reader plays it from the start and from 1.5 s.
    readerharness::Harness h(env());
    ASSERT_TRUE(h.open(path)) << takeFault();
    // The harness adds up over its runs: 4 messages from the start, then 1 more from 1.5 s, which
    // makes the 5 expected below.
    h.play(0);
    EXPECT_EQ(h.counts().messages, 4u);
    h.play(1500);
    EXPECT_EQ(h.counts().messages, 4u + 1u) << "from 1.5 s: the 2.5 s message";
}

TEST_F(FileWriterTest, StreamDurationsRoundUpToWholeMilliseconds) {
    // Offsets are in microseconds: 1500 becomes 2 ms, while exact multiples such as 1000 and 2000
    // stay 1 and 2. A recording of a single message spans no time, yet counts as 1 ms.
    struct Case {
        std::vector<uint32_t> offsets;
        uint32_t durationMS;
    } cases[] = {{{0, 1500}, 2}, {{0}, 1}, {{0, 1000}, 1}, {{0, 999, 2000}, 2}};
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a new file, because a file that already holds a stream is refused unless
        // overdub is set.
        std::string path = dir + "/d" + std::to_string(n++) + ".idn";
        // TRUE here, true and True in other tests: the setup takes all three spellings, whereas
        // the fault table expects "maybe" and "1" to be refused.
        ASSERT_TRUE(openDirect("path: " + path + "; plainStream: TRUE")) << takeFault();
        uint32_t t0 = pastBase();
        for (uint32_t i = 0; i < c.offsets.size(); i++) send(laser(0, t0 + c.offsets[i], 1, i));
        closeDirect();
        showfile::ParsedFile f = showfile::parseFile(path);
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.anchors.size(), 1u);
        EXPECT_EQ(f.anchors[0].durationMS, c.durationMS) << n;
        EXPECT_EQ(f.anchors[0].movie.size(), c.offsets.size()) << "plainStream: no beacons";
    }
    drain();
    EXPECT_NE(log.find("No title passed for new file"), std::string::npos) << log;
}

// With one locator entry per second, a long recording is the way to outgrow a single locator
// message; spreading the timestamps does it without hours of data.
TEST_F(FileWriterTest, ALongLocatorTableIsSplitIntoChainedMessages) {
    std::string path = dir + "/take.idn";
    ASSERT_TRUE(openDirect("path: " + path + "; plainStream: true")) << takeFault();
    // 9000 s of stream in steps the 32-bit clock difference still takes; the
    // queue holds them (not yet due) until the module closes.
    uint32_t t0 = pastBase();
    // Steps of at most 2000 s stay below the 2147 s that a signed 32-bit microsecond difference
    // can hold. The product and the sum wrap on the way to 9000 s, which is harmless because only
    // differences between neighbouring timestamps count.
    for (uint32_t s : {0u, 2000u, 4000u, 6000u, 8000u, 9000u}) send(laser(0, t0 + s * 1000000u, 1, s));
    closeDirect();
    showfile::ParsedFile f = showfile::parseFile(path);
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.anchors.size(), 1u);
    EXPECT_EQ(f.anchors[0].locatorMessages, 2u);
    // Seconds 0 to 9000 inclusive give 9001 entries: 8189 in the first message and the remaining
    // 812 in the chained one.
    ASSERT_EQ(f.anchors[0].locator.size(), 9001u) << "8189 + 812";
    std::vector<showfile::ParsedMessage> ch = f.anchors[0].channelMessages();
    // The second message is due at exactly 2000 s, so entry 1999 still points to the first message
    // and entry 2000 already to the second.
    EXPECT_EQ(f.anchors[0].locator[1999], ch[0].fp);
    EXPECT_EQ(f.anchors[0].locator[2000], ch[1].fp);
    EXPECT_EQ(f.anchors[0].locator[9000], ch[5].fp);
    EXPECT_EQ(f.anchors[0].durationMS, 9000000u);
    readerharness::Harness h(env());
    ASSERT_TRUE(h.open(path)) << takeFault();
    h.play(0);
    EXPECT_EQ(h.counts().messages, 6u);
}

TEST_F(FileWriterTest, OverdubAppendsASecondAnchorThatPlaysBesideTheFirst) {
    std::string path = dir + "/take.idn";
    ASSERT_TRUE(openDirect("path: " + path + "; title: Show")) << takeFault();
    uint32_t t0 = pastBase();
    for (uint32_t i = 0; i < 5; i++) send(laser(0, t0 + i * 100000, 1, i));
    closeDirect();

    // Without overdub the file is refused and stays as it is.
    Bytes before;
    // This snapshot serves twice: to show that the refused attempt changed nothing, and for its
    // size, where the second anchor must begin.
    ASSERT_TRUE(showfile::readAll(path, &before));
    // Opening fails in the module, after the driver entity was created; the closeDirect() below
    // releases that entity before the next openDirect().
    EXPECT_FALSE(openDirect("path: " + path));
    EXPECT_NE(takeFault().find(path + ": File contains stream(s), overdubbing not enabled"), std::string::npos);
    closeDirect();
    Bytes after;
    ASSERT_TRUE(showfile::readAll(path, &after));
    EXPECT_EQ(after, before);

    // The service now has ID 2 and style audio, so the new anchor's track can be told from the
    // first one's. The title is passed only to provoke the warning, and the file must keep "Show".
    ASSERT_TRUE(openDirect("path: " + path + "; overdub: True; title: Ignored",
                           {{"sound", "audio", "serviceID: 2"}}))
        << takeFault();
    t0 = pastBase();
    for (uint32_t i = 0; i < 3; i++) send(laser(0, t0 + i * 100000, 2, 10 + i));
    closeDirect();
    drain();
    EXPECT_NE(log.find(path + ": Title passed for existent file"), std::string::npos) << log;
    showfile::ParsedFile f = showfile::parseFile(path);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.title, "Show");
    ASSERT_EQ(f.anchors.size(), 2u);
    // Appending does touch the old part of the file in one place: the first anchor's link is
    // filled in with the position of the new anchor.
    EXPECT_EQ(f.anchors[0].next, f.anchors[1].fp) << "linked at the previous anchor's offset 24";
    EXPECT_EQ(f.anchors[1].fp, (uint64_t)before.size()) << "appended at the end";
    EXPECT_EQ(f.anchors[1].channelMessages().size(), 3u);
    EXPECT_EQ(f.anchors[1].tracks[0].serviceType, 0x84);

    readerharness::Harness h(env());
    ASSERT_TRUE(h.open(path)) << takeFault();
    h.play(0);
    // 5 messages from the first recording and 3 from the second.
    EXPECT_EQ(h.counts().messages, 8u) << "both recordings play side by side";
}

TEST_F(FileWriterTest, MessagesThatBreakTheRecordingStopIt) {
    struct Case {
        const char* what;
        // Offsets are microseconds from the base time. In the first case 400 after 500 is the step
        // back; in the second, 9 is an ID that openDirect() never set up.
        std::vector<std::pair<int32_t, uint8_t>> messages;  // offset, serviceID
        const char* fault;
        // The count is what a parser finds through the anchor. In the backwards case the message
        // at 500 comes before the fault, but the anchor was not updated after it, so 1 is expected
        // and not 2.
        size_t written;
    } cases[] = {
        // The anchor keeps the state of its last movie update: the first message.
        {"backwards", {{0, 1}, {500, 1}, {400, 1}, {600, 1}}, "Time moving backwards, contentID=C001", 1},
        {"unallocated", {{0, 1}, {100, 9}, {200, 1}}, "Message routed to unallocated serviceID 9", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = dir + "/b" + std::to_string(n++) + ".idn";
        ASSERT_TRUE(openDirect("path: " + path)) << takeFault();
        uint32_t t0 = pastBase();
        // Straight into the writer's queue in this order, after the module's
        // hold-back: the queue orders by time, so the late one goes in last.
        for (size_t i = 0; i < c.messages.size(); i++) {
            send(laser(0, t0 + (uint32_t)c.messages[i].first, c.messages[i].second, (uint32_t)i));
            // The pause lets each message leave the queue before the next one enters. Sent back to
            // back, 400 and 500 would be sorted in the queue and the fault would not occur.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Writing stops on the writer's side some time after send() returns, so this polls for up
        // to a second, 200 times 5 ms, and ends early once the flag drops.
        for (int i = 0; i < 200 && module->writingEnabled(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(module->writingEnabled()) << c.what;
        closeDirect();
        drain();
        EXPECT_NE(log.find(c.fault), std::string::npos) << log;
        showfile::ParsedFile f = showfile::parseFile(path);
        // A recording that broke off must still leave a file that parses.
        ASSERT_EQ(f.error, "") << c.what;
        ASSERT_EQ(f.anchors.size(), 1u);
        EXPECT_EQ(f.anchors[0].channelMessages().size(), c.written) << c.what;
    }
}

TEST_F(FileWriterTest, StragglersAreWarnedAboutAndWrittenInTimeOrder) {
    std::string path = dir + "/take.idn";
    ASSERT_TRUE(openDirect("path: " + path)) << takeFault();
    // Not yet due: the writer holds them back and writes them by timestamp.
    uint32_t t = ddenv::getClockUS(env()) + 1000000;
    send(laser(0, t, 1, 0));
    send(laser(0, t + 40000, 1, 1));
    send(laser(0, t + 10000, 1, 2));  // 30 ms behind the newest
    send(laser(0, t + 30000, 1, 3));  // 10 ms behind: no warning
    // The deviation is measured against the newest timestamp so far, t + 40000: the third message
    // is at -30000, the fourth at -10000. The worst value stays, so the fourth does not replace
    // it.
    EXPECT_EQ(module->worstDeviation(), -30000);
    closeDirect();
    drain();
    EXPECT_NE(log.find("IDNWriterModule<take>|input: Deviation -30000"), std::string::npos) << log;
    EXPECT_EQ(log.find("Deviation -10000"), std::string::npos) << log;
    showfile::ParsedFile f = showfile::parseFile(path);
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.anchors.size(), 1u);
    std::vector<uint32_t> numbers;
    // The number that laser() put at the start of the payload sits at byte 16 of the message.
    for (const showfile::ParsedMessage& m : f.anchors[0].channelMessages()) numbers.push_back(showfile::rd32(m.bytes.data() + 16));
    // By time the messages lie at 0, 10, 30 and 40 ms, which are numbers 0, 2, 3 and 1 in sending
    // order.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 2, 3, 1}));
}

// File channels belong to the module and are shared by its sessions: there are 64, one for each
// bit of the 64-bit mask.
TEST_F(FileWriterTest, SixtyFourFileChannelsPerModule) {
    std::string path = dir + "/take.idn";
    ASSERT_TRUE(openDirect("path: " + path)) << takeFault();
    BasicSinkService* service = static_cast<BasicSinkService*>(SinkService::fromIface(serviceHandles[0]));
    IDNWriterSession one(module), two(module);
    std::vector<CONDUIT_HANDLE_*> conduits;
    for (int i = 0; i < 64; i++) {
        // The first 40 come from one session and the other 24 from a second that starts again at
        // its own channel 0. The file channel IDs must still run on from 0 to 63, whatever the
        // session's numbering.
        IDNWriterSession& s = i < 40 ? one : two;
        CONDUIT_HANDLE_* c = s.requestConduit(env(), (uint8_t)(i % 40), SinkSession::handleOf(service), 1);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(RecordingSession::fileChannelOf(c), i);
        conduits.push_back(c);
    }
    EXPECT_EQ(module->fileChannelMask(), ~0ull);
    // Session two has used its channels 0 to 23 only, so channel 30 is new to it and the refusal
    // can only come from the exhausted module.
    EXPECT_EQ(two.requestConduit(env(), 30, SinkSession::handleOf(service), 1), nullptr) << "the 65th";
    EXPECT_EQ(one.requestConduit(env(), 3, nullptr, 1), nullptr);
    // Conduit 50 was handed out to session two, being past the first 40.
    two.releaseConduit(env(), 0, nullptr, conduits[50], false);
    CONDUIT_HANDLE_* again = two.requestConduit(env(), 30, SinkSession::handleOf(service), 1);
    EXPECT_EQ(RecordingSession::fileChannelOf(again), 50) << "the lowest free ID";
    two.releaseConduit(env(), 0, nullptr, again, false);
    // Releasing a second time must do no more than log "Not allocated", and 64, one past the last
    // ID, must be turned down before it is used as a bit position.
    two.releaseConduit(env(), 0, nullptr, again, false);
    module->releaseFileChannel(env(), 64);
    // Conduits 40 to 63 came from session two but are returned through session one; the mask must
    // drop to zero all the same, so the conduit decides which channel is freed. Number 50 is
    // already free and is left out.
    for (int i = 0; i < 64; i++)
        if (i != 50) one.releaseConduit(env(), 0, nullptr, conduits[(size_t)i], false);
    EXPECT_EQ(module->fileChannelMask(), 0u);
    closeDirect();
    drain();
    for (const char* text : {"take>: ChannelID overrun", "Failed to request file channel, service=laser", "Attach<3>: Invalid service",
                             "Not allocated, channelID=50", "Invalid, channelID=64"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

TEST_F(FileWriterTest, AFullDiskStopsWritingAndLeavesAReadableFile) {
    std::string path = dir + "/take.idn";
    ASSERT_TRUE(openDirect("path: " + path)) << takeFault();
    uint32_t t0 = pastBase();
    // The limit is 40000 bytes, and 80 messages of roughly 1000 bytes each come to about twice
    // that, so the writer has to hit it midway.
    EXPECT_TRUE(stopsOnAFullDisk(module, 40000, [&] {
        Bytes payload(980, 0x5A);
        for (uint32_t i = 0; i < 80; i++) {
            showfile::be32(payload, 0, i);
            send(showfile::channelMessage(0, t0 + i * 100000, true, 0x01, 1, payload));
        }
    }));
    closeDirect();
    drain();
    // Output is buffered, so the limit may show up in a flush, a write or a seek, and any of the
    // three messages will do. Error 27 is EFBIG, the answer to a file grown past its size limit.
    EXPECT_TRUE(log.find("fflush() failed, errno=27") != std::string::npos ||
                log.find("fwrite(msg) failed") != std::string::npos ||
                log.find("fseek(cursor") != std::string::npos)
        << log;
    showfile::ParsedFile f = showfile::parseFile(path);
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.anchors.size(), 1u);
    size_t kept = f.anchors[0].channelMessages().size();
    // At about 1000 bytes a message, 40 is the most that fits into 40000 bytes. Messages written
    // after the last anchor update do not count, which is why the lower bound is loose.
    EXPECT_GE(kept, 20u) << "the anchor holds its last movie update";
    EXPECT_LE(kept, 40u);
    readerharness::Harness h(env());
    ASSERT_TRUE(h.open(path)) << takeFault();
    h.play(0);
    // The library's reader has to agree with the independent parser on where the cut-off recording
    // ends.
    EXPECT_EQ(h.counts().messages, kept);
}

// ---- whole recordings from a controller -----------------------------------------------------------

namespace {

// Runs the whole chain: a controller sends UDP packets to an IDN-RT feed, whose jacks are patched
// to the writer's services. document() describes that setup and stream() plays the sender. The
// order is build, play, create the controller, stream, wait, reset, and only then read the file.
class RecordingTest : public FileWriterTest {
protected:
    void SetUp() override {
        FileWriterTest::SetUp();
        // The port is picked before document() is called, which writes it into the feed's address.
        serverPort = testnet::freeUdpPort();
    }
    void TearDown() override {
        // The sender goes first, so that nothing more arrives while the base class takes its part
        // down.
        controller.reset();
        FileWriterTest::TearDown();
    }
    // An IDN-RT feed whose jacks (serviceIDs 1 and 2) are patched to a writer
    // module with services of serviceIDs 3 and 4, and a DMX service that
    // nothing reaches.
    std::string document(const std::string& path, const std::string& moduleSetup = "") {
        // The writer's IDs 3 and 4 differ on purpose from the sender's 1 and 2, so a recording
        // that kept the sender's IDs would be noticed. moduleSetup is appended straight after the
        // title and must therefore begin with "; ".
        return "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
               "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
               std::to_string(serverPort) +
               "'><trunk name='all'><jack name='l' style='lapro' setup='serviceID: 1' patch='laser'/>"
               "<jack name='a' style='audio' setup='serviceID: 2' patch='sound'/></trunk></feed></sourceDriver>"
               "<sinkDriver driverID='FileWriter' name='rec'><module name='take' style='IDN' setup='path: " +
               path + "; title: Live" + moduleSetup +
               "'><service name='laser' style='lapro' setup='serviceID: 3'/>"
               "<service name='sound' style='audio' setup='serviceID: 4; trackName: Soundtrack'/>"
               "<service name='dmx' style='DMX512' setup='serviceID: 9'/></module></sinkDriver></tsrSetup>";
    }
    // Laser frames every 40 ms on channel 0 and audio chunks every 20 ms on
    // channel 1, in real time, for about durationMS; both close at the end.
    std::vector<Bytes> stream(uint32_t durationMS) {
        std::vector<Bytes> sent;
        uint16_t seq = 0;
        // The start lies 4096 µs below 0x80000000, so the second tick, 20000 µs on, is already
        // past the point where a signed 32-bit reading turns negative.
        uint32_t t0 = 0x7FFFF000u;  // the sender's clock wraps on the way
        auto start = std::chrono::steady_clock::now();
        // One tick is 20 ms and the end is included. For 1500 ms that makes 76 ticks with 76 audio
        // messages and 39 laser messages: 38 at multiples of 40 ms and the closing one.
        for (uint32_t ms = 0, n = 0; ms <= durationMS; ms += 20, n++) {
            bool last = ms + 20 > durationMS;
            Bytes samples(96);
            // The pattern shifts by 7 with each tick, so a chunk that was lost, repeated or
            // swapped shows up in the comparison.
            for (size_t i = 0; i < samples.size(); i++) samples[i] = (uint8_t)(n * 7 + i);
            // The last tick always carries a laser message, even off the 40 ms grid as at 1500 ms,
            // because the channel is closed by that message's flags.
            if (ms % 40 == 0 || last) {
                Bytes m = testnet::channelMessage(0, t0 + ms * 1000, true, last ? 0x03 : 0x01, 1, 1, samples, 0x01);
                controller->send(testnet::realtime(0x40, seq++, m));
                sent.push_back(m);
            }
            // A stereo layout tag word, the chunk header (20 ms), the samples.
            Bytes payload(8 + samples.size(), 0);
            // Bytes 6 and 7 read 0x4E20, that is 20000 µs, the chunk's duration of one tick.
            payload[0] = 0x61, payload[1] = 0x02, payload[6] = 0x4E, payload[7] = 0x20;
            std::copy(samples.begin(), samples.end(), payload.begin() + 8);
            bool config = n == 0 || last;
            // Only the first and the last audio message carry a configuration. The ones between
            // drop the four bytes of the tag word, so their payload starts at the chunk header.
            Bytes m = config ? testnet::channelMessage(1, t0 + ms * 1000, true, last ? 0x03 : 0x01, 2, 12, payload, 0x20)
                             : testnet::channelMessage(1, t0 + ms * 1000, false, 0, 0, 0,
                                                       Bytes(payload.begin() + 4, payload.end()), 0x20);
            // Byte 8 counts the 32-bit configuration words that follow the header, here the single
            // tag word.
            if (config) m[8] = 1;
            controller->send(testnet::realtime(0x40, seq++, m));
            sent.push_back(m);
            // Waiting for a point counted from the start, rather than for a fixed 20 ms, keeps
            // delays from adding up over the stream.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 20));
        }
        return sent;
    }

    uint16_t serverPort = 0;
    std::unique_ptr<testnet::Controller> controller;
};

}  // namespace

TEST_F(RecordingTest, ControllerStreamIsRecordedExactlyAndPlaysBack) {
    std::string path = dir + "/live.idn";
    ASSERT_TRUE(mgr()->buildFromXML(&err, document(path).c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    // The controller is created once the server is playing, so its first packets find the port
    // open.
    controller.reset(new testnet::Controller(serverPort));
    std::vector<Bytes> sent = stream(1500);
    // Gives the last packets time to pass through the server and the writer's hold-back before
    // reset() takes the modules down and the file is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mgr()->reset();
    drain();

    showfile::ParsedFile f = showfile::parseFile(path);
    ASSERT_EQ(f.error, "") << log;
    EXPECT_EQ(f.title, "Live");
    ASSERT_EQ(f.anchors.size(), 1u);
    const showfile::ParsedAnchor& a = f.anchors[0];
    ASSERT_EQ(a.tracks.size(), 3u);
    EXPECT_EQ(a.tracks[0].serviceID, 3);
    EXPECT_EQ(a.tracks[1].serviceID, 4);
    EXPECT_EQ(a.tracks[1].name, "Soundtrack");
    EXPECT_EQ(a.tracks[2].serviceID, 0) << "the DMX service never had a channel";
    EXPECT_EQ(a.movie.front().contentID, 0x3815);
    EXPECT_EQ(a.movie.back().contentID, 0x3817);

    // Exactly the messages sent, in order, with their relative timing; the
    // file carries its own channel IDs and the writer services' serviceIDs.
    std::vector<showfile::ParsedMessage> got = a.channelMessages();
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(got.size(), sent.size()) << log;
    uint32_t sent0 = showfile::rd32(sent[0].data() + 4), got0 = got[0].timestamp();
    for (size_t i = 0; i < sent.size(); i++) {
        Bytes want = sent[i], have = got[i].bytes;
        ASSERT_EQ(have.size(), want.size()) << i;
        // Both sides are taken relative to their own first message, as the file has its own time
        // base. Unsigned subtraction keeps the differences right wherever the clocks wrap.
        EXPECT_EQ(got[i].timestamp() - got0, showfile::rd32(want.data() + 4) - sent0) << i;
        bool laserChannel = ((want[2] & 0x3F) == 0);
        // Byte 10 is a service ID only when the message has a configuration (0x40 in byte 2) and
        // its flags route the channel (0x01 in byte 9). Then the sender's 1 must have become 3,
        // and 2 must have become 4.
        if ((want[2] & 0x40) && (want[9] & 0x01)) {
            EXPECT_EQ(have[10], laserChannel ? 3 : 4) << i;
        }
        // What the writer may rewrite is levelled out before the full comparison: the timestamp in
        // bytes 4 to 7, the service ID in byte 10 and, in the next line, the channel ID in the low
        // six bits of byte 2. The two bits above it still have to match.
        for (size_t k : {4, 5, 6, 7, 10}) have[k] = want[k];
        have[2] = (uint8_t)((have[2] & 0xC0) | (want[2] & 0x3F));
        EXPECT_EQ(have, want) << i;
    }
    EXPECT_EQ(a.durationMS, 1500u);
    // 1.5 s rounds up to second 2, so there are entries for 0, 1 and 2. Laser and audio share
    // their first and last timestamps: entry 0 takes the first message of the file, the final
    // entry the very last.
    ASSERT_EQ(a.locator.size(), 3u);
    EXPECT_EQ(a.locator[0], got[0].fp);
    EXPECT_EQ(a.locator[2], got.back().fp);

    readerharness::Harness h(env());
    ASSERT_TRUE(h.open(path)) << takeFault();
    h.play(0);
    EXPECT_EQ(h.counts().messages, sent.size());
    // Both channels were closed by their last messages, so no input may be left open after
    // playback.
    EXPECT_EQ(h.counts().liveInputs, 0);
}

TEST_F(RecordingTest, ARecordingPlaysThroughTheReaderToALoopbackDevice) {
    std::string path = dir + "/live.idn";
    ASSERT_TRUE(mgr()->buildFromXML(&err, document(path, "; plainStream: true").c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    controller.reset(new testnet::Controller(serverPort));
    // 600 ms give 16 laser frames, at 0, 40 and so on up to 600, among 31 audio chunks.
    std::vector<Bytes> sent = stream(600);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mgr()->reset();
    drain();

    // Has to exist before the document is put together, because its port goes into the client's
    // address.
    testnet::Controller device(1);  // only receives
    // The jacks select by the IDs in the file, 3 and 4, not the controller's 1 and 2. Both are
    // patched to the same laser service.
    std::string doc = "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='IDN' "
                      "setup='path: " + path + "'><trunk name='t' setup='anchorNum: 1'>"
                      "<jack name='laser' setup='serviceID: 3' patch='dac'/><jack name='sound' setup='serviceID: 4' patch='dac'/>"
                      "</trunk></feed></sourceDriver><sinkDriver driverID='IDNClient' name='out'><module name='m' "
                      "setup='remoteAddress: 127.0.0.1:" + std::to_string(device.localPort()) + "; oneWay: true'>"
                      "<service name='dac' style='lapro' setup='serviceID: 1'/></module></sinkDriver></tsrSetup>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Bytes> received;
    for (;;) {
        // Playback has no end marker here: 700 ms of silence, far longer than the 20 ms between
        // messages, yields a packet too short to count and ends the loop.
        Bytes b = device.receive(700);
        if (b.size() < 4) break;
        // Drops the four-byte packet header, so that the offsets used below are those of a channel
        // message.
        received.push_back(Bytes(b.begin() + 4, b.end()));
    }
    mgr()->reset();
    drain();
    // The laser frames come back with their samples, one per message sent.
    std::vector<Bytes> laserSent, laserGot;
    // Channel 0 is the laser. The samples are the last 96 bytes of a message, so taking them from
    // the end avoids working out the header length, which differs with and without a
    // configuration.
    for (const Bytes& m : sent)
        if ((m[2] & 0x3F) == 0) laserSent.push_back(Bytes(m.end() - 96, m.end()));
    // Byte 3 is the chunk type: stream() sends laser with 0x01 and audio with 0x20, so audio is
    // left out. The size test comes first and guards both the byte access and the cut of 96 bytes.
    for (const Bytes& m : received)
        if (m.size() >= 96 + 12 && (m[3] == 0x01)) laserGot.push_back(Bytes(m.end() - 96, m.end()));
    // Comparing the whole lists checks number, order and content of the frames in one go.
    EXPECT_EQ(laserGot, laserSent) << log;
}
