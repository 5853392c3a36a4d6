/*
 * Turns the active channels into one JSON text. One pass over the channels fills two strings:
 * counters go straight into the result, while chunks collect in a second string that is appended
 * after the channel list is closed. The device is only read here; each chunk's indexes must still
 * fit its channel's history, so this has to run before that history is trimmed.
 */
#include "PageEvent.h"

#include <cstdio>

#include "ViewDevice.h"

namespace beamview {

namespace {

void base64(const uint8_t* p, size_t n, std::string* out) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        out->push_back(k[v >> 18]), out->push_back(k[(v >> 12) & 63]);
        out->push_back(k[(v >> 6) & 63]), out->push_back(k[v & 63]);
    }
    // One byte left over gives two characters and "==", two bytes give three characters and one
    // "=".
    if (i < n) {
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0);
        out->push_back(k[v >> 18]), out->push_back(k[(v >> 12) & 63]);
        out->push_back(i + 1 < n ? k[(v >> 6) & 63] : '='), out->push_back('=');
    }
}

int16_t coordinate(float v) {
    // 1.0 becomes 32767 and 0.5 becomes 16383, the fraction being cut off; values outside -1 to 1
    // are clamped so that the cast stays in range.
    float s = v * 32767.0f;
    return (int16_t)(s > 32767 ? 32767 : s < -32767 ? -32767 : s);
}

}  // namespace

std::string pageEvent(const ViewDevice& device) {
    std::string s = "{\"name\":\"";
    for (char c : device.settings().name)
        if (c != '"' && c != '\\' && (unsigned char)c >= 0x20) s += c;
    s += "\",\"channels\":[";
    std::string chunks;
    std::vector<uint8_t> packed;
    bool firstChannel = true;
    for (const BeamChannel& c : device.channels) {
        if (!c.active) continue;
        char b[256];
        snprintf(b, sizeof b,
                 "%s{\"id\":%u,\"service\":%u,\"mode\":%u,\"pointsPerSecond\":%.0f,\"framesPerSecond\":%.1f,"
                 "\"messages\":%llu,\"late\":%llu,\"lost\":%llu,\"t\":%lld}",
                 firstChannel ? "" : ",", c.id, c.service, c.frames ? 2 : 1, c.pointsPerSecond,
                 c.framesPerSecond, (unsigned long long)c.messages, (unsigned long long)c.late,
                 (unsigned long long)c.lost, (long long)c.latestUS);
        s += b;
        firstChannel = false;
        for (const BeamChannel::Chunk& k : c.unsent) {
            packed.resize(k.count * 7);
            for (size_t i = 0; i < k.count; i++) {
                const BeamPoint& p = c.history[k.first + i].p;
                uint8_t* q = &packed[i * 7];
                int16_t x = coordinate(p.x), y = coordinate(p.y);
                // Shifted as unsigned, so that a negative value gives its two's complement bytes:
                // -2 is sent as FF FE.
                q[0] = (uint8_t)((uint16_t)x >> 8), q[1] = (uint8_t)x;
                q[2] = (uint8_t)((uint16_t)y >> 8), q[3] = (uint8_t)y;
                q[4] = p.r, q[5] = p.g, q[6] = p.b;
            }
            // The comma depends on the collected text, not on the channel, because the chunks of
            // all channels share one array.
            snprintf(b, sizeof b, "%s{\"c\":%u,\"k\":\"%c\",\"t\":%lld,\"d\":%u,\"p\":\"", chunks.empty() ? "" : ",",
                     c.id, k.kind == ChunkInfo::WAVE ? 'w' : k.kind == ChunkInfo::FRAME ? 'f' : 'r', (long long)k.t,
                     k.durationUS);
            chunks += b;
            base64(packed.data(), packed.size(), &chunks);
            chunks += "\"}";
        }
    }
    s += "],\"chunks\":[" + chunks + "]}";
    return s;
}

}  // namespace beamview
