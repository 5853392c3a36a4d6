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
    uint16_t line, column;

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
    explicit AttrText(const DOC_ATTR_DESC& d) : length_(d.value ? d.valueLength : 0), present_(d.value != nullptr) {
        text_ = length_ < sizeof small_ ? small_ : static_cast<char*>(MEM_MALLOC(length_ + 1u, "xmlValue"));
        if (!text_) {
            text_ = small_;
            length_ = 0;
        }
        if (length_) memcpy(text_, d.value, length_);
        text_[length_] = 0;
    }
    ~AttrText() {
        if (text_ != small_) MEM_FREE(text_);
    }
    AttrText(const AttrText&) = delete;
    AttrText& operator=(const AttrText&) = delete;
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

// ---- sources -----------------------------------------------------------------------------

int StreamManager::parseSourceDriver(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSourceDriver");
    ProxyTray& tray = mgrOf(owner)->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"driverID", 100, 0, 0, 0, nullptr}, {"sync", 100, 0, 0, 0, nullptr},
                         {"objID", 5, 0, 0, 0, nullptr},      {"name", 100, 0, 0, 0, nullptr},
                         {"setup", 32767, 0, 0, 0, nullptr},  {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[2], &id) < 0) return -1;
    AttrText driverID(a[0]), sync(a[1]), name(a[3]), setup(a[4]);
    XMLDocFrame f(env, tag.line, tag.column);
    auto driver = static_cast<const IDD_SOURCE_DRIVER*>(tray.findDriver(env, IDD_API_SOURCE, driverID.str()));
    if (!driver) return f.raiseFault("%s driver '%s' not found", "Source", driverID.str());
    SourceEntityProxy* p =
        tray.createSourceEntity(env, sync.str(), driver, id, name.get(), setup.get(), setup.length());
    if (!p) return f.addFollowup("%s driver '%s' instantiation failed", "Source", driverID.str());
    p->graph = b->graph;
    return readChildren(env, r, tag, kSourceDriverChildren, owner, parser, b, p) < 0 ? -1 : 0;
}

int StreamManager::parseSourceFeed(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSourceFeed");
    ProxyTray& tray = mgrOf(owner)->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"objID", 5, 0, 0, 0, nullptr},     {"name", 100, 0, 0, 0, nullptr},
                         {"style", 100, 0, 0, 0, nullptr},   {"setup", 32767, 0, 0, 0, nullptr},
                         {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[0], &id) < 0) return -1;
    AttrText name(a[1]), style(a[2]), setup(a[3]);
    XMLDocFrame f(env, tag.line, tag.column);
    auto source = static_cast<SourceEntityProxy*>(b->parent);
    SourceFeedProxy* feed = tray.createFeed(env, source, id, name.get(), style.get(), setup.get(), setup.length());
    if (!feed) return f.addFollowup("Source feed instantiation failed");
    feed->graph = b->graph;
    if (readChildren(env, r, tag, kFeedChildren, owner, parser, b, feed) < 0) return -1;
    if (feed->table()->enableFeed(env, feed->component()) < 0) return f.addFollowup("Source feed enable failed");
    if (!id) tray.detachObject(env, feed);
    return 0;
}

int StreamManager::parseSourceTrunk(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSourceTrunk");
    ProxyTray& tray = mgrOf(owner)->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"objID", 5, 0, 0, 0, nullptr},
                         {"name", 100, 0, 0, 0, nullptr},
                         {"setup", 32767, 0, 0, 0, nullptr},
                         {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[0], &id) < 0) return -1;
    AttrText name(a[1]), setup(a[2]);
    XMLDocFrame f(env, tag.line, tag.column);
    auto feed = static_cast<SourceFeedProxy*>(b->parent);
    SourceTrunkProxy* trunk = tray.createTrunk(env, feed, id, name.get(), setup.get(), setup.length());
    if (!trunk) return f.addFollowup("Source trunk instantiation failed");
    trunk->graph = b->graph;
    if (readChildren(env, r, tag, kTrunkChildren, owner, parser, b, trunk) < 0) return -1;
    if (!id) tray.detachObject(env, trunk);
    return 0;
}

int StreamManager::parseSourceJack(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSourceJack");
    StreamManager* mgr = mgrOf(owner);
    ProxyTray& tray = mgr->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"objID", 5, 0, 0, 0, nullptr},   {"name", 100, 0, 0, 0, nullptr},
                         {"style", 100, 0, 0, 0, nullptr}, {"patch", 100, 0, 0, 0, nullptr},
                         {"setup", 32767, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[0], &id) < 0) return -1;
    AttrText name(a[1]), style(a[2]), setup(a[4]);
    XMLDocFrame f(env, tag.line, tag.column);
    Patch* patch = tray.createPatch(env);
    if (!patch) return f.addFollowup("Patch instantiation failed");
    if (queueDeferral(env, mgr, b, patch, &a[3], name.str(), tag, false) < 0) return -1;
    auto trunk = static_cast<SourceTrunkProxy*>(b->parent);
    SourceJackProxy* jack =
        tray.createJack(env, trunk, id, name.get(), style.get(), patch->iface(), setup.get(), setup.length());
    if (!jack) return f.addFollowup("Jack '%s' instantiation failed", name.str());
    jack->graph = b->graph;
    return readChildren(env, r, tag, kNoChildren, owner, parser, b, jack) < 0 ? -1 : 0;
}

// ---- filters ------------------------------------------------------------------------------

int StreamManager::parseFilterDriver(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseFilterDriver");
    StreamManager* mgr = mgrOf(owner);
    ProxyTray& tray = mgr->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"driverID", 100, 0, 0, 0, nullptr}, {"objID", 5, 0, 0, 0, nullptr},
                         {"name", 100, 0, 0, 0, nullptr},     {"style", 100, 0, 0, 0, nullptr},
                         {"fork", 100, 0, 0, 0, nullptr},     {"setup", 32767, 0, 0, 0, nullptr},
                         {"rpc", 32767, 0, 0, 0, nullptr},    {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[1], &id) < 0) return -1;
    AttrText driverID(a[0]), name(a[2]), style(a[3]), setup(a[5]), rpc(a[6]);
    XMLDocFrame f(env, tag.line, tag.column);
    auto driver = static_cast<const IDD_FILTER_DRIVER*>(tray.findDriver(env, IDD_API_FILTER, driverID.str()));
    if (!driver) return f.raiseFault("%s driver '%s' not found", "Filter", driverID.str());
    Patch* patch = tray.createPatch(env);
    if (!patch) return f.addFollowup("Patch instantiation failed");
    if (queueDeferral(env, mgr, b, patch, &a[4], "", tag, true) < 0) return -1;
    FilterEntityProxy* p =
        tray.createFilterEntity(env, driver, id, name.get(), style.get(), patch->iface(), setup.get(), setup.length());
    if (!p) return f.addFollowup("%s driver '%s' instantiation failed", "Filter", driverID.str());
    p->graph = b->graph;
    if (!rpc.empty() && p->rpcInvoke(env, rpc.str(), rpc.length(), nullptr, nullptr) < 0)
        return f.addFollowup("Object invocation failed");
    return readChildren(env, r, tag, kFilterDriverChildren, owner, parser, b, p) < 0 ? -1 : 0;
}

int StreamManager::parseFilterService(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseFilterService");
    StreamManager* mgr = mgrOf(owner);
    ProxyTray& tray = mgr->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"objID", 5, 0, 0, 0, nullptr},     {"name", 100, 0, 0, 0, nullptr},
                         {"style", 100, 0, 0, 0, nullptr},   {"patch", 100, 0, 0, 0, nullptr},
                         {"setup", 32767, 0, 0, 0, nullptr}, {"lookup", 100, 0, 0, 0, nullptr},
                         {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    AttrText name(a[1]), style(a[2]), setup(a[4]), lookup(a[5]);
    name.trim();
    lookup.trim();
    XMLDocFrame f(env, tag.line, tag.column);
    if (name.empty() && lookup.empty()) {
        f.logWarn("Empty service name, service ignored");
        return readChildren(env, r, tag, kNoChildren, owner, parser, b, b->parent) < 0 ? -1 : 0;
    }
    uint16_t id;
    if (readObjID(env, a[0], &id) < 0) return -1;
    const char* label = lookup.empty() ? name.str() : lookup.str();
    Patch* patch = tray.createPatch(env);
    if (!patch) return f.addFollowup("Patch instantiation failed");
    if (queueDeferral(env, mgr, b, patch, &a[3], "", tag, false) < 0) return -1;
    auto filter = static_cast<FilterEntityProxy*>(b->parent);
    ServiceProxy* s = tray.createFilterService(env, filter, id, label, name.get(), style.get(), patch, setup.get(),
                                               setup.length());
    if (!s) return f.addFollowup("Filter service '%s' instantiation failed", label);
    s->graph = b->graph;
    return readChildren(env, r, tag, kNoChildren, owner, parser, b, b->parent) < 0 ? -1 : 0;
}

// ---- sinks -----------------------------------------------------------------------------------

int StreamManager::parseSinkDriver(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSinkDriver");
    ProxyTray& tray = mgrOf(owner)->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"driverID", 100, 0, 0, 0, nullptr}, {"objID", 5, 0, 0, 0, nullptr},
                         {"name", 100, 0, 0, 0, nullptr},     {"setup", 32767, 0, 0, 0, nullptr},
                         {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[1], &id) < 0) return -1;
    AttrText driverID(a[0]), name(a[2]), setup(a[3]);
    XMLDocFrame f(env, tag.line, tag.column);
    auto driver = static_cast<const IDD_SINK_DRIVER*>(tray.findDriver(env, IDD_API_SINK, driverID.str()));
    if (!driver) return f.raiseFault("%s driver '%s' not found", "Sink", driverID.str());
    SinkEntityProxy* p = tray.createSinkEntity(env, driver, id, name.get(), setup.get(), setup.length());
    if (!p) return f.addFollowup("%s driver '%s' instantiation failed", "Sink", driverID.str());
    p->graph = b->graph;
    return readChildren(env, r, tag, kSinkDriverChildren, owner, parser, b, p) < 0 ? -1 : 0;
}

int StreamManager::parseSinkModule(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSinkModule");
    ProxyTray& tray = mgrOf(owner)->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"objID", 5, 0, 0, 0, nullptr},     {"name", 100, 0, 0, 0, nullptr},
                         {"style", 100, 0, 0, 0, nullptr},   {"setup", 32767, 0, 0, 0, nullptr},
                         {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    uint16_t id;
    if (readObjID(env, a[0], &id) < 0) return -1;
    AttrText name(a[1]), style(a[2]), setup(a[3]);
    XMLDocFrame f(env, tag.line, tag.column);
    auto sink = static_cast<SinkEntityProxy*>(b->parent);
    SinkModuleProxy* module =
        tray.createModule(env, sink, id, name.get(), style.get(), setup.get(), setup.length());
    if (!module) return f.addFollowup("Sink module instantiation failed");
    module->graph = b->graph;
    if (readChildren(env, r, tag, kModuleChildren, owner, parser, b, module) < 0) return -1;
    if (!id) tray.detachObject(env, module);
    return 0;
}

int StreamManager::parseSinkService(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    TracePrinter tp(env, "StreamManager~parseSinkService");
    ProxyTray& tray = mgrOf(owner)->proxyTray();
    DOC_BUCKET* b = bucketOf(context);
    DOC_ATTR_DESC a[] = {{"objID", 5, 0, 0, 0, nullptr},     {"name", 100, 0, 0, 0, nullptr},
                         {"style", 100, 0, 0, 0, nullptr},   {"setup", 32767, 0, 0, 0, nullptr},
                         {"lookup", 100, 0, 0, 0, nullptr},  {nullptr, 0, 0, 0, 0, nullptr}};
    int r = readAttributes(env, parser, a);
    if (r < 0) return -1;
    AttrText name(a[1]), style(a[2]), setup(a[3]), lookup(a[4]);
    name.trim();
    lookup.trim();
    XMLDocFrame f(env, tag.line, tag.column);
    if (name.empty() && lookup.empty()) {
        f.logWarn("Empty service name, service ignored");
        return readChildren(env, r, tag, kNoChildren, owner, parser, b, b->parent) < 0 ? -1 : 0;
    }
    uint16_t id;
    if (readObjID(env, a[0], &id) < 0) return -1;
    const char* label = lookup.empty() ? name.str() : lookup.str();
    auto module = static_cast<SinkModuleProxy*>(b->parent);
    ServiceProxy* s =
        tray.createSinkService(env, module, id, label, name.get(), style.get(), setup.get(), setup.length());
    if (!s) return f.addFollowup("Sink service instantiation failed");
    s->graph = b->graph;
    return readChildren(env, r, tag, kNoChildren, owner, parser, b, b->parent) < 0 ? -1 : 0;
}
