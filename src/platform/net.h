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
int netBindAny(int fd, uint16_t port);
int netConnectedUdpTo(int* fd, uint32_t ipv4, uint16_t port);  // a UDP socket aimed at one peer
int netClose(int fd);

// 1 readable, 0 timed out, -1 failed (error set; EINTR comes back as -1 too).
int netWaitReadable(int fd, unsigned timeoutMS, int* error);
// Bytes read, or -1 (error set). truncated: the datagram was longer than capacity.
long netRecvFrom(int fd, void* buffer, size_t capacity, NetAddress* from, bool* truncated, int* error);
// Bytes sent, or -1 (error set).
long netSendTo(int fd, const void* data, size_t length, const NetAddress* to, int* error);
long netSend(int fd, const void* data, size_t length, int* error);
bool netIsInterrupt(int error);
bool netWouldBlock(int error);

// Numeric host text and port of an address; 0 or the resolver's code.
// family: 4 or 6, 0 for other families.
int netNumericHost(const NetAddress* address, char* host, size_t hostSize, uint16_t* port, int* family);
// True when both are the same IPv4 (port, address) or IPv6 (port, address,
// scope) endpoint. comparable is false when the families differ or are unknown.
bool netSameEndpoint(const NetAddress* a, const NetAddress* b, bool* comparable);
// An IPv4 address of a peer.
void netMakeIPv4(NetAddress* out, uint32_t ipv4, uint16_t port);

// Hardware address of the first interface that is not a loopback and has a
// link-layer address; false when there is none or the list cannot be read.
bool netFirstHardwareAddress(uint8_t mac[6]);
// The host's name, zero-terminated, cut to size - 1.
void netHostName(char* name, size_t size);
