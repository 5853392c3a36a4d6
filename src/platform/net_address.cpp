// What the sockets of every platform share: the address helpers that read
// and write the system's sockaddr structures, and the steps built on the
// per-platform calls.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdlib>
#include <cstring>

#include "platform/net.h"

namespace {
#if defined(_WIN32)
typedef DWORD NameLength;
#else
typedef socklen_t NameLength;
#endif
}  // namespace

int netBindAny(int fd, uint16_t port) { return netBindAddress(fd, 0, port); }

int netConnectedUdpTo(int* fd, uint32_t ipv4, uint16_t port) {
    int rc = netUdpSocket(fd);
    if (rc) return rc;
    bool inProgress = false;  // a datagram socket connects at once
    rc = netConnectStart(*fd, ipv4, port, &inProgress);
    if (rc) {
        netClose(*fd);
        *fd = -1;
    }
    return rc;
}

int netNumericHost(const NetAddress* address, char* host, size_t hostSize, uint16_t* port, int* family) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(address->bytes);
    *family = sa->sa_family == AF_INET ? 4 : sa->sa_family == AF_INET6 ? 6 : 0;
    char service[16];
    int rc = getnameinfo(sa, (socklen_t)address->length, host, (NameLength)hostSize, service, sizeof service,
                         NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM);
    if (rc == 0) *port = (uint16_t)atoi(service);
    return rc;
}

// The family can be read through the generic sockaddr before the exact type is known. A false
// result has two meanings, told apart by comparable: different endpoints, or addresses that cannot
// be compared.
bool netSameEndpoint(const NetAddress* a, const NetAddress* b, bool* comparable) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(a->bytes);
    const struct sockaddr* sb = reinterpret_cast<const struct sockaddr*>(b->bytes);
    *comparable = sa->sa_family == sb->sa_family && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
    if (!*comparable) return false;
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in x, y;
        memcpy(&x, a->bytes, sizeof x);
        memcpy(&y, b->bytes, sizeof y);
        // Both sides are in network byte order, so equality needs no conversion.
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    struct sockaddr_in6 x, y;
    memcpy(&x, a->bytes, sizeof x);
    memcpy(&y, b->bytes, sizeof y);
    return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
           x.sin6_scope_id == y.sin6_scope_id;
}

bool netSameHost(const NetAddress* a, const NetAddress* b) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(a->bytes);
    const struct sockaddr* sb = reinterpret_cast<const struct sockaddr*>(b->bytes);
    if (sa->sa_family != sb->sa_family) return false;
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in x, y;
        memcpy(&x, a->bytes, sizeof x);
        memcpy(&y, b->bytes, sizeof y);
        return x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (sa->sa_family != AF_INET6) return false;
    struct sockaddr_in6 x, y;
    memcpy(&x, a->bytes, sizeof x);
    memcpy(&y, b->bytes, sizeof y);
    return memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 && x.sin6_scope_id == y.sin6_scope_id;
}

// Takes address and port in host byte order: 0x01020304 is stored as the bytes 1, 2, 3, 4 and port
// 258 as 1, 2. The unused bytes are zeroed.
void netMakeIPv4(NetAddress* out, uint32_t ipv4, uint16_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ipv4);
    a.sin_port = htons(port);
    memset(out->bytes, 0, sizeof out->bytes);
    memcpy(out->bytes, &a, sizeof a);
    out->length = sizeof a;
}

bool netIPv4Of(const NetAddress* address, uint32_t* ipv4) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(address->bytes);
    if (sa->sa_family == AF_INET && address->length >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in a;
        memcpy(&a, address->bytes, sizeof a);
        *ipv4 = ntohl(a.sin_addr.s_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6 && address->length >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 a;
        memcpy(&a, address->bytes, sizeof a);
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.sin6_addr);
        if (memcmp(b, mapped, sizeof mapped) != 0) return false;
        *ipv4 = (uint32_t)b[12] << 24 | (uint32_t)b[13] << 16 | (uint32_t)b[14] << 8 | b[15];
        return true;
    }
    return false;
}
