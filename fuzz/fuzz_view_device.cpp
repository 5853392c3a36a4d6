// The virtual projector of tessara view on arbitrary datagrams: IDN-Hello
// requests and IDN-RT channel messages with any configuration, decoded,
// drawn and packed for the page. The input is a run of datagrams, each
// preceded by its 16-bit big-endian length; the peer's port is the index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "view/BeamRaster.h"
#include "view/PageEvent.h"
#include "view/ViewDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    beamview::ViewSettings settings;
    settings.services = 2;
    beamview::ViewDevice view(settings);
    beamview::BeamRaster raster(64);
    int64_t now = 1000000;
    unsigned index = 0;
    for (size_t at = 0; at + 2 <= size; index++) {
        size_t n = (size_t)data[at] << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        view.packet(data + at, n, 0, (uint16_t)(index % 3), now);
        at += n;
        now += 5000;
        if (index % 4 == 3) {
            view.housekeeping(now);
            for (beamview::BeamChannel& c : view.channels)
                if (c.active) c.draw(&raster, index % 8 == 7);
            if (beamview::pageEvent(view).empty()) abort();
            for (beamview::BeamChannel& c : view.channels) c.unsent.clear();
        }
    }
    return 0;
}
