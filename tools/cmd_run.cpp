// tessara run: builds a setup document, drives its transport and prints
// every notification; commands on standard input.
#include <chrono>
#include <string>
#include <thread>

#include "commands.h"
#include "session.h"
#include "toolsys.h"

using namespace cli;

int cmdRun(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv,
                    {{"--play", false}, {"--preload", false}, {"--pause", false}, {"--seek", true}, {"--for", true},
                     {"--log-level", true}, {"-v", false}, {"-vv", false}, {"--json", false}},
                    1, 1, "one setup document"))
        return kExitUsage;
    double seekMS = -1, forSeconds = -1;
    unsigned level;
    if (!args.number("--seek", 0, 4294967295.0, &seekMS) || !args.number("--for", 0, 1e9, &forSeconds) ||
        !logLevelOf(args, &level))
        return kExitUsage;
    const char* start = args.has("--play") ? "play" : args.has("--preload") ? "preload" : args.has("--pause") ? "pause" : nullptr;
    Output out(args.has("--json"));
    std::string xml;
    if (!readFile(args.positional[0], &xml)) return out.fault("read", -1, "cannot read " + args.positional[0]), kExitFailed;

    Session session(out, level);
    if (!session.ok()) return kExitFailed;
    if (!session.build(xml)) return session.buildFailure();
    bool interactive = toolsys::stdinIsInteractive();
    bool failed = false, quit = false;
    if (seekMS >= 0) failed |= !session.command("seek " + std::to_string((unsigned long)seekMS), &quit);
    if (start) failed |= !session.command(start, &quit);
    // Under a service manager: SIGHUP builds the document again and restores
    // the transport state; ready once the first state is set.
    std::string transport = start ? start : "";
    if (!interactive) service::installReloadSignal();
    session.notifier().ready();

    catchStopSignals();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((long long)(forSeconds * 1e6));
    bool stdinOpen = true;
    std::string pending;
    unsigned lineNumber = 0;
    while (!quit && !stopRequested() && !(failed && !interactive)) {
        if (forSeconds >= 0 && std::chrono::steady_clock::now() >= until) break;
        session.notifier().mainAlive();
        if (service::takeReload()) {
            std::string fresh;
            bool readable = readFile(args.positional[0], &fresh);
            if (!readable) out.fault("reload", -1, "cannot read " + args.positional[0]);
            failed |= !service::reload(
                session.manager(), readable ? &fresh : nullptr, &xml, transport,
                [&](const char* what, const TSRErr& e) {
                    const char* text = tsrErr_getMessage(&e);
                    out.fault(what, e.faultCode, text ? text : "");
                },
                &session.notifier());
        }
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
        pending.append(buf, (size_t)n);
        size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            lineNumber++;
            std::string where = interactive ? "" : "line " + std::to_string(lineNumber) + ": ";
            if (!session.command(line, &quit, where))
                failed = true;
            else if (!service::transportWord(line).empty())
                transport = service::transportWord(line);
        }
    }
    session.finish();
    return failed && !interactive ? kExitFailed : kExitOK;
}
