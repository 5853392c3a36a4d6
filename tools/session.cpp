/*
 * Runs a library manager on behalf of a command. The constructor creates it and starts a
 * dispatcher thread, which polls it with 5 ms pauses and passes what arrives through
 * onNotification to print. Meanwhile build and command turn documents and text lines into manager
 * calls and print a fault when one fails. finish, which the destructor also runs, resets the
 * graph, gives the dispatcher time to deliver the last entries and joins it before the manager is
 * destroyed. The stop flag stands apart: a signal sets it and the command polls it.
 */
#include "session.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace cli {

namespace {
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }
}  // namespace

void catchStopSignals() {
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
}

bool stopRequested() { return g_stop.load(); }

bool logLevelOf(const Args& args, unsigned* level) {
    *level = 22;
    if (args.has("-v")) *level = 24;
    // A repeated -v counts as -vv, and this test comes second so that 26 replaces 24.
    if (args.has("-vv") || args.count("-v") > 1) *level = 26;
    // Carries the level chosen so far into the option's parser, which works on a double.
    double d = *level;
    if (!args.number("--log-level", 0, 255, &d)) return false;
    *level = (unsigned)d;
    return true;
}

void configureMemoryReport() {
    const char* asked = getenv("TSR_MEMREPORT");
    // Only the exact text "1" asks for the report at all times; any other value keeps it to blocks
    // left over.
    bool always = asked && !strcmp(asked, "1");
    tsrMem_setReport(TSR_MEMREPORT_STDERR | (always ? 0u : TSR_MEMREPORT_LEFT_ONLY));
}

Session::Session(Output& out, unsigned logLevel) : out_(out) {
    mgr_ = TSRManager_create(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(logLevel));
    // The dispatcher is not started on this path, and the null mgr_ makes finish return before it
    // would join.
    if (!mgr_) {
        out_.fault("create", -1, "cannot create the library's manager");
        return;
    }
    // Set before the thread starts, or its loop could see false and end at once.
    dispatching_ = true;
    dispatcher_ = std::thread([this] {
        while (dispatching_.load()) {
            tsrManager_runDispatch(mgr_, onNotification, this);
            notifier_.watchdogTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One more round after the flag drops, for entries that came during the last sleep.
        tsrManager_runDispatch(mgr_, onNotification, this);
    });
}

// The order matters: reset may still log, so the dispatcher must outlive it, and the dispatcher
// uses mgr_, so it is joined before the destroy. The null at the end makes a second call do
// nothing.
void Session::finish() {
    if (!mgr_) return;
    notifier_.stopping();
    mgr_->reset();
    // Entries are delivered once they are older than the dispatcher's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dispatching_ = false;
    dispatcher_.join();
    TSRManager_destroy(mgr_);
    mgr_ = nullptr;
}

void Session::onNotification(void* context, unsigned code, void* data, short flags) {
    Session* s = static_cast<Session*>(context);
    // The code packs two addresses: 0x8001000C is receiver 0x8001 and sender 0x000C. Negative
    // flags mark text.
    s->print(code >> 16, code & 0xFFFF, static_cast<const char*>(data), flags < 0);
}

void Session::print(unsigned receiver, unsigned sender, const std::string& text, bool isText) {
    if (!isText) return;
    if (receiver >= TSR_RLA_LOG_INFO && receiver <= TSR_RLA_LOG_WARNING) {
        // Asked before the printInfo_ filter, so the observer also sees info lines that are not
        // printed.
        if (logObserver_ && logObserver_(receiver, sender, text)) return;
        if (receiver == TSR_RLA_LOG_INFO && !printInfo_) return;
        // Looked up once per process, at the first log line that gets this far. JSON output keeps
        // its own form even on the journal.
        static const bool journal = service::stderrIsJournal();
        if (journal && !out_.json()) {
            service::journalLog(receiver, text.c_str());
            return;
        }
        // Debug lines come with the info receiver; their type letter tells them
        // apart ("[12.34 D05] ...").
        bool debug = text.size() > 7 && text[0] == '[' && text[7] == 'D';
        const char* level = receiver == TSR_RLA_LOG_ERROR     ? "error"
                            : receiver == TSR_RLA_LOG_WARNING ? "warning"
                            : debug                           ? "debug"
                                                              : "info";
        if (out_.json())
            out_.emit(Json{{"type", "log"}, {"level", level}, {"text", text}});
        else
            out_.text("%-7s %s\n", level, text.c_str());
        return;
    }
    if (observer_ && observer_(receiver, sender, text)) return;
    if (out_.json())
        out_.emit(Json{{"type", "notification"}, {"receiver", receiver}, {"sender", sender}, {"text", text}});
    else
        out_.text("notify  %04X<-%04X %s\n", receiver, sender, text.c_str());
}

void Session::onReply(void* context, const char* text) {
    Session* s = static_cast<Session*>(context);
    // Tells command that the reply has been printed, so that it does not add its own "ok".
    s->replied_ = true;
    if (s->out_.json())
        s->out_.emit(Json{{"type", "reply"}, {"text", text ? text : ""}});
    else
        s->out_.text("reply   %s\n", text ? text : "");
}

bool Session::build(const std::string& xml, const std::string& what) {
    TSRErr err;
    tsrErr_init(&err);
    bool ok = mgr_->buildFromXML(&err, xml.c_str()) != nullptr;
    if (!ok) {
        const char* text = tsrErr_getMessage(&err);
        std::string t = text ? text : "";
        // Both parts must appear in this order, as in "bind PORT failed: cause". buildFailure then
        // reports kExitBind.
        size_t at = t.find("bind ");
        bindFailed_ = at != std::string::npos && t.find(" failed: ", at) != std::string::npos;
        out_.fault(what, err.faultCode, t);
    }
    tsrErr_reset(&err);
    return ok;
}

bool Session::command(const std::string& line, bool* quit, const std::string& where) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // Blank lines and lines starting with # succeed without doing anything, so a script may hold
    // comments.
    if (cmd.empty() || cmd[0] == '#') return true;
    TSRErr err;
    tsrErr_init(&err);
    int rc = 0;
    if (cmd == "quit" || cmd == "exit") {
        *quit = true;
        return true;
    } else if (cmd == "play") {
        rc = mgr_->play(&err, nullptr);
    } else if (cmd == "pause") {
        rc = mgr_->pause(&err, nullptr);
    } else if (cmd == "preload") {
        rc = mgr_->preload(&err, nullptr);
    } else if (cmd == "idle") {
        mgr_->idle(nullptr);
    } else if (cmd == "seek") {
        long ms = -1;
        if (!(in >> ms) || ms < 0) {
            out_.fault(where + cmd, -1, "seek needs a time in milliseconds");
            return false;
        }
        rc = mgr_->seek(&err, (unsigned)ms, nullptr);
    } else if (cmd == "post" || cmd == "call") {
        long rla = -1;
        std::string json;
        in >> rla;
        std::getline(in, json);
        size_t start = json.find_first_not_of(" \t");
        json = start == std::string::npos ? "" : json.substr(start);
        if (rla < 1 || rla > 0xFFFF || json.empty()) {
            out_.fault(where + cmd, -1, cmd + " needs a receiver RLA (1-65535) and JSON text");
            return false;
        }
        replied_ = false;
        if (cmd == "post")
            rc = mgr_->remotePost(&err, (unsigned short)rla, json.c_str());
        else
            rc = mgr_->remoteCall(&err, (unsigned short)rla, json.c_str(), onReply, this);
        // replied_ was cleared before the call, so false here means that it succeeded and onReply
        // has not run.
        if (rc >= 0 && cmd == "call" && !replied_) {
            if (out_.json())
                out_.emit(Json{{"type", "reply"}, {"text", "ok"}});
            else
                out_.text("ok\n");
        }
    } else {
        out_.fault(where + cmd, -1,
                   "unknown command '" + cmd +
                       "' (play, pause, preload, idle, seek MS, post RLA JSON, call RLA JSON, quit)");
        return false;
    }
    bool ok = rc >= 0;
    if (!ok) {
        const char* text = tsrErr_getMessage(&err);
        // The fault code is preferred when it is negative; otherwise the call's own result is
        // printed.
        out_.fault(where + cmd, err.faultCode < 0 ? err.faultCode : rc, text ? text : "");
    }
    tsrErr_reset(&err);
    return ok;
}

}  // namespace cli
