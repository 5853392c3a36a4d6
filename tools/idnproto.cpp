/*
 * Turns host text into addresses, moves datagrams and framed TCP messages, and builds or reads the
 * packets they carry. Addresses and ports stay in host byte order throughout and are swapped only
 * next to the socket calls, while packet fields go through the big-endian helpers. Udp and FwdTcp
 * each own one socket and close it when destroyed; their Bytes results are empty when nothing
 * arrived. laserMessage and laserSamplesIn share one layout, so a change to the header,
 * configuration or chunk sizes in one must be made in the other.
 */
#include "idnproto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolsys.h"

namespace idntool {

// Writing byte by byte gives the same result on every host and at any alignment: 0x2208 is stored
// as 22 08.
void putBE16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void putBE32(uint8_t* p, uint32_t v) {
    putBE16(p, (uint16_t)(v >> 16));
    putBE16(p + 2, (uint16_t)v);
}
uint16_t getBE16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
// The cast comes before the shift because a 16-bit value would be widened to int, and a set top
// bit would then be shifted into the sign.
uint32_t getBE32(const uint8_t* p) { return (uint32_t)getBE16(p) << 16 | getBE16(p + 2); }

bool parseEndpoint(const std::string& text, uint16_t defaultPort, uint32_t* ipv4, uint16_t* port, std::string* why) {
    std::string host = text;
    *port = defaultPort;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string p = text.substr(colon + 1);
        char* end = nullptr;
        long v = strtol(p.c_str(), &end, 10);
        // *end catches trailing characters such as "80x". Digits too long for a long come back as
        // its largest or smallest value and fail the range test.
        if (p.empty() || *end || v < 0 || v > 65535) {
            *why = "invalid port '" + p + "'";
            return false;
        }
        *port = (uint16_t)v;
    }
    if (host.empty()) host = "127.0.0.1";
    in_addr a;
    // Dotted addresses are settled here without a name lookup.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *ipv4 = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{}, *res = nullptr;
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. The first address
    // found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        *why = "cannot resolve host '" + host + "'";
        return false;
    }
    *ipv4 = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

// A failed socket leaves fd_ negative, which ok() reports and the destructor checks.
Udp::Udp() { fd_ = toolsys::udpSocket(); }
Udp::~Udp() {
    if (fd_ >= 0) toolsys::closeSocket(fd_);
}

bool Udp::bind(uint32_t ipv4, uint16_t port, std::string* why) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ipv4);
    a.sin_port = htons(port);
    // The leading :: is needed, as the member function bind hides the system's one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (why) *why = "bind " + endpointText(ipv4, port) + " failed: " + toolsys::lastSocketError();
    return false;
}

// After a bind to port 0 this gives the port the system chose. The address starts zeroed, so a
// failed query gives 0.
uint16_t Udp::localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool Udp::sendTo(uint32_t ipv4, uint16_t port, const Bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    to.sin_port = htons(port);
    // True means the system took the whole datagram, not that it arrived.
    return sendto(fd_, reinterpret_cast<const char*>(packet.data()), (int)packet.size(), 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof to) == (int)packet.size();
}

Bytes Udp::receive(unsigned timeoutMS, uint32_t* fromIPv4, uint16_t* fromPort) {
    // No UDP datagram is larger than this, so none is cut off. Timeout, failure and a datagram
    // without data all come back empty.
    Bytes b(65536);
    long n = receiveInto(b.data(), b.size(), timeoutMS, fromIPv4, fromPort);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

long Udp::receiveInto(uint8_t* buffer, size_t capacity, unsigned timeoutMS, uint32_t* fromIPv4, uint16_t* fromPort) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval tv;
    // Whole seconds and the rest are split: 1500 ms become 1 s and 500000 microseconds.
    tv.tv_sec = (long)(timeoutMS / 1000);
    tv.tv_usec = (long)(timeoutMS % 1000) * 1000;
    if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    long n = recvfrom(fd_, reinterpret_cast<char*>(buffer), (int)capacity, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    if (fromIPv4) *fromIPv4 = ntohl(from.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return n;
}

FwdTcp::~FwdTcp() {
    if (fd_ >= 0) toolsys::closeSocket(fd_);
}

// The socket is made non-blocking so that connecting can be limited in time. On failure it stays
// in fd_ for the destructor to close. Use an object for one connection, since a second call would
// overwrite fd_.
bool FwdTcp::connect(uint32_t ipv4, uint16_t port, unsigned timeoutMS) {
    fd_ = toolsys::tcpSocket();
    if (fd_ < 0) return false;
    toolsys::setNonBlocking(fd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ipv4);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int error = 0;
        socklen_t len = sizeof error;
        // A refused connection also makes the socket writable, so the wait alone proves nothing;
        // SO_ERROR holds the real outcome.
        if (!toolsys::waitSocket(fd_, true, timeoutMS) ||
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 || error)
            return false;
    }
    return true;
}

bool FwdTcp::send(const Bytes& message) {
    size_t sent = 0;
    // A stream may take only part of the data, so the rest is sent again from where it stopped.
    // Each wait for room is limited to 1000 ms.
    while (sent < message.size()) {
        if (!toolsys::waitSocket(fd_, true, 1000)) return false;
        long n = toolsys::sendStream(fd_, message.data() + sent, message.size() - sent);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

Bytes FwdTcp::receive(unsigned timeoutMS) {
    Bytes m;
    // Four bytes are enough to learn the message's size. No read asks for more than is still
    // wanted, so the start of the next message stays in the socket: a 60-byte message is read as 4
    // and then 56.
    size_t want = 4;
    while (m.size() < want) {
        if (!toolsys::waitSocket(fd_, false, timeoutMS)) return Bytes();
        uint8_t b[4096];
        size_t room = want - m.size() < sizeof b ? want - m.size() : sizeof b;
        long n = toolsys::recvStream(fd_, b, room);
        if (n <= 0) return Bytes();
        m.insert(m.end(), b, b + n);
        if (m.size() == 4) {
            // The stated size includes these four bytes. A smaller one can't be a message, and
            // exactly 4 ends the loop with a bare header.
            want = getBE16(m.data());
            if (want < 4) return Bytes();
        }
    }
    return m;
}

Bytes helloHeader(uint8_t command, uint8_t clientGroup, uint16_t sequence) {
    Bytes h(4);
    h[0] = command;
    h[1] = clientGroup & 0x0F;
    putBE16(h.data() + 2, sequence);
    return h;
}

namespace {
// Sample descriptors: X and Y with 16-bit precision, then red 638 nm, green
// 532 nm and blue 460 nm at 8 bits, padded with a void tag to whole words.
const uint16_t kDescriptors[] = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x0000};
// Two 16-bit tags make one 32-bit word, so the 8 tags count as 4. The number of tags must stay
// even, which the closing void tag sees to.
const uint8_t kDescriptorWords = sizeof kDescriptors / sizeof kDescriptors[0] / 2;
}  // namespace

Bytes laserMessage(uint8_t channelID, uint32_t timestampUS, bool config, uint8_t serviceID,
                   const std::vector<LaserPoint>& points, uint32_t durationUS, bool close) {
    // With a configuration this is 4 + 4 * 4 = 20 bytes, so ten points make 8 + 20 + 4 + 70 = 102.
    // The size field has 16 bits: with a configuration, callers must stay within 9357 points.
    size_t configSize = config ? 4 + kDescriptorWords * 4 : 0;
    Bytes m(8 + configSize + 4 + points.size() * kLaserSampleSize);
    // Bit 0x4000 announces the configuration and the channel takes six bits: channel 2 with a
    // configuration gives 0xC201.
    uint16_t contentID = (uint16_t)(0x8000 | (config ? 0x4000 : 0) | (channelID & 0x3F) << 8 | 0x01);
    putBE16(m.data(), (uint16_t)m.size());
    putBE16(m.data() + 2, contentID);
    putBE32(m.data() + 4, timestampUS);
    uint8_t* p = m.data() + 8;
    if (config) {
        p[0] = kDescriptorWords;
        // The close flag lives in the configuration block, so close has an effect only together
        // with config.
        p[1] = (uint8_t)(0x01 | (close ? 0x02 : 0));  // routing, optionally close
        p[2] = serviceID;
        p[3] = 0x01;  // graphic, continuous
        for (size_t i = 0; i < sizeof kDescriptors / sizeof kDescriptors[0]; i++)
            putBE16(p + 4 + 2 * i, kDescriptors[i]);
        p += configSize;
    }
    // The mask keeps the duration in 24 bits, at most 16777215 microseconds; higher bits would run
    // into the flags byte.
    putBE32(p, durationUS & 0x00FFFFFF);  // chunk flags 0, duration
    p += 4;
    for (const LaserPoint& pt : points) {
        // The cast keeps the bit pattern of negative coordinates: -1 is sent as FF FF.
        putBE16(p, (uint16_t)pt.x);
        putBE16(p + 2, (uint16_t)pt.y);
        p[4] = pt.r;
        p[5] = pt.g;
        p[6] = pt.b;
        p += kLaserSampleSize;
    }
    return m;
}

// *sampleSize is the number of bytes in one sample. A message with a configuration sets it and
// later ones without rely on it, so callers keep one per channel and start it at 0; until a
// configuration is seen the count is 0.
size_t laserSamplesIn(const uint8_t* m, size_t length, unsigned* sampleSize) {
    if (length < 8) return 0;
    uint16_t contentID = getBE16(m + 2);
    if (!(contentID & 0x8000) || (contentID & 0xFF) != 0x01) return 0;
    size_t at = 8;
    if (contentID & 0x4000) {
        if (length < 12) return 0;
        unsigned words = m[8];
        // Sample size from the descriptors: tags of X/Y/colours with optional precision.
        unsigned size = 0;
        // Each word holds two tags. The second condition stops at the end of the message when the
        // stated word count is larger than what is there.
        for (unsigned i = 0; i < words * 2 && 12 + 2 * i + 1 < length; i++) {
            uint16_t tag = getBE16(m + 12 + 2 * i);
            if (tag == 0) continue;
            // Either way a tag adds one byte. The descriptors of laserMessage have seven tags
            // besides the void one, which gives 7, the same as kLaserSampleSize.
            if (tag == 0x4010)
                size += 1;  // precision modifier: the previous field takes one more byte
            else
                size += 1;
        }
        // A configuration with nothing but void tags keeps the size known before.
        if (size) *sampleSize = size;
        // With 4 words the chunk starts at 28 and its samples at 32: a 102-byte message leaves 70
        // bytes, or ten samples of 7.
        at = 12 + words * 4;
    }
    at += 4;  // chunk header
    // Also keeps the division below from dividing by zero. An incomplete last sample is not
    // counted.
    if (length <= at || !*sampleSize) return 0;
    return (length - at) / *sampleSize;
}

std::string endpointText(uint32_t ip, uint16_t port) {
    char b[32];
    snprintf(b, sizeof b, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
    return b;
}

// printServiceLine puts this name behind five characters in a 16-byte buffer, so one longer than
// 10 characters would be cut there.
const char* serviceTypeName(uint8_t type) {
    switch (type) {
        case 0x00: return "void";
        case 0x04: return "UART";
        case 0x05: return "DMX512";
        case 0x08: return "MIDI";
        case 0x80: return "laser";
        case 0x84: return "audio";
        default: return "?";
    }
}

}  // namespace idntool
