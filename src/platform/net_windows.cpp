#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"

// Sockets travel as int: Winsock handles are kernel handles, which use only
// the low 32 bits.

namespace {

// Winsock stays started from the first socket to the library's unload.
struct Winsock {
    int error;
    Winsock() {
        WSADATA data;
        // WSAStartup returns its error directly, because WSAGetLastError cannot be relied on
        // before Winsock has started.
        error = WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() {
        // Only a successful start may be paired with a cleanup.
        if (error == 0) WSACleanup();
    }
};

int startWinsock() {
    // A function-local static is constructed once even when several threads arrive together. A
    // failed start is remembered too: later calls return the same error and do not try again.
    static Winsock winsock;
    return winsock.error;
}

const int kReceiveBuffer = 4 * 1024 * 1024;

// Going through unsigned stops sign extension: a handle 0x80000004 is a negative int, yet widens
// back to 0x0000000080000004 and not to 0xFFFFFFFF80000004.
SOCKET handle(int fd) { return (SOCKET)(uintptr_t)(unsigned)fd; }

// The byte count of a send or receive, or -1 with the socket error.
long transferred(int n, int* error) {
    if (n == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return -1;
    }
    return (long)n;
}

}  // namespace

// On failure *fd stays -1 and the Winsock error is returned; on success the caller owns the socket
// and ends it with netClose.
int netUdpSocket(int* fd) {
    *fd = -1;
    int rc = startWinsock();
    if (rc) return rc;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    // An ICMP "port unreachable" for an earlier send would otherwise fail the
    // next receive with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD bytes = 0;
    // The result is ignored, as is that of the buffer request below: the socket still works
    // without either setting. A caller that must know whether a buffer size was accepted uses
    // netSetReceiveBuffer.
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
    // The default receive buffer (64 KiB) overflows within a burst of a few
    // hundred datagrams; ask for what a Linux socket has by default or more.
    int bufferSize = kReceiveBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize), sizeof bufferSize);
    *fd = (int)(unsigned)s;
    return 0;
}

int netSetNonBlocking(int fd) {
    u_long on = 1;
    return ioctlsocket(handle(fd), FIONBIO, &on) == SOCKET_ERROR ? WSAGetLastError() : 0;
}

int netSetReceiveBuffer(int fd, int bytes) {
    return setsockopt(handle(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) ==
                   SOCKET_ERROR
               ? WSAGetLastError()
               : 0;
}

const char* netErrorText(int error, char* text, size_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)error, 0, text,
                             (DWORD)size, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = 0;
    if (n == 0) snprintf(text, size, "error %d", error);
    return text;
}

int netBindAddress(int fd, uint32_t ipv4, uint16_t port) {
    NetAddress a;
    netMakeIPv4(&a, ipv4, port);
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(a.bytes);
    return bind(handle(fd), sa, (int)a.length) == SOCKET_ERROR ? WSAGetLastError() : 0;
}

int netBindUdpInterface(int fd, uint32_t ipv4, uint16_t port, bool* broadcasts) {
    // A socket bound to an interface's address gets that interface's
    // broadcasts as well.
    *broadcasts = true;
    return netBindAddress(fd, ipv4, port);
}

int netClose(int fd) { return closesocket(handle(fd)) == SOCKET_ERROR ? WSAGetLastError() : 0; }

namespace {
// Every wait polls, not select: an fd_set holds only 64 sockets here
// and select would stop at that many.
int pollSockets(WSAPOLLFD* set, size_t count, unsigned timeoutMS, int* error) {
    int rc = WSAPoll(set, (ULONG)count, (INT)timeoutMS);
    if (rc == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return -1;
    }
    return rc > 0 ? 1 : 0;
}
int pollSocket(int fd, SHORT events, unsigned timeoutMS, int* error) {
    WSAPOLLFD p;
    p.fd = handle(fd);
    p.events = events;
    p.revents = 0;
    return pollSockets(&p, 1, timeoutMS, error);
}
}  // namespace

int netWaitReadable(int fd, unsigned timeoutMS, int* error) { return pollSocket(fd, POLLRDNORM, timeoutMS, error); }

// A result of 0 is a valid empty datagram, so only a negative result means failure. *truncated and
// the sender's length are set only when a datagram was received.
long netRecvFrom(int fd, void* buffer, size_t capacity, NetAddress* from, bool* truncated, int* error) {
    int len = (int)sizeof from->bytes;
    int n = recvfrom(handle(fd), static_cast<char*>(buffer), (int)capacity, 0,
                     reinterpret_cast<struct sockaddr*>(from->bytes), &len);
    if (n == SOCKET_ERROR) {
        int code = WSAGetLastError();
        // Winsock reports an oversized datagram as an error although it has filled the buffer. It
        // is turned into a success here: 2000 bytes arriving for a capacity of 1500 give 1500 with
        // *truncated set.
        if (code != WSAEMSGSIZE) {
            *error = code;
            return -1;
        }
        // The datagram was cut to the buffer; its full size is not reported.
        from->length = (uint32_t)len;
        *truncated = true;
        return (long)capacity;
    }
    from->length = (uint32_t)len;
    *truncated = false;
    return (long)n;
}

// Expects a non-blocking socket: on a blocking one the loop would wait for more datagrams until
// all slots are full. With three datagrams queued and count 8, the fourth receive would block and
// the result is 3.
int netRecvBatch(int fd, NetDatagram* slots, unsigned count, int* error) {
    // Winsock has no batch read: one receive per datagram until none waits.
    unsigned n = 0;
    while (n < count) {
        NetDatagram& d = slots[n];
        int code = 0;
        long got = netRecvFrom(fd, d.buffer, d.capacity, &d.from, &d.truncated, &code);
        if (got < 0) {
            // Datagrams already read are handed over even when a later receive fails. The error is
            // returned only if it hits the first slot, and an empty queue there gives 0.
            if (netWouldBlock(code) || n > 0) break;
            *error = code;
            return -1;
        }
        d.length = got;
        n++;
    }
    return (int)n;
}

// All datagrams go to the same address. A failed send does not stop the later ones, so the result
// says how many were sent, not which.
unsigned netSendBatch(int fd, const NetAddress* to, const void* const* data, const size_t* lengths, unsigned count) {
    // Winsock has no batch send: one send per datagram.
    unsigned sent = 0;
    for (unsigned i = 0; i < count; i++) {
        int error = 0;
        if (netSendTo(fd, data[i], lengths[i], to, &error) >= 0) sent++;
    }
    return sent;
}

long netSendTo(int fd, const void* data, size_t length, const NetAddress* to, int* error) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(to->bytes);
    return transferred(sendto(handle(fd), static_cast<const char*>(data), (int)length, 0, sa, (int)to->length), error);
}

long netSend(int fd, const void* data, size_t length, int* error) {
    return transferred(send(handle(fd), static_cast<const char*>(data), (int)length, 0), error);
}

// These compare with Winsock's own codes, which differ from the errno constants of the same
// meaning.
bool netIsInterrupt(int error) { return error == WSAEINTR; }
bool netWouldBlock(int error) { return error == WSAEWOULDBLOCK; }



int netTcpSocket(int* fd) {
    *fd = -1;
    int rc = startWinsock();
    if (rc) return rc;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    *fd = (int)(unsigned)s;
    return 0;
}

int netConnectStart(int fd, uint32_t ipv4, uint16_t port, bool* inProgress) {
    NetAddress a;
    netMakeIPv4(&a, ipv4, port);
    *inProgress = false;
    if (connect(handle(fd), reinterpret_cast<const struct sockaddr*>(a.bytes), (int)a.length) == 0) return 0;
    int code = WSAGetLastError();
    // A non-blocking connect that has begun answers "would block" here.
    if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) {
        *inProgress = true;
        return 0;
    }
    return code;
}

int netWaitWritable(int fd, unsigned timeoutMS, int* error) {
    // A failed connect shows as an error or hang-up, not as writable: both
    // end the wait, and netConnectResult tells which.
    return pollSocket(fd, POLLWRNORM, timeoutMS, error);
}

// Call after netWaitWritable has ended the wait. Returns 0 only when the socket really has a peer.
int netConnectResult(int fd) {
    int value = 0;
    int len = sizeof value;
    if (getsockopt(handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) == SOCKET_ERROR)
        return WSAGetLastError();
    // SO_ERROR is also 0 while a connect is still pending, so a zero alone proves nothing;
    // getpeername fails until the connection exists.
    if (value) return value;
    struct sockaddr_storage peer;
    len = sizeof peer;
    return getpeername(handle(fd), reinterpret_cast<struct sockaddr*>(&peer), &len) == SOCKET_ERROR ? WSAGetLastError()
                                                                                                    : 0;
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
int netSetNoDelay(int fd) {
    BOOL on = TRUE;
    return setsockopt(handle(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) ==
                   SOCKET_ERROR
               ? WSAGetLastError()
               : 0;
}

int netSetReuseAddress(int) {
    // Windows rebinds a port whose earlier connections wait out TIME_WAIT
    // without any option, and SO_REUSEADDR there would let another socket
    // take a port that is in use: nothing to set.
    return 0;
}

int netListen(int fd, int backlog) { return listen(handle(fd), backlog) == SOCKET_ERROR ? WSAGetLastError() : 0; }

// On success the caller owns *client and closes it separately from the listening socket. On
// failure *client is -1 and from->length is left as it was.
int netAccept(int fd, int* client, NetAddress* from) {
    int len = (int)sizeof from->bytes;
    SOCKET s = accept(handle(fd), reinterpret_cast<struct sockaddr*>(from->bytes), &len);
    if (s == INVALID_SOCKET) {
        *client = -1;
        return WSAGetLastError();
    }
    *client = (int)(unsigned)s;
    from->length = (uint32_t)len;
    return 0;
}

// Returns the port in host byte order, or 0 if the call fails or the socket is not IPv4.
uint16_t netLocalPort(int fd) {
    struct sockaddr_in a;
    int len = sizeof a;
    if (getsockname(handle(fd), reinterpret_cast<struct sockaddr*>(&a), &len) == SOCKET_ERROR || a.sin_family != AF_INET)
        return 0;
    return ntohs(a.sin_port);
}

long netRecv(int fd, void* buffer, size_t capacity, int* error) {
    return transferred(recv(handle(fd), static_cast<char*>(buffer), (int)capacity, 0), error);
}

long netSendStream(int fd, const void* data, size_t length, int* error) {
    // Winsock raises no signal on a broken connection.
    return transferred(send(handle(fd), static_cast<const char*>(data), (int)length, 0), error);
}

bool netIsConnectionReset(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

int netWaitReadableAny(const int* fds, size_t count, bool* readable, unsigned timeoutMS, int* error) {
    WSAPOLLFD set[NET_MAX_WAIT_SOCKETS];
    if (count > NET_MAX_WAIT_SOCKETS) count = NET_MAX_WAIT_SOCKETS;
    for (size_t i = 0; i < count; i++) {
        set[i].fd = handle(fds[i]);
        set[i].events = POLLRDNORM;
        set[i].revents = 0;
    }
    int rc = pollSockets(set, count, timeoutMS, error);
    // The flags are cleared on timeout and error as well. A hang-up or error counts as readable,
    // so that the caller's next receive reports it.
    for (size_t i = 0; i < count; i++)
        readable[i] = rc > 0 && (set[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    return rc;
}

// Copies the first six-byte address of an adapter that is not the loopback one. When it returns
// false, mac is untouched.
bool netFirstHardwareAddress(uint8_t mac[6]) {
    ULONG size = 16 * 1024;
    // The list can grow between the sizing call and the read: a few tries.
    for (int attempt = 0; attempt < 3; attempt++) {
        IP_ADAPTER_ADDRESSES* list = static_cast<IP_ADAPTER_ADDRESSES*>(malloc(size));
        if (!list) return false;
        ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
        // On overflow this call stores the needed size in size, so the next attempt allocates
        // enough.
        ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            free(list);
            continue;
        }
        bool found = false;
        if (rc == NO_ERROR) {
            for (IP_ADAPTER_ADDRESSES* i = list; i && !found; i = i->Next) {
                if (i->IfType == IF_TYPE_SOFTWARE_LOOPBACK || i->PhysicalAddressLength != 6) continue;
                memcpy(mac, i->PhysicalAddress, 6);
                found = true;
            }
        }
        free(list);
        return found;
    }
    return false;
}

void netHostName(char* name, size_t size) {
    if (!size) return;
    // gethostname works only after WSAStartup, and this may be the first call into Winsock.
    // Failure yields an empty name.
    if (startWinsock() != 0 || gethostname(name, (int)size) != 0) name[0] = 0;
    // Ends the text even if the name filled the whole buffer.
    name[size - 1] = 0;
}
