// A show file's laser channels decoded for pictures: every channel of the
// first anchor as the virtual projector would have received it, and the
// picture of a channel at a movie time. Used by `tessara render`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BeamDecoder.h"
#include "BeamRaster.h"
#include "shared/IDNFileFormat.h"

namespace beamview {

// One channel of the show: its points in movie time (microseconds from the
// movie's first channel message) and where each chunk starts among them.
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

// Reads the first anchor of the file (fileLength bytes through file) and
// decodes its channel messages into channels[64]. durationUS: the movie
// time of the last channel message. False with the fault (the codec's
// text, or the message's position); messages that do not decode are
// reported in warnings and skipped.
bool loadShow(idnfile::FileAccess& file, int64_t fileLength, ShowChannel* channels, int64_t* durationUS,
              std::string* why, std::vector<std::string>* warnings);

// The channel as the projector shows it at movie time t: the persistence
// of waves, or the frame that stands at t.
void drawShowAt(const ShowChannel& channel, int64_t t, bool blanked, BeamRaster* raster);

}  // namespace beamview
