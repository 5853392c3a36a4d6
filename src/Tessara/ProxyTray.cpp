/*
 * Creates, registers, looks up and destroys the objects of one environment: drivers' entities,
 * their components and services, the sync groups, and the patches that connect services. The
 * create methods check the driver table or parent, the ID and sometimes the name, call the driver,
 * wrap its handle in a proxy and link that into a list; a failure on the way undoes the steps
 * before it. setup fills the library list that findDriver searches. linkPatch resolves service
 * names, so the services must exist by then, and checkPatches walks the resulting graph for cycles
 * and overlong chains. teardown releases everything in dependency order.
 */
#include "Tessara/ProxyTray.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/memsan.h"

namespace {


// The result borrows all the strings, so they must outlive the driver call it is passed to.
IDD_SETUP_PARAM makeSetup(const char* name, const char* style, uint16_t id, const char* text, int length) {
    IDD_SETUP_PARAM p;
    memset(&p, 0, sizeof p);
    p.name = name;
    p.style = style;
    p.objectID = id;
    p.paramText = text;
    // A negative length means zero-terminated text. The length is cut at 32767, the most the
    // 16-bit field can hold, so 40000 becomes 32767; null text gives 0 whatever length was passed.
    p.paramLength = (int16_t)(text ? (length < 0 ? (int)strnlen(text, 32767) : (length > 32767 ? 32767 : length)) : 0);
    return p;
}

// Falls back to an empty string and never returns null, because admitEntity uses null to report
// failure and a driver without an ID is still admitted.
const char* driverName(const IDD_DRIVER* d) {
    const char* id = d && d->getDriverID ? d->getDriverID() : nullptr;
    return id ? id : "";
}

// Completeness of a driver table: every slot of each group present.
struct SlotCheck {
    uint16_t apiType;  // 0: every kind
    std::initializer_list<size_t> offsets;
    const char* fault;
};

// Works on byte offsets so that one loop can check all three table types. The pointer is copied
// out with memcpy because the slots have different function types.
bool slotsPresent(const void* table, std::initializer_list<size_t> offsets) {
    for (size_t off : offsets) {
        void* fn;
        memcpy(&fn, static_cast<const char*>(table) + off, sizeof fn);
        if (!fn) return false;
    }
    return true;
}

#define SRC(f) offsetof(IDD_SOURCE_DRIVER, f)
#define SNK(f) offsetof(IDD_SINK_DRIVER, f)
#define FLT(f) offsetof(IDD_FILTER_DRIVER, f)

// Faults on the first incomplete group that applies to this kind of driver. Past this check, the
// creation code calls the slots listed here without testing them for null.
int checkDriver(TracePrinter& tp, const IDD_DRIVER* d, uint16_t apiType) {
    static_assert(SRC(createEntity) == SNK(createEntity) && SRC(createEntity) == FLT(createEntity),
                  "driver tables share their head");
    // Rows with type 0 use offsets of the source table for every kind of driver, so the three
    // tables must keep the same layout at their head.
    const SlotCheck checks[] = {
        {0, {SRC(createEntity), SRC(destroyEntity)}, "Driver '%s' has incomplete management functions"},
        {0, {SRC(rpcEntity)}, "Driver '%s' has incomplete entity operation functions"},
        {IDD_API_SOURCE, {SRC(createFeed), SRC(detachFeed), SRC(abandonFeed)},
         "Driver '%s' has incomplete feed management functions"},
        {IDD_API_SOURCE, {SRC(rpcFeed), SRC(enableFeed), SRC(disableFeed)},
         "Driver '%s' has incomplete feed operation functions"},
        {IDD_API_SOURCE, {SRC(createTrunk), SRC(detachTrunk), SRC(abandonTrunk)},
         "Driver '%s' has incomplete trunk management functions"},
        {IDD_API_SOURCE, {SRC(rpcTrunk)}, "Driver '%s' has incomplete trunk operation functions"},
        {IDD_API_SOURCE, {SRC(createJack), SRC(detachJack), SRC(abandonJack)},
         "Driver '%s' has incomplete jack management functions"},
        {IDD_API_SOURCE, {SRC(rpcJack)}, "Driver '%s' has incomplete jack operation functions"},
        {IDD_API_SINK, {SNK(createModule), SNK(detachModule), SNK(abandonModule)},
         "Driver '%s' has incomplete module management functions"},
        {IDD_API_SINK, {SNK(rpcModule)}, "Driver '%s' has incomplete module operation functions"},
        {IDD_API_SINK, {SNK(createService)}, "Driver '%s' has incomplete service functions"},
        {IDD_API_FILTER, {FLT(createService)}, "Driver '%s' has incomplete service functions"},
    };
    for (const SlotCheck& c : checks) {
        if (c.apiType != 0 && c.apiType != apiType) continue;
        if (!slotsPresent(d, c.offsets)) return tp.raiseFault(c.fault, driverName(d));
    }
    return 0;
}

#undef SRC
#undef SNK
#undef FLT

// Wraps a new entity handle in its proxy labelled with the driver ID; on
// failure the entity is destroyed again through its driver.
template <typename Proxy, typename Table, typename Handle>
Proxy* wrapEntity(IDD_ENV* env, TracePrinter& tp, const char* tag, const Table* driver, Handle h,
                  const char* driverID, uint16_t id) {
    // The proxy takes the handle over only if both allocation and labelling succeed. Otherwise the
    // driver destroys the entity, since no list entry would exist through which teardown could
    // reach it.
    Proxy* p = MEM_NEW(Proxy, tag, driver, h);
    if (!p || !p->setLabel(driverID)) {
        if (p) MEM_DELETE(p);
        driver->destroyEntity(env, h);
        tp.raiseFault("Driver '%s' proxy allocation failed", driverID);
        return nullptr;
    }
    p->objectID = id;
    return p;
}

}  // namespace

// Releases nothing itself: the objects need the environment for their cleanup, so that work is
// done by teardown.
ProxyTray::~ProxyTray() {}

// ---- libraries and graphs ---------------------------------------------------------------

bool ProxyTray::addLibrary(const IDD_DRIVER* const* drivers) {
    // Registering the same table again succeeds without using another slot as long as it is met
    // before a free one. False means that all slots hold other tables.
    for (auto& slot : extraLibraries_) {
        if (slot == drivers) return true;
        if (!slot) {
            slot = drivers;
            return true;
        }
    }
    return false;
}

void ProxyTray::removeLibrary(const IDD_DRIVER* const* drivers) {
    // Leaves a free slot that addLibrary can fill again. Records that setup has already made keep
    // their own pointer to the table and are not affected.
    for (auto& slot : extraLibraries_)
        if (slot == drivers) slot = nullptr;
}

int ProxyTray::setup(IDD_ENV* env) {
    TracePrinter tp(env, "ProxyTray~setup");
    // The record points to the driver array without copying it, so the array must stay in place as
    // long as findDriver may search it.
    auto install = [&](const IDD_DRIVER* const* drivers) -> int {
        LibraryRecord* rec = static_cast<LibraryRecord*>(MEM_CALLOC(1, sizeof(LibraryRecord), "Library"));
        if (!rec) return tp.raiseFault("Library record allocation failed");
        rec->drivers = drivers;
        libraries_.linkAtTail(rec);
        return 0;
    };
    // The built-in drivers go in first, and findDriver takes the first match, so an added library
    // cannot replace a built-in driver of the same kind and ID.
    if (install(getIDNDriverTable()) < 0) return -1;
    // Empty slots may lie between used ones after a removal, so they are skipped and do not end
    // the loop. Records linked before a failure stay in the list until teardown.
    for (auto* extra : extraLibraries_)
        if (extra && install(extra) < 0) return -1;
    return 0;
}

GraphRecord* ProxyTray::createGraph(IDD_ENV* env) {
    GraphRecord* g = static_cast<GraphRecord*>(MEM_CALLOC(1, sizeof(GraphRecord), "Graph"));
    if (!g) {
        TracePrinter tp(env, "ProxyTray~createGraph");
        tp.raiseFault("Graph record allocation failed");
        return nullptr;
    }
    graphs_.linkAtTail(g);
    return g;
}

void ProxyTray::abandonGraph(IDD_ENV*, GraphRecord* graph) {
    if (!graph) return;
    // The record must be in the list at this point, and it is unlinked before the free so that
    // teardown does not come across it again.
    graphs_.unlink(graph);
    MEM_FREE(graph);
}

const void* ProxyTray::findDriver(IDD_ENV*, unsigned short apiType, const char* driverID) {
    if (!driverID) return nullptr;
    for (LibraryRecord* lib = libraries_.first(); lib; lib = libraries_.next(lib)) {
        // Each library is an array ended by a null pointer. The kind is compared as well as the
        // ID, so a source and a sink may share an ID, and the caller can cast the result to the
        // table type it asked for.
        for (const IDD_DRIVER* const* d = lib->drivers; *d; d++) {
            if (!(*d)->getAPIType || (*d)->getAPIType() != apiType) continue;
            const char* id = (*d)->getDriverID ? (*d)->getDriverID() : nullptr;
            if (id && strcmp(id, driverID) == 0) return *d;
        }
    }
    return nullptr;
}

// ---- lookups ---------------------------------------------------------------------------------

ObjectProxy* ProxyTray::findByID(uint16_t id) {
    // Goes through six lists in turn, as IDs are unique across all kinds of proxies. Patches have
    // no place in this search. Objects without an ID carry 0, so callers must rule out 0 before
    // they ask.
    for (const ProxyList* list : {&services_, &components_, &groups_, &sources_, &filters_, &sinks_})
        for (ObjectProxy* p = list->first(); p; p = p->nextProxy())
            if (p->objectID == id) return p;
    return nullptr;
}

bool ProxyTray::checkUniqueObjectID(IDD_ENV* env, uint16_t id) {
    if (!findByID(id)) return true;
    TracePrinter tp(env, "ProxyTray~checkUniqueObjectID");
    tp.raiseFault("ObjectID %u not unique", id);
    return false;
}

// Raises no fault on a miss, unlike findService, because for its callers a missing group can be
// the normal case.
SyncEntityProxy* ProxyTray::findGroup(const char* label) {
    for (ObjectProxy* p = groups_.first(); p; p = p->nextProxy())
        if (p->labelMatch(label)) return static_cast<SyncEntityProxy*>(p);
    return nullptr;
}

ServiceProxy* ProxyTray::findService(IDD_ENV* env, const char* label) {
    for (ObjectProxy* p = services_.first(); p; p = p->nextProxy())
        if (p->labelMatch(label)) return static_cast<ServiceProxy*>(p);
    TracePrinter tp(env, "ProxyTray~findService");
    tp.raiseFault("Service '%s' not found", label ? label : "");
    return nullptr;
}

// Takes a name by length, so that linkPatch can look up pieces of its list without copying or
// terminating them.
ServiceProxy* ProxyTray::findService(IDD_ENV* env, const char* text, size_t length) {
    for (ObjectProxy* p = services_.first(); p; p = p->nextProxy())
        if (p->labelMatch(text, length)) return static_cast<ServiceProxy*>(p);
    TracePrinter tp(env, "ProxyTray~findService");
    tp.raiseFault("Service '%.*s' not found", (int)length, text);
    return nullptr;
}

// These two only change list membership. A group removed here is neither finished nor deleted, and
// teardown no longer reaches it.
void ProxyTray::appendGroup(SyncEntityProxy* group) { groups_.linkAtTail(group); }
void ProxyTray::removeGroup(SyncEntityProxy* group) { ProxyList::unlink(group); }

// ---- groups and entities --------------------------------------------------------------------

SyncEntityProxy* ProxyTray::createSyncEntity(IDD_ENV* env, const char* driverName, uint16_t id, const char* name) {
    TracePrinter tp(env, "ProxyTray~createSyncEntity");
    // Name and ID are checked before anything is allocated, so a refusal leaves nothing to undo.
    if (findGroup(name)) {
        tp.raiseFault("Duplicate sync name '%s' - instantiation failed", name);
        return nullptr;
    }
    if (id && !checkUniqueObjectID(env, id)) return nullptr;
    SyncEntityProxy* g = MEM_NEW(SyncEntityProxy, "SyncEntityProxy");
    if (!g || !g->setLabel(name)) {
        if (g) MEM_DELETE(g);
        tp.raiseFault("Driver '%s' proxy allocation failed", driverName);
        return nullptr;
    }
    // The group enters the list only after init, so lookups never return one that is half built.
    if (g->init(env) < 0) {
        MEM_DELETE(g);
        tp.raiseFault("Driver '%s' proxy init failed", driverName);
        return nullptr;
    }
    g->objectID = id;
    groups_.linkAtTail(g);
    return g;
}

// Common gate for the three entity kinds: the table must be complete and a nonzero ID must be
// free. Returns the name for messages, or null with the fault already raised.
const char* ProxyTray::admitEntity(IDD_ENV* env, TracePrinter& tp, const void* driver, unsigned short api,
                                   uint16_t id) {
    const IDD_DRIVER* d = static_cast<const IDD_DRIVER*>(driver);
    if (checkDriver(tp, d, api) < 0) return nullptr;
    if (id && !checkUniqueObjectID(env, id)) return nullptr;
    return driverName(d);
}

template <typename Proxy, typename Table, typename Create>
Proxy* ProxyTray::addEntity(IDD_ENV* env, TracePrinter& tp, const char* tag, const char* failed, const Table* driver,
                            const char* driverID, uint16_t id, const char* name, const char* style,
                            const char* setupText, int setupLength, ProxyList& list, Create create) {
    // The setup record lives on this stack frame, so the pointer given to the driver is valid only
    // during the create call.
    IDD_SETUP_PARAM setup = makeSetup(name, style, id, setupText, setupLength);
    auto h = create(&setup);
    if (!h) {
        // The driver refused, so its own fault gets a follow-up line and no new fault is raised.
        tp.addFollowup(failed, driverID);
        return nullptr;
    }
    Proxy* p = wrapEntity<Proxy>(env, tp, tag, driver, h, driverID, id);
    if (p) list.linkAtTail(p);
    return p;
}

SourceEntityProxy* ProxyTray::createSourceEntity(IDD_ENV* env, const char* syncName, const IDD_SOURCE_DRIVER* driver,
                                                 uint16_t id, const char* name, const char* setupText,
                                                 int setupLength) {
    TracePrinter tp(env, "ProxyTray~createSourceEntity");
    const char* dname = admitEntity(env, tp, driver, IDD_API_SOURCE, id);
    if (!dname) return nullptr;
    // A null or empty sync name stands for the group "default". That one is made on first use,
    // with ID 0, while any other name must already exist.
    const char* group = syncName && *syncName ? syncName : "default";
    SyncEntityProxy* g = findGroup(group);
    if (!g) {
        if (strcmp(group, "default") != 0) {
            tp.raiseFault("Sync entity '%s' lookup failed", group);
            return nullptr;
        }
        g = createSyncEntity(env, dname, 0, "default");
        if (!g) return nullptr;
    }
    // The group has to be settled before this call because the driver receives its clock domain
    // when the entity is created. If the driver then fails, a default group made just now remains
    // for later sources.
    SourceEntityProxy* p = addEntity<SourceEntityProxy>(
        env, tp, "SourceEntityProxy", "Driver '%s' instantiation failed", driver, dname, id, name, nullptr, setupText,
        setupLength, sources_,
        [&](IDD_SETUP_PARAM* setup) { return driver->createEntity(env, g->clockDomain(), setup); });
    // The source joins its group only once its proxy exists, so a failed creation leaves no stale
    // member there.
    if (p) g->addSource(p);
    return p;
}

FilterEntityProxy* ProxyTray::createFilterEntity(IDD_ENV* env, const IDD_FILTER_DRIVER* driver, uint16_t id,
                                                 const char* name, const char* style, IDD_PATCH* patch,
                                                 const char* setupText, int setupLength) {
    TracePrinter tp(env, "ProxyTray~createFilterEntity");
    const char* dname = admitEntity(env, tp, driver, IDD_API_FILTER, id);
    if (!dname) return nullptr;
    FilterEntityProxy* p = addEntity<FilterEntityProxy>(
        env, tp, "FilterEntityProxy", "Driver '%s' createEntity() failed", driver, dname, id, name, style, setupText,
        setupLength, filters_,
        [&](IDD_SETUP_PARAM* setup) { return driver->createEntity(env, nullptr, patch, setup); });
    // Kept on the entity because createFilterService copies it to each service of this filter,
    // where checkPatches follows it as a second way out.
    if (p) p->forkPatch = patch ? Patch::fromIface(patch) : nullptr;
    return p;
}

SinkEntityProxy* ProxyTray::createSinkEntity(IDD_ENV* env, const IDD_SINK_DRIVER* driver, uint16_t id,
                                             const char* name, const char* setupText, int setupLength) {
    TracePrinter tp(env, "ProxyTray~createSinkEntity");
    const char* dname = admitEntity(env, tp, driver, IDD_API_SINK, id);
    if (!dname) return nullptr;
    return addEntity<SinkEntityProxy>(env, tp, "SinkEntityProxy", "Driver '%s' createEntity() failed", driver, dname,
                                      id, name, nullptr, setupText, setupLength, sinks_,
                                      [&](IDD_SETUP_PARAM* setup) { return driver->createEntity(env, setup); });
}

// ---- components -----------------------------------------------------------------------------

namespace {

// Wraps a new component handle in its proxy; on failure the handle is
// given back to the driver through the abandon function.
template <typename Proxy, typename Table, typename Handle>
Proxy* wrapComponent(IDD_ENV* env, TracePrinter& tp, const char* tag, const Table* table, Handle h,
                     void (*abandon)(IDD_ENV*, Handle), const char* name, uint16_t id) {
    // Same takeover as for entities, but the handle goes back through the abandon function of its
    // own component kind, which the caller passes in.
    Proxy* p = MEM_NEW(Proxy, tag, table, h);
    if (!p || !p->setLabel(name)) {
        if (p) MEM_DELETE(p);
        abandon(env, h);
        tp.raiseFault("Proxy allocation failed");
        return nullptr;
    }
    p->objectID = id;
    return p;
}

}  // namespace

// Shared by feeds, trunks, jacks and modules. The handle type follows from the abandon function,
// so a create call that returns another kind of handle does not compile unless it converts.
template <typename Proxy, typename Table, typename Handle, typename Create>
Proxy* ProxyTray::addComponent(IDD_ENV* env, const char* frame, const char* tag, const char* failed,
                               const Table* table, void (*abandon)(IDD_ENV*, Handle), uint16_t id, const char* name,
                               const char* style, const char* setupText, int setupLength, Create create) {
    TracePrinter tp(env, frame);
    if (id && !checkUniqueObjectID(env, id)) return nullptr;
    IDD_SETUP_PARAM setup = makeSetup(name, style, id, setupText, setupLength);
    Handle h = create(&setup);
    if (!h) {
        tp.addFollowup(failed, name ? name : "");
        return nullptr;
    }
    Proxy* p = wrapComponent<Proxy>(env, tp, tag, table, h, abandon, name, id);
    // All component kinds share one list, which lets teardown destroy them together before the
    // entities they belong to.
    if (p) components_.linkAtTail(p);
    return p;
}

SourceFeedProxy* ProxyTray::createFeed(IDD_ENV* env, SourceEntityProxy* source, uint16_t id, const char* name,
                                       const char* style, const char* setupText, int setupLength) {
    // The driver table is handed down from the parent: a feed takes it from its source, a trunk
    // from the feed and a jack from the trunk. This keeps the handles with the driver that made
    // them.
    const IDD_SOURCE_DRIVER* t = source->table();
    return addComponent<SourceFeedProxy>(
        env, "ProxyTray~createFeed", "SourceFeedProxy", "Feed '%s' instantiation failed", t, t->abandonFeed, id, name,
        style, setupText, setupLength,
        [&](IDD_SETUP_PARAM* setup) { return t->createFeed(env, source->entity(), setup); });
}

SourceTrunkProxy* ProxyTray::createTrunk(IDD_ENV* env, SourceFeedProxy* feed, uint16_t id, const char* name,
                                         const char* setupText, int setupLength) {
    const IDD_SOURCE_DRIVER* t = feed->table();
    return addComponent<SourceTrunkProxy>(
        env, "ProxyTray~createTrunk", "SourceTrunkProxy", "Trunk '%s' instantiation failed", t, t->abandonTrunk, id,
        name, nullptr, setupText, setupLength,
        [&](IDD_SETUP_PARAM* setup) { return t->createTrunk(env, feed->component(), setup); });
}

SourceJackProxy* ProxyTray::createJack(IDD_ENV* env, SourceTrunkProxy* trunk, uint16_t id, const char* name,
                                       const char* style, IDD_PATCH* patch, const char* setupText, int setupLength) {
    const IDD_SOURCE_DRIVER* t = trunk->table();
    return addComponent<SourceJackProxy>(
        env, "ProxyTray~createJack", "SourceJackProxy", "Jack instantiation failed", t, t->abandonJack, id, name,
        style, setupText, setupLength,
        [&](IDD_SETUP_PARAM* setup) { return t->createJack(env, trunk->component(), patch, setup); });
}

// Uses the sink's table with the module functions, which checkDriver has required for sinks.
SinkModuleProxy* ProxyTray::createModule(IDD_ENV* env, SinkEntityProxy* sink, uint16_t id, const char* name,
                                         const char* style, const char* setupText, int setupLength) {
    const IDD_SINK_DRIVER* t = sink->table();
    return addComponent<SinkModuleProxy>(
        env, "ProxyTray~createModule", "SinkModuleProxy", "Module '%s' instantiation failed", t, t->abandonModule,
        id, name, style, setupText, setupLength,
        [&](IDD_SETUP_PARAM* setup) { return t->createModule(env, sink->entity(), setup); });
}

// ---- services -------------------------------------------------------------------------------

namespace {

ServiceProxy* wrapService(IDD_ENV* env, TracePrinter& tp, IDD_SERVICE* service, const char* label, uint16_t id) {
    // Services carry their own interface, so on failure the handle is given back through
    // idd::abandon and not through a driver table.
    ServiceProxy* p = MEM_NEW(ServiceProxy, "ServiceProxy", service);
    if (!p || !p->setLabel(label)) {
        if (p) MEM_DELETE(p);
        idd::abandon(service, env);
        tp.raiseFault("Service '%s' proxy allocation failed", label ? label : "");
        return nullptr;
    }
    p->objectID = id;
    return p;
}

}  // namespace

// The ID and label of a new service must be free.
bool ProxyTray::serviceSlotFree(IDD_ENV* env, TracePrinter& tp, uint16_t id, const char* lookupName) {
    if (id && !checkUniqueObjectID(env, id)) return false;
    // Walks the list directly, since findService would raise a fault for a missing name, which is
    // the wanted result here.
    for (ObjectProxy* p = services_.first(); p; p = p->nextProxy()) {
        if (p->labelMatch(lookupName)) {
            tp.raiseFault("Duplicate service name '%s' - instantiation failed", lookupName);
            return false;
        }
    }
    return true;
}

// Registers the service a driver made (null: its fault gets a follow-up).
ServiceProxy* ProxyTray::adoptService(IDD_ENV* env, TracePrinter& tp, IDD_SERVICE* s, const char* lookupName,
                                      uint16_t id) {
    if (!s) {
        tp.addFollowup("Service '%s' instantiation failed", lookupName ? lookupName : "");
        return nullptr;
    }
    // The label is the lookup name, not the name passed to the driver in the setup record, so
    // linkPatch finds services by the former.
    ServiceProxy* p = wrapService(env, tp, s, lookupName, id);
    if (p) services_.linkAtTail(p);
    return p;
}

ServiceProxy* ProxyTray::createFilterService(IDD_ENV* env, FilterEntityProxy* filter, uint16_t id,
                                             const char* lookupName, const char* name, const char* style,
                                             Patch* patch, const char* setupText, int setupLength) {
    TracePrinter tp(env, "ProxyTray~createFilterService");
    // Runs before the driver is called, so a taken ID or label costs no service that would have to
    // be abandoned.
    if (!serviceSlotFree(env, tp, id, lookupName)) return nullptr;
    IDD_SETUP_PARAM setup = makeSetup(name, style, id, setupText, setupLength);
    IDD_SERVICE* s = filter->table()->createService(env, filter->entity(), patch ? patch->iface() : nullptr, &setup);
    ServiceProxy* proxy = adoptService(env, tp, s, lookupName, id);
    if (proxy) {
        // These two pointers are the edges that checkPatches follows: the service passes on to its
        // own patch, if it has one, and to the fork patch of its filter. Without them a cycle
        // through this service would go unnoticed.
        proxy->outPatch = patch;
        proxy->forkPatch = filter->forkPatch;
    }
    return proxy;
}

ServiceProxy* ProxyTray::createSinkService(IDD_ENV* env, SinkModuleProxy* module, uint16_t id,
                                           const char* lookupName, const char* name, const char* style,
                                           const char* setupText, int setupLength) {
    TracePrinter tp(env, "ProxyTray~createSinkService");
    if (!serviceSlotFree(env, tp, id, lookupName)) return nullptr;
    IDD_SETUP_PARAM setup = makeSetup(name, style, id, setupText, setupLength);
    // The module's component handle is the parent of the service. No patch is recorded here, as
    // the service is made without one.
    IDD_SERVICE* s = module->table()->createService(env, module->component(), &setup);
    return adoptService(env, tp, s, lookupName, id);
}

// ---- patches -------------------------------------------------------------------------------

Patch* ProxyTray::createPatch(IDD_ENV* env) {
    TracePrinter tp(env, "ProxyTray~createPatch");
    Patch* p = MEM_NEW(Patch, "Patch");
    if (!p) {
        tp.raiseFault("Patch object creation failed");
        return nullptr;
    }
    // A patch that fails init is deleted before it was ever linked, so teardown does not see it.
    if (p->init(env) < 0) {
        MEM_DELETE(p);
        tp.raiseFault("Patch object initialization failed");
        return nullptr;
    }
    patches_.linkAtTail(p);
    return p;
}

// Reads service names separated by commas, where "|" starts the next group if groups are allowed:
// "a, b | c" puts a and b in group 0 and c in group 1. Services added before a failure stay in the
// patch.
int ProxyTray::linkPatch(IDD_ENV* env, Patch* patch, const char* list, bool allowGroups) {
    TracePrinter tp(env, "ProxyTray~linkPatch");
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    unsigned group = 0;
    const char* p = list ? list : "";
    for (;;) {
        while (space(*p)) p++;
        const char* start = p;
        while (*p && !space(*p) && *p != ',' && !(allowGroups && *p == '|')) p++;
        size_t len = (size_t)(p - start);
        // Empty names are passed over, so a null list or one of only blanks succeeds without
        // adding anything.
        if (len) {
            ServiceProxy* s = findService(env, start, len);
            if (!s) return -1;
            if (!patch->addService((uint8_t)group, s))
                return tp.raiseFault("Failed to add service '%.*s' to patch", (int)len, start);
        }
        while (space(*p)) p++;
        if (*p == ',') {
            // A comma stays within the current group; only "|" raises the number, which stops at
            // 255 so that it fits the 8-bit group argument.
            p++;
        } else if (allowGroups && *p == '|' && group < 255) {
            group++;
            p++;
        } else {
            return 0;
        }
    }
}

namespace {
// Open patches lie on the current path, so reaching one again means a cycle. Done patches have
// their final depth and need no second walk.
enum : uint8_t { WALK_NEW = 0, WALK_OPEN = 1, WALK_DONE = 2 };
// One step of the walk: a patch, the next of its edges (slot x the two
// patches of the slot's service) to look at, and the service it was
// entered through.
struct WalkFrame {
    Patch* patch;
    unsigned edge;
    ServiceProxy* via;
};
// Each slot has two edges: even numbers lead to the service's out patch, odd ones to its fork
// patch. Edge 5 is thus the fork patch of slot 2. An empty slot or unset patch gives null.
Patch* edgeTarget(Patch* p, unsigned edge, ServiceProxy** via) {
    *via = p->slotService(edge / 2);
    if (!*via) return nullptr;
    return edge % 2 ? (*via)->forkPatch : (*via)->outPatch;
}
}  // namespace

// Treats patches as nodes and services as edges. walkDepth becomes the longest run of edges below
// a patch: if A leads to B and B to C, then C gets 0, B gets 1 and A gets 2. State and depth are
// reset first, so the check can be repeated after changes.
int ProxyTray::checkPatches(IDD_ENV* env) {
    TracePrinter tp(env, "ProxyTray~checkPatches");
    for (Patch* p = patches_.first(); p; p = patches_.next(p)) {
        p->walkState = WALK_NEW;
        p->walkDepth = 0;
    }
    // Depth first without recursion (a chain may be long); the stack holds
    // the open path, at most one frame per patch.
    unsigned count = 0;
    for (Patch* p = patches_.first(); p; p = patches_.next(p)) count++;
    // Only new patches are pushed and they turn open at once, so one frame per patch is enough and
    // the array never has to grow. With no patches one frame is still requested, because a
    // zero-sized request may return null and look like a failure.
    WalkFrame* stack = static_cast<WalkFrame*>(MEM_MALLOC(sizeof(WalkFrame) * (count ? count : 1), "PatchWalk"));
    if (!stack) return tp.raiseFault("Patch walk allocation failed");
    int rc = 0;
    // Every patch is tried as a root, since parts of the graph need not be connected and a cycle
    // may have no way in from outside.
    for (Patch* root = patches_.first(); root && rc == 0; root = patches_.next(root)) {
        if (root->walkState != WALK_NEW) continue;
        unsigned top = 0;
        stack[top++] = WalkFrame{root, 0, nullptr};
        root->walkState = WALK_OPEN;
        while (top && rc == 0) {
            WalkFrame& f = stack[top - 1];
            if (f.edge == 2 * Patch::kSlots) {
                // Done: the patch below it on the path is one filter deeper.
                Patch* done = f.patch;
                ServiceProxy* entered = f.via;
                done->walkState = WALK_DONE;
                top--;
                // The root itself is finished, so no patch lies below it to receive the depth.
                if (!top) continue;
                Patch* below = stack[top - 1].patch;
                // The maximum is kept because a patch may have several ways out and the longest
                // one counts.
                if (done->walkDepth + 1 > below->walkDepth) below->walkDepth = done->walkDepth + 1;
                if (below->walkDepth > kMaxFilterChain) {
                    rc = tp.raiseFault("Patch chain too long: more than %u filter services in a row, from '%s'",
                                       kMaxFilterChain, entered->label() ? entered->label() : "");
                }
                continue;
            }
            ServiceProxy* via = nullptr;
            // The edge number moves on before the target is pushed, so the walk resumes with the
            // next edge when it comes back to this frame.
            Patch* next = edgeTarget(f.patch, f.edge++, &via);
            if (!next) continue;
            if (next->walkState == WALK_OPEN) {
                // The services from where next was entered round to via.
                char text[512];
                size_t used = 0;
                unsigned from = 0;
                while (stack[from].patch != next) from++;
                text[0] = 0;
                // With the path R, A, B and an edge from B back to A, from is 1. The loop prints
                // the service that led to B and then via, the edge that closes the cycle.
                for (unsigned i = from + 1; i <= top && used < sizeof text; i++) {
                    ServiceProxy* s = i < top ? stack[i].via : via;
                    int n = snprintf(text + used, sizeof text - used, i < top ? "'%s' -> " : "'%s'",
                                     s->label() ? s->label() : "");
                    if (n < 0) break;
                    // snprintf returns the full length even if it had to cut the text. used can
                    // then pass the buffer size, and the loop condition stops before the remaining
                    // size would underflow.
                    used += (size_t)n;
                }
                // If the patch leads straight back to itself, no frame lies above it and via is
                // the whole cycle. The first service is named again at the end to show it closing.
                ServiceProxy* first = from + 1 < top ? stack[from + 1].via : via;
                rc = tp.raiseFault("Patch cycle: %s -> '%s'", text, first->label() ? first->label() : "");
                break;
            }
            if (next->walkState == WALK_NEW) {
                next->walkState = WALK_OPEN;
                stack[top++] = WalkFrame{next, 0, via};
                continue;
            }
            // The target was finished through another path, so its depth is used as it stands. The
            // limit is tested here too, because this edge never passes through the branch that
            // pops a frame.
            if (next->walkDepth + 1 > f.patch->walkDepth) f.patch->walkDepth = next->walkDepth + 1;
            if (f.patch->walkDepth > kMaxFilterChain) {
                rc = tp.raiseFault("Patch chain too long: more than %u filter services in a row, from '%s'",
                                   kMaxFilterChain, via->label() ? via->label() : "");
                break;
            }
        }
    }
    // Faults leave the loops through rc and do not return directly, so the stack is released on
    // every way out.
    MEM_FREE(stack);
    return rc;
}

// ---- removal -------------------------------------------------------------------------------

void ProxyTray::detachObject(IDD_ENV* env, DriverComponentProxy* component) {
    if (!component) return;
    // Unlinked first, so that lookups by ID no longer find the component while the driver detaches
    // it. Detaching needs the live handle and therefore comes before fini and the delete.
    ProxyList::unlink(component);
    component->detach(env);
    component->fini(env);
    MEM_DELETE(component);
}

void ProxyTray::abandonObject(IDD_ENV* env, DriverComponentProxy* component) {
    if (!component) return;
    ProxyList::unlink(component);
    // Skips the detach step that detachObject performs; the rest of the removal is the same.
    component->fini(env);
    MEM_DELETE(component);
}

void ProxyTray::destroyList(IDD_ENV* env, ProxyList& list) {
    // Takes the head anew on each pass and holds no pointer to a next element, so the loop stays
    // valid if cleaning up one proxy changes the list.
    while (ObjectProxy* p = list.first()) {
        ProxyList::unlink(p);
        p->fini(env);
        MEM_DELETE(p);
        // Clears a fault from this proxy's cleanup, so that it does not carry over to the next
        // one.
        ddenv::resetFault(env, true);
    }
}

void ProxyTray::teardown(IDD_ENV* env) {
    TracePrinter tp(env, "ProxyTray~teardown");
    // Patches hold pointers to services, so these are dropped before the services are deleted.
    for (Patch* p = patches_.first(); p; p = patches_.next(p)) p->removeServices();
    // Users go before what they use: services before components, components before their entities,
    // and sources before the groups that hold them and supply their clock domain.
    destroyList(env, services_);
    destroyList(env, components_);
    destroyList(env, filters_);
    destroyList(env, sinks_);
    destroyList(env, sources_);
    destroyList(env, groups_);
    // Patches come after services and filters because both keep pointers to them.
    while (Patch* p = patches_.first()) {
        patches_.unlink(p);
        p->fini(env);
        MEM_DELETE(p);
        ddenv::resetFault(env, true);
    }
    // Frees the records only; the driver tables they point to belong to whoever registered them.
    while (LibraryRecord* l = libraries_.first()) {
        libraries_.unlink(l);
        MEM_FREE(l);
    }
    while (GraphRecord* g = graphs_.first()) {
        graphs_.unlink(g);
        MEM_FREE(g);
    }
}

// ---- remote calls ----------------------------------------------------------------------------

int ProxyTray::remoteCall(IDD_ENV* env, unsigned short objectID, const char* json, int length, IDD_REPLY_FUNC reply,
                          void* context) {
    TracePrinter tp(env, "ProxyTray~remoteCall");
    // Zero marks objects without an ID, so a search for it would hit the first such object and
    // send the call to the wrong one.
    if (objectID == 0) return tp.raiseFault("Call on invalid objectID %u", objectID);
    ObjectProxy* p = findByID(objectID);
    if (!p) return tp.raiseFault("Call on unassigned objectID %u", objectID);
    // The proxy passes the call on, and its result is returned unchanged.
    return p->rpcInvoke(env, json, length, reply, context);
}
