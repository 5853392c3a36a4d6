// The "UGC" filter: geometric correction of a projector's picture. The X
// and Y field of every sample go through a pair of cubic polynomials with
// pre- and post-scaling and offsets, in 32-bit floating point; samples that
// leave the coordinate range are pinned and darkened, and the host is
// alerted once per chunk. The correction is set with the JSON-RPC
// notification "update" and published like the transform filter's.
#pragma once

#include <cmath>

#include "fltRaylume/DoubleCopy.h"
#include "fltRaylume/RaylumeInput.h"
#include "fltRaylume/WideBlocks.h"

// c0, c1: X pre-scale and pre-offset; c2-c9: X coefficients of Y, XY, X^2,
// Y^2, XY^2, X^2Y, X^3, Y^3; c10, c11: X post-scale and post-offset;
// c12-c23 the same for Y (coefficients of X, XY, Y^2, X^2, X^2Y, XY^2, Y^3,
// X^3).
struct UGC_TRANSFORM {
    float c[24];
};

UGC_TRANSFORM ugcIdentity();

// One cubic: u + k0 v + k1 uv + k2 u^2 + k3 v^2 + k4 uv^2 + k5 u^2 v +
// k6 u^3 + k7 v^3, with (u, v) = (x, y) and k = c2-c9 for X, (y, x) and
// c14-c21 for Y. Evaluated in nested form with fused multiply-adds (each
// a b + c rounded once):
// u + v (k0 + v (k3 + k7 v)) + u (v (k1 + k4 v) + u (k2 + k5 v + k6 u)).
// The vector path (wideCubic) takes the same steps lane by lane, so both
// give the same bits.
inline float ugcCubic(float u, float v, const float* k) {
    const float a = std::fmaf(std::fmaf(k[7], v, k[3]), v, k[0]);
    const float b = std::fmaf(k[4], v, k[1]);
    const float c = std::fmaf(k[6], u, std::fmaf(k[5], v, k[2]));
    const float inner = std::fmaf(v, b, u * c);
    return std::fmaf(u, inner, std::fmaf(v, a, u));
}

// Reads a remote-call text. 1: an "update" with "params", the correction in
// out (members not given take their defaults); 0: a call that changes
// nothing; -1: rejected (out unchanged; also for values beyond the 32-bit
// floating-point range). Thread: any.
int parseUGCUpdate(const char* text, int length, UGC_TRANSFORM* out);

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

private:
    DoubleCopy<UGC_TRANSFORM> transform_;
};

class UGCFilterService : public RaylumeService {
public:
    UGCFilterService(UGCFilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    FilterInput* newInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain) override;
};

class UGCFilterInput : public RaylumeInput {
public:
    UGCFilterInput(UGCFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);
    void updateConverter() override;
    void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) override;

private:
    UGC_TRANSFORM transform_;
    COORD_BLOCKS blocks_;  // rebuilt when the layout changes
};
