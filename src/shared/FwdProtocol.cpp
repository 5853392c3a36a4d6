#include "shared/FwdProtocol.h"

#include <cstring>

#include "platform/byteorder.h"
#include "shared/idnStream.h"

namespace fwdproto {

// Checks only that a header is there; comparing totalSize with length is left to the caller.
bool readHeader(const uint8_t* data, size_t length, Header* out) {
    if (length < HEADER_SIZE) return false;
    out->totalSize = getBE16(data);
    out->contentID = getBE16(data + 2);
    return true;
}

void putHeader(uint8_t* out, uint16_t totalSize, uint16_t contentID) {
    putBE16(out, totalSize);
    putBE16(out + 2, contentID);
}

void putServiceListRequest(uint8_t out[HEADER_SIZE]) { putHeader(out, HEADER_SIZE, CID_SERVICE_LIST_REQUEST); }

// The message has no count field: three IDs give a total size of 7, and the reader gets the count
// back as 7 - 4.
size_t putServiceList(uint8_t* out, size_t capacity, const uint8_t* serviceIDs, size_t count) {
    size_t size = HEADER_SIZE + count;
    if (count > MAX_SERVICES || size > capacity) return 0;
    putHeader(out, (uint16_t)size, CID_SERVICE_LIST);
    if (count) memcpy(out + HEADER_SIZE, serviceIDs, count);
    return size;
}

void putPing(uint8_t out[PING_SIZE], uint32_t number) {
    putHeader(out, PING_SIZE, CID_PING);
    putBE32(out + 4, number);
}

void putPingReply(uint8_t out[PING_REPLY_SIZE], uint16_t answered, uint16_t logMark, bool hasLogMark) {
    putHeader(out, PING_REPLY_SIZE, CID_PING_REPLY);
    // For answered 0x1234, logMark 0xABC and a mark present, the word is 0x1ABC1234.
    // parsePullMessage takes the flag and the mark's top four bits from byte 4. The mask keeps a
    // larger mark from spilling into the flag bit.
    uint32_t word = (uint32_t)answered | (uint32_t)(logMark & 0x0FFF) << 16 | (hasLogMark ? 1u << 28 : 0u);
    putBE32(out + 4, word);
}

// messageSize excludes this header; the sum of both must fit in 16 bits.
void putFwdHeader(uint8_t out[FWD_HEADER_SIZE], uint16_t messageSize, uint8_t flags, uint16_t linkID) {
    putHeader(out, (uint16_t)(messageSize + FWD_HEADER_SIZE), CID_CHANNEL_DATA);
    out[4] = flags;
    out[5] = 0;
    putBE16(out + 6, linkID);
}

size_t serviceMapSize(size_t entries) { return MAP_HEADER_SIZE + MAP_ENTRY_SIZE * entries; }

size_t putServiceMap(uint8_t* out, size_t capacity, bool withEntries, const MapEntry* entries, size_t count) {
    if (!withEntries) count = 0;
    size_t size = serviceMapSize(count);
    if (count > MAX_SERVICES || size > capacity) return 0;
    putHeader(out, (uint16_t)size, CID_SERVICE_MAP);
    out[4] = 8;
    out[5] = withEntries ? 1 : 0;
    out[6] = (uint8_t)MAP_ENTRY_SIZE;
    out[7] = (uint8_t)count;
    putBE32(out + 8, withEntries ? 0xFFFFFFFFu : 0u);
    idnhello::putMapEntries(out + MAP_HEADER_SIZE, entries, count);
    return size;
}

bool readServiceMap(const uint8_t* data, size_t length, size_t* count) {
    Header h;
    if (!readHeader(data, length, &h) || h.contentID != CID_SERVICE_MAP || length < MAP_HEADER_SIZE ||
        h.totalSize != length || data[6] != MAP_ENTRY_SIZE)
        return false;
    // The count must account for the exact length, so every index below it is in range for
    // readServiceMapEntry.
    if (serviceMapSize(data[7]) != length) return false;
    *count = data[7];
    return true;
}

bool readServiceMapEntry(const uint8_t* data, size_t length, size_t index, MapEntryText* out) {
    size_t offset = MAP_HEADER_SIZE + index * MAP_ENTRY_SIZE;
    if (offset + MAP_ENTRY_SIZE > length) return false;
    const uint8_t* e = data + offset;
    out->serviceID = e[0];
    out->serviceType = e[1];
    size_t n = strnlen(reinterpret_cast<const char*>(e + 4), MAP_NAME_SIZE);
    memcpy(out->name, e + 4, n);
    // A full-length name puts the terminator at index MAP_NAME_SIZE, so out->name needs one byte
    // more than the wire field.
    out->name[n] = 0;
    return true;
}

namespace {

// Clears the message and reads its header: false (the kind stays invalid)
// unless the header is there and its total size is the length received.
template <typename Message, typename Kind>
bool startMessage(const uint8_t* data, size_t length, Message* m, Kind invalid) {
    memset(m, 0, sizeof *m);
    m->kind = invalid;
    return readHeader(data, length, &m->header) && m->header.totalSize == length;
}

}  // namespace

PullMessage parsePullMessage(const uint8_t* data, size_t length) {
    PullMessage m;
    if (!startMessage(data, length, &m, PullKind::Invalid)) return m;
    switch (m.header.contentID) {
        case CID_SERVICE_LIST_REQUEST:
            m.kind = PullKind::ServiceListRequest;
            break;
        case CID_PING_REPLY:
            if (length != PING_REPLY_SIZE) break;
            m.kind = PullKind::PingReply;
            m.hasLogMark = (data[4] & 0x10) != 0;
            m.logMark = (uint16_t)((data[4] & 0x0F) << 8 | data[5]);
            m.answered = getBE16(data + 6);
            break;
        case CID_CHANNEL_DATA: {
            if (length < FWD_HEADER_SIZE) break;
            m.linkID = getBE16(data + 6);
            m.closeLink = (data[4] >> 4) == 0x2;
            size_t payload = length - FWD_HEADER_SIZE;
            m.innerSize = payload >= IDN_CHANNEL_MSG_HEADER_SIZE ? idnTotalSize(data + FWD_HEADER_SIZE) : 0;
            // Exactly the header, or the header and one whole channel message.
            bool fits = payload == 0 || (payload >= IDN_CHANNEL_MSG_HEADER_SIZE && m.innerSize == payload);
            m.kind = fits ? PullKind::Forwarded : PullKind::BadForward;
            break;
        }
        default:
            break;
    }
    return m;
}

PushMessage parsePushMessage(const uint8_t* data, size_t length) {
    PushMessage m;
    if (!startMessage(data, length, &m, PushKind::Invalid)) return m;
    switch (m.header.contentID) {
        case CID_PING:
            if (length != PING_SIZE) break;
            m.kind = PushKind::Ping;
            m.pingNumber = getBE16(data + 6);
            break;
        case CID_SERVICE_MAP_REQUEST:
            m.kind = PushKind::ServiceMapRequest;
            m.mapWithEntries = length == HEADER_SIZE;
            break;
        case CID_SERVICE_LIST:
            m.kind = PushKind::ServiceList;
            m.serviceIDs = data + HEADER_SIZE;
            m.serviceCount = length - HEADER_SIZE;
            break;
        default:
            break;
    }
    return m;
}

}  // namespace fwdproto
