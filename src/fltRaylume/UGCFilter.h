// The "UGC" filter: geometric correction of a projector's picture. The X
// and Y field of every sample go through a pair of cubic polynomials with
// pre- and post-scaling and offsets, in 32-bit floating point; samples that
// leave the coordinate range are pinned and darkened, and the host is
// alerted once per chunk. The correction is set with the JSON-RPC
// notification "update" and published like the transform filter's.
#pragma once

#include <cstdint>

#include "fltRaylume/CoordConverter.h"
#include "fltRaylume/CoordMath.h"
#include "fltRaylume/DoubleCopy.h"
#include "fltRaylume/RaylumeInput.h"
#include "fltRaylume/WideBlocks.h"

UGC_TRANSFORM ugcIdentity();

// Reads a remote-call text. 1: an "update" with "params", the correction in
// out (members not given take their defaults); 0: a call that changes
// nothing; -1: rejected (out unchanged; also for values beyond the 32-bit
// floating-point range). Thread: any.
// fault and call, when given, receive the reason of a -1 and the envelope.
int parseUGCUpdate(const char* text, int length, UGC_TRANSFORM* out, UPDATE_FAULT* fault = nullptr, RPC_NOTIFICATION* call = nullptr);

// Converts count samples in place; true when one was clipped. Layouts
// without both X and Y are left alone. blocks: tables built for the layout
// (the vector path), or null for the sample loop alone.
bool correctSamples(const UGC_TRANSFORM& t, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                    const COORD_BLOCKS* blocks = nullptr);

class UGCFilterDriver : public RaylumeDriver {
public:
    UGCFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    FilterService* newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
    // "update" as above; 0 or -1, the reply is never called.
    int rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context) override;
    void getTransform(UGC_TRANSFORM& out) { transform_.read(out); }
    // Takes up the current correction when it changed since seen (DoubleCopy::readChanged).
    void updateTransform(UGC_TRANSFORM& out, uint32_t& seen) { transform_.readChanged(out, seen); }

private:
    DoubleCopy<UGC_TRANSFORM> transform_;
};

RAYLUME_SERVICE(UGCFilterService, UGCFilterDriver);

class UGCFilterInput : public RaylumeInput {
public:
    UGCFilterInput(UGCFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);
    void updateConverter() override;
    void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) override;

private:
    CoordConverter<UGC_TRANSFORM> converter_;  // its own copy of the correction
};
