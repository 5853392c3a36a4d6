// The platform's playback device against the tests' real-time ALSA device:
// opening and configuring, the latency measurement, playing into the file,
// underruns, and the faults of a missing device, a too small buffer and a
// missing sound library.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/AudioPlayback.h"
#include "platform/dynlib.h"
#include "support/AlsaTestDevice.h"
#include "support/TestSupport.h"

namespace {

// Each test starts with a playback object that is created but not yet opened, so the test picks
// the device itself through open(). The playback is closed and deleted before the device and the
// manager go, because close() still needs env().
class AudioPlaybackTest : public ManagerTest {
protected:
    void SetUp() override {
        // The skip leaves SetUp before the manager exists and while playback is still null.
        // TearDown runs even so, and its null check is what keeps it from tearing down a manager
        // that was never set up.
        if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
        ManagerTest::SetUp();
        device.reset(new AlsaTestDevice());
        playback = newAudioPlayback();
        ASSERT_NE(playback, nullptr);
    }
    void TearDown() override {
        if (!playback) return;
        playback->close(env());
        MEM_DELETE(playback);
        playback = nullptr;
        device.reset();
        ManagerTest::TearDown();
    }
    // A null name opens the device called "default". Two channels of 16 bits make 4 bytes a frame,
    // the factor used in the byte counts below. Returns 0, or -1 with a fault raised.
    int open(const char* name) { return playback->open(env(), "Test<pb>", name, 2, 48000); }

    AudioPlayback* playback = nullptr;
    std::unique_ptr<AlsaTestDevice> device;
};

// Frames of a recognisable ramp, as the device expects them (S16_LE, 2 channels).
std::vector<uint8_t> ramp(unsigned frames) {
    std::vector<uint8_t> b(frames * 4);
    for (unsigned i = 0; i < frames * 2; i++) {
        // Sample 0 is 1, so the very first byte is non-zero and leadingZeros() stops exactly where
        // a ramp begins. The value wraps at 16 bits, from 65535 at i = 9362 to 6 at i = 9363, and
        // misses 0 in the lengths used here.
        uint16_t v = (uint16_t)(i * 7 + 1);
        b[2 * i] = (uint8_t)v;
        b[2 * i + 1] = (uint8_t)(v >> 8);
    }
    return b;
}

// A result equal to the size means pure silence; an empty buffer also counts as that, with 0 == 0.
size_t leadingZeros(const std::vector<uint8_t>& b) {
    size_t n = 0;
    while (n < b.size() && b[n] == 0) n++;
    return n;
}

}  // namespace

TEST_F(AudioPlaybackTest, DefaultDeviceHasTwoMillisecondPeriodsAndAtLeastTwelveMillisecondsLatency) {
    ASSERT_EQ(open(nullptr), 0) << takeFault();
    // At 48000 Hz, 2 ms are 96 frames and 12 ms are 576.
    EXPECT_EQ(playback->periodFrames(), 96u);
    EXPECT_GE(playback->latencyFrames(), 576u);
    EXPECT_FALSE(playback->isRunning()) << "the measurement leaves the device stopped";
    // The measurement played a period or two of its silence, nothing else.
    std::vector<uint8_t> played = device->played();
    EXPECT_EQ(leadingZeros(played), played.size());
    EXPECT_LE(played.size(), 4u * 96 * 4);
}

TEST_F(AudioPlaybackTest, FramesPlayAfterTheSilencePrefillAndTheDeviceRunsDry) {
    ASSERT_EQ(open("default"), 0) << takeFault();
    // Opening has already put the silence of the measurement into the file, so later sizes are
    // compared against this starting point.
    size_t before = device->played().size();
    ASSERT_EQ(playback->start(env()), 0);
    EXPECT_TRUE(playback->isRunning());
    std::vector<uint8_t> frames = ramp(4800);
    for (unsigned at = 0; at < 4800; at += 480) ASSERT_EQ(playback->write(env(), frames.data() + at * 4, 480), 480);
    std::vector<uint8_t> played = device->playedWhenQuiet();
    ASSERT_GE(played.size(), before + frames.size());
    EXPECT_EQ(std::vector<uint8_t>(played.end() - (long)frames.size(), played.end()), frames);
    // With a latency of 576 frames, 2304 bytes of silence must lie between the old end of the file
    // and the 19200 bytes of the ramp.
    EXPECT_EQ(played.size() - before - frames.size(), playback->latencyFrames() * 4)
        << "exactly the prefill before the frames";
    EXPECT_FALSE(playback->isRunning()) << "an underrun after the last frame";
    // Writing into the dry device reports the underrun; a reset and start recover.
    EXPECT_EQ(playback->write(env(), frames.data(), 96), AudioPlayback::WRITE_UNDERRUN);
    EXPECT_EQ(playback->reset(env()), 0);
    ASSERT_EQ(playback->start(env()), 0);
    EXPECT_EQ(playback->write(env(), frames.data(), 960), 960);
    played = device->playedWhenQuiet();
    EXPECT_EQ(std::vector<uint8_t>(played.end() - 960 * 4, played.end()),
              std::vector<uint8_t>(frames.begin(), frames.begin() + 960 * 4));
}

TEST_F(AudioPlaybackTest, ResetDropsWhatIsQueued) {
    ASSERT_EQ(open(nullptr), 0) << takeFault();
    ASSERT_EQ(playback->start(env()), 0);
    std::vector<uint8_t> frames = ramp(960);
    ASSERT_EQ(playback->write(env(), frames.data(), 960), 960);
    // The ramp is queued behind the prefill, at least 576 frames or 12 ms of silence. The reset
    // has to land before that has played out, or ramp bytes would reach the file.
    EXPECT_EQ(playback->reset(env()), 0);
    EXPECT_FALSE(playback->isRunning());
    std::vector<uint8_t> played = device->playedWhenQuiet();
    EXPECT_EQ(leadingZeros(played), played.size()) << "only silence was played before the drop";
}

TEST_F(AudioPlaybackTest, FaultsNameTheCause) {
    struct Case {
        const char* device;
        const char* fault;
    } cases[] = {
        {"nosuchdevice", "snd_pcm_open(nosuchdevice) failed, rc=-2(No such file or directory)"},
        {"small", "Latency: Insufficient buffer size, needed=576, available=384"},
    };
    // All opens go through the same playback object with no close() between them, so a failed open
    // must leave it ready for the next one.
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.device), -1) << c.device;
        std::string fault = takeFault();
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        EXPECT_NE(fault.find("Test<pb>: Playback device not usable"), std::string::npos) << fault;
    }
    // After the failures the device opens as usual.
    EXPECT_EQ(open(nullptr), 0) << takeFault();
}

TEST_F(AudioPlaybackTest, MissingSoundLibraryIsAFaultOfItsOwn) {
    char empty[] = "/tmp/tsr-nolib-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    dynlibSetSearchFolder(empty);
    EXPECT_EQ(open(nullptr), -1);
    // The search folder is not tied to the fixture, so it is put back before anything is checked;
    // otherwise later opens would search the empty folder too.
    dynlibSetSearchFolder(nullptr);
    rmdir(empty);
    std::string fault = takeFault();
    EXPECT_NE(fault.find("Failed to load library libasound.so.2, error="), std::string::npos) << fault;
    // mkdtemp replaced the X characters in place, so the array now holds the real path.
    EXPECT_NE(fault.find(empty), std::string::npos) << "the loader's own text names the path: " << fault;
}

TEST_F(AudioPlaybackTest, AnIncompleteSoundLibraryNamesTheFirstMissingFunctionOfPlayback) {
    struct Case {
        const char* variant;
        const char* fault;
    } cases[] = {
        // snd_output_close is missing too, but playback resolves snd_pcm_writei first.
        {"no-writei", "Failed to resolve symbol snd_pcm_writei, error="},
        {"no-readi", "Failed to resolve symbol snd_output_close, error="},
        // A function only capture needs is not asked for: the device open fails instead.
        {"no-period", "snd_pcm_open(default) failed, rc=-1(stub library)"},
    };
    for (const Case& c : cases) {
        dynlibSetSearchFolder((std::string(TSR_STUB_ASOUND_DIR) + "/" + c.variant).c_str());
        EXPECT_EQ(open(nullptr), -1) << c.variant;
        dynlibSetSearchFolder(nullptr);
        std::string fault = takeFault();
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.variant << ": " << fault;
        // Cuts the function name out of the expected text: 7 skips "symbol " and the comma ends
        // it, giving snd_pcm_writei for the first case. The no-period text has no such word, so
        // the loader check is left out there.
        const char* symbol = strstr(c.fault, "symbol ");
        if (symbol) {
            std::string name(symbol + 7, strcspn(symbol + 7, ","));
            EXPECT_NE(fault.find("error=" + std::string(TSR_STUB_ASOUND_DIR) + "/" + c.variant + "/libasound.so.2: undefined symbol: " + name),
                      std::string::npos)
                << "the loader's own text: " << fault;
        }
    }
}
