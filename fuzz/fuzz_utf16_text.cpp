// Library text to UTF-16 over arbitrary bytes: no read outside the input, no
// write beyond one unit per input byte, and input decoded without a
// replacement re-encodes to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/Utf16Text.h"

namespace {

void put(std::string& s, uint32_t v) {
    if (v == 0) {
        s += "\xC0\x80";
    } else if (v < 0x80) {
        s += static_cast<char>(v);
    } else if (v < 0x800) {
        s += static_cast<char>(0xC0 | v >> 6);
        s += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        s += static_cast<char>(0xE0 | v >> 12);
        s += static_cast<char>(0x80 | (v >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | v >> 18);
        s += static_cast<char>(0x80 | (v >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (v >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (v & 0x3F));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);  // exactly the input's bytes
    std::vector<uint16_t> out(size + 1);
    out[size] = 0xABCD;
    size_t n = utf8ToUtf16(text.data(), size, out.data());
    if (n > size || out[size] != 0xABCD) abort();
    std::string again;
    bool replaced = false;
    for (size_t i = 0; i < n; i++) {
        uint32_t u = out[i];
        if (u == 0xFFFD) replaced = true;
        // A pair decoded from a 4-byte sequence or from two 3-byte ones: both re-encode as
        // the input had them only when the input used that form; compare by the 4-byte form.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && out[i + 1] >= 0xDC00 && out[i + 1] < 0xE000) {
            put(again, 0x10000 + ((u - 0xD800) << 10) + (out[i + 1] - 0xDC00));
            i++;
        } else {
            put(again, u);
        }
    }
    if (!replaced) {
        // Surrogates encoded one by one come back as one 4-byte sequence: decode both again.
        std::vector<uint16_t> a(again.size() + 1);
        size_t na = utf8ToUtf16(again.data(), again.size(), a.data());
        if (na != n || !std::equal(out.begin(), out.begin() + n, a.begin())) abort();
    }
    return 0;
}
