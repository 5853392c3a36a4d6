// IDN-Hello / IDN-RT and IDN-Stream pieces the command-line tools need:
// packet headers, a laser channel with X, Y, red, green and blue samples,
// and a UDP endpoint. Written for the tools on their own; the library's
// internals are not used here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace idntool {

typedef std::vector<uint8_t> Bytes;

void putBE16(uint8_t* p, uint16_t v);
void putBE32(uint8_t* p, uint32_t v);
uint16_t getBE16(const uint8_t* p);
uint32_t getBE32(const uint8_t* p);

// "HOST" or "HOST:PORT" (IPv4 dotted or a resolvable name); false with a reason.
bool parseEndpoint(const std::string& text, uint16_t defaultPort, uint32_t* ipv4, uint16_t* port, std::string* why);

class Udp {
public:
    Udp();
    ~Udp();
    bool ok() const { return fd_ >= 0; }
    // false with "bind 1.2.3.4:7255 failed: <the system's text>" in why.
    bool bind(uint32_t ipv4, uint16_t port, std::string* why = nullptr);
    uint16_t localPort() const;
    bool sendTo(uint32_t ipv4, uint16_t port, const Bytes& packet);
    // The next datagram within timeoutMS, with its sender; empty on timeout.
    Bytes receive(unsigned timeoutMS, uint32_t* fromIPv4 = nullptr, uint16_t* fromPort = nullptr);
    // The same into the caller's buffer: the datagram's length, 0 on timeout,
    // -1 on failure.
    long receiveInto(uint8_t* buffer, size_t capacity, unsigned timeoutMS, uint32_t* fromIPv4, uint16_t* fromPort);

private:
    int fd_;
};

// A TCP connection speaking the forwarding format: messages that start
// with a big-endian 16-bit total size and a 16-bit content ID.
class FwdTcp {
public:
    FwdTcp() = default;
    ~FwdTcp();
    // Connects within timeoutMS; false when refused or timed out.
    bool connect(uint32_t ipv4, uint16_t port, unsigned timeoutMS);
    bool send(const Bytes& message);
    // The next whole message within timeoutMS; empty on timeout or close.
    Bytes receive(unsigned timeoutMS);

private:
    int fd_ = -1;
};

// "1.2.3.4:7255".
std::string endpointText(uint32_t ipv4, uint16_t port);
// The name of an IDN service type ("laser", "audio", "DMX512", ...; "?" when unknown).
const char* serviceTypeName(uint8_t type);

Bytes helloHeader(uint8_t command, uint8_t clientGroup, uint16_t sequence);

// Laser samples: X, Y (16 bits each), red, green, blue (8 bits each).
struct LaserPoint {
    int16_t x, y;
    uint8_t r, g, b;
};
const size_t kLaserSampleSize = 7;
// One channel message of laser wave samples; with config, the routing
// configuration to serviceID and the sample descriptors precede the chunk.
Bytes laserMessage(uint8_t channelID, uint32_t timestampUS, bool config, uint8_t serviceID,
                   const std::vector<LaserPoint>& points, uint32_t durationUS, bool close = false);

// Counts the samples of a laser wave message (0 for other messages);
// descriptors: the word count of the last configuration seen on the channel.
size_t laserSamplesIn(const uint8_t* message, size_t length, unsigned* sampleSize);

}  // namespace idntool
