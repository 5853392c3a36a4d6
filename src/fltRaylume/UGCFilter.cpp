/*
 * Corrects picture geometry with 24 coefficients, twelve for X and twelve for Y, held in one flat
 * array. parseUGCUpdate fills the array from named pairs, rpcInvoke publishes it through the
 * driver's double copy, and an input fetches it in updateConverter before convertChunk applies it.
 * The index layout is shared by ugcIdentity, the table in parseUGCUpdate and correctLoop, so a
 * change to one must be made in all of them.
 */
#include "fltRaylume/UGCFilter.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "fltRaylume/UpdateRequest.h"
#include "platform/memsan.h"

namespace {

// Brings a signed 32-bit coordinate into -1 to 1: -2147483648 becomes -1.0 and 1073741824 becomes
// 0.5.
const float kFromFull = 1.0f / 2147483648.0f;  // 2^-31
const float kToFull = 2147483648.0f;           // 2^31

}  // namespace

UGC_TRANSFORM ugcIdentity() {
    UGC_TRANSFORM t;
    memset(&t, 0, sizeof t);
    // Pre-scale (0, 12) and post-scale (10, 22) are factors and must be 1; the offsets and
    // polynomial coefficients stay 0.
    t.c[0] = t.c[10] = t.c[12] = t.c[22] = 1.0f;
    return t;
}

int parseUGCUpdate(const char* text, int length, UGC_TRANSFORM* out, UPDATE_FAULT* fault, RPC_NOTIFICATION* callOut) {
    RPC_NOTIFICATION local;
    RPC_NOTIFICATION& call = callOut ? *callOut : local;
    if (scanRpcNotification(text, length, &call, fault) < 0) return -1;
    if (!call.isUpdate || !call.hasParams) return 0;
    // Member name and its X and Y places in the table.
    struct Place {
        const char* name;
        unsigned x, y;
        double fallback;
    };
    // The Y place is the X place plus 12. "keystone":[0.1,0.2] puts 0.1 in c[3] and 0.2 in c[15].
    static const Place places[] = {{"preScale", 0, 12, 1.0},    {"preOffset", 1, 13, 0.0},   {"shear", 2, 14, 0.0},
                                   {"keystone", 3, 15, 0.0},    {"linearity", 4, 16, 0.0},   {"bow", 5, 17, 0.0},
                                   {"pincushion", 6, 18, 0.0},  {"rotation", 7, 19, 0.0},    {"radLinearity", 8, 20, 0.0},
                                   {"radSymmetry", 9, 21, 0.0}, {"postScale", 10, 22, 1.0},  {"postOffset", 11, 23, 0.0}};
    const unsigned n = sizeof places / sizeof places[0];
    double values[n][2];
    UPDATE_MEMBER members[n + 1];
    for (unsigned i = 0; i < n; i++) {
        // Elements the update does not give keep this fallback, so each update describes a full
        // correction and carries nothing over from the one before.
        values[i][0] = values[i][1] = places[i].fallback;
        members[i] = UPDATE_MEMBER{places[i].name, false, 2, values[i], nullptr};
    }
    members[n] = UPDATE_MEMBER{nullptr, false, 0, nullptr, nullptr};
    if (scanUpdateParams(call.params, call.paramsLength, members, fault) < 0) return -1;
    // Not cleared first: the rows of the table together cover c[0] to c[23]. A row taken out would
    // leave its two places undefined.
    UGC_TRANSFORM t;
    for (unsigned i = 0; i < n; i++) {
        // Checked while still double, since converting a value beyond the float range is
        // undefined. 1e39 is finite as a double, passes the scan and is refused here.
        for (unsigned k = 0; k < 2; k++)
            if (std::fabs(values[i][k]) > FLT_MAX) return -1;
        t.c[places[i].x] = (float)values[i][0];
        t.c[places[i].y] = (float)values[i][1];
    }
    *out = t;
    return 1;
}

namespace {

bool correctLoop(const void* params, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count) {
    const float* c = static_cast<const UGC_TRANSFORM*>(params)->c;
    auto map = [c](int32_t X, int32_t Y, uint32_t* outX, uint32_t* outY) {
        // Pre-scale and pre-offset come first: X = 1073741824 with scale 1 and offset 0.25 gives
        // 0.75. A float holds 24 significant bits, so large coordinates are already rounded by the
        // cast.
        const float x = fusedMultiplyAdd((float)X * kFromFull, c[0], c[1]);
        const float y = fusedMultiplyAdd((float)Y * kFromFull, c[12], c[13]);
        const float nx = fusedMultiplyAdd(ugcCubic(x, y, c + 2), c[10], c[11]) * kToFull;
        // The arguments swap places so that the axis being corrected comes first. Both polynomials
        // take the pre-scaled x and y, not the other's result.
        const float ny = fusedMultiplyAdd(ugcCubic(y, x, c + 14), c[22], c[23]) * kToFull;
        return storeMappedPoint(nx, ny, outX, outY);
    };
    return mapLayoutCoordinates(layout, samples, count, map);
}

}  // namespace

bool correctSamples(const UGC_TRANSFORM& t, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                    const COORD_BLOCKS* blocks) {
    return convertCoordinates(correctBlocks, correctLoop, t, layout, samples, count, blocks);
}

// ---- driver, service, input ----------------------------------------------------------

UGCFilterDriver::UGCFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : RaylumeDriver(patch, setup, "UGCFilterDriver"), transform_(ugcIdentity()) {}

RAYLUME_DRIVER_IMPL(UGCFilterDriver, UGCFilterService)

int UGCFilterDriver::rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context) {
    UGC_TRANSFORM t;
    const int rc = readUpdate(env, request, length, reply, context, parseUGCUpdate, &t);
    // Only a parsed update gets past here; after 0 or -1 the published correction stays as it is.
    if (rc <= 0) return rc;
    transform_.publish(t);
    return 0;
}

RAYLUME_SERVICE_IMPL(UGCFilterService, UGCFilterInput)

UGCFilterInput::UGCFilterInput(UGCFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : RaylumeInput(service, clockDomain, "UGCFilterInput"), converter_(ugcIdentity()) {}

void UGCFilterInput::updateConverter() {
    static_cast<UGCFilterDriver*>(service()->driver())->updateTransform(converter_.params, converter_.seen);
}

void UGCFilterInput::convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) {
    if (converter_.convertChunk(correctSamples, layout_, samples, byteCount)) postClipAlert(env);
}
