// tessara info: what a show file holds. The library recognises the file by
// its content (an IDN stream file, a WAV file, an ILDA file) and describes
// it (tsrFile_describe); its "FileReader" feed gives the verdict, as
// playback would.
#include <cstdio>
#include <ctime>
#include <string>

#include "cli.h"
#include "commands.h"
#include "idnproto.h"
#include "ilda_tools.h"
#include "showfile.h"
#include "tessara.h"
#include "toolsys.h"

using namespace cli;
using namespace idntool;

namespace {

// A file that is not a show file the reader plays: its fault, exit 1.
// detail: what the file's own walk found, when it says more.
int invalid(Output& out, const std::string& path, int code, const std::string& fault, const std::string& detail = "") {
    // The detail is added only when there is one: as an extra key in JSON, or as a further line in
    // text, where an empty detail must not leave a blank line.
    if (out.json()) {
        Json j{{"file", path}, {"valid", false}, {"code", code}, {"fault", fault}};
        if (!detail.empty()) j["detail"] = detail;
        out.emit(j);
    } else {
        out.error("%s\n%s%s", fault.c_str(), detail.c_str(), detail.empty() ? "" : "\n");
    }
    return kExitFailed;
}

// The reader's verdict: the file opened by a "FileReader" feed. Empty when
// it opens; else the fault text (code in *code).
std::string readerVerdict(const std::string& path, int* code, const char* style = "IDN") {
    std::string settings, why;
    // The path goes through settingsText so that blanks or semicolons in it do not split the
    // setting. A path with both quote characters cannot be expressed and is reported as code -10.
    // The comma expression sets the code first and then returns the cause.
    if (!settingsText({{"path", path}}, &settings, &why)) return *code = -10, why;
    Element doc("tsrSetup");
    doc.add(Element("sourceDriver").attr("driverID", "FileReader").attr("name", "info")
                .add(Element("feed").attr("name", "file").attr("style", style).attr("setup", settings)));
    // Checked before the XML is made, because a path may be fine as a setting and still hold a
    // character that the document reader does not take.
    std::string problem = doc.problem();
    if (!problem.empty()) return *code = -10, problem;
    std::string xml = doc.xml();

    TSRManager* mgr = TSRManager_create(TSR_CFG_LOG_LEVEL(0));
    if (!mgr) return *code = -1, "cannot create the manager";
    TSRErr err;
    tsrErr_init(&err);
    std::string fault;
    // Building the document is the test itself, as it makes the feed open the file. The code is
    // written only on a failure, so callers start with 0.
    if (!mgr->buildFromXML(&err, xml.c_str())) {
        const char* text = tsrErr_getMessage(&err);
        // An empty result means success to the callers, so a failure without a message needs a
        // text of its own.
        fault = text ? text : "(no fault text)";
        *code = err.faultCode;
    }
    // The fault has been copied into a string by now, so the error, the graph and the manager can
    // be released in turn on both outcomes.
    tsrErr_reset(&err);
    mgr->reset();
    TSRManager_destroy(mgr);
    return fault;
}

// Splits the milliseconds since 1970 into whole seconds and a rest, in UTC: 1500 gives
// 1970-01-01T00:00:01.500Z. The tm fields count years from 1900 and months from 0, hence the two
// additions.
std::string isoTime(uint64_t ms) {
    time_t seconds = (time_t)(ms / 1000);
    struct tm t;
    toolsys::utcTime(seconds, &t);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, (unsigned)(ms % 1000));
    return text;
}

int infoWAV(Output& out, const std::string& path, const Json& d) {
    int code = 0;
    std::string fault = readerVerdict(path, &code, "WAV");
    // The reader's verdict comes first. The file's description is consulted only when the reader
    // accepted the file, and can still turn it into a fault; -56 stands in when it carries no
    // code.
    if (fault.empty() && !d.value("valid", false)) fault = d.value("fault", ""), code = d.value("code", -56);
    if (!fault.empty())
        return invalid(out, path, code,
                       out.json() ? fault : path + ": not a WAV file the reader plays (" + std::to_string(code) + "):\n" + fault);
    if (out.json()) {
        // Copies chosen keys, so the channel needs of a profile appear in the text output but not
        // here.
        Json profiles = Json::array();
        for (const Json& p : d["profiles"])
            profiles.push_back(Json{{"profile", p["profile"]}, {"mapping", p["mapping"]}, {"plays", p["plays"]},
                                    {"content", p["content"]}});
        out.emit(Json{{"file", path}, {"valid", true}, {"format", d["format"]}, {"channels", d["channels"]},
                      {"samplesPerSec", d["samplesPerSec"]}, {"frames", d["frames"]}, {"durationMS", d["durationMS"]},
                      {"messages", d["messages"]}, {"profiles", profiles}});
        return kExitOK;
    }
    unsigned long long ms = d["durationMS"];
    out.text("file       %s\n", path.c_str());
    out.text("format     %s, %u-bit, %u Hz\n", d["format"].get<std::string>().c_str(), d["bitsPerSample"].get<unsigned>(),
             d["samplesPerSec"].get<unsigned>());
    out.text("channels   %u\n", d["channels"].get<unsigned>());
    out.text("frames     %u\n", d["frames"].get<unsigned>());
    // Minutes are not wrapped into hours: 83456 ms prints as 1:23.456, and 75 minutes as
    // 75:00.000.
    out.text("duration   %u:%02u.%03u\n", (unsigned)(ms / 60000), (unsigned)(ms / 1000 % 60), (unsigned)(ms % 1000));
    out.text("messages   %u (192 frames, 4 ms each)\n", d["messages"].get<unsigned>());
    for (const Json& p : d["profiles"]) {
        std::string mapping = p["mapping"];
        // The slash is written only between two parts, so a profile without a mapping shows its
        // bare name.
        std::string name = p["profile"].get<std::string>() + (mapping.empty() ? "" : "/") + mapping;
        // A muted profile tells what it lacks: the file must have exactly that number of channels,
        // or at least that many, depending on the profile.
        if (p["plays"].get<bool>())
            out.text("profile    %-24s plays %s\n", name.c_str(), p["content"].get<std::string>().c_str());
        else
            out.text("profile    %-24s muted (needs %s%u channels)\n", name.c_str(),
                     p["exact"].get<bool>() ? "exactly " : "at least ", p["channels"].get<unsigned>());
    }
    return kExitOK;
}

int infoIDN(Output& out, const std::string& path, const Json& d) {
    int code = 0;
    std::string fault = readerVerdict(path, &code);
    // What the description found wrong, or empty for a file it holds valid. It is kept apart from
    // the reader's fault so that both can be shown.
    std::string detail = d.value("valid", false) ? "" : d.value("fault", "");
    // If the reader accepted the file but the description did not, the description's fault takes
    // the main place. The detail is then cleared, or the same text would be printed twice.
    if (fault.empty() && !detail.empty()) fault = detail, code = d.value("code", -12), detail.clear();
    if (!fault.empty())
        return invalid(out, path, code,
                       out.json() ? fault
                                  : path + ": not a valid IDN stream file (" + std::to_string(code) + "):\n" + fault,
                       detail);
    uint64_t creation = d["creationMS"];
    if (out.json()) {
        // Anchors and tracks are rebuilt key by key to fix their order and to add the readable
        // type name next to each numeric service type.
        Json anchors = Json::array();
        for (const Json& a : d["anchors"]) {
            Json tracks = Json::array();
            for (const Json& t : a["tracks"])
                tracks.push_back(Json{{"serviceID", t["serviceID"]}, {"serviceType", t["serviceType"]},
                                      {"type", serviceTypeName(t["serviceType"].get<uint8_t>())}, {"flags", t["flags"]},
                                      {"name", t["name"]}});
            anchors.push_back(Json{{"name", a["name"]}, {"tracks", tracks}, {"messages", a["messages"]},
                                   {"durationMS", a["durationMS"]}, {"locators", a["locators"]}});
        }
        out.emit(Json{{"file", path}, {"valid", true}, {"title", d["title"]}, {"created", isoTime(creation)},
                      {"creationMS", creation}, {"anchors", anchors}, {"messages", d["messages"]},
                      {"durationMS", d["durationMS"]}});
        return kExitOK;
    }
    unsigned duration = d["durationMS"];
    out.text("file       %s\n", path.c_str());
    out.text("title      %s\n", d["title"].get<std::string>().c_str());
    out.text("created    %s\n", isoTime(creation).c_str());
    out.text("anchors    %u\n", (unsigned)d["anchors"].size());
    out.text("messages   %llu\n", d["messages"].get<unsigned long long>());
    // Whole seconds and a three-digit rest, so 65250 ms prints as 65.250 s and the leading zeros
    // of 65.007 s are kept.
    out.text("duration   %u.%03u s\n", duration / 1000, duration % 1000);
    size_t i = 0;
    for (const Json& a : d["anchors"]) {
        // The anchor number counts from 1 in file order and is raised while printing.
        out.text("anchor %u   %s\n", (unsigned)++i, a["name"].get<std::string>().c_str());
        for (const Json& t : a["tracks"]) {
            uint8_t type = t["serviceType"];
            out.text("  track    serviceID %-3u 0x%02X %-6s flags 0x%02X  %s\n", t["serviceID"].get<unsigned>(), type,
                     serviceTypeName(type), t["flags"].get<unsigned>(), t["name"].get<std::string>().c_str());
        }
        unsigned dms = a["durationMS"];
        out.text("  messages %llu\n", a["messages"].get<unsigned long long>());
        out.text("  duration %u.%03u s\n", dms / 1000, dms % 1000);
        out.text("  locators %u\n", a["locators"].get<unsigned>());
    }
    return kExitOK;
}

}  // namespace

int cmdInfo(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {{"--json", false}, {"--rate", true}}, 1, 1, "one file")) return kExitUsage;
    const std::string& path = args.positional[0];
    Output out(args.has("--json"));
    std::string rate = args.get("--rate");  // ILDA show files only
    Json d;
    std::string why;
    // A description that cannot be made at all ends here with code -1. From here on d holds a
    // kind, which selects the path below.
    if (!describeFile(path, &d, &why)) return invalid(out, path, -1, why);
    std::string kind = d["kind"];
    // Tested before the --rate check, so a missing file is reported as missing and not as a wrong
    // option.
    if (kind == "missing") return invalid(out, path, -10, path + ": no such file or not readable");
    // ILDA files leave before the next check because they are the one kind that uses --rate. An
    // absent rate is passed as null, which infoILDA turns into empty options.
    if (kind == "ILDA") return infoILDA(path.c_str(), out.json(), rate.empty() ? nullptr : rate.c_str(), kExitFailed);
    if (!rate.empty()) return usageError(args.command(), "--rate is for ILDA show files");
    if (kind == "WAV") return infoWAV(out, path, d);
    if (kind == "IDN") return infoIDN(out, path, d);
    // Reached by every kind not handled above; the file exists but is reported as invalid with
    // exit code 1.
    return invalid(out, path, -10, path + ": not an IDN stream, WAV or ILDA file");
}
