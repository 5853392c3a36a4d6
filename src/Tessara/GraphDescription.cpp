/*
 * Keeps a growing array with one record per built object and writes it out as JSON. add appends a
 * record with its own copies of the texts and turns the parent's key into the index of an earlier
 * record, so a parent must be added before its children. toJSON walks the array twice, first for
 * the objects and then for their lists, whose labels findService looks up among the service
 * records. Because labels are resolved only then, a list may name a service that was recorded
 * after it.
 */
#include "Tessara/GraphDescription.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/JsonText.h"
#include "platform/memsan.h"

namespace {

struct KindName {
    const char* frame;
    const char* kind;
};
const KindName kKinds[] = {
    {"StreamManager~parseSourceDriver", "sourceDriver"}, {"StreamManager~parseSourceFeed", "feed"},
    {"StreamManager~parseSourceTrunk", "trunk"},         {"StreamManager~parseSourceJack", "jack"},
    {"StreamManager~parseFilterDriver", "filterDriver"}, {"StreamManager~parseFilterService", "filterService"},
    {"StreamManager~parseSinkDriver", "sinkDriver"},     {"StreamManager~parseSinkModule", "module"},
    {"StreamManager~parseSinkService", "sinkService"},
};

const char* const kFieldNames[GraphDescription::FIELD_COUNT] = {"driverID", "name",  "style", "sync",
                                                                 "label",    "setup", "list"};

// Null stays null, so add can tell a text that was not given from a copy that failed by looking at
// the source pointer as well.
char* copyText(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    char* c = static_cast<char*>(MEM_MALLOC(n + 1, "GraphText"));
    if (c) memcpy(c, text, n + 1);
    return c;
}

}  // namespace

bool GraphDescription::add(const char* frame, const void* key, const void* parentKey, uint16_t objID,
                           const char* const* texts, bool groups) {
    const char* kind = "object";
    // A frame that is not in the table keeps the kind "object". The kind points at a string
    // literal, so it is neither copied nor freed.
    for (const KindName& k : kKinds)
        if (!strcmp(k.frame, frame)) kind = k.kind;
    if (count_ == capacity_) {
        // The capacity grows 16, 32, 64 and so on. The members change only after the reallocation
        // succeeded, so a failure leaves the existing records in place.
        size_t c = capacity_ ? capacity_ * 2 : 16;
        Node* n = static_cast<Node*>(MEM_REALLOC(nodes_, c * sizeof(Node), "GraphDescription"));
        if (!n) return false;
        nodes_ = n, capacity_ = c;
    }
    Node& n = nodes_[count_];
    n.kind = kind;
    n.key = key;
    // The new record is not counted yet, so this search cannot find the record itself. A parent
    // that was never recorded gives -1, the same as no parent.
    n.parent = parentKey ? indexOfKey(parentKey) : -1;
    n.objID = objID;
    n.groups = groups;
    bool ok = true;
    for (int f = 0; f < FIELD_COUNT; f++) {
        n.texts[f] = copyText(texts[f]);
        if (texts[f] && !n.texts[f]) ok = false;
    }
    // The loop has set every entry to a copy or to null, so all can be checked here. count_ has
    // not moved, so clear will not see these pointers again.
    if (!ok) {
        for (char* t : n.texts)
            if (t) MEM_FREE(t);
        return false;
    }
    count_++;
    return true;
}

void GraphDescription::clear() {
    for (size_t i = 0; i < count_; i++)
        for (char* t : nodes_[i].texts)
            if (t) MEM_FREE(t);
    if (nodes_) MEM_FREE(nodes_);
    nodes_ = nullptr;
    count_ = capacity_ = 0;
}

// The newest record of the key: a freed object's address may be reused.
int GraphDescription::indexOfKey(const void* key) const {
    for (size_t i = count_; i-- > 0;)
        if (nodes_[i].key == key) return (int)i;
    return -1;
}

// Takes a length because the label is a slice of a list with no terminator of its own. If two
// services share a label, the one recorded first wins.
int GraphDescription::findService(const char* label, size_t length) const {
    for (size_t i = 0; i < count_; i++) {
        const Node& n = nodes_[i];
        if (strcmp(n.kind, "filterService") && strcmp(n.kind, "sinkService")) continue;
        const char* l = n.texts[LABEL];
        if (l && strlen(l) == length && !memcmp(l, label, length)) return (int)i;
    }
    return -1;
}

char* GraphDescription::toJSON() const {
    JsonText t;
    t.add("{\"objects\":[");
    for (size_t i = 0; i < count_; i++) {
        const Node& n = nodes_[i];
        t.add(i ? ",{\"index\":" : "{\"index\":");
        t.number((long long)i);
        t.add(",\"kind\":");
        t.string(n.kind);
        t.add(",\"parent\":");
        t.number(n.parent);
        t.add(",\"objID\":");
        t.number(n.objID);
        for (int f = 0; f < FIELD_COUNT; f++) {
            // The list is held back because its member name, "fork" or "patch", depends on groups.
            if (!n.texts[f] || f == LIST) continue;
            t.add(",\"");
            t.add(kFieldNames[f]);
            t.add("\":");
            t.string(n.texts[f]);
        }
        if (n.texts[LIST]) {
            t.add(n.groups ? ",\"fork\":" : ",\"patch\":");
            t.string(n.texts[LIST]);
        }
        t.add("}");
    }
    // The lists resolved as the build linked them: labels up to white
    // space, "," or (with groups) "|"; anything else ends the list.
    t.add("],\"patches\":[");
    bool first = true;
    for (size_t i = 0; i < count_; i++) {
        const char* p = nodes_[i].texts[LIST];
        if (!p) continue;
        // Counts the "|" seen so far, including those around empty names: with groups, "a,b|c"
        // puts a and b into group 0 and c into group 1, while "a||c" puts c into group 2.
        unsigned group = 0;
        for (;;) {
            while (isspace((unsigned char)*p)) p++;
            const char* start = p;
            while (*p && !isspace((unsigned char)*p) && *p != ',' && !(nodes_[i].groups && *p == '|')) p++;
            // An empty name or a label that no service carries gives -1 and writes no entry, but
            // the walk goes on behind it.
            int to = p > start ? findService(start, (size_t)(p - start)) : -1;
            if (to >= 0) {
                t.add(first ? "{\"from\":" : ",{\"from\":");
                first = false;
                t.number((long long)i);
                t.add(",\"to\":");
                t.number(to);
                t.add(",\"group\":");
                t.number(group);
                t.add("}");
            }
            while (isspace((unsigned char)*p)) p++;
            if (*p == ',') p++;
            else if (nodes_[i].groups && *p == '|') p++, group++;
            else break;
        }
    }
    t.add("]}");
    return t.release();
}
