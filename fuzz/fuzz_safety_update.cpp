// The settings of the "safety" filter over arbitrary bytes: the first byte
// picks a setting whose text is the rest (as a parameter text gives it),
// and the whole input is read as an "update" call. Texts are copied into
// blocks of exactly their size, so any read past the length is caught. A
// refused update leaves the output untouched; an accepted set keeps its
// bounds and runs through the sample loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fltRaylume/SafetyFilter.h"
#include "fltRaylume/SafetyParams.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void checkBounds(const SAFETY_PARAMS& p) {
    check(p.forbidCount <= SAFETY_MAX_POLYGONS);
    unsigned corners = p.allowCorners;
    for (unsigned i = 0; i < p.forbidCount; i++) {
        check(p.forbidCorners[i] >= 3);
        corners += p.forbidCorners[i];
    }
    check(corners <= SAFETY_MAX_CORNERS);
    check(p.allowCorners == 0 || p.allowCorners >= 3);
    for (unsigned i = 0; i < corners; i++)
        for (int k = 0; k < 2; k++)
            check(p.corners[i][k] >= -(int32_t)SAFETY_CORNER_SCALE && p.corners[i][k] <= (int32_t)SAFETY_CORNER_SCALE);
    check(p.brightness <= SAFETY_BRIGHTNESS_ONE);
}

void runSamples(const SAFETY_PARAMS& p, const uint8_t* data, size_t size) {
    SAFETY_KERNEL k;
    buildSafetyKernel(p, &k);
    SAMPLE_LAYOUT l{};
    l.sampleSize = 7;
    l.x = {0, 2};
    l.y = {2, 2};
    l.colourCount = 3;
    for (uint16_t i = 0; i < 3; i++) l.colours[i] = {(uint16_t)(4 + i), 1};
    std::vector<uint8_t> samples(data, data + size - size % 7);
    SAFETY_DWELL d;
    SAFETY_COUNTS c;
    safetySamples(k, l, samples.data(), (unsigned)(samples.size() / 7), 1 << 16, &d, &c);
    check(c.zone + c.dimmed + c.dwell <= samples.size() / 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    if (size > 0) {
        unsigned names = 0;
        while (kSafetySettingNames[names]) names++;
        const char* name = kSafetySettingNames[data[0] % names];
        std::vector<char> value(data + 1, data + size);
        SAFETY_PARAMS p;
        safetyDefaults(&p);
        char fault[SAFETY_FAULT_SIZE];
        if (setSafetySetting(&p, name, value.empty() ? nullptr : value.data(), (unsigned)value.size(), fault)) {
            checkBounds(p);
            runSamples(p, data, size);
        } else {
            check(fault[0] != 0 && memchr(fault, 0, sizeof fault) != nullptr);
        }
    }

    std::vector<char> text(data, data + size);
    SAFETY_PARAMS out;
    memset(&out, 0x5A, sizeof out);
    char fault[SAFETY_FAULT_SIZE];
    const int rc = parseSafetyUpdate(text.empty() ? nullptr : text.data(), (int)size, &out, fault);
    check(rc >= -1 && rc <= 1);
    if (rc <= 0) {
        unsigned char probe[sizeof out];
        memset(probe, 0x5A, sizeof probe);
        check(memcmp(&out, probe, sizeof out) == 0);
        check(rc == 0 || fault[0] != 0);
    } else {
        checkBounds(out);
        runSamples(out, data, size);
    }
    return 0;
}
