// IDN-Hello and IDN-RT packet layouts, both directions. Every packet starts
// with a 4-byte header (command, flags with the client group in bits 0-3,
// big-endian sequence number); replies copy the request's client group and
// sequence number. The builders write into a caller's buffer and return the
// packet length, or 0 when the buffer is too small.
#pragma once

#include <cstddef>
#include <cstdint>

namespace idnhello {

enum : uint8_t {
    CMD_PING_REQUEST = 0x08,
    CMD_PING_REPLY = 0x09,
    CMD_GROUP_REQUEST = 0x0C,
    CMD_GROUP_REPLY = 0x0D,
    CMD_SCAN_REQUEST = 0x10,
    CMD_SCAN_REPLY = 0x11,
    CMD_SERVICEMAP_REQUEST = 0x12,
    CMD_SERVICEMAP_REPLY = 0x13,
    CMD_RT_CHANNEL_MESSAGE = 0x40,
    CMD_RT_CHANNEL_MESSAGE_ACK = 0x41,
    CMD_RT_CLOSE = 0x44,
    CMD_RT_CLOSE_ACK = 0x45,
    CMD_RT_ACKNOWLEDGE = 0x47,
};

// Acknowledgement results and event flags.
enum : uint8_t {
    ACK_OK = 0x00,
    ACK_NO_CONNECTION = 0xEB,
    ACK_OCCUPIED = 0xEC,  // IDN-Hello: all sessions are occupied by clients
    ACK_BAD_PAYLOAD = 0xEE,
    ACK_NOT_ACCEPTED = 0xEF,
};
enum : uint16_t {
    EVENT_NEW_CONNECTION = 0x0001,
    EVENT_SEQUENCE_GAP = 0x0010,
};

// Group reply results.
enum : uint8_t { GROUP_OK = 0x00, GROUP_BAD_OPCODE = 0xFE, GROUP_MALFORMED = 0xFF };

// Scan reply status.
enum : uint8_t { SCAN_STATUS_ONLINE = 0x01, SCAN_STATUS_OFFLINE = 0x40 };

const size_t HEADER_SIZE = 4;
const size_t GROUP_REPLY_SIZE = 8;
const size_t SCAN_REPLY_SIZE = 44;
const size_t ACK_SIZE = 8;
const size_t MAP_ENTRY_SIZE = 24;
const size_t UNIT_ID_SIZE = 16;
const size_t HOST_NAME_SIZE = 20;
const size_t SERVICE_NAME_SIZE = 20;
const uint16_t DEFAULT_PORT = 7255;

struct Header {
    uint8_t command;
    uint8_t flags;
    uint16_t sequence;
    uint8_t clientGroup() const { return flags & 0x0F; }
};

// False for packets shorter than the header.
bool readHeader(const uint8_t* packet, size_t length, Header* out);
void putHeader(uint8_t* packet, uint8_t command, uint8_t clientGroup, uint16_t sequence);

// Reply to a group request whose payload (after the header) is given.
size_t buildGroupReply(uint8_t* out, size_t capacity, const Header& request, const uint8_t* payload,
                       size_t payloadLength);
// unitID: 16 bytes (length, then the ID, zero-filled); hostName: zero-terminated, cut at 20.
size_t buildScanReply(uint8_t* out, size_t capacity, const Header& request, uint8_t status, const uint8_t* unitID,
                      const char* hostName);

// Service type of a service style: "void" 0x00, "UART" 0x04, "DMX512" 0x05,
// "MIDI" 0x08, "lapro" 0x80, "audio" 0x84, compared without regard to case;
// a null style is "void". -1 for any other style, the empty one included.
int serviceTypeOfStyle(const char* style);

// One entry of a service map (the forwarding protocol's map uses the same
// entries).
struct MapEntry {
    uint8_t serviceID;
    uint8_t serviceType;
    const char* name;  // cut at 20 characters
};
// Writes count entries of MAP_ENTRY_SIZE bytes at out: service ID, service
// type, two zero bytes and the name, zero-padded to SERVICE_NAME_SIZE.
void putMapEntries(uint8_t* out, const MapEntry* entries, size_t count);
size_t serviceMapSize(size_t entries);
size_t buildServiceMapReply(uint8_t* out, size_t capacity, const Header& request, const MapEntry* entries,
                            size_t count);
size_t buildAcknowledge(uint8_t* out, size_t capacity, const Header& request, uint8_t result, uint16_t events);

}  // namespace idnhello
