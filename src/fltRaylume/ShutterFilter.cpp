/*
 * Sets the shutter bit by ORing a precomputed mask over whole periods of samples, then finishing
 * one by one. convertChunk rebuilds the input's mask when the layout's sample size or shutter
 * offset no longer matches it, and openShutters uses the plain loop alone when the mask does not
 * fit.
 */
#include "fltRaylume/ShutterFilter.h"

#include <cstring>

#include "fltRaylume/WideBlocks.h"
#include "platform/memsan.h"

void buildShutterMask(const SAMPLE_LAYOUT& layout, SHUTTER_MASK* mask) {
    // Set even when no mask can be built, so that samples over 32 bytes do not cause a new attempt
    // at each chunk.
    mask->sampleSize = layout.sampleSize;
    mask->offset = layout.shutterOffset;
    mask->length = 0;
    const unsigned size = layout.sampleSize;
    if (!layout.shutterPresent || size == 0 || size > 32) return;
    // For 12-byte samples 64 and 128 leave a remainder and 192 does not; 31-byte samples need 1984
    // of the 2048 mask bytes.
    unsigned length = 64;
    while (length % size) length += 64;
    mask->length = (uint16_t)length;
    memset(mask->bytes, 0, length);
    for (unsigned at = layout.shutterOffset; at < length; at += size) mask->bytes[at] = 0x01;
}

void openShutters(const SAMPLE_LAYOUT& layout, const SHUTTER_MASK* mask, uint8_t* samples, unsigned count) {
    if (!layout.shutterPresent) return;
    const unsigned size = layout.sampleSize;
    if (mask && mask->length && mask->sampleSize == size && mask->offset == layout.shutterOffset) {
        // Whole mask periods with the mask; the samples after the last one
        // one by one.
        const unsigned perPeriod = mask->length / size, periods = count / perPeriod;
        // With 100 samples of 12 bytes, a period holds 16, so 6 periods cover 96 and the loop
        // below does 4.
        orPeriods(samples, mask->bytes, mask->length, periods);
        samples += (size_t)periods * mask->length;
        count -= periods * perPeriod;
    }
    for (uint8_t* p = samples + layout.shutterOffset; count--; p += size) *p |= 0x01;
}

RAYLUME_DRIVER_IMPL(ShutterFilterDriver, ShutterFilterService)

RAYLUME_SERVICE_IMPL(ShutterFilterService, ShutterFilterInput)

ShutterFilterInput::ShutterFilterInput(ShutterFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : RaylumeInput(service, clockDomain, "ShutterFilterInput") {
    // Matches no layout that convertChunk lets through, so the first chunk builds the mask.
    mask_.sampleSize = 0;
    mask_.offset = 0;
    mask_.length = 0;
}

void ShutterFilterInput::convertChunk(IDD_ENV*, uint8_t* samples, unsigned byteCount) {
    if (!layout_.sampleSize || !layout_.shutterPresent) return;
    if (mask_.sampleSize != layout_.sampleSize || mask_.offset != layout_.shutterOffset) buildShutterMask(layout_, &mask_);
    openShutters(layout_, &mask_, samples, byteCount / layout_.sampleSize);
}
