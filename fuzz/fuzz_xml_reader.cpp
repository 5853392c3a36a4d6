// Setup-document reader over arbitrary bytes.
//
// The input is read twice: from a block of exactly its size with that
// length (any read past the length is caught by the address checks), and as
// a zero-terminated copy without a length limit. Each pass walks the text
// with the raw reader (nextTag / nextAttribute) and then reads it as a
// document: top-level elements of any name, children from a small table of
// names that all share one handler, which reads a few attributes and
// recurses while the depth allows. Checks: results stay in their documented
// sets, everything handed out points into the text, a failure always leaves
// a fault naming its document position and a success leaves none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tessara/BasicManager.h"
#include "Tessara/XMLParse.h"
#include "host/tessara.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// One manager for the whole run, destroyed at exit before the memory
// report is written.
struct FuzzManager {
    FuzzManager() : manager(static_cast<BasicManager*>(TSRManager_create(0))) {}
    ~FuzzManager() { TSRManager_destroy(manager); }
    BasicManager* manager;
};

IDD_ENV* managerEnv() {
    static FuzzManager holder;
    return holder.manager->env();
}

struct Walk {
    const char* text;
    size_t size;
    int depth;
};

bool inside(const Walk& w, const char* p, size_t length) {
    return p >= w.text && p + length <= w.text + w.size;
}

int onElement(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);

const DOC_TAG_DESC elements[] = {
    {"a", onElement},    {"b", onElement},       {"doc", onElement},     {"feed", onElement},
    {"item", onElement}, {"service", onElement}, {"tsrSetup", onElement}, {nullptr, nullptr},
};

int onElement(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    Walk& w = *static_cast<Walk*>(owner);
    check(context == &w && inside(w, tag.name, tag.nameLength));
    DOC_ATTR_DESC desc[] = {
        {"name", 100, 0, 0, 0, nullptr},  {"objID", 5, 0, 0, 0, nullptr}, {"setup", 0, 0, 0, 0, nullptr},
        {"patch", 3, 0, 0, 0, nullptr},   {nullptr, 0, 0, 0, 0, nullptr},
    };
    int rc = readAttributes(env, parser, desc);
    check(rc == 1 || rc == 2 || rc == -1);
    if (rc < 0) return rc;
    for (const DOC_ATTR_DESC* d = desc; d->name; d++) {
        if (!d->value) continue;
        check(inside(w, d->value, d->valueLength) && d->valueLength <= XML_VALUE_MAX);
        check(d->maxLength == 0 || d->valueLength <= d->maxLength);
        check(d->line >= 1 && d->column >= 1);
    }
    if (rc == 2) return 0;
    if (w.depth >= 12) {
        XMLDocFrame at(env, tag.line, tag.column);
        return at.raiseFault("Nested too deeply");
    }
    w.depth++;
    rc = readNested(env, tag, elements, owner, parser, context);
    w.depth--;
    check(rc == 0 || rc == -1);
    return rc;
}

void walkRaw(const char* text, size_t size, uint32_t length) {
    XMLParse p(text, length);
    Walk w = {text, size, 0};
    for (;;) {
        uint32_t before = p.getPosition();
        XML_TAG tag;
        int rc = p.nextTag(&tag);
        check(rc == 0 || rc == -1 || rc == -2 || rc == -3 || rc == -5);
        check(p.getPosition() <= size);
        if (rc != 0) break;
        check(p.getPosition() > before && inside(w, tag.name, tag.nameLength));
        check(tag.nameLength >= 1 && tag.nameLength <= XML_NAME_MAX + 1);
        if (tag.name[0] == '/') continue;
        for (;;) {
            XML_ATTRIBUTE attr;
            rc = p.nextAttribute(&attr);
            check(rc >= -4 && rc <= 2);
            if (rc != 0) break;
            check(inside(w, attr.name, attr.nameLength) && inside(w, attr.value, attr.valueLength));
            check(attr.nameLength >= 1 && attr.nameLength <= XML_NAME_MAX);
        }
        if (rc < 0) break;
    }
}

void readDocument(IDD_ENV* env, const char* text, size_t size, uint32_t length) {
    XMLParse p(text, length);
    Walk w = {text, size, 0};
    int rc;
    for (;;) {
        XML_TAG tag;
        rc = readTag(env, p, tag);
        if (rc < 0) break;
        if (tag.name[0] == '/') continue;
        rc = onElement(&w, env, tag, p, &w);
        if (rc < 0) break;
    }
    check(rc == -1 && w.depth == 0);
    // The loop ends with a fault; a clean document ends with a premature end
    // at the top level, which is a fault as well.
    check(ddenv::getFaultCode(env) < 0);
    const char* fault = env->faultText ? env->faultText->text : "";
    check(strstr(fault, "|xmlDoc(") != nullptr);
    ddenv::resetFault(env, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x100000) return 0;
    IDD_ENV* env = managerEnv();
    char* block = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(block, data, size);
    walkRaw(block, size, static_cast<uint32_t>(size));
    readDocument(env, block, size, static_cast<uint32_t>(size));
    free(block);

    std::string terminated(reinterpret_cast<const char*>(data), size);
    walkRaw(terminated.c_str(), size, XMLParse::UNLIMITED);
    readDocument(env, terminated.c_str(), size, XMLParse::UNLIMITED);

    // A successful nested read leaves no fault behind.
    XMLParse p(terminated.c_str(), XMLParse::UNLIMITED);
    XML_TAG root;
    Walk w = {terminated.c_str(), size, 0};
    if (readTag(env, p, root) == 0 && root.name[0] != '/' && onElement(&w, env, root, p, &w) == 0)
        check(ddenv::getFaultCode(env) == 0 && env->faultText == nullptr);
    ddenv::resetFault(env, false);
    return 0;
}
