// tessara run as a systemd service: see service.h.
#include "service.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#if defined(TSR_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace service {

namespace {

// Monotonic microseconds, so only differences between two readings mean anything. Setting the wall
// clock cannot fake or hide a hang in watchdogTick.
int64_t nowUS() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A count and not a flag: takeReload compares it with the value it last took, so a signal that
// lands during the comparison is kept for the next call.
std::atomic<unsigned> g_reloads{0};
unsigned g_reloadsTaken = 0;

#if !defined(_WIN32)
void onHangup(int) { g_reloads.fetch_add(1, std::memory_order_relaxed); }
#endif

// Splits the library's log line "[ss.hh Tid] text" into its type character,
// ident and text; false when the line does not have that form.
bool splitLogLine(const char* line, char* type, std::string* ident, const char** text) {
    // For "[12.34 D05] text" this gives type 'D', ident "05" and text "text". The type may already
    // be written when a later test returns false, so the results count only after true.
    const char* p = line;
    if (*p++ != '[') return false;
    while (*p >= '0' && *p <= '9') p++;
    if (*p++ != '.') return false;
    while (*p >= '0' && *p <= '9') p++;
    if (*p++ != ' ' || !*p) return false;
    *type = *p++;
    const char* end = strchr(p, ']');
    if (!end || end[1] != ' ') return false;
    ident->assign(p, end);
    *text = end + 2;
    return true;
}

}  // namespace

Notifier::Notifier() {
#if defined(TSR_HAVE_SYSTEMD)
    const char* socket = getenv("NOTIFY_SOCKET");
    active_ = socket && *socket;
    uint64_t usec = 0;
    // The 0 leaves the watchdog variables in the environment. Without a socket the interval stays
    // 0, which turns watchdogTick off.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0) watchdogUS_ = usec;
#endif
    // Construction counts as a sign of life; left at 0, the main loop would look silent since the
    // clock began.
    mainAliveUS_.store(nowUS(), std::memory_order_relaxed);
}

void Notifier::send(const std::string& state) {
#if defined(TSR_HAVE_SYSTEMD)
    if (active_) sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

void Notifier::ready(const char* status) {
    send(std::string("READY=1\nSTATUS=") + (status ? status : "running"));
}

void Notifier::reloading() { send("RELOADING=1\nSTATUS=reloading"); }

void Notifier::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

void Notifier::mainAlive() { mainAliveUS_.store(nowUS(), std::memory_order_relaxed); }

void Notifier::watchdogTick() {
    if (!watchdogUS_) return;
    // With an interval of 10000000 both limits below are 5000000, so pings are at least 5 s apart.
    int64_t now = nowUS(), half = (int64_t)(watchdogUS_ / 2);
    if (now - lastPingUS_ < half) return;
    // A silent main loop holds the ping back without moving lastPingUS_, so the next tick after
    // mainAlive can send at once.
    if (now - mainAliveUS_.load(std::memory_order_relaxed) >= half) return;
    lastPingUS_ = now;
    send("WATCHDOG=1");
}

bool stderrIsJournal() {
#if defined(_WIN32)
    return false;
#else
    // JOURNAL_STREAM is "DEVICE:INODE" of the stream the service manager
    // connected; it is inherited, so it counts only while it is still stderr.
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (!stream || sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) != 0) return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
#endif
}

void journalLog(unsigned receiver, const char* line) {
    char type = 0;
    std::string ident;
    const char* text = line;
    int priority = receiver == TSR_RLA_LOG_ERROR ? 3 : receiver == TSR_RLA_LOG_WARNING ? 4 : 6;
    if (splitLogLine(line, &type, &ident, &text)) {
        // The type letter overrides the receiver's priority, since debug lines arrive at the info
        // receiver.
        if (type == 'D') priority = 7;
        fprintf(stderr, "<%d>[%s] %s\n", priority, ident.c_str(), text);
    } else {
        fprintf(stderr, "<%d>%s\n", priority, line);
    }
    fflush(stderr);
}

void journalFault(const char* what, int code, const char* text) {
    fprintf(stderr, "<3>%s failed (%d)\n", what, code);
    // The journal takes each line as an entry of its own, so each one gets the prefix; blank lines
    // are dropped.
    std::istringstream in(text ? text : "(no fault text)");
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) fprintf(stderr, "<3>%s\n", l.c_str());
    fflush(stderr);
}

void installReloadSignal() {
#if !defined(_WIN32)
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onHangup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
#endif
}

// Merges hangups: with 3 counted and 1 taken, one call returns true and the next false.
// g_reloadsTaken is a plain variable, so one thread must do the asking.
bool takeReload() {
    unsigned n = g_reloads.load(std::memory_order_relaxed);
    if (n == g_reloadsTaken) return false;
    g_reloadsTaken = n;
    return true;
}

std::string transportWord(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    return word == "play" || word == "pause" || word == "preload" || word == "idle" ? word : std::string();
}

bool reload(TSRManager* mgr, const std::string* fresh, std::string* xml, const std::string& state,
            const std::function<void(const char* what, const TSRErr& err)>& onFault, Notifier* notifier) {
    notifier->reloading();
    TSRErr err;
    tsrErr_init(&err);
    mgr->reset();
    bool built = false;
    if (fresh) {
        built = mgr->buildFromXML(&err, fresh->c_str()) != nullptr;
        // Replaced only after a successful build, so the fallback below still has the text that
        // ran before.
        if (built) *xml = *fresh;
        else onFault("reload", err), mgr->reset();
    }
    // The previous document built before; it keeps the show going.
    if (!built && !(built = mgr->buildFromXML(&err, xml->c_str()) != nullptr)) onFault("rebuild", err), mgr->reset();
    int rc = 0;
    if (built && state == "play") rc = mgr->play(&err, nullptr);
    else if (built && state == "pause") rc = mgr->pause(&err, nullptr);
    else if (built && state == "preload") rc = mgr->preload(&err, nullptr);
    if (rc < 0) onFault(state.c_str(), err);
    tsrErr_reset(&err);
    // READY=1 goes out on failure too, as it ends the RELOADING=1 state; the status text carries
    // the outcome.
    notifier->ready(!built ? "reload failed: no graph" : fresh && *xml == *fresh ? "reloaded" : "reload failed: previous document runs");
    // A transport state that fails to set also gives false, although the graph stands.
    return built && rc >= 0;
}

}  // namespace service
