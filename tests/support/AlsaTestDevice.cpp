/*
 * Builds a throwaway ALSA setup around one temporary folder: the constructor makes the folder,
 * writes the configuration and points the environment at it, and the destructor takes these away.
 * The played file is reopened on every read, so a caller sees what has reached it by then. Without
 * the plugin macro no configuration is written.
 */
#include "support/AlsaTestDevice.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

bool AlsaTestDevice::available() {
#ifdef TSR_ALSA_TEST_PLUGIN
    return access(TSR_ALSA_TEST_PLUGIN, R_OK) == 0;
#else
    return false;
#endif
}

AlsaTestDevice::AlsaTestDevice(const std::string& extraConfig) {
    char name[] = "/tmp/tsr-alsa-XXXXXX";
    if (!mkdtemp(name)) return;
    folder_ = name;
#ifdef TSR_ALSA_TEST_PLUGIN
    std::string conf = folder_ + "/asound.conf";
    std::ofstream out(conf);
    out << "pcm_type.tsrtest { lib \"" << TSR_ALSA_TEST_PLUGIN << "\" }\n"
        << "pcm.!default { type tsrtest file \"" << folder_ << "/played.raw\" capture \"" << folder_
        << "/capture.raw\" }\n"
        << "pcm.small { type tsrtest file \"" << folder_ << "/small.raw\" periods_max 4 }\n";
    std::string extra = extraConfig;
    // The search resumes at the inserted path, which cannot contain the 8-character token, so the
    // loop ends.
    for (size_t at = extra.find("@FOLDER@"); at != std::string::npos; at = extra.find("@FOLDER@", at))
        extra.replace(at, 8, folder_);
    out << extra << "\n";
    out.close();
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
#endif
}

AlsaTestDevice::~AlsaTestDevice() {
    unsetenv("ALSA_CONFIG_PATH");
    if (folder_.empty()) return;
    // rmdir takes only an empty folder, so files a test added must be gone by now.
    for (const char* f : {"asound.conf", "played.raw", "small.raw", "capture.raw"})
        unlink((folder_ + "/" + f).c_str());
    rmdir(folder_.c_str());
}

std::vector<uint8_t> AlsaTestDevice::played() const {
    std::ifstream in(playedPath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> AlsaTestDevice::playedWhenQuiet(unsigned quietMS, unsigned timeoutMS) const {
    auto start = std::chrono::steady_clock::now();
    auto lastChange = start;
    size_t size = played().size();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto now = std::chrono::steady_clock::now();
        size_t s = played().size();
        if (s != size) {
            size = s;
            lastChange = now;
        }
        // Growth restarts the quiet period: with 150 ms, a file last seen growing at 40 ms ends
        // the wait near 190 ms. A file that never grows ends it after quietMS.
        if (now - lastChange >= std::chrono::milliseconds(quietMS)) break;
        if (now - start >= std::chrono::milliseconds(timeoutMS)) break;
    }
    return played();
}
