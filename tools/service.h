// tessara run as a systemd service (tessara@.service).
//
// When the service manager names a notify socket (NOTIFY_SOCKET), the run
// command reports READY=1 once the graph is built and its first transport
// state is set, RELOADING=1 and READY=1 around a reload (SIGHUP), STOPPING=1
// before it tears down, and WATCHDOG=1 from its dispatch loop at half the
// interval the manager asks for (WATCHDOG_USEC), as long as the command's main
// loop also runs, so a hang in either stops the pings and the service restarts.
// The reports go through libsystemd's sd_notify when the command was built with
// it; without it (and on Windows) they are not sent.
//
// When standard error is the journal's stream (JOURNAL_STREAM names it), log
// lines go there in the journal's form: a syslog priority prefix ("<3>" error,
// "<4>" warning, "<6>" info, "<7>" debug), the thread ident, the text; no
// colours and no time stamp of the library's own (the journal keeps one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tessara.h"

namespace service {

class Notifier {
public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC of the process's environment.
    Notifier();

    // True when there is a service manager to notify.
    bool active() const { return active_; }
    // The watchdog interval the service manager set, in microseconds; 0 for none.
    uint64_t watchdogUS() const { return watchdogUS_; }

    // Main thread.
    void ready(const char* status = nullptr);
    void reloading();
    void stopping();
    // Main thread, once per round of its loop: it is not hung.
    void mainAlive();

    // Dispatch thread, after each round of runDispatch: pings the watchdog
    // when half its interval has passed since the last ping and the main
    // loop has been seen within that half.
    void watchdogTick();

private:
    void send(const std::string& state);

    bool active_ = false;
    uint64_t watchdogUS_ = 0;
    std::atomic<int64_t> mainAliveUS_{0};  // written by the main thread, read by the dispatch thread
    int64_t lastPingUS_ = 0;               // dispatch thread only
};

// True when standard error is the journal's stream.
bool stderrIsJournal();

// Writes one log line that the library delivered to receiver (0xFF01 info,
// 0xFF02 error, 0xFF03 warning) to standard error in the journal's form.
void journalLog(unsigned receiver, const char* text);
// Writes a multi-line fault text to standard error, every line as an error.
void journalFault(const char* what, int code, const char* text);

// SIGHUP asks for a reload (installed where the platform has SIGHUP).
void installReloadSignal();
// True once for every SIGHUP received since the last call.
bool takeReload();

// The transport word of a command line ("play", "pause", "preload", "idle"),
// or an empty string for any other line.
std::string transportWord(const std::string& line);

// Reload: tears the graph down and builds fresh (the setup document read
// again; null when it could not be read); when there is no fresh text or it
// does not build, builds the previous text (*xml) again, so that a bad edit
// keeps the running show. Then sets the transport state given again (a
// transport word; empty for idle); the position starts from the beginning.
// onFault prints a fault. *xml becomes the text that runs. Reports
// RELOADING=1 before and READY=1 after. False when no graph runs afterwards.
bool reload(TSRManager* mgr, const std::string* fresh, std::string* xml, const std::string& state,
            const std::function<void(const char* what, const TSRErr& err)>& onFault, Notifier* notifier);

}  // namespace service
