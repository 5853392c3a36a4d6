// The "update" remote calls of the transform and correction filters over
// arbitrary bytes. The text is copied into a block of exactly its size, so
// any read past the length is caught by the address checks. A rejected or
// empty call must leave the output untouched; an accepted one gives finite
// parameters; a refusal gives a terminated reason and error answer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fltRaylume/TransformFilter.h"
#include "fltRaylume/UGCFilter.h"

namespace {
void check(bool condition) {
    if (!condition) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> text(data, data + size);
    const char* p = text.empty() ? nullptr : text.data();

    TRANSFORM_PARAMS t;
    t.rotation = 123.0;
    int rc = parseTransformUpdate(p, (int)size, &t);
    check(rc >= -1 && rc <= 1);
    if (rc <= 0) check(t.rotation == 123.0);
    else {
        AFFINE_TRANSFORM_2x3 a = makeAffineTransform(t);
        check(std::isfinite(a.c) && std::isfinite(a.f));
    }

    // The reason of a refusal is a terminated text; the error answer of a
    // request with an "id" fits its buffer and is terminated.
    UPDATE_FAULT fault{};
    RPC_NOTIFICATION call;
    TRANSFORM_PARAMS t2;
    if (parseTransformUpdate(p, (int)size, &t2, &fault, &call) < 0) {
        check(memchr(fault.text, 0, sizeof fault.text) != nullptr);
        char answer[512];
        formatRpcError(call, fault, answer, sizeof answer);
        check(memchr(answer, 0, sizeof answer) != nullptr);
        check(!call.id || (call.id >= p && call.id + call.idLength <= p + size));
    }

    UGC_TRANSFORM u;
    memset(&u, 0x5A, sizeof u);
    int rc2 = parseUGCUpdate(p, (int)size, &u);
    if (rc2 <= 0) {
        unsigned char probe[sizeof u];
        memset(probe, 0x5A, sizeof probe);
        check(memcmp(&u, probe, sizeof u) == 0);
    } else {
        for (float c : u.c) check(std::isfinite(c));
    }
    return 0;
}
