// Proxies: the registry's wrappers around driver handles. A proxy knows the
// driver table, the handle, the object's label and its object ID. Manager
// thread only.
#pragma once

#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"
#include "shared/iddDriver.h"

// Tag types that are only declared. They select the node() overload, and so the link, that a list
// uses, which lets one object sit in several lists at once.
struct RegistryTag;
struct GroupSourceTag;

// One record per successful build: the graph handle given to the host.
struct GraphRecord : DDNode<RegistryTag> {};

// A driver library: a null-terminated table of driver tables.
struct LibraryRecord : DDNode<RegistryTag> {
    const IDD_DRIVER* const* drivers;
};

class ObjectProxy : public DDNode<RegistryTag> {
public:
    ObjectProxy() {}
    // Returns 0 on success and a negative value on failure. Proxies that are complete after
    // construction keep this default.
    virtual int init(IDD_ENV*) { return 0; }
    virtual void fini(IDD_ENV*) {}
    virtual ~ObjectProxy();
    // The overrides return -1 without calling the driver or service when there is no handle to
    // call it with.
    virtual int rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) = 0;

    // Keeps an own copy; false when it cannot be allocated.
    bool setLabel(const char* label);
    // Null when no label is set. The pointer goes stale at the next setLabel() and with the proxy
    // itself.
    const char* label() const { return label_; }
    bool labelMatch(const char* text) const;
    bool labelMatch(const char* text, size_t length) const;

    // Set from outside, like objectID below; the proxy classes themselves neither read nor write
    // it.
    GraphRecord* graph = nullptr;
    uint16_t objectID = 0;

    ObjectProxy* nextProxy() const { return static_cast<ObjectProxy*>(nextNode()); }

private:
    char* label_ = nullptr;
};

// ---- entities ------------------------------------------------------------------

class DriverEntityProxy : public ObjectProxy {
public:
    // Takes over the handle: the proxy must give it back to this driver through fini() of the
    // derived class.
    DriverEntityProxy(const IDD_DRIVER* driver, void* handle) : driver_(driver), handle_(handle) {}
    ~DriverEntityProxy() override;
    const IDD_DRIVER* driver() const { return driver_; }
    void* handle() const { return handle_; }

protected:
    // The entity steps of the driver kinds: the handle goes back through
    // the table's destroy function (once); remote calls go through its
    // entity call function (-1 without a handle).
    template <typename Handle>
    void destroyWith(IDD_ENV* env, void (*destroy)(IDD_ENV*, Handle)) {
        if (handle_) destroy(env, static_cast<Handle>(handle_));
        handle_ = nullptr;
    }
    template <typename Handle>
    int invokeWith(int (*rpc)(IDD_ENV*, Handle, const char*, int, IDD_REPLY_FUNC, void*), IDD_ENV* env,
                   const char* json, int length, IDD_REPLY_FUNC reply, void* context) {
        return handle_ ? rpc(env, static_cast<Handle>(handle_), json, length, reply, context) : -1;
    }

    const IDD_DRIVER* driver_;
    void* handle_;
};

class SyncEntityProxy;

// The members every driver entity proxy has: the constructor from the
// driver's table and the entity handle, fini and rpcInvoke through that
// table, and the typed table and handle.
#define TSR_ENTITY_PROXY_MEMBERS(Class, Driver, Handle)                                                                \
    Class(const Driver* driver, Handle handle)                                                                         \
        : DriverEntityProxy(reinterpret_cast<const IDD_DRIVER*>(driver), handle) {}                                    \
    void fini(IDD_ENV* env) override;                                                                                  \
    int rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) override;           \
    const Driver* table() const { return reinterpret_cast<const Driver*>(driver_); }                                   \
    Handle entity() const { return static_cast<Handle>(handle_); }

class SourceEntityProxy : public DriverEntityProxy, public DDNode<GroupSourceTag> {
public:
    TSR_ENTITY_PROXY_MEMBERS(SourceEntityProxy, IDD_SOURCE_DRIVER, IDDHND_SOURCE_ENTITY)

    SyncEntityProxy* group = nullptr;
};

class Patch;

class FilterEntityProxy : public DriverEntityProxy {
public:
    TSR_ENTITY_PROXY_MEMBERS(FilterEntityProxy, IDD_FILTER_DRIVER, IDDHND_FILTER_ENTITY)
    Patch* forkPatch = nullptr;  // where the filter's forks go, if anywhere
};

class SinkEntityProxy : public DriverEntityProxy {
public:
    TSR_ENTITY_PROXY_MEMBERS(SinkEntityProxy, IDD_SINK_DRIVER, IDDHND_SINK_ENTITY)
};

// A synchronised source group: one stream clock shared by its source
// entities, over which the transport runs.
class SyncEntityProxy : public DriverEntityProxy {
public:
    // Passes null for driver and handle, so the leak check in the base destructor has nothing to
    // report for a group.
    SyncEntityProxy();
    ~SyncEntityProxy() override;
    int init(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
    // No driver stands behind a group, so there is nobody to pass the call to.
    int rpcInvoke(IDD_ENV*, const char*, int, IDD_REPLY_FUNC, void*) override { return -1; }

    // 0 asks for the current state; the target when reached, 2 in transition, 0 on failure.
    virtual uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t target);
    virtual void seekMS(IDD_ENV* env, unsigned ms);

    // Belongs to the group and must not be used after the group is deleted.
    IDD_CLOCK_DOMAIN* clockDomain() { return clockDomain_.iface(); }
    void addSource(SourceEntityProxy* source);
    void removeSource(SourceEntityProxy* source);
    // The last state reached by the whole group, or TRANSITION while a change is under way. It
    // asks no source.
    uint16_t state() const { return state_; }

protected:
    StreamDomainTime streamTime_;
    ClockDomain clockDomain_;
    DDList<SourceEntityProxy, GroupSourceTag> sources_;
    // The state the group left when the current change began. It tells changeState() whether the
    // clock has to be stopped or started.
    uint16_t previousState_ = STREAM_STATE_OFFLINE;
    uint16_t state_ = STREAM_STATE_OFFLINE;
    // True between a successful init() and fini(), so that only a clock that was started gets
    // finished.
    bool timeReady_ = false;
};

#undef TSR_ENTITY_PROXY_MEMBERS

// ---- components ---------------------------------------------------------------------

class DriverComponentProxy : public ObjectProxy {
public:
    // Holds the handle until fini() abandons the component or detach() leaves it to the driver.
    // One of the two must run before deletion.
    DriverComponentProxy(const IDD_DRIVER* driver, void* handle) : driver_(driver), handle_(handle) {}
    // Hands the component to its driver for good: the handle is cleared.
    virtual void detach(IDD_ENV* env) = 0;
    void* handle() const { return handle_; }

protected:
    const IDD_DRIVER* driver_;
    void* handle_;
};

// Declares one component class with typed access to its driver table and handle. The method bodies
// come from the matching macro in the source file, so a change to a signature must be made in
// both.
#define TSR_COMPONENT_PROXY(Class, Driver, Handle)                                                              \
    class Class : public DriverComponentProxy {                                                                  \
    public:                                                                                                      \
        Class(const Driver* driver, Handle handle)                                                               \
            : DriverComponentProxy(reinterpret_cast<const IDD_DRIVER*>(driver), handle) {}                        \
        ~Class() override;                                                                                        \
        void fini(IDD_ENV* env) override;                                                                         \
        void detach(IDD_ENV* env) override;                                                                       \
        int rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) override; \
        const Driver* table() const { return reinterpret_cast<const Driver*>(driver_); }                        \
        Handle component() const { return static_cast<Handle>(handle_); }                                        \
    }
// Feeds, trunks and jacks share the source driver's table but have separate handle types, so the
// constructors keep them apart.
TSR_COMPONENT_PROXY(SourceFeedProxy, IDD_SOURCE_DRIVER, IDDHND_SOURCE_FEED);
TSR_COMPONENT_PROXY(SourceTrunkProxy, IDD_SOURCE_DRIVER, IDDHND_SOURCE_TRUNK);
TSR_COMPONENT_PROXY(SourceJackProxy, IDD_SOURCE_DRIVER, IDDHND_SOURCE_JACK);
// The one component that belongs to a sink driver.
TSR_COMPONENT_PROXY(SinkModuleProxy, IDD_SINK_DRIVER, IDDHND_SINK_MODULE);
#undef TSR_COMPONENT_PROXY

// ---- services ------------------------------------------------------------------------

class ServiceProxy : public ObjectProxy {
public:
    // Takes over the service, which fini() later abandons. Null is accepted and makes every call
    // fail.
    explicit ServiceProxy(IDD_SERVICE* service) : service_(service) {}
    ~ServiceProxy() override;
    void fini(IDD_ENV* env) override;
    int rpcInvoke(IDD_ENV* env, const char* json, int length, IDD_REPLY_FUNC reply, void* context) override;
    // Opens a new input on the service; whoever receives it has to abandon it.
    IDD_INPUT* requestInput(IDD_ENV* env, IDD_CLOCK_DOMAIN* clockDomain);
    IDD_SERVICE* service() const { return service_; }

    // A filter service passes what it receives on into these patches: its
    // own and its filter's fork patch (null for sink services).
    Patch* outPatch = nullptr;
    Patch* forkPatch = nullptr;

private:
    IDD_SERVICE* service_;
};
