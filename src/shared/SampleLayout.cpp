#include "shared/SampleLayout.h"

#include <cstring>

#include "platform/byteorder.h"

bool buildSampleLayout(const uint8_t* words, unsigned wordCount, SAMPLE_LAYOUT* layout) {
    memset(layout, 0, sizeof *layout);
    if (!words || wordCount == 0) return true;
    const unsigned tags = 2 * wordCount;
    unsigned offset = 0;
    SAMPLE_FIELD* last = nullptr;  // the field that precision tags widen
    for (unsigned i = 0; i < tags;) {
        const unsigned tag = getBE16(words + 2 * i);
        const unsigned category = tag >> 12, sub = (tag >> 8) & 0xF, ident = (tag >> 4) & 0xF, param = tag & 0xF;
        if (category == 0) {
            i += 1 + param;
            if (i > tags) return false;
            last = nullptr;
            continue;
        }
        i++;
        if (category == 1) {
            last = nullptr;
            continue;
        }
        if (category != 4 && category != 5) return false;
        if (category == 4 && sub == 0 && ident == 1) {
            // Precision: one more byte for the field it follows.
            if (last) last->width++;
        } else if (category == 4 && sub == 1 && ident == 0) {
            if (!layout->shutterPresent) {
                layout->shutterPresent = 1;
                layout->shutterOffset = (uint16_t)offset;
            }
            last = nullptr;
        } else if (tag == 0x4200 || tag == 0x4210) {
            SAMPLE_FIELD& f = tag == 0x4200 ? layout->x : layout->y;
            if (f.width == 0) {
                f.offset = (uint16_t)offset;
                f.width = 1;
                last = &f;
            } else {
                last = nullptr;
            }
        } else if (category == 5 && (sub <= 3 || (sub == 12 && ident == 1))) {
            if (layout->colourCount == SAMPLE_MAX_COLOURS) return false;
            SAMPLE_FIELD& f = layout->colours[layout->colourCount++];
            f.offset = (uint16_t)offset;
            f.width = 1;
            last = &f;
        } else {
            last = nullptr;
        }
        offset++;
    }
    layout->sampleSize = (uint16_t)offset;
    return true;
}
