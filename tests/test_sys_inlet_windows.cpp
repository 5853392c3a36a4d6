// The "SysInlet" driver's capture on Windows: a PCM feed either captures
// from the default capture endpoint and sends 5 ms audio messages to an
// IDN-RT device socket, or fails with the device's fault while the other
// drivers go on working. With TSR_SOUND_CAPTURE naming the file that the
// system's capture device reads from (the emulator's sound driver over the
// ALSA test device, little-endian stereo frames at 48 kHz), the captured
// samples are compared bit by bit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/AudioCapture.h"
#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "support/IdnController.h"
#include "support/TestSupport.h"

using testnet::Bytes;

namespace {

const char* captureFile() {
    // An unset and an empty variable count the same: there is no known file, and the comparisons
    // of samples are left out.
    const char* path = getenv("TSR_SOUND_CAPTURE");
    return path && *path ? path : nullptr;
}

Bytes readFile(const char* path) {
    Bytes b;
    // Binary mode matters on Windows, where text mode would alter some bytes of the samples. A
    // file that cannot be opened gives an empty result, which then fails the search for the first
    // frames.
    if (FILE* f = fopen(path, "rb")) {
        uint8_t block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, f)) > 0) b.insert(b.end(), block, block + n);
        fclose(f);
    }
    return b;
}

// The captured frames continue the device's file: the first frame is found
// there (on a frame boundary) and the rest follow it without a gap.
void expectFramesOfTheFile(const Bytes& le, const std::string& what) {
    const char* path = captureFile();
    if (!path) return;
    Bytes file = readFile(path);
    // Sixteen bytes, or four stereo frames, are the key for the search. An ASSERT in here ends
    // only this function, so the calling test goes on.
    ASSERT_GE(le.size(), 16u);
    auto at = std::search(file.begin(), file.end(), le.begin(), le.begin() + 16);
    ASSERT_NE(at, file.end()) << what << ": the first frames come from the device's file";
    size_t from = (size_t)(at - file.begin());
    // A frame is 4 bytes. Any other remainder would mean that the channels or the bytes of a
    // sample had shifted.
    EXPECT_EQ(from % 4, 0u) << "whole frames";
    // Must hold before the comparison, which would otherwise read beyond the end of the file's
    // data.
    ASSERT_LE(from + le.size(), file.size());
    EXPECT_TRUE(std::equal(le.begin(), le.end(), file.begin() + (long)from)) << what << ": no frame lost or changed";
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

class SysInletWindowsTest : public ManagerTest {
protected:
    SysInletWindowsTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        socket.reset(new testnet::Controller(1));  // only receives
    }
    void TearDown() override {
        // The graph is taken down while the socket it sends to is still open, and the log is
        // drained afterwards to include what the reset wrote.
        mgr()->reset();
        drainLog();
        socket.reset();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    std::string document(const std::string& feed = "<feed name='mic' style='PCM'>") {
        return "<tsrSetup><sourceDriver driverID='SysInlet' name='in'>" + feed +
               "<trunk name='t'><jack name='j' patch='device'/></trunk></feed></sourceDriver>" + sink() +
               "</tsrSetup>";
    }
    // Sends to the port of this fixture's socket, so the feed's messages arrive at nextMessage().
    std::string sink() {
        return "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='oneWay: true; "
               "remoteAddress: 127.0.0.1:" +
               std::to_string(socket->localPort()) +
               "'><service name='device' style='audio' setup='serviceID: 7'/></module></sinkDriver>";
    }
    void drainLog() { dispatchInto(log); }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    Bytes nextMessage(unsigned timeoutMS = 1000) {
        Bytes b = socket->receive(timeoutMS);
        // Removes the 4-byte header. A timeout and a datagram without content both give an empty
        // result.
        return b.size() > 4 ? Bytes(b.begin() + 4, b.end()) : Bytes();
    }
    // The graph still works: a relay from an IDN-RT server to a device
    // socket delivers a laser message.
    void expectRelayWorks() {
        // The server in the graph binds this port, and the controller below sends to it. The
        // relayed message comes out at deviceSocket.
        uint16_t port = testnet::freeUdpPort();
        testnet::Controller deviceSocket(1);
        std::string xml = "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
                          "setup='localAddress: 127.0.0.1:" +
                          std::to_string(port) +
                          "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='device'/>"
                          "</trunk></feed></sourceDriver><sinkDriver driverID='IDNClient' name='c'><module name='dac' "
                          "setup='remoteAddress: 127.0.0.1:" +
                          std::to_string(deviceSocket.localPort()) +
                          "; oneWay: true'><service name='device' style='lapro' setup='serviceID: 7'/></module>"
                          "</sinkDriver></tsrSetup>";
        ASSERT_TRUE(mgr()->buildFromXML(&err, xml.c_str())) << fault();
        ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
        testnet::Controller controller(port);
        controller.send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, Bytes(25, 1))));
        EXPECT_FALSE(deviceSocket.receive(2000).empty()) << "the relay still works";
        mgr()->reset();
    }

    TSRErr err;
    std::unique_ptr<testnet::Controller> socket;
    std::string log;
};

}  // namespace

TEST_F(SysInletWindowsTest, BackEndReadsBlocksInRealTimeOrFailsWithTheCall) {
    AudioCapture* capture = newAudioCapture();
    ASSERT_NE(capture, nullptr);
    EXPECT_STREQ(audioCaptureBackendName(), "WASAPI");
    ASSERT_EQ(capture->load(env()), 0);
    // Both outcomes are accepted, since a system may have no usable capture device. A failure must
    // still name the call and its result, and it fails the test when TSR_SOUND_CAPTURE promises a
    // device.
    if (capture->open(env(), "t", nullptr, 2, 48000, 120) < 0) {
        std::string text = takeFault();
        EXPECT_EQ(captureFile(), nullptr) << "a device was offered but did not open: " << text;
        EXPECT_NE(text.find(" failed, hr=0x"), std::string::npos) << "the device call and its result: " << text;
        MEM_DELETE(capture);
        return;
    }
    // Called on the thread that reads, before the first read, and paired with leaveThread() on the
    // same thread before the device is closed.
    ASSERT_EQ(capture->enterThread(env()), 0) << takeFault();
    Bytes got, block(240 * 4);
    // The result is ignored and the clock starts after it, so a late start of the device affects
    // neither the blocks nor the time measured.
    capture->read(env(), block.data(), 240);  // the device's first period may arrive late
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(capture->read(env(), block.data(), 240), 240) << "block " << i;
        got.insert(got.end(), block.begin(), block.end());
    }
    // Forty blocks last 200 ms; the bound leaves 50 ms for frames the device already held when the
    // clock started.
    EXPECT_GE(msSince(t0), 150.0) << "40 blocks of 5 ms come no faster than the device captures them";
    capture->leaveThread(env());
    capture->close(env());
    expectFramesOfTheFile(got, "back end");
    // Closed, the device opens again.
    ASSERT_EQ(capture->open(env(), "t", "default", 2, 48000, 120), 0) << takeFault();
    capture->close(env());
    EXPECT_EQ(capture->read(env(), block.data(), 240), -1) << "nothing to read once closed";
    MEM_DELETE(capture);
}

TEST_F(SysInletWindowsTest, FeedCapturesIn5msMessagesOrFailsWithTheDeviceFaultAndTheGraphStillWorks) {
    // Only the default endpoint exists for the feed.
    EXPECT_FALSE(mgr()->buildFromXML(&err, document("<feed name='mic' style='PCM' setup='device: mic2'>").c_str()));
    EXPECT_NE(fault().find("WASAPIFeed<mic>: Unknown capture device mic2, only \"default\" is available"),
              std::string::npos)
        << fault();
    mgr()->reset();

    if (!mgr()->buildFromXML(&err, document().c_str())) {
        // The fault and the log are collected before the reset, so that the messages below can
        // show what led to the failure.
        std::string text = fault();
        drainLog();
        EXPECT_EQ(captureFile(), nullptr) << "a device was offered but did not open: " << text << "\n" << log;
        EXPECT_NE(text.find("WASAPIFeed<mic>: Capture device not usable"), std::string::npos) << text;
        // Two kinds of failure are possible: a device call with its hr value, or CoInitialize()
        // with its rc value.
        bool namesCall = text.find(" failed, hr=0x") != std::string::npos ||
                         text.find("CoInitialize() failed, rc=") != std::string::npos;
        EXPECT_TRUE(namesCall) << "the device call and its result: " << text;
        mgr()->reset();
        expectRelayWorks();
        return;
    }
    EXPECT_TRUE(nextMessage(150).empty()) << "nothing goes out while the transport is idle";
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::vector<Bytes> got;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 110; i++) {
        Bytes m = nextMessage();
        ASSERT_FALSE(m.empty()) << "message " << i;
        got.push_back(m);
        // The clock is restarted at the tenth message, so the time covers the 100 messages after
        // it. They last 500 ms, and the bound allows 400.
        if (i == 9) t0 = std::chrono::steady_clock::now();
    }
    EXPECT_GE(msSince(t0), 400.0) << "100 messages of 5 ms take the device's time";
    Bytes le;
    for (size_t i = 0; i < got.size(); i++) {
        const Bytes& m = got[i];
        // Messages 0, 52 and 104 carry the configuration, which makes them 8 bytes longer.
        bool config = i % 52 == 0;
        ASSERT_EQ(m.size(), config ? 980u : 972u) << i;
        EXPECT_EQ(getBE16(m.data() + 2) & 0xC0FF, config ? 0xC020 : 0x8020) << i;
        if (i) {
            EXPECT_EQ(getBE32(m.data() + 4) - getBE32(got[i - 1].data() + 4), 5000u) << i;
        }
        // The chunk header starts at 16 behind a configuration and at 8 without one; the samples
        // follow 4 bytes later.
        size_t at = config ? 16 : 8;
        EXPECT_EQ(getBE32(m.data() + at), 5000u) << "chunk header: the duration";
        // Swaps the two bytes of each sample, as the messages are big-endian and the device's file
        // is little-endian. A sample 12 34 in the message becomes 34 12.
        for (size_t s = at + 4; s + 1 < m.size(); s += 2) {
            le.push_back(m[s + 1]);
            le.push_back(m[s]);
        }
    }
    expectFramesOfTheFile(le, "feed");

    mgr()->idle(nullptr);
    // Reads what was still on its way until 300 ms pass in silence, so that the next message
    // checked belongs to the new stream.
    for (Bytes m = nextMessage(300); !m.empty(); m = nextMessage(300)) {
    }
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    Bytes again = nextMessage();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(getBE16(again.data() + 2) & 0xC0FF, 0xC020) << "a new stream begins with its configuration";
    // The Init lines were written when the graph was built, and draining now adds them to log for
    // the two checks below.
    drainLog();
    EXPECT_NE(log.find("WASAPIFeed<mic>|Init: defaultDevPeriod="), std::string::npos) << log;
    EXPECT_NE(log.find("WASAPIFeed<mic>|Init: mode=shared, chn=2, rate=48000"), std::string::npos) << log;
    // The capture graph has to go before the relay graph is built in the same manager.
    mgr()->reset();
    expectRelayWorks();
}
