// The "shutter" filter: sets bit 0 of the shutter field's first byte in
// every sample of the channel each input follows. No parameters, no remote
// calls.
#pragma once

#include "fltRaylume/RaylumeInput.h"

// Sets the bit in count samples; layouts without a shutter field are left alone.
void openShutters(const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count);

class ShutterFilterDriver : public RaylumeDriver {
public:
    ShutterFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    FilterService* newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
};

class ShutterFilterService : public RaylumeService {
public:
    ShutterFilterService(ShutterFilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    FilterInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) override;
};

class ShutterFilterInput : public RaylumeInput {
public:
    ShutterFilterInput(ShutterFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);
    void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) override;
};
