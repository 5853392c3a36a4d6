// The "UGC" filter: geometric correction of a projector's picture. The X
// and Y field of every sample go through a pair of cubic polynomials with
// pre- and post-scaling and offsets, in 32-bit floating point; samples that
// leave the coordinate range are pinned and darkened, and the host is
// alerted once per chunk. The correction is set with the JSON-RPC
// notification "update" and published like the transform filter's.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// a b + c rounded once to single precision without a fused instruction:
// the product is exact in double precision, the sum is rounded to odd there
// (an inexact sum with an even last bit moves one unit toward the exact
// value), after which one rounding to single precision gives the correctly
// rounded result.
inline float fusedMultiplyAddByOddRounding(float a, float b, float c) {
    const double p = (double)a * (double)b;
    double s = p + (double)c;
    if (!(std::fabs(s) <= DBL_MAX)) return (float)s;
    const double v = s - p;
    const double error = (p - (s - v)) + ((double)c - v);  // exact: p + c - s
    if (error != 0) {
        uint64_t bits;
        memcpy(&bits, &s, sizeof bits);
        if (!(bits & 1)) {
            bits = (error > 0) == (s > 0) ? bits + 1 : bits - 1;
            memcpy(&s, &bits, sizeof s);
        }
    }
    return (float)s;
}

// a b + c rounded once, the same on every platform: glibc's fmaf is
// correctly rounded (and uses the processor's fused multiply-add where there
// is one); other C libraries may round twice.
inline float fusedMultiplyAdd(float a, float b, float c) {
#if defined(__GLIBC__)
    return std::fmaf(a, b, c);
#else
    return fusedMultiplyAddByOddRounding(a, b, c);
#endif
}

// One cubic: u + k0 v + k1 uv + k2 u^2 + k3 v^2 + k4 uv^2 + k5 u^2 v +
// k6 u^3 + k7 v^3, with (u, v) = (x, y) and k = c2-c9 for X, (y, x) and
// c14-c21 for Y. Evaluated in nested form with fused multiply-adds (each
// a b + c rounded once):
// u + v (k0 + v (k3 + k7 v)) + u (v (k1 + k4 v) + u (k2 + k5 v + k6 u)).
// The vector path (wideCubic) takes the same steps lane by lane, so both
// give the same bits.
inline float ugcCubic(float u, float v, const float* k) {
    const float a = fusedMultiplyAdd(fusedMultiplyAdd(k[7], v, k[3]), v, k[0]);
    const float b = fusedMultiplyAdd(k[4], v, k[1]);
    const float c = fusedMultiplyAdd(k[6], u, fusedMultiplyAdd(k[5], v, k[2]));
    const float inner = fusedMultiplyAdd(v, b, u * c);
    return fusedMultiplyAdd(u, inner, fusedMultiplyAdd(v, a, u));
}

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
    uint32_t transformSeen_ = 0;  // the publication transform_ was read at
    COORD_BLOCKS blocks_;         // rebuilt when the layout changes
};
