/*
 * Turns an "update" call into an affine matrix and runs that matrix over the X and Y of samples.
 * On the remote-call side, rpcInvoke parses the text, computes the matrix and publishes it through
 * the driver's double copy. An input fetches it into its own converter in updateConverter, and
 * convertChunk then works from that copy, so a published matrix has no effect on an input until
 * updateConverter has run.
 */
#include "fltRaylume/TransformFilter.h"

#include <cmath>
#include <cstring>

#include "fltRaylume/UpdateRequest.h"
#include "platform/memsan.h"

namespace {

const AFFINE_TRANSFORM_2x3 kIdentity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};

}  // namespace

int parseTransformUpdate(const char* text, int length, TRANSFORM_PARAMS* out, UPDATE_FAULT* fault, RPC_NOTIFICATION* callOut) {
    RPC_NOTIFICATION local;
    RPC_NOTIFICATION& call = callOut ? *callOut : local;
    if (scanRpcNotification(text, length, &call, fault) < 0) return -1;
    if (!call.isUpdate || !call.hasParams) return 0;
    // Starts from the defaults, not from the values in force: an update that gives only "rotation"
    // puts scaling back to 1 and translation back to 0.
    TRANSFORM_PARAMS p;
    // The scan writes through these arrays and leaves elements that are not given as they were, so
    // they must hold the defaults beforehand.
    bool mirror[2] = {p.mirrorX, p.mirrorY};
    double scaling[2] = {p.scalingX, p.scalingY};
    double translation[2] = {p.translationX, p.translationY};
    double rotation[1] = {p.rotation};
    const UPDATE_MEMBER members[] = {{"mirror", true, 2, nullptr, mirror},
                                     {"scaling", false, 2, scaling, nullptr},
                                     {"translation", false, 2, translation, nullptr},
                                     {"rotation", false, 1, rotation, nullptr},
                                     {nullptr, false, 0, nullptr, nullptr}};
    if (scanUpdateParams(call.params, call.paramsLength, members, fault) < 0) return -1;
    p.mirrorX = mirror[0];
    p.mirrorY = mirror[1];
    p.scalingX = scaling[0];
    p.scalingY = scaling[1];
    p.translationX = translation[0];
    p.translationY = translation[1];
    p.rotation = rotation[0];
    *out = p;
    return 1;
}

AFFINE_TRANSFORM_2x3 makeAffineTransform(const TRANSFORM_PARAMS& p) {
    const double sx = p.mirrorX ? -p.scalingX : p.scalingX;
    const double sy = p.mirrorY ? -p.scalingY : p.scalingY;
    // Degrees to radians. With scaling (2, 1) and rotation 90, c is about 0 and s is 1, so (x, y)
    // goes to (-y, 2x) before the translation: scaled first, then turned.
    const double theta = p.rotation * 0.017453292519943295;
    const double c = std::cos(theta), s = std::sin(theta);
    return AFFINE_TRANSFORM_2x3{sx * c, -s * sy, p.translationX, sx * s, c * sy, p.translationY};
}

namespace {

bool transformLoop(const void* params, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count) {
    const AFFINE_TRANSFORM_2x3& t = *static_cast<const AFFINE_TRANSFORM_2x3*>(params);
    const double a = t.a, b = t.b, d = t.d, e = t.e;
    // Translation counts in half ranges: 0.5 moves a point by 1073741823.5 coordinate units.
    const double tx = 2147483647.0 * t.c, ty = 2147483647.0 * t.f;
    auto map = [=](int32_t x, int32_t y, uint32_t* nx, uint32_t* ny) {
        const double rx = (a * x + b * y) + tx;
        const double ry = (d * x + e * y) + ty;
        return storeMappedPoint(rx, ry, nx, ny);
    };
    return mapLayoutCoordinates(layout, samples, count, map);
}

}  // namespace

bool transformSamples(const AFFINE_TRANSFORM_2x3& t, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                      const COORD_BLOCKS* blocks) {
    return convertCoordinates(transformBlocks, transformLoop, t, layout, samples, count, blocks);
}

// ---- driver ---------------------------------------------------------------------

TransformFilterDriver::TransformFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : RaylumeDriver(patch, setup, "TransformFilterDriver"), transform_(kIdentity) {}

RAYLUME_DRIVER_IMPL(TransformFilterDriver, TransformFilterService)

int TransformFilterDriver::rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply,
                                     void* context) {
    TRANSFORM_PARAMS p;
    const int rc = readUpdate(env, request, length, reply, context, parseTransformUpdate, &p);
    // Both 0 and -1 leave before publish, so a refused or unrelated call keeps the current
    // transform.
    if (rc <= 0) return rc;
    const AFFINE_TRANSFORM_2x3 t = makeAffineTransform(p);
    // params_ is written inside the callback because several calls may arrive at once; the writer
    // lock keeps it in step with the published matrix.
    transform_.publish(t, [&] { params_ = p; });
    return 0;
}

// ---- service and input ----------------------------------------------------------------

RAYLUME_SERVICE_IMPL(TransformFilterService, TransformFilterInput)

TransformFilterInput::TransformFilterInput(TransformFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : RaylumeInput(service, clockDomain, "TransformFilterInput"), converter_(kIdentity) {}

void TransformFilterInput::updateConverter() {
    static_cast<TransformFilterDriver*>(service()->driver())->updateTransform(converter_.params, converter_.seen);
}

void TransformFilterInput::convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) {
    // One result stands for the whole chunk, so the alert goes out once however many samples were
    // clipped.
    if (converter_.convertChunk(transformSamples, layout_, samples, byteCount)) postClipAlert(env);
}
