// tessara play: plays show files to an IDN device without a setup
// document: the command writes one (a "FileReader" feed per file, the
// filters asked for, an "IDNClient" module for the device), runs it and
// ends when the show ends.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#ifdef TSR_HAVE_VIEW
#include "preview.h"
#endif
#include "idnproto.h"
#include "progress.h"
#include "runstats.h"
#include "session.h"
#include "showfile.h"

using namespace cli;
using namespace idntool;

namespace {

// A stream of the show and the device service it plays on.
struct Route {
    // Made of the feed name and a suffix, as in "show2-1", so that equal service IDs in two files
    // stay apart. The service and filter names are derived from it.
    std::string jack;       // jack name in the document
    std::string style;      // service style: "lapro", "audio", ...
    unsigned deviceID;      // serviceID at the device
    bool laser;
};

// The default covers 0x80, the type cmdPlay treats as laser. Other unlisted types get the same
// style, but cmdPlay does not mark them as laser, so the filters pass them by.
const char* styleOfServiceType(uint8_t type) {
    switch (type) {
        case 0x04: return "UART";
        case 0x05: return "DMX512";
        case 0x08: return "MIDI";
        case 0x84: return "audio";
        default: return "lapro";
    }
}

// JSON-RPC text of a filter's "update" from SETTINGS: a params object, or
// a whole request.
bool updateText(const std::string& settings, std::string* out, std::string* why) {
    // With exceptions turned off, malformed text gives a discarded value, which is tested next
    // together with valid JSON that is not an object.
    Json j = Json::parse(settings, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return *why = "--transform needs a JSON object: " + settings, false;
    // Bare parameters are wrapped: {"a":1} becomes the params of an "update" request. An object
    // that already has a "jsonrpc" member goes through as it is.
    if (!j.contains("jsonrpc")) j = Json{{"jsonrpc", "2.0"}, {"method", "update"}, {"params", j}};
    *out = j.dump();
    return true;
}

}  // namespace

// Works in three stages: the files are described and turned into feeds and routes, the routes are
// wired through the filters to the device, and the finished document runs in a session that is
// polled until the show ends. The routes list links the first two stages: it remembers which jack
// needs which device service and whether filters apply. Argument and file errors return before any
// session exists.
int cmdPlay(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv,
                    {{"--to", true}, {"--service", true}, {"--seek", true}, {"--loop", false}, {"--transform", true},
                     {"--safety", true}, {"--print-setup", false}, {"--json", false}, {"-v", false}, {"-vv", false},
                     {"--log-level", true}, {"--preview", false}, {"--http", true}},
                    1, 64, "one or more show files"))
        return kExitUsage;
    // Both start outside the range their options accept, which marks them as not given: 0 is a
    // valid seek position, so -1 stands for none.
    double service = 0, seekMS = -1;
    unsigned level;
    if (!args.number("--service", 1, 255, &service) || !args.number("--seek", 0, 4294967295.0, &seekMS) ||
        !logLevelOf(args, &level))
        return kExitUsage;
    const bool preview = args.has("--preview");
    // The two flags are equal when both or neither are given; exactly one is required.
    if (preview == args.has("--to"))
        return usageError(args.command(), "needs --to HOST[:PORT], the device, or --preview");
    if (args.has("--http") && !preview) return usageError(args.command(), "--http goes with --preview");
    if (preview && args.has("--print-setup")) return usageError(args.command(), "--print-setup needs --to, the device");
    // Loopback with port 0 is the starting point for --preview, which fills in the port once its
    // projector runs. With --to, parseEndpoint sets both.
    uint32_t ip = 0x7F000001u;
    uint16_t port = 0;
    std::string why;
    if (!preview && !parseEndpoint(args.get("--to"), 7255, &ip, &port, &why))
        return usageError(args.command(), "%s", why.c_str());
    uint32_t httpIP = 0x7F000001u;
    uint16_t httpPort = 8080;
    if (args.has("--http") && !parseEndpoint(args.get("--http"), 8080, &httpIP, &httpPort, &why))
        return usageError(args.command(), "--http: %s", why.c_str());
    Output out(args.has("--json"));
#ifdef TSR_HAVE_VIEW
    // The virtual projector: its device takes the show, its page shows it.
    Preview projector;
    if (preview && !args.has("--print-setup")) {
        std::string host = endpointText(httpIP, httpPort);
        host = host.substr(0, host.rfind(':'));
        if (!projector.start(host, httpPort, &why)) return out.fault("preview", -1, why), kExitBind;
        // The device port is known only after start, so this must come before the remote address
        // of the "IDNClient" module is put together.
        port = projector.devicePort();
        if (out.json())
            out.emit(Json{{"type", "preview"}, {"page", projector.pageURL()}});
        else
            out.text("preview: page at %s\n", projector.pageURL().c_str());
    }
#else
    if (preview) return out.fault("preview", -1, "this build of tessara has no virtual projector (libpng, cpp-httplib)"), kExitFailed;
#endif

    // The document: one feed per file, jacks by what the file holds.
    Element source("sourceDriver");
    source.attr("driverID", "FileReader").attr("name", "player");
    std::vector<Route> routes;
    double durationS = 0;
    // nextLaser of 0 means no --service was given, and lasers keep the IDs of their files.
    unsigned nextLaser = service ? (unsigned)service : 0, nextOther = 0;
    // Chooses the service ID at the device. With --service 5, two laser tracks get 5 and 6, while
    // an audio track with ID 3 keeps 3. An own ID of 0 means the file has none, and such routes
    // are numbered 1, 2 and so on from nextOther.
    auto deviceID = [&](bool laser, unsigned own) {
        if (laser && nextLaser) return nextLaser++;
        return own ? own : ++nextOther;
    };
    for (size_t f = 0; f < args.positional.size(); f++) {
        const std::string& path = args.positional[f];
        std::string feedName = "show" + std::to_string(f + 1), settings;
        // Must carry the same number as the file's position, because the observer below accepts
        // feeds by receiver number and the status output turns the receiver back into a feed
        // number.
        std::string stats = "s#" + std::to_string(f + 1);
        Json d;
        if (!describeFile(path, &d, &why)) return out.fault("play", -1, why), kExitFailed;
        std::string kind = d["kind"];
        if (kind == "missing") return out.fault("play", -10, path + ": no such file or not readable"), kExitFailed;
        // For these two kinds the description also judges the content. Its own error code and text
        // are passed on, with -12 where it gives no code.
        if ((kind == "IDN" || kind == "WAV") && !d.value("valid", false))
            return out.fault("play", d.value("code", -12), path + ": " + d.value("fault", "")), kExitFailed;
        Element feed("feed");
        Element trunk("trunk");
        if (kind == "IDN") {
            const Json& anchors = d["anchors"];
            if (anchors.empty() || anchors[0]["tracks"].empty())
                return out.fault("play", -12, path + ": no track to play"), kExitFailed;
            if (!settingsText({{"path", path}, {"rla-stats", stats}}, &settings, &why))
                return usageError(args.command(), "%s", why.c_str());
            feed.attr("name", feedName).attr("style", "IDN").attr("setup", settings);
            // Only the first anchor is played; the track list and the duration below come from
            // anchors[0] to match.
            trunk.attr("name", "anchor1").attr("setup", "anchorNum: 1");
            for (const Json& t : anchors[0]["tracks"]) {
                unsigned id = t["serviceID"];
                uint8_t type = t["serviceType"];
                bool laser = type == 0x80;
                Route r{feedName + "-" + std::to_string(id), styleOfServiceType(type), deviceID(laser, id), laser};
                // The jack picks its track by the ID in the file, while the route holds the ID at
                // the device, which --service can make different.
                trunk.add(Element("jack").attr("name", r.jack).attr("setup", "serviceID: " + std::to_string(id)));
                routes.push_back(r);
            }
            // The files play side by side, so the show is as long as its longest file.
            durationS = std::max(durationS, anchors[0]["durationMS"].get<double>() / 1000.0);
        } else if (kind == "WAV") {
            unsigned channels = d["channels"];
            if (!settingsText({{"path", path}, {"rla-stats", stats}}, &settings, &why))
                return usageError(args.command(), "%s", why.c_str());
            feed.attr("name", feedName).attr("style", "WAV").attr("setup", settings);
            std::vector<std::pair<const char*, bool>> mappings;  // mapping, laser
            // Two channels are plain audio. From five channels on there is a laser jack, and from
            // eight an audio jack as well, so an 8-channel file adds two routes, "show1-ZELT-head"
            // and "show1-ZELT-audio". One, three or four channels are refused.
            if (channels == 2) {
                trunk.attr("name", "audio").attr("setup", "profile: audio");
                mappings = {{"phonic", false}};
            } else if (channels >= 5) {
                trunk.attr("name", "lasershow").attr("setup", "profile: lasershow");
                mappings = {{"ZELT-head", true}};
                if (channels >= 8) mappings.push_back({"ZELT-audio", false});
            } else {
                return out.fault("play", -56, path + ": a WAV show has 2 (audio) or 5 and more (laser) channels, not " +
                                                  std::to_string(channels)),
                       kExitFailed;
            }
            for (const auto& m : mappings) {
                // A WAV route has no service ID of its own, hence the 0. For an 8-channel file
                // alone, the head gets 1 and the audio 2; with --service 5 they get 5 and 1.
                Route r{feedName + "-" + m.first, m.second ? "lapro" : "audio", deviceID(m.second, 0), m.second};
                trunk.add(Element("jack").attr("name", r.jack).attr("setup", std::string("mapping: ") + m.first));
                routes.push_back(r);
            }
            durationS = std::max(durationS, d["durationMS"].get<double>() / 1000.0);
        } else if (kind == "ILDA") {
            // ILDA image files play through the reader's "ILDA" feed, where the
            // library has one: a feed of that style with one laser jack.
            if (!settingsText({{"path", path}, {"rla-stats", stats}}, &settings, &why))
                return usageError(args.command(), "%s", why.c_str());
            feed.attr("name", feedName).attr("style", "ILDA").attr("setup", settings);
            trunk.attr("name", "frames");
            // Service 1 unless --service is given. This branch leaves durationS alone, so a show
            // of ILDA files only reports a length of 0.
            Route r{feedName + "-laser", "lapro", deviceID(true, 1), true};
            trunk.add(Element("jack").attr("name", r.jack));
            routes.push_back(r);
        } else {
            return out.fault("play", -10, path + ": not an IDN stream, WAV or ILDA file"), kExitFailed;
        }
        feed.add(trunk);
        source.add(feed);
    }

    // Filters in the order given on the way to the device, laser routes only.
    std::vector<Element> filters;
    // Runs parallel to filters: entry i names the services of filters[i], so the two must be
    // extended together.
    std::vector<std::string> stages;  // filter name prefixes, in order
    if (args.has("--transform")) {
        std::string rpc;
        if (!updateText(args.get("--transform"), &rpc, &why)) return usageError(args.command(), "%s", why.c_str());
        Element fd("filterDriver");
        fd.attr("driverID", "Raylume").attr("name", "transform").attr("style", "transform").attr("rpc", rpc);
        filters.push_back(fd);
        stages.push_back("transform");
    }
    // Added after the transform, so the safety filter works on the picture as already transformed.
    if (args.has("--safety")) {
        Element fd("filterDriver");
        fd.attr("driverID", "Raylume").attr("name", "safety").attr("style", "safety").attr("setup", args.get("--safety"));
        filters.push_back(fd);
        stages.push_back("safety");
    }
    std::string remote;
    {
        // Under --preview this is loopback with the projector's port.
        std::string address = endpointText(ip, port);
        // A stalled or paused show leaves the projector dark after 250 ms.
        if (!settingsText({{"remoteAddress", address}, {"holdMS", "250"}}, &remote, &why))
            return usageError(args.command(), "%s", why.c_str());
    }
    Element module("module");
    module.attr("name", "device").attr("setup", remote);
    // Each route gets its own service at the device, and target always names the element the next
    // one upstream must patch to.
    for (Route& r : routes) {
        std::string target = "dev-" + r.jack;
        module.add(Element("service").attr("name", target).attr("style", r.style).attr(
            "setup", "serviceID: " + std::to_string(r.deviceID)));
        if (r.laser) {
            // Wires backwards from the device, since each filter service needs the name of its
            // successor. For jack "show1-1" with both filters, "safety-show1-1" patches to
            // "dev-show1-1" and "transform-show1-1" to "safety-show1-1"; the jack then patches to
            // the transform. The condition tests i before lowering it, so the unsigned index stops
            // at 0.
            for (size_t i = stages.size(); i-- > 0;) {
                std::string name = stages[i] + "-" + r.jack;
                filters[i].add(Element("service").attr("name", name).attr("style", "lapro").attr("patch", target));
                target = name;
            }
        }
        // Walks feeds, trunks and jacks to set the patch on the jack already in the tree. The jack
        // is recognised by its first attribute, so "name" must stay the first one set where jacks
        // are made.
        for (Element& jackFeed : source.children)
            for (Element& t : jackFeed.children)
                for (Element& j : t.children)
                    if (j.attrs[0].second == r.jack) j.attr("patch", target);
    }
    Element doc("tsrSetup");
    doc.add(source);
    for (Element& fd : filters) doc.add(fd);
    doc.add(Element("sinkDriver").attr("driverID", "IDNClient").attr("name", "out").add(module));
    std::string xml;
    int done = documentOf(args, out, doc, &xml);
    // A value of 0 or more is an exit code and ends the command here; a negative one means that
    // xml is ready to run.
    if (done >= 0) return done;

    // The sink threads' profiles (lateness) come as info lines.
    Session session(out, level < 24 ? 24 : level);
    if (!session.ok()) return kExitFailed;
    RunStats sinks;
    // The session runs at level 24 at least, so that the sink profiles arrive. The last argument
    // tells whether the user's own level reaches that far.
    session.setLogObserver([&](unsigned, unsigned, const std::string& text) { return sinks.takeLog(text); },
                           level >= 24);
    FeedProgress progress;
    // Each feed posts to its own host receiver: s#N is 0x8000 + N.
    session.setObserver([&](unsigned receiver, unsigned, const std::string& text) {
        // With three files the receivers 0x8001 to 0x8003 are accepted; for others the test stops
        // before progress sees the message.
        return receiver >= 0x8001 && receiver <= 0x8000 + args.positional.size() && progress.take(receiver, text);
    });
    if (!session.build(xml)) return session.buildFailure();
    bool quit = false;
    // Seeking before "play" makes the show begin at the requested position.
    if (seekMS >= 0 && !session.command("seek " + std::to_string((unsigned long)seekMS), &quit)) return kExitFailed;
    if (!session.command("play", &quit)) return kExitFailed;
    catchStopSignals();
    auto started = std::chrono::steady_clock::now();
    auto lastReport = started;
    unsigned loops = 0;
    while (!stopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (progress.allEnded()) {
            if (!args.has("--loop")) break;
            // Cleared before the seek: the old end marks would otherwise still be there at the
            // next poll and count another loop, and clearing after the seek could drop news of the
            // fresh pass.
            progress.clear();
            loops++;
            if (!session.command("seek 0", &quit)) return kExitFailed;
        }
        auto now = std::chrono::steady_clock::now();
        double pos = progress.positionS();
        int worst = 0;
        Json sinkRows = Json::array();
        for (const Json& r : sinks.rows()) {
            // Only sink rows go into the worst lateness and the JSON report; with none yet, the
            // worst stays 0.
            if (r["kind"] != "sink") continue;
            worst = std::max(worst, r["latenessWorstUS"].get<int>());
            sinkRows.push_back(r);
        }
        char line[160];
        // The temporary loop text lives until the call returns, which is long enough for its
        // c_str. A line too long for the buffer is cut, not overrun.
        snprintf(line, sizeof line, "%7.1f / %.1f s, lateness worst %d us%s", pos, durationS, worst,
                 loops ? (", loop " + std::to_string(loops + 1)).c_str() : "");
        out.status(line);
        // The status line is renewed at each poll, about every 50 ms, but the JSON report goes out
        // at most once a second.
        if (out.json() && now - lastReport >= std::chrono::seconds(1)) {
            lastReport = now;
            Json feeds = Json::array();
            for (const auto& f : progress.feeds())
                feeds.push_back(Json{{"feed", f.first - 0x8000}, {"info", f.second.info},
                                     {"positionS", f.second.positionS}, {"clockS", f.second.clockS}});
            out.emit(Json{{"type", "status"}, {"positionS", pos}, {"durationS", durationS}, {"loop", loops + 1},
                          {"latenessWorstUS", worst}, {"feeds", feeds}, {"sinks", sinkRows}});
        }
    }
    out.endStatus();
    double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A looping show that completed at least one pass counts as ended, even when it is stopped in
    // the middle of a later one.
    bool ended = progress.allEnded() || loops > 0;
    session.finish();
#ifdef TSR_HAVE_VIEW
    if (preview) {
        // The projector stops after the session has finished, so it is still there to receive the
        // end of the stream.
        std::string report = projector.stop();
        if (!out.json()) out.text("%s", report.c_str());
    }
#endif
    // The text form gives the full length for a show that ended and the last known position for an
    // interrupted one.
    if (out.json())
        out.emit(Json{{"type", "end"}, {"ended", ended}, {"durationS", durationS}, {"seconds", played}});
    else
        out.text("played %.1f s of %.1f s in %.1f s%s to %s\n", ended ? durationS : progress.positionS(), durationS,
                 played, ended ? "" : " (interrupted)", endpointText(ip, port).c_str());
    return kExitOK;
}
