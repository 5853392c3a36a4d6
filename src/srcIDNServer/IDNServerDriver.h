// The "IDNServer" source driver: each feed is a server that takes IDN
// streams from network clients ("IDN-RT": IDN-Hello / IDN-RT over UDP). A
// trunk groups the jacks that one set of clients may reach; each jack is one
// IDN service (a service ID with a service type) patched to the services
// that consume its stream. For every client link the feed keeps a
// connection, and for every connection that found a trunk a session, which
// routes each IDN-Stream channel to the jack of its service ID.
//
// Threads: the manager's thread creates, enables and tears down; each feed's
// tap thread owns its connections and sessions; the transport's idle
// transition aborts them from whichever thread completes it, always inside
// the feed's state semaphore, which the tap thread also holds around its
// stream work.
#pragma once

#include "shared/TapSource.h"
#include "shared/ThrottledWarning.h"
#include "srcIDNServer/ServerSession.h"

class IDNServerJack;
class IDNServerTrunk;

class IDNServerDriver : public TapSourceDriver {
public:
    explicit IDNServerDriver(IDD_SETUP_PARAM* setup);
    SourceFeed* newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
};

// What both server kinds share: the client connections and sessions and the
// transport handling that drives their sink inputs.
class IDNServerFeed : public TapSourceFeed {
public:
    IDNServerFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup);
    ~IDNServerFeed() override;
    SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;

    // One IDN-Stream message from a connection; takes over the buffer.
    void processStreamMessage(IDD_ENV* env, ISFConnection* connection, IDD_TAXI_BUFFER* buffer);
    void addConnection(ISFConnection* connection);
    void destroyConnection(IDD_ENV* env, ISFConnection* connection);
    void addSession(ISFSession* session);
    // A new session named like the connection on the trunk (whose use the
    // caller took and the session takes over), listed and set as the
    // connection's session; none when it cannot be created.
    void openSession(IDD_ENV* env, ISFConnection* connection, IDNServerTrunk* trunk);
    void destroySession(IDD_ENV* env, ISFSession* session);
    // Lists a new connection and opens its session on the first trunk (a
    // T) that serves(trunk) and on which a use could be taken. More than
    // one serving trunk: the throttled "Ambiguous trunk configuration";
    // none: "No trunk configuration" (naming the client group when it is 0
    // or more); the warnings in frame at nowUS. Then "<name>|Link:
    // Connection open, session=%p". Tap thread.
    template <typename T, typename Serves>
    void openConnection(IDD_ENV* env, TracePrinter& tp, ISFConnection* connection, const char* frame, uint32_t nowUS,
                        int clientGroup, Serves serves) {
        addConnection(connection);
        T* trunk = nullptr;
        unsigned serving = 0;
        {
            RWLockShared guard(driver()->graphLock());
            for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk()) {
                T* candidate = static_cast<T*>(t);
                if (!serves(candidate)) continue;
                serving++;
                if (!trunk && candidate->takeUse()) trunk = candidate;
            }
        }
        if (serving > 1) trunkWarning_.warn(env, frame, nowUS, "Ambiguous trunk configuration");
        if (trunk)
            openSession(env, connection, trunk);
        else if (clientGroup < 0)
            trunkWarning_.warn(env, frame, nowUS, "No trunk configuration");
        else
            trunkWarning_.warn(env, frame, nowUS, "No trunk configuration for client group %u", (unsigned)clientGroup);
        tp.logInfo("%s|Link: Connection open, session=%p", connection->name(), (void*)connection->session);
    }
    // Closes and frees what has timed out or finished closing (tap thread).
    void checkTeardown(IDD_ENV* env, uint32_t now);
    // Aborts every connection and destroys every session.
    void abandonClients(IDD_ENV* env);

    ISFConnection* firstConnection() const { return connections_.first(); }
    ISFSession* firstSession() const { return sessions_.first(); }
    uint16_t targetState() const { return targetState_.load(std::memory_order_acquire); }
    // Preload, pause and play: the states in which streams are taken.
    static bool transportRuns(uint16_t state) {
        return state == STREAM_STATE_PRELOAD || state == STREAM_STATE_PAUSE || state == STREAM_STATE_RUNNING;
    }

    // Transport: preload, pause and play run every session's sink inputs;
    // offline aborts the clients.
    bool beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    bool passTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    void finishTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;

protected:
    // Tap thread: a new connection that finds no trunk, or more than one; a
    // peer may open one with every packet.
    ThrottledWarning trunkWarning_;

private:
    ISFConnectionList connections_;
    ISFSessionList sessions_;
    // Tap thread: malformed messages, one line a second.
    ThrottledWarning sizeWarning_, typeWarning_;
    std::atomic<uint16_t> targetState_{STREAM_STATE_OFFLINE};
};

class IDNServerTrunk : public TapSourceTrunk {
public:
    IDNServerTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
    SourceJack* newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
    // The first jack with this serviceID on which a use could be taken; null
    // for serviceID 0 or when there is none. The caller gives the use back.
    IDNServerJack* requestJack(uint8_t serviceID, uint8_t serviceMode);
};

class IDNServerJack : public TapSourceJack {
public:
    IDNServerJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup, uint8_t serviceType);
    int init(IDD_ENV* env) override;
    uint8_t serviceType() const { return serviceType_; }
    uint8_t serviceID() const { return serviceID_; }
    // The service name reported to clients.
    const char* serviceName() const { return name_; }


private:
    uint8_t serviceType_;
    uint8_t serviceID_ = 0;
    char name_[21];
};

extern IDD_SOURCE_DRIVER idnServer_driver;
