// Sound through the public interface: the library is loaded with dlopen, a
// controller streams IDN audio over IDN-RT into an "IDNServer" feed, the
// "SysOutlet" PCM module plays it on the real-time ALSA test device, and the
// bytes in the device's file are compared with the samples sent.
#include "tessara.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/AlsaTestDevice.h"
#include "support/AudioMessages.h"
#include "support/IdnController.h"

using namespace testaudio;

TEST(SoundHost, AudioStreamReachesTheDeviceBitExact) {
    if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
    AlsaTestDevice device;
    void* lib = dlopen(TSR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<TSRManager* (*)(unsigned)>(dlsym(lib, "TSRManager_create"));
    auto destroy = reinterpret_cast<void (*)(TSRManager*)>(dlsym(lib, "TSRManager_destroy"));
    auto errInit = reinterpret_cast<void (*)(TSRErr*)>(dlsym(lib, "tsrErr_init"));
    auto errReset = reinterpret_cast<void (*)(TSRErr*)>(dlsym(lib, "tsrErr_reset"));
    auto errMessage = reinterpret_cast<const char* (*)(const TSRErr*)>(dlsym(lib, "tsrErr_getMessage"));
    ASSERT_TRUE(create && destroy && errInit && errReset && errMessage);

    // With this setting the test reads the log through runDispatch at the end, and not from the
    // console.
    TSRManager* mgr = create(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24));
    ASSERT_NE(mgr, nullptr);
    TSRErr err;
    errInit(&err);
    uint16_t port = testnet::freeUdpPort();
    std::string xml =
        "<tsrSetup><sourceDriver driverID='IDNServer' name='net'><feed name='udp' style='IDN-RT' "
        "setup='localAddress: 127.0.0.1:" +
        std::to_string(port) +
        "'><trunk name='all'><jack name='sound' style='audio' setup='serviceID: 1' patch='speaker'/></trunk></feed>"
        "</sourceDriver><sinkDriver driverID='SysOutlet' name='out'><module name='room' style='PCM' "
        "setup='device: default'><service name='speaker' style='audio' setup='msDelay: 40'/></module></sinkDriver></tsrSetup>";
    ASSERT_NE(mgr->buildFromXML(&err, xml.c_str()), nullptr) << errMessage(&err);
    ASSERT_EQ(mgr->play(&err, nullptr), 0) << errMessage(&err);
    // What the file already holds once play has returned. The silence check further down starts at
    // this offset, so earlier bytes are not judged.
    size_t measured = device.played().size();

    testnet::Controller controller(port);
    Bytes sent;
    uint32_t t = 777;
    auto next = std::chrono::steady_clock::now();
    // 25 messages of 480 frames make 12000 frames, 250 ms at 48 kHz. The timestamp grows by 10000
    // microseconds a message, which is the 10 ms that 480 frames last. Sequence numbers run from 1
    // to 25, and the closing message takes 26.
    for (uint16_t i = 0; i < 25; i++) {
        Bytes s = signal(480, 2, i * 480u);
        controller.send(testnet::realtime(0x40, (uint16_t)(1 + i), audioMessage(0, t, i == 0, 0x01, {0x6102}, 10000, s)));
        sent.insert(sent.end(), s.begin(), s.end());
        t += 10000;
        next += std::chrono::milliseconds(10);
        // Sleeping until an absolute time keeps the pace at 10 ms a message; a relative sleep
        // would add the time spent on building and sending to every step.
        std::this_thread::sleep_until(next);
    }
    // The last message carries no samples, so sent stays as it is. Its timestamp is the end of the
    // 25th block, 777 + 250000.
    controller.send(testnet::realtime(0x40, 26, audioMessage(0, t, true, 0x02, {0x6102}, 0, Bytes{}, 0x00)));
    Bytes played = device.playedWhenQuiet(200);
    Bytes expected = expectedFrames(sent, 2);
    // This has to stop the test on failure: the sizes are unsigned, and the subtractions below
    // would wrap around if fewer bytes had been played.
    ASSERT_GE(played.size(), measured + expected.size());
    EXPECT_EQ(Bytes(played.end() - (long)expected.size(), played.end()), expected);
    // Between the measured offset and the audio there may be nothing but zeros, so a block played
    // twice or a fragment played early fails here even though the tail matches.
    for (size_t i = measured; i < played.size() - expected.size(); i++) ASSERT_EQ(played[i], 0) << i;
    // 576 frames of 4 bytes are 2304 bytes, which is 12 ms at 48 kHz. The service asks for 40 ms
    // of delay, so the bound leaves room for timing.
    EXPECT_GE(played.size() - expected.size() - measured, 576u * 4) << "at least 12 ms of silence first";

    std::string log;
    mgr->reset();
    // Dispatching after reset lets the log include what reset itself reports. The callback is a
    // plain function pointer, so the lambda captures nothing and gets the string through the
    // context argument.
    mgr->runDispatch(
        [](void* context, unsigned, void* data, short) {
            *static_cast<std::string*>(context) += static_cast<const char*>(data);
            *static_cast<std::string*>(context) += "\n";
        },
        &log);
    EXPECT_NE(log.find("ALSASinkOutput<room>: Started"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unreleased"), std::string::npos) << log;
    errReset(&err);
    // The manager's code lives in the library, so destroy must come before dlclose.
    destroy(mgr);
    dlclose(lib);
}

// Sound captured from the test device's capture file by a "SysInlet" feed
// plays through the "SysOutlet" PCM module on the same device: the played
// file holds a long run of the captured frames, unchanged.
TEST(SoundHost, CapturedSoundPlaysBackUnchanged) {
    if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
    AlsaTestDevice device;
    // 96000 stereo frames are two seconds of sound, well over the 700 ms that the test plays. The
    // file is complete and closed before the library is loaded.
    Bytes le = expectedFrames(signal(48000 * 2, 2, 5), 2);
    FILE* capture = fopen(device.capturePath().c_str(), "wb");
    ASSERT_NE(capture, nullptr);
    fwrite(le.data(), 1, le.size(), capture);
    fclose(capture);

    void* lib = dlopen(TSR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<TSRManager* (*)(unsigned)>(dlsym(lib, "TSRManager_create"));
    auto destroy = reinterpret_cast<void (*)(TSRManager*)>(dlsym(lib, "TSRManager_destroy"));
    auto errInit = reinterpret_cast<void (*)(TSRErr*)>(dlsym(lib, "tsrErr_init"));
    auto errReset = reinterpret_cast<void (*)(TSRErr*)>(dlsym(lib, "tsrErr_reset"));
    auto errMessage = reinterpret_cast<const char* (*)(const TSRErr*)>(dlsym(lib, "tsrErr_getMessage"));
    ASSERT_TRUE(create && destroy && errInit && errReset && errMessage);
    TSRManager* mgr = create(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24));
    ASSERT_NE(mgr, nullptr);
    TSRErr err;
    errInit(&err);
    const char* xml =
        "<tsrSetup><sourceDriver driverID='SysInlet' name='in'><feed name='mic' style='PCM' setup='device: default'>"
        "<trunk name='t'><jack name='j' patch='speaker'/></trunk></feed></sourceDriver>"
        "<sinkDriver driverID='SysOutlet' name='out'><module name='room' style='PCM'>"
        "<service name='speaker' style='audio' setup='msDelay: 40'/></module></sinkDriver></tsrSetup>";
    ASSERT_NE(mgr->buildFromXML(&err, xml), nullptr) << errMessage(&err);
    ASSERT_EQ(mgr->play(&err, nullptr), 0) << errMessage(&err);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    mgr->idle(nullptr);
    Bytes played = device.playedWhenQuiet(200);

    // The longest run of played bytes that continues the capture file
    // where it starts: at least 400 ms of the 700 ms played, frame-aligned.
    Bytes probe(played.end() - 48000 / 10 * 4 * 2, played.end() - 48000 / 10 * 4);  // 100 ms before the end
    auto at = std::search(le.begin(), le.end(), probe.begin(), probe.end());
    ASSERT_NE(at, le.end()) << "the end of the played sound comes from the capture file";
    // playedAt is where the probe begins in the played bytes: 2 * 19200 bytes before the end.
    // fileAt is the same sound's place in the capture file.
    size_t fileAt = (size_t)(at - le.begin()), playedAt = played.size() - probe.size() * 2;
    // A match off a 4-byte boundary would mean that bytes or channels had slipped against each
    // other.
    EXPECT_EQ(fileAt % 4, 0u);
    // The match is extended backwards from the start of the probe, byte by byte in both buffers,
    // until they differ or one of them begins.
    size_t run = 0;
    while (run < fileAt && run < playedAt && le[fileAt - 1 - run] == played[playedAt - 1 - run]) run++;
    // The bound is 76800 bytes, 400 ms. The probe accounts for 19200 of them, so at least 57600
    // bytes before it, 300 ms, must match as well.
    EXPECT_GE(run + probe.size(), 48000u * 4 * 4 / 10) << "at least 400 ms captured and played without a change";

    std::string log;
    mgr->reset();
    mgr->runDispatch(
        [](void* context, unsigned, void* data, short) {
            *static_cast<std::string*>(context) += static_cast<const char*>(data);
            *static_cast<std::string*>(context) += "\n";
        },
        &log);
    EXPECT_EQ(log.find("Unreleased"), std::string::npos) << log;
    // A logged overrun would mean lost input, which the run length alone might not show.
    EXPECT_EQ(log.find("Overrun"), std::string::npos) << log;
    errReset(&err);
    destroy(mgr);
    dlclose(lib);
}
