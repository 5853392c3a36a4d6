#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"

namespace {
const size_t kMaxWaitSockets = NET_MAX_WAIT_SOCKETS;
}

int netUdpSocket(int* fd) {
    *fd = socket(AF_INET, SOCK_DGRAM, 0);
    return *fd < 0 ? errno : 0;
}

int netSetNonBlocking(int fd) {
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

int netSetReceiveBuffer(int fd, int bytes) {
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0 ? errno : 0;
}

const char* netErrorText(int error, char* text, size_t size) {
    snprintf(text, size, "%s", strerror(error));
    return text;
}

int netBindAddress(int fd, uint32_t ipv4, uint16_t port) {
    NetAddress a;
    netMakeIPv4(&a, ipv4, port);
    return bind(fd, reinterpret_cast<const struct sockaddr*>(a.bytes), a.length) < 0 ? errno : 0;
}

int netBindUdpInterface(int fd, uint32_t ipv4, uint16_t port, bool* broadcasts) {
    *broadcasts = ipv4 == 0;
    if (ipv4 == 0) return netBindAddress(fd, 0, port);
    // Linux hands broadcasts only to sockets bound to all addresses: such a
    // socket tied to the interface gets the unicasts and broadcasts of that
    // interface alone.
    char device[IF_NAMESIZE + 1] = "";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
            struct sockaddr_in a;
            memcpy(&a, i->ifa_addr, sizeof a);
            if (ntohl(a.sin_addr.s_addr) != ipv4) continue;
            if ((i->ifa_flags & IFF_BROADCAST) && !(i->ifa_flags & IFF_LOOPBACK))
                snprintf(device, sizeof device, "%s", i->ifa_name);
            break;
        }
        freeifaddrs(list);
    }
    if (device[0] &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, (socklen_t)strlen(device)) == 0) {
        int rc = netBindAddress(fd, 0, port);
        if (rc == 0) *broadcasts = true;
        return rc;
    }
    // Not allowed to tie the socket, or no broadcast on that interface: the
    // address alone.
    return netBindAddress(fd, ipv4, port);
}

int netClose(int fd) { return close(fd) < 0 ? errno : 0; }

namespace {
// 1 ready, 0 timed out, -1 failed (error set). poll, not select: an fd_set
// holds only descriptors below FD_SETSIZE (1024), and a host may have
// opened many more before the graph is built. An error or hang-up on the
// socket ends the wait as well; the next call on it tells which.
int waitReady(int fd, bool forWriting, unsigned timeoutMS, int* error) {
    struct pollfd p;
    p.fd = fd;
    p.events = forWriting ? POLLOUT : POLLIN;
    p.revents = 0;
    int rc = poll(&p, 1, timeoutMS > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)timeoutMS);
    if (rc < 0) {
        *error = errno;
        return -1;
    }
    return rc > 0 && p.revents != 0 ? 1 : 0;
}
}  // namespace

int netWaitReadable(int fd, unsigned timeoutMS, int* error) { return waitReady(fd, false, timeoutMS, error); }

long netRecvFrom(int fd, void* buffer, size_t capacity, NetAddress* from, bool* truncated, int* error) {
    // In: the room for the address. Out: the length of the address received.
    socklen_t len = sizeof from->bytes;
    // MSG_TRUNC makes the result the datagram's full length. A datagram of 1500 bytes read into
    // 1000 returns 1500 with truncated set, so a caller must not read that many bytes from the
    // buffer.
    ssize_t n = recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<struct sockaddr*>(from->bytes), &len);
    if (n < 0) {
        *error = errno;
        return -1;
    }
    from->length = len;
    *truncated = (size_t)n > capacity;
    return (long)n;
}

int netRecvBatch(int fd, NetDatagram* slots, unsigned count, int* error) {
    enum { kMost = 64 };
    // The arrays live on the stack, so one call takes at most 64 datagrams; further slots stay
    // untouched, and the caller calls again for more.
    if (count > kMost) count = kMost;
    struct mmsghdr headers[kMost];
    struct iovec vectors[kMost];
    for (unsigned i = 0; i < count; i++) {
        vectors[i].iov_base = slots[i].buffer;
        vectors[i].iov_len = slots[i].capacity;
        memset(&headers[i], 0, sizeof headers[i]);
        headers[i].msg_hdr.msg_name = slots[i].from.bytes;
        // Set anew for each call, since the system overwrites it with the length of the sender's
        // address.
        headers[i].msg_hdr.msg_namelen = sizeof slots[i].from.bytes;
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's own, also when it was cut.
    int n = recvmmsg(fd, headers, count, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
        // An empty queue is a normal outcome and is reported as 0 datagrams.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        *error = errno;
        return -1;
    }
    for (int i = 0; i < n; i++) {
        slots[i].from.length = headers[i].msg_hdr.msg_namelen;
        slots[i].length = (long)headers[i].msg_len;
        slots[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || headers[i].msg_len > slots[i].capacity;
    }
    return n;
}

// Sends in groups of at most 64, so 100 datagrams go as 64 and 36. sendmmsg stops at the first
// failure and returns the number sent before it. If the tenth fails, the call returns 9, the next
// round starts with the failed one, gets the error and steps over it.
unsigned netSendBatch(int fd, const NetAddress* to, const void* const* data, const size_t* lengths, unsigned count) {
    constexpr unsigned kMost = 64;
    struct mmsghdr headers[kMost];
    struct iovec vectors[kMost];
    unsigned sent = 0;
    for (unsigned done = 0; done < count;) {
        const unsigned n = count - done < kMost ? count - done : kMost;
        for (unsigned i = 0; i < n; i++) {
            vectors[i].iov_base = const_cast<void*>(data[done + i]);
            vectors[i].iov_len = lengths[done + i];
            memset(&headers[i], 0, sizeof headers[i]);
            // The cast is needed because msghdr has no const fields; sending just reads the
            // address.
            headers[i].msg_hdr.msg_name = const_cast<uint8_t*>(to->bytes);
            headers[i].msg_hdr.msg_namelen = to->length;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(fd, headers, n, 0);
        // An interrupted call sent nothing, so the same group is tried again and no datagram is
        // skipped.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            done++;  // the first one failed: skip it
            continue;
        }
        sent += (unsigned)r;
        done += (unsigned)r;
    }
    return sent;
}

long netSendTo(int fd, const void* data, size_t length, const NetAddress* to, int* error) {
    // The stored length goes along because IPv4 and IPv6 addresses differ in size.
    ssize_t n = sendto(fd, data, length, 0, reinterpret_cast<const struct sockaddr*>(to->bytes), to->length);
    if (n < 0) *error = errno;
    return (long)n;
}

long netSend(int fd, const void* data, size_t length, int* error) {
    ssize_t n = send(fd, data, length, 0);
    if (n < 0) *error = errno;
    return (long)n;
}

bool netIsInterrupt(int error) { return error == EINTR; }
bool netWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }


int netTcpSocket(int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    return *fd < 0 ? errno : 0;
}

int netConnectStart(int fd, uint32_t ipv4, uint16_t port, bool* inProgress) {
    NetAddress a;
    netMakeIPv4(&a, ipv4, port);
    *inProgress = false;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(a.bytes), a.length) == 0) return 0;
    if (errno == EINPROGRESS) {
        *inProgress = true;
        return 0;
    }
    return errno;
}

int netWaitWritable(int fd, unsigned timeoutMS, int* error) { return waitReady(fd, true, timeoutMS, error); }

// Writable does not mean connected, since a failed attempt makes the socket writable too. SO_ERROR
// holds the outcome and is cleared by reading it, so the result belongs to the first call after
// the wait.
int netConnectResult(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) < 0) return errno;
    if (value) return value;
    struct sockaddr_storage peer;
    len = sizeof peer;
    // With no pending error the socket may still have no peer; getpeername then fails with
    // ENOTCONN.
    return getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) < 0 ? errno : 0;
}

// Turns off the delay that gathers small writes into larger segments, so short messages leave at
// once.
int netSetNoDelay(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ? errno : 0;
}

// Has to be set before the socket is bound to take effect for that bind.
int netSetReuseAddress(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ? errno : 0;
}

int netListen(int fd, int backlog) { return listen(fd, backlog) < 0 ? errno : 0; }

// from is filled in just when a connection was accepted; the new socket then belongs to the
// caller.
int netAccept(int fd, int* client, NetAddress* from) {
    socklen_t len = sizeof from->bytes;
    *client = accept(fd, reinterpret_cast<struct sockaddr*>(from->bytes), &len);
    if (*client < 0) return errno;
    from->length = len;
    return 0;
}

uint16_t netLocalPort(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    // An unbound IPv4 socket has port 0, so it gives the same answer as a failure or another
    // family.
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) < 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

long netRecv(int fd, void* buffer, size_t capacity, int* error) {
    ssize_t n = recv(fd, buffer, capacity, 0);
    if (n < 0) *error = errno;
    return (long)n;
}

// MSG_NOSIGNAL turns a broken connection into the error EPIPE; the default action of SIGPIPE would
// end the process. Fewer bytes than length may be taken, so the caller has to send the rest
// itself.
long netSendStream(int fd, const void* data, size_t length, int* error) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) *error = errno;
    return (long)n;
}

bool netIsConnectionReset(int error) { return error == ECONNRESET; }

int netWaitReadableAny(const int* fds, size_t count, bool* readable, unsigned timeoutMS, int* error) {
    // poll, not select: descriptors above FD_SETSIZE must not be dropped.
    struct pollfd set[kMaxWaitSockets];
    if (count > kMaxWaitSockets) count = kMaxWaitSockets;
    for (size_t i = 0; i < count; i++) {
        set[i].fd = fds[i];
        set[i].events = POLLIN;
        set[i].revents = 0;
    }
    int rc = poll(set, (nfds_t)count, (int)timeoutMS);
    if (rc < 0) {
        *error = errno;
        // Clears the answers so that a caller does not act on those of an earlier wait.
        for (size_t i = 0; i < count; i++) readable[i] = false;
        return -1;
    }
    // Hang-up and error count as readable because a read then returns at once with the end or the
    // error. Were they left out, poll would keep returning immediately while no socket seemed to
    // need attention.
    for (size_t i = 0; i < count; i++) readable[i] = (set[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return rc > 0 ? 1 : 0;
}

bool netFirstHardwareAddress(uint8_t mac[6]) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface may come without an address, so the pointer is tested before its family.
        // AF_PACKET entries are the ones that carry the link-layer address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        struct sockaddr_ll ll;
        memcpy(&ll, i->ifa_addr, sizeof ll);
        // Just six-byte addresses fit mac; interfaces with another length are passed over.
        if (ll.sll_halen != 6) continue;
        memcpy(mac, ll.sll_addr, 6);
        found = true;
    }
    // The list is freed after the address has been copied out, whether one was found or not.
    // Without a match mac stays unchanged.
    freeifaddrs(list);
    return found;
}

void netHostName(char* name, size_t size) {
    // With size 0 there is no room even for the terminator, and size - 1 would wrap.
    if (!size) return;
    if (gethostname(name, size) != 0) name[0] = 0;
    // gethostname need not terminate a name it had to cut, so the last byte is set in every case.
    name[size - 1] = 0;
}
