// What the page of the virtual projector receives every tick.
#pragma once

#include <string>

namespace beamview {

class ViewDevice;

// The event text of one tick (JSON): every active channel's counters and
// the chunks that arrived since the last tick, with their points packed as
// base64 of 7 bytes each (x, y big-endian signed 16 bits, red, green, blue).
std::string pageEvent(const ViewDevice& device);

}  // namespace beamview
