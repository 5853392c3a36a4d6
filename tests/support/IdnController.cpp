/*
 * Plays a UDP endpoint for tests, builds the packets it sends, and can record the traffic for
 * tshark to judge. Packets are made from the inside out: channelMessage builds a message, realtime
 * puts the packet header before it, and send transmits it. Both send and receive hand their bytes
 * to capture, which writes only while a capture file is open. dissectorComplaints later reads such
 * a file and reports what the dissector objected to.
 */
#include "support/IdnController.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "toolsys.h"

namespace testnet {

namespace {

// Tries the port by binding it on all interfaces, so one in use on a single local address normally
// counts as taken. The probe socket is closed at once to leave the port to the caller.
bool bindsOnAll(bool tcp, uint16_t port) {
    int fd = tcp ? toolsys::tcpSocket() : toolsys::udpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    toolsys::closeSocket(fd);
    return ok;
}

// Ports below the kernels' ephemeral ranges (Linux from 32768, Windows from
// 49152): a port handed out for binding to port 0, or for a connection, in
// another test process running at the same time cannot take it between
// this check and the test's own bind. Each process starts at its own place.
uint16_t freePort(bool tcp) {
    constexpr uint16_t kFirst = 20000, kCount = 12000;
    // Static, so later calls carry on from the last candidate instead of offering the same port
    // again.
    static uint32_t next = (uint32_t)std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u;
    for (int tries = 0; tries < 500; tries++) {
        // 7919 shares no factor with 12000, so successive steps land on different offsets: a
        // counter of 0, 1, 2 gives 20000, 27919, 23838. The result stays within 20000 to 31999.
        uint16_t port = (uint16_t)(kFirst + (next++ * 7919u) % kCount);
        if (bindsOnAll(tcp, port)) return port;
    }
    // No candidate could be bound; 0 is outside the range and marks the failure.
    return 0;
}

}  // namespace

uint16_t freeUdpPort() { return freePort(false); }
uint16_t freeTcpPort() { return freePort(true); }

Controller::Controller(uint16_t serverPort, uint32_t from, uint32_t to) : serverPort_(serverPort), serverAddress_(to) {
    fd_ = toolsys::udpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind left the port to the system; the number it chose is needed for the headers that
    // capture writes.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    localPort_ = ntohs(a.sin_port);
}

Controller::~Controller() {
    stopCapture();
    toolsys::closeSocket(fd_);
}

void Controller::send(const Bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(serverAddress_);
    to.sin_port = htons(serverPort_);
    sendto(fd_, reinterpret_cast<const char*>(packet.data()), (int)packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
    capture(packet, true);
}

Bytes Controller::receive(unsigned timeoutMS) {
    if (!toolsys::waitSocket(fd_, false, timeoutMS)) return Bytes();
    // Larger than any UDP payload, so no datagram is cut off.
    Bytes b(65536);
    long n = recv(fd_, reinterpret_cast<char*>(b.data()), (int)b.size(), 0);
    // An error and an empty datagram both end as empty bytes, just like a timeout, and capture
    // skips them.
    b.resize(n > 0 ? (size_t)n : 0);
    capture(b, false);
    return b;
}

namespace {
// Written in the machine's own byte order; pcap readers detect that order from the magic number.
void put32(FILE* f, uint32_t v) { fwrite(&v, 4, 1, f); }
void put16(FILE* f, uint16_t v) { fwrite(&v, 2, 1, f); }
}  // namespace

// The given port replaces the server's real one in the recorded headers, so a capture can show a
// fixed port while the server runs on another.
void Controller::startCapture(const std::string& path, uint16_t serverPortInCapture) {
    stopCapture();
    capturePort_ = serverPortInCapture;
    pcap_ = fopen(path.c_str(), "wb");
    if (!pcap_) return;
    // The pcap file header: this magic number announces microsecond timestamps, followed by
    // version 2.4, time zone, accuracy, longest record and link type.
    put32(pcap_, 0xA1B2C3D4);
    put16(pcap_, 2);
    put16(pcap_, 4);
    put32(pcap_, 0);
    put32(pcap_, 0);
    put32(pcap_, 65535);
    put32(pcap_, 101);  // raw IPv4
}

void Controller::stopCapture() {
    if (pcap_) fclose(pcap_);
    pcap_ = nullptr;
}

// The socket hands over payloads only, so an IPv4 header of 20 bytes and a UDP header of 8 are
// made up in front of each.
void Controller::capture(const Bytes& packet, bool fromController) {
    if (!pcap_ || packet.empty()) return;
    Bytes ip(28 + packet.size(), 0);
    // Version 4 and a header of five 32-bit words.
    ip[0] = 0x45;
    uint16_t total = (uint16_t)ip.size();
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[8] = 64;
    ip[9] = 17;  // UDP
    ip[12] = 127, ip[15] = 1;
    ip[16] = 127, ip[19] = fromController ? 2 : 3;
    if (!fromController) ip[15] = 3, ip[19] = 2;
    // The IPv4 header checksum: the sum of ten 16-bit words with the carries folded back in, then
    // inverted. A sum of 0x12345 folds to 0x2346 and gives 0xDCB9. The other header fields must be
    // set by now and the checksum field still zero.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t csum = (uint16_t)~sum;
    ip[10] = (uint8_t)(csum >> 8);
    ip[11] = (uint8_t)csum;
    uint16_t src = fromController ? localPort_ : capturePort_;
    uint16_t dst = fromController ? capturePort_ : localPort_;
    ip[20] = (uint8_t)(src >> 8), ip[21] = (uint8_t)src;
    ip[22] = (uint8_t)(dst >> 8), ip[23] = (uint8_t)dst;
    // The UDP length counts its own 8 bytes. The checksum after it stays 0, which in IPv4 means
    // none was computed.
    uint16_t ulen = (uint16_t)(8 + packet.size());
    ip[24] = (uint8_t)(ulen >> 8), ip[25] = (uint8_t)ulen;
    memcpy(ip.data() + 28, packet.data(), packet.size());
    int64_t nowUS = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    put32(pcap_, (uint32_t)(nowUS / 1000000));
    put32(pcap_, (uint32_t)(nowUS % 1000000));
    // Stored length and original length are equal, as the packet is recorded whole.
    put32(pcap_, (uint32_t)ip.size());
    put32(pcap_, (uint32_t)ip.size());
    fwrite(ip.data(), 1, ip.size(), pcap_);
    // Flushed after each record, so the file can be read while the capture is still open.
    fflush(pcap_);
}

Bytes header(uint8_t command, uint8_t clientGroup, uint16_t sequence) {
    return Bytes{command, (uint8_t)(clientGroup & 0x0F), (uint8_t)(sequence >> 8), (uint8_t)sequence};
}

Bytes channelMessage(uint8_t channelID, uint32_t timestamp, bool config, uint8_t flags, uint8_t serviceID,
                     uint8_t serviceMode, const Bytes& payload, uint8_t chunkType) {
    Bytes m(8 + (config ? 4 : 0));
    // Channel 3 with a configuration and chunk type 0x20 gives 0xC320. The channel is masked to
    // six bits to keep it out of the two flag bits.
    uint16_t contentID = (uint16_t)(0x8000 | (config ? 0x4000 : 0) | (channelID & 0x3F) << 8 | chunkType);
    m[2] = (uint8_t)(contentID >> 8);
    m[3] = (uint8_t)contentID;
    m[4] = (uint8_t)(timestamp >> 24), m[5] = (uint8_t)(timestamp >> 16);
    m[6] = (uint8_t)(timestamp >> 8), m[7] = (uint8_t)timestamp;
    if (config) {
        // Left at 0 here; a caller whose payload starts with configuration words sets their count
        // afterwards, as audioMessage does.
        m[8] = 0;
        m[9] = flags;
        m[10] = serviceID;
        m[11] = serviceMode;
    }
    m.insert(m.end(), payload.begin(), payload.end());
    // Filled in last, since the size covers header, configuration and payload: 12 + 10 bytes give
    // 00 16.
    m[0] = (uint8_t)(m.size() >> 8);
    m[1] = (uint8_t)m.size();
    return m;
}

Bytes realtime(uint8_t command, uint16_t sequence, const Bytes& message, uint8_t clientGroup) {
    Bytes p = header(command, clientGroup, sequence);
    p.insert(p.end(), message.begin(), message.end());
    return p;
}

// An empty answer means no complaint. Error output is merged into the text, so a failed run can be
// quoted, and fullOutput is filled even then.
std::string dissectorComplaints(const std::string& pcapPath, std::string* fullOutput, uint16_t fromPort) {
    std::string cmd = "tshark -n -r " + pcapPath + " -V -o udp.check_checksum:FALSE 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "cannot run tshark";
    std::string out;
    char line[1024];
    while (fgets(line, sizeof line, p)) out += line;
    int status = pclose(p);
    if (fullOutput) *fullOutput = out;
    if (status != 0) return "tshark failed: " + out.substr(0, 400);
    // Judge only the frames sent from the given port (0: every frame).
    std::string complaints;
    size_t judged = 0;
    // The comma ends the number, so port 725 does not match 7255.
    std::string srcPort = "Src Port: " + std::to_string(fromPort) + ",";
    for (size_t at = 0; at < out.size();) {
        // Searching from at + 1 skips the newline that starts the current frame, so the next one
        // is found.
        size_t next = out.find("\nFrame ", at + 1);
        std::string frame = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? out.size() : next;
        if (frame.find("Ilda Digital Network") == std::string::npos) continue;
        if (fromPort && frame.find(srcPort) == std::string::npos) continue;
        judged++;
        for (const char* bad : {"Malformed", "[Expert Info (Warning", "[Expert Info (Error", "Exception"})
            if (frame.find(bad) != std::string::npos) {
                complaints += frame.substr(0, 600) + "\n";
                // One complaint per frame is enough, even if several markers match.
                break;
            }
    }
    // A capture without a frame to judge must not pass as free of complaints.
    if (!judged && complaints.empty()) complaints = "no IDN packets were dissected";
    return complaints;
}

}  // namespace testnet
