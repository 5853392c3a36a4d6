// tessara: a ready host for libtessara and a few IDN network tools.
//
//   tessara run SETUP.xml [options]     build a graph and run it
//   tessara check SETUP.xml             build without running; print the graph
//   tessara scan HOST[:PORT] [--tcp]    ask an IDN server (or a push module) for its services
//   tessara pattern HOST[:PORT]         stream a laser test pattern over IDN-RT
//   tessara listen [HOST:]PORT          play an IDN device: receive IDN-RT and report
//   tessara info FILE                   what an IDN stream file or a WAV file holds
//
// Only the library's public interface (tessara.h) is used; info also reads
// show files with the library's IDN stream file and WAV codecs, built in.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "idnproto.h"
#include "platform/fileio.h"
#include "shared/IDNFileFormat.h"
#include "shared/WAVFormat.h"
#include "srcFileReader/WAVEncoder.h"
#include "toolsys.h"
#include "tessara.h"
#ifdef TSR_HAVE_VIEW
#include "view/view.h"
#endif

using namespace idntool;

namespace {

// Exit codes.
enum {
    // The values are repeated in words in kExitCodes, which is printed with each help text, so a
    // change here needs one there.
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_SETUP = 2,     // the setup document cannot be read or does not build
    EXIT_COMMAND = 3,   // a transport or remote command failed (not interactive)
    EXIT_LIBRARY = 4,   // the manager cannot be created
    EXIT_NO_ANSWER = 5, // the server did not answer
    EXIT_INVALID = 6,   // the show file does not validate (info)
};

const char* kExitCodes =
    "EXIT STATUS\n"
    "  0  success\n"
    "  1  usage error (unknown option, missing or bad argument)\n"
    "  2  the setup document cannot be read or does not build (the fault text is printed)\n"
    "  3  a transport or remote command failed while not interactive\n"
    "  4  the library's manager cannot be created\n"
    "  5  the server did not answer (scan)\n"
    "  6  the show file does not validate (info; the reader's fault text is printed)\n";

// Like the other help texts it ends with a blank line, because usage prints kExitCodes straight
// after it.
const char* kMainHelp =
    "NAME\n"
    "  tessara - run IDN routing graphs and talk to IDN devices\n\n"
    "SYNOPSIS\n"
    "  tessara run SETUP.xml [--play | --preload | --pause] [--seek MS] [--for SECONDS]\n"
    "                        [--log-level N] [--json]\n"
    "  tessara check SETUP.xml\n"
    "  tessara scan HOST[:PORT] [--timeout MS] [--tcp]\n"
    "  tessara pattern HOST[:PORT] [--service ID] [--rate POINTS_PER_S] [--for SECONDS] [--channel N]\n"
    "  tessara listen [HOST:]PORT [--for SECONDS] [--json]\n"
    "  tessara info FILE [--json]\n"
    "  tessara COMMAND --help\n\n"
    "DESCRIPTION\n"
    "  run      builds the graph of a setup document, drives its transport and prints every\n"
    "           notification (log lines, alerts, statistics) as it arrives.\n"
    "  check    builds the document without starting the transport and prints the graph.\n"
    "  scan     sends an IDN-Hello scan and service map request and prints the answers.\n"
    "  pattern  streams a circling laser test pattern (X, Y, red, green, blue samples) over IDN-RT.\n"
    "  listen   plays the device: receives IDN-RT packets and reports packets, channels and\n"
    "           points per second.\n"
    "  info     prints what an IDN stream (show) file holds: title, creation time, anchors with\n"
    "           their tracks, messages, duration and locators; for a WAV file its format,\n"
    "           channels, duration and what each reader profile would play.\n"
    "  The default IDN port is 7255.\n\n";

// The JSON forms shown here are those that printNotification writes, and the default level is that
// of RunOptions; they have to change together.
const char* kRunHelp =
    "NAME\n"
    "  tessara run - build a setup document into a graph and run it\n\n"
    "SYNOPSIS\n"
    "  tessara run SETUP.xml [--play | --preload | --pause] [--seek MS] [--for SECONDS]\n"
    "                        [--log-level N] [--json]\n\n"
    "DESCRIPTION\n"
    "  Builds the graph, sets the transport (idle unless --play, --preload or --pause is given;\n"
    "  --seek positions it first) and prints every notification as it comes: log lines with\n"
    "  their level, and texts posted to host receivers (alerts, statistics). With --json each\n"
    "  notification is one JSON object per line:\n"
    "    {\"type\":\"log\",\"level\":\"warning\",\"text\":\"...\"}\n"
    "    {\"type\":\"notification\",\"receiver\":32769,\"sender\":12,\"text\":\"...\"}\n"
    "  The run ends after --for SECONDS, on the command quit, or on SIGINT/SIGTERM; the graph\n"
    "  is torn down cleanly and the library prints its memory report.\n\n"
    "COMMANDS (one per line on standard input)\n"
    "  play | pause | preload | idle   change the transport state\n"
    "  seek MS                         move the transport to MS milliseconds\n"
    "  post RLA JSON                   send JSON-RPC text to receiver RLA (object ID, or 32768+)\n"
    "  call RLA JSON                   the same, printing the object's reply\n"
    "  quit                            tear down and exit\n\n"
    "OPTIONS\n"
    "  --log-level N   0-255: fatal from 18, error 20, warning 22, info 24, debug 26 (default 24)\n"
    "  --json          notifications as JSON lines\n\n";

const char* kCheckHelp =
    "NAME\n"
    "  tessara check - build a setup document without running it\n\n"
    "SYNOPSIS\n"
    "  tessara check SETUP.xml\n\n"
    "DESCRIPTION\n"
    "  Builds the document into a graph (so every driver checks its settings), prints the graph\n"
    "  as the document declares it (drivers, objects, object IDs, patch lists) and tears it\n"
    "  down again. A document that fails to build prints the whole fault text.\n\n";

const char* kScanHelp =
    "NAME\n"
    "  tessara scan - ask an IDN server who it is and which services it offers\n\n"
    "SYNOPSIS\n"
    "  tessara scan HOST[:PORT] [--timeout MS] [--tcp]\n\n"
    "DESCRIPTION\n"
    "  Sends an IDN-Hello scan request and a service map request to HOST (port 7255 unless\n"
    "  given) and prints the unit ID, host name, status and the service table.\n"
    "  --tcp asks a push module (TCP forwarding, port 7844 unless given) for its service map\n"
    "  instead and prints the service table.\n"
    "  --timeout MS bounds the wait for each answer (default 1000).\n\n";

// The defaults given here are the starting values of the variables in cmdPattern.
const char* kPatternHelp =
    "NAME\n"
    "  tessara pattern - stream a laser test pattern over IDN-RT\n\n"
    "SYNOPSIS\n"
    "  tessara pattern HOST[:PORT] [--service ID] [--rate POINTS_PER_S] [--for SECONDS] [--channel N]\n\n"
    "DESCRIPTION\n"
    "  Streams a coloured circle as a controller would: IDN-RT realtime packets, one channel\n"
    "  message every 10 ms, with standard IDN-Stream laser sample descriptors (X and Y at\n"
    "  16 bits, red 638 nm, green 532 nm, blue 460 nm at 8 bits). The channel is routed to\n"
    "  service ID (default 1) and closed at the end.\n"
    "  --rate   points per second (default 30000)   --for   seconds (default 5)\n"
    "  --channel  channel ID 0-63 (default 0)\n\n";

const char* kInfoHelp =
    "NAME\n"
    "  tessara info - show what an IDN stream file or a WAV file holds\n\n"
    "SYNOPSIS\n"
    "  tessara info FILE [--json]\n\n"
    "DESCRIPTION\n"
    "  Opens FILE with the library's \"FileReader\" driver, as playback would, and prints its\n"
    "  title, creation time (UTC), and for every anchor (stream) its tracks (serviceID, service\n"
    "  type, flags, name), channel messages, duration and locator entries; then the totals.\n"
    "  A file that does not validate prints the reader's fault text and exits with status 6.\n"
    "  --json prints one JSON object:\n"
    "    {\"file\":\"...\",\"title\":\"...\",\"created\":\"2025-12-15T09:40:00.000Z\",\"anchors\":[{\"name\":\"...\",\n"
    "     \"tracks\":[{\"serviceID\":1,\"serviceType\":128,\"type\":\"laser\",\"flags\":0,\"name\":\"...\"}],\n"
    "     \"messages\":51,\"durationMS\":1000,\"locators\":2}],\"messages\":51,\"durationMS\":1000}\n"
    "  or, for a file that does not validate, {\"file\":\"...\",\"valid\":false,\"code\":-11,\"fault\":\"...\"}.\n"
    "  A RIFF file is opened as a \"WAV\" feed: its format (PCM or extensible), channels,\n"
    "  frames, duration and the 4 ms messages of 192 frames it gives, and for each profile\n"
    "  and mapping of the reader whether it plays the file; with --json:\n"
    "    {\"file\":\"...\",\"valid\":true,\"format\":\"extensible\",\"channels\":8,\"samplesPerSec\":48000,\n"
    "     \"frames\":96000,\"durationMS\":2000,\"messages\":500,\"profiles\":[{\"profile\":\"lasershow\",\n"
    "     \"mapping\":\"ZELT-head\",\"plays\":true,\"content\":\"laser\"}, ...]}\n\n";

const char* kListenHelp =
    "NAME\n"
    "  tessara listen - receive IDN-RT like a device and report what arrives\n\n"
    "SYNOPSIS\n"
    "  tessara listen [HOST:]PORT [--for SECONDS] [--json]\n\n"
    "DESCRIPTION\n"
    "  Binds a UDP socket (127.0.0.1 unless HOST is given), receives IDN-RT packets for\n"
    "  --for SECONDS (default 5), then prints packets, channel messages, the channels seen,\n"
    "  laser points and points per second, and close packets. --json prints one JSON object.\n\n";

void usage(const char* text) { fputs(text, stdout), fputs(kExitCodes, stdout); }

// Looks through all arguments before a command parses them, so help wins over a bad option and
// even over an option's value: "--seek --help" prints the help.
bool wantsHelp(int argc, char** argv) {
    for (int i = 0; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return true;
    return false;
}

// Binary mode keeps the bytes as they are on disk, without newline translation. An empty file
// gives true and an empty string; it is up to the build to refuse it.
bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Makes text fit between the quotes of a JSON string. The bytes are taken as unsigned so that
// UTF-8 bytes from 0x80 up are not mistaken for control characters and pass through unchanged.
std::string jsonEscape(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else {
                    o += (char)c;
                }
        }
    }
    return o;
}

// Accepts the text only if strtod consumes all of it: "1e3" gives 1000, while "12ms" and an empty
// text are refused. The output is written even on failure, so it must not be used after false.
bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    *out = strtod(text, &end);
    return end != text && *end == 0;
}

// ---- run ---------------------------------------------------------------------------------------

std::mutex g_out;
// Set by onSignal and polled by the loops of run, pattern and listen, which then leave by their
// normal path and close what they opened.
std::atomic<bool> g_stop{false};

// What the command line of run asks for. Notification and reply callbacks get a pointer to it as
// their context, so it has to outlive the dispatcher thread.
struct RunOptions {
    std::string setup;
    // Points into argv just past the two dashes; null leaves the transport idle.
    const char* start = nullptr;  // "play", "preload", "pause"
    // A negative value means that the option was not given, here and for forSeconds; 0 is a real
    // request in both.
    long seekMS = -1;
    double forSeconds = -1;
    unsigned logLevel = 24;
    bool json = false;
};

// Runs on the dispatcher thread while the main thread prints faults and usage errors; the g_out
// lock keeps their lines from mixing.
void printNotification(void* context, unsigned code, void* data, short flags) {
    const RunOptions* o = static_cast<const RunOptions*>(context);
    // The high half is the receiver and the low half the sender: 0x8001000C splits into 32769 and
    // 12.
    unsigned receiver = code >> 16, sender = code & 0xFFFF;
    std::string text = static_cast<const char*>(data);
    std::lock_guard<std::mutex> g(g_out);
    // The three log receivers are told apart by number. Other receivers are printed only when the
    // flags are negative, which marks the data as text.
    if (receiver >= 0xFF01 && receiver <= 0xFF03) {
        const char* level = receiver == 0xFF02 ? "error" : receiver == 0xFF03 ? "warning" : "info";
        if (o->json)
            printf("{\"type\":\"log\",\"level\":\"%s\",\"text\":\"%s\"}\n", level, jsonEscape(text).c_str());
        else
            printf("%-7s %s\n", level, text.c_str());
    } else if (flags < 0) {
        if (o->json)
            printf("{\"type\":\"notification\",\"receiver\":%u,\"sender\":%u,\"text\":\"%s\"}\n", receiver, sender,
                   jsonEscape(text).c_str());
        else
            printf("notify  %04X<-%04X %s\n", receiver, sender, text.c_str());
    }
    // Output to a pipe is block buffered; without the flush, a program reading the lines would get
    // them late and in bunches.
    fflush(stdout);
}

// Has to run before tsrErr_reset, since it reads the message out of err. With --json the fault
// joins the other objects on standard output; otherwise it goes to standard error, away from the
// notifications.
void printFault(const RunOptions& o, const char* what, const TSRErr& err) {
    const char* text = tsrErr_getMessage(&err);
    std::lock_guard<std::mutex> g(g_out);
    if (o.json)
        printf("{\"type\":\"fault\",\"command\":\"%s\",\"code\":%d,\"text\":\"%s\"}\n", what, err.faultCode,
               jsonEscape(text ? text : "").c_str());
    else
        fprintf(stderr, "%s failed (%d):\n%s\n", what, err.faultCode, text ? text : "(no fault text)");
    fflush(stdout);
}

// Gets the reply to a remoteCall that runCommand made. The context arrives without const but is
// only read here.
void onReply(void* context, const char* text) {
    const RunOptions* o = static_cast<const RunOptions*>(context);
    std::lock_guard<std::mutex> g(g_out);
    if (o->json)
        printf("{\"type\":\"reply\",\"text\":\"%s\"}\n", jsonEscape(text ? text : "").c_str());
    else
        printf("reply   %s\n", text ? text : "");
    fflush(stdout);
}

// Runs one command line; false when it failed.
bool runCommand(TSRManager* mgr, const RunOptions& o, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // A blank line is not a failure, so it cannot end a run whose input is a script.
    if (cmd.empty()) return true;
    TSRErr err;
    tsrErr_init(&err);
    int rc = 0;
    if (cmd == "quit" || cmd == "exit") {
        *quit = true;
        return true;
    } else if (cmd == "play") {
        rc = mgr->play(&err, nullptr);
    } else if (cmd == "pause") {
        rc = mgr->pause(&err, nullptr);
    } else if (cmd == "preload") {
        rc = mgr->preload(&err, nullptr);
    } else if (cmd == "idle") {
        mgr->idle(nullptr);
    } else if (cmd == "seek") {
        long ms = -1;
        // Text that is no number fails the read, and a negative number is refused before the cast
        // would turn it into a large unsigned one.
        if (!(in >> ms) || ms < 0) {
            std::lock_guard<std::mutex> g(g_out);
            fprintf(stderr, "seek needs a time in milliseconds\n");
            return false;
        }
        rc = mgr->seek(&err, (unsigned)ms, nullptr);
    } else if (cmd == "post" || cmd == "call") {
        long rla = -1;
        std::string json;
        in >> rla;
        // Takes the rest of the line as it is, spaces included, so JSON needs no quoting: "post 12
        // {"a": 1}" gives receiver 12 and the text from the brace on.
        std::getline(in, json);
        size_t start = json.find_first_not_of(" \t");
        json = start == std::string::npos ? "" : json.substr(start);
        // The receiver must fit the 16 bits it is cast to below; 0 and values over 65535 would
        // otherwise reach the library as another number. A receiver that does not parse ends up
        // here as well.
        if (rla < 1 || rla > 0xFFFF || json.empty()) {
            std::lock_guard<std::mutex> g(g_out);
            fprintf(stderr, "%s needs a receiver RLA (1-65535) and JSON text\n", cmd.c_str());
            return false;
        }
        if (cmd == "post")
            rc = mgr->remotePost(&err, (unsigned short)rla, json.c_str());
        else
            rc = mgr->remoteCall(&err, (unsigned short)rla, json.c_str(), onReply, const_cast<RunOptions*>(&o));
    } else {
        std::lock_guard<std::mutex> g(g_out);
        fprintf(stderr, "unknown command '%s' (play, pause, preload, idle, seek MS, post RLA JSON, call RLA JSON, quit)\n",
                cmd.c_str());
        return false;
    }
    // Negative results are failures. idle returns nothing, so rc stays 0 and it counts as done.
    bool ok = rc >= 0;
    if (!ok) printFault(o, cmd.c_str(), err);
    tsrErr_reset(&err);
    return ok;
}

// Does nothing but set the flag; the teardown is left to the polling loop, because little else may
// be done inside a signal handler.
void onSignal(int) { g_stop = true; }

// Parses the options, reads the document, creates the manager and its dispatcher, builds, and then
// feeds command lines to runCommand until quit, a signal, the time limit or a failed command in a
// script. Arguments are checked before the manager exists, so a usage error needs no teardown.
int cmdRun(int argc, char** argv) {
    if (wantsHelp(argc, argv)) return usage(kRunHelp), EXIT_OK;
    RunOptions o;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        // Moves i on to the option's value, so the loop does not see the value as an argument of
        // its own. Null means that the command line ended too early.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        double d;
        if (a == "--play" || a == "--preload" || a == "--pause") {
            // "--preload" becomes "preload", a word that runCommand takes as it is. If several of
            // these options are given, the last one counts.
            o.start = argv[i] + 2;
        } else if (a == "--seek") {
            const char* v = value("--seek");
            if (!v || !parseNumber(v, &d) || d < 0) return fprintf(stderr, "--seek needs milliseconds\n"), EXIT_USAGE;
            o.seekMS = (long)d;
        } else if (a == "--for") {
            const char* v = value("--for");
            if (!v || !parseNumber(v, &d) || d < 0) return fprintf(stderr, "--for needs seconds\n"), EXIT_USAGE;
            o.forSeconds = d;
        } else if (a == "--log-level") {
            const char* v = value("--log-level");
            if (!v || !parseNumber(v, &d) || d < 0 || d > 255)
                return fprintf(stderr, "--log-level needs 0-255\n"), EXIT_USAGE;
            o.logLevel = (unsigned)d;
        } else if (a == "--json") {
            o.json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return fprintf(stderr, "unknown option %s (see tessara run --help)\n", a.c_str()), EXIT_USAGE;
        } else if (o.setup.empty()) {
            // A lone "-" also lands here as a file name, since the option test asks for more than
            // one character.
            o.setup = a;
        } else {
            return fprintf(stderr, "one setup document only\n"), EXIT_USAGE;
        }
    }
    if (o.setup.empty()) return fprintf(stderr, "tessara run needs a setup document (see --help)\n"), EXIT_USAGE;
    std::string xml;
    if (!readFile(o.setup, &xml)) return fprintf(stderr, "cannot read %s\n", o.setup.c_str()), EXIT_SETUP;

    TSRManager* mgr = TSRManager_create(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(o.logLevel));
    if (!mgr) return fprintf(stderr, "cannot create the manager\n"), EXIT_LIBRARY;

    std::atomic<bool> dispatching{true};
    // Captures the locals by reference, and a thread that is still joinable must not be destroyed,
    // so from here on each way out goes through finish.
    std::thread dispatcher([&] {
        while (dispatching.load()) {
            tsrManager_runDispatch(mgr, printNotification, &o);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Delivers what was queued between the last round and the flag, including entries from the
        // reset in finish.
        tsrManager_runDispatch(mgr, printNotification, &o);
    });
    // Reset comes first, while the dispatcher can still print what it logs; the pause gives those
    // entries time to become due. The join must come before the destroy, because the dispatcher
    // uses mgr until its last round.
    auto finish = [&](int code) {
        mgr->reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dispatching = false;
        dispatcher.join();
        TSRManager_destroy(mgr);
        return code;
    };

    TSRErr err;
    tsrErr_init(&err);
    if (!mgr->buildFromXML(&err, xml.c_str())) {
        printFault(o, "build", err);
        tsrErr_reset(&err);
        return finish(EXIT_SETUP);
    }
    // Decides what a failed command means: a user at a terminal can try again, while a script or
    // pipe ends the run with EXIT_COMMAND.
    bool interactive = toolsys::stdinIsInteractive();
    bool failed = false;
    bool quit = false;
    // The seek goes first so that play or preload starts from the new position. A failed seek does
    // not keep the start command from running, as the two results are merely collected.
    if (o.seekMS >= 0) failed |= !runCommand(mgr, o, "seek " + std::to_string(o.seekMS), &quit);
    if (o.start) failed |= !runCommand(mgr, o, o.start, &quit);

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // With --for 2.5 the deadline lies 2500000 microseconds ahead. Without --for it lies in the
    // past, which does no harm because the loop tests forSeconds first. The count starts after the
    // build, so a slow build does not shorten the run.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((long long)(o.forSeconds * 1e6));
    bool stdinOpen = true;
    std::string pending;
    // A failure during the start commands already ends a script's run here, before any input is
    // read.
    while (!quit && !g_stop.load() && !(failed && !interactive)) {
        if (o.forSeconds >= 0 && std::chrono::steady_clock::now() >= until) break;
        if (!stdinOpen) {
            // With the input closed nothing else in the loop would wait, so this sleep keeps it
            // from spinning while it watches the flag and the deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        char buf[4096];
        long n = toolsys::readStdin(buf, sizeof buf, 50);
        // No input so far: go round again, so that the stop flag and the deadline are looked at
        // between reads.
        if (n == 0) continue;
        if (n < 0) {
            stdinOpen = false;  // keep running until --for, a signal or quit
            continue;
        }
        // A read may end in the middle of a line, so the remainder is kept: "pla" followed by "y"
        // and a newline runs as one play. A line runs once its newline has arrived.
        pending.append(buf, (size_t)n);
        size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Lines already in the buffer still run after a failure; the outer loop's condition is
            // tested when they are used up.
            if (!runCommand(mgr, o, line, &quit)) failed = true;
        }
    }
    tsrErr_reset(&err);
    return finish(failed && !interactive ? EXIT_COMMAND : EXIT_OK);
}

// ---- check ---------------------------------------------------------------------------------------

// The document's elements as declared, for printing: a small reader of the
// same subset of XML (tags with quoted attributes, comments, declarations).
struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    // The number of elements open around this one, so the root has 0.
    int depth;
};

// Scans the text once and lists the elements in document order, tracking depth from opening and
// closing tags: an element a holding b and then c gives a at 0 and b and c at 1. It does no
// checking of its own, which is why cmdCheck uses it only on a document that the library has
// built.
std::vector<Element> outline(const std::string& xml) {
    std::vector<Element> out;
    int depth = 0;
    for (size_t i = 0; i < xml.size();) {
        size_t lt = xml.find('<', i);
        if (lt == std::string::npos) break;
        if (xml.compare(lt, 4, "<!--") == 0) {
            size_t e = xml.find("-->", lt);
            // A comment is skipped as a whole, so tags inside it are not listed. If it does not
            // end, neither does the skip, and the scan stops at the end of the text.
            i = e == std::string::npos ? xml.size() : e + 3;
            continue;
        }
        if (xml.compare(lt, 2, "<?") == 0) {
            size_t e = xml.find('>', lt);
            i = e == std::string::npos ? xml.size() : e + 1;
            continue;
        }
        if (xml.compare(lt, 2, "</") == 0) {
            depth--;
            size_t e = xml.find('>', lt);
            i = e == std::string::npos ? xml.size() : e + 1;
            continue;
        }
        size_t p = lt + 1;
        Element el;
        while (p < xml.size() && (isalpha((unsigned char)xml[p]) || xml[p] == '_')) el.name += xml[p++];
        // Taken before the depth is raised below, so the element gets its parent's level plus one.
        el.depth = depth;
        bool selfClosing = false;
        while (p < xml.size()) {
            while (p < xml.size() && isspace((unsigned char)xml[p])) p++;
            if (p >= xml.size()) break;
            if (xml[p] == '>') {
                p++;
                break;
            }
            if (xml.compare(p, 2, "/>") == 0) {
                selfClosing = true;
                p += 2;
                break;
            }
            std::string key;
            while (p < xml.size() && (isalpha((unsigned char)xml[p]) || xml[p] == '_')) key += xml[p++];
            while (p < xml.size() && (isspace((unsigned char)xml[p]) || xml[p] == '=')) p++;
            // Anything but a quoted value ends the reading of this tag. The element is still
            // listed, with the attributes found so far.
            if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'') || key.empty()) break;
            char q = xml[p++];
            // The value runs to the same kind of quote that opened it, so the other kind may
            // appear inside. Entities are left as they are written.
            size_t e = xml.find(q, p);
            if (e == std::string::npos) break;
            el.attrs[key] = xml.substr(p, e - p);
            p = e + 1;
        }
        out.push_back(el);
        // A self-closing tag has no closing tag to lower the depth again, so it must not raise it.
        if (!selfClosing) depth++;
        // p is past the opening bracket in each case, so the scan moves forward even on a
        // malformed tag.
        i = p;
    }
    return out;
}

int cmdCheck(int argc, char** argv) {
    if (wantsHelp(argc, argv)) return usage(kCheckHelp), EXIT_OK;
    if (argc != 1) return fprintf(stderr, "tessara check needs one setup document (see --help)\n"), EXIT_USAGE;
    std::string xml;
    if (!readFile(argv[0], &xml)) return fprintf(stderr, "cannot read %s\n", argv[0]), EXIT_SETUP;
    // No dispatcher runs here and the log is not sent to the host; a failed build is reported
    // through err alone.
    TSRManager* mgr = TSRManager_create(TSR_CFG_LOG_LEVEL(0));
    if (!mgr) return fprintf(stderr, "cannot create the manager\n"), EXIT_LIBRARY;
    TSRErr err;
    tsrErr_init(&err);
    int code = EXIT_OK;
    if (!mgr->buildFromXML(&err, xml.c_str())) {
        const char* text = tsrErr_getMessage(&err);
        fprintf(stderr, "%s: the setup document does not build (%d):\n%s\n", argv[0], err.faultCode,
                text ? text : "(no fault text)");
        code = EXIT_SETUP;
    } else {
        printf("%s builds:\n", argv[0]);
        for (const Element& e : outline(xml)) {
            if (e.name == "tsrSetup") continue;
            // The root tsrSetup is skipped, so its children at depth 1 get no indent and those at
            // depth 2 get two spaces. The test for 0 keeps the subtraction from going negative.
            std::string line(2 * (size_t)(e.depth > 0 ? e.depth - 1 : 0), ' ');
            line += e.name;
            // Attributes are printed in this order, whatever their order in the document, and
            // those not named here are left out.
            for (const char* key : {"driverID", "name", "lookup", "style", "sync", "objID", "patch", "fork"}) {
                auto it = e.attrs.find(key);
                if (it != e.attrs.end()) line += std::string(" ") + key + "=" + it->second;
            }
            printf("  %s\n", line.c_str());
        }
    }
    tsrErr_reset(&err);
    mgr->reset();
    TSRManager_destroy(mgr);
    return code;
}

// ---- scan ------------------------------------------------------------------------------------------

std::string endpointText(uint32_t ip, uint16_t port) {
    // The longest text has 15 characters of address, a colon and 5 of port, 21 in all plus the
    // terminator. The first part of the address sits in the top byte of ip.
    char b[32];
    snprintf(b, sizeof b, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
    return b;
}

// Names for the service tables of scan and the track lists of info. An unlisted type gives "?",
// and the callers print the number beside it, so nothing is lost.
const char* serviceTypeName(uint8_t type) {
    switch (type) {
        case 0x00: return "void";
        case 0x04: return "UART";
        case 0x05: return "DMX512";
        case 0x08: return "MIDI";
        case 0x80: return "laser";
        case 0x84: return "audio";
        default: return "?";
    }
}

void printServiceLine(uint8_t id, uint8_t serviceType, const uint8_t* name) {
    // The name field is 20 bytes wide and a full one has no terminator, so the length is bounded
    // by strnlen. Callers must make sure that all 20 bytes are there.
    std::string text(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 20));
    char type[16];
    snprintf(type, sizeof type, "0x%02X %s", serviceType, serviceTypeName(serviceType));
    printf("  %-4u %-14s %s\n", id, type, text.c_str());
}

// The service map of a push module over TCP: a 12-byte header (total size,
// content ID 0x2209, header size, flags, entry size, entry count, 4 more
// bytes), then the entries (service ID, type, 2 bytes, a 20-byte name).
int scanTcp(uint32_t ip, uint16_t port, unsigned timeoutMS) {
    FwdTcp tcp;
    if (!tcp.connect(ip, port, timeoutMS))
        return fprintf(stderr, "no connection to %s\n", endpointText(ip, port).c_str()), EXIT_NO_ANSWER;
    Bytes request(4);
    // The request is just its own header: the total size of 4 and then the content ID, both
    // big-endian.
    putBE16(request.data(), 4);
    putBE16(request.data() + 2, 0x2208);
    if (!tcp.send(request)) return fprintf(stderr, "%s closed the connection\n", endpointText(ip, port).c_str()), EXIT_NO_ANSWER;
    Bytes map;
    // Bounds the whole wait, so a module that keeps sending other messages cannot hold the loop
    // for good.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (std::chrono::steady_clock::now() < deadline) {
        map = tcp.receive(timeoutMS);
        // An empty result ends the wait as well. The test for 12 bytes is what allows the entry
        // size and count to be read from bytes 6 and 7 below.
        if (map.empty() || (map.size() >= 12 && getBE16(map.data() + 2) == 0x2209)) break;
        map.clear();  // the module's own request for a service list
    }
    if (map.empty()) return fprintf(stderr, "no service map from %s\n", endpointText(ip, port).c_str()), EXIT_NO_ANSWER;
    unsigned entrySize = map[6], services = map[7];
    printf("server     %s (push module)\n", endpointText(ip, port).c_str());
    printf("services   %u\n", services);
    printf("  %-4s %-14s %s\n", "ID", "type", "name");
    size_t at = 12;
    // The count comes from the other side, so the received length has the last word: 76 bytes with
    // entries of 24 hold two whole ones after the header (12 to 60), even if the count says 5.
    // Entries under 24 bytes could not hold the 4 leading bytes and the name, so none are printed.
    for (unsigned i = 0; i < services && at + entrySize <= map.size() && entrySize >= 24; i++, at += entrySize)
        printServiceLine(map[at], map[at + 1], map.data() + at + 4);
    return EXIT_OK;
}

// Asks in two rounds over UDP, first who the server is and then what services it has, each with
// its own deadline. A missing answer to either gives EXIT_NO_ANSWER, though the server's details
// may already be printed by then. With --tcp the work goes to scanTcp instead.
int cmdScan(int argc, char** argv) {
    if (wantsHelp(argc, argv)) return usage(kScanHelp), EXIT_OK;
    std::string target;
    unsigned timeoutMS = 1000;
    bool tcp = false;
    for (int i = 0; i < argc; i++) {
        double d;
        // A missing or bad value makes this whole test fail, and --timeout is then reported by the
        // unknown option branch.
        if (!strcmp(argv[i], "--timeout") && i + 1 < argc && parseNumber(argv[i + 1], &d) && d >= 0) {
            timeoutMS = (unsigned)d;
            i++;
        } else if (!strcmp(argv[i], "--tcp")) {
            tcp = true;
        } else if (argv[i][0] == '-') {
            return fprintf(stderr, "unknown option %s (see tessara scan --help)\n", argv[i]), EXIT_USAGE;
        } else {
            target = argv[i];
        }
    }
    if (target.empty()) return fprintf(stderr, "tessara scan needs HOST[:PORT] (see --help)\n"), EXIT_USAGE;
    uint32_t ip;
    uint16_t port;
    std::string why;
    // Parsed after the loop because the default port depends on --tcp, which may follow the host
    // on the command line.
    if (!parseEndpoint(target, tcp ? 7844 : 7255, &ip, &port, &why)) return fprintf(stderr, "%s\n", why.c_str()), EXIT_USAGE;
    if (tcp) return scanTcp(ip, port, timeoutMS);
    Udp udp;
    udp.sendTo(ip, port, helloHeader(0x10, 0, 1));
    Bytes scan;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (std::chrono::steady_clock::now() < deadline) {
        scan = udp.receive(timeoutMS);
        // 44 bytes is what the code below reads: the host name starts at byte 24 and is 20 bytes
        // long. Other packets are dropped and the wait goes on.
        if (scan.size() >= 44 && scan[0] == 0x11) break;
        // Leaves scan empty when the time runs out, which is how the test after the loop knows
        // that no answer came.
        scan.clear();
    }
    if (scan.empty()) return fprintf(stderr, "no answer from %s\n", endpointText(ip, port).c_str()), EXIT_NO_ANSWER;
    // Byte 8 holds the length of the ID and the ID follows from byte 9. With 15 as the limit it
    // ends at byte 23, just before the host name. The bytes 01, 02 and ab print as "01-02-ab".
    unsigned idLength = scan[8] > 15 ? 15 : scan[8];
    std::string unit;
    for (unsigned i = 0; i < idLength; i++) {
        char b[4];
        snprintf(b, sizeof b, "%s%02x", i ? "-" : "", scan[9 + i]);
        unit += b;
    }
    std::string host(reinterpret_cast<const char*>(scan.data() + 24), strnlen(reinterpret_cast<const char*>(scan.data() + 24), 20));
    printf("server     %s\n", endpointText(ip, port).c_str());
    printf("unit ID    %s\n", unit.empty() ? "(none)" : unit.c_str());
    printf("host name  %s\n", host.c_str());
    // Bit 0x40 is tested first, so a status of 0x41 prints as offline although bit 0x01 is set
    // too.
    printf("status     0x%02X%s\n", scan[6], scan[6] & 0x40 ? " (offline)" : scan[6] & 0x01 ? " (online)" : "");

    udp.sendTo(ip, port, helloHeader(0x12, 0, 2));
    Bytes map;
    // A fresh deadline, so that a slow first answer does not eat into the time for the second.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (std::chrono::steady_clock::now() < deadline) {
        map = udp.receive(timeoutMS);
        if (map.size() >= 8 && map[0] == 0x13) break;
        map.clear();
    }
    if (map.empty()) return fprintf(stderr, "no service map from %s\n", endpointText(ip, port).c_str()), EXIT_NO_ANSWER;
    unsigned headerSize = map[4], entrySize = map[5], relays = map[6], services = map[7];
    printf("services   %u\n", services);
    printf("  %-4s %-14s %s\n", "ID", "type", "name");
    // Relay entries come before the services and have the same size, so they are skipped by count:
    // with a header size of 4, entries of 24 bytes and 2 relays the services start at 4 + 4 + 48 =
    // 56.
    size_t at = 4 + headerSize + (size_t)relays * entrySize;
    // As in scanTcp, the count is held to the entries that lie wholly within the received packet.
    for (unsigned i = 0; i < services && at + entrySize <= map.size() && entrySize >= 24; i++, at += entrySize) {
        printServiceLine(map[at], map[at + 1], map.data() + at + 4);
    }
    return EXIT_OK;
}

// ---- pattern -------------------------------------------------------------------------------------------

int cmdPattern(int argc, char** argv) {
    if (wantsHelp(argc, argv)) return usage(kPatternHelp), EXIT_OK;
    std::string target;
    double rate = 30000, seconds = 5, service = 1, channel = 0;
    for (int i = 0; i < argc; i++) {
        // All four options take a number, so one pointer picks the variable and the checks below
        // are shared by them.
        double* slot = !strcmp(argv[i], "--rate")      ? &rate
                       : !strcmp(argv[i], "--for")     ? &seconds
                       : !strcmp(argv[i], "--service") ? &service
                       : !strcmp(argv[i], "--channel") ? &channel
                                                       : nullptr;
        if (slot) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], slot) || *slot < 0)
                return fprintf(stderr, "%s needs a number\n", argv[i]), EXIT_USAGE;
            i++;
        } else if (argv[i][0] == '-') {
            return fprintf(stderr, "unknown option %s (see tessara pattern --help)\n", argv[i]), EXIT_USAGE;
        } else {
            target = argv[i];
        }
    }
    if (target.empty()) return fprintf(stderr, "tessara pattern needs HOST[:PORT] (see --help)\n"), EXIT_USAGE;
    // Checked together after the loop; the limits keep the later casts to 8 bits and the points
    // per message within range.
    if (service < 1 || service > 255 || channel > 63 || rate < 100 || rate > 2000000)
        return fprintf(stderr, "--service 1-255, --channel 0-63, --rate 100-2000000\n"), EXIT_USAGE;
    uint32_t ip;
    uint16_t port;
    std::string why;
    if (!parseEndpoint(target, 7255, &ip, &port, &why)) return fprintf(stderr, "%s\n", why.c_str()), EXIT_USAGE;

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    Udp udp;
    const unsigned periodUS = 10000;
    // At 30000 points per second a 10 ms message holds 300. The fraction is dropped, so a rate of
    // 1250 gives 12 points and in fact 1200 per second.
    unsigned perMessage = (unsigned)(rate * periodUS / 1e6);
    if (perMessage < 1) perMessage = 1;
    // At the 7 bytes of a sample (two of 16 bits, three of 8) 9000 points take 63000 bytes. This
    // caps the rate at 900000 points per second, whatever was asked for.
    if (perMessage > 9000) perMessage = 9000;  // keeps each datagram under 64 KiB
    uint16_t sequence = 0;
    uint64_t sent = 0, points = 0;
    double phase = 0;
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    uint32_t timestamp = 0;
    for (unsigned n = 0; !g_stop.load(); n++) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) break;
        std::vector<LaserPoint> pts(perMessage);
        // phase carries on from message to message, so the circle has no jump at the joints. A
        // turn is 600 points: at the default rate each message draws half a circle.
        for (unsigned i = 0; i < perMessage; i++, phase += 2 * M_PI / 600) {
            // Measured in turns, so the colour goes round once per circle. The offsets 2.1 and 4.2
            // are about a third and two thirds of a turn in radians, which spreads the three
            // colours evenly.
            double hue = phase / (2 * M_PI);
            pts[i].x = (int16_t)(20000 * cos(phase));
            pts[i].y = (int16_t)(20000 * sin(phase));
            // The sum stays between 0 and 254, so the cast to 8 bits cannot wrap.
            pts[i].r = (uint8_t)(127 + 127 * sin(2 * M_PI * hue));
            pts[i].g = (uint8_t)(127 + 127 * sin(2 * M_PI * hue + 2.1));
            pts[i].b = (uint8_t)(127 + 127 * sin(2 * M_PI * hue + 4.2));
        }
        // Message 0 is included, so the receiver learns the routing and the sample layout at the
        // start; the repeats let one that joins late or lost the first packet pick up the stream.
        bool config = n % 100 == 0;  // the routing configuration about once a second
        Bytes packet = helloHeader(0x40, 0, sequence++);
        Bytes msg = laserMessage((uint8_t)channel, timestamp, config, (uint8_t)service, pts, periodUS);
        packet.insert(packet.end(), msg.begin(), msg.end());
        // Counts what was handed over for sending. After a failed send the sequence number and the
        // timestamp still move on, so the stream keeps its time.
        if (udp.sendTo(ip, port, packet)) sent++, points += perMessage;
        // Counts microseconds in 32 bits and wraps to 0 after about 71 minutes; unsigned
        // arithmetic makes that well defined.
        timestamp += periodUS;
        next += std::chrono::microseconds(periodUS);
        // Sleeps to a fixed point in time instead of for a fixed length, so the time spent on
        // building and sending does not add up to drift. After a delay the loop catches up without
        // sleeping.
        std::this_thread::sleep_until(next);
    }
    // Close the channel, then the link.
    Bytes close = helloHeader(0x40, 0, sequence++);
    // Reached after a signal as well as after the time limit, since the handler only sets a flag;
    // the receiver is told of the end in both cases.
    Bytes msg = laserMessage((uint8_t)channel, timestamp, true, (uint8_t)service, {}, 0, true);
    close.insert(close.end(), msg.begin(), msg.end());
    udp.sendTo(ip, port, close);
    udp.sendTo(ip, port, helloHeader(0x44, 0, sequence));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("sent %llu packets, %llu points in %.2f s (%.0f points/s) to %s, service %u, channel %u\n",
           (unsigned long long)sent, (unsigned long long)points, secs, secs > 0 ? points / secs : 0.0,
           endpointText(ip, port).c_str(), (unsigned)service, (unsigned)channel);
    return EXIT_OK;
}

// ---- listen ---------------------------------------------------------------------------------------------

int cmdListen(int argc, char** argv) {
    if (wantsHelp(argc, argv)) return usage(kListenHelp), EXIT_OK;
    std::string target;
    double seconds = 5;
    bool json = false;
    for (int i = 0; i < argc; i++) {
        if (!strcmp(argv[i], "--for")) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], &seconds) || seconds < 0)
                return fprintf(stderr, "--for needs seconds\n"), EXIT_USAGE;
            i++;
        } else if (!strcmp(argv[i], "--json")) {
            json = true;
        } else if (argv[i][0] == '-') {
            return fprintf(stderr, "unknown option %s (see tessara listen --help)\n", argv[i]), EXIT_USAGE;
        } else {
            target = argv[i];
        }
    }
    if (target.empty()) return fprintf(stderr, "tessara listen needs a port (see --help)\n"), EXIT_USAGE;
    // A bare port means the loopback address, so packets from other machines are received only
    // when a host is given.
    if (target.find(':') == std::string::npos) target = "127.0.0.1:" + target;
    uint32_t ip;
    uint16_t port;
    std::string why;
    if (!parseEndpoint(target, 7255, &ip, &port, &why)) return fprintf(stderr, "%s\n", why.c_str()), EXIT_USAGE;
    Udp udp;
    if (!udp.bind(ip, port)) return fprintf(stderr, "cannot bind %s\n", target.c_str()), EXIT_USAGE;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    uint64_t packets = 0, messages = 0, points = 0, closes = 0, gaps = 0;
    std::set<unsigned> channels;
    // The last sample size per channel. laserSamplesIn takes and returns it through a pointer, so
    // a message can be counted with the size that an earlier one on its channel left behind.
    std::map<unsigned, unsigned> sampleSize;
    bool seqSeen = false;
    uint16_t expected = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first, last;
    while (!g_stop.load()) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= seconds) break;
        // The short wait makes the loop look at the stop flag and the time limit even when no
        // packets come.
        Bytes p = udp.receive(50);
        // Every packet needs the 4-byte header, whose last two bytes are the sequence number read
        // below.
        if (p.size() < 4) continue;
        uint8_t cmd = p[0];
        // 0x40 and 0x41 carry data and 0x44 and 0x45 are closes; other commands are left out of
        // all counts, including packets.
        if (cmd != 0x40 && cmd != 0x41 && cmd != 0x44 && cmd != 0x45) continue;
        auto now = std::chrono::steady_clock::now();
        if (!packets) first = now;
        last = now;
        packets++;
        uint16_t seq = getBE16(p.data() + 2);
        // Counts breaks, not lost packets: if 5 is expected and 9 arrives, that is one gap. A
        // repeated packet counts as one too. Close packets are not compared.
        if (seqSeen && seq != expected && cmd != 0x44 && cmd != 0x45) gaps++;
        // Follows the packet just seen, so one break is not counted again on the next packet. The
        // cast makes 65535 be followed by 0.
        if (cmd == 0x40 || cmd == 0x41) expected = (uint16_t)(seq + 1), seqSeen = true;
        if (cmd == 0x44 || cmd == 0x45) closes++;
        // Below 12 bytes there is no room for an 8-byte message after the header. The packet
        // itself and a close have been counted by now.
        if (p.size() < 12) continue;
        const uint8_t* m = p.data() + 4;
        size_t len = p.size() - 4;
        uint16_t contentID = getBE16(m + 2);
        // The top bit marks a channel message, and the channel is in bits 8 to 13: 0x8500 is
        // channel 5.
        if (!(contentID & 0x8000)) continue;
        messages++;
        unsigned ch = (contentID >> 8) & 0x3F;
        channels.insert(ch);
        unsigned size = sampleSize[ch];
        points += laserSamplesIn(m, len, &size);
        sampleSize[ch] = size;
    }
    // The rate covers the time from the first to the last packet, so silence before and after does
    // not lower it. A single packet has no span and is reported with a rate of 0.
    double span = packets > 1 ? std::chrono::duration<double>(last - first).count() : 0;
    std::string list;
    for (unsigned c : channels) list += (list.empty() ? "" : ",") + std::to_string(c);
    if (json)
        printf("{\"packets\":%llu,\"channelMessages\":%llu,\"channels\":[%s],\"points\":%llu,\"pointsPerSecond\":%.0f,"
               "\"closePackets\":%llu,\"sequenceGaps\":%llu}\n",
               (unsigned long long)packets, (unsigned long long)messages, list.c_str(), (unsigned long long)points,
               span > 0 ? points / span : 0.0, (unsigned long long)closes, (unsigned long long)gaps);
    else
        printf("received %llu packets: %llu channel messages on channels [%s], %llu points (%.0f points/s), "
               "%llu close packets, %llu sequence gaps\n",
               (unsigned long long)packets, (unsigned long long)messages, list.c_str(), (unsigned long long)points,
               span > 0 ? points / span : 0.0, (unsigned long long)closes, (unsigned long long)gaps);
    return EXIT_OK;
}

// ---- info ------------------------------------------------------------------------------------------

class StdioAccess : public idnfile::FileAccess {
public:
    // Borrows the file: there is no destructor that closes it, so whoever opened it does, after
    // the reads are over.
    explicit StdioAccess(FILE* f) : f_(f) {}
    // Seeks before each read, so the codec may ask for positions in any order. A short read is a
    // failure, so on true the whole buffer is filled.
    bool read(int64_t fp, void* bytes, size_t n, idnfile::ErrorText* err) override {
        if (fp < 0 || fileSeek(f_, fp, SEEK_SET) != 0) return err->set("fseek(%lld) failed", (long long)fp);
        if (fread(bytes, 1, n, f_) != n) return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
        return true;
    }

private:
    FILE* f_;
};

// What inspect gathers about one anchor. An anchor without a movie keeps both counts at 0.
struct AnchorInfo {
    idnfile::AnchorRecord record;
    std::vector<idnfile::TrackEntry> tracks;
    uint64_t messages = 0;
    size_t locators = 0;
};

// The reader's verdict: the file opened by a "FileReader" feed. Empty when
// it opens; else the fault text (code in *code).
std::string readerVerdict(const std::string& path, int* code, const char* style = "IDN") {
    // The path ends up inside a single-quoted attribute, where an apostrophe would end the value
    // early and a bare ampersand or angle bracket would break the XML.
    std::string escaped;
    for (char c : path) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '\'') escaped += "&apos;";
        else if (c == '"') escaped += "&quot;";
        else escaped += c;
    }
    // The smallest setup that opens the file: one driver with one feed, whose style picks the
    // format. Building it is the whole test; the transport is not started.
    std::string xml = "<tsrSetup><sourceDriver driverID='FileReader' name='info'><feed name='file' style='" +
                      std::string(style) + "' setup='path: " + escaped + "'/></sourceDriver></tsrSetup>";
    TSRManager* mgr = TSRManager_create(TSR_CFG_LOG_LEVEL(0));
    if (!mgr) return *code = -1, "cannot create the manager";
    TSRErr err;
    tsrErr_init(&err);
    std::string fault;
    if (!mgr->buildFromXML(&err, xml.c_str())) {
        const char* text = tsrErr_getMessage(&err);
        // Copied into fault before tsrErr_reset, after which the library's text must not be used.
        fault = text ? text : "(no fault text)";
        *code = err.faultCode;
    }
    tsrErr_reset(&err);
    mgr->reset();
    TSRManager_destroy(mgr);
    return fault;
}

// Walks the file with the codec. false with the cause in err.
bool inspect(FILE* f, idnfile::FileHeader* header, std::vector<AnchorInfo>* anchors, idnfile::ErrorText* err) {
    StdioAccess file(f);
    if (fileSeek(f, 0, SEEK_END) != 0) return err->set("cannot seek");
    int64_t length = fileTell(f);
    uint8_t head[idnfile::FILE_HEADER_SIZE] = {};
    // A file shorter than the header is read as far as it goes and the rest of head stays zero;
    // readFileHeader also gets the true length to judge by.
    size_t n = length < (int64_t)sizeof head ? (size_t)length : sizeof head;
    if (!file.read(0, head, n, err) || !idnfile::readFileHeader(head, length, header, err)) return false;
    // The anchors form a chain through nextFP, and 0 ends it. A file whose first position is 0 has
    // no anchors and still succeeds.
    for (int64_t fp = header->firstAnchorFP; fp != 0;) {
        AnchorInfo a;
        idnfile::ErrorText warning;
        idnfile::MovieInfo movie;
        if (!idnfile::loadAnchor(file, fp, &a.record, err)) return false;
        for (unsigned i = 0; i < a.record.trackCount; i++) {
            idnfile::TrackEntry t;
            if (!idnfile::loadTrack(file, fp, i, &t, err)) return false;
            // Slots with service ID 0 are passed over, so the list may be shorter than trackCount.
            if (t.serviceID) a.tracks.push_back(t);
        }
        if (!idnfile::loadMovie(file, a.record, &movie, err, &warning)) return false;
        if (movie.present) {
            // The table is loaded to find out whether it can be read, then dropped; only its
            // length is kept.
            std::vector<int64_t> table(movie.locatorCount);
            if (movie.locatorCount && !idnfile::loadLocatorTable(file, a.record, movie, table.data(), err)) return false;
            a.locators = movie.locatorCount;
            // Hops from message to message, reading just the 4-byte header of each and using its
            // size to find the next. The end is inclusive, so a message that starts exactly at
            // movieLastFP is counted.
            for (int64_t at = movie.firstChannelFP; at <= a.record.movieLastFP;) {
                uint8_t b[4];
                if (!file.read(at, b, sizeof b, err)) return false;
                idnfile::MessageHeader h = idnfile::readMessageHeader(b);
                // A size below the header's own is an error; a size of 0 would keep the walk at
                // the same place for ever.
                if (h.totalSize < idnfile::MESSAGE_HEADER_SIZE)
                    return err->set("Invalid message size, messageFP=%lld, size=%u", (long long)at, h.totalSize);
                if (h.isChannelMessage()) a.messages++;
                at += h.totalSize;
            }
        }
        fp = a.record.nextFP;
        // Added once it is complete. After a failure the list may hold earlier anchors, which
        // cmdInfo does not print because it reports the fault instead.
        anchors->push_back(a);
    }
    return true;
}

// Splits the milliseconds into whole seconds for the calendar and a rest for the fraction: 1500 is
// second 1 with ".500". The struct counts years from 1900 and months from 0, hence the two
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

// What the reader makes of a WAV file: the feed's verdict, then the codec's
// view and the encoder table.
int infoWAV(const char* path, bool json) {
    int code = 0;
    // The library's feed has the first word; the codec below runs only on a file that the feed
    // opens, to get the figures to print.
    std::string fault = readerVerdict(path, &code, "WAV");
    wavfile::Image image{};
    if (fault.empty()) {
        FILE* f = fileOpen(path, "rb");
        // Only the start of the file is parsed, so a long recording is not read into memory. If
        // the file cannot be opened, n is 0 and the parser gets an empty stream.
        std::vector<uint8_t> head(65536);
        size_t n = f ? fread(head.data(), 1, head.size(), f) : 0;
        int64_t length = 0;
        if (f && fileSeek(f, 0, SEEK_END) == 0) length = fileTell(f);
        if (f) fclose(f);
        wavfile::MemoryStream stream(head.data(), n);
        wavfile::ErrorText err;
        if (!wavfile::parse(stream, path, &image, &err)) {
            fault = err.text, code = -56;
        } else if ((int64_t)image.dataSize > length - image.dataFP) {
            // The header promises more data than the file has, so the size is cut to whole frames:
            // 1050 bytes with data from 44 leave 1006, and with 4 bytes per frame 1004 are used.
            uint32_t held = (uint32_t)(length - image.dataFP);
            image.dataSize = held - held % image.blockAlign;  // the reader plays what is there
        }
    }
    if (!fault.empty()) {
        if (json)
            printf("{\"file\":\"%s\",\"valid\":false,\"code\":%d,\"fault\":\"%s\"}\n", jsonEscape(path).c_str(), code,
                   jsonEscape(fault).c_str());
        else
            fprintf(stderr, "%s: not a WAV file the reader plays (%d):\n%s\n", path, code, fault.c_str());
        return EXIT_INVALID;
    }
    uint32_t frames = wavfile::frameCount(image);
    uint64_t ms = wavfile::durationMS(image);
    // Rounds up, so a last message that is partly filled counts: 96000 frames at 192 each give
    // 500, and 96001 give 501.
    uint32_t messages = (frames + wavenc::FRAMES_PER_MESSAGE - 1) / wavenc::FRAMES_PER_MESSAGE;
    const char* format = image.format.formatTag == wavfile::FORMAT_EXTENSIBLE ? "extensible" : "PCM";
    size_t rowCount = 0;
    const wavenc::Row* rows = wavenc::rows(&rowCount);
    // The kind is tested before the service mode, so an effect encoder is called effects whatever
    // its mode.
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
            // The first lookup asks whether the file's channel count will do. This one uses the
            // row's own count, so that e describes the row even if the file does not fit it.
            wavenc::lookup(rows[i].profile, rows[i].mapping, rows[i].channels, &e);
            out += std::string(i ? "," : "") + "{\"profile\":\"" + rows[i].profile + "\",\"mapping\":\"" +
                   rows[i].mapping + "\",\"plays\":" + (plays ? "true" : "false") + ",\"content\":\"" + content(e) +
                   "\"}";
        }
        printf("%s]}\n", out.c_str());
        return EXIT_OK;
    }
    printf("file       %s\n", path);
    printf("format     %s, %u-bit, %u Hz\n", format, (unsigned)image.format.bitsPerSample, image.samplesPerSec);
    printf("channels   %u\n", (unsigned)image.channels);
    printf("frames     %u\n", frames);
    // 125250 ms prints as 2:05.250.
    printf("duration   %u:%02u.%03u\n", (unsigned)(ms / 60000), (unsigned)(ms / 1000 % 60), (unsigned)(ms % 1000));
    printf("messages   %u (192 frames, 4 ms each)\n", messages);
    for (size_t i = 0; i < rowCount; i++) {
        wavenc::Encoder e;
        bool plays = wavenc::lookup(rows[i].profile, rows[i].mapping, image.channels, &e);
        wavenc::lookup(rows[i].profile, rows[i].mapping, rows[i].channels, &e);
        // The slash is added only when the row has a mapping, so a profile without one is printed
        // by its bare name.
        std::string name = std::string(rows[i].profile) + (rows[i].mapping[0] ? "/" : "") + rows[i].mapping;
        if (plays)
            printf("profile    %-24s plays %s\n", name.c_str(), content(e));
        else
            printf("profile    %-24s muted (needs %s%u channels)\n", name.c_str(), rows[i].exact ? "exactly " : "at least ",
                   rows[i].channels);
    }
    return EXIT_OK;
}

// Looks at the file's first bytes and sends RIFF files to infoWAV. Other files must first open in
// the library's reader and are then walked by inspect for the details; either step can end in a
// fault and EXIT_INVALID. The results are printed as text or as one JSON object.
int cmdInfo(int argc, char** argv) {
    if (wantsHelp(argc, argv)) return usage(kInfoHelp), EXIT_OK;
    bool json = false;
    const char* path = nullptr;
    for (int i = 0; i < argc; i++) {
        if (!strcmp(argv[i], "--json")) json = true;
        else if (argv[i][0] == '-' || path) return fprintf(stderr, "tessara info: bad argument %s (see --help)\n", argv[i]), EXIT_USAGE;
        else path = argv[i];
    }
    if (!path) return fprintf(stderr, "tessara info needs one file (see --help)\n"), EXIT_USAGE;
    {
        char tag[4] = {};
        FILE* f = fileOpen(path, "rb");
        // A file that is missing or shorter than 4 bytes counts as not RIFF, so the reader on the
        // path below gets to report what is wrong with it.
        bool riff = f && fread(tag, 1, 4, f) == 4 && memcmp(tag, "RIFF", 4) == 0;
        if (f) fclose(f);
        if (riff) return infoWAV(path, json);
    }

    int code = 0;
    std::string fault = readerVerdict(path, &code);
    idnfile::FileHeader header{};
    std::vector<AnchorInfo> anchors;
    idnfile::ErrorText err;
    if (fault.empty()) {
        FILE* f = fileOpen(path, "rb");
        // The comma puts both assignments under the condition, so code changes only together with
        // fault. A null f skips inspect.
        if (!f || !inspect(f, &header, &anchors, &err)) fault = f ? err.text : "cannot open the file", code = -12;
        if (f) fclose(f);
    }
    if (!fault.empty()) {
        if (json)
            printf("{\"file\":\"%s\",\"valid\":false,\"code\":%d,\"fault\":\"%s\"}\n", jsonEscape(path).c_str(), code,
                   jsonEscape(fault).c_str());
        else
            fprintf(stderr, "%s: not a valid IDN stream file (%d):\n%s\n", path, code, fault.c_str());
        return EXIT_INVALID;
    }

    uint64_t messages = 0;
    uint32_t duration = 0;
    for (const AnchorInfo& a : anchors) {
        // Messages add up over the anchors, but the duration is that of the longest: anchors of
        // 1000 and 2500 ms give 2500. A movieFirstFP of 0 means no movie, and its duration is
        // ignored.
        messages += a.messages;
        if (a.record.movieFirstFP && a.record.durationMS > duration) duration = a.record.durationMS;
    }
    if (json) {
        // Put together by hand, so text that comes from the file or the command line has to pass
        // through jsonEscape; numbers and the fixed type names do not need it.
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
            // Reports 0 for an anchor without a movie, by the same rule as the total above.
            out += "],\"messages\":" + std::to_string(a.messages) + ",\"durationMS\":" +
                   std::to_string(a.record.movieFirstFP ? a.record.durationMS : 0) + ",\"locators\":" +
                   std::to_string(a.locators) + "}";
        }
        out += "],\"messages\":" + std::to_string(messages) + ",\"durationMS\":" + std::to_string(duration) + "}";
        printf("%s\n", out.c_str());
        return EXIT_OK;
    }
    printf("file       %s\n", path);
    printf("title      %s\n", header.title);
    printf("created    %s\n", isoTime(header.creationMS).c_str());
    printf("anchors    %zu\n", anchors.size());
    printf("messages   %llu\n", (unsigned long long)messages);
    // The padding matters: 1005 ms has to print as 1.005, not 1.5.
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
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // The same help is printed in both cases, but a call without a command is a usage error and
    // exits with 1, while asking for help exits with 0.
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "help")) {
        usage(kMainHelp);
        return argc < 2 ? EXIT_USAGE : EXIT_OK;
    }
    std::string cmd = argv[1];
    // The commands get only what follows their name, so index 0 is their first argument.
    int n = argc - 2;
    char** rest = argv + 2;
    if (cmd == "run") return cmdRun(n, rest);
    if (cmd == "check") return cmdCheck(n, rest);
    if (cmd == "scan") return cmdScan(n, rest);
    if (cmd == "pattern") return cmdPattern(n, rest);
    if (cmd == "listen") return cmdListen(n, rest);
    if (cmd == "info") return cmdInfo(n, rest);
#ifdef TSR_HAVE_VIEW
    // Unlike the commands above, these two get their own name as argument 0.
    if (cmd == "view") return cmdView(argc - 1, argv + 1);
    if (cmd == "render") return cmdRender(argc - 1, argv + 1);
#endif
    fprintf(stderr, "unknown command '%s' (see tessara --help)\n", cmd.c_str());
    return EXIT_USAGE;
}
