/*
 * Serialises one captured block into a big-endian IDN-Stream message: header, optional
 * configuration, duration, then the samples.
 */
#include "srcSysInlet/CaptureMessage.h"

#include "platform/byteorder.h"
#include "shared/idnStream.h"

namespace pcmcapture {

void writeMessage(uint8_t* out, uint32_t timestampUS, bool config, uint32_t durationUS, const uint8_t* leFrames,
                  unsigned frames) {
    idnPutMessageHeader(out, (uint16_t)messageSize(frames, config), config ? CONTENT_ID_CONFIG : CONTENT_ID_PLAIN,
                        timestampUS);
    uint8_t* p = out + IDN_CHANNEL_MSG_HEADER_SIZE;
    if (config) {
        idnWriteChannelConfig(out, IDNHDR_CHANNEL_CONFIG{1, IDNFLG_CHNCFG_ROUTING, 0x05, 0x0C});
        putBE16(p + 4, 0x6102);
        putBE16(p + 6, 0x0000);
        p += CONFIG_BYTES;
    }
    putBE32(p, durationUS);
    p += 4;
    const unsigned samples = frames * CHANNELS;
    // Swaps the two bytes of each sample: 34 12, little-endian 0x1234, goes out as 12 34. For 240
    // frames that is 480 samples, 960 bytes.
    for (unsigned i = 0; i < samples; i++) {
        p[2 * i] = leFrames[2 * i + 1];
        p[2 * i + 1] = leFrames[2 * i];
    }
}

}  // namespace pcmcapture
