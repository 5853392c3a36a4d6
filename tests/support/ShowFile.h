// A small generator of IDN stream files for the tests, written from the
// file format's description and on purpose independent of the library's
// codec: header, anchors with track tables, start and closing beacons,
// channel messages and chained locator messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace showfile {

typedef std::vector<uint8_t> Bytes;

// Stores the low 16 bits only, so a size above 65535 would wrap. As with be32 and be64, the buffer
// must already reach past the bytes written.
inline void be16(Bytes& b, size_t at, uint32_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
inline void be32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
inline void be64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = (uint8_t)(v >> (56 - 8 * i));
}
inline uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// One channel message: 8-byte header, for config messages the 4-byte
// configuration header (no service words), a 4-byte chunk header and the
// payload.
inline Bytes channelMessage(uint8_t channel, uint32_t timestamp, bool config, uint8_t flags, uint8_t serviceID,
                            const Bytes& payload, uint8_t chunkType = 0x01) {
    // The last 4 bytes are the chunk header and stay zero. A config message with a 24-byte payload
    // is 40 bytes long.
    Bytes m(8 + (config ? 4 : 0) + 4);
    uint16_t contentID = (uint16_t)(0x8000 | (config ? 0x4000 : 0) | ((channel & 0x3F) << 8) | chunkType);
    be16(m, 2, contentID);
    be32(m, 4, timestamp);
    if (config) {
        m[8] = 0;
        m[9] = flags;
        m[10] = serviceID;
        m[11] = 1;  // service mode
    }
    m.insert(m.end(), payload.begin(), payload.end());
    be16(m, 0, (uint32_t)m.size());
    return m;
}

struct Track {
    uint8_t serviceID;
    uint8_t serviceType;
    std::string name;
};

// Input to build(). Without messages the anchor gets no movie, beacons or locators, whatever the
// two switches say.
struct Anchor {
    std::string name;
    std::vector<Track> tracks;
    std::vector<Bytes> messages;  // channel messages, timestamps non-decreasing
    bool beacons = true;
    bool locators = true;
};

// Where things landed in the generated file.
struct Layout {
    // Offsets from the start of the file. messageFPs leaves the beacons out, while movieFirstFP
    // and movieLastFP point at them when there are any. movieLastFP is where the last message
    // starts, not where it ends. locatorTable is computed even with locators off; locatorFP is
    // then 0.
    struct AnchorAt {
        uint64_t anchorFP, movieFirstFP, movieLastFP, locatorFP;
        std::vector<uint64_t> messageFPs;
        std::vector<uint64_t> locatorTable;
    };
    // One entry per anchor, in input order. build() appends, so pass a fresh Layout for each file.
    std::vector<AnchorAt> anchors;
};

// CRC-16/ARC: reflected polynomial 0xA001, start value 0, no final inversion. The text "123456789"
// gives 0xBB3D.
inline uint16_t crcArc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++) crc = (uint16_t)((crc >> 1) ^ ((crc & 1) ? 0xA001 : 0));
    }
    return crc;
}

// A 32-byte message with its content ID repeated at byte 4. The CRC at byte 6 covers only the 24
// filler bytes from 8 on, so they must be filled before it is taken; the seed makes the two
// beacons differ.
inline Bytes beacon(uint16_t contentID, uint8_t seed) {
    Bytes b(32);
    be16(b, 0, 32);
    be16(b, 2, contentID);
    be16(b, 4, contentID);
    for (int i = 8; i < 32; i++) b[i] = (uint8_t)(seed * 31 + i * 17);
    be16(b, 6, crcArc(b.data() + 8, 24));
    return b;
}

// Appends each anchor with its movie fields still zero, then the movie and the locators, and
// patches the anchor once their positions are known.
inline Bytes build(const std::string& title, const std::vector<Anchor>& anchors, Layout* layout = nullptr,
                   uint64_t creationMS = 1765791600000ull) {
    Bytes f(128, 0);
    f[0] = 'I', f[1] = 'D', f[2] = 'N', f[3] = ':';
    // At most 60 bytes, so the title ends before the delimiters at 64.
    for (size_t i = 0; i < title.size() && i < 60; i++) f[4 + i] = (uint8_t)title[i];
    f[64] = f[65] = 0x1A;
    f[66] = 1, f[67] = 1;
    be64(f, 72, creationMS);
    Layout local;
    if (!layout) layout = &local;
    // Starts at the header's field and then moves to byte 24 of each anchor. The last anchor's
    // field is never filled, and its 0 ends the chain.
    size_t previousNext = 96;  // where the FP of the next anchor goes
    for (const Anchor& a : anchors) {
        Layout::AnchorAt at{};
        at.anchorFP = f.size();
        be64(f, previousNext, at.anchorFP);
        // The size field has 16 bits, which leaves room for up to 1021 tracks.
        Bytes am(128 + 64 * a.tracks.size(), 0);
        be16(am, 0, (uint32_t)am.size());
        be16(am, 2, 0x3880);
        for (size_t i = 0; i < a.name.size() && i < 20; i++) am[4 + i] = (uint8_t)a.name[i];
        for (size_t t = 0; t < a.tracks.size(); t++) {
            size_t o = 128 + 64 * t;
            am[o] = a.tracks[t].serviceID;
            am[o + 1] = a.tracks[t].serviceType;
            for (size_t i = 0; i < a.tracks[t].name.size() && i < 20; i++) am[o + 4 + i] = (uint8_t)a.tracks[t].name[i];
        }
        f.insert(f.end(), am.begin(), am.end());
        previousNext = at.anchorFP + 24;
        if (a.messages.empty()) {
            layout->anchors.push_back(at);
            continue;
        }
        at.movieFirstFP = f.size();
        if (a.beacons) {
            Bytes b = beacon(0x3815, 1);
            f.insert(f.end(), b.begin(), b.end());
        }
        for (const Bytes& m : a.messages) {
            at.messageFPs.push_back(f.size());
            at.movieLastFP = f.size();
            f.insert(f.end(), m.begin(), m.end());
        }
        if (a.beacons) {
            at.movieLastFP = f.size();
            Bytes b = beacon(0x3817, 2);
            f.insert(f.end(), b.begin(), b.end());
        }
        uint64_t movieEnd = f.size();
        uint32_t first = rd32(a.messages.front().data() + 4), last = rd32(a.messages.back().data() + 4);
        // Unsigned subtraction keeps the span right when timestamps wrap: from 0xFFFFFF00 to 0x100
        // is 512 us.
        uint32_t span = last - first;
        // Entry k: the last message at or before second k.
        for (uint64_t k = 0; k <= span / 1000000u; k++) {
            size_t idx = 0;
            for (size_t i = 0; i < a.messages.size(); i++)
                if (rd32(a.messages[i].data() + 4) - first <= k * 1000000u) idx = i;
            at.locatorTable.push_back(at.messageFPs[idx]);
        }
        // Rounded up to whole milliseconds and at least 1, so a movie with a single message still
        // has a duration.
        uint32_t duration = (span + 999) / 1000;
        if (duration < 1) duration = 1;
        // Copied out of the file, not built anew, so that the name and other fields already
        // written survive the copy back.
        Bytes tail(f.begin() + at.anchorFP, f.begin() + at.anchorFP + 128);
        be32(tail, 48, duration);
        be64(tail, 96, at.movieFirstFP);
        be64(tail, 104, at.movieLastFP);
        be64(tail, 112, movieEnd - at.movieFirstFP);
        if (a.locators) {
            at.locatorFP = f.size();
            be64(tail, 120, at.locatorFP);
            size_t done = 0;
            while (done < at.locatorTable.size()) {
                // 8189 entries make 16 + 8 * 8189 = 65528 bytes, the most a 16-bit size can hold;
                // one more would need 65536.
                size_t n = std::min<size_t>(8189, at.locatorTable.size() - done);
                Bytes l(16 + 8 * n, 0);
                be16(l, 0, (uint32_t)l.size());
                be16(l, 2, 0x3884);
                for (size_t i = 0; i < n; i++) be64(l, 16 + 8 * i, at.locatorTable[done + i]);
                uint64_t here = f.size();
                done += n;
                // Only a message with a successor gets a link; the 0 left in the last one ends the
                // chain.
                if (done < at.locatorTable.size()) be64(l, 8, here + l.size());
                f.insert(f.end(), l.begin(), l.end());
            }
        }
        std::copy(tail.begin(), tail.end(), f.begin() + at.anchorFP);
        layout->anchors.push_back(at);
    }
    return f;
}

inline bool writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose() runs even after a short write, and its result counts because buffered bytes may
    // only reach the disk then.
    return fclose(f) == 0 && ok;
}

// A laser stream on one channel: a message every periodUS from 0 to
// durationUS, each a routing message for serviceID with a payload that
// numbers it; the last one closes the channel when closeAtEnd.
inline std::vector<Bytes> laserStream(uint8_t channel, uint8_t serviceID, uint32_t periodUS, uint32_t durationUS,
                                      bool closeAtEnd = true, uint32_t firstTimestamp = 0x10000000u,
                                      size_t payloadSize = 24) {
    std::vector<Bytes> out;
    // periodUS must not be 0, or the loop never ends. A period of 400000 over 1000000 gives
    // messages at 0, 400000 and 800000, and the last of these carries the close flag.
    for (uint32_t t = 0, n = 0; t <= durationUS; t += periodUS, n++) {
        Bytes payload(payloadSize);
        // The number takes 4 bytes, so payloadSize must be at least 4.
        be32(payload, 0, n);
        for (size_t i = 4; i < payload.size(); i++) payload[i] = (uint8_t)(n + i);
        bool last = t + periodUS > durationUS;
        out.push_back(channelMessage(channel, firstTimestamp + t, true, (uint8_t)(0x01 | (last && closeAtEnd ? 0x02 : 0)),
                                     serviceID, payload));
    }
    return out;
}

}  // namespace showfile
