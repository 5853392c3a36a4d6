// Socket address helpers that read and write the system's sockaddr
// structures alike on every platform.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/net.h"

bool netSameEndpoint(const NetAddress* a, const NetAddress* b, bool* comparable) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(a->bytes);
    const struct sockaddr* sb = reinterpret_cast<const struct sockaddr*>(b->bytes);
    *comparable = sa->sa_family == sb->sa_family && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
    if (!*comparable) return false;
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in x, y;
        memcpy(&x, a->bytes, sizeof x);
        memcpy(&y, b->bytes, sizeof y);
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
