// A small generator of ILDA show files (.ild) for the tests, written from
// the format's description and on purpose independent of the library's
// codec: 32-byte section headers, point records of formats 0, 1, 4 and 5,
// palette sections (format 2) and the end section. It also says, for each
// point, what a 2D player shows (colours after the palette, blanked points
// dark) so that tests can compare what reaches a device.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ildagen {

typedef std::vector<uint8_t> Bytes;

struct Pt {
    int16_t x, y, z;
    bool blanked;
    bool last;        // the last-point bit
    uint8_t index;    // indexed formats
    uint8_t r, g, b;  // true-colour formats
};

struct Shown {
    int16_t x, y;
    uint8_t r, g, b;
    bool operator==(const Shown& o) const { return x == o.x && y == o.y && r == o.r && g == o.g && b == o.b; }
};

inline void be16(Bytes& b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

inline void name8(Bytes& b, const std::string& s) {
    for (size_t i = 0; i < 8; i++) b.push_back(i < s.size() ? (uint8_t)s[i] : ' ');
}

inline Bytes header(uint8_t format, const std::string& name, const std::string& company, uint16_t records,
                    uint16_t number, uint16_t total, uint8_t projector) {
    Bytes b = {'I', 'L', 'D', 'A', 0, 0, 0, format};
    name8(b, name);
    name8(b, company);
    be16(b, records);
    be16(b, number);
    be16(b, total);
    b.push_back(projector);
    b.push_back(0);
    return b;
}

inline uint8_t status(const Pt& p) { return (uint8_t)((p.last ? 0x80 : 0) | (p.blanked ? 0x40 : 0)); }

// A frame section of the given format (0, 1, 4, 5); the last point gets the
// last-point bit unless lastBit is false.
inline Bytes frame(uint8_t format, std::vector<Pt> pts, uint8_t projector = 0, uint16_t number = 0,
                   const std::string& name = "frame", bool lastBit = true, uint16_t total = 1) {
    if (lastBit && !pts.empty()) pts.back().last = true;
    Bytes b = header(format, name, "tessara", (uint16_t)pts.size(), number, total, projector);
    for (const Pt& p : pts) {
        be16(b, (uint16_t)p.x);
        be16(b, (uint16_t)p.y);
        if (format == 0 || format == 4) be16(b, (uint16_t)p.z);
        b.push_back(status(p));
        if (format == 0 || format == 1) {
            b.push_back(p.index);
        } else {
            b.push_back(p.b);
            b.push_back(p.g);
            b.push_back(p.r);
        }
    }
    return b;
}

inline Bytes palette(const std::vector<std::array<uint8_t, 3>>& colours, uint16_t number = 0) {
    Bytes b = header(2, "palette", "tessara", (uint16_t)colours.size(), number, 0, 0);
    for (const auto& c : colours) b.insert(b.end(), c.begin(), c.end());
    return b;
}

inline Bytes endSection() { return header(0, "", "", 0, 0, 0, 0); }

inline Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The de facto 64-colour palette, from the format's table.
inline const uint8_t* defaultPaletteRGB() {
    static const uint8_t t[64 * 3] = {
        255, 0, 0, 255, 16, 0, 255, 32, 0, 255, 48, 0, 255, 64, 0, 255, 80, 0, 255, 96, 0, 255, 112, 0,
        255, 128, 0, 255, 144, 0, 255, 160, 0, 255, 176, 0, 255, 192, 0, 255, 208, 0, 255, 224, 0, 255, 240, 0,
        255, 255, 0, 224, 255, 0, 192, 255, 0, 160, 255, 0, 128, 255, 0, 96, 255, 0, 64, 255, 0, 32, 255, 0,
        0, 255, 0, 0, 255, 36, 0, 255, 73, 0, 255, 109, 0, 255, 146, 0, 255, 182, 0, 255, 219, 0, 255, 255,
        0, 227, 255, 0, 198, 255, 0, 170, 255, 0, 142, 255, 0, 113, 255, 0, 85, 255, 0, 56, 255, 0, 28, 255,
        0, 0, 255, 32, 0, 255, 64, 0, 255, 96, 0, 255, 128, 0, 255, 160, 0, 255, 192, 0, 255, 224, 0, 255,
        255, 0, 255, 255, 32, 255, 255, 64, 255, 255, 96, 255, 255, 128, 255, 255, 160, 255, 255, 192, 255,
        255, 224, 255, 255, 255, 255, 255, 224, 224, 255, 192, 192, 255, 160, 160, 255, 128, 128, 255, 96, 96,
        255, 64, 64, 255, 32, 32};
    return t;
}

// What a 2D player shows of a point; palette: entries of 3 bytes (null:
// the default palette of 64). Beyond the palette: dark.
inline Shown shown(uint8_t format, const Pt& p, const std::vector<std::array<uint8_t, 3>>* palette = nullptr) {
    Shown s{p.x, p.y, 0, 0, 0};
    if (p.blanked) return s;
    if (format == 4 || format == 5) {
        s.r = p.r, s.g = p.g, s.b = p.b;
    } else if (palette) {
        if (p.index < palette->size()) s.r = (*palette)[p.index][0], s.g = (*palette)[p.index][1], s.b = (*palette)[p.index][2];
    } else if (p.index < 64) {
        const uint8_t* c = defaultPaletteRGB() + 3 * p.index;
        s.r = c[0], s.g = c[1], s.b = c[2];
    }
    return s;
}

// n points of a figure that differs by seed: coordinates over the whole
// range, every eighth point blanked, colours and indexes varying.
inline std::vector<Pt> figure(unsigned n, unsigned seed) {
    std::vector<Pt> v;
    uint32_t s = seed * 2654435761u + 1;
    for (unsigned i = 0; i < n; i++) {
        s = s * 1103515245u + 12345u;
        Pt p{};
        p.x = (int16_t)(s >> 16);
        p.y = (int16_t)(s * 7u >> 12);
        p.z = (int16_t)(s >> 3);
        p.blanked = (i + seed) % 8 == 0;
        p.index = (uint8_t)(s >> 24);
        p.r = (uint8_t)(s >> 8), p.g = (uint8_t)(s >> 13), p.b = (uint8_t)(s >> 21);
        v.push_back(p);
    }
    return v;
}

}  // namespace ildagen
