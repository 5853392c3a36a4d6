// The "SysInlet" driver: the capture message bytes, the ALSA capture back end
// on the real-time test device (real-time blocks, overrun recovery), the
// feed's setup faults, and captured sound through the graph to an IDN-RT
// device socket on loopback, sample for sample.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/AudioCapture.h"
#include "platform/byteorder.h"
#include "platform/dynlib.h"
#include "srcSysInlet/CaptureMessage.h"
#include "support/AlsaTestDevice.h"
#include "support/AudioMessages.h"
#include "support/IdnController.h"
#include "support/TestSupport.h"

using testnet::Bytes;
using namespace testaudio;

namespace {

// A device that captures at 44.1 kHz only, from the default device's file.
const char* const kExtraDevices = "pcm.khz44 { type tsrtest capture \"@FOLDER@/capture.raw\" rate 44100 }";

// frames of a stereo signal, as big-endian samples (what messages carry)
// and written little-endian into the device's capture file.
Bytes writeCaptureFile(const AlsaTestDevice& device, unsigned frames) {
    // A frame is two 16-bit samples, or 4 bytes, so 48000 frames are one second of sound and
    // 192000 bytes.
    Bytes be = signal(frames, 2, 0);
    Bytes le = expectedFrames(be, 2);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // caller opens the device.
    std::ofstream(device.capturePath(), std::ios::binary).write(reinterpret_cast<const char*>(le.data()), (long)le.size());
    return be;
}

// Where part starts inside whole, or npos.
size_t findIn(const Bytes& whole, const Bytes& part) {
    // An empty part is found at 0, so callers pass a part that has data in it.
    auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
    return at == whole.end() ? std::string::npos : (size_t)(at - whole.begin());
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(CaptureMessage, BlocksBecomeAudioWaveMessagesWithBigEndianSamples) {
    using namespace pcmcapture;
    // 240 frames are 960 sample bytes. A 4-byte chunk header and 8 bytes before it make 972, and
    // the configuration adds 8 more for 980.
    EXPECT_EQ(messageSize(240, true), 980u);
    EXPECT_EQ(messageSize(240, false), 972u);
    // Two stereo frames with the samples 0x1234, 0xABCD, 0x8001 and 0x7FFF. The expected messages
    // end with the same values with their bytes swapped.
    const uint8_t le[] = {0x34, 0x12, 0xCD, 0xAB, 0x01, 0x80, 0xFF, 0x7F};
    struct Case {
        bool config;
        Bytes expected;
    } cases[] = {
        {true, {0x00, 0x1C, 0xC0, 0x20, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 0x05, 0x0C, 0x61, 0x02, 0x00, 0x00,
                0x00, 0x00, 0x13, 0x88, 0x12, 0x34, 0xAB, 0xCD, 0x80, 0x01, 0x7F, 0xFF}},
        {false, {0x00, 0x14, 0x80, 0x20, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x13, 0x88, 0x12, 0x34, 0xAB, 0xCD,
                 0x80, 0x01, 0x7F, 0xFF}},
    };
    for (const Case& c : cases) {
        // Four spare bytes hold a marker, so that a write past the end of the message shows up
        // below.
        Bytes out(c.expected.size() + 4, 0xEE);
        writeMessage(out.data(), 0x01020304, c.config, 5000, le, 2);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)c.expected.size()), c.expected) << c.config;
        EXPECT_EQ(out[c.expected.size()], 0xEE) << "nothing written beyond the message";
    }
}

// ---- the back end on the test device -------------------------------------------------------

class AudioCaptureTest : public ManagerTest {
protected:
    // Logging goes to the console here, because the overrun line is checked in captured standard
    // output.
    AudioCaptureTest() : ManagerTest(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(22)) {}
};

TEST_F(AudioCaptureTest, ReadsBlocksInRealTimeAndResumesAfterAnOverrun) {
    if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
    AlsaTestDevice device;
    Bytes le = expectedFrames(writeCaptureFile(device, 48000), 2);
    AudioCapture* capture = newAudioCapture();
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(capture->load(env()), 0) << takeFault();
    // The last argument is the period of 120 frames, 2.5 ms at 48 kHz; sixteen of these give the
    // 40 ms buffer mentioned below. The tag "t" comes back as the prefix of the log line.
    ASSERT_EQ(capture->open(env(), "t", nullptr, 2, 48000, 120), 0) << takeFault();

    // 240 frames of 4 bytes, which is 5 ms of sound per read.
    Bytes got, block(240 * 4);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(capture->read(env(), block.data(), 240), 240);
        got.insert(got.end(), block.begin(), block.end());
    }
    // Twenty blocks last 100 ms. The bound is lower because the device may have captured a little
    // before the clock was started.
    EXPECT_GE(msSince(t0), 90.0) << "20 blocks of 5 ms come no faster than the device captures them";
    EXPECT_EQ(got, Bytes(le.begin(), le.begin() + (long)got.size())) << "the file's frames, in order";

    // The test device's buffer holds at most 16 periods (40 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Has to be in place before the next read, which prints the overrun line.
    StdoutCapture console;
    // The overrun is reported once as a value of its own and delivers no frames. The reads that
    // follow carry on without reopening the device.
    EXPECT_EQ(capture->read(env(), block.data(), 240), (long)AudioCapture::READ_OVERRUN);
    got.clear();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(capture->read(env(), block.data(), 240), 240) << "the device was prepared again";
        got.insert(got.end(), block.begin(), block.end());
    }
    EXPECT_GE(msSince(t0), 40.0) << "reads after the recovery block again";
    size_t at = findIn(le, got);
    EXPECT_NE(at, std::string::npos) << "frames after the recovery continue from the device";
    // The first 20 blocks end at byte 19200. Starting beyond that shows that the frames lost in
    // the overrun were skipped and no old data was delivered again.
    EXPECT_GT(at, 20u * 240 * 4);
    EXPECT_NE(console.text().find("t|snd_pcm_readi(): Overrun occurred, count=1"), std::string::npos);
    capture->close(env());
    capture->unload();
    MEM_DELETE(capture);
}

// ---- the driver in a graph ---------------------------------------------------------------------

class SysInletTest : public ManagerTest {
protected:
    SysInletTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(22)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        // The device is set up before a graph is built and opens it. It stays null when it is not
        // available, and the tests check this to skip themselves.
        if (AlsaTestDevice::available()) device.reset(new AlsaTestDevice(kExtraDevices));
        socket.reset(new testnet::Controller(1));  // only receives
    }
    void TearDown() override {
        // The graph goes first, since it still uses the socket and the capture device. The log is
        // drained after that, to include what the reset wrote.
        mgr()->reset();
        drainLog();
        socket.reset();
        tsrErr_reset(&err);
        device.reset();
        ManagerTest::TearDown();
    }
    // The feed's opening tag is the variable part; the rest patches its jack to the audio service,
    // which sends to the port of this fixture's socket. The messages under test therefore arrive
    // at nextMessage().
    std::string document(const std::string& feed = "<feed name='mic' style='PCM'>") {
        return "<tsrSetup><sourceDriver driverID='SysInlet' name='in'>" + feed +
               "<trunk name='t'><jack name='j' patch='device'/></trunk></feed></sourceDriver>"
               "<sinkDriver driverID='IDNClient' name='out'><module name='dac' setup='oneWay: true; "
               "remoteAddress: 127.0.0.1:" +
               std::to_string(socket->localPort()) +
               "'><service name='device' style='audio' setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
    }
    void drainLog() { dispatchInto(log); }
    // A missing message becomes an empty string, as a std::string must not be built from null.
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    // The channel message of the next datagram (IDN-Hello header removed);
    // empty after timeoutMS.
    Bytes nextMessage(unsigned timeoutMS = 1000) {
        Bytes b = socket->receive(timeoutMS);
        // A datagram of 4 bytes or fewer also gives an empty result, which callers cannot tell
        // from a timeout.
        return b.size() > 4 ? Bytes(b.begin() + 4, b.end()) : Bytes();
    }

    TSRErr err;
    std::unique_ptr<AlsaTestDevice> device;
    std::unique_ptr<testnet::Controller> socket;
    std::string log;
};


TEST_F(SysInletTest, SetupFaults) {
    if (!device) GTEST_SKIP() << "the ALSA test device is not built";
    writeCaptureFile(*device, 4800);
    struct Case {
        std::string feed, fault;
    } cases[] = {
        {"<feed name='mic'>", "No style provided"},
        {"<feed name='mic' style='pcm'>", "Unknown style: pcm"},
        {"<feed name='mic' style='PCM' setup='device: nosuch'>", "snd_pcm_open(nosuch) failed"},
        // Capture's texts carry the ALSA error text alone.
        {"<feed name='mic' style='PCM' setup='device: khz44'>",
         "snd_pcm_hw_params_set_rate(48000) failed, rc=Invalid argument"},
        {"<feed name='mic' style='PCM' setup='rate: 44100'>", "Invalid parameter: rate"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(mgr()->buildFromXML(&err, document(c.feed).c_str())) << c.feed;
        EXPECT_NE(fault().find(c.fault), std::string::npos) << fault();
        mgr()->reset();
    }
    char empty[] = "/tmp/tsr-nolib-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    dynlibSetSearchFolder(empty);
    EXPECT_FALSE(mgr()->buildFromXML(&err, document().c_str()));
    dynlibSetSearchFolder(nullptr);
    rmdir(empty);
    EXPECT_NE(fault().find("Failed to load library libasound.so.2"), std::string::npos) << fault();
    mgr()->reset();
    // Libraries without chosen functions: capture names its own first missing one.
    struct Stub {
        const char* variant;
        const char* symbol;
    } stubs[] = {
        {"no-writei", "snd_output_close"},  // snd_pcm_writei is playback's alone
        {"no-readi", "snd_pcm_readi"},      // before snd_output_close, also missing
        {"no-period", "snd_pcm_hw_params_set_period_size"},
    };
    for (const Stub& s : stubs) {
        std::string folder = std::string(TSR_STUB_ASOUND_DIR) + "/" + s.variant;
        dynlibSetSearchFolder(folder.c_str());
        EXPECT_FALSE(mgr()->buildFromXML(&err, document().c_str())) << s.variant;
        dynlibSetSearchFolder(nullptr);
        EXPECT_NE(fault().find(std::string("Failed to resolve symbol ") + s.symbol + ", error=" + folder +
                               "/libasound.so.2: undefined symbol: " + s.symbol),
                  std::string::npos)
            << s.variant << ": " << fault();
        mgr()->reset();
    }
    EXPECT_TRUE(mgr()->buildFromXML(&err, document("<feed name='mic' style='PCM' setup='device: default'>").c_str()))
        << fault();
}

TEST_F(SysInletTest, CapturedSoundReachesTheDeviceSampleForSampleIn5msMessages) {
    if (!device) GTEST_SKIP() << "the ALSA test device is not built";
    Bytes be = writeCaptureFile(*device, 48000 * 3);
    ASSERT_TRUE(mgr()->buildFromXML(&err, document().c_str())) << fault();
    // The wait also lets the device run on for 150 ms, about 30 blocks, which gives the check on
    // dropped blocks below something to find.
    EXPECT_TRUE(nextMessage(150).empty()) << "nothing goes out while the transport is idle";
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();

    std::vector<Bytes> got;
    std::vector<std::chrono::steady_clock::time_point> arrival;
    for (int i = 0; i < 110; i++) {
        Bytes m = nextMessage();
        ASSERT_FALSE(m.empty()) << "message " << i;
        got.push_back(m);
        arrival.push_back(std::chrono::steady_clock::now());
    }
    // From message 9 to message 109 there are 100 intervals of 5 ms, or 500 ms; the bound leaves
    // 50 ms of room. The first messages are left out of the measurement.
    double spanMS = std::chrono::duration<double, std::milli>(arrival[109] - arrival[9]).count();
    EXPECT_GE(spanMS, 450.0)
        << "100 messages of 5 ms take the device's time";

    Bytes samples;
    for (size_t i = 0; i < got.size(); i++) {
        const Bytes& m = got[i];
        // The configuration comes with messages 0, 52 and 104, that is every 260 ms.
        bool config = i % 52 == 0;
        ASSERT_EQ(m.size(), config ? 980u : 972u) << i;
        EXPECT_EQ(getBE16(m.data()), m.size());
        // The mask leaves out bits 8 to 13, so only the top two bits and the low byte are
        // compared.
        EXPECT_EQ(getBE16(m.data() + 2) & 0xC0FF, config ? 0xC020 : 0x8020) << i;
        if (i) {
            EXPECT_EQ(getBE32(m.data() + 4) - getBE32(got[i - 1].data() + 4), 5000u) << i;
        }
        size_t at = 8;
        if (config) {
            EXPECT_EQ(m[8], 1);
            EXPECT_EQ(m[9], 0x01);
            EXPECT_EQ(m[11], 0x0C);
            EXPECT_EQ(getBE32(m.data() + 12), 0x61020000u);
            at = 16;
        }
        EXPECT_EQ(getBE32(m.data() + at), 5000u) << "chunk header: the duration";
        // Skips the 4-byte chunk header, which leaves 960 sample bytes per message whether or not
        // it carries a configuration.
        samples.insert(samples.end(), m.begin() + (long)at + 4, m.end());
    }
    // The first block locates the stream in the file, and the comparison below then covers all 110
    // blocks from that point.
    size_t start = findIn(be, Bytes(samples.begin(), samples.begin() + 960));
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(start % 960, 0u) << "whole blocks";
    EXPECT_GT(start, 0u) << "blocks captured while idle are dropped";
    // Keeps std::equal from reading past the end of the file's data.
    ASSERT_LE(start + samples.size(), be.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), be.begin() + (long)start)) << "no frame lost or changed";

    mgr()->idle(nullptr);
    Bytes last;
    // Messages already on their way may still arrive, so they are read until 300 ms pass without
    // one.
    for (Bytes m = nextMessage(300); !m.empty(); m = nextMessage(300)) last = m;
    EXPECT_TRUE(nextMessage(100).empty()) << "idle again: nothing more";
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    Bytes again = nextMessage();
    ASSERT_FALSE(again.empty());
    // The configuration comes at once, not at the next multiple of 52, because the count starts
    // anew with each stream.
    EXPECT_EQ(getBE16(again.data() + 2) & 0xC0FF, 0xC020) << "a new stream begins with its configuration";
}
