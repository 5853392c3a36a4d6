// The "WAV" module of the "FileWriter" driver: the module driven directly
// (header and sizes after every chunk, mono to stereo, channels one after
// the other, refused messages, a full disk), setup faults, and whole graphs:
// sound captured from the ALSA test device, and the audio branch of the
// audio fork, each recorded sample for sample.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/byteorder.h"
#include "shared/WAVFormat.h"
#include "snkFileWriter/WAVWriterModule.h"
#include "support/AlsaTestDevice.h"
#include "support/AudioMessages.h"
#include "support/IdnController.h"
#include "support/LaserMessages.h"
#include "support/ReaderHarness.h"
#include "support/ShowFileParser.h"
#include "support/TestSupport.h"
#include "support/WriterFixture.h"

using testnet::Bytes;
using namespace testaudio;

namespace {

// What a WAV file says of itself, checked by the library's own parser.
struct WavView {
    // Empty if the file parsed and holds all the data it announces; otherwise the reason, and then
    // data is left empty.
    std::string error;
    uint32_t riffSize = 0;
    wavfile::Image image{};
    Bytes data;  // the frames the data size counts
};

// Reads the file anew on each call, so tests can look at a recording while the module still has it
// open.
WavView viewWav(const std::string& path) {
    WavView v;
    Bytes b;
    if (!showfile::readAll(path, &b)) return v.error = "unreadable", v;
    wavfile::MemoryStream s(b.data(), b.size());
    wavfile::ErrorText err;
    if (!wavfile::parse(s, path.c_str(), &v.image, &err)) return v.error = err.text, v;
    // The RIFF size is taken from the raw bytes at offset 4. A successful parse has shown that the
    // header is there.
    v.riffSize = getLE32(b.data() + 4);
    // Checked before the copy, whose iterators would otherwise run past the buffer. The sum is
    // made in 64 bits, so a huge data size cannot wrap around and pass.
    if (v.image.dataFP + (int64_t)v.image.dataSize > (int64_t)b.size()) return v.error = "data beyond the file", v;
    v.data.assign(b.begin() + v.image.dataFP, b.begin() + v.image.dataFP + v.image.dataSize);
    return v;
}

// Drives one module without a graph: open() builds entity, module and service, send() feeds the
// module's input, and close() takes the three down again. Tests that need a whole graph use only
// the path from here and build through the manager.
class WAVWriterTest : public WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        path = dir + "/take.wav";
    }
    void closeModules() override { close(); }

    // A "WAV" module with one "audio" service, messages straight into its input.
    bool open(const std::string& file) {
        // The text is kept in a member, so it outlives this call.
        setupText = "path: " + file;
        // Each step needs the handle from the one before. If a step fails, the handles already
        // obtained stay in the members, and close() releases just those.
        IDD_SETUP_PARAM ds = setupOf("rec");
        entity = fileWriter_driver.createEntity(env(), &ds);
        if (!entity) return false;
        IDD_SETUP_PARAM ms = setupOf("take", setupText, "WAV");
        moduleHandle = fileWriter_driver.createModule(env(), entity, &ms);
        if (!moduleHandle) return false;
        // The cast to the concrete class is valid because the module was created with the style
        // "WAV" just above. The pointer gives the tests access to the input queue.
        module = static_cast<WAVWriterModule*>(SinkModule::fromHandle(moduleHandle));
        IDD_SETUP_PARAM ss = setupOf("sound", "", "Audio");
        service = fileWriter_driver.createService(env(), moduleHandle, &ss);
        return service != nullptr;
    }
    void send(const Bytes& m) { sendTo(module, m); }
    // Waits until the writer has taken every queued message.
    void settle() {
        // Gives up after 400 rounds of 5 ms, about 2 seconds, without reporting a failure; the
        // checks that follow would then find the data incomplete.
        for (int i = 0; i < 400 && module->queuedCount(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // An empty queue only means that the last message was taken, so the writer gets a little
        // more time to bring it into the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void close() {
        // Takes things down in the reverse order of open(). Each pointer is cleared after use, so
        // a second call does nothing and open() can be called again.
        if (service) service->funcs->abandon(service, env());
        service = nullptr;
        if (moduleHandle) fileWriter_driver.abandonModule(env(), moduleHandle);
        moduleHandle = nullptr;
        module = nullptr;
        if (entity) fileWriter_driver.destroyEntity(env(), entity);
        entity = nullptr;
    }
    std::string path, setupText;
    IDDHND_SINK_ENTITY entity = nullptr;
    IDDHND_SINK_MODULE moduleHandle = nullptr;
    WAVWriterModule* module = nullptr;
    IDD_SERVICE* service = nullptr;
};

}  // namespace

// ---- the module driven directly ---------------------------------------------------------------

TEST_F(WAVWriterTest, SizesAreValidAfterEveryChunkAndMonoIsDuplicated) {
    ASSERT_TRUE(open(path)) << takeFault();
    // Nothing has been sent yet, so the header must have been written when the module was set up.
    // Its 44 bytes are 12 for RIFF, 8 + 16 for the format and 8 for the data chunk header.
    WavView v = viewWav(path);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.image.dataFP, 44);
    EXPECT_EQ(v.image.format.formatTag, 1);
    EXPECT_EQ(v.image.channels, 2);
    EXPECT_EQ(v.image.samplesPerSec, 48000u);
    EXPECT_EQ(v.image.format.avgBytesPerSec, 192000u);
    EXPECT_EQ(v.image.format.blockAlign, 4);
    EXPECT_EQ(v.image.format.bitsPerSample, 16);
    EXPECT_EQ(v.image.dataSize, 0u);
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36, plus the data bytes.
    EXPECT_EQ(v.riffSize, 36u) << "an empty recording is a valid WAV file";

    uint32_t t0 = pastBase();
    // 100 stereo frames make 400 bytes and last 2083 microseconds at 48 kHz. The 3 mono samples
    // become 3 stereo frames, 12 bytes more, which gives the 412 and 448 further down.
    Bytes stereo = signal(100, 2, 1), mono = signal(3, 1, 7);
    send(audioMessage(0, t0, true, 0x01, {0x6102}, 2083, stereo));
    settle();
    v = viewWav(path);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.riffSize, 436u);
    EXPECT_EQ(v.image.dataSize, 400u);
    EXPECT_EQ(v.data, expectedFrames(stereo, 2));

    // A new configuration in the middle of the recording: a void tag, which is passed over, and
    // then mono. The file keeps its two channels, so the samples have to be doubled.
    send(audioMessage(0, t0 + 2083, true, 0x01, {0x0000, 0x6101}, 62, mono));
    settle();
    v = viewWav(path);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.image.dataSize, 412u);
    EXPECT_EQ(v.riffSize, 448u);
    Bytes tail(v.data.end() - 12, v.data.end());
    EXPECT_EQ(tail, expectedFrames(mono, 1)) << "3 stereo frames, left = right";
    // Compares both channels within the file itself, so the check does not rest on
    // expectedFrames() doing the same doubling.
    for (size_t i = 0; i < 12; i += 4) EXPECT_EQ(getLE16(&tail[i]), getLE16(&tail[i + 2]));
    close();
    drain();
    // Closing must leave the sizes as they were after the last chunk.
    EXPECT_EQ(viewWav(path).image.dataSize, 412u);
    EXPECT_EQ(log.find("Open file channels"), std::string::npos) << log;
}

TEST_F(WAVWriterTest, ChunksOfTwoChannelsFollowEachOtherInTimestampOrder) {
    ASSERT_TRUE(open(path)) << takeFault();
    // Channel 1 starts 5 ms after channel 0; both send 10 ms chunks. They
    // reach the queue channel by channel, out of time order, and all wait
    // there before the first comes due (messages already due would leave
    // as they come).
    uint32_t t0 = ddenv::getClockUS(env()) + 300000;
    Bytes expected;
    std::vector<std::pair<uint32_t, Bytes>> all;
    for (uint8_t ch = 0; ch < 2; ch++)
        for (unsigned i = 0; i < 3; i++) {
            // The start value differs for all six chunks, 0, 480 and 960 on channel 0 and 1000,
            // 1480 and 1960 on channel 1, so a swapped pair shows up in the comparison.
            Bytes s = signal(480, 2, ch * 1000 + i * 480);
            uint32_t t = t0 + ch * 5000 + i * 10000;
            // Only the first chunk of each channel carries a configuration, and channel 1 needs
            // one of its own.
            send(audioMessage(ch, t, i == 0, 0x01, {0x6102}, 10000, s));
            all.push_back({t, s});
        }
    // The due times are 0, 5, 10, 15, 20 and 25 ms after t0, all different, so the order is
    // unambiguous: the two channels alternate, starting with channel 0.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& c : all) {
        Bytes f = expectedFrames(c.second, 2);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    sleepUS(600000);  // the last chunk is due 325 ms after the base
    close();
    WavView v = viewWav(path);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.data, expected) << "chunk after chunk, not mixed";
}

TEST_F(WAVWriterTest, RefusedMessagesAreLoggedAndDropped) {
    Bytes a = signal(4, 2, 1), b = signal(4, 2, 50), m3 = signal(3, 1, 9);
    // A chunk of type 0xC0 that no first fragment precedes; neither it nor the chunk of type 0x01
    // in the same case may add frames.
    Bytes sequel = audioMessage(0, 0, false, 0, {}, 0, a, 0xC0);
    // Empty frames mean that nothing may be written, and an empty logged text means that the log
    // is not checked. Missing tags are judged by what came before: as the first configuration they
    // stand for stereo, but after a valid one they are refused, and the chunk that follows without
    // a configuration is dropped too.
    struct Case {
        const char* what;
        std::vector<Bytes> messages;  // timestamps are offsets from the base
        Bytes frames;                 // what the data holds afterwards
        std::string logged;
    } cases[] = {
        {"no configuration yet", {audioMessage(0, 0, false, 0, {}, 83, a)}, {}, ""},
        {"routing without tags", {audioMessage(0, 0, true, 0x01, {}, 83, a)}, expectedFrames(a, 2),
         "Audio config: No descriptor tags, assuming standard stereo layout"},
        {"tag mismatch",
         {audioMessage(0, 0, true, 0x01, {0x6102}, 83, a), audioMessage(0, 83, true, 0x01, {0x6101, 0x6102}, 83, b),
          audioMessage(0, 166, false, 0, {}, 83, b)},
         expectedFrames(a, 2), "Audio config: Descriptor tag mismatch"},
        {"unknown tag", {audioMessage(0, 0, true, 0x01, {0x4200}, 83, a)}, {}, "Audio config: Descriptor tag mismatch"},
        {"void tags only", {audioMessage(0, 0, true, 0x01, {0x0000, 0x0000}, 83, a)}, {}, "Audio config: No channel layout"},
        {"no tags once configured",
         {audioMessage(0, 0, true, 0x01, {0x6102}, 83, a), audioMessage(0, 83, true, 0x01, {}, 83, b),
          audioMessage(0, 166, false, 0, {}, 83, b)},
         expectedFrames(a, 2), "Audio config: No channel layout"},
        {"odd mono chunk",
         {audioMessage(0, 0, true, 0x01, {0x6101}, 62, m3), [&] {
              // Takes one byte off the samples and corrects the length field at the start of the
              // message, so the message itself stays consistent. What remains is 5 bytes of
              // samples, which do not divide into 2-byte mono samples.
              Bytes m = audioMessage(0, 62, false, 0, {}, 62, m3);
              m.pop_back();
              putBE16(m.data(), (uint16_t)m.size());
              return m;
          }()},
         expectedFrames(m3, 1), "Samples: Invalid sample chunk size 5 2"},
        {"sequel fragment and other chunk types",
         {audioMessage(0, 0, true, 0x01, {0x6102}, 83, a), sequel, audioMessage(0, 90, false, 0, {}, 0, b, 0x01)},
         expectedFrames(a, 2), ""},
    };
    int n = 0;
    for (Case& c : cases) {
        // A new file for each case, because the module refuses a path that already exists.
        std::string file = dir + "/c" + std::to_string(n++) + ".wav";
        ASSERT_TRUE(open(file)) << takeFault();
        uint32_t t0 = pastBase();
        for (Bytes& m : c.messages) {
            // The big-endian timestamp at offset 4 is changed from an offset into an absolute
            // time. This has to wait until here, since the base is taken anew for each case; it is
            // also why the loop variable is not const.
            putBE32(m.data() + 4, getBE32(m.data() + 4) + t0);
            send(m);
        }
        close();
        drain();
        WavView v = viewWav(file);
        ASSERT_EQ(v.error, "") << c.what;
        EXPECT_EQ(v.data, c.frames) << c.what;
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        }
        // Several cases expect the same text, such as the tag mismatch, so a line left from an
        // earlier case would satisfy a later one.
        log.clear();
    }
}

TEST_F(WAVWriterTest, AFullDiskStopsWritingAndTheSizesDescribeWhatIsThere) {
    ASSERT_TRUE(open(path)) << takeFault();
    uint32_t t0 = pastBase();
    Bytes sent;
    // The limit is 20000 bytes. Each chunk has 240 frames or 960 bytes, so the 30 chunks would
    // need 28800 bytes and the limit is reached on the way.
    EXPECT_TRUE(stopsOnAFullDisk(module, 20000, [&] {
        for (unsigned i = 0; i < 30; i++) {
            Bytes s = signal(240, 2, i * 240);
            send(audioMessage(0, t0 + i * 5000, i == 0, 0x01, {0x6102}, 5000, s));
            sent.insert(sent.end(), s.begin(), s.end());
        }
    }));
    close();
    drain();
    // Either call may be the one to fail, depending on when the buffered bytes go out. On Linux,
    // errno 27 is EFBIG, the error for a file that grows beyond its size limit.
    EXPECT_TRUE(log.find("fflush() failed, errno=27") != std::string::npos ||
                log.find("fwrite(") != std::string::npos)
        << log;
    WavView v = viewWav(path);
    ASSERT_EQ(v.error, "");
    // The sizes must not count a chunk that was written only in part. Next to the 44-byte header,
    // 20 chunks fit below the limit: 44 + 19200 = 19244, while one more would make 20204.
    EXPECT_EQ(v.image.dataSize % 960, 0u) << "whole chunks";
    EXPECT_GE(v.image.dataSize, 960u * 15);
    EXPECT_LE(v.image.dataSize, 20000u - 44);
    EXPECT_EQ(v.riffSize, v.image.dataSize + 36);
    Bytes all = expectedFrames(sent, 2);
    // The file must hold the beginning of what was sent, without a gap: once a write has failed,
    // no later chunk may be appended.
    EXPECT_EQ(v.data, Bytes(all.begin(), all.begin() + v.image.dataSize));
}

// ---- setup ----------------------------------------------------------------------------------------

TEST_F(WAVWriterTest, SetupFaults) {
    // A file with known content that the module must refuse. The content is read again at the end
    // of the test.
    showfile::writeFile(dir + "/old.wav", Bytes(10, 'x'));
    chmod((dir + "/old.wav").c_str(), 0400);
    struct Case {
        // An empty service text stands for a fault in the module element itself. The last two
        // cases have a valid module, so the fault comes from the service. The style must match in
        // case, as "wav" is unknown, and a directory in place of the file is reported as existing
        // too.
        std::string module, service, fault;
    } cases[] = {
        {"<module name='m' style='wav' setup='path: " + path + "'>", "", "Unknown style: wav"},
        {"<module name='m' style='WAV'>", "", "Missing setup parameter: path"},
        {"<module name='m' style='WAV' setup=\"path: ''\">", "", "Missing setup parameter: path"},
        {"<module name='m' style='WAV' setup='path: " + dir + "/old.wav'>", "", dir + "/old.wav: File exists"},
        {"<module name='m' style='WAV' setup='path: " + dir + "'>", "", dir + ": File exists"},
        {"<module name='m' style='WAV' setup='path: " + dir + "/missing/take.wav'>", "",
         dir + "/missing/take.wav: File open failed, errno=2"},
        {"<module name='m' style='WAV' setup='path: " + path + "'>", "<service name='s' style='lapro'/>",
         "Unknown style: lapro"},
        {"<module name='m' style='WAV' setup='path: " + path + "'>", "<service name='s'/>", "No style provided"},
    };
    for (const Case& c : cases) {
        expectSetupFault(c.module, c.service, c.fault);
        // In the service cases the module has already created its file when the fault occurs. If
        // it stayed, the next case with this path would report "File exists" instead of its own
        // fault.
        unlink(path.c_str());
    }
    Bytes untouched;
    ASSERT_TRUE(showfile::readAll(dir + "/old.wav", &untouched));
    EXPECT_EQ(untouched, Bytes(10, 'x')) << "a file that exists is never touched";
}

// ---- whole graphs -----------------------------------------------------------------------------------

TEST_F(WAVWriterTest, CapturedSoundIsRecordedSampleForSample) {
    if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
    AlsaTestDevice device;
    // Three seconds of sound, 576000 bytes, well beyond the 900 ms played. The bytes are already
    // in the file's layout, so they serve both as the device's input and as the reference for the
    // recording.
    Bytes le = expectedFrames(signal(48000 * 3, 2, 0), 2);
    std::ofstream(device.capturePath(), std::ios::binary).write(reinterpret_cast<const char*>(le.data()), (long)le.size());
    // The jack's patch names the service "sound" of the recording module, which connects the
    // captured feed to the writer.
    std::string doc = "<tsrSetup><sourceDriver driverID='SysInlet' name='in'><feed name='mic' style='PCM'>"
                      "<trunk name='t'><jack name='j' patch='sound'/></trunk></feed></sourceDriver>"
                      "<sinkDriver driverID='FileWriter' name='rec'><module name='take' style='WAV' setup='path: " +
                      path + "'><service name='sound' style='audio'/></module></sinkDriver></tsrSetup>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    // The graph is taken down before the file is read, so the recording no longer grows during the
    // checks.
    mgr()->reset();
    drain();
    WavView v = viewWav(path);
    ASSERT_EQ(v.error, "") << log;
    EXPECT_EQ(v.image.dataSize % 960, 0u) << "whole 240-frame blocks";
    // The bound is loose, 60 blocks of 5 ms, because starting up takes part of the time. It also
    // ensures that the first block used in the search below exists.
    ASSERT_GE(v.data.size(), 960u * 60) << "at least 300 ms of the 900 ms played" << log;
    // The recording need not begin at the start of the capture file, so its first block is
    // searched there and gives the offset for comparing all the rest.
    auto at = std::search(le.begin(), le.end(), v.data.begin(), v.data.begin() + 960);
    ASSERT_NE(at, le.end()) << "the recording starts with a block of the capture file";
    size_t from = (size_t)(at - le.begin());
    EXPECT_EQ(from % 960, 0u);
    // Keeps the comparison below inside the reference, as it takes its length from the recording
    // alone.
    ASSERT_LE(from + v.data.size(), le.size());
    EXPECT_TRUE(std::equal(v.data.begin(), v.data.end(), le.begin() + (long)from)) << "no frame lost or changed";
}

TEST_F(WAVWriterTest, TheForkedAudioBranchIsRecordedExactly) {
    // Two UDP ends are needed: this port, where the graph's server receives, and the port of
    // laserDevice, to which its client sends.
    uint16_t serverPort = testnet::freeUdpPort();
    testnet::Controller laserDevice(1);
    // The server's jack feeds the filter service "fk", whose fork list names "dev-in" first and
    // "sound" second. The laser part thus goes out through the client and the audio part into the
    // WAV file.
    std::string doc = "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
                      "setup='localAddress: 127.0.0.1:" + std::to_string(serverPort) +
                      "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='fk'/>"
                      "</trunk></feed></sourceDriver>"
                      "<filterDriver driverID='Raylume' name='fx' style='r7AudioFork' fork='dev-in|sound'>"
                      "<service name='fk' style='lapro'/></filterDriver><sinkDriver driverID='IDNClient' name='out'>"
                      "<module name='dev' setup='oneWay: true; remoteAddress: 127.0.0.1:" +
                      std::to_string(laserDevice.localPort()) +
                      "'><service name='dev-in' style='lapro' setup='serviceID: 7'/></module></sinkDriver>"
                      "<sinkDriver driverID='FileWriter' name='rec'><module name='take' style='WAV' setup='path: " +
                      path + "'><service name='sound' style='audio'/></module></sinkDriver></tsrSetup>";
    ASSERT_TRUE(mgr()->buildFromXML(&err, doc.c_str())) << fault();
    ASSERT_EQ(mgr()->play(&err, nullptr), 0) << fault();

    // X, Y 16 bits, red, green, blue, audio 16 bits: 9-byte samples; twenty
    // wave chunks of 1 ms with 96 samples, 48 of them audio samples each.
    laser::Tags tags = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x4201, 0x4010, 0x0000};
    testnet::Controller controller(serverPort);
    Bytes audioSent, laserSent, laserGot;
    for (unsigned c = 0; c < 20; c++) {
        Bytes s(96 * 9);
        // Neighbouring bytes differ by 7 and each message starts 31 higher, so a field taken from
        // the wrong offset or message changes the result.
        for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)(c * 31 + i * 7 + 1);
        // Only every second sample counts, for the laser branch as well as for the audio: 48 of 96
        // per message. Bytes 0 to 6 of a sample belong to the laser and bytes 7 and 8 to the
        // audio, so one message adds 336 and 96 bytes.
        for (unsigned i = 0; i < 96; i += 2) {
            laserSent.insert(laserSent.end(), &s[i * 9], &s[i * 9 + 7]);
            audioSent.insert(audioSent.end(), &s[i * 9 + 7], &s[i * 9 + 9]);
        }
        // The descriptor tags go out with the first message only; the later ones rely on that
        // configuration.
        Bytes m = laser::message(0, 100000 + 1000 * c, 0x01, c == 0 ? &tags : nullptr, 0x01, 1, 1, s);
        controller.send(testnet::realtime(0x40, (uint16_t)(c + 1), m));
        // Waiting for the forwarded message before sending the next keeps the two in step, so a
        // lost one is reported with its number.
        Bytes l = laserDevice.receive(2000);
        ASSERT_GT(l.size(), 4u) << c;
        // The first four bytes precede the channel message and are removed. The size check above
        // makes sure that something is left.
        Bytes ls = laser::samplesOf(Bytes(l.begin() + 4, l.end()));
        laserGot.insert(laserGot.end(), ls.begin(), ls.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The laser branch has been received in full by now, but the audio branch gives no such sign,
    // so the writer gets time before the graph is taken down.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    mgr()->reset();
    drain();
    EXPECT_EQ(laserGot, laserSent) << "group 0: the laser samples without the audio field";
    WavView v = viewWav(path);
    ASSERT_EQ(v.error, "") << log;
    // 20 messages with 48 audio samples make 960 stereo frames, 3840 bytes in the file.
    EXPECT_EQ(v.data, expectedFrames(audioSent, 1)) << "group 1: the audio field, mono on both channels\n" << log;
}
