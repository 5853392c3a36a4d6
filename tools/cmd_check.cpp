// tessara check: builds a setup document for real, prints the graph as the
// library built it (text, JSON or Graphviz dot) and tears it down again,
// removing the recording files that the build created.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "toolsys.h"

using namespace cli;

namespace {

// The value of one setting in a parameter text ("path: '/a b'; title: x").
std::string settingValue(const std::string& text, const std::string& name) {
    // One cursor walks the text: each round takes a key, a colon and a value, then steps past the
    // next semicolon. For "path: '/a b'; title: x" and the name title, the first round reads path
    // and /a b and moves on, and the second returns x.
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace((unsigned char)text[i])) i++;
        size_t start = i;
        while (i < text.size() && (isalnum((unsigned char)text[i]) || text[i] == '-' || text[i] == '_')) i++;
        std::string key = text.substr(start, i - start);
        while (i < text.size() && isspace((unsigned char)text[i])) i++;
        // A key without a colon ends the whole search with an empty result. Trailing blanks after
        // the last semicolon end here too, as an empty key at the end of the text.
        if (i >= text.size() || text[i] != ':') return "";
        i++;
        while (i < text.size() && isspace((unsigned char)text[i])) i++;
        std::string value;
        // A quoted value runs to the next quote of the same kind, so it may hold blanks,
        // semicolons and the other quote character. There is no escape character, and a quote that
        // is never closed gives an empty result.
        if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
            size_t end = text.find(text[i], i + 1);
            if (end == std::string::npos) return "";
            value = text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            start = i;
            while (i < text.size() && !isspace((unsigned char)text[i]) && text[i] != ';') i++;
            value = text.substr(start, i - start);
        }
        // The name is compared after the value has been read, so that the cursor is past any
        // quoted semicolon before the skip below looks for the next one. When a name occurs twice,
        // the first value wins.
        if (key == name) return value;
        while (i < text.size() && text[i] != ';') i++;
        // Steps over the semicolon. After the last setting this leaves the cursor one past the
        // end, which the loop condition still handles.
        i++;
    }
    return "";
}

// The files the document's writers record into.
std::vector<std::string> recordingFiles(const Json& graph) {
    std::vector<std::string> files;
    const Json& objects = graph["objects"];
    for (const Json& o : objects) {
        if (o["kind"] != "module") continue;
        // The parent is an index into the same objects array, negative for an object without one.
        // It is range checked before it is used to look up the driver.
        int parent = o["parent"];
        if (parent < 0 || parent >= (int)objects.size() || objects[parent].value("driverID", "") != "FileWriter") continue;
        std::string path = settingValue(o.value("setup", ""), "path");
        // An empty path means that the setting is absent or could not be read, so nothing is
        // offered for removal.
        if (!path.empty()) files.push_back(path);
    }
    return files;
}

// One object as a line of key=value pairs after its kind, for example "module name=a objID=3".
// Keys that the object lacks are left out, as is an objID of 0.
std::string textLine(const Json& o) {
    std::string line = o["kind"];
    for (const char* key : {"driverID", "name", "label", "style", "sync", "patch", "fork"})
        if (o.contains(key)) line += std::string(" ") + key + "=" + o[key].get<std::string>();
    if (o["objID"] != 0) line += " objID=" + std::to_string(o["objID"].get<int>());
    return line;
}

// Makes a quoted dot string. A real line break becomes a backslash and an n, which Graphviz draws
// as a new line; this is what lets dotOf build its labels with plain line breaks. Quotes and
// backslashes from names are escaped so that they cannot end the string early.
std::string dotQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// Each object becomes a node called n plus its index, so names need not be unique or valid dot
// identifiers. Parent links and patches then refer to the same indexes: parents as dashed gray
// lines without arrowheads, patches as thick arrows.
std::string dotOf(const Json& graph) {
    std::string out = "digraph tessara {\n  rankdir=LR;\n  node [shape=box, fontname=\"Helvetica\", fontsize=10];\n";
    for (const Json& o : graph["objects"]) {
        std::string label = o["kind"].get<std::string>();
        if (o.contains("driverID")) label += " " + o["driverID"].get<std::string>();
        if (o.contains("name")) label += "\n" + o["name"].get<std::string>();
        if (o.contains("style")) label += " (" + o["style"].get<std::string>() + ")";
        if (o["objID"] != 0) label += "\nobjID " + std::to_string(o["objID"].get<int>());
        std::string kind = o["kind"];
        // The kind is matched by substring, with "ervice" covering both a capital and a small s.
        // The driver test comes first, so a kind that holds both words is drawn as a folder.
        const char* shape = kind.find("Driver") != std::string::npos ? "folder"
                            : kind.find("ervice") != std::string::npos ? "ellipse"
                                                                       : "box";
        out += "  n" + std::to_string(o["index"].get<int>()) + " [label=" + dotQuote(label) + ", shape=" + shape + "];\n";
        if (o["parent"] >= 0)
            out += "  n" + std::to_string(o["parent"].get<int>()) + " -> n" + std::to_string(o["index"].get<int>()) +
                   " [style=dashed, arrowhead=none, color=gray];\n";
    }
    // A patch in group 0 gets no label; one in group 2 is labelled "group 2".
    for (const Json& p : graph["patches"])
        out += "  n" + std::to_string(p["from"].get<int>()) + " -> n" + std::to_string(p["to"].get<int>()) +
               " [penwidth=2" + (p["group"] != 0 ? ", label=\"group " + std::to_string(p["group"].get<int>()) + "\"" : "") +
               "];\n";
    return out + "}\n";
}

}  // namespace

int cmdCheck(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {{"--json", false}, {"--dot", false}}, 1, 1, "one setup document")) return kExitUsage;
    if (args.has("--json") && args.has("--dot")) return usageError(args.command(), "--json or --dot, not both");
    const std::string& path = args.positional[0];
    bool json = args.has("--json");
    Output out(json);
    std::string xml;
    if (!readFile(path, &xml)) {
        // The comma expression emits the line and then yields the exit code. The JSON form uses
        // the same file, builds, code and fault keys as a failed build below, so a reader of the
        // output handles both alike.
        if (json) return out.emit(Json{{"file", path}, {"builds", false}, {"code", -1}, {"fault", "cannot read " + path}}), kExitFailed;
        return out.fault("read", -1, "cannot read " + path), kExitFailed;
    }
    // Taken before anything is built, because the cleanup compares file creation against this
    // moment. Taken later, it could miss files that the build made.
    const int64_t startedNS = toolsys::fileClockNowNS();
    Session session(out, 0);
    if (!session.ok()) return kExitFailed;
    TSRErr err;
    tsrErr_init(&err);
    bool built = session.manager()->buildFromXML(&err, xml.c_str()) != nullptr;
    // Message and code are copied out before the error is reset, since both are needed again after
    // the teardown.
    std::string fault = tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "";
    int code = err.faultCode;
    tsrErr_reset(&err);
    Json graph = Json::object();
    // The graph is asked for whether or not the build succeeded, so the cleanup can also use what
    // is described after a failure. The returned text belongs to the caller and is released with
    // tsrText_free.
    if (char* text = tsrManager_describeGraph(session.manager())) {
        // Parsing runs without exceptions: bad text gives a discarded value, which is not an
        // object, and the cleanup then finds nothing to remove.
        graph = Json::parse(text, nullptr, false);
        tsrText_free(text);
    }
    // The description must be taken before this call and the files removed after it, once the
    // session has been ended.
    session.finish();
    // Leave the file system as it was: a recording file that this build
    // created goes again.
    Json removed = Json::array();
    // A file is removed only if it was created after the start time, so a recording that was there
    // before stays. It is listed only when the removal worked, so a path named by two modules
    // appears once.
    if (graph.is_object() && graph.contains("objects"))
        for (const std::string& f : recordingFiles(graph))
            if (toolsys::fileCreatedSince(f.c_str(), startedNS) == 1 && remove(f.c_str()) == 0) removed.push_back(f);

    if (!built) {
        // A port that cannot be bound is recognised by the wording of the fault alone: a text such
        // as "bind X failed: Y" gives exit code 3 instead of 1. The code reported in the JSON line
        // stays the library's own.
        bool bind = fault.find("bind ") != std::string::npos && fault.find(" failed: ") != std::string::npos;
        if (json)
            out.emit(Json{{"file", path}, {"builds", false}, {"code", code}, {"fault", fault}});
        else
            out.error("%s: the setup document does not build (%d):\n%s\n", path.c_str(), code, fault.c_str());
        return bind ? kExitBind : kExitFailed;
    }
    if (json) {
        out.emit(Json{{"file", path}, {"builds", true}, {"graph", graph}, {"removed", removed}});
    } else if (args.has("--dot")) {
        out.text("%s", dotOf(graph).c_str());
    } else {
        out.text("%s builds:\n", path.c_str());
        for (const Json& o : graph["objects"]) {
            int depth = 0;
            // Climbs the parent indexes until a negative one and counts the steps. An object whose
            // parent sits directly under a root has depth 2 and is indented by four blanks on top
            // of the fixed two.
            for (int p = o["parent"]; p >= 0; p = graph["objects"][p]["parent"]) depth++;
            out.text("  %s%s\n", std::string(2 * (size_t)depth, ' ').c_str(), textLine(o).c_str());
        }
        // Sent to the diagnostic stream so that standard output carries just the graph listing.
        out.error("(the graph was built for real: its ports were bound and its files opened while the check ran%s)\n",
                  removed.empty() ? "" : "; the recording files it created are removed again");
    }
    return kExitOK;
}
