// Big-endian access to packet and file fields through memcpy, so no buffer
// pointer is ever cast to a wider type.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t getBE16(const uint8_t* p) { return (uint16_t)((uint16_t)p[0] << 8 | p[1]); }
inline uint32_t getBE32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
inline uint64_t getBE64(const uint8_t* p) { return (uint64_t)getBE32(p) << 32 | getBE32(p + 4); }
inline void putBE16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void putBE32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline void putBE64(uint8_t* p, uint64_t v) {
    putBE32(p, (uint32_t)(v >> 32));
    putBE32(p + 4, (uint32_t)v);
}

// Little-endian counterparts, for the file formats that use them.
inline uint16_t getLE16(const uint8_t* p) { return (uint16_t)(p[0] | (uint16_t)p[1] << 8); }
inline uint32_t getLE32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void putLE16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void putLE32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
