// The coordinate arithmetic that the laser filters' sample loops and their
// vector paths share: the transform and correction parameter forms, and the
// fused multiply-add and cubic that both evaluate step for step, so that
// every path gives the same bits. Includes no filter class.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// A point (X, Y) in left-aligned signed 32-bit form maps to
//   X' = (a X + b Y) + 2147483647.0 c,   Y' = (d X + e Y) + 2147483647.0 f.
struct AFFINE_TRANSFORM_2x3 {
    double a, b, c, d, e, f;
};

// c0, c1: X pre-scale and pre-offset; c2-c9: X coefficients of Y, XY, X^2,
// Y^2, XY^2, X^2Y, X^3, Y^3; c10, c11: X post-scale and post-offset;
// c12-c23 the same for Y (coefficients of X, XY, Y^2, X^2, X^2Y, XY^2, Y^3,
// X^3).
struct UGC_TRANSFORM {
    float c[24];
};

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

// The range of left-aligned signed 32-bit coordinates as each path tests
// it: a double result above 2^31 - 1, a single-precision result from 2^31.
inline bool aboveCoordinateRange(double v) { return v > 2147483647.0; }
inline bool aboveCoordinateRange(float v) { return v >= 2147483648.0f; }
template <typename F>
inline bool insideCoordinateRange(F v) {
    return (v >= (F)-2147483648.0) & !aboveCoordinateRange(v);
}

// A result to left-aligned 32 bits: pinned to the range edge (clipped),
// else truncated toward zero. A result that is no number counts as clipped.
template <typename F>
inline uint32_t pinCoordinate(F v, bool& clipped) {
    if (aboveCoordinateRange(v)) {
        clipped = true;
        return 0x7FFFFFFFu;
    }
    if (v < (F)-2147483648.0) {
        clipped = true;
        return 0x80000000u;
    }
    if (v != v) {
        clipped = true;
        return 0;
    }
    return (uint32_t)(int32_t)v;
}

// Stores a mapped point; true when a coordinate was pinned. Inside the
// range (and numbers), the usual case, it takes one branch.
template <typename F>
inline bool storeMappedPoint(F x, F y, uint32_t* outX, uint32_t* outY) {
    if (insideCoordinateRange(x) & insideCoordinateRange(y)) {
        *outX = (uint32_t)(int32_t)x;
        *outY = (uint32_t)(int32_t)y;
        return false;
    }
    bool clipped = false;
    *outX = pinCoordinate(x, clipped);
    *outY = pinCoordinate(y, clipped);
    return clipped;
}
