// tessara info: what a show file holds. The file is recognised by its
// content: an IDN stream file ("IDN:"), a WAV file ("RIFF"), an ILDA file
// ("ILDA"); the library's "FileReader" feed gives the verdict, the codecs
// the details.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "idnproto.h"
#include "ilda_tools.h"
#include "showfile.h"
#include "platform/fileio.h"
#include "shared/IDNFileFormat.h"
#include "shared/WAVFormat.h"
#include "srcFileReader/WAVEncoder.h"
#include "tessara.h"
#include "toolsys.h"

using namespace cli;
using namespace idntool;

namespace {

enum class Kind { Missing, Unknown, IDN, WAV, ILDA };

// A file that is not a show file the reader plays: its fault, exit 1.
int invalid(Output& out, const std::string& path, int code, const std::string& fault) {
    if (out.json())
        out.emit(Json{{"file", path}, {"valid", false}, {"code", code}, {"fault", fault}});
    else
        out.error("%s\n", fault.c_str());
    return kExitFailed;
}

Kind recognise(const char* path) {
    FILE* f = fileOpen(path, "rb");
    if (!f) return Kind::Missing;
    char tag[4] = {};
    size_t n = fread(tag, 1, 4, f);
    fclose(f);
    if (n == 4 && !memcmp(tag, "RIFF", 4)) return Kind::WAV;
    if (n == 4 && !memcmp(tag, "IDN:", 4)) return Kind::IDN;
    if (n == 4 && !memcmp(tag, "ILDA", 4)) return Kind::ILDA;
    return Kind::Unknown;
}

// The reader's verdict: the file opened by a "FileReader" feed. Empty when
// it opens; else the fault text (code in *code).
std::string readerVerdict(const std::string& path, int* code, const char* style = "IDN") {
    std::string settings, why;
    if (!settingsText({{"path", path}}, &settings, &why)) return *code = -10, why;
    Element doc("tsrSetup");
    doc.add(Element("sourceDriver").attr("driverID", "FileReader").attr("name", "info")
                .add(Element("feed").attr("name", "file").attr("style", style).attr("setup", settings)));
    std::string problem = doc.problem();
    if (!problem.empty()) return *code = -10, problem;
    std::string xml = doc.xml();

    TSRManager* mgr = TSRManager_create(TSR_CFG_LOG_LEVEL(0));
    if (!mgr) return *code = -1, "cannot create the manager";
    TSRErr err;
    tsrErr_init(&err);
    std::string fault;
    if (!mgr->buildFromXML(&err, xml.c_str())) {
        const char* text = tsrErr_getMessage(&err);
        fault = text ? text : "(no fault text)";
        *code = err.faultCode;
    }
    tsrErr_reset(&err);
    mgr->reset();
    TSRManager_destroy(mgr);
    return fault;
}

std::string isoTime(uint64_t ms) {
    time_t seconds = (time_t)(ms / 1000);
    struct tm t;
    toolsys::utcTime(seconds, &t);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, (unsigned)(ms % 1000));
    return text;
}

// What the reader makes of a WAV file: the feed's verdict, then the codec's
// view and the encoder table.
int infoWAV(const char* path, bool json) {
    int code = 0;
    std::string fault = readerVerdict(path, &code, "WAV");
    wavfile::Image image{};
    std::string why;
    if (fault.empty() && !inspectWAV(path, &image, &why)) fault = why, code = -56;
    if (!fault.empty()) {
        Output out(json);
        return invalid(out, path, code, json ? fault : std::string(path) + ": not a WAV file the reader plays (" + std::to_string(code) + "):\n" + fault);
    }
    uint32_t frames = wavfile::frameCount(image);
    uint64_t ms = wavfile::durationMS(image);
    uint32_t messages = (frames + wavenc::FRAMES_PER_MESSAGE - 1) / wavenc::FRAMES_PER_MESSAGE;
    const char* format = image.format.formatTag == wavfile::FORMAT_EXTENSIBLE ? "extensible" : "PCM";
    size_t rowCount = 0;
    const wavenc::Row* rows = wavenc::rows(&rowCount);
    auto content = [](const wavenc::Encoder& e) {
        return e.kind == wavenc::KIND_EFFECT ? "effects" : e.serviceMode == 0x0C ? "audio" : "laser";
    };
    if (json) {
        std::string out = "{\"file\":\"" + jsonEscape(path) + "\",\"valid\":true,\"format\":\"" + format +
                          "\",\"channels\":" + std::to_string(image.channels) +
                          ",\"samplesPerSec\":" + std::to_string(image.samplesPerSec) + ",\"frames\":" +
                          std::to_string(frames) + ",\"durationMS\":" + std::to_string(ms) +
                          ",\"messages\":" + std::to_string(messages) + ",\"profiles\":[";
        for (size_t i = 0; i < rowCount; i++) {
            wavenc::Encoder e;
            bool plays = wavenc::lookup(rows[i].profile, rows[i].mapping, image.channels, &e);
            wavenc::lookup(rows[i].profile, rows[i].mapping, rows[i].channels, &e);
            out += std::string(i ? "," : "") + "{\"profile\":\"" + rows[i].profile + "\",\"mapping\":\"" +
                   rows[i].mapping + "\",\"plays\":" + (plays ? "true" : "false") + ",\"content\":\"" + content(e) +
                   "\"}";
        }
        printf("%s]}\n", out.c_str());
        return kExitOK;
    }
    printf("file       %s\n", path);
    printf("format     %s, %u-bit, %u Hz\n", format, (unsigned)image.format.bitsPerSample, image.samplesPerSec);
    printf("channels   %u\n", (unsigned)image.channels);
    printf("frames     %u\n", frames);
    printf("duration   %u:%02u.%03u\n", (unsigned)(ms / 60000), (unsigned)(ms / 1000 % 60), (unsigned)(ms % 1000));
    printf("messages   %u (192 frames, 4 ms each)\n", messages);
    for (size_t i = 0; i < rowCount; i++) {
        wavenc::Encoder e;
        bool plays = wavenc::lookup(rows[i].profile, rows[i].mapping, image.channels, &e);
        wavenc::lookup(rows[i].profile, rows[i].mapping, rows[i].channels, &e);
        std::string name = std::string(rows[i].profile) + (rows[i].mapping[0] ? "/" : "") + rows[i].mapping;
        if (plays)
            printf("profile    %-24s plays %s\n", name.c_str(), content(e));
        else
            printf("profile    %-24s muted (needs %s%u channels)\n", name.c_str(), rows[i].exact ? "exactly " : "at least ",
                   rows[i].channels);
    }
    return kExitOK;
}

}  // namespace

int cmdInfo(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {{"--json", false}, {"--rate", true}}, 1, 1, "one file")) return kExitUsage;
    bool json = args.has("--json");
    const char* path = args.positional[0].c_str();
    std::string rate = args.get("--rate");  // ILDA show files only
    Output out(json);
    switch (recognise(path)) {
        case Kind::Missing:
            return invalid(out, path, -10, std::string(path) + ": no such file or not readable");
        case Kind::WAV:
            return infoWAV(path, json);
        case Kind::ILDA:
            return infoILDA(path, json, rate.empty() ? nullptr : rate.c_str(), kExitFailed);
        case Kind::Unknown:
            return invalid(out, path, -10, std::string(path) + ": not an IDN stream, WAV or ILDA file");
        case Kind::IDN:
            break;
    }
    if (!rate.empty()) return usageError(args.command(), "--rate is for ILDA show files");

    int code = 0;
    std::string fault = readerVerdict(path, &code);
    idnfile::FileHeader header{};
    std::vector<AnchorInfo> anchors;
    if (fault.empty()) {
        std::string why;
        if (!inspectIDN(path, &header, &anchors, &why)) fault = why, code = -12;
    }
    if (!fault.empty()) {
        Output out(json);
        return invalid(out, path, code, json ? fault : std::string(path) + ": not a valid IDN stream file (" + std::to_string(code) + "):\n" + fault);
    }

    uint64_t messages = 0;
    uint32_t duration = 0;
    for (const AnchorInfo& a : anchors) {
        messages += a.messages;
        if (a.record.movieFirstFP && a.record.durationMS > duration) duration = a.record.durationMS;
    }
    if (json) {
        std::string out = "{\"file\":\"" + jsonEscape(path) + "\",\"valid\":true,\"title\":\"" + jsonEscape(header.title) +
                          "\",\"created\":\"" + isoTime(header.creationMS) +
                          "\",\"creationMS\":" + std::to_string(header.creationMS) + ",\"anchors\":[";
        for (size_t i = 0; i < anchors.size(); i++) {
            const AnchorInfo& a = anchors[i];
            out += std::string(i ? "," : "") + "{\"name\":\"" + jsonEscape(a.record.name) + "\",\"tracks\":[";
            for (size_t k = 0; k < a.tracks.size(); k++) {
                const idnfile::TrackEntry& t = a.tracks[k];
                out += std::string(k ? "," : "") + "{\"serviceID\":" + std::to_string(t.serviceID) +
                       ",\"serviceType\":" + std::to_string(t.serviceType) + ",\"type\":\"" +
                       serviceTypeName(t.serviceType) + "\",\"flags\":" + std::to_string(t.flags) + ",\"name\":\"" +
                       jsonEscape(t.name) + "\"}";
            }
            out += "],\"messages\":" + std::to_string(a.messages) + ",\"durationMS\":" +
                   std::to_string(a.record.movieFirstFP ? a.record.durationMS : 0) + ",\"locators\":" +
                   std::to_string(a.locators) + "}";
        }
        out += "],\"messages\":" + std::to_string(messages) + ",\"durationMS\":" + std::to_string(duration) + "}";
        printf("%s\n", out.c_str());
        return kExitOK;
    }
    printf("file       %s\n", path);
    printf("title      %s\n", header.title);
    printf("created    %s\n", isoTime(header.creationMS).c_str());
    printf("anchors    %zu\n", anchors.size());
    printf("messages   %llu\n", (unsigned long long)messages);
    printf("duration   %u.%03u s\n", duration / 1000, duration % 1000);
    for (size_t i = 0; i < anchors.size(); i++) {
        const AnchorInfo& a = anchors[i];
        printf("anchor %zu   %s\n", i + 1, a.record.name);
        for (const idnfile::TrackEntry& t : a.tracks)
            printf("  track    serviceID %-3u 0x%02X %-6s flags 0x%02X  %s\n", t.serviceID, t.serviceType,
                   serviceTypeName(t.serviceType), t.flags, t.name);
        uint32_t d = a.record.movieFirstFP ? a.record.durationMS : 0;
        printf("  messages %llu\n", (unsigned long long)a.messages);
        printf("  duration %u.%03u s\n", d / 1000, d % 1000);
        printf("  locators %zu\n", a.locators);
    }
    return kExitOK;
}
