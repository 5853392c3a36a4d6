// The "shutter" filter: sets bit 0 of the shutter field's first byte in
// every sample of the channel each input follows. No parameters, no remote
// calls.
#pragma once

#include "fltRaylume/RaylumeInput.h"

// An OR pattern over whole 64-byte blocks for layouts of up to 32-byte
// samples: its length is the least common multiple of the sample size and
// 64, so that runs of samples are changed with wide vector operations.
struct SHUTTER_MASK {
    uint16_t sampleSize;  // of the layout the mask was built for; 0: none
    uint16_t offset;
    uint16_t length;  // lcm(sampleSize, 64), or 0 when the samples are too long
    uint8_t bytes[64 * 32];
};

// Builds the mask of the layout (length 0 without a shutter field or for
// longer samples).
void buildShutterMask(const SAMPLE_LAYOUT& layout, SHUTTER_MASK* mask);

// Sets the bit in count samples; layouts without a shutter field are left
// alone. mask: the layout's mask, or null.
void openShutters(const SAMPLE_LAYOUT& layout, const SHUTTER_MASK* mask, uint8_t* samples, unsigned count);

RAYLUME_DRIVER(ShutterFilterDriver);
RAYLUME_SERVICE(ShutterFilterService, ShutterFilterDriver);

class ShutterFilterInput : public RaylumeInput {
public:
    ShutterFilterInput(ShutterFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);
    void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) override;

private:
    SHUTTER_MASK mask_;  // rebuilt when the layout changes
};
