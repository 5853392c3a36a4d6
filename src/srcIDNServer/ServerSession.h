// Sessions and connections of the IDN server feeds.
//
// A ServerSession routes the channels of one client stream: its conduits are
// sink inputs requested from the jacks' patches in the session's own clock
// domain, which follows the client's timestamps. An ISFSession is the
// session of one client connection of a feed, bound to the trunk that serves
// the client; ISFConnection is that client link. All of them belong to the
// feed's tap thread.
#pragma once

#include "shared/ClockDomain.h"
#include "shared/ClosingInputKeeper.h"
#include "shared/DDNode.h"
#include "shared/DomainTime.h"
#include "shared/IDNSession.h"
#include "shared/ThrottledWarning.h"
#include "shared/iddDriver.h"

class IDNServerFeed;
class IDNServerTrunk;
class IDNServerJack;
class ISFConnection;

class ServerSession : public IDNSession {
public:
    explicit ServerSession(const char* name);
    ~ServerSession() override;

    // The conduit is a sink input from the jack's patch, running.
    CONDUIT_HANDLE_* requestConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service,
                                    uint8_t serviceMode) override;
    void releaseConduit(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                        bool abort) override;
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override;
    void reset(IDD_ENV* env) override;
    // Moves the session's clock along the message timestamps, then routes.
    int32_t processChannelMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;

    virtual int init(IDD_ENV* env);
    virtual void fini(IDD_ENV* env);
    // Asks every sink input for the state; 1, or 0 while any is pending.
    virtual int changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state);

    IDD_CLOCK_DOMAIN* clockDomain() { return clockDomain_.iface(); }
    // Where the channel's messages go: the diagnostic text of its sink
    // input (the services and their delays), or "not routed".
    const char* routeText(uint8_t channelID) const;

protected:
    static IDD_INPUT* inputOf(CONDUIT_HANDLE_* c) { return reinterpret_cast<IDD_INPUT*>(c); }
    static IDNServerJack* jackOf(SERVICE_HANDLE_* s) { return reinterpret_cast<IDNServerJack*>(s); }

    static constexpr unsigned kChannels = 64;
    IDD_INPUT* routes_[kChannels] = {};  // the routed channels' inputs
    ClosingInputKeeper keeper_;
    ExternalDomainTime domainTime_;
    ClockDomain clockDomain_;
    bool timeValid_ = false;
    uint32_t lastReferenceUS_ = 0;
    bool timeReady_ = false;
    // A client may route a channel to a muted service with every message.
    ThrottledWarning mutedWarning_;
};

// ISF: IDN server feed. The session of one client of a feed (a UDP client's
// group and address, or a forwarding link), with its close states and
// timeouts; it holds a use of the trunk that serves the client.
struct ISFSessionNode {};
struct ISFConnectionNode {};

class ISFSession : public ServerSession, public DDNode<ISFSessionNode> {
public:
    // Takes over the trunk use the caller took.
    ISFSession(const char* name, IDNServerTrunk* trunk);
    ~ISFSession() override;

    SERVICE_HANDLE_* requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                    uint8_t serviceMode) override;
    void releaseService(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;
    void reset(IDD_ENV* env) override;
    int32_t processChannelMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;

    virtual void cancelGracefully(IDD_ENV* env);
    virtual void cancelImmediately(IDD_ENV* env);
    // True when the session is to be destroyed.
    virtual bool checkTeardown(IDD_ENV* env, uint32_t now);

    int32_t closeState() const { return closeState_; }

private:
    const char* danglingText() const { return openChannelCount() ? ", dangling channels" : ""; }

    IDNServerTrunk* trunk_;
    int32_t closeState_ = 1;  // 1 active, -1 graceful close, 0 closed
    uint32_t closeStartUS_ = 0;
    bool active_ = false;
    uint32_t lastMessageUS_ = 0;
};

// The feed's lists (links in the DDNode bases).
typedef DDList<ISFSession, ISFSessionNode> ISFSessionList;
typedef DDList<ISFConnection, ISFConnectionNode> ISFConnectionList;

// The link of one client of an IDN server feed (ISF): its activity time,
// link timeout and the session it opened. Subclasses know the transport
// (an IDN-Hello address and client group, or a forwarding link ID).
class ISFConnection : public DDNode<ISFConnectionNode> {
public:
    explicit ISFConnection(const char* name);
    virtual void cleanupClose(IDD_ENV*) {}
    virtual void cleanupAbort(IDD_ENV*) {}
    virtual ~ISFConnection() {}
    virtual void handleLinkClose(IDD_ENV* env);
    virtual void handleTimeout(IDD_ENV* env, int32_t dt);
    virtual void handleAbort(IDD_ENV* env);
    // True (after handleTimeout) when the link has been quiet for over a second.
    virtual bool checkTeardown(IDD_ENV* env, uint32_t now);

    const char* name() const { return name_; }
    uint32_t lastActivityUS = 0;
    ISFSession* session = nullptr;

private:
    char name_[64];
};
