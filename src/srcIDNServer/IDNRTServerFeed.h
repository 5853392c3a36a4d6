// The "IDN-RT" feed of the "IDNServer" driver: a UDP server for IDN-Hello
// (ping, group, scan, service map) and IDN-RT realtime packets, each of
// which carries one IDN-Stream channel message. A client is its address and
// client group; the trunk whose "clientGroup" covers the group serves it,
// with one connection and one session per (client group, address).
//
// Two threads work for the feed: the receive thread reads the socket into
// taxi buffers and queues them (an empty buffer after 50 ms without
// traffic), and the tap thread takes them off the queue, answers requests
// and routes the streams. The queue has exactly these two users; replies go
// out on the same socket from the tap thread only.
//
// Road of one realtime packet relayed to a device, thread by thread:
//  1. receive thread (receiveLoop): select, then batch reads (recvmmsg)
//     until the socket is empty, each datagram into a scratch slot,
//     copy into a taxi buffer of the datagram's size counted on the feed's
//     taxi source, enqueue on the adaptive queue, signal the tap thread
//     (a system call only when it sleeps);
//  2. tap thread (runTap -> processCommand -> processRtConnection): finds or
//     opens the IDNHelloConnection of (client group, address) and its
//     ISFSession, strips the IDN-Hello header; the session (IDNSession)
//     parses the channel message, opens a routed channel through
//     requestConduit (a sink input from the jack's patch) and hands the
//     buffer to that input: patch fan-out, filter inputs on the same thread;
//  3. still on the tap thread, the sink input (QueuedSinkInput) maps the
//     channel onto a terminal channel and passes the message to its
//     QueuedSinkTerminal: due now and nothing queued before it, it is
//     drained on the spot; otherwise it goes into the meld queue;
//  4. sink thread of the terminal (consumeQueue), for queued messages:
//     wakes at the head's due time and drains it;
//  5. drain (IDNRTClientTerminal::drainMessage, under the drain lock):
//     writes the IDN-Hello header into the buffer's transport room, sendto
//     to the device, frees the buffer (back to the pool, count dropped).
#pragma once

#include <atomic>

#include "platform/net.h"
#include "platform/wraptime.h"
#include "shared/AdaptiveQueue.h"
#include "shared/AddressFilter.h"
#include "shared/IDNHello.h"
#include "shared/ThrottledWarning.h"
#include "srcIDNServer/ClientBufferShare.h"
#include "srcIDNServer/IDNServerDriver.h"

class IDNHelloConnection;

class IDNRTServerFeed : public IDNServerFeed {
public:
    IDNRTServerFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);
    ~IDNRTServerFeed() override;
    SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    int init(IDD_ENV* env) override;
    int start(IDD_ENV* env) override;
    void stop(IDD_ENV* env) override;
    void tapMain(IDD_ENV* env) override;
    void runTap(IDD_ENV* env) override;

    uint16_t port() const { return port_; }
    unsigned maxClients() const { return maxClients_; }
    unsigned maxClientsPerHost() const { return maxClientsPerHost_; }
    const uint8_t* unitID() const { return unitID_; }
    const char* hostName() const { return hostName_; }

    // Where replies to the packet being processed go.
    struct ReplyContext {
        int socket;
        uint8_t* sendBuffer;
        size_t sendSize;
        NetAddress address;
    };
    // Answers or routes one prepared packet; takes over the buffer.
    void processCommand(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, ReplyContext& reply);

private:
    static constexpr size_t kMaxDatagram = 65536;
    static constexpr size_t kMaxAddressLength = 64;  // raw socket address kept in a buffer's origin

    // The socket: start, stop and the receive thread (IDNRTServerReceive.cpp).
    static void recvThreadMain(IDD_ENV* env, int concurrencyID, void* feed);
    void receiveLoop(IDD_ENV* env);
    void takeDatagram(IDD_ENV* env, TracePrinter& tp, const NetDatagram& d, uint32_t now);
    void wakeTap();
    // The receive thread hands each datagram's sender to the tap thread in
    // the buffer itself: the raw socket address in the origin field (the
    // tap thread writes the sender's text over it once it has read it) and
    // its length in holderLink, which a buffer does not use before it is
    // routed. takeSender: false when the stashed length is not valid.
    static void stashSender(IDD_TAXI_BUFFER* buffer, const NetAddress& from);
    static bool takeSender(const IDD_TAXI_BUFFER* buffer, NetAddress* to);

    // Tap thread.
    // Tap thread: the text of a sender's address ("host:port") into origin;
    // false when the address cannot be written.
    bool originText(IDD_ENV* env, uint32_t now, const NetAddress& address, char* origin, size_t size);
    void sendReply(IDD_ENV* env, ReplyContext& reply, const uint8_t* packet, size_t length);
    // Sends the length bytes that a reply builder wrote into the send
    // buffer; length 0 (the buffer holds less than need bytes) logs
    // "<origin>|<what>: Insufficient send buffer, <need> > <size>".
    void sendBuilt(IDD_ENV* env, TracePrinter& tp, ReplyContext& reply, size_t length, const char* origin,
                   const char* what, size_t need);
    uint8_t processRtConnection(IDD_ENV* env, uint16_t* events, uint8_t command, IDD_TAXI_BUFFER* buffer,
                                ReplyContext& reply);
    uint8_t processRtPacket(IDD_ENV* env, IDNHelloConnection* connection, IDD_TAXI_BUFFER* buffer);
    // Whether a new connection from address may open: false when the feed
    // already serves "maxClients" connections, or "maxClientsPerHost" from
    // that host. A refusal costs no memory and one throttled line.
    bool admitConnection(IDD_ENV* env, const NetAddress& address, const char* peer);
    // Whether the connection may hold one more buffer downstream; a message
    // it may not is dropped and counted in one throttled line.
    bool admitBuffer(IDD_ENV* env, IDNHelloConnection* connection, const IDD_TAXI_BUFFER* buffer);
    // Reports what the throttles above still count (tap thread, when idle).
    void flushReports(IDD_ENV* env, uint32_t now);
    void serviceMapReply(IDD_ENV* env, const idnhello::Header& request, ReplyContext& reply);
    unsigned dropQueued(IDD_ENV* env);

    uint16_t port_ = idnhello::DEFAULT_PORT;
    unsigned maxClients_ = 64;
    unsigned maxClientsPerHost_ = 16;
    // Buffers that the connections hold downstream, all together (any
    // thread frees them); the receive queue's own are the rest of the feed's.
    std::atomic<uint32_t> heldTotal_{0};
    uint32_t address_ = 0;  // "localAddress": the one to bind, 0 for all
    // "allowedClients": who may stream in (scans and maps stay open), and
    // the tap thread's count of refused realtime packets, reported at most
    // once a second.
    AddressFilter allowed_;
    EventThrottle strangerReport_{1000000};
    // Bytes of the datagrams in the receive queue (receive thread adds, tap
    // thread takes off).
    std::atomic<uint32_t> queuedBytes_{0};
    uint8_t unitID_[idnhello::UNIT_ID_SIZE] = {};
    char hostName_[idnhello::HOST_NAME_SIZE + 1] = {};
    int socket_ = -1;
    AdaptiveQueue queue_;
    WorkerThread recvThread_{logIdent().get(), "Recv", "IDNRTServerFeed~recvThread", "IDNRTServerFeed"};
    uint8_t* sendBuffer_ = nullptr;
    size_t sendSize_ = 0;
    // Tap thread: the last sender's address and its text. A stream comes
    // from one sender packet after packet; its text is written once.
    NetAddress lastSender_{};
    char lastSenderText_[sizeof(IDD_TAXI_BUFFER::origin)] = {};
    // Receive thread: datagrams dropped because too many of the feed's
    // buffers were under way, and datagrams too large for a taxi buffer;
    // each reported at most once a second with its count.
    EventThrottle overloadReport_{1000000};
    EventThrottle oversizeReport_{1000000};
    // Tap thread: connections refused over the caps, and messages dropped
    // because their connection held its part of the buffers.
    EventThrottle refusedReport_{1000000};
    EventThrottle shareReport_{1000000};
    // Tap thread: complaints a peer can cause with every packet.
    ThrottledWarning prepWarning_, commandWarning_, sequenceWarning_, addressWarning_, sendWarning_;
};

class IDNRTServerTrunk : public IDNServerTrunk {
public:
    IDNRTServerTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
    int init(IDD_ENV* env) override;
    bool covers(uint8_t clientGroup) const { return (groupMask_ >> clientGroup) & 1; }
    int16_t groupMask() const { return groupMask_; }

private:
    int16_t groupMask_ = -1;
};

class IDNHelloConnection : public ISFConnection {
public:
    IDNHelloConnection(const char* name, const NetAddress& address, uint8_t clientGroup)
        : ISFConnection(name), address(address), clientGroup(clientGroup) {}
    ~IDNHelloConnection() override;
    void cleanupClose(IDD_ENV* env) override;
    void cleanupAbort(IDD_ENV* env) override;

    NetAddress address;
    uint8_t clientGroup;
    uint16_t events = idnhello::EVENT_NEW_CONNECTION;
    bool sequenceSeen = false;
    uint16_t expectedSequence = 0;
    // The buffers this connection holds downstream.
    ClientBufferShare* share = nullptr;
};
