// Registry of graph objects. Holds the synchronised source groups that the
// transport walks, the driver libraries, and the objects addressable by
// object ID. Manager thread.
#pragma once

#include <cstdint>

#include "platform/trace.h"

// A synchronised source group as the transport sees it.
class SyncEntityProxy {
public:
    virtual ~SyncEntityProxy() {}
    // The state reached: the target when done, 2 while in transition, 0 on failure.
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) = 0;
    virtual void seekMS(IDD_ENV* env, unsigned timeMS) = 0;
    virtual bool labelMatch(const char* label) const = 0;
    SyncEntityProxy* nextGroup = nullptr;
};

class ProxyTray {
public:
    ProxyTray() {}
    ~ProxyTray() {}
    int setup(IDD_ENV* env);
    void teardown(IDD_ENV* env);
    SyncEntityProxy* firstGroup() const { return groups_; }
    // Groups are walked in the order they were added.
    void appendGroup(SyncEntityProxy* group);
    void removeGroup(SyncEntityProxy* group);
    const void* findDriver(IDD_ENV* env, unsigned short apiType, const char* driverID);
    int remoteCall(IDD_ENV* env, unsigned short objectID, const char* json, int length, IDD_REPLY_FUNC reply,
                   void* context);

private:
    SyncEntityProxy* groups_ = nullptr;
};
