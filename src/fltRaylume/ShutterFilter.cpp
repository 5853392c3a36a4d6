#include "fltRaylume/ShutterFilter.h"

#include <cstring>

#include "platform/memsan.h"

void buildShutterMask(const SAMPLE_LAYOUT& layout, SHUTTER_MASK* mask) {
    mask->sampleSize = layout.sampleSize;
    mask->offset = layout.shutterOffset;
    mask->length = 0;
    if (!layout.shutterPresent || layout.sampleSize == 0 || layout.sampleSize > 32) return;
    mask->length = (uint16_t)(16 * layout.sampleSize);
    memset(mask->bytes, 0, mask->length);
    for (unsigned i = 0; i < 16; i++) mask->bytes[i * layout.sampleSize + layout.shutterOffset] = 0x01;
}

namespace {

// ORs n bytes of mask into p, n a multiple of 16, in 16-byte blocks that the
// compiler turns into vector operations.
inline void orBlocks(uint8_t* __restrict p, const uint8_t* __restrict mask, unsigned n) {
    for (unsigned j = 0; j < n; j += 16)
        for (unsigned k = 0; k < 16; k++) p[j + k] |= mask[j + k];
}

}  // namespace

void openShutters(const SAMPLE_LAYOUT& layout, const SHUTTER_MASK* mask, uint8_t* samples, unsigned count) {
    if (!layout.shutterPresent) return;
    const unsigned size = layout.sampleSize;
    if (mask && mask->length && mask->sampleSize == size && mask->offset == layout.shutterOffset) {
        // Runs of 16 samples with the mask; the samples after the last run
        // one by one.
        const unsigned runs = count / 16;
        for (unsigned r = 0; r < runs; r++) orBlocks(samples + r * mask->length, mask->bytes, mask->length);
        samples += runs * mask->length;
        count -= runs * 16;
    }
    for (uint8_t* p = samples + layout.shutterOffset; count--; p += size) *p |= 0x01;
}

ShutterFilterDriver::ShutterFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup) : RaylumeDriver(patch, setup) {
    logIdent_.setString("ShutterFilterDriver<%s>", drvtree::identName(setup));
}

FilterService* ShutterFilterDriver::newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    if (!checkServiceStyle(env, setup)) return nullptr;
    return MEM_NEW(ShutterFilterService, "ShutterFilterService", this, patch, setup);
}

ShutterFilterService::ShutterFilterService(ShutterFilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : RaylumeService(driver, patch, setup) {
    logIdent_.setString("ShutterFilterService<%s>", drvtree::identName(setup));
}

FilterInput* ShutterFilterService::newInput(IDD_ENV*, IDD_CLOCK_DOMAIN* clockDomain) {
    return MEM_NEW(ShutterFilterInput, "ShutterFilterInput", this, clockDomain);
}

ShutterFilterInput::ShutterFilterInput(ShutterFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : RaylumeInput(service, clockDomain) {
    logIdent_.setString("ShutterFilterInput<%s>", service->parameterMap().getLabel());
    mask_.sampleSize = 0;
    mask_.offset = 0;
    mask_.length = 0;
}

void ShutterFilterInput::convertChunk(IDD_ENV*, uint8_t* samples, unsigned byteCount) {
    if (!layout_.sampleSize || !layout_.shutterPresent) return;
    if (mask_.sampleSize != layout_.sampleSize || mask_.offset != layout_.shutterOffset) buildShutterMask(layout_, &mask_);
    openShutters(layout_, &mask_, samples, byteCount / layout_.sampleSize);
}
