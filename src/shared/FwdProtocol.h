// The TCP forwarding format between a push module (the side that offers
// services and forwards channel messages) and a pull feed (the side that
// connects and receives them). Every message, both directions, starts with
// a 4-byte header: big-endian totalSize (header included, at least 4) and
// contentID.
//
//   0x2200  push -> pull  service list request (rest not examined)
//   0x220E  pull -> push  service list: one serviceID per byte
//   0x2204  pull -> push  ping, 8 bytes: bytes 4-7 the ping number
//   0x2205  push -> pull  ping reply, exactly 8 bytes: byte 4 bit 4 log mark
//                         present, byte 4 bits 0-3 and byte 5 the mark
//                         number (12 bits), bytes 6-7 the ping answered
//   0x2208  -> push       service map request
//   0x2209  push ->       service map: 12-byte header, 24 bytes per entry
//   0x2210  push -> pull  forwarded channel message: byte 4 bits 4-7 0x1 data
//                         or 0x2 link close, bytes 6-7 the link ID, from byte
//                         8 one IDN-Stream channel message or nothing
//
// Builders write into a caller's buffer; parsers check sizes and never read
// beyond the length given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/IDNHello.h"

namespace fwdproto {

enum : uint16_t {
    CID_SERVICE_LIST_REQUEST = 0x2200,
    CID_PING = 0x2204,
    CID_PING_REPLY = 0x2205,
    CID_SERVICE_MAP_REQUEST = 0x2208,
    CID_SERVICE_MAP = 0x2209,
    CID_SERVICE_LIST = 0x220E,
    CID_CHANNEL_DATA = 0x2210,
};

// Byte 4 of a forwarded message.
enum : uint8_t { FWD_FLAG_DATA = 0x10, FWD_FLAG_LINK_CLOSE = 0x20 };

const size_t HEADER_SIZE = 4;
const size_t PING_SIZE = 8;
const size_t PING_REPLY_SIZE = 8;
const size_t FWD_HEADER_SIZE = 8;
const size_t MAP_HEADER_SIZE = 12;
const size_t MAP_ENTRY_SIZE = idnhello::MAP_ENTRY_SIZE;
const size_t MAP_NAME_SIZE = idnhello::SERVICE_NAME_SIZE;
const size_t MAX_SERVICES = 255;
const uint16_t DEFAULT_PORT = 7844;

struct Header {
    uint16_t totalSize;
    uint16_t contentID;
};
// False when fewer than 4 bytes are given.
bool readHeader(const uint8_t* data, size_t length, Header* out);
void putHeader(uint8_t* out, uint16_t totalSize, uint16_t contentID);

// The 4-byte service list request.
void putServiceListRequest(uint8_t out[HEADER_SIZE]);
// 4 + count bytes, or 0 when count exceeds 255 or the capacity.
size_t putServiceList(uint8_t* out, size_t capacity, const uint8_t* serviceIDs, size_t count);

void putPing(uint8_t out[PING_SIZE], uint32_t number);
// answered: the low 16 bits of the ping number; logMark: 12 bits.
void putPingReply(uint8_t out[PING_REPLY_SIZE], uint16_t answered, uint16_t logMark, bool hasLogMark);

// The forwarding header in front of a channel message of messageSize bytes
// (0 for none): totalSize messageSize + 8, flags FWD_FLAG_*.
void putFwdHeader(uint8_t out[FWD_HEADER_SIZE], uint16_t messageSize, uint8_t flags, uint16_t linkID);

// The entries of IDN-Hello's service map (idnhello::putMapEntries writes
// them).
using MapEntry = idnhello::MapEntry;
size_t serviceMapSize(size_t entries);
// The service map answering a request (withEntries: the request had no
// payload); 0 when the capacity is too small or count exceeds 255.
size_t putServiceMap(uint8_t* out, size_t capacity, bool withEntries, const MapEntry* entries, size_t count);
// One entry of a received service map; the name is copied zero-terminated.
struct MapEntryText {
    uint8_t serviceID;
    uint8_t serviceType;
    char name[MAP_NAME_SIZE + 1];
};
// Number of entries of a service map (false when it is malformed).
bool readServiceMap(const uint8_t* data, size_t length, size_t* count);
bool readServiceMapEntry(const uint8_t* data, size_t length, size_t index, MapEntryText* out);

// ---- what each side accepts ---------------------------------------------------

// A complete message as the pull side reads it.
enum class PullKind { ServiceListRequest, PingReply, Forwarded, BadForward, Invalid };
struct PullMessage {
    PullKind kind;
    Header header;
    // PingReply
    uint16_t answered;
    bool hasLogMark;
    uint16_t logMark;
    // Forwarded and BadForward
    uint16_t linkID;
    bool closeLink;
    uint16_t innerSize;  // totalSize of the carried message, 0 for none
};
// length is the number of bytes received; it must equal totalSize.
PullMessage parsePullMessage(const uint8_t* data, size_t length);

// A complete message as the push side reads it from a connected host.
enum class PushKind { Ping, ServiceMapRequest, ServiceList, Invalid };
struct PushMessage {
    PushKind kind;
    Header header;
    uint16_t pingNumber;  // Ping: the low 16 bits of the ping number
    bool mapWithEntries;  // ServiceMapRequest: the request had no payload
    const uint8_t* serviceIDs;  // ServiceList: one byte per service ID
    size_t serviceCount;
};
PushMessage parsePushMessage(const uint8_t* data, size_t length);

}  // namespace fwdproto
