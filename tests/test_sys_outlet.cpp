// The "SysOutlet" driver: sample conversion, the PCM conduit against a
// recording output, the setup faults, and whole streams from an IDN-RT
// controller through an "IDNServer" feed into the real-time ALSA test device.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/dynlib.h"
#include "platform/threads.h"
#include "shared/PCMFormat.h"
#include "snkSysOutlet/PCMSinkModule.h"
#include "support/AlsaTestDevice.h"
#include "support/AudioMessages.h"
#include "support/IdnController.h"
#include "support/TestSupport.h"

using testnet::Bytes;
using namespace testaudio;

namespace {

// ---- a recording output -------------------------------------------------------------------------

class RecordingOutput : public AudioSinkOutput {
public:
    RecordingOutput() : AudioSinkOutput(map_), map_(nullptr) { setLogIdent("RecordingOutput<%s>", "t"); }
    void attach(IDD_ENV*) override { attached++; }
    void detach(IDD_ENV*, bool abort) override { detached++, lastAbort = abort; }
    void checkLinger(IDD_ENV*) override {}
    void abortLinger(IDD_ENV*, BasicSinkInput*) override {}
    void runOutput(IDD_ENV*, int) override {}
    void pushSkipped(IDD_ENV*, uint32_t us) override { skipped.push_back(us); }
    // Takes the buffer over: the layout and the frame count are read from the holder words the
    // conduit filled in, the payload is copied, and the buffer is freed here because the test
    // keeps no pointer to it. Reading anything from b after the free would be invalid.
    void pushBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* b) override {
        layouts.push_back((unsigned)b->holderWord1);
        frames.push_back((unsigned)b->holderWord2);
        samples.push_back(Bytes(b->data, b->data + b->length));
        ddenv::freeTaxiBuffer(env, b);
    }
    ParameterMap map_;
    int attached = 0, detached = 0;
    bool lastAbort = false;
    std::vector<uint32_t> skipped;
    std::vector<unsigned> layouts, frames;
    std::vector<Bytes> samples;
};

// Drives a conduit directly, without a manager graph, network or sound device. What the conduit
// lets through ends up in the recording output, so a test can compare the samples with the message
// it fed in.
class PCMConduitTest : public ManagerTest {
protected:
    PCMConduitTest() : ManagerTest(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(24)) {}
    // Wraps one message in a fresh taxi buffer and hands it over; the buffer is not freed here,
    // since input takes it. Lengths are narrowed to 16 bits, so a message must stay below 65536
    // bytes. A failed allocation leaves this helper but not the calling test.
    void feed(const Bytes& m) {
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)m.size());
        ASSERT_NE(b, nullptr);
        memcpy(b->data, m.data(), m.size());
        b->length = (uint16_t)m.size();
        conduit.input(env(), b);
    }
    // Declared before the conduit, which takes its address: members are built in this order and
    // destroyed in reverse, so the output outlives the conduit that points to it.
    RecordingOutput output;
    PCMSinkConduit conduit{&output};
};

}  // namespace

// Pins the position of each virtual method in its table. Inserting, removing or reordering a
// virtual method in these classes shifts the later slots and fails here, even though the rest of
// the code would still compile and run.
TEST(SysOutletAbi, ConduitAndOutputSlotsKeepTheirOrder) {
    // Slots 2 and 3 are the two destructor entries.
    EXPECT_EQ(vslot(&SinkConduit::init), 0);
    EXPECT_EQ(vslot(&SinkConduit::fini), 1);
    EXPECT_EQ(vslot(&SinkConduit::begin), 4);
    EXPECT_EQ(vslot(&SinkConduit::end), 5);
    EXPECT_EQ(vslot(&SinkConduit::input), 6);
    EXPECT_EQ(vslot(&SinkOutput::init), 0);
    EXPECT_EQ(vslot(&SinkOutput::fini), 1);
    EXPECT_EQ(vslot(&SinkOutput::attach), 4);
    EXPECT_EQ(vslot(&SinkOutput::detach), 5);
    EXPECT_EQ(vslot(&SinkOutput::checkLinger), 6);
    EXPECT_EQ(vslot(&SinkOutput::abortLinger), 7);
    EXPECT_EQ(vslot(&AudioSinkOutput::threadCommissioned), 8);
    EXPECT_EQ(vslot(&AudioSinkOutput::runOutput), 9);
    EXPECT_EQ(vslot(&AudioSinkOutput::start), 10);
    EXPECT_EQ(vslot(&AudioSinkOutput::stop), 11);
    EXPECT_EQ(vslot(&AudioSinkOutput::pushSkipped), 12);
    EXPECT_EQ(vslot(&AudioSinkOutput::pushBuffer), 13);
    // The service's own two slots are checked relative to each other and to the last inherited
    // operation, so the test holds however many operations the base class has.
    EXPECT_EQ(vslot(&SysOutletService::releaseConduit), vslot(&SysOutletService::requestConduit) + 1);
    EXPECT_EQ(vslot(&SysOutletService::requestConduit), vslot(&BasicSinkService::abortLinger) + 1)
        << "after the inherited operations";
}

TEST(PCMFormat, SamplesBecomeLittleEndianStereoFrames) {
    // Two mono frames in network byte order. Each sample is swapped and written to both channels:
    // 0x1234 becomes 34 12 34 12, so 4 input bytes fill the 8 output bytes.
    const uint8_t mono[] = {0x12, 0x34, 0x80, 0x01};
    uint8_t out[8];
    pcmToStereoLE(mono, 2, 1, out);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x34, 0x12, 0x34, 0x12, 0x01, 0x80, 0x01, 0x80}));
    // One stereo frame: the bytes inside each sample are swapped but left stays before right, so
    // 12 34 AB CD becomes 34 12 CD AB.
    const uint8_t stereo[] = {0x12, 0x34, 0xAB, 0xCD};
    pcmToStereoLE(stereo, 1, 2, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x34, 0x12, 0xCD, 0xAB}));
}

TEST(PCMFormat, LayoutTags) {
    // Each case is one 32-bit unit holding two big-endian tags. 0x6102 means two channels and
    // 0x6101 one, and a zero tag is passed over wherever it stands. A second layout tag is a
    // mismatch even if it repeats the first, as is an unknown tag such as 0x4000; zeros alone mean
    // that no layout was given.
    struct Case {
        std::vector<uint8_t> words;
        int layout;
    } cases[] = {
        {{0x61, 0x02, 0x00, 0x00}, 2},
        {{0x00, 0x00, 0x61, 0x01}, 1},
        {{0x61, 0x01, 0x61, 0x02}, PCM_LAYOUT_MISMATCH},
        {{0x61, 0x02, 0x61, 0x02}, PCM_LAYOUT_MISMATCH},
        {{0x40, 0x00, 0x00, 0x00}, PCM_LAYOUT_MISMATCH},
        {{0x00, 0x00, 0x00, 0x00}, PCM_LAYOUT_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(pcmReadLayout(c.words.data(), 1), c.layout);
    // The low three bytes hold the duration: 0x002710 is 10000 microseconds. If the leading 0xFF
    // were not masked off, the result would be far larger.
    const uint8_t header[] = {0xFF, 0x00, 0x27, 0x10};
    EXPECT_EQ(pcmChunkDurationUS(header), 10000u) << "the high byte is not part of the duration";
}

TEST_F(PCMConduitTest, LayoutsFromRoutingConfigurations) {
    StdoutCapture log;
    // Four stereo frames with a tag for two channels. The frame count is the sample bytes divided
    // by the frame size: 4 * 2 channels * 2 bytes = 16 bytes, 4 bytes a frame, so 4.
    feed(audioMessage(0, 0, true, 0x01, {0x6102, 0x0000}, 10000, signal(4, 2, 0)));
    EXPECT_TRUE(conduit.configured());
    EXPECT_EQ(conduit.layout(), 2u);
    ASSERT_EQ(output.frames.size(), 1u);
    EXPECT_EQ(output.frames[0], 4u);
    EXPECT_EQ(output.samples[0], signal(4, 2, 0)) << "headers stripped, samples untouched";
    // Two layout tags in one configuration contradict each other, so the conduit gives up the
    // layout it had instead of keeping the old one. This message's samples are dropped along with
    // it.
    feed(audioMessage(0, 10000, true, 0x01, {0x6101, 0x6102}, 10000, signal(4, 2, 0)));
    EXPECT_FALSE(conduit.configured());
    feed(audioMessage(0, 20000, false, 0, {}, 10000, signal(4, 2, 0)));
    EXPECT_EQ(output.frames.size(), 1u) << "muted until the next routing configuration";
    // A valid tag brings the conduit back, now with one channel. Only the first and this message
    // got through, so the mono layout is the second entry recorded.
    feed(audioMessage(0, 30000, true, 0x01, {0x6101}, 10000, signal(4, 1, 0)));
    EXPECT_EQ(conduit.layout(), 1u);
    ASSERT_EQ(output.layouts.size(), 2u);
    EXPECT_EQ(output.layouts[1], 1u);
    std::string text = log.text();
    EXPECT_NE(text.find("Audio config: Descriptor tag mismatch"), std::string::npos) << text;
}

TEST_F(PCMConduitTest, StreamWithoutTagsPlaysStereoUntilALaterOneMutesIt) {
    StdoutCapture log;
    // An untagged configuration is taken as stereo only while the conduit has no layout yet.
    feed(audioMessage(0, 0, true, 0x01, {}, 10000, signal(4, 2, 0)));
    EXPECT_EQ(conduit.layout(), 2u);
    EXPECT_EQ(output.frames.size(), 1u);
    // The same untagged configuration again, but now the conduit is already configured. This time
    // it counts as a missing layout and mutes the stream, so the frame count stays at 1 for this
    // message and the next.
    feed(audioMessage(0, 10000, true, 0x01, {}, 10000, signal(4, 2, 0)));
    EXPECT_FALSE(conduit.configured());
    feed(audioMessage(0, 20000, false, 0, {}, 10000, signal(4, 2, 0)));
    EXPECT_EQ(output.frames.size(), 1u);
    std::string text = log.text();
    EXPECT_NE(text.find("Audio config: No descriptor tags, assuming standard stereo layout"), std::string::npos);
    EXPECT_NE(text.find("Audio config: No channel layout"), std::string::npos) << text;
}

TEST_F(PCMConduitTest, SequenceGapsAndOverlaps) {
    StdoutCapture log;
    // The chunk covers 0 to 10000 microseconds, so the next one is expected at 10000. The one at
    // 12000 leaves a gap of 2000, which is reported to the output before its samples are played.
    feed(audioMessage(0, 0, true, 0x01, {0x6102}, 10000, signal(480, 2, 0)));
    feed(audioMessage(0, 12000, false, 0, {}, 10000, signal(480, 2, 0)));
    ASSERT_EQ(output.skipped.size(), 1u);
    EXPECT_EQ(output.skipped[0], 2000u);
    EXPECT_EQ(output.frames.size(), 2u) << "a skip still plays";
    // After the skip the stream has advanced to 22000, so a start at 5000 lies in the past.
    // Playing it would repeat time already covered; it is dropped and raises the error count to 2,
    // as the skip counted too.
    feed(audioMessage(0, 5000, false, 0, {}, 10000, signal(480, 2, 0)));
    EXPECT_EQ(output.frames.size(), 2u) << "a chunk in the past is dropped";
    EXPECT_EQ(conduit.errorCount(), 2u);
    std::string text = log.text();
    EXPECT_NE(text.find("**** PCM - SEQ - skip"), std::string::npos);
    EXPECT_NE(text.find("**** SEQ - past"), std::string::npos) << text;
}

TEST_F(PCMConduitTest, TimestampsWrap) {
    // Starts 0x1000 before the 32-bit limit and lasts 0x2000, so it ends at 0x1000 after the wrap.
    // Comparing the timestamps as plain unsigned numbers would take the next chunk for one far in
    // the past.
    feed(audioMessage(0, 0xFFFFF000u, true, 0x01, {0x6102}, 0x2000, signal(4, 2, 0)));
    feed(audioMessage(0, 0x1000u, false, 0, {}, 10000, signal(4, 2, 0)));
    EXPECT_EQ(output.frames.size(), 2u);
    EXPECT_TRUE(output.skipped.empty()) << "a chunk that starts where the last one ended, across the wrap";
    EXPECT_EQ(conduit.errorCount(), 0u);
}

TEST_F(PCMConduitTest, RefusedMessages) {
    StdoutCapture log;
    feed(audioMessage(0, 0, false, 0, {}, 10000, signal(4, 2, 0)));
    EXPECT_TRUE(output.frames.empty()) << "not configured yet";
    // A mono frame takes 2 bytes, so 3 bytes hold no whole number of frames and the chunk is
    // refused. Its tag is valid, however, so the configuration is taken over even though the
    // samples are not.
    feed(audioMessage(0, 0, true, 0x01, {0x6101}, 10000, Bytes{1, 2, 3}));
    EXPECT_TRUE(output.frames.empty()) << "3 bytes of mono samples";
    feed(audioMessage(0, 10000, false, 0, {}, 0, Bytes(12, 1), 0xC0));
    // The chunk type is not one the conduit plays, but the message carries a routing
    // configuration. The two are handled separately: the configuration counts, the payload does
    // not.
    feed(audioMessage(0, 10000, true, 0x01, {0x6101}, 0, Bytes(12, 1), 0x01));
    EXPECT_TRUE(output.frames.empty()) << "sequel fragments and other chunk types";
    EXPECT_TRUE(conduit.configured()) << "a configuration-only message still configures";
    // Built as a valid message first and then altered in one byte, so the declared configuration
    // size is the one thing wrong with it. The conduit has to compare that size with the message
    // length before it reads the words.
    Bytes truncated = audioMessage(0, 10000, true, 0x01, {0x6101}, 10000, Bytes{});
    truncated[8] = 40;  // claims more configuration words than the message holds
    feed(truncated);
    EXPECT_TRUE(output.frames.empty());
    std::string text = log.text();
    EXPECT_NE(text.find("Samples: Invalid sample chunk size 1  3 2"), std::string::npos) << text;
}

TEST_F(PCMConduitTest, ElevenSequenceErrorsDropTheConfiguration) {
    // The chunk ends at 101000, so each of the eleven that follow at timestamp 0 lies in the past
    // and adds one error. With the eleventh the conduit drops its configuration and sets the count
    // back to 0.
    feed(audioMessage(0, 100000, true, 0x01, {0x6102}, 1000, signal(48, 2, 0)));
    for (int i = 0; i < 11; i++) feed(audioMessage(0, 0, false, 0, {}, 1000, signal(48, 2, 0)));
    EXPECT_FALSE(conduit.configured());
    EXPECT_EQ(conduit.errorCount(), 0u);
    // A later timestamp alone does not revive the stream: without a configuration the chunk is
    // dropped. The same kind of chunk with a routing configuration plays again, which makes the
    // second recorded buffer.
    feed(audioMessage(0, 200000, false, 0, {}, 1000, signal(48, 2, 0)));
    EXPECT_EQ(output.frames.size(), 1u) << "dropped until a routing configuration arrives";
    feed(audioMessage(0, 300000, true, 0x01, {0x6102}, 1000, signal(48, 2, 0)));
    EXPECT_EQ(output.frames.size(), 2u);
}

// ---- through a graph --------------------------------------------------------------------------

namespace {

// Runs whole setups: a controller sends over loopback UDP to the IDNServer feed, whose jack is
// patched to the SysOutlet service, and the ALSA test device records what is played.
class SysOutletTest : public ManagerTest {
protected:
    SysOutletTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        serverPort = testnet::freeUdpPort();
        // Stays null where the test device is not available; the tests that need it check for that
        // and skip.
        if (AlsaTestDevice::available()) device.reset(new AlsaTestDevice());
    }
    void TearDown() override {
        // The sender goes first, then the graph, and the device last, so that the driver shuts its
        // output down while the device object still exists. The log is drained after the reset to
        // collect what the shutdown reported.
        controller.reset();
        mgr()->reset();
        drainLog();
        tsrErr_reset(&err);
        device.reset();
        ManagerTest::TearDown();
    }
    // The service delays delivery by 40 ms, so that a sender that wakes late
    // on a busy machine does not make the device run dry.
    std::string document(const std::string& module, const std::string& service = "<service name='speaker' style='audio' setup='msDelay: 40'/>") {
        // The module argument is an opening tag only, as its closing tag is appended here after
        // the service. An empty service string gives a module without a service. The jack is
        // patched to 'speaker', so a service must carry that name to receive the stream.
        return "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
               "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
               std::to_string(serverPort) +
               "'><trunk name='all'><jack name='sound' style='audio' setup='serviceID: 1' patch='speaker'/>"
               "</trunk></feed></sourceDriver><sinkDriver driverID='SysOutlet' name='out'>" +
               module + service + "</module></sinkDriver></tsrSetup>";
    }
    // Builds the graph, then creates the controller, then starts playing. When the build fails the
    // controller is left as it was, and the reason can be read through fault().
    bool build(const std::string& xml) {
        if (!mgr()->buildFromXML(&err, xml.c_str())) return false;
        controller.reset(new testnet::Controller(serverPort));
        return mgr()->play(&err, nullptr) == 0;
    }
    // Log lines are delivered to the host and reach this string only when they are dispatched, so
    // a test has to call this before it searches the log.
    void drainLog() { dispatchInto(log); }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    // The timestamp and sequence number are references that move on with the chunks sent, so a
    // second call continues the same stream without a gap. The returned bytes are the samples as
    // sent; expectedFrames turns them into what the device should receive.
    Bytes stream(uint32_t& t, uint16_t& seq, int chunks, unsigned channels, bool configureFirst) {
        return streamAudio(*controller, t, seq, chunks, channels, configureFirst);
    }
    void closeChannel(uint32_t t, uint16_t& seq) { closeAudioChannel(*controller, t, seq); }

    uint16_t serverPort = 0;
    TSRErr err;
    std::unique_ptr<testnet::Controller> controller;
    std::unique_ptr<AlsaTestDevice> device;
    std::string log;
};

// Returns the length of the zero run that starts at from, not the index where it ends. It is 0
// when from is at or past the end. Silence is told from sound only by its zero bytes, so the
// signal has to begin with a non-zero one.
size_t leadingZeros(const Bytes& b, size_t from = 0) {
    size_t n = from;
    while (n < b.size() && b[n] == 0) n++;
    return n - from;
}

}  // namespace

TEST_F(SysOutletTest, SetupFaults) {
    if (!device) GTEST_SKIP() << "the ALSA test device is not built";
    // Module and service faults are told apart by an empty service string, which leaves the module
    // as the one possible cause. 'audio' and 'Audio' are both accepted as the style, so that pair
    // fails for being two services and not for its spelling.
    struct Case {
        std::string module, service, fault;
    } cases[] = {
        {"<module name='m' style='WAV'>", "", "Unknown style: WAV"},
        {"<module name='m'>", "", "No style provided"},
        {"<module name='m' style='pcm'>", "<service name='speaker' style='lapro'/>", "Unknown style: lapro"},
        {"<module name='m' style='pcm'>", "<service name='speaker' style='audio'/><service name='b' style='Audio'/>",
         "Only one service allowed"},
        {"<module name='m' style='PCM' setup='device: nosuch'>", "", "snd_pcm_open(nosuch) failed, rc=-2(No such file or directory)"},
        {"<module name='m' style='PCM' setup='device: small'>", "",
         "Latency: Insufficient buffer size, needed=576, available=384"},
        {"<module name='m' style='PCM' setup='volume: 3'>", "", "Invalid parameter: volume"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(mgr()->buildFromXML(&err, document(c.module, c.service).c_str())) << c.module;
        EXPECT_NE(fault().find(c.fault), std::string::npos) << fault();
        // Clears what a failed build left behind, so that the next case starts from an empty
        // manager.
        mgr()->reset();
    }
    // A good document still builds after the whole series of faults, also with the style written
    // in lower case.
    EXPECT_TRUE(mgr()->buildFromXML(&err, document("<module name='m' style='pcm'>").c_str())) << fault();
}

TEST_F(SysOutletTest, AudioStreamPlaysBitExactAfterTheSilenceAndLingersUntilPlayedOut) {
    if (!device) GTEST_SKIP() << "the ALSA test device is not built";
    ASSERT_TRUE(build(document("<module name='pcm' style='PCM'>"))) << fault();
    // Bytes the device received while the graph was being set up, before any audio was sent. Later
    // offsets are counted from here.
    size_t measured = device->played().size();
    uint32_t t = 5000000;
    uint16_t seq = 1;
    Bytes sent = stream(t, seq, 10, 1, true);
    // The steady stream: the pools, caches and queues have reached their
    // working size, and the per-period path allocates nothing.
    MemSanStats before, after;
    ms_getStats(&before);
    Bytes more = stream(t, seq, 20, 1, false);
    ms_getStats(&after);
    EXPECT_EQ(after.heapCalls, before.heapCalls) << "no heap call while the stream plays";
    sent.insert(sent.end(), more.begin(), more.end());
    closeChannel(t, seq);
    Bytes played = device->playedWhenQuiet(200);
    Bytes expected = expectedFrames(sent, 1);
    drainLog();
    // Guards the iterator arithmetic and the unsigned subtraction below: with fewer bytes played,
    // the first would leave the buffer and the second would wrap.
    ASSERT_GE(played.size(), measured + expected.size()) << log;
    EXPECT_EQ(Bytes(played.end() - (long)expected.size(), played.end()), expected) << "bit-exact, nothing after";
    // What lies between the setup bytes and the sound must be the prefill. The next check requires
    // all of it to be zero, with the sound following at once. A stereo frame takes 4 bytes, so
    // 1920 silent bytes would be logged as a latency of 480.
    size_t silence = played.size() - expected.size() - measured;
    EXPECT_EQ(leadingZeros(played, measured), silence);
    drainLog();
    EXPECT_NE(log.find("latency(param)=" + std::to_string(silence / 4) + "("), std::string::npos)
        << "the prefill is the measured latency: " << silence / 4 << "\n" << log;
    EXPECT_NE(log.find("ALSASinkOutput<pcm>: Started, delay="), std::string::npos) << log;
    EXPECT_NE(log.find("Sink input busy, deferred abandon"), std::string::npos)
        << "the closed channel's input lingers while its sound plays out\n" << log;
}

TEST_F(SysOutletTest, PausedStreamRecoversFromTheUnderrunWithSilence) {
    if (!device) GTEST_SKIP() << "the ALSA test device is not built";
    ASSERT_TRUE(build(document("<module name='pcm' style='pcm' setup='device: default'>"))) << fault();
    size_t measured = device->played().size();
    uint32_t t = 1000;
    uint16_t seq = 1;
    Bytes first = expectedFrames(stream(t, seq, 20, 2, true), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the device runs dry
    // Moves the timestamps along with the time slept, as a real sender's clock would. The conduit
    // sees this as a gap and logs the skip.
    t += 150000;
    Bytes second = expectedFrames(stream(t, seq, 20, 2, false), 2);
    closeChannel(t, seq);
    Bytes played = device->playedWhenQuiet(200);
    drainLog();
    // Measured at the first start and then demanded again after the underrun, so the test does not
    // depend on a fixed latency.
    size_t prefill = leadingZeros(played, measured);
    ASSERT_GE(played.size(), measured + prefill + first.size() + prefill + second.size()) << log;
    size_t at = measured + prefill;
    EXPECT_EQ(Bytes(played.begin() + (long)at, played.begin() + (long)(at + first.size())), first);
    at += first.size();
    EXPECT_EQ(leadingZeros(played, at), prefill) << "the same silence prefill on the new start";
    at += prefill;
    // The comparison runs to the end of the recording, so it also fails if anything follows the
    // resumed stream.
    EXPECT_EQ(Bytes(played.begin() + (long)at, played.end()), second) << "nothing of the resumed stream is lost";
    EXPECT_NE(log.find("ALSASinkOutput<pcm>: Underrun, recovered"), std::string::npos) << log;
    EXPECT_NE(log.find("**** PCM - SEQ - skip"), std::string::npos) << log;
}

TEST_F(SysOutletTest, SecondChannelAndOtherServiceModesGetNoConduit) {
    if (!device) GTEST_SKIP() << "the ALSA test device is not built";
    ASSERT_TRUE(build(document("<module name='pcm' style='PCM'>"))) << fault();
    uint16_t seq = 1;
    // Three channels of one session share the sequence counter. Channel 0 takes the service's
    // conduit, channel 1 asks for the same service while it is taken, and channel 2 asks with
    // service mode 3.
    controller->send(testnet::realtime(0x40, seq++, audioMessage(0, 1000, true, 0x01, {0x6102}, 10000, signal(480, 2, 0))));
    controller->send(testnet::realtime(0x40, seq++, audioMessage(1, 1000, true, 0x01, {0x6102}, 10000, signal(480, 2, 0))));
    controller->send(
        testnet::realtime(0x40, seq++, audioMessage(2, 1000, true, 0x01, {0x6102}, 10000, signal(480, 2, 0), 0x20, 3)));
    // The refusals show up in the log alone, with no reply to wait for, so the test allows a fixed
    // time before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drainLog();
    EXPECT_NE(log.find("PCMSinkService<speaker>: Further continuous channels ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to request conduit, service=speaker, mode=3"), std::string::npos) << log;
}

TEST_F(SysOutletTest, WithoutTheSoundLibraryOnlyTheSoundModuleFails) {
    char empty[] = "/tmp/tsr-nolib-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    // Points the library search at an empty folder, so loading fails even on a machine that has
    // the sound library installed.
    dynlibSetSearchFolder(empty);
    bool built = mgr()->buildFromXML(&err, document("<module name='pcm' style='PCM'>").c_str());
    // Copied at once, because the relay build below uses the same error object.
    std::string text = fault();
    mgr()->reset();
    // The other drivers still build and relay.
    testnet::Controller deviceSocket(1);
    std::string relay =
        "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
        "setup='localAddress: 127.0.0.1:" +
        std::to_string(serverPort) +
        "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='device'/></trunk></feed>"
        "</sourceDriver><sinkDriver driverID='IDNClient' name='c'><module name='dac' setup='remoteAddress: 127.0.0.1:" +
        std::to_string(deviceSocket.localPort()) +
        "; oneWay: true'><service name='device' style='lapro' setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
    bool relayBuilt = build(relay);
    Bytes got;
    if (relayBuilt) {
        controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, Bytes(25, 1))));
        got = deviceSocket.receive(2000);
    }
    // Restored before the checks, so that later tests can load the sound library again whatever
    // the results here.
    dynlibSetSearchFolder(nullptr);
    rmdir(empty);
    EXPECT_FALSE(built);
    EXPECT_NE(text.find("Failed to load library libasound.so.2, error="), std::string::npos) << text;
    EXPECT_TRUE(relayBuilt) << fault();
    EXPECT_FALSE(got.empty()) << "the relay still works";
}

// ---- the output base: thread, commands, identity -------------------------------------------

namespace {

// An output whose thread carries out every command and counts them.
class CommandOutput : public AudioSinkOutput {
public:
    CommandOutput() : AudioSinkOutput(map_), map_(nullptr) {}
    void runOutput(IDD_ENV*, int) override {
        setThreadRunning();
        while (!stopRequested()) {
            uint32_t code = getCommandCode();
            if (code != CMD_NONE) {
                // Recorded before the command is marked done. The caller is released by
                // setCommandDone, so when it goes on, its command is already in the list.
                seen.push_back(code);
                setCommandDone();
            }
            sleepUS(100);
        }
    }
    ParameterMap map_;
    std::vector<uint32_t> seen;  // written by the output thread while a command waits
};

class AudioOutputBaseTest : public ManagerTest {
protected:
    AudioOutputBaseTest() : ManagerTest(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(24)) {}
};

}  // namespace

TEST_F(AudioOutputBaseTest, OutputThreadCarriesOutEachCommandBeforeTheCallerGoesOn) {
    CommandOutput out;
    out.setLogIdent("CommandOutput<%s>", "a-module-name-long-enough-to-be-cut-short");
    // The name gives way, not the closing bracket: 14 characters up to the opening bracket, 21 of
    // the name, three dots and the bracket make 39.
    EXPECT_STREQ(out.logIdent(), "CommandOutput<a-module-name-long-en...>");
    ASSERT_EQ(out.start(env()), 0) << takeFault();
    EXPECT_EQ(out.start(env()), -1);
    EXPECT_NE(takeFault().find("CommandOutput<a-module-name-long-en...>: Thread already running"), std::string::npos);
    out.attach(env());
    out.detach(env(), false);
    out.detach(env(), true);
    {
        StdoutCapture log;
        out.abortLinger(env(), nullptr);
        EXPECT_NE(log.text().find("Abort"), std::string::npos);
    }
    // The list is read without a lock while the thread still runs. That works because each of the
    // four calls returned only after its command was done, and the thread adds nothing until
    // another is given. The codes are attach 10, detach 20, detach with abort 21 and abort linger
    // 30.
    EXPECT_EQ(out.seen, (std::vector<uint32_t>{10, 20, 21, 30}));
    // A buffer without an origin input is refused, not queued.
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, 16);
    // No origin input is linked, but the buffer does claim 4 frames. Had it been queued, the
    // sample count below would show them.
    b->holderLink = 0;
    b->holderWord2 = 4;
    {
        StdoutCapture log;
        out.pushBuffer(env(), b);
        EXPECT_NE(log.text().find("Buffer has no origin sink input"), std::string::npos);
    }
    EXPECT_TRUE(out.isTaxiQueueEmpty());
    EXPECT_EQ(out.getTaxiQueueSampleCount(), 0u);
    out.stop(env());
    EXPECT_EQ(out.threadState(), 0);
    out.fini(env());
}
