// tessara run: builds a setup document, drives its transport and prints
// every notification; commands on standard input.
#include <chrono>
#include <string>
#include <thread>

#include "commands.h"
#include "runstats.h"
#include "session.h"
#include "toolsys.h"

using namespace cli;

namespace {

// Host receiver of the sinks' statistics that --stats asks for ("rla-stats: s#N").
constexpr unsigned kSinkStatsReceiver = 0x3FF0;

// Every file feed of the graph posts its statistics to a host receiver
// ("rla-stats: s#N"), where the command sees its end. false with the
// reason.
bool fileFeedsPostToUs(TSRManager* mgr, std::string* why) {
    // The library hands over the description as text that this function must release. The parser
    // builds its own values from it, so the text can be freed before the result is looked at.
    char* text = tsrManager_describeGraph(mgr);
    if (!text) return *why = "the library describes no graph", false;
    // With exceptions turned off by the last argument, unreadable text gives a discarded value
    // instead of a throw, which is why is_discarded() is tested before any member is read.
    Json graph = Json::parse(text, nullptr, false);
    tsrText_free(text);
    if (graph.is_discarded()) return *why = "the graph's description does not read", false;
    const Json& objects = graph["objects"];
    unsigned feeds = 0;
    for (const Json& o : objects) {
        // The parent is an index into the same objects array. A negative one means there is none,
        // and that test must stay ahead of objects[parent].
        int parent = o["parent"];
        if (o["kind"] != "feed" || parent < 0 || objects[parent].value("driverID", "") != "FileReader") continue;
        feeds++;
        std::string setup = o.value("setup", "");
        // The search for "s#" starts where "rla-stats" was found, so an "s#" earlier in the setup
        // does not count as a receiver.
        size_t at = setup.find("rla-stats");
        if (at == std::string::npos || setup.find("s#", at) == std::string::npos)
            return *why = "file feed '" + o.value("name", "") + "' posts no statistics to the command: add rla-stats: s#N to its setup",
                   false;
    }
    // A graph without file feeds is refused too, since --until-end would have no end to wait for.
    if (!feeds) return *why = "the graph has no file feed", false;
    return true;
}

}  // namespace

// Builds the session first, applies --seek and the start command, then loops over time limits,
// tables, reloads and input lines until something ends the run. Failures gather in one flag that
// decides the exit code.
int cmdRun(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv,
                    {{"--play", false}, {"--preload", false}, {"--pause", false}, {"--seek", true}, {"--for", true},
                     {"--log-level", true}, {"-v", false}, {"-vv", false}, {"--json", false}, {"--stats", false},
                     {"--until-end", false}},
                    1, 1, "one setup document"))
        return kExitUsage;
    // -1 stands for "not given". The accepted ranges start at 0, so --seek 0 and --for 0 still
    // count as given; --for 0 ends the loop on its first pass.
    double seekMS = -1, forSeconds = -1;
    unsigned level;
    if (!args.number("--seek", 0, 4294967295.0, &seekMS) || !args.number("--for", 0, 1e9, &forSeconds) ||
        !logLevelOf(args, &level))
        return kExitUsage;
    // Only one start command is sent: --play wins over --preload, which wins over --pause.
    const char* start = args.has("--play") ? "play" : args.has("--preload") ? "preload" : args.has("--pause") ? "pause" : nullptr;
    Output out(args.has("--json"));
    std::string xml;
    if (!readFile(args.positional[0], &xml)) return out.fault("read", -1, "cannot read " + args.positional[0]), kExitFailed;

    bool stats = args.has("--stats"), untilEnd = args.has("--until-end");
    // The queued sinks post their streams' statistics to the command.
    auto withStats = [&](std::string* text) {
        // The text is replaced only after the edit succeeded, and stays as it is without --stats.
        // The first document and each reloaded one go through here, so both post to the same
        // receiver.
        std::string why, edited;
        if (!stats) return true;
        if (!withSinkStats(*text, kSinkStatsReceiver, &edited, &why)) return out.fault("read", -1, args.positional[0] + ": " + why), false;
        *text = edited;
        return true;
    };
    if (!withStats(&xml)) return kExitFailed;
    // The sink threads' profiles come as info lines: asked for by --stats
    // whatever the level, printed only when the level asks for info.
    Session session(out, stats && level < 24 ? 24 : level);
    if (!session.ok()) return kExitFailed;
    RunStats table;
    // The second argument uses the level the user asked for, not the raised one: at level 16 with
    // --stats the session logs at 24, but false is passed here.
    if (stats) session.setLogObserver([&](unsigned, unsigned, const std::string& text) { return table.takeLog(text); },
                                      level >= 24);
    // Receivers without bit 0x8000 and those from TSR_RLA_LOG_INFO upward are declined at once.
    // The rest are offered to the sink rows first, then to the feeds. The table is filled even
    // without --stats, because --until-end reads the feeds' ends from it; only the returned value
    // depends on --stats.
    session.setObserver([&](unsigned receiver, unsigned, const std::string& text) {
        if (!(receiver & 0x8000) || receiver >= TSR_RLA_LOG_INFO) return false;
            if (table.takeSinkPost(text)) return stats;
        return table.feeds().take(receiver, text) && stats;
    });
    if (!session.build(xml)) return session.buildFailure();
    // This check needs the built graph, so it can't move up to the other option checks.
    if (untilEnd) {
        std::string why;
        if (!fileFeedsPostToUs(session.manager(), &why)) {
            // The session is already built here, and this return bypasses the finish() at the end.
            session.finish();
            return usageError(args.command(), "--until-end: %s", why.c_str());
        }
    }
    bool interactive = toolsys::stdinIsInteractive();
    bool failed = false, quit = false;
    // The seek goes ahead of the start command, so that playback begins at the new position. The
    // cast drops fractions: 1500.7 becomes "seek 1500".
    if (seekMS >= 0) failed |= !session.command("seek " + std::to_string((unsigned long)seekMS), &quit);
    if (start) failed |= !session.command(start, &quit);
    // Under a service manager: SIGHUP builds the document again and restores
    // the transport state; ready once the first state is set.
    std::string transport = start ? start : "";
    if (!interactive) service::installReloadSignal();
    session.notifier().ready();

    catchStopSignals();
    // Without --for this lies one second in the past, so the loop must test forSeconds >= 0 before
    // comparing. 2.5 seconds become 2500000 microseconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((long long)(forSeconds * 1e6));
    auto nextTable = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool stdinOpen = true;
    std::string pending;
    unsigned lineNumber = 0;
    // A failed command ends an unattended run, while a user at a terminal can go on typing.
    while (!quit && !stopRequested() && !(failed && !interactive)) {
        auto now = std::chrono::steady_clock::now();
        if (forSeconds >= 0 && now >= until) break;
        if (untilEnd && table.feeds().allEnded()) break;
        if (stats && now >= nextTable) {
            // Counted from the last due time, not from now, so a late pass does not shift the
            // tables after it.
            nextTable += std::chrono::seconds(1);
            if (out.json())
                out.emit(Json{{"type", "stats"}, {"rows", table.rows()}});
            else
                out.text("%s%s", out.terminal() ? "\033[H\033[2J" : "\n", table.table().c_str());
        }
        // Each pass waits at most 50 ms for input, or sleeps 20 ms once input has ended, so this
        // call comes round steadily unless a command or reload takes long.
        session.notifier().mainAlive();
        if (service::takeReload()) {
            std::string fresh;
            bool readable = readFile(args.positional[0], &fresh) && withStats(&fresh);
            if (!readable) out.fault("reload", -1, "cannot read " + args.positional[0]);
            // Called even when the document could not be read, with null in place of the new text.
            // The transport word is the last one that succeeded, or the start option.
            failed |= !service::reload(
                session.manager(), readable ? &fresh : nullptr, &xml, transport,
                [&](const char* what, const TSRErr& e) {
                    const char* text = tsrErr_getMessage(&e);
                    out.fault(what, e.faultCode, text ? text : "");
                },
                &session.notifier());
        }
        // With input closed there is no read left to wait in; the sleep keeps the loop from
        // spinning.
        if (!stdinOpen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        char buf[4096];
        long n = toolsys::readStdin(buf, sizeof buf, 50);
        if (n == 0) continue;
        if (n < 0) {
            stdinOpen = false;  // keep running until --for, a signal or quit
            continue;
        }
        // A read can end in the middle of a line or hold several. From "play\nsee" the first is
        // run and "see" waits for the next read.
        pending.append(buf, (size_t)n);
        size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            lineNumber++;
            std::string where = interactive ? "" : "line " + std::to_string(lineNumber) + ": ";
            // Only a successful command changes the remembered transport word, and lines that are
            // no transport command leave it alone.
            if (!session.command(line, &quit, where))
                failed = true;
            else if (!service::transportWord(line).empty())
                transport = service::transportWord(line);
        }
    }
    session.finish();
    // Failures typed at a terminal were already answered there and do not change the exit code.
    return failed && !interactive ? kExitFailed : kExitOK;
}
