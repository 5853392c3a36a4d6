// The "SysOutlet" driver's sound output on Windows: a PCM module either
// opens the default render endpoint and plays a stream sent by an IDN-RT
// controller, or fails with the device's fault while the other drivers go
// on working. With TSR_SOUND_PLAYED naming the file that the system's sound
// device plays into (the emulator's sound driver over the ALSA test device),
// the played samples are compared bit by bit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/AudioMessages.h"
#include "support/IdnController.h"
#include "support/TestSupport.h"

using testnet::Bytes;
using namespace testaudio;

namespace {

// Each test loads an XML setup into the manager, sends it packets from a controller on a local UDP
// port, then judges the fault text, the log and the bytes added to a played file. build() must
// succeed before stream() or closeChannel(), which dereference the controller it creates. The test
// body owns the timestamp t and sequence number seq and passes them from one call to the next, so
// successive streams continue one session. The size of the played file is taken before build(), so
// that older output stays out of the comparison.
class SoundWindowsTest : public ManagerTest {
protected:
    SoundWindowsTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        serverPort = testnet::freeUdpPort();
    }
    // The controller goes first, so nothing is sent into a graph that is being reset. The log is
    // drained after the reset, and the base class comes last because mgr() is still used here.
    void TearDown() override {
        controller.reset();
        mgr()->reset();
        drainLog();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    // jacks is inserted as raw XML. Each jack's patch value has to equal the name of the sink
    // service in the same document, as with 'speaker' and 'device' below.
    std::string feed(const std::string& jacks) {
        return "<sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
               "setup='localAddress: 127.0.0.1:" +
               std::to_string(serverPort) + "'><trunk name='all'>" + jacks + "</trunk></feed></sourceDriver>";
    }
    std::string soundDocument() {
        return "<tsrSetup>" + feed("<jack name='sound' style='audio' setup='serviceID: 1' patch='speaker'/>") +
               "<sinkDriver driverID='SysOutlet' name='out'><module name='pcm' style='PCM'>"
               "<service name='speaker' style='audio' setup='msDelay: 40'/></module></sinkDriver></tsrSetup>";
    }
    // The target only listens and never answers, hence oneWay.
    std::string relayDocument(uint16_t devicePort) {
        return "<tsrSetup>" + feed("<jack name='laser' style='lapro' setup='serviceID: 1' patch='device'/>") +
               "<sinkDriver driverID='IDNClient' name='c'><module name='dac' setup='remoteAddress: 127.0.0.1:" +
               std::to_string(devicePort) +
               "; oneWay: true'><service name='device' style='lapro' setup='serviceID: 7'/></module></sinkDriver>"
               "</tsrSetup>";
    }
    // Returns false with the reason in err. If the XML is rejected the controller stays unset; if
    // only play() fails it already exists.
    bool build(const std::string& xml) {
        if (!mgr()->buildFromXML(&err, xml.c_str())) return false;
        controller.reset(new testnet::Controller(serverPort));
        return mgr()->play(&err, nullptr) == 0;
    }
    // Call this before searching log, which is filled nowhere else.
    void drainLog() { dispatchInto(log); }
    // A null message becomes an empty string, because std::string must not be built from a null
    // pointer.
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }
    Bytes stream(uint32_t& t, uint16_t& seq, int chunks, unsigned channels, bool configureFirst) {
        return streamAudio(*controller, t, seq, chunks, channels, configureFirst);
    }
    void closeChannel(uint32_t t, uint16_t& seq) { closeAudioChannel(*controller, t, seq); }
    // Bytes of the played file; waits until it stops growing for quietMS.
    static Bytes playedWhenQuiet(const char* path, unsigned quietMS = 300, unsigned timeoutMS = 5000) {
        // A file that cannot be opened reads as empty, so a file not yet created counts as size 0.
        auto read = [path]() {
            Bytes b;
            if (FILE* f = fopen(path, "rb")) {
                uint8_t block[4096];
                size_t n;
                while ((n = fread(block, 1, sizeof block, f)) > 0) b.insert(b.end(), block, block + n);
                fclose(f);
            }
            return b;
        };
        auto start = std::chrono::steady_clock::now(), lastChange = start;
        size_t size = read().size();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto now = std::chrono::steady_clock::now();
            size_t s = read().size();
            // Any change of size restarts the quiet period. With the defaults, a last change seen
            // at 400 ms ends the wait at about 700 ms, while a file that keeps growing ends it at
            // about 5000 ms without an error.
            if (s != size) size = s, lastChange = now;
            if (now - lastChange >= std::chrono::milliseconds(quietMS) || now - start >= std::chrono::milliseconds(timeoutMS))
                break;
        }
        // Reads once more, so bytes written since the last size check are included.
        return read();
    }
    // The played bytes from `from` on are the blocks in order, with nothing
    // but silence before, between and after them.
    static void expectBlocksInSilence(const Bytes& played, size_t from, const std::vector<Bytes>& blocks,
                                      const std::string& log) {
        size_t at = from;
        // Zeros are skipped before each block, so a block must begin with a nonzero byte: with {0,
        // 5} the search would stop at the 5 and compare one byte too late. Zeros inside a block
        // are compared like other bytes.
        for (size_t b = 0; b < blocks.size(); b++) {
            while (at < played.size() && played[at] == 0) at++;
            // Keeps the iterators below within the played bytes. A failure leaves only this
            // function; the calling test goes on.
            ASSERT_GE(played.size(), at + blocks[b].size()) << "block " << b << "\n" << log;
            EXPECT_EQ(Bytes(played.begin() + (long)at, played.begin() + (long)(at + blocks[b].size())), blocks[b])
                << "block " << b << " bit-exact\n" << log;
            at += blocks[b].size();
        }
        // Reports the first stray byte only, not one failure for each.
        for (; at < played.size(); at++)
            if (played[at] != 0) {
                ADD_FAILURE() << "sound after the stream at byte " << at;
                break;
            }
    }
    // The relay on its own: a laser message reaches the device socket.
    void expectRelayWorks() {
        // Created before build() because its port is written into the document. Callers must have
        // reset the manager, since the relay's feed listens on the same serverPort.
        testnet::Controller deviceSocket(1);
        ASSERT_TRUE(build(relayDocument(deviceSocket.localPort()))) << fault();
        controller->send(testnet::realtime(0x40, 1, testnet::channelMessage(0, 100, true, 0x01, 1, 1, Bytes(25, 1))));
        EXPECT_FALSE(deviceSocket.receive(2000).empty()) << "the relay still works";
        controller.reset();
        mgr()->reset();
    }

    uint16_t serverPort = 0;
    TSRErr err;
    std::unique_ptr<testnet::Controller> controller;
    std::string log;
};

}  // namespace

TEST_F(SoundWindowsTest, PcmModulePlaysOrFailsWithTheDeviceFaultAndTheGraphStillWorks) {
    const char* playedPath = getenv("TSR_SOUND_PLAYED");
    // With the variable unset or empty no file is read and the offset is 0.
    size_t before = playedPath && *playedPath ? playedWhenQuiet(playedPath, 100).size() : 0;
    bool built = build(soundDocument());
    if (!built) {
        // No render endpoint here: the module's fault names the failing call.
        std::string text = fault();
        drainLog();
        // A failed open is acceptable only when no played file was named.
        if (playedPath && *playedPath) ADD_FAILURE() << "a device was offered but did not open: " << text << "\n" << log;
        EXPECT_NE(text.find("WASAPISinkOutput<pcm>: Thread start failed"), std::string::npos) << text;
        bool namesCall = text.find(" failed, hr=0x") != std::string::npos ||
                         text.find("CoInitialize() failed, rc=") != std::string::npos ||
                         text.find("CreateEvent() failed, error=0x") != std::string::npos;
        EXPECT_TRUE(namesCall) << "the device call and its result: " << text;
        mgr()->reset();
        expectRelayWorks();
        return;
    }
    uint32_t t = 5000000;
    uint16_t seq = 1;
    // Ten mono chunks are followed by thirty stereo ones on the same running t and seq.
    Bytes sent = stream(t, seq, 10, 1, true);
    Bytes more = stream(t, seq, 30, 2, true);  // a new routing configuration: stereo
    closeChannel(t, seq);
    Bytes played = playedPath && *playedPath ? playedWhenQuiet(playedPath) : Bytes{};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drainLog();
    EXPECT_NE(log.find("WASAPISinkOutput<pcm>|Open: Using default render"), std::string::npos) << log;
    EXPECT_NE(log.find("WASAPISinkOutput<pcm>|Init: mode="), std::string::npos) << log;
    EXPECT_NE(log.find("WASAPISinkOutput<pcm>|Param: devFreq="), std::string::npos) << log;
    EXPECT_NE(log.find("Sink input busy, deferred abandon"), std::string::npos)
        << "the closed channel's input lingers while its sound plays out\n" << log;
    if (playedPath && *playedPath) {
        // Both parts form a single block, so silence inserted at the change from mono to stereo
        // would shift the bytes and fail the comparison.
        Bytes expected = expectedFrames(sent, 1), tail = expectedFrames(more, 2);
        expected.insert(expected.end(), tail.begin(), tail.end());
        expectBlocksInSilence(played, before, {expected}, log);
    }
    controller.reset();
    mgr()->reset();
    expectRelayWorks();
}

TEST_F(SoundWindowsTest, PausedStreamPlaysOnAfterTheDeviceRanDry) {
    const char* playedPath = getenv("TSR_SOUND_PLAYED");
    if (!playedPath || !*playedPath) GTEST_SKIP() << "TSR_SOUND_PLAYED is not set";
    size_t before = playedWhenQuiet(playedPath, 100).size();
    ASSERT_TRUE(build(soundDocument())) << fault();
    uint32_t t = 1000;
    uint16_t seq = 1;
    Bytes first = expectedFrames(stream(t, seq, 20, 2, true), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the device runs dry
    // Moves the stream clock on by the same 200 ms as the sleep, counted in microseconds.
    t += 200000;
    Bytes second = expectedFrames(stream(t, seq, 20, 2, false), 2);
    closeChannel(t, seq);
    Bytes played = playedWhenQuiet(playedPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drainLog();
    // Two separate blocks, because silence is allowed where the device ran dry, but neither part
    // may lose or change a byte.
    expectBlocksInSilence(played, before, {first, second}, log);
    EXPECT_NE(log.find("WASAPISinkOutput<pcm>: Underrun, recovered"), std::string::npos) << log;
}

TEST_F(SoundWindowsTest, StreamShorterThanTheStartLevelPlaysWhenItsChannelCloses) {
    const char* playedPath = getenv("TSR_SOUND_PLAYED");
    if (!playedPath || !*playedPath) GTEST_SKIP() << "TSR_SOUND_PLAYED is not set";
    size_t before = playedWhenQuiet(playedPath, 100).size();
    ASSERT_TRUE(build(soundDocument())) << fault();
    uint32_t t = 1000;
    uint16_t seq = 1;
    // Three chunks of 10 ms stay below the 40 ms msDelay of the sound document, so closing the
    // channel has to start the playback.
    Bytes sent = expectedFrames(stream(t, seq, 3, 2, true), 2);  // 30 ms
    closeChannel(t, seq);
    Bytes played = playedWhenQuiet(playedPath);
    drainLog();
    expectBlocksInSilence(played, before, {sent}, log);
}
