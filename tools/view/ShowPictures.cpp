/*
 * Walks the messages of the first anchor once, decodes each into its channel and notes where every
 * kept chunk starts, so that a picture at some movie time needs only binary searches. loadShow has
 * to fill the channels before drawShowAt reads them, and the chunk search relies on the time order
 * that loadShow keeps.
 */
#include "ShowPictures.h"

#include <algorithm>

namespace beamview {

bool loadShow(idnfile::FileAccess& file, int64_t length, ShowChannel* channels, int64_t* durationUS,
              std::string* why, std::vector<std::string>* warnings) {
    idnfile::ErrorText err, warning;
    uint8_t head[idnfile::FILE_HEADER_SIZE] = {};
    // A file shorter than the header is read only as far as it goes and the rest of head stays
    // zero; a negative length reads nothing.
    size_t headLength = length < (int64_t)sizeof head ? (size_t)(length > 0 ? length : 0) : sizeof head;
    idnfile::FileHeader header;
    idnfile::AnchorRecord anchor;
    idnfile::MovieInfo movie;
    bool ok = file.read(0, head, headLength, &err) && idnfile::readFileHeader(head, length, &header, &err);
    if (ok && !header.firstAnchorFP) err.set("no anchor"), ok = false;
    ok = ok && idnfile::loadAnchor(file, header.firstAnchorFP, &anchor, &err) &&
         idnfile::loadMovie(file, anchor, &movie, &err, &warning);
    if (ok && !movie.present) err.set("%s", warning.text[0] ? warning.text : "the first anchor has no movie"), ok = false;
    if (!ok) return *why = err.text, false;
    std::vector<uint8_t> m(65536);
    std::vector<TimedPoint> decoded;
    *durationUS = 0;
    int64_t end = anchor.movieLastFP;
    for (int64_t fp = movie.firstChannelFP; fp <= end;) {
        if (!file.read(fp, m.data(), 4, &err)) break;
        idnfile::MessageHeader h = idnfile::readMessageHeader(m.data());
        // A size below 4 does not even cover the message header, and a size of 0 would keep the
        // loop at the same position forever.
        if (h.totalSize < 4) {
            err.set("message of size %u at %lld", h.totalSize, (long long)fp);
            break;
        }
        if (h.isChannelMessage() && h.totalSize >= 8) {
            if (!file.read(fp, m.data(), h.totalSize, &err)) break;
            uint32_t ts = (uint32_t)m[4] << 24 | (uint32_t)m[5] << 16 | (uint32_t)m[6] << 8 | m[7];
            // The signed 32-bit difference survives a wrap of the timestamp: from 0xFFFFFF00 to
            // 0x00000100 it gives 512.
            int64_t movieUS = (int32_t)(ts - movie.firstTimestamp);
            ShowChannel& c = channels[(h.contentID >> 8) & 0x3F];
            // Negative means not set yet. The first message fixes the offset that moves the
            // decoder's times to movie time below.
            if (c.offsetUS < 0) c.offsetUS = movieUS;
            decoded.clear();
            ChunkInfo info;
            std::string fault;
            if (!c.decoder.message(m.data(), h.totalSize, &decoded, &info, &fault))
                warnings->push_back("message at " + std::to_string(fp) + ": " + fault);
            // Points in time order: a message stamped before the last one
            // of its channel is not drawn.
            int64_t t = info.t + c.offsetUS;
            if (info.kind != ChunkInfo::NONE && (c.chunks.empty() || t >= c.chunks.back().t)) {
                // Recorded before the points are appended, so the size is the index of the chunk's
                // first point.
                c.chunks.push_back(ShowChannel::Chunk{info.kind, t, c.points.size()});
                for (TimedPoint& p : decoded) p.t += c.offsetUS;
                c.points.insert(c.points.end(), decoded.begin(), decoded.end());
            }
            if (movieUS > *durationUS) *durationUS = movieUS;
        }
        fp += h.totalSize;
    }
    // Channels keep what was decoded before the fault, although the result is false.
    if (err.text[0]) return *why = err.text, false;
    return true;
}

void drawShowAt(const ShowChannel& c, int64_t t, bool blanked, BeamRaster* raster) {
    raster->clear();
    // The last chunk that started at or before t.
    auto after = std::upper_bound(c.chunks.begin(), c.chunks.end(), t,
                                  [](int64_t v, const ShowChannel::Chunk& k) { return v < k.t; });
    // Nothing has started by t, so the picture stays cleared.
    if (after == c.chunks.begin()) return;
    const ShowChannel::Chunk& k = *(after - 1);
    if (k.kind != ChunkInfo::WAVE) {
        // Goes back over fragments to the chunk they continue. For a frame and two fragments, the
        // last of them current at t, all three are drawn as one picture.
        auto start = after - 1;
        while (start != c.chunks.begin() && start->kind == ChunkInfo::FRAGMENT) --start;
        size_t first = start->first, last = after == c.chunks.end() ? c.points.size() : after->first;
        if (last > first) raster->frame(&c.points[first], last - first, blanked);
        return;
    }
    // For t = 100000 the range runs from the first point at 66667 or later up to the last one at
    // 100000 or earlier.
    auto from = std::lower_bound(c.points.begin(), c.points.end(), t - kPersistenceUS,
                                 [](const TimedPoint& p, int64_t v) { return p.t < v; });
    auto to = std::upper_bound(c.points.begin(), c.points.end(), t,
                               [](int64_t v, const TimedPoint& p) { return v < p.t; });
    // One point more, from which the first segment inside the window starts.
    if (from != c.points.begin()) --from;
    // The beam's position at t is its last sample: the persistence ends there.
    if (to <= from) return;
    raster->persistence(&*from, (size_t)(to - from), (to - 1)->t, kPersistenceUS, blanked);
}

}  // namespace beamview
