// The Windows build's sound output under the emulator: its unit tests of
// the sound output run with the emulator's sound driver on the ALSA test
// device, so the samples that WASAPI renders land in the device's file and
// are compared there. The command line of the Windows unit tests comes from
// TSR_WINDOWS_UNIT_TESTS (for one, "wine64 build-win/tests/tsr_unit_tests.exe");
// without it, or without the ALSA test device, the test is skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/AlsaTestDevice.h"

TEST(WindowsBuild, SoundRendersIntoTheSystemDevice) {
    const char* tests = getenv("TSR_WINDOWS_UNIT_TESTS");
    if (!tests || !*tests) GTEST_SKIP() << "TSR_WINDOWS_UNIT_TESTS is not set";
    if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
    AlsaTestDevice device;  // names its configuration in ALSA_CONFIG_PATH for the emulator
    std::string log = device.folder() + "/tests.log";
    std::string cmd = std::string("TSR_SOUND_PLAYED='") + device.playedPath() + "' exec " + tests +
                      " --gtest_filter='SoundWindowsTest.*' </dev/null >" + log + " 2>&1";
    int status = system(cmd.c_str());
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(log.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << "all ran, none skipped\n" << out;
    EXPECT_EQ(out.find("unfreed memory block"), std::string::npos) << out;
    EXPECT_FALSE(device.played().empty()) << "the emulator played into the test device";
}

// The capture the other way round: the emulator's sound driver captures from
// the test device's file, and the Windows unit tests of the capture feed
// compare what reaches the graph with that file.
TEST(WindowsBuild, SoundCapturesFromTheSystemDevice) {
    const char* tests = getenv("TSR_WINDOWS_UNIT_TESTS");
    if (!tests || !*tests) GTEST_SKIP() << "TSR_WINDOWS_UNIT_TESTS is not set";
    if (!AlsaTestDevice::available()) GTEST_SKIP() << "the ALSA test device is not built";
    AlsaTestDevice device;
    {
        // Ten seconds of a stereo signal that never repeats a frame:
        // little-endian samples, left and right counting apart.
        std::ofstream capture(device.capturePath(), std::ios::binary);
        for (uint32_t i = 0; i < 480000; i++) {
            uint16_t left = (uint16_t)(i * 7 + 1), right = (uint16_t)(0x8000 + (i >> 2) * 3 + (i & 3));
            char frame[4] = {(char)(left & 0xFF), (char)(left >> 8), (char)(right & 0xFF), (char)(right >> 8)};
            capture.write(frame, sizeof frame);
        }
    }
    std::string log = device.folder() + "/tests.log";
    std::string cmd = std::string("TSR_SOUND_CAPTURE='") + device.capturePath() + "' exec " + tests +
                      " --gtest_filter='SysInletWindowsTest.*' </dev/null >" + log + " 2>&1";
    int status = system(cmd.c_str());
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(log.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << "all ran, none skipped\n" << out;
    EXPECT_EQ(out.find("unfreed memory block"), std::string::npos) << out;
}
