// Registry of everything the setup documents created: driver libraries,
// synchronised source groups, entities, components, services and patches,
// each wrapped in a proxy. Creates objects through the driver tables, finds
// them by label and object ID, resolves patch lists and tears everything
// down in a fixed order. Manager thread only; the lists are not locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessara/ObjectProxy.h"
#include "Tessara/Patch.h"
#include "platform/trace.h"

class ProxyTray {
public:
    static constexpr unsigned kMaxExtraLibraries = 8;

    ProxyTray() {}
    ~ProxyTray();

    int setup(IDD_ENV* env);
    void teardown(IDD_ENV* env);

    // Further driver libraries, installed after the built-in one by every
    // setup (for drivers that live outside the library, and for tests).
    bool addLibrary(const IDD_DRIVER* const* drivers);
    void removeLibrary(const IDD_DRIVER* const* drivers);

    GraphRecord* createGraph(IDD_ENV* env);
    void abandonGraph(IDD_ENV* env, GraphRecord* graph);

    const void* findDriver(IDD_ENV* env, unsigned short apiType, const char* driverID);
    bool checkUniqueObjectID(IDD_ENV* env, uint16_t id);

    SyncEntityProxy* createSyncEntity(IDD_ENV* env, const char* driverName, uint16_t id, const char* name);
    SourceEntityProxy* createSourceEntity(IDD_ENV* env, const char* syncName, const IDD_SOURCE_DRIVER* driver,
                                          uint16_t id, const char* name, const char* setupText, int setupLength);
    SourceFeedProxy* createFeed(IDD_ENV* env, SourceEntityProxy* source, uint16_t id, const char* name,
                                const char* style, const char* setupText, int setupLength);
    SourceTrunkProxy* createTrunk(IDD_ENV* env, SourceFeedProxy* feed, uint16_t id, const char* name,
                                  const char* setupText, int setupLength);
    SourceJackProxy* createJack(IDD_ENV* env, SourceTrunkProxy* trunk, uint16_t id, const char* name,
                                const char* style, IDD_PATCH* patch, const char* setupText, int setupLength);
    FilterEntityProxy* createFilterEntity(IDD_ENV* env, const IDD_FILTER_DRIVER* driver, uint16_t id,
                                          const char* name, const char* style, IDD_PATCH* patch,
                                          const char* setupText, int setupLength);
    ServiceProxy* createFilterService(IDD_ENV* env, FilterEntityProxy* filter, uint16_t id, const char* lookupName,
                                      const char* name, const char* style, Patch* patch, const char* setupText,
                                      int setupLength);
    SinkEntityProxy* createSinkEntity(IDD_ENV* env, const IDD_SINK_DRIVER* driver, uint16_t id, const char* name,
                                      const char* setupText, int setupLength);
    SinkModuleProxy* createModule(IDD_ENV* env, SinkEntityProxy* sink, uint16_t id, const char* name,
                                  const char* style, const char* setupText, int setupLength);
    ServiceProxy* createSinkService(IDD_ENV* env, SinkModuleProxy* module, uint16_t id, const char* lookupName,
                                    const char* name, const char* style, const char* setupText, int setupLength);
    Patch* createPatch(IDD_ENV* env);

    ServiceProxy* findService(IDD_ENV* env, const char* label);
    ServiceProxy* findService(IDD_ENV* env, const char* text, size_t length);
    // Fills the patch from a list of service labels ("a, b | c"); -1 with a fault.
    int linkPatch(IDD_ENV* env, Patch* patch, const char* list, bool allowGroups);
    // Every message crosses its filter services by nested calls (an input
    // asks the next patch for its inputs, a message is passed on), so a
    // chain must end: refuses a ring of patches (a filter patched to itself
    // or to one that leads back) naming its services, and a chain of more
    // than kMaxFilterChain filter services. 0, or -1 with the fault.
    static constexpr unsigned kMaxFilterChain = 64;
    int checkPatches(IDD_ENV* env);

    // Unlinks the component proxy; detachObject hands the component to its
    // driver for good, abandonObject gives it up through the proxy's fini.
    void detachObject(IDD_ENV* env, DriverComponentProxy* component);
    void abandonObject(IDD_ENV* env, DriverComponentProxy* component);

    int remoteCall(IDD_ENV* env, unsigned short objectID, const char* json, int length, IDD_REPLY_FUNC reply,
                   void* context);

    // Groups in the order the transport walks them.
    SyncEntityProxy* firstGroup() const { return static_cast<SyncEntityProxy*>(groups_.first()); }
    static SyncEntityProxy* nextGroup(SyncEntityProxy* g) { return static_cast<SyncEntityProxy*>(g->nextProxy()); }
    void appendGroup(SyncEntityProxy* group);
    void removeGroup(SyncEntityProxy* group);

private:
    SyncEntityProxy* findGroup(const char* label);
    ObjectProxy* findByID(uint16_t id);
    using ProxyList = DDList<ObjectProxy, RegistryTag>;
    void destroyList(IDD_ENV* env, ProxyList& list);
    bool serviceSlotFree(IDD_ENV* env, TracePrinter& tp, uint16_t id, const char* lookupName);
    ServiceProxy* adoptService(IDD_ENV* env, TracePrinter& tp, IDD_SERVICE* s, const char* lookupName, uint16_t id);
    // The checks of a new entity: a complete driver of the api type and a
    // free object ID. The driver ID, or null (fault raised).
    const char* admitEntity(IDD_ENV* env, TracePrinter& tp, const void* driver, unsigned short api, uint16_t id);
    // What creating an entity shares after its checks: the setup record,
    // the driver's create function (create, given the record), the proxy
    // (memory tag) labelled with the driver ID on list. A null handle adds
    // the follow-up failed, given the driver ID.
    template <typename Proxy, typename Table, typename Create>
    Proxy* addEntity(IDD_ENV* env, TracePrinter& tp, const char* tag, const char* failed, const Table* driver,
                     const char* driverID, uint16_t id, const char* name, const char* style, const char* setupText,
                     int setupLength, ProxyList& list, Create create);
    // What creating a feed, trunk, jack or module shares: a free object ID,
    // the setup record, the driver's create function (create, given the
    // record), the proxy (memory tag) on the component list. A null handle
    // adds the follow-up failed, given the name.
    template <typename Proxy, typename Table, typename Handle, typename Create>
    Proxy* addComponent(IDD_ENV* env, const char* frame, const char* tag, const char* failed, const Table* table,
                        void (*abandon)(IDD_ENV*, Handle), uint16_t id, const char* name, const char* style,
                        const char* setupText, int setupLength, Create create);

    DDList<GraphRecord, RegistryTag> graphs_;
    DDList<LibraryRecord, RegistryTag> libraries_;
    ProxyList groups_;
    ProxyList sources_;
    ProxyList filters_;
    ProxyList sinks_;
    ProxyList components_;
    ProxyList services_;
    DDList<Patch, PatchListTag> patches_;
    const IDD_DRIVER* const* extraLibraries_[kMaxExtraLibraries] = {};
};
