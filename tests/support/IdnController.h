// A test controller on 127.0.0.1: sends IDN-Hello / IDN-RT packets to a
// server port and reads the replies, and can record every packet it sent
// and received into a pcap file for an independent dissector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testnet {

typedef std::vector<uint8_t> Bytes;

// A UDP or TCP port that was free on every address a moment ago, outside
// the range the system hands out by itself.
uint16_t freeUdpPort();
uint16_t freeTcpPort();

class Controller {
public:
    // Sends from 127.0.0.1 (or the address from, host byte order) to the
    // server at 127.0.0.1 (or to).
    explicit Controller(uint16_t serverPort, uint32_t from = 0x7F000001u, uint32_t to = 0x7F000001u);
    ~Controller();
    uint16_t localPort() const { return localPort_; }

    void send(const Bytes& packet);
    // The next datagram, or an empty vector after timeoutMS.
    Bytes receive(unsigned timeoutMS = 1000);
    // Sends and waits for one reply.
    Bytes request(const Bytes& packet, unsigned timeoutMS = 1000) {
        send(packet);
        return receive(timeoutMS);
    }
    // Records every packet from now on as IPv4/UDP between this controller
    // and serverPortInCapture (7255 makes dissectors recognise IDN).
    void startCapture(const std::string& pcapPath, uint16_t serverPortInCapture = 7255);
    void stopCapture();

private:
    void capture(const Bytes& packet, bool fromController);
    int fd_;
    uint16_t serverPort_;
    uint32_t serverAddress_;
    uint16_t localPort_;
    FILE* pcap_ = nullptr;
    uint16_t capturePort_ = 7255;
};

// Packet builders.
Bytes header(uint8_t command, uint8_t clientGroup, uint16_t sequence);
// One IDN-Stream channel message; with config, a routing configuration to
// serviceID/serviceMode (flags: 0x01 routing, 0x02 close). payload follows.
Bytes channelMessage(uint8_t channelID, uint32_t timestamp, bool config, uint8_t flags, uint8_t serviceID,
                     uint8_t serviceMode, const Bytes& payload, uint8_t chunkType = 0x01);
Bytes realtime(uint8_t command, uint16_t sequence, const Bytes& message, uint8_t clientGroup = 0);

// Runs tshark over a capture; empty when every IDN packet sent from fromPort
// (0: every IDN packet) decodes cleanly, else the offending frames (or why
// tshark could not run).
std::string dissectorComplaints(const std::string& pcapPath, std::string* fullOutput = nullptr,
                                uint16_t fromPort = 7255);

}  // namespace testnet
