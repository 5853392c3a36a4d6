// The "transform" filter: one 2-D affine transform (mirror, scale, rotate,
// translate) applied to the X and Y field of every sample; samples that
// leave the coordinate range are pinned to its edge and darkened, and the
// host is alerted once per chunk. The transform is set at run time with the
// JSON-RPC notification "update" on the filter entity and reaches the inputs
// through a double copy (DoubleCopy.h): an input takes it up at frame
// boundaries only, so no frame mixes two transforms.
#pragma once

#include "fltRaylume/CoordConverter.h"
#include "fltRaylume/CoordMath.h"
#include "fltRaylume/DoubleCopy.h"
#include "fltRaylume/RaylumeInput.h"
#include "fltRaylume/WideBlocks.h"

// The six parameters of "update"; the defaults are the identity.
struct TRANSFORM_PARAMS {
    bool mirrorX = false, mirrorY = false;
    double scalingX = 1.0, scalingY = 1.0;
    double translationX = 0.0, translationY = 0.0;
    double rotation = 0.0;  // degrees, counter-clockwise
};

// Reads a remote-call text. 1: an "update" with "params", stored in out
// (members not given take their defaults); 0: a call that changes nothing;
// -1: rejected (out unchanged). Thread: any.
// fault and call, when given, receive the reason of a -1 and the envelope.
int parseTransformUpdate(const char* text, int length, TRANSFORM_PARAMS* out, UPDATE_FAULT* fault = nullptr, RPC_NOTIFICATION* call = nullptr);
// Scale with mirroring, then rotate, then translate.
AFFINE_TRANSFORM_2x3 makeAffineTransform(const TRANSFORM_PARAMS& p);

// Converts count samples of the layout in place with t; true when one was
// clipped. Layouts without both X and Y are left alone. blocks: tables built
// for the layout (the vector path), or null for the sample loop alone.
bool transformSamples(const AFFINE_TRANSFORM_2x3& t, const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count,
                      const COORD_BLOCKS* blocks = nullptr);

class TransformFilterDriver : public RaylumeDriver {
public:
    TransformFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    FilterService* newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
    // "update" as above; 0 or -1, the reply is never called. Thread that
    // delivers remote calls; several may call at once.
    int rpcInvoke(IDD_ENV* env, const char* request, int length, IDD_REPLY_FUNC reply, void* context) override;
    // The current transform (reader side of the double copy). Any thread.
    void getTransform(AFFINE_TRANSFORM_2x3& out) { transform_.read(out); }
    // Takes up the current transform when it changed since seen (DoubleCopy::readChanged).
    void updateTransform(AFFINE_TRANSFORM_2x3& out, uint32_t& seen) { transform_.readChanged(out, seen); }

private:
    TRANSFORM_PARAMS params_;  // written only under the writer lock of transform_
    DoubleCopy<AFFINE_TRANSFORM_2x3> transform_;
};

RAYLUME_SERVICE(TransformFilterService, TransformFilterDriver);

class TransformFilterInput : public RaylumeInput {
public:
    TransformFilterInput(TransformFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);
    void updateConverter() override;
    void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount) override;

private:
    CoordConverter<AFFINE_TRANSFORM_2x3> converter_;  // its own copy of the transform
};
