#include "showfile.h"

#include "platform/fileio.h"

namespace cli {

namespace {

class StdioAccess : public idnfile::FileAccess {
public:
    explicit StdioAccess(FILE* f) : f_(f) {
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

}  // namespace

// Walks the file with the codec. false with the cause in err.
bool inspect(FILE* f, idnfile::FileHeader* header, std::vector<AnchorInfo>* anchors, idnfile::ErrorText* err) {
    StdioAccess file(f);
    if (fileSeek(f, 0, SEEK_END) != 0) return err->set("cannot seek");
    int64_t length = fileTell(f);
    uint8_t head[idnfile::FILE_HEADER_SIZE] = {};
    size_t n = length < (int64_t)sizeof head ? (size_t)length : sizeof head;
    if (!file.read(0, head, n, err) || !idnfile::readFileHeader(head, length, header, err)) return false;
    for (int64_t fp = header->firstAnchorFP; fp != 0;) {
        AnchorInfo a;
        idnfile::ErrorText warning;
        idnfile::MovieInfo movie;
        if (!idnfile::loadAnchor(file, fp, &a.record, err)) return false;
        for (unsigned i = 0; i < a.record.trackCount; i++) {
            idnfile::TrackEntry t;
            if (!idnfile::loadTrack(file, fp, i, &t, err)) return false;
            if (t.serviceID) a.tracks.push_back(t);
        }
        if (!idnfile::loadMovie(file, a.record, &movie, err, &warning)) return false;
        if (movie.present) {
            std::vector<int64_t> table(movie.locatorCount);
            if (movie.locatorCount && !idnfile::loadLocatorTable(file, a.record, movie, table.data(), err)) return false;
            a.locators = movie.locatorCount;
            for (int64_t at = movie.firstChannelFP; at <= a.record.movieLastFP;) {
                uint8_t b[4];
                if (!file.read(at, b, sizeof b, err)) return false;
                idnfile::MessageHeader h = idnfile::readMessageHeader(b);
                if (h.totalSize < idnfile::MESSAGE_HEADER_SIZE)
                    return err->set("Invalid message size, messageFP=%lld, size=%u", (long long)at, h.totalSize);
                if (h.isChannelMessage()) a.messages++;
                at += h.totalSize;
            }
        }
        fp = a.record.nextFP;
        anchors->push_back(a);
    }
    return true;
}

bool inspectIDN(const std::string& path, idnfile::FileHeader* header, std::vector<AnchorInfo>* anchors,
                std::string* why) {
    FILE* f = fileOpen(path.c_str(), "rb");
    if (!f) return *why = path + ": cannot open the file", false;
    idnfile::ErrorText err;
    bool ok = inspect(f, header, anchors, &err);
    fclose(f);
    if (!ok) *why = err.text;
    return ok;
}

bool inspectWAV(const std::string& path, wavfile::Image* image, std::string* why) {
    FILE* f = fileOpen(path.c_str(), "rb");
    if (!f) return *why = path + ": cannot open the file", false;
    std::vector<uint8_t> head(65536);
    size_t n = fread(head.data(), 1, head.size(), f);
    int64_t length = 0;
    if (fileSeek(f, 0, SEEK_END) == 0) length = fileTell(f);
    fclose(f);
    wavfile::MemoryStream stream(head.data(), n);
    wavfile::ErrorText err;
    if (!wavfile::parse(stream, path.c_str(), image, &err)) return *why = err.text, false;
    if ((int64_t)image->dataSize > length - image->dataFP) {
        uint32_t held = (uint32_t)(length - image->dataFP);
        image->dataSize = held - held % image->blockAlign;  // the reader plays what is there
    }
    return true;
}

}  // namespace cli
