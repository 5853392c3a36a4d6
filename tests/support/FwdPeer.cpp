/*
 * Opens loopback TCP sockets for tests and moves length-framed messages over them. A listener is
 * already listening when its constructor returns, so a peer may connect before accept is called.
 * Reads go through readExactly, which bounds the wait and notes in closed_ that the stream has
 * ended; receive, receiveType and waitClosed build on that flag. The free functions wrap a payload
 * into a frame and read its content ID back.
 */
#include "support/FwdPeer.h"

#include <chrono>

#include "toolsys.h"
#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif

namespace testnet {

namespace {
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
// Steady clock, so a change of the system time cannot stretch or cut a deadline.
long long nowMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
bool waitReadable(int fd, long long timeoutMS) { return toolsys::waitSocket(fd, false, timeoutMS); }
}  // namespace

FwdListener::FwdListener(uint16_t port) {
    fd_ = toolsys::tcpSocket();
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a = loopback(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    // With port 0 the system picks the port, so the real number is read back for port().
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

FwdListener::~FwdListener() { toolsys::closeSocket(fd_); }

// The caller owns the returned descriptor; a FwdSocket built from it closes it.
int FwdListener::accept(unsigned timeoutMS) {
    if (!waitReadable(fd_, timeoutMS)) return -1;
    return (int)::accept(fd_, nullptr, nullptr);
}

FwdSocket::~FwdSocket() { close(); }

void FwdSocket::close() {
    if (fd_ >= 0) toolsys::closeSocket(fd_);
    // The -1 makes a second close, such as the destructor's, do nothing. closed_ stays as it is,
    // since it records the end seen while reading.
    fd_ = -1;
}

bool FwdSocket::connect(uint16_t port, uint32_t from, uint32_t to) {
    close();
    closed_ = false;
    fd_ = toolsys::tcpSocket();
    // Set before connecting, because TCP settles its window scaling in the handshake.
    if (receiveBufferBytes > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBufferBytes),
                   sizeof receiveBufferBytes);
    sockaddr_in local = loopback(0);
    local.sin_addr.s_addr = htonl(from);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close();
        return false;
    }
    sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = htonl(to);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    int on = 1;
    // Small messages leave at once instead of being held back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
}

bool FwdSocket::send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A stream may take only part of the data, so the loop goes on from what was accepted.
        long n = toolsys::sendStream(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

bool FwdSocket::readExactly(uint8_t* p, size_t n, unsigned timeoutMS) {
    // One deadline covers all n bytes, however many pieces they arrive in.
    long long end = nowMS() + timeoutMS;
    size_t got = 0;
    while (got < n) {
        if (!waitReadable(fd_, end - nowMS())) return false;
        long r = toolsys::recvStream(fd_, p + got, n - got);
        if (r <= 0) {
            closed_ = true;
            return false;
        }
        got += (size_t)r;
    }
    return true;
}

Bytes FwdSocket::receive(unsigned timeoutMS) {
    if (fd_ < 0 || closed_) return Bytes();
    uint8_t header[4];
    if (!readExactly(header, 4, timeoutMS)) return Bytes();
    // The length is big-endian and counts the 4 header bytes: 00 0A means 10 in total, so 6 more
    // are read. A total of 4 or less yields the header alone.
    size_t total = (size_t)header[0] << 8 | header[1];
    Bytes m(header, header + 4);
    if (total > 4) {
        m.resize(total);
        if (!readExactly(m.data() + 4, total - 4, timeoutMS)) return Bytes();
    }
    return m;
}

Bytes FwdSocket::receiveType(uint16_t contentID, unsigned timeoutMS) {
    long long end = nowMS() + timeoutMS;
    for (;;) {
        long long left = end - nowMS();
        if (left <= 0) return Bytes();
        Bytes m = receive((unsigned)left);
        // An empty result ends the search too, as it means a timeout or a closed stream.
        if (m.empty() || fwdType(m) == contentID) return m;
    }
}

bool FwdSocket::waitClosed(unsigned timeoutMS) {
    long long end = nowMS() + timeoutMS;
    while (!closed_) {
        long long left = end - nowMS();
        if (left <= 0) return false;
        // Only reading can reveal the close, so messages are drained until closed_ is set.
        receive((unsigned)left);
    }
    return true;
}

Bytes fwdMessage(uint16_t contentID, const Bytes& payload) {
    // The length includes the header: a 3-byte payload gives 00 07.
    size_t total = 4 + payload.size();
    Bytes m{(uint8_t)(total >> 8), (uint8_t)total, (uint8_t)(contentID >> 8), (uint8_t)contentID};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

Bytes fwdForward(uint16_t linkID, const Bytes& channelMessage, bool closeLink) {
    Bytes payload{(uint8_t)(closeLink ? 0x20 : 0x10), 0, (uint8_t)(linkID >> 8), (uint8_t)linkID};
    payload.insert(payload.end(), channelMessage.begin(), channelMessage.end());
    return fwdMessage(0x2210, payload);
}

Bytes fwdPingReply(uint16_t answered) { return fwdMessage(0x2205, Bytes{0, 0, (uint8_t)(answered >> 8), (uint8_t)answered}); }

uint16_t fwdType(const Bytes& m) { return m.size() >= 4 ? (uint16_t)(m[2] << 8 | m[3]) : 0; }

}  // namespace testnet
