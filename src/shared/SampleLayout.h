// Laser sample layouts: where the X, Y, shutter and colour fields lie in the
// samples of a channel, decoded from the channel's service configuration
// tags, and access to field values in left-aligned 32-bit form.
//
// Each 32-bit configuration word holds two 16-bit tags, big-endian, the
// first in the high half. Tag T: category T >> 12, subcategory (T >> 8) & 0xF,
// identifier (T >> 4) & 0xF, parameter T & 0xF.
#pragma once

#include <cstdint>

enum : unsigned {
    SAMPLE_MAX_COLOURS = 10,
    SAMPLE_MAX_SIZE = 510,  // 255 words of two one-byte tags
};

struct SAMPLE_FIELD {
    uint16_t offset;  // bytes from the start of the sample
    uint16_t width;   // bytes; 0: absent
};

struct SAMPLE_LAYOUT {
    uint16_t sampleSize;  // bytes
    uint16_t colourCount;
    SAMPLE_FIELD x;
    SAMPLE_FIELD y;
    uint16_t shutterOffset;
    uint16_t shutterPresent;  // 0 or 1; the field is one byte wide
    SAMPLE_FIELD colours[SAMPLE_MAX_COLOURS];
};

// Builds the layout from wordCount configuration words (4 x wordCount bytes
// in message byte order; words may be null when wordCount is 0). false when
// the tags cannot be decoded (unsupported category, an eleventh colour, a
// void tag that skips past the end); the layout is then incomplete and must
// not be used. Thread: any; reads only its arguments.
bool buildSampleLayout(const uint8_t* words, unsigned wordCount, SAMPLE_LAYOUT* layout);

// The field's first min(width, 4) bytes, the first in bits 31-24.
inline uint32_t readInt32At(const uint8_t* bytes, unsigned width) {
    switch (width) {
    case 0:
        return 0;
    case 1:
        return (uint32_t)bytes[0] << 24;
    case 2:
        return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16;
    case 3:
        return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8;
    default:
        return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    }
}

// Writes bits 31 down to 32 - 8 x min(width, 4) of value in the same order.
inline void writeInt32At(uint8_t* bytes, uint32_t value, unsigned width) {
    switch (width) {
    case 0:
        return;
    default:
        bytes[3] = (uint8_t)value;
        // fall through
    case 3:
        bytes[2] = (uint8_t)(value >> 8);
        // fall through
    case 2:
        bytes[1] = (uint8_t)(value >> 16);
        // fall through
    case 1:
        bytes[0] = (uint8_t)(value >> 24);
    }
}

// Darkens a sample: every colour field, all its bytes, to 0.
inline void darkenSample(const SAMPLE_LAYOUT& layout, uint8_t* sample) {
    for (unsigned i = 0; i < layout.colourCount; i++)
        for (unsigned k = 0; k < layout.colours[i].width; k++) sample[layout.colours[i].offset + k] = 0;
}

// Runs map(X, Y, &newX, &newY) -> clipped over the X/Y fields of count
// samples, writes the results back and darkens the clipped samples; true
// when one was clipped. XW and YW are the field widths when known at compile
// time (the common layouts), 0 to read them from the layout. The layout must
// have both fields.
template <unsigned XW, unsigned YW, typename Map>
inline bool mapCoordinates(const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count, Map map) {
    const unsigned size = layout.sampleSize;
    const unsigned xo = layout.x.offset, yo = layout.y.offset;
    const unsigned xw = XW ? XW : layout.x.width, yw = YW ? YW : layout.y.width;
    bool any = false;
    for (uint8_t* p = samples; count--; p += size) {
        uint32_t x, y;
        const bool clipped = map((int32_t)readInt32At(p + xo, xw), (int32_t)readInt32At(p + yo, yw), &x, &y);
        writeInt32At(p + xo, x, xw);
        writeInt32At(p + yo, y, yw);
        if (clipped) darkenSample(layout, p);
        any = any || clipped;
    }
    return any;
}
