// tessara render's reading of a show file on arbitrary bytes: the first
// anchor's movie decoded channel by channel, then pictures at a few times
// of every channel that gave points.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "view/ShowPictures.h"

namespace {

class MemoryFile : public idnfile::FileAccess {
public:
    MemoryFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool read(int64_t fp, void* bytes, size_t n, idnfile::ErrorText* err) override {
        if (fp < 0 || (uint64_t)fp > size_ || n > size_ - (size_t)fp) return err->set("read(%lld, %u) past the end", (long long)fp, (unsigned)n);
        memcpy(bytes, data_ + fp, n);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    std::vector<beamview::ShowChannel> channels(64);
    int64_t duration = 0;
    std::string why;
    std::vector<std::string> warnings;
    if (!beamview::loadShow(file, (int64_t)size, channels.data(), &duration, &why, &warnings)) return 0;
    beamview::BeamRaster raster(32);
    for (const beamview::ShowChannel& c : channels)
        if (!c.points.empty())
            for (int i = 0; i <= 4; i++) beamview::drawShowAt(c, duration * i / 4, i % 2, &raster);
    return 0;
}
