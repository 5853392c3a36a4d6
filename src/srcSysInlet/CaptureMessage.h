// The IDN-Stream audio message of a capture block: channel 0, chunk type
// 0x20 (audio wave), stereo 16-bit samples.
//
//   0   2  totalSize   12 + 4 x frames, 8 more with the configuration
//   2   2  contentID   0xC020 with the configuration, 0x8020 without
//   4   4  timestamp   stream time of the block's first frame (µs)
//   -- configuration (first message of a stream, then every 52nd):
//   8   4  word count 1, flags 0x01 (routing), serviceID 0x05, serviceMode 0x0C
//   12  4  descriptor tags 0x6102 (two channels), 0x0000
//   --
//   +0  4  sample chunk header: the block's duration (µs), 32 bits
//   +4     frames x (left, right), each a 16-bit big-endian sample
#pragma once

#include <cstdint>

namespace pcmcapture {

enum : unsigned {
    CHANNELS = 2,
    FRAME_BYTES = 4,              // two 16-bit samples
    CONFIG_BYTES = 8,             // configuration header and one descriptor word
    HEADER_BYTES = 8 + 4,         // message header and sample chunk header
};

enum : uint16_t {
    CONTENT_ID_PLAIN = 0x8020,
    CONTENT_ID_CONFIG = 0xC020,
};

inline unsigned messageSize(unsigned frames, bool config) {
    return HEADER_BYTES + (config ? (unsigned)CONFIG_BYTES : 0u) + frames * FRAME_BYTES;
}

// Writes the whole message (messageSize bytes) for frames captured as
// interleaved little-endian stereo samples (leFrames: frames x 4 bytes).
void writeMessage(uint8_t* out, uint32_t timestampUS, bool config, uint32_t durationUS, const uint8_t* leFrames,
                  unsigned frames);

}  // namespace pcmcapture
