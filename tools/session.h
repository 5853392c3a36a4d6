// A manager driven by a command: created with the command's log level, a
// dispatch thread that prints every notification (log lines by level,
// posts to host receivers), the build of a setup document, the transport
// and remote-call command lines, and a clean teardown.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "cli.h"
#include "service.h"
#include "tessara.h"

namespace cli {

// The log level of -v / -vv / --log-level N: warnings and errors by
// default (22), info with -v (24), debug with -vv (26). false after a
// usage message.
bool logLevelOf(const Args& args, unsigned* level);

// The library's unload report goes to standard error, and only when a
// block is left, unless TSR_MEMREPORT=1 asks for it always.
void configureMemoryReport();

// SIGINT and SIGTERM set the stop flag.
void catchStopSignals();
bool stopRequested();

class Session {
public:
    // A notification for the command: (receiver, sender, text); true when
    // the command took it and it is not printed. Dispatch thread.
    typedef std::function<bool(unsigned receiver, unsigned sender, const std::string& text)> Observer;

    Session(Output& out, unsigned logLevel);
    ~Session() { finish(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // false when the manager could not be created (the cause printed).
    bool ok() const { return mgr_ != nullptr; }
    TSRManager* manager() { return mgr_; }
    void setObserver(Observer observer) { observer_ = std::move(observer); }
    // Log lines for the command, before they are printed: (receiver, text);
    // true when it took the line. printInfo false drops info lines that the
    // observer did not take (a level raised only for the observer's sake).
    void setLogObserver(Observer observer, bool printInfo) {
        logObserver_ = std::move(observer);
        printInfo_ = printInfo;
    }

    // Builds the document; false after printing the fault text.
    bool build(const std::string& xml, const std::string& what = "build");
    // The exit code of a failed build: kExitBind when a port could not be
    // bound, else kExitFailed.
    int buildFailure() const { return bindFailed_ ? kExitBind : kExitFailed; }
    // One command line: play, pause, preload, idle, seek MS, post RLA JSON,
    // call RLA JSON, quit. false after printing why it failed; where names
    // the source of the line in messages ("line 3: ").
    bool command(const std::string& line, bool* quit, const std::string& where = "");
    // Tears the graph down, delivers the last notifications, destroys the
    // manager. Safe to call twice.
    void finish();

    Output& out() { return out_; }
    // The service manager's notifications (systemd); the dispatch thread
    // pings its watchdog.
    service::Notifier& notifier() { return notifier_; }

private:
    static void onNotification(void* context, unsigned code, void* data, short flags);
    static void onReply(void* context, const char* text);
    void print(unsigned receiver, unsigned sender, const std::string& text, bool isText);

    Output& out_;
    service::Notifier notifier_;
    TSRManager* mgr_ = nullptr;
    Observer observer_;
    Observer logObserver_;
    bool printInfo_ = true;
    std::atomic<bool> dispatching_{false};
    std::thread dispatcher_;
    bool replied_ = false;
    bool bindFailed_ = false;
};

}  // namespace cli
