// tessara render: pictures of a show file without any network, drawn as
// `tessara view` draws what it receives.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "shared/IDNFileFormat.h"
#include "view/BeamDecoder.h"
#include "view/BeamRaster.h"
#include "view/PngFile.h"
#include "commands.h"

using namespace beamview;

namespace {

const unsigned kCaption = 20;

class StdioFile : public idnfile::FileAccess {
public:
    explicit StdioFile(FILE* f) : f_(f) {
        if (fileSeek(f_, 0, SEEK_END) == 0) length_ = fileTell(f_);
    }
    int64_t fileLength() const override { return length_; }
    bool read(int64_t fp, void* bytes, size_t n, idnfile::ErrorText* err) override {
        if (fp < 0 || fileSeek(f_, fp, SEEK_SET) != 0) return err->set("fseek(%lld) failed", (long long)fp);
        if (fread(bytes, 1, n, f_) != n) return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
        return true;
    }

private:
    FILE* f_;
    int64_t length_ = -1;
};

// One channel of the show: its points in movie time and its chunks.
struct ShowChannel {
    ChannelDecoder decoder;
    std::vector<TimedPoint> points;
    struct Chunk {
        ChunkInfo::Kind kind;
        int64_t t;
        size_t first;
    };
    std::vector<Chunk> chunks;
    int64_t offsetUS = -1;  // movie time of the channel's first message
};

// The show's first anchor, every channel decoded. False with the fault.
bool loadShow(const std::string& path, ShowChannel* channels, int64_t* durationUS, std::string* why) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return *why = path + ": " + strerror(errno), false;
    StdioFile file(f);
    idnfile::ErrorText err, warning;
    uint8_t head[idnfile::FILE_HEADER_SIZE] = {};
    fileSeek(f, 0, SEEK_END);
    int64_t length = fileTell(f);
    fileSeek(f, 0, SEEK_SET);
    size_t got = fread(head, 1, sizeof head, f);
    idnfile::FileHeader header;
    idnfile::AnchorRecord anchor;
    idnfile::MovieInfo movie;
    bool ok = got > 0 && idnfile::readFileHeader(head, length, &header, &err) && header.firstAnchorFP &&
              idnfile::loadAnchor(file, header.firstAnchorFP, &anchor, &err) &&
              idnfile::loadMovie(file, anchor, &movie, &err, &warning);
    if (ok && !movie.present) err.set("%s", warning.text[0] ? warning.text : "the first anchor has no movie"), ok = false;
    if (!ok) {
        fclose(f);
        *why = path + ": " + (err.text[0] ? err.text : "no anchor");
        return false;
    }
    std::vector<uint8_t> m(65536);
    std::vector<TimedPoint> decoded;
    int64_t end = anchor.movieLastFP;
    *durationUS = 0;
    for (int64_t fp = movie.firstChannelFP; fp <= end;) {
        if (!file.read(fp, m.data(), 4, &err)) break;
        idnfile::MessageHeader h = idnfile::readMessageHeader(m.data());
        if (h.totalSize < 4) {
            err.set("message of size %u at %lld", h.totalSize, (long long)fp);
            break;
        }
        if (h.isChannelMessage() && h.totalSize >= 8) {
            if (!file.read(fp, m.data(), h.totalSize, &err)) break;
            uint32_t ts = (uint32_t)m[4] << 24 | (uint32_t)m[5] << 16 | (uint32_t)m[6] << 8 | m[7];
            int64_t movieUS = (int32_t)(ts - movie.firstTimestamp);
            ShowChannel& c = channels[(h.contentID >> 8) & 0x3F];
            if (c.offsetUS < 0) c.offsetUS = movieUS;
            decoded.clear();
            ChunkInfo info;
            std::string fault;
            if (!c.decoder.message(m.data(), h.totalSize, &decoded, &info, &fault))
                fprintf(stderr, "tessara render: message at %lld: %s\n", (long long)fp, fault.c_str());
            if (info.kind != ChunkInfo::NONE) {
                c.chunks.push_back(ShowChannel::Chunk{info.kind, info.t + c.offsetUS, c.points.size()});
                for (TimedPoint& p : decoded) p.t += c.offsetUS;
                c.points.insert(c.points.end(), decoded.begin(), decoded.end());
            }
            if (movieUS > *durationUS) *durationUS = movieUS;
        }
        fp += h.totalSize;
    }
    fclose(f);
    if (err.text[0]) return *why = path + ": " + err.text, false;
    return true;
}

// The channel as the projector shows it at movie time t.
void drawAt(const ShowChannel& c, int64_t t, bool blanked, BeamRaster* raster) {
    raster->clear();
    // The last chunk that started at or before t.
    auto after = std::upper_bound(c.chunks.begin(), c.chunks.end(), t,
                                  [](int64_t v, const ShowChannel::Chunk& k) { return v < k.t; });
    if (after == c.chunks.begin()) return;
    const ShowChannel::Chunk& k = *(after - 1);
    if (k.kind != ChunkInfo::WAVE) {
        auto start = after - 1;
        while (start != c.chunks.begin() && start->kind == ChunkInfo::FRAGMENT) --start;
        size_t first = start->first, last = after == c.chunks.end() ? c.points.size() : after->first;
        raster->frame(&c.points[first], last - first, blanked);
        return;
    }
    auto from = std::lower_bound(c.points.begin(), c.points.end(), t - kPersistenceUS,
                                 [](const TimedPoint& p, int64_t v) { return p.t < v; });
    auto to = std::upper_bound(c.points.begin(), c.points.end(), t,
                               [](int64_t v, const TimedPoint& p) { return v < p.t; });
    if (from != c.points.begin()) --from;
    // The beam's position at t is its last sample: the persistence ends there.
    if (to == from) return;
    raster->persistence(&*from, (size_t)(to - from), (to - 1)->t, kPersistenceUS, blanked);
}

}  // namespace

int cmdRender(int argc, char** argv) {
    std::string show, out;
    std::vector<double> times;
    unsigned columns = 0, rows = 0, size = 256;
    int channel = -1;
    bool blanked = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        char* end = nullptr;
        if (a == "--at" && more) {
            double v = strtod(argv[++i], &end);
            if (!*argv[i] || *end || !(v >= 0 && v < 1e7))
                return fprintf(stderr, "tessara render: --at needs seconds, not %s\n", argv[i]), 2;
            times.push_back(v);
        } else if (a == "--sheet" && more) {
            if (sscanf(argv[++i], "%ux%u", &columns, &rows) != 2 || !columns || !rows || columns * rows > 400)
                return fprintf(stderr, "tessara render: --sheet needs COLUMNSxROWS (at most 400 pictures)\n"), 2;
        } else if (a == "--size" && more) {
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 16 || v > 4096) return fprintf(stderr, "tessara render: --size 16-4096\n"), 2;
            size = (unsigned)v;
        } else if (a == "--channel" && more) {
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 63) return fprintf(stderr, "tessara render: --channel 0-63\n"), 2;
            channel = (int)v;
        } else if (a == "--blanked") {
            blanked = true;
        } else if (a == "-o" && more) {
            out = argv[++i];
        } else if (a[0] == '-' || !show.empty()) {
            return fprintf(stderr, "tessara render: bad argument %s (see tessara render --help)\n", a.c_str()), 2;
        } else {
            show = a;
        }
    }
    if (show.empty() || out.empty()) return fprintf(stderr, "tessara render needs SHOW and -o OUT.png (see --help)\n"), 2;
    if (!times.empty() && columns) return fprintf(stderr, "tessara render: --at or --sheet, not both\n"), 2;

    std::vector<ShowChannel> channels(64);
    int64_t durationUS = 0;
    std::string why;
    if (!loadShow(show, channels.data(), &durationUS, &why)) return fprintf(stderr, "tessara render: %s\n", why.c_str()), 1;
    if (channel < 0)
        for (int i = 0; i < 64 && channel < 0; i++)
            if (!channels[i].points.empty()) channel = i;
    if (channel < 0 || channels[channel].points.empty())
        return fprintf(stderr, "tessara render: %s: no laser samples%s\n", show.c_str(),
                       channel < 0 ? "" : (" on channel " + std::to_string(channel)).c_str()),
               1;
    if (times.empty()) {
        if (!columns) columns = 4, rows = 3;
        unsigned n = columns * rows;
        for (unsigned i = 0; i < n; i++) times.push_back(durationUS * (i + 0.5) / n / 1e6);
    } else {
        columns = (unsigned)times.size(), rows = 1;
    }
    Image sheet;
    sheet.resize(columns * size, rows * (size + kCaption));
    BeamRaster raster(size);
    for (size_t i = 0; i < times.size(); i++) {
        unsigned x = (unsigned)(i % columns) * size, y = (unsigned)(i / columns) * (size + kCaption);
        drawAt(channels[channel], (int64_t)(times[i] * 1e6 + 0.5), blanked, &raster);
        sheet.blit(raster.image(), x, y);
        char caption[32];
        snprintf(caption, sizeof caption, "%.3f s", times[i]);
        sheet.text(x + 4, y + size + 3, caption, 200, 200, 200, 2);
    }
    if (!writePng(out, sheet, &why)) return fprintf(stderr, "tessara render: %s\n", why.c_str()), 1;
    printf("render: %s: channel %d, %zu pictures of %s\n", out.c_str(), channel, times.size(), show.c_str());
    return 0;
}
