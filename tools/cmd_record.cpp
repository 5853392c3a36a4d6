// tessara record: an IDN-RT server that records what controllers send into
// an IDN stream file or a WAV file, without a setup document.
#include <sys/stat.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "commands.h"
#include "session.h"
#include "showfile.h"

using namespace cli;

namespace {

// A file that does not exist yet, or cannot be examined, counts as 0 bytes, so a status report
// early in a recording needs no special case.
long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

// The messages the file holds so far, as the library reads it (the writer
// brings the file's records up to date as it goes); 0 while it reads as
// nothing yet.
long long recordedMessages(const std::string& path) {
    Json d;
    std::string why;
    if (!describeFile(path, &d, &why) || !d.value("valid", false)) return 0;
    return d.value("messages", 0LL);
}

// Ignores case in the string but not in the tail, which must be given in lower case: "SHOW.WAV"
// matches ".wav". The cast is needed because tolower is undefined for negative char values.
bool endsWith(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)s[s.size() - n + i]) != tail[i]) return false;
    return true;
}

}  // namespace

// Builds a document with one path through it, from an "IDNServer" jack to a "FileWriter" service,
// and runs it until a stop signal or the --for limit. The session does the recording; this
// function only polls the clock and reads the growing file from disk for its reports. A limit of 0
// means none.
int cmdRecord(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv,
                    {{"--port", true}, {"--service", true}, {"--for", true}, {"--title", true}, {"--print-setup", false},
                     {"--json", false}, {"-v", false}, {"-vv", false}, {"--log-level", true}},
                    1, 1, "the recording, OUT.idn or OUT.wav"))
        return kExitUsage;
    double port = 7255, service = 1, seconds = 0;
    unsigned level;
    if (!args.number("--port", 0, 65535, &port) || !args.number("--service", 1, 255, &service) ||
        !args.number("--for", 0, 1e9, &seconds) || !logLevelOf(args, &level))
        return kExitUsage;
    const std::string& path = args.positional[0];
    // The extension settles the whole form of the recording: the style of jack and service, the
    // style of the module, and whether a title is allowed.
    bool wav = endsWith(path, ".wav");
    if (!wav && !endsWith(path, ".idn")) return usageError(args.command(), "the recording is a .idn or a .wav file: %s", path.c_str());
    if (wav && args.has("--title")) return usageError(args.command(), "--title is for IDN stream files");
    Output out(args.has("--json"));

    std::string listen, writer, why;
    // Converted to unsigned first, since std::to_string of a double would give "1.000000".
    std::string sid = std::to_string((unsigned)service);
    if (!settingsText({{"localAddress", "0.0.0.0:" + std::to_string((unsigned)port)}}, &listen, &why))
        return usageError(args.command(), "%s", why.c_str());
    // The title becomes a setting only when it was given, so an IDN recording without one has the
    // path alone, as a WAV recording does.
    bool ok = wav ? settingsText({{"path", path}}, &writer, &why)
                  : args.has("--title") ? settingsText({{"path", path}, {"title", args.get("--title")}}, &writer, &why)
                                        : settingsText({{"path", path}}, &writer, &why);
    if (!ok) return usageError(args.command(), "%s", why.c_str());
    const char* style = wav ? "audio" : "lapro";
    Element doc("tsrSetup");
    // The jack takes the chosen service from the network and patches to "take", the name of the
    // writer's service below. The two names must stay equal, or the stream has nowhere to go.
    doc.add(Element("sourceDriver").attr("driverID", "IDNServer").attr("name", "net").add(
        Element("feed").attr("name", "udp").attr("style", "IDN-RT").attr("setup", listen).add(
            Element("trunk").add(Element("jack").attr("name", "in").attr("style", style)
                                     .attr("setup", "serviceID: " + sid).attr("patch", "take")))));
    Element service_("service");
    service_.attr("name", "take").attr("style", style);
    // The service ID is written into an IDN recording's service; the WAV service is left without a
    // setup.
    if (!wav) service_.attr("setup", "serviceID: " + sid);
    doc.add(Element("sinkDriver").attr("driverID", "FileWriter").attr("name", "rec").add(
        Element("module").attr("name", "recording").attr("style", wav ? "WAV" : "IDN").attr("setup", writer)
            .add(service_)));
    std::string xml;
    int done = documentOf(args, out, doc, &xml);
    // Negative means go on; any other value is already the exit code.
    if (done >= 0) return done;

    Session session(out, level);
    if (!session.ok()) return kExitFailed;
    if (!session.build(xml, "record")) return session.buildFailure();
    bool quit = false;
    if (!session.command("play", &quit)) return kExitFailed;
    catchStopSignals();
    auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    // The plain opening line is for text output that does not go to a terminal; JSON output must
    // stay free of it.
    if (!out.json() && !out.terminal())
        out.text("recording %s, IDN-RT on port %u, service %s\n", path.c_str(), (unsigned)port, sid.c_str());
    while (!stopRequested()) {
        // The pause sets how soon a stop signal or the time limit is noticed, about 100 ms. The
        // limit is tested before the once-a-second check, so reporting does not delay the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(now - start).count();
        if (seconds > 0 && elapsed >= seconds) break;
        if (now - lastReport < std::chrono::seconds(1)) continue;
        lastReport = now;
        long long bytes = fileSize(path);
        long long messages = recordedMessages(path);
        char line[160];
        // A long path can push the figures out of the 160-byte buffer; snprintf then cuts the
        // line.
        snprintf(line, sizeof line, "recording %s: %.1f s, %lld messages, %lld bytes", path.c_str(), elapsed, messages,
                 bytes);
        out.status(line);
        if (out.json()) out.emit(Json{{"type", "status"}, {"seconds", elapsed}, {"messages", messages}, {"bytes", bytes}});
    }
    out.endStatus();
    // Taken before finish, so the time needed to close the file is not counted as recording time.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    session.finish();  // the writer closes the file
    // Measured again after finish, because the last status report can be up to a second old and
    // closing may still write to the file.
    long long bytes = fileSize(path), messages = recordedMessages(path);
    if (out.json())
        out.emit(Json{{"type", "end"}, {"file", path}, {"seconds", elapsed}, {"messages", messages}, {"bytes", bytes}});
    else
        out.text("recorded %s: %.1f s, %lld messages, %lld bytes\n", path.c_str(), elapsed, messages, bytes);
    return kExitOK;
}
