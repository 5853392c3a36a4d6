// The "pull" feed of the "IDNServer" driver: a TCP connection to a
// forwarding peer (a push module of another library instance) at
// "pullAddress", which forwards IDN-Stream channel messages over it, each
// tagged with a link ID (FwdProtocol.h). Every link ID becomes a connection
// with its own session, as every client of the IDN-RT feed does. The feed
// answers the peer's service list request with the serviceIDs of its trunk's
// jacks, pings the peer every 2 s and drops the connection when a ping stays
// unanswered for 2 s more; it reconnects 2 s after a connection ended or an
// attempt failed.
//
// Everything runs on the feed's tap thread; forwarded messages are routed
// inside the feed's state semaphore, so they never overlap a transport
// change.
#pragma once

#include <cstdint>

#include "platform/wraptime.h"
#include "shared/FwdFetch.h"
#include "srcIDNServer/IDNServerDriver.h"

class IDNFwdConnection;

class IDNPullServerFeed : public IDNServerFeed {
public:
    IDNPullServerFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);
    ~IDNPullServerFeed() override;
    // The base init, then "pullAddress" (required: IPv4, optional port,
    // default 7844) and "maxLinks" (links open at once, default 64: a
    // peer cannot make the feed open a session for every link ID it makes
    // up).
    int init(IDD_ENV* env) override;
    // The tap loop, then every client aborted.
    void tapMain(IDD_ENV* env) override;
    // Connects, reconnects and serves the connection until the stop request.
    void tapLoop(IDD_ENV* env) override;

    // Serves a connected socket without the tap thread's timing (tap
    // thread, or a caller that drives the feed without its thread): takes
    // the socket over (closing one held before) ...
    void useConnection(IDD_ENV* env, int socket);
    // ... and handles what has arrived, up to 64 messages, without waiting.
    // 0 go on; negative: this side ends the connection; positive: the peer
    // ended it or the connection failed.
    int receiveRound(IDD_ENV* env);

    uint32_t peerAddress() const { return peerIPv4_; }
    uint16_t peerPort() const { return peerPort_; }

private:
    int handleConnect(IDD_ENV* env);
    void closeConnection(IDD_ENV* env);
    // 0 go on; negative: this side ends the connection; positive: the peer
    // ended it or the connection failed.
    int socketIO(IDD_ENV* env);
    int processTransport(IDD_ENV* env, uint32_t receiveUS);
    int sendServiceList(IDD_ENV* env);
    // Takes over the buffer (freeing it when not routed); -1 when a link
    // close without payload named no connection.
    int processFwdConnection(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, uint16_t linkID, bool closeLink);
    IDNFwdConnection* openLink(IDD_ENV* env, uint16_t linkID);

    uint32_t peerIPv4_ = 0;
    uint16_t peerPort_ = 7844;
    unsigned maxLinks_ = 64;
    // Tap thread: links refused at the cap, reported at most once a second.
    EventThrottle refusedLinks_{1000000};
    FwdFetch fetch_;
    uint8_t readAhead_[16384];
    bool connected_ = false;
    bool attempted_ = false;
    uint32_t lastAttemptUS_ = 0;
    uint32_t lastPingUS_ = 0;
    int32_t awaitedPing_ = -1;
    uint8_t nextPing_ = 0;
};

// One link of the peer: a connection named "L:<linkID>".
class IDNFwdConnection : public ISFConnection {
public:
    IDNFwdConnection(const char* name, uint16_t linkID) : ISFConnection(name), linkID(linkID) {}
    void cleanupClose(IDD_ENV* env) override;
    void cleanupAbort(IDD_ENV* env) override;

    uint16_t linkID;
};
