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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    idnfile::MemoryFileAccess file(data, size);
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
