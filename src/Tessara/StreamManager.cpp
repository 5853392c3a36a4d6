#include "Tessara/StreamManager.h"

#include <cstring>

#include "platform/memsan.h"
#include "shared/ParamValues.h"

namespace {

// A patch list to resolve once the whole document has been read.
class DeferralNode {
public:
    virtual ~DeferralNode() {}
    virtual int run(IDD_ENV* env) = 0;
    DeferralNode* next = nullptr;
};

class PatchDeferral : public DeferralNode {
public:
    // The list is the attribute's value, or fallback (at the element's place) when it is absent.
    PatchDeferral(ProxyTray& tray, Patch* patch, const DOC_ATTR_DESC* attr, const char* fallback, const XML_TAG& tag,
                  bool groups)
        : tray_(tray), patch_(patch), groupsAllowed_(groups) {
        line = attr && attr->value ? attr->line : tag.line;
        column = attr && attr->value ? attr->column : tag.column;
        const char* from = attr && attr->value ? attr->value : fallback;
        size_t n = attr && attr->value ? attr->valueLength : (fallback ? strlen(fallback) : 0);
        if (n > sizeof list_ - 1) n = sizeof list_ - 1;  // longer lists are cut
        if (n) memcpy(list_, from, n);
        list_[n] = 0;
    }
    int run(IDD_ENV* env) override { return tray_.linkPatch(env, patch_, list_, groupsAllowed_); }
    uint32_t line, column;

private:
    ProxyTray& tray_;
    Patch* patch_;
    char list_[200];
    bool groupsAllowed_;
};

struct DOC_BUCKET {
    GraphRecord* graph;
    ObjectProxy* parent;
    DeferralNode* first;
    DeferralNode** tail;
};

// An attribute value copied out of the document, zero-terminated.
class AttrText {
public:
    AttrText() : text_(small_), length_(0), present_(false) { small_[0] = 0; }
    ~AttrText() { release(); }
    AttrText(const AttrText&) = delete;
    AttrText& operator=(const AttrText&) = delete;
    void assign(const DOC_ATTR_DESC& d) {
        release();
        length_ = d.value ? d.valueLength : 0;
        present_ = d.value != nullptr;
        text_ = length_ < sizeof small_ ? small_ : static_cast<char*>(MEM_MALLOC(length_ + 1u, "xmlValue"));
        if (!text_) {
            text_ = small_;
            length_ = 0;
        }
        if (length_) memcpy(text_, d.value, length_);
        text_[length_] = 0;
    }
    // Null when the attribute was not given.
    const char* get() const { return present_ ? text_ : nullptr; }
    const char* str() const { return text_; }
    int length() const { return (int)length_; }
    bool empty() const { return length_ == 0; }
    // Removes leading and trailing white space.
    void trim() {
        size_t a = 0, b = length_;
        while (a < b && isSpace(text_[a])) a++;
        while (b > a && isSpace(text_[b - 1])) b--;
        memmove(text_, text_ + a, b - a);
        length_ = b - a;
        text_[length_] = 0;
    }

private:
    void release() {
        if (text_ != small_) MEM_FREE(text_);
        text_ = small_;
    }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    char small_[128];
    char* text_;
    size_t length_;
    bool present_;
};

StreamManager* mgrOf(void* owner) { return static_cast<StreamManager*>(owner); }
DOC_BUCKET* bucketOf(void* context) { return static_cast<DOC_BUCKET*>(context); }

// "objID": decimal digits only, 1 to 65535; absent is 0.
int readObjID(IDD_ENV* env, const DOC_ATTR_DESC& d, uint16_t* id) {
    *id = 0;
    if (!d.value) return 0;
    // The attribute's value is not terminated in the document: copy it.
    char text[8] = {};
    unsigned long v = 0;
    bool ok = d.valueLength > 0 && d.valueLength < sizeof text;
    if (ok) {
        memcpy(text, d.value, d.valueLength);
        ok = readDecimalNumber(text, 65535, &v);
    }
    if (!ok || v < 1) {
        XMLDocFrame f(env, d.line, d.column);
        return f.raiseFault("Attribute '%s' value invalid", "objID");
    }
    *id = (uint16_t)v;
    return 0;
}

// Queues the patch list of an element; the list runs after the document.
int queueDeferral(IDD_ENV* env, StreamManager* mgr, DOC_BUCKET* b, Patch* patch, const DOC_ATTR_DESC* attr,
                  const char* fallback, const XML_TAG& tag, bool groups) {
    PatchDeferral* d = MEM_NEW(PatchDeferral, "PatchDeferral", mgr->proxyTray(), patch, attr, fallback, tag, groups);
    if (!d) {
        TracePrinter tp(env, "StreamManager~queueDeferral");
        return tp.raiseFault("Patch deferral allocation failed");
    }
    *b->tail = d;
    b->tail = &d->next;
    return 0;
}

// Reads children (when the start tag ended with ">") with parent as the
// current parent.
int readChildren(IDD_ENV* env, int attrResult, XML_TAG& tag, const DOC_TAG_DESC* table, void* owner,
                 XMLParse& parser, DOC_BUCKET* b, ObjectProxy* parent) {
    if (attrResult != 1) return 0;
    ObjectProxy* saved = b->parent;
    b->parent = parent;
    int rc = readNested(env, tag, table, owner, parser, b);
    b->parent = saved;
    return rc;
}

const DOC_TAG_DESC kNoChildren[] = {{nullptr, nullptr}};
const DOC_TAG_DESC kRootChildren[] = {{"sourceDriver", StreamManager::parseSourceDriver},
                                      {"filterDriver", StreamManager::parseFilterDriver},
                                      {"sinkDriver", StreamManager::parseSinkDriver},
                                      {nullptr, nullptr}};
const DOC_TAG_DESC kSourceDriverChildren[] = {{"feed", StreamManager::parseSourceFeed}, {nullptr, nullptr}};
const DOC_TAG_DESC kFeedChildren[] = {{"trunk", StreamManager::parseSourceTrunk}, {nullptr, nullptr}};
const DOC_TAG_DESC kTrunkChildren[] = {{"jack", StreamManager::parseSourceJack}, {nullptr, nullptr}};
const DOC_TAG_DESC kFilterDriverChildren[] = {{"service", StreamManager::parseFilterService}, {nullptr, nullptr}};
const DOC_TAG_DESC kSinkDriverChildren[] = {{"module", StreamManager::parseSinkModule}, {nullptr, nullptr}};
const DOC_TAG_DESC kModuleChildren[] = {{"service", StreamManager::parseSinkService}, {nullptr, nullptr}};

void freeDeferrals(DeferralNode* d) {
    while (d) {
        DeferralNode* next = d->next;
        MEM_DELETE(d);
        d = next;
    }
}

}  // namespace

void* StreamManager::buildFromXML(TSRErr* err, const char* xml) {
    if (ensureReady(err) < 0) return nullptr;
    TracePrinter tp(env(), "StreamManager~buildFromXML");
    if (!xml || !*xml) {
        tp.raiseFault("Empty XML string");
        passFault(err);
        return nullptr;
    }
    XMLParse parser(xml, XMLParse::UNLIMITED);
    GraphRecord* graph = proxyTray().createGraph(env());
    if (!graph) {
        passFault(err);
        return nullptr;
    }
    DOC_BUCKET bucket{graph, nullptr, nullptr, nullptr};
    bucket.tail = &bucket.first;
    int rc = parseRoot(env(), parser, &bucket, this);
    while (rc >= 0 && bucket.first) {
        PatchDeferral* d = static_cast<PatchDeferral*>(bucket.first);
        bucket.first = d->next;
        if (d->run(env()) < 0) {
            XMLDocFrame f(env(), d->line, d->column);
            rc = f.addFollowup("Deferral execution failed");
        }
        MEM_DELETE(d);
    }
    freeDeferrals(bucket.first);
    if (rc >= 0 && proxyTray().checkPatches(env()) < 0) rc = -1;
    if (rc < 0) {
        proxyTray().abandonGraph(env(), graph);
        passFault(err);
        return nullptr;
    }
    passFault(err);
    return graph;
}

int StreamManager::parseRoot(IDD_ENV* env, XMLParse& parser, void* context, StreamManager* mgr) {
    TracePrinter tp(env, "StreamManager~parseRoot");
    XML_TAG tag;
    if (readTag(env, parser, tag) < 0) return -1;
    if (tag.nameLength != 8 || memcmp(tag.name, "tsrSetup", 8) != 0) {
        XMLDocFrame f(env, tag.line, tag.column);
        return f.raiseFault("Unknown tag name '%.*s'", (int)tag.nameLength, tag.name);
    }
    return parseSetup(mgr, env, tag, parser, context);
}

int StreamManager::parseSetup(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSetup");
    DOC_ATTR_DESC attrs[] = {{nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, attrs);
    if (r < 0) return -1;
    return readChildren(env, r, tag, kRootChildren, owner, parser, bucketOf(context), nullptr) < 0 ? -1 : 0;
}

// ---- elements ------------------------------------------------------------------------------
//
// Every element below the root is read the same way: its attributes, its
// "objID", the object it makes through one creation call, its children with
// that object as parent, and what follows them. An element's descriptor holds
// what differs: the attributes it takes and its creation and closing calls.

namespace {

enum Attr : uint8_t { DRIVER_ID, SYNC, OBJ_ID, NAME, STYLE, FORK, PATCH, SETUP, RPC, LOOKUP, ATTR_COUNT };

struct AttrInfo {
    const char* name;
    uint16_t maxLength;
};
const AttrInfo kAttrs[ATTR_COUNT] = {{"driverID", 100}, {"sync", 100},  {"objID", 5},     {"name", 100},
                                     {"style", 100},    {"fork", 100},  {"patch", 100},   {"setup", 32767},
                                     {"rpc", 32767},    {"lookup", 100}};

constexpr uint16_t bit(Attr a) { return (uint16_t)(1u << a); }

// One element being read: its attributes and position.
struct Element {
    Element(StreamManager* m, IDD_ENV* e, XML_TAG& t, DOC_BUCKET* bk) : mgr(m), env(e), tag(t), b(bk) {}
    StreamManager* mgr;
    IDD_ENV* env;
    XML_TAG& tag;
    DOC_BUCKET* b;
    uint16_t id = 0;
    DOC_ATTR_DESC attrs[ATTR_COUNT + 1];
    int8_t slot[ATTR_COUNT];  // index into attrs, -1 when the element does not take it
    AttrText text[ATTR_COUNT];

    ProxyTray& tray() { return mgr->proxyTray(); }
    template <typename Proxy>
    Proxy* parent() const {
        return static_cast<Proxy*>(b->parent);
    }
    const DOC_ATTR_DESC* attr(Attr a) const { return slot[a] < 0 ? nullptr : &attrs[slot[a]]; }
    const char* get(Attr a) const { return text[a].get(); }
    const char* str(Attr a) const { return text[a].str(); }
    // The setup text and its length, as the creation calls take them.
    const char* setup() const { return text[SETUP].get(); }
    int setupLength() const { return text[SETUP].length(); }
    // Records the new object's graph; returns it.
    template <typename Proxy>
    Proxy* made(Proxy* p) const {
        if (p) p->graph = b->graph;
        return p;
    }
    // A patch whose list (the attribute's value or the fallback) is linked
    // after the document; null after a fault.
    Patch* deferredPatch(XMLDocFrame& f, Attr list, const char* fallback, bool groups) {
        Patch* patch = tray().createPatch(env);
        if (!patch) {
            f.addFollowup("Patch instantiation failed");
            return nullptr;
        }
        if (queueDeferral(env, mgr, b, patch, attr(list), fallback, tag, groups) < 0) return nullptr;
        return patch;
    }
};

struct ElementDesc {
    const char* frame;  // trace frame of the element's handler
    uint16_t attrs;     // bit set of Attr
    // Services: "name" and "lookup" are trimmed and both empty skip the
    // element; the children keep the enclosing parent.
    bool service;
    // Makes the element's object (null after a fault, raised inside f).
    ObjectProxy* (*create)(Element& e, XMLDocFrame& f);
    const DOC_TAG_DESC* children;
    // After the children; may be null.
    int (*close)(Element& e, XMLDocFrame& f, ObjectProxy* made);
};

void describe(const ElementDesc& desc, Element& e, ObjectProxy* made);

int parseElement(const ElementDesc& desc, void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser,
                 void* context) {
    TracePrinter tp(env, desc.frame);
    Element e(mgrOf(owner), env, tag, bucketOf(context));
    int n = 0;
    for (int a = 0; a < ATTR_COUNT; a++) {
        e.slot[a] = -1;
        if (!(desc.attrs & bit((Attr)a))) continue;
        e.attrs[n] = {kAttrs[a].name, kAttrs[a].maxLength, 0, 0, 0, nullptr};
        e.slot[a] = (int8_t)n++;
    }
    e.attrs[n] = {nullptr, 0, 0, 0, 0, nullptr};
    int r = readAttributes(env, parser, e.attrs);
    if (r < 0) return -1;
    for (int a = 0; a < ATTR_COUNT; a++)
        if (e.slot[a] >= 0 && a != OBJ_ID) e.text[a].assign(e.attrs[e.slot[a]]);

    if (desc.service) {
        e.text[NAME].trim();
        e.text[LOOKUP].trim();
        if (e.text[NAME].empty() && e.text[LOOKUP].empty()) {
            XMLDocFrame f(env, tag.line, tag.column);
            f.logWarn("Empty service name, service ignored");
            return readChildren(env, r, tag, kNoChildren, owner, parser, e.b, e.b->parent) < 0 ? -1 : 0;
        }
    }
    if (readObjID(env, e.attrs[e.slot[OBJ_ID]], &e.id) < 0) return -1;
    XMLDocFrame f(env, tag.line, tag.column);
    ObjectProxy* p = desc.create(e, f);
    if (!p) return -1;
    describe(desc, e, p);
    if (readChildren(env, r, tag, desc.children, owner, parser, e.b, desc.service ? e.b->parent : p) < 0) return -1;
    return desc.close ? desc.close(e, f, p) : 0;
}

// The label under which patch lists find a service.
const char* serviceLabel(const Element& e) { return e.text[LOOKUP].empty() ? e.str(NAME) : e.str(LOOKUP); }

// Records the new object for the graph's description. A failure to record
// loses only the description's line, not the object.
void describe(const ElementDesc& desc, Element& e, ObjectProxy* made) {
    const char* texts[GraphDescription::FIELD_COUNT] = {};
    texts[GraphDescription::DRIVER_ID] = e.get(DRIVER_ID);
    texts[GraphDescription::NAME] = e.get(NAME);
    texts[GraphDescription::STYLE] = e.get(STYLE);
    texts[GraphDescription::SETUP] = e.get(SETUP);
    if (e.slot[SYNC] >= 0) texts[GraphDescription::SYNC] = e.text[SYNC].empty() ? "default" : e.str(SYNC);
    if (desc.service) texts[GraphDescription::LABEL] = serviceLabel(e);
    bool groups = e.slot[FORK] >= 0;
    if (groups) texts[GraphDescription::LIST] = e.str(FORK);
    else if (e.slot[PATCH] >= 0) texts[GraphDescription::LIST] = e.get(PATCH) ? e.get(PATCH) : desc.service ? "" : e.str(NAME);
    e.mgr->description().add(desc.frame, made, e.b->parent, e.id, texts, groups);
}

// Components without an object ID keep running in their driver but leave
// the registry once their children are read.
int detachUnnamed(Element& e, XMLDocFrame&, ObjectProxy* made) {
    if (!e.id) e.tray().detachObject(e.env, static_cast<DriverComponentProxy*>(made));
    return 0;
}

template <typename Driver>
const Driver* findDriver(Element& e, XMLDocFrame& f, unsigned short api, const char* kind) {
    auto driver = static_cast<const Driver*>(e.tray().findDriver(e.env, api, e.str(DRIVER_ID)));
    if (!driver) f.raiseFault("%s driver '%s' not found", kind, e.str(DRIVER_ID));
    return driver;
}

// An entity element: the driver of the api type, then the entity that
// create makes with it; the follow-up names the driver when that fails.
template <typename Driver, typename Create>
ObjectProxy* driverEntity(Element& e, XMLDocFrame& f, unsigned short api, const char* kind, Create create) {
    auto driver = findDriver<Driver>(e, f, api, kind);
    if (!driver) return nullptr;
    auto p = create(driver);
    if (!p) f.addFollowup("%s driver '%s' instantiation failed", kind, e.str(DRIVER_ID));
    return e.made(p);
}

const ElementDesc kSourceDriver = {
    "StreamManager~parseSourceDriver", bit(DRIVER_ID) | bit(SYNC) | bit(OBJ_ID) | bit(NAME) | bit(SETUP), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        return driverEntity<IDD_SOURCE_DRIVER>(e, f, IDD_API_SOURCE, "Source", [&](const IDD_SOURCE_DRIVER* driver) {
            return e.tray().createSourceEntity(e.env, e.str(SYNC), driver, e.id, e.get(NAME), e.setup(),
                                               e.setupLength());
        });
    },
    kSourceDriverChildren, nullptr};

const ElementDesc kFeed = {
    "StreamManager~parseSourceFeed", bit(OBJ_ID) | bit(NAME) | bit(STYLE) | bit(SETUP), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        SourceFeedProxy* feed = e.tray().createFeed(e.env, e.parent<SourceEntityProxy>(), e.id, e.get(NAME),
                                                    e.get(STYLE), e.setup(), e.setupLength());
        if (!feed) f.addFollowup("Source feed instantiation failed");
        return e.made(feed);
    },
    kFeedChildren,
    [](Element& e, XMLDocFrame& f, ObjectProxy* made) {
        auto feed = static_cast<SourceFeedProxy*>(made);
        if (feed->table()->enableFeed(e.env, feed->component()) < 0) return f.addFollowup("Source feed enable failed");
        return detachUnnamed(e, f, made);
    }};

const ElementDesc kTrunk = {
    "StreamManager~parseSourceTrunk", bit(OBJ_ID) | bit(NAME) | bit(SETUP), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        SourceTrunkProxy* trunk = e.tray().createTrunk(e.env, e.parent<SourceFeedProxy>(), e.id, e.get(NAME),
                                                       e.setup(), e.setupLength());
        if (!trunk) f.addFollowup("Source trunk instantiation failed");
        return e.made(trunk);
    },
    kTrunkChildren, detachUnnamed};

const ElementDesc kJack = {
    "StreamManager~parseSourceJack", bit(OBJ_ID) | bit(NAME) | bit(STYLE) | bit(PATCH) | bit(SETUP), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        // A jack without a list feeds the service of its own name.
        Patch* patch = e.deferredPatch(f, PATCH, e.str(NAME), false);
        if (!patch) return nullptr;
        SourceJackProxy* jack = e.tray().createJack(e.env, e.parent<SourceTrunkProxy>(), e.id, e.get(NAME),
                                                    e.get(STYLE), patch->iface(), e.setup(), e.setupLength());
        if (!jack) f.addFollowup("Jack '%s' instantiation failed", e.str(NAME));
        return e.made(jack);
    },
    kNoChildren, nullptr};

const ElementDesc kFilterDriver = {
    "StreamManager~parseFilterDriver",
    bit(DRIVER_ID) | bit(OBJ_ID) | bit(NAME) | bit(STYLE) | bit(FORK) | bit(SETUP) | bit(RPC), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        auto driver = findDriver<IDD_FILTER_DRIVER>(e, f, IDD_API_FILTER, "Filter");
        if (!driver) return nullptr;
        Patch* patch = e.deferredPatch(f, FORK, "", true);
        if (!patch) return nullptr;
        FilterEntityProxy* p = e.made(e.tray().createFilterEntity(e.env, driver, e.id, e.get(NAME), e.get(STYLE),
                                                                   patch->iface(), e.setup(), e.setupLength()));
        if (!p) {
            f.addFollowup("%s driver '%s' instantiation failed", "Filter", e.str(DRIVER_ID));
            return nullptr;
        }
        const AttrText& rpc = e.text[RPC];
        if (!rpc.empty() && p->rpcInvoke(e.env, rpc.str(), rpc.length(), nullptr, nullptr) < 0) {
            f.addFollowup("Object invocation failed");
            return nullptr;
        }
        return p;
    },
    kFilterDriverChildren, nullptr};

const ElementDesc kFilterService = {
    "StreamManager~parseFilterService", bit(OBJ_ID) | bit(NAME) | bit(STYLE) | bit(PATCH) | bit(SETUP) | bit(LOOKUP),
    true,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        Patch* patch = e.deferredPatch(f, PATCH, "", false);
        if (!patch) return nullptr;
        const char* label = serviceLabel(e);
        ServiceProxy* s = e.tray().createFilterService(e.env, e.parent<FilterEntityProxy>(), e.id, label, e.get(NAME),
                                                       e.get(STYLE), patch, e.setup(), e.setupLength());
        if (!s) f.addFollowup("Filter service '%s' instantiation failed", label);
        return e.made(s);
    },
    kNoChildren, nullptr};

const ElementDesc kSinkDriver = {
    "StreamManager~parseSinkDriver", bit(DRIVER_ID) | bit(OBJ_ID) | bit(NAME) | bit(SETUP), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        return driverEntity<IDD_SINK_DRIVER>(e, f, IDD_API_SINK, "Sink", [&](const IDD_SINK_DRIVER* driver) {
            return e.tray().createSinkEntity(e.env, driver, e.id, e.get(NAME), e.setup(), e.setupLength());
        });
    },
    kSinkDriverChildren, nullptr};

const ElementDesc kSinkModule = {
    "StreamManager~parseSinkModule", bit(OBJ_ID) | bit(NAME) | bit(STYLE) | bit(SETUP), false,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        SinkModuleProxy* module = e.tray().createModule(e.env, e.parent<SinkEntityProxy>(), e.id, e.get(NAME),
                                                        e.get(STYLE), e.setup(), e.setupLength());
        if (!module) f.addFollowup("Sink module instantiation failed");
        return e.made(module);
    },
    kModuleChildren, detachUnnamed};

const ElementDesc kSinkService = {
    "StreamManager~parseSinkService", bit(OBJ_ID) | bit(NAME) | bit(STYLE) | bit(SETUP) | bit(LOOKUP), true,
    [](Element& e, XMLDocFrame& f) -> ObjectProxy* {
        ServiceProxy* s = e.tray().createSinkService(e.env, e.parent<SinkModuleProxy>(), e.id, serviceLabel(e),
                                                     e.get(NAME), e.get(STYLE), e.setup(), e.setupLength());
        if (!s) f.addFollowup("Sink service instantiation failed");
        return e.made(s);
    },
    kNoChildren, nullptr};

}  // namespace

#define ELEMENT_HANDLER(handler, desc)                                                                  \
    int StreamManager::handler(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) { \
        return parseElement(desc, owner, env, tag, parser, context);                                    \
    }
ELEMENT_HANDLER(parseSourceDriver, kSourceDriver)
ELEMENT_HANDLER(parseSourceFeed, kFeed)
ELEMENT_HANDLER(parseSourceTrunk, kTrunk)
ELEMENT_HANDLER(parseSourceJack, kJack)
ELEMENT_HANDLER(parseFilterDriver, kFilterDriver)
ELEMENT_HANDLER(parseFilterService, kFilterService)
ELEMENT_HANDLER(parseSinkDriver, kSinkDriver)
ELEMENT_HANDLER(parseSinkModule, kSinkModule)
ELEMENT_HANDLER(parseSinkService, kSinkService)
#undef ELEMENT_HANDLER
