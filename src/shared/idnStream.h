// IDN-Stream channel messages as this library reads and writes them: the
// 8-byte channel message header at the start of every message a taxi buffer
// carries, and the 4-byte channel configuration header that follows it on
// routing messages. All multi-byte fields are big-endian; read and write them
// with the helpers of platform/byteorder.h.
//
//   offset 0  16 bits  totalSize   whole message in bytes, header included
//   offset 2  16 bits  contentID   see IDNFLG_CONTENTID_* / IDNMSK_CONTENTID_*
//   offset 4  32 bits  timestamp   microseconds
//   -- configuration header, when idnHasChannelConfig(contentID):
//   offset 8   8 bits  word count  32-bit service configuration words after it
//   offset 9   8 bits  flags       IDNFLG_CHNCFG_*
//   offset 10  8 bits  serviceID
//   offset 11  8 bits  serviceMode 0 routes the channel to nothing
#pragma once

#include <cstdint>

#include "platform/byteorder.h"

// ---- sizes --------------------------------------------------------------------

enum : unsigned {
    IDN_CHANNEL_COUNT = 64,             // channels of one stream
    IDN_CHANNEL_MSG_HEADER_SIZE = 8,    // totalSize, contentID, timestamp
    IDN_CHANNEL_CONFIG_HEADER_SIZE = 4, // word count, flags, serviceID, serviceMode
    IDN_CHANNEL_CONFIG_MSG_MIN_SIZE = IDN_CHANNEL_MSG_HEADER_SIZE + IDN_CHANNEL_CONFIG_HEADER_SIZE,
    IDN_SAMPLE_CHUNK_HEADER_SIZE = 4,   // chunk header of sample chunks (not of sequel fragments)
};

// ---- field offsets ------------------------------------------------------------

enum : unsigned {
    IDN_OFS_TOTAL_SIZE = 0,
    IDN_OFS_CONTENT_ID = 2,
    IDN_OFS_TIMESTAMP = 4,
    IDN_OFS_CHNCFG_WORD_COUNT = 8,
    IDN_OFS_CHNCFG_FLAGS = 9,
    IDN_OFS_CHNCFG_SERVICE_ID = 10,
    IDN_OFS_CHNCFG_SERVICE_MODE = 11,
};

// ---- content ID ---------------------------------------------------------------

enum : uint16_t {
    IDNFLG_CONTENTID_CHANNELMSG = 0x8000,  // the message is a channel message
    IDNFLG_CONTENTID_CONFIG = 0x4000,      // a configuration header follows (not on sequel fragments)
    IDNMSK_CONTENTID_CHANNELID = 0x3F00,   // channel ID, 0 to 63
    IDNMSK_CONTENTID_CHUNKTYPE = 0x00FF,
};
enum : unsigned { IDNSHIFT_CONTENTID_CHANNELID = 8 };

// Chunk types this library names; 0xC0 and above are all sequel fragments.
enum : uint8_t {
    IDNVAL_CHUNKTYPE_VOID = 0x00,
    IDNVAL_CHUNKTYPE_LASER_WAVE = 0x01,
    IDNVAL_CHUNKTYPE_LASER_FRAME = 0x02,
    IDNVAL_CHUNKTYPE_LASER_FRAME_FIRST = 0x03,
    IDNVAL_CHUNKTYPE_OCTET_SEGMENT = 0x10,  // effect bytes
    IDNVAL_CHUNKTYPE_AUDIO_WAVE = 0x20,
    IDNVAL_CHUNKTYPE_SEQUEL = 0xC0,
};

inline unsigned idnChannelID(uint16_t contentID) {
    return (contentID & IDNMSK_CONTENTID_CHANNELID) >> IDNSHIFT_CONTENTID_CHANNELID;
}
inline uint8_t idnChunkType(uint16_t contentID) { return (uint8_t)(contentID & IDNMSK_CONTENTID_CHUNKTYPE); }
inline bool idnIsSequelFragment(uint16_t contentID) { return idnChunkType(contentID) >= IDNVAL_CHUNKTYPE_SEQUEL; }
// A configuration header is present: the flag is set and the chunk is no sequel
// fragment (on sequel fragments the flag bit means something else).
inline bool idnHasChannelConfig(uint16_t contentID) {
    return (contentID & IDNFLG_CONTENTID_CONFIG) != 0 && !idnIsSequelFragment(contentID);
}
// The content ID with its channel ID bits replaced.
inline uint16_t idnWithChannelID(uint16_t contentID, unsigned channelID) {
    return (uint16_t)((contentID & ~IDNMSK_CONTENTID_CHANNELID) |
                      ((channelID << IDNSHIFT_CONTENTID_CHANNELID) & IDNMSK_CONTENTID_CHANNELID));
}

// ---- channel configuration ------------------------------------------------------

enum : uint8_t {
    IDNFLG_CHNCFG_ROUTING = 0x01,  // serviceID and serviceMode are valid; opens a closed channel
    IDNFLG_CHNCFG_CLOSE = 0x02,    // the channel closes after this message
};

// The configuration header's fields (all single bytes). Fill it with
// idnReadChannelConfig; the message must hold IDN_CHANNEL_CONFIG_MSG_MIN_SIZE bytes.
struct IDNHDR_CHANNEL_CONFIG {
    uint8_t wordCount;
    uint8_t flags;
    uint8_t serviceID;
    uint8_t serviceMode;
};

inline IDNHDR_CHANNEL_CONFIG idnReadChannelConfig(const uint8_t* message) {
    IDNHDR_CHANNEL_CONFIG c;
    c.wordCount = message[IDN_OFS_CHNCFG_WORD_COUNT];
    c.flags = message[IDN_OFS_CHNCFG_FLAGS];
    c.serviceID = message[IDN_OFS_CHNCFG_SERVICE_ID];
    c.serviceMode = message[IDN_OFS_CHNCFG_SERVICE_MODE];
    return c;
}
inline void idnWriteChannelConfig(uint8_t* message, const IDNHDR_CHANNEL_CONFIG& c) {
    message[IDN_OFS_CHNCFG_WORD_COUNT] = c.wordCount;
    message[IDN_OFS_CHNCFG_FLAGS] = c.flags;
    message[IDN_OFS_CHNCFG_SERVICE_ID] = c.serviceID;
    message[IDN_OFS_CHNCFG_SERVICE_MODE] = c.serviceMode;
}

// ---- channel message header -----------------------------------------------------

inline uint16_t idnTotalSize(const uint8_t* message) { return getBE16(message + IDN_OFS_TOTAL_SIZE); }
inline uint16_t idnContentID(const uint8_t* message) { return getBE16(message + IDN_OFS_CONTENT_ID); }
inline uint32_t idnTimestamp(const uint8_t* message) { return getBE32(message + IDN_OFS_TIMESTAMP); }

// Writes the 8-byte channel message header.
inline void idnPutMessageHeader(uint8_t* message, uint16_t totalSize, uint16_t contentID, uint32_t timestamp) {
    putBE16(message + IDN_OFS_TOTAL_SIZE, totalSize);
    putBE16(message + IDN_OFS_CONTENT_ID, contentID);
    putBE32(message + IDN_OFS_TIMESTAMP, timestamp);
}
