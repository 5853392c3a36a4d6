// An independent reader of IDN stream files for the tests, written from the
// file format's description and on purpose without the library's codec:
// the header, the anchor chain with its tracks, every message of each movie
// (beacons with their CRC checked), and the chained locator table. It
// reports what it finds and the first problem, and never trusts a field
// without checking it against the file's length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ShowFile.h"

namespace showfile {

inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint64_t rd64(const uint8_t* p) { return (uint64_t)rd32(p) << 32 | rd32(p + 4); }

// A copy of one whole message, header included. timestamp() means something only when channel() is
// true: a beacon has its repeated content ID and CRC in those bytes.
struct ParsedMessage {
    uint64_t fp;
    uint16_t contentID;
    Bytes bytes;
    bool channel() const { return (contentID & 0x8000) != 0; }
    uint32_t timestamp() const { return bytes.size() >= 8 ? rd32(bytes.data() + 4) : 0; }
};

// A movieFirst or locatorFP of 0 means that the part is absent. locator joins the entries of all
// chained messages, and locatorMessages tells how many messages they came from.
struct ParsedAnchor {
    uint64_t fp = 0;
    std::string name;
    uint64_t next = 0;
    uint32_t durationMS = 0;
    uint64_t movieFirst = 0, movieLast = 0, movieLength = 0, locatorFP = 0;
    std::vector<Track> tracks;  // in file order, zeroed entries included
    std::vector<ParsedMessage> movie;
    std::vector<uint64_t> locator;
    unsigned locatorMessages = 0;
    std::vector<ParsedMessage> channelMessages() const {
        std::vector<ParsedMessage> out;
        for (const ParsedMessage& m : movie)
            if (m.channel()) out.push_back(m);
        return out;
    }
};

// After an error, anchors still holds those finished before it. The anchor being read is missing,
// except when only its link to the next one was wrong, as that is checked last.
struct ParsedFile {
    std::string error;  // empty when the file parsed cleanly
    std::string title;
    uint64_t creationMS = 0;
    std::vector<ParsedAnchor> anchors;
};

inline bool readAll(const std::string& path, Bytes* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// Follows the file offsets as a reader would, stopping at the first problem. Each size is checked
// before the bytes it covers are read.
inline ParsedFile parse(const Bytes& f) {
    ParsedFile r;
    // Notes the reason in r and returns a copy, so the caller gets whatever was parsed up to that
    // point.
    auto fail = [&](const std::string& why) {
        r.error = why;
        return r;
    };
    if (f.size() < 128) return fail("short header");
    if (f[0] != 'I' || f[1] != 'D' || f[2] != 'N' || f[3] != ':') return fail("signature");
    if (f[64] != 0x1A || f[65] != 0x1A) return fail("delimiter");
    if (f[66] != 1 || f[67] != 1) return fail("format/version");
    for (size_t i = 4; i < 64 && f[i]; i++) r.title += (char)f[i];
    r.creationMS = rd64(&f[72]);
    // A zero here is valid and gives a clean result without anchors.
    uint64_t at = rd64(&f[96]);
    while (at) {
        if (at + 128 > f.size()) return fail("anchor beyond the end");
        ParsedAnchor a;
        a.fp = at;
        const uint8_t* p = &f[at];
        uint16_t size = rd16(p);
        if (rd16(p + 2) != 0x3880) return fail("anchor content ID");
        // The size must be 128 plus whole 64-byte tracks, all inside the file, so the track loop
        // below can't run past the end. 256 means two tracks.
        if (size < 128 || (size - 128) % 64 || at + size > f.size()) return fail("anchor size");
        for (size_t i = 4; i < 24 && p[i]; i++) a.name += (char)p[i];
        a.next = rd64(p + 24);
        a.durationMS = rd32(p + 48);
        a.movieFirst = rd64(p + 96);
        a.movieLast = rd64(p + 104);
        a.movieLength = rd64(p + 112);
        a.locatorFP = rd64(p + 120);
        for (unsigned t = 0; t < (size - 128u) / 64; t++) {
            const uint8_t* e = p + 128 + 64 * t;
            Track track{e[0], e[1], ""};
            for (size_t i = 4; i < 24 && e[i]; i++) track.name += (char)e[i];
            a.tracks.push_back(track);
        }
        if (a.movieFirst) {
            uint64_t m = a.movieFirst;
            // Steps from message to message by their own sizes and must land exactly on movieLast;
            // stepping over it is an error.
            for (;;) {
                if (m + 4 > f.size()) return fail("movie message beyond the end");
                uint16_t ms = rd16(&f[m]), cid = rd16(&f[m + 2]);
                // The minimum of 4 also guarantees progress: a size of 0 would keep the loop on
                // the same message.
                if (ms < 4 || m + ms > f.size()) return fail("movie message size");
                ParsedMessage msg{m, cid, Bytes(f.begin() + (long)m, f.begin() + (long)(m + ms))};
                if (cid == 0x3815 || cid == 0x3817) {
                    // The size test comes first because the CRC check reads 32 bytes from the
                    // start of the message.
                    if (ms != 32 || rd16(&f[m + 4]) != cid) return fail("beacon layout");
                    if (rd16(&f[m + 6]) != crcArc(&f[m + 8], 24)) return fail("beacon CRC");
                }
                a.movie.push_back(msg);
                if (m == a.movieLast) break;
                m += ms;
                if (m > a.movieLast) return fail("movie runs past movieLastFP");
            }
            // The length includes the last message. A 32-byte beacon at 256, a 40-byte message at
            // 288 and a closing beacon at 328 give 328 + 32 - 256 = 104.
            if (a.movieLast + rd16(&f[a.movieLast]) - a.movieFirst != a.movieLength) return fail("movie length");
        }
        for (uint64_t l = a.locatorFP; l;) {
            if (l + 16 > f.size()) return fail("locator beyond the end");
            uint16_t ls = rd16(&f[l]);
            if (rd16(&f[l + 2]) != 0x3884 || ls < 16 || (ls - 16) % 8 || l + ls > f.size()) return fail("locator");
            for (unsigned i = 0; i < (ls - 16u) / 8; i++) a.locator.push_back(rd64(&f[l + 16 + 8 * i]));
            a.locatorMessages++;
            uint64_t next = rd64(&f[l + 8]);
            // Links must point forward, so a damaged chain can't loop for ever.
            if (next && next <= l) return fail("locator chain");
            l = next;
        }
        r.anchors.push_back(a);
        // The same rule for anchors: each must lie after the one that links to it.
        if (a.next && a.next <= at) return fail("anchor chain");
        at = a.next;
    }
    return r;
}

// A file that can't be read is reported through error as well, so callers have one place to look.
inline ParsedFile parseFile(const std::string& path) {
    Bytes b;
    if (!readAll(path, &b)) {
        ParsedFile r;
        r.error = "cannot read " + path;
        return r;
    }
    return parse(b);
}

}  // namespace showfile
