// UDP sockets and the host's network identity, behind one small interface
// (implemented per platform: net_posix.cpp, net_windows.cpp; the address
// helpers in net_address.cpp). Socket errors come back as the
// platform's error number.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket address as received (IPv4 or IPv6), with its length.
struct NetAddress {
    alignas(8) uint8_t bytes[128];
    uint32_t length;
};

// Each returns 0 or an error number.
int netUdpSocket(int* fd);
int netSetNonBlocking(int fd);
// Asks for a receive buffer of bytes (the system may grant less).
int netSetReceiveBuffer(int fd, int bytes);
int netBindAny(int fd, uint16_t port);
// The system's text of an error number that a net function returned
// ("Address already in use"), written into text; returns text.
const char* netErrorText(int error, char* text, size_t size);
int netConnectedUdpTo(int* fd, uint32_t ipv4, uint16_t port);  // a UDP socket aimed at one peer
int netClose(int fd);

// 1 readable, 0 timed out, -1 failed (error set; EINTR comes back as -1 too).
int netWaitReadable(int fd, unsigned timeoutMS, int* error);
// Bytes read, or -1 (error set). truncated: the datagram was longer than capacity.
long netRecvFrom(int fd, void* buffer, size_t capacity, NetAddress* from, bool* truncated, int* error);
// One slot of a batch read: the caller's buffer, and what arrived in it.
struct NetDatagram {
    void* buffer;
    size_t capacity;
    NetAddress from;
    long length;     // bytes of the datagram
    bool truncated;  // longer than capacity
};
// Reads up to count datagrams already waiting on a non-blocking socket, in
// one system call where the platform has one. The number read (0 when none
// waits), or -1 (error set) when reading failed before the first.
int netRecvBatch(int fd, NetDatagram* slots, unsigned count, int* error);
// Bytes sent, or -1 (error set).
long netSendTo(int fd, const void* data, size_t length, const NetAddress* to, int* error);
long netSend(int fd, const void* data, size_t length, int* error);
// Sends count datagrams to one address, in one system call where the
// platform has one; a datagram whose send fails is skipped, as a lone send
// that fails would be. The number of datagrams sent.
unsigned netSendBatch(int fd, const NetAddress* to, const void* const* data, const size_t* lengths, unsigned count);
bool netIsInterrupt(int error);
bool netWouldBlock(int error);

// Numeric host text and port of an address; 0 or the resolver's code.
// family: 4 or 6, 0 for other families.
int netNumericHost(const NetAddress* address, char* host, size_t hostSize, uint16_t* port, int* family);
// True when both are the same IPv4 (port, address) or IPv6 (port, address,
// scope) endpoint. comparable is false when the families differ or are unknown.
bool netSameEndpoint(const NetAddress* a, const NetAddress* b, bool* comparable);
// True when both are the same IPv4 address, or the same IPv6 address and
// scope, whatever their ports.
bool netSameHost(const NetAddress* a, const NetAddress* b);
// An IPv4 address of a peer.
void netMakeIPv4(NetAddress* out, uint32_t ipv4, uint16_t port);
// The IPv4 address (host byte order) of an IPv4 address, or of an IPv4
// address mapped into IPv6; false for any other.
bool netIPv4Of(const NetAddress* address, uint32_t* ipv4);
// Binds to one local IPv4 address (0 for all) at the port.
int netBindAddress(int fd, uint32_t ipv4, uint16_t port);
// A UDP socket for one local IPv4 address (0 for all) at the port that
// also receives the broadcasts arriving on that address's interface (which
// a socket bound to the address itself does not get on every platform):
// where needed the socket is tied to the interface and bound to all
// addresses; *broadcasts tells whether broadcasts reach it.
int netBindUdpInterface(int fd, uint32_t ipv4, uint16_t port, bool* broadcasts);

enum : unsigned { NET_MAX_WAIT_SOCKETS = 256 };

// TCP over IPv4. Each returns 0 or an error number unless said otherwise.
int netTcpSocket(int* fd);
// Starts connecting a non-blocking socket; inProgress tells that the
// connection is still being made (wait until writable, then netConnectResult).
int netConnectStart(int fd, uint32_t ipv4, uint16_t port, bool* inProgress);
// 1 writable, 0 timed out, -1 failed (error set).
int netWaitWritable(int fd, unsigned timeoutMS, int* error);
// After writability: 0 when the socket is connected to a peer, else the error.
int netConnectResult(int fd);
int netSetNoDelay(int fd);
int netSetReuseAddress(int fd);
int netListen(int fd, int backlog);
// Accepts one pending connection: *client gets the socket (-1 on failure).
int netAccept(int fd, int* client, NetAddress* from);
// The socket's local port, or 0.
uint16_t netLocalPort(int fd);
// Stream receive and send: bytes, 0 when the peer closed (receive), or -1
// (error set). Sends never raise a signal on a broken connection.
long netRecv(int fd, void* buffer, size_t capacity, int* error);
long netSendStream(int fd, const void* data, size_t length, int* error);
bool netIsConnectionReset(int error);
// Waits up to timeoutMS for any of count (at most NET_MAX_WAIT_SOCKETS) sockets to become readable;
// readable[i] tells which. 1 some readable, 0 timed out, -1 failed (error set).
int netWaitReadableAny(const int* fds, size_t count, bool* readable, unsigned timeoutMS, int* error);

// Hardware address of the first interface that is not a loopback and has a
// link-layer address; false when there is none or the list cannot be read.
bool netFirstHardwareAddress(uint8_t mac[6]);
// The host's name, zero-terminated, cut to size - 1.
void netHostName(char* name, size_t size);
