// Loopback sockets for the network benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/ddenv.h"
#include "support/IdnController.h"

namespace benchnet {

// Free ports and IDN-RT packets: the tests' own helpers.
using testnet::freeUdpPort;

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket bound to 127.0.0.1:port with a large receive buffer and a
// 100 ms receive timeout.
inline int boundSocket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A laser channel message of length bytes at stream time stamp, zero past
// its header, from env's pool; the first of a channel carries the routing
// (the sink writes the tracking ID).
inline IDD_TAXI_BUFFER* channelMessage(IDD_ENV* env, unsigned length, uint32_t stamp, bool first) {
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, (unsigned short)length);
    uint8_t* m = b->data;
    memset(m, 0, b->length);
    putBE16(m, b->length);
    putBE16(m + 2, (uint16_t)(0x8000 | (first ? 0x4000 : 0) | 0x01));
    putBE32(m + 4, stamp);
    if (first) m[9] = 0x01, m[10] = 0, m[11] = 1;
    return b;
}

}  // namespace benchnet
