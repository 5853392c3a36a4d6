/*
 * Decodes UTF-8 in one forward pass: the lead byte sets the sequence length and the least value
 * that length may carry, continuation bytes add six bits each, and the result is range-checked
 * before it is written. No terminator is appended.
 */
#include "host/Utf16Text.h"

namespace {

const uint16_t kReplacement = 0xFFFD;

bool continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t utf8ToUtf16(const char* text, size_t count, uint16_t* out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0, n = 0;
    while (i < count) {
        uint8_t c = p[i];
        if (c < 0x80) {
            out[n++] = c;
            i++;
            continue;
        }
        unsigned need;
        uint32_t value, least;
        // C0 and C1 are let in here so that C0 80 can reach the check below; C1 81 gives 0x41,
        // under 0x80, and is replaced there.
        if (c >= 0xC0 && c < 0xE0) {
            need = 1;
            value = c & 0x1Fu;
            least = 0x80;
        } else if (c >= 0xE0 && c < 0xF0) {
            need = 2;
            value = c & 0x0Fu;
            least = 0x800;
        } else if (c >= 0xF0 && c < 0xF5) {
            need = 3;
            value = c & 0x07u;
            least = 0x10000;
        } else {
            out[n++] = kReplacement;  // stray continuation byte or a lead byte no sequence has
            i++;
            continue;
        }
        unsigned got = 0;
        // The byte that ends the run is not consumed: E2 82 41 yields U+FFFD, then 41 decodes as
        // A.
        while (got < need && i + 1 + got < count && continuation(p[i + 1 + got])) {
            value = value << 6 | (p[i + 1 + got] & 0x3Fu);
            got++;
        }
        if (got < need) {
            out[n++] = kReplacement;  // truncated: the bytes read so far are replaced once
            i += 1 + got;
            continue;
        }
        i += 1 + need;
        bool nul = need == 1 && value == 0;  // modified UTF-8's two-byte zero
        if ((value < least && !nul) || value > 0x10FFFF) {
            out[n++] = kReplacement;
        } else if (value >= 0x10000) {
            // U+1F600 leaves 0xF600, giving D83D and DE00.
            value -= 0x10000;
            out[n++] = static_cast<uint16_t>(0xD800 + (value >> 10));
            out[n++] = static_cast<uint16_t>(0xDC00 + (value & 0x3FF));
        } else {
            out[n++] = static_cast<uint16_t>(value);  // surrogates pass as the units they encode
        }
    }
    return n;
}
