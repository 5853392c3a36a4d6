// A TCP end of the forwarding format on 127.0.0.1 for tests: plays the push
// side for a pull feed (listen, accept) or a push host for a push module
// (connect), and sends and receives framed messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/IdnController.h"

namespace testnet {

typedef std::vector<uint8_t> Bytes;


class FwdListener {
public:
    explicit FwdListener(uint16_t port);
    ~FwdListener();
    uint16_t port() const { return port_; }
    // An accepted socket, or -1 after timeoutMS.
    int accept(unsigned timeoutMS = 3000);

private:
    int fd_;
    uint16_t port_;
};

class FwdSocket {
public:
    explicit FwdSocket(int fd = -1) : fd_(fd) {}
    ~FwdSocket();
    FwdSocket(const FwdSocket&) = delete;
    FwdSocket& operator=(const FwdSocket&) = delete;
    // Connects to 127.0.0.1:port (or the address to) from the local address
    // from (host byte order; another 127.x.y.z plays another host); false
    // when refused.
    bool connect(uint16_t port, uint32_t from = 0x7F000001u, uint32_t to = 0x7F000001u);
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();
    // Sends raw bytes (whole).
    bool send(const Bytes& bytes);
    // The next framed message; empty after timeoutMS or when the peer closed
    // (closed() tells which).
    Bytes receive(unsigned timeoutMS = 3000);
    // The next message of that content ID, skipping others (pings, say).
    Bytes receiveType(uint16_t contentID, unsigned timeoutMS = 3000);
    bool closed() const { return closed_; }
    // Receive buffer asked for at the next connect (0: the system's).
    int receiveBufferBytes = 0;
    // True when the peer closes the connection within timeoutMS (messages
    // meanwhile are read and dropped).
    bool waitClosed(unsigned timeoutMS);

private:
    bool readExactly(uint8_t* p, size_t n, unsigned timeoutMS);
    int fd_;
    bool closed_ = false;
};

// Messages of the forwarding format.
Bytes fwdMessage(uint16_t contentID, const Bytes& payload = Bytes());
Bytes fwdForward(uint16_t linkID, const Bytes& channelMessage, bool closeLink = false);
Bytes fwdPingReply(uint16_t answered);
uint16_t fwdType(const Bytes& message);

}  // namespace testnet
