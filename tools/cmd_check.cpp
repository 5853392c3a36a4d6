// tessara check: builds a setup document for real, prints the graph and
// tears it down again.
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"

using namespace cli;

namespace {

// The document's elements as declared, for printing: a small reader of the
// same subset of XML (tags with quoted attributes, comments, declarations).
struct DocElement {
    std::string name;
    std::map<std::string, std::string> attrs;
    int depth;
};

std::vector<DocElement> outline(const std::string& xml) {
    std::vector<DocElement> out;
    int depth = 0;
    for (size_t i = 0; i < xml.size();) {
        size_t lt = xml.find('<', i);
        if (lt == std::string::npos) break;
        if (xml.compare(lt, 4, "<!--") == 0) {
            size_t e = xml.find("-->", lt);
            i = e == std::string::npos ? xml.size() : e + 3;
            continue;
        }
        if (xml.compare(lt, 2, "<?") == 0) {
            size_t e = xml.find('>', lt);
            i = e == std::string::npos ? xml.size() : e + 1;
            continue;
        }
        if (xml.compare(lt, 2, "</") == 0) {
            depth--;
            size_t e = xml.find('>', lt);
            i = e == std::string::npos ? xml.size() : e + 1;
            continue;
        }
        size_t p = lt + 1;
        DocElement el;
        while (p < xml.size() && (isalpha((unsigned char)xml[p]) || xml[p] == '_')) el.name += xml[p++];
        el.depth = depth;
        bool selfClosing = false;
        while (p < xml.size()) {
            while (p < xml.size() && isspace((unsigned char)xml[p])) p++;
            if (p >= xml.size()) break;
            if (xml[p] == '>') {
                p++;
                break;
            }
            if (xml.compare(p, 2, "/>") == 0) {
                selfClosing = true;
                p += 2;
                break;
            }
            std::string key;
            while (p < xml.size() && (isalpha((unsigned char)xml[p]) || xml[p] == '_')) key += xml[p++];
            while (p < xml.size() && (isspace((unsigned char)xml[p]) || xml[p] == '=')) p++;
            if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'') || key.empty()) break;
            char q = xml[p++];
            size_t e = xml.find(q, p);
            if (e == std::string::npos) break;
            el.attrs[key] = xml.substr(p, e - p);
            p = e + 1;
        }
        out.push_back(el);
        if (!selfClosing) depth++;
        i = p;
    }
    return out;
}

}  // namespace

int cmdCheck(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {}, 1, 1, "one setup document")) return kExitUsage;
    const std::string& path = args.positional[0];
    Output out;
    std::string xml;
    if (!readFile(path, &xml)) return out.fault("read", -1, "cannot read " + path), kExitFailed;
    Session session(out, 0);
    if (!session.ok()) return kExitFailed;
    if (!session.build(xml, path + ": the setup document does not build; build")) return session.buildFailure();
    out.text("%s builds:\n", path.c_str());
    for (const DocElement& e : outline(xml)) {
        if (e.name == "tsrSetup") continue;
        std::string line(2 * (size_t)(e.depth > 0 ? e.depth - 1 : 0), ' ');
        line += e.name;
        for (const char* key : {"driverID", "name", "lookup", "style", "sync", "objID", "patch", "fork"}) {
            auto it = e.attrs.find(key);
            if (it != e.attrs.end()) line += std::string(" ") + key + "=" + it->second;
        }
        out.text("  %s\n", line.c_str());
    }
    return kExitOK;
}
