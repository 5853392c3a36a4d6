// Laser channels as a projector reads them: the sample layout from the
// service configuration words of a channel configuration, and the channel
// messages of one channel decoded into beam points (position, colour) with
// their stream times. No sockets and no threads: the virtual projector of
// `tessara view` and the renderer of `tessara render` feed it messages, one
// thread per decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace beamview {

// One sample as the beam shows it: x and y from -1 to 1 (y up), colour
// 0-255 per primary after wavelength mapping and intensity. Dark (all
// primaries 0) is a blanked move.
struct BeamPoint {
    float x, y;
    uint8_t r, g, b;
    bool lit() const { return (r | g | b) != 0; }
};

// A point with its stream time in microseconds since the channel's first
// message (unwrapped; 64 bits).
struct TimedPoint {
    int64_t t;
    BeamPoint p;
};

// The visible colour of a wavelength (nm), 0-1 per primary. The bands of
// the laser primaries (red 610-700, green 500-560, blue 430-480) give the
// pure primary; others their usual approximation in red, green and blue.
void wavelengthColour(unsigned nm, float* r, float* g, float* b);

// The layout of laser samples from the configuration tags: X and Y (1-4
// bytes each, widened by precision tags), colours by wavelength, an
// intensity that scales them; other fields are skipped by their size.
class BeamLayout {
public:
    // words: wordCount 32-bit configuration words in message byte order.
    // False with the reason when the layout cannot be drawn.
    bool build(const uint8_t* words, unsigned wordCount, std::string* why);
    unsigned sampleSize() const { return size_; }
    void decode(const uint8_t* sample, BeamPoint* out) const;

private:
    struct Field {
        uint16_t offset = 0, width = 0;
    };
    struct Colour {
        Field field;
        float r, g, b;
    };
    Field x_, y_, intensity_;
    Colour colours_[16];
    unsigned colourCount_ = 0;
    unsigned size_ = 0;
};

// What one channel message gave.
struct ChunkInfo {
    enum Kind { NONE, WAVE, FRAME, FRAGMENT } kind = NONE;
    int64_t t = 0;              // stream time of the chunk's first sample
    uint32_t durationUS = 0;    // from the chunk header (sequel fragments: 0)
    size_t points = 0;          // appended to the output
    bool closed = false;        // the message closed the channel
    bool configured = false;    // the message carried a configuration
};

// The state of one channel: service mode, layout, stream time, the partial
// sample that a fragment ended with. Feed it the channel's messages in order.
class ChannelDecoder {
public:
    // message: one IDN-Stream channel message of length bytes (its totalSize
    // already checked against length by the caller). Appends the points of
    // its samples to out. False with a fault text naming what is wrong; the
    // decoder stays usable.
    bool message(const uint8_t* message, size_t length, std::vector<TimedPoint>* out, ChunkInfo* info,
                 std::string* fault);
    bool routed() const { return routed_; }
    uint8_t serviceID() const { return serviceID_; }
    uint8_t serviceMode() const { return serviceMode_; }
    int64_t streamTime() const { return streamUS_; }

private:
    int64_t streamTimeOf(uint32_t timestamp);
    void samples(const uint8_t* bytes, size_t n, int64_t t, uint32_t durationUS, std::vector<TimedPoint>* out,
                 ChunkInfo* info);

    BeamLayout layout_;
    bool layoutValid_ = false;
    std::vector<uint8_t> words_;
    bool routed_ = false;
    uint8_t serviceID_ = 0, serviceMode_ = 0;
    bool timeSeen_ = false;
    uint32_t lastTimestamp_ = 0;
    int64_t streamUS_ = 0;
    uint8_t carry_[512];
    size_t carryLength_ = 0;
    int64_t fragmentTime_ = 0;
};

}  // namespace beamview
