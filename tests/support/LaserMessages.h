// Laser graphics channel messages for the filter tests, built byte by byte
// from the IDN-Stream layout: channel message header, optional channel
// configuration with its tags, sample chunk header, samples.
#pragma once

#include <cstdint>
#include <vector>

namespace laser {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<uint16_t> Tags;

// X and Y 16 bits, red, green, blue 8 bits: 7-byte samples.
inline Tags xy16rgb8() { return {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000}; }
// X and Y 16 bits, a shutter byte, red, green, blue 16 bits: 11-byte samples.
inline Tags xy16shutterRgb16() {
    return {0x4200, 0x4010, 0x4210, 0x4010, 0x4100, 0x527E, 0x4010, 0x5214, 0x4010, 0x51CC, 0x4010, 0x0000};
}

inline void put16(Bytes& b, unsigned at, unsigned v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
inline unsigned get16(const uint8_t* p) { return (unsigned)p[0] << 8 | p[1]; }

// One channel message. With tags (even count), a configuration header with
// flags, service ID and mode. A chunk header precedes the samples unless the
// chunk type is a sequel fragment (0xC0).
inline Bytes message(uint8_t channel, uint32_t timestamp, uint8_t chunkType, const Tags* tags, uint8_t flags,
                     uint8_t serviceID, uint8_t mode, const Bytes& samples) {
    Bytes m(8);
    unsigned contentID = 0x8000 | (tags ? 0x4000 : 0) | (channel & 0x3F) << 8 | chunkType;
    put16(m, 2, contentID);
    m[4] = (uint8_t)(timestamp >> 24), m[5] = (uint8_t)(timestamp >> 16);
    m[6] = (uint8_t)(timestamp >> 8), m[7] = (uint8_t)timestamp;
    if (tags) {
        m.push_back((uint8_t)(tags->size() / 2));
        m.push_back(flags);
        m.push_back(serviceID);
        m.push_back(mode);
        for (uint16_t t : *tags) {
            m.push_back((uint8_t)(t >> 8));
            m.push_back((uint8_t)t);
        }
    }
    if (chunkType < 0xC0 && chunkType != 0) {
        // Frame chunks: flags 0, duration 10 ms; wave chunks: flags 0, duration 1 ms.
        Bytes head = chunkType == 0x01 ? Bytes{0x00, 0x00, 0x03, 0xE8} : Bytes{0x00, 0x00, 0x27, 0x10};
        m.insert(m.end(), head.begin(), head.end());
    }
    m.insert(m.end(), samples.begin(), samples.end());
    put16(m, 0, (unsigned)m.size());
    return m;
}

// The samples of a received message (after the configuration and the chunk
// header); empty for a message too short to hold them.
inline Bytes samplesOf(const Bytes& m) {
    if (m.size() < 8) return Bytes();
    unsigned contentID = get16(m.data() + 2);
    unsigned chunkType = contentID & 0xFF;
    size_t at = 8;
    if ((contentID & 0x4000) && chunkType < 0xC0) {
        if (m.size() < 12) return Bytes();
        at = 12 + 4u * m[8];
    }
    if (chunkType < 0xC0 && chunkType != 0) at += 4;
    return at <= m.size() ? Bytes(m.begin() + (long)at, m.end()) : Bytes();
}

}  // namespace laser
