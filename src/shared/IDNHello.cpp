/*
 * Parses the header that starts a packet and builds the replies that answer it, working only on
 * buffers the caller supplies. The reply builders check the capacity first and write nothing when
 * it is too small, then let putHeader echo the request's client group and sequence number. No
 * state is kept between calls, so a reply depends only on the arguments.
 */
#include "shared/IDNHello.h"

#include <strings.h>

#include <cstring>

#include "platform/byteorder.h"

namespace idnhello {

bool readHeader(const uint8_t* packet, size_t length, Header* out) {
    // On false, out is left unwritten, so the caller must not use it.
    if (!packet || length < HEADER_SIZE) return false;
    out->command = packet[0];
    out->flags = packet[1];
    out->sequence = getBE16(packet + 2);
    return true;
}

void putHeader(uint8_t* packet, uint8_t command, uint8_t clientGroup, uint16_t sequence) {
    packet[0] = command;
    // Keeps the low four bits only: a group of 0x13 goes out as 3, and the upper flag bits of a
    // reply are zero.
    packet[1] = clientGroup & 0x0F;
    putBE16(packet + 2, sequence);
}

size_t buildGroupReply(uint8_t* out, size_t capacity, const Header& request, const uint8_t* payload,
                       size_t payloadLength) {
    if (capacity < GROUP_REPLY_SIZE) return 0;
    uint8_t result;
    // The order matters: payload[0] is read only once two bytes are known to exist. A stated size
    // of 16 with 12 bytes present is malformed, whatever the opcode.
    if (!payload || payloadLength < 2 || payload[0] != 16 || payload[0] > payloadLength)
        result = GROUP_MALFORMED;
    else if (payload[1] != 1)
        result = GROUP_BAD_OPCODE;
    else
        result = GROUP_OK;
    putHeader(out, CMD_GROUP_REPLY, request.clientGroup(), request.sequence);
    out[4] = 4;
    out[5] = result;
    putBE16(out + 6, 0xFFFF);
    return GROUP_REPLY_SIZE;
}

size_t buildScanReply(uint8_t* out, size_t capacity, const Header& request, uint8_t status, const uint8_t* unitID,
                      const char* hostName) {
    if (capacity < SCAN_REPLY_SIZE) return 0;
    // Clearing first supplies the padding for a short host name and the zeros for a null unitID. A
    // name of 20 or more characters fills its field without a terminator.
    memset(out, 0, SCAN_REPLY_SIZE);
    putHeader(out, CMD_SCAN_REPLY, request.clientGroup(), request.sequence);
    out[4] = 40;
    out[5] = 0x01;
    out[6] = status;
    if (unitID) memcpy(out + 8, unitID, UNIT_ID_SIZE);
    if (hostName) memcpy(out + 24, hostName, strnlen(hostName, HOST_NAME_SIZE));
    return SCAN_REPLY_SIZE;
}

int serviceTypeOfStyle(const char* style) {
    static const struct {
        const char* style;
        uint8_t type;
    } styles[] = {{"void", 0x00}, {"UART", 0x04}, {"DMX512", 0x05}, {"MIDI", 0x08}, {"lapro", 0x80}, {"audio", 0x84}};
    if (!style) return 0x00;
    for (const auto& s : styles)
        if (strcasecmp(style, s.style) == 0) return s.type;
    return -1;
}

size_t serviceMapSize(size_t entries) { return HEADER_SIZE + 4 + entries * MAP_ENTRY_SIZE; }

void putMapEntries(uint8_t* out, const MapEntry* entries, size_t count) {
    for (size_t i = 0; i < count; i++) {
        uint8_t* e = out + i * MAP_ENTRY_SIZE;
        memset(e, 0, MAP_ENTRY_SIZE);
        e[0] = entries[i].serviceID;
        e[1] = entries[i].serviceType;
        if (entries[i].name) memcpy(e + 4, entries[i].name, strnlen(entries[i].name, SERVICE_NAME_SIZE));
    }
}

size_t buildServiceMapReply(uint8_t* out, size_t capacity, const Header& request, const MapEntry* entries,
                            size_t count) {
    // The count travels in one byte, so 256 entries would wrap to 0 there while the packet still
    // carried them. Such a list is answered as an empty map of 8 bytes instead; two entries give 4
    // + 4 + 48 = 56.
    if (count > 255) count = 0;
    size_t size = serviceMapSize(count);
    if (capacity < size) return 0;
    memset(out, 0, size);
    putHeader(out, CMD_SERVICEMAP_REPLY, request.clientGroup(), request.sequence);
    out[4] = 4;
    out[5] = (uint8_t)MAP_ENTRY_SIZE;
    out[6] = 0;
    out[7] = (uint8_t)count;
    putMapEntries(out + 8, entries, count);
    return size;
}

size_t buildAcknowledge(uint8_t* out, size_t capacity, const Header& request, uint8_t result, uint16_t events) {
    if (capacity < ACK_SIZE) return 0;
    putHeader(out, CMD_RT_ACKNOWLEDGE, request.clientGroup(), request.sequence);
    out[4] = 4;
    out[5] = result;
    putBE16(out + 6, events);
    return ACK_SIZE;
}

}  // namespace idnhello
