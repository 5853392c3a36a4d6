// The tests' sound device: a private ALSA configuration, written into a
// fresh temporary folder and named by ALSA_CONFIG_PATH for the test process,
// in which "default" is the real-time test device of tests/alsa (it plays
// into played.raw and captures from capture.raw in that folder) and "small"
// the same device with at most 4 periods. Create one before the first
// sound object of a test and keep it until the last is gone. extraConfig is
// appended to the configuration; "@FOLDER@" in it stands for the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AlsaTestDevice {
public:
    explicit AlsaTestDevice(const std::string& extraConfig = "");
    ~AlsaTestDevice();
    AlsaTestDevice(const AlsaTestDevice&) = delete;
    AlsaTestDevice& operator=(const AlsaTestDevice&) = delete;

    // The test device was built (ALSA's development files were there).
    static bool available();

    const std::string& folder() const { return folder_; }
    std::string playedPath() const { return folder_ + "/played.raw"; }
    // The file the default device captures from (write it before opening).
    std::string capturePath() const { return folder_ + "/capture.raw"; }
    // Bytes the default device has played so far.
    std::vector<uint8_t> played() const;
    // Waits until the played file stops growing for quietMS (at most
    // timeoutMS); answers its bytes.
    std::vector<uint8_t> playedWhenQuiet(unsigned quietMS = 150, unsigned timeoutMS = 5000) const;

private:
    std::string folder_;
};
