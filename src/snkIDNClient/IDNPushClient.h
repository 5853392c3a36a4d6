// The "push" transport of the IDN client: the module listens on a TCP port
// (FwdProtocol.h) and offers its services to the programs that connect, the
// push hosts (such as the "pull" feed of another library instance). Each
// host is asked for the serviceIDs it wants; its answer becomes its
// subscription, and from then on it receives every channel message of the
// channels routed to those services, framed with the terminal's ID as the
// link ID.
//
// Threads: the module's listen thread accepts hosts, receives their
// messages, answers them and removes hosts that close, fail or fall silent
// for 3 s; the terminals' sink threads send channel data (sendMessage); the
// manager's thread runs init and fini. The host list is read under the
// module's host lock held shared and changed only by the listen thread under
// it held exclusively. Each host's light lock serializes its socket writes
// and its subscription and open-channel flags, so replies and channel data
// of several terminals never interleave within a message.
//
// A host's open-channel flags are kept per link (terminal ID) and channel:
// two terminals that use the same channel number do not share them.
//
// Nothing a host does holds a sender: every message goes into the host's
// send queue, a byte ring of fixed size, and from there to the socket
// without blocking (by the sender right away, by the listen thread for what
// the socket could not take yet). A host whose queue has no room for a
// message is dropped. A host that has not answered with its service list
// within 2 s is closed; "maxHostsPerAddress" bounds the connections of one
// address and "allowedClients" the addresses that may connect at all.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/LightLock.h"
#include "platform/wraptime.h"
#include "shared/AddressFilter.h"
#include "shared/FwdFetch.h"
#include "shared/RWLock.h"
#include "shared/WorkerThread.h"
#include "snkIDNClient/IDNClientDriver.h"

// One accepted connection.
struct PushHost {
    enum : unsigned { MAX_LINKS = 64 };
    // Channels open for the host on one link; linkID 0 marks a free slot
    // (terminal IDs start at 1).
    struct LinkChannels {
        uint16_t linkID;
        uint64_t open;
    };

    // Why a connection is closed by this side (close causes below 0).
    enum : int32_t { CLOSED_BY_SERVER = -1, QUEUE_FULL = -2, SEND_FAILED = -3 };

    FwdFetch fetch;
    char peer[101] = "";
    uint32_t ipv4 = 0;  // 0 for a peer that is not IPv4
    LightLock lock;
    // Send queue (under lock): bytes of whole messages that the socket has
    // not taken yet, from head on, wrapping at capacity.
    uint8_t* queue = nullptr;
    size_t capacity = 0;
    size_t head = 0;
    size_t queued = 0;
    int sendError = 0;  // the socket's error when the close cause is SEND_FAILED
    uint32_t acceptedUS = 0;
    bool hasServiceList = false;
    uint64_t subscribed[4] = {0, 0, 0, 0};
    LinkChannels links[MAX_LINKS] = {};
    uint32_t lastActivityUS = 0;
    uint16_t logMark = 0;
    bool newMark = false;
    // 0 while the connection stays open; set by the listen thread and by
    // senders, read by the listen thread without the host's lock.
    std::atomic<int32_t> closeCause{0};
    PushHost* next = nullptr;

    bool isSubscribed(uint8_t serviceID) const { return (subscribed[serviceID >> 6] >> (serviceID & 63)) & 1; }
    bool isOpen(uint16_t linkID, unsigned channelID) const;
    // False when every link slot is taken.
    bool setOpen(uint16_t linkID, unsigned channelID);
    void clearOpen(uint16_t linkID, unsigned channelID);
    void dropLink(uint16_t linkID);

    // Under lock: hands the queue to the socket without blocking, then the
    // message when it fits. False (and the close cause set) when the host
    // is closing, its socket failed or the queue has no room for the message.
    bool send(const uint8_t* message, size_t length);
    // Under lock: as much of the queue as the socket takes now.
    void flush();
};

class IDNPushClientModule : public IDNClientModule {
public:
    IDNPushClientModule(IDNClientDriver* driver, IDD_SETUP_PARAM* setup);
    ~IDNPushClientModule() override;
    // The client module's init, "pushAddress" (optional: only its port is
    // used, default 7844), then the listen thread. 0 or -1.
    int init(IDD_ENV* env) override;
    // The module's fini, then the listen thread stopped.
    void fini(IDD_ENV* env) override;
    // A terminal with a terminal ID that no other terminal of the module uses.
    BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) override;

    // What a message sent to the hosts carries.
    struct Routing {
        uint16_t linkID;
        bool hasChannel;
        uint8_t channelID;
        bool routes;      // a routing configuration
        bool closes;      // a closing configuration
        uint8_t serviceID;
    };
    // Sends a framed message to every host that is to get it (sink threads).
    // Never blocks: a host that cannot take the message is dropped.
    void sendMessage(IDD_ENV* env, const uint8_t* message, size_t length, const Routing& routing);

    uint16_t port() const { return port_; }
    // Hosts connected (any thread).
    unsigned hostCount();
    // Bytes of each host's send queue.
    static const size_t SEND_QUEUE_SIZE = 256 * 1024;

private:
    static void listenThreadMain(IDD_ENV* env, int concurrencyID, void* module);
    void listenLoop(IDD_ENV* env, int listenSocket);
    void acceptHost(IDD_ENV* env, int listenSocket, uint32_t now);
    int processHostMessage(IDD_ENV* env, PushHost* host);
    void sendServiceMap(IDD_ENV* env, PushHost* host, bool withEntries);
    void removeClosedHosts(IDD_ENV* env);
    void closeHost(PushHost* host);
    // Listen thread: sends what the hosts' queues hold; true when some
    // bytes are still waiting.
    bool flushHosts();

    uint32_t address_ = 0;  // 0: all local addresses
    uint16_t port_ = 7844;
    unsigned maxHostsPerAddress_ = 8;
    AddressFilter allowed_;
    // Listen thread: refused connections, reported at most once a second.
    EventThrottle refusedReport_{1000000};
    WorkerThread listenThread_{logIdent().get(), "Listen", "IDNPushClientModule~listenThread", "IDNPushClientModule"};
    uint16_t terminalCounter_ = 0;
    RWLock hostLock_;
    PushHost* hosts_ = nullptr;
    unsigned hostCount_ = 0;
    uint16_t logMarkNumber_ = 0;
    char startFault_[160] = "";  // why the listen thread could not start; written before it ends
};

class IDNPushClientTerminal : public IDNClientTerminal {
public:
    IDNPushClientTerminal(IDNPushClientModule* module, BasicSinkAdmin* admin, uint16_t terminalID);
    void fini(IDD_ENV* env) override;
    void drainControl(IDD_ENV* env, bool active) override;
    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void drainCancel(IDD_ENV* env, int channelID) override;

    uint16_t terminalID() const { return terminalID_; }

private:
    IDNPushClientModule* pushModule() const { return static_cast<IDNPushClientModule*>(module()); }

    uint16_t terminalID_;
};
