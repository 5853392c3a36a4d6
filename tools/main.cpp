// tessara: a ready host for libtessara and a few IDN network tools. One
// table of commands; each command lives in its own tools/cmd_NAME.cpp and
// reads the library through its public header (tessara.h) only.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "session.h"
#include "tessara.h"

namespace {

// One row per command. It stays a plain aggregate of pointers to functions and string literals, so
// the rows need no construction or cleanup. The braces in the table fill the fields by position,
// which makes the order name, run, summary, help part of every row.
struct Command {
    const char* name;
    // Gets the command line without the program name: argv[0] is the command's own name and its
    // first argument is argv[1], so argc is at least 1. What it returns becomes the exit status of
    // the process.
    int (*run)(int argc, char** argv);
    // Goes behind the name in the command list and in the NAME section of the command's help. Both
    // formats add the line break themselves, so the text has none.
    const char* summary;  // one line for tessara --help
    // Begins at SYNOPSIS, because main prints the NAME section from name and summary. It is passed
    // as an argument to printf and not as the format, so a percent sign in it needs no doubling.
    // Each text ends in one newline and main adds another, which gives the blank line before the
    // exit codes.
    const char* help;     // tessara NAME --help
};

// The order here is the order of the list in the main help, and a new command needs a row and its
// function but no change in main. Neighbouring literals are joined by the compiler, so the comma
// behind a summary matters: without it the summary would swallow the help text and leave help
// null. The first row with a matching name wins, so names have to be unique. The rows for view and
// render exist only with TSR_HAVE_VIEW; otherwise the two names are unknown commands.
const Command kCommands[] = {
    {"run", cmdRun, "build a setup document into a graph and run it",
     "SYNOPSIS\n"
     "  tessara run SETUP.xml [--play | --preload | --pause] [--seek MS] [--for SECONDS]\n"
     "                        [--until-end] [--stats] [-v | -vv | --log-level N] [--json]\n\n"
     "DESCRIPTION\n"
     "  Builds the graph, sets the transport (idle unless --play, --preload or --pause is given;\n"
     "  --seek positions it first) and prints every notification as it comes: log lines with\n"
     "  their level, and texts posted to host receivers (alerts, statistics). With --json each\n"
     "  notification is one JSON object per line, and nothing else is written to standard output:\n"
     "    {\"type\":\"log\",\"level\":\"warning\",\"text\":\"...\"}\n"
     "    {\"type\":\"notification\",\"receiver\":32769,\"sender\":12,\"text\":\"...\"}\n"
     "  The run ends after --for SECONDS, on the command quit, or on SIGINT/SIGTERM; the graph\n"
     "  is torn down cleanly.\n\n"
     "COMMANDS (one per line on standard input)\n"
     "  play | pause | preload | idle   change the transport state\n"
     "  seek MS                         move the transport to MS milliseconds\n"
     "  post RLA JSON                   send JSON-RPC text to receiver RLA (object ID, or 32768+)\n"
     "  call RLA JSON                   the same, printing the object's reply, or ok\n"
     "  quit                            tear down and exit\n"
     "  A refused call prints the object's fault text; read from a pipe, a failing line is named\n"
     "  by its number and ends the run with status 1.\n\n"
     "OPTIONS\n"
     "  -v              info lines too (the profile lines once a second among them)\n"
     "  -vv             debug lines too\n"
     "  --log-level N   0-255: fatal from 18, error 20, warning 22 (the default), info 24, debug 26\n"
     "  --json          notifications as JSON lines\n"
     "  --until-end     the run ends when every file feed has reached the end of its file (from\n"
     "                  the feeds' statistics: each needs rla-stats: s#N in its setup)\n"
     "  --stats         a table refreshed each second (with --json a line {\"type\":\"stats\",\n"
     "                  \"rows\":[...]} each second): one row per stream of a queued sink\n"
     "                  (terminal, channel: messages/s, bytes/s, late and dropped messages,\n"
     "                  queue depth, lateness median and worst; the command adds\n"
     "                  rla-stats: s#16368 to every queued sink module without rla-stats),\n"
     "                  per file feed (state, position) and per sink thread (its terminal;\n"
     "                  lateness min and worst, wake overshoot and drain time, microseconds\n"
     "                  over the last second)\n"},
    {"check", cmdCheck, "build a setup document, print the graph, tear it down",
     "SYNOPSIS\n"
     "  tessara check SETUP.xml\n\n"
     "DESCRIPTION\n"
     "  Builds the document into a graph for real, so that every driver checks its settings:\n"
     "  while it runs, its ports are bound and its files opened. It prints the graph as the\n"
     "  document declares it (drivers, objects, object IDs, patch lists) and tears it down\n"
     "  again. A document that fails to build prints the whole fault text.\n"},
    {"play", cmdPlay, "play show files (IDN stream, WAV, ILDA) to an IDN device",
     "SYNOPSIS\n"
     "  tessara play SHOW... --to HOST[:PORT] [--service N] [--seek MS] [--loop]\n"
     "               [--transform 'SETTINGS'] [--safety 'SETTINGS'] [--print-setup] [--json] [-v | -vv]\n"
     "  tessara play SHOW... --preview [--http [HOST:]PORT] [...]\n\n"
     "DESCRIPTION\n"
     "  Plays IDN stream files, WAV shows and ILDA show files to the device at HOST (port 7255\n"
     "  unless given) over IDN-RT and ends when the show ends (--loop starts it again). Each\n"
     "  file is recognised by its content: an IDN stream file plays the tracks of its first\n"
     "  anchor, each on the device service of its own serviceID; a WAV show of 2 channels plays\n"
     "  as audio, of 5 and more channels as laser (ZELT-head mapping; with 8 and more also its\n"
     "  audio); an ILDA show plays its frames at 30 000 points per second as one laser stream.\n"
     "  --preview     plays to a virtual projector inside the command instead of a device (the\n"
     "                one of tessara view) and prints the address of its page; --http gives the\n"
     "                page's address (default 127.0.0.1:8080; port 0 picks one)\n"
     "  --service N   the device service of the (first) laser stream; further laser streams\n"
     "                take N+1, ...\n"
     "  --seek MS     start MS milliseconds into the show\n"
     "  --transform SETTINGS  a \"transform\" filter on the laser streams; SETTINGS are the\n"
     "                parameters of its update call, e.g. '{\"scaling\":[0.5,0.5],\"rotation\":[90]}'\n"
     "  --safety SETTINGS     a \"safety\" filter on the laser streams, with SETTINGS as its\n"
     "                entity settings (docs/safety.md), after the transform\n"
     "  --print-setup prints the setup document it would run and exits (a start for your own)\n"
     "  On a terminal one status line shows position / duration; with --json a status line\n"
     "  per second ({\"type\":\"status\",\"positionS\":...,\"durationS\":...}) and an end line.\n"},
    {"record", cmdRecord, "record what IDN-RT controllers send into a file",
     "SYNOPSIS\n"
     "  tessara record OUT.idn|OUT.wav [--port N] [--service N] [--for SECONDS] [--title T]\n"
     "                 [--print-setup] [--json] [-v | -vv]\n\n"
     "DESCRIPTION\n"
     "  Runs an IDN-RT server on UDP port N (default 7255, all addresses) and records the\n"
     "  channel routed to service N (default 1) into an IDN stream file (laser, with --title\n"
     "  as its title) or a WAV file (audio, 48 kHz 16-bit stereo). A status line shows the\n"
     "  seconds and bytes written; with --json one status line per second. --for ends it\n"
     "  after SECONDS; Ctrl-C (SIGINT) or SIGTERM ends it cleanly, the file closed and valid.\n"
     "  A port that cannot be bound fails the build with the system's text.\n"},
    {"scan", cmdScan, "ask an IDN server (or a push module) for its services",
     "SYNOPSIS\n"
     "  tessara scan HOST[:PORT] [--timeout MS] [--tcp]\n\n"
     "DESCRIPTION\n"
     "  Sends an IDN-Hello scan request and a service map request to HOST (port 7255 unless\n"
     "  given) and prints the unit ID, host name, status and the service table.\n"
     "  --tcp asks a push module (TCP forwarding, port 7844 unless given) for its service map\n"
     "  instead and prints the service table.\n"
     "  --timeout MS bounds the wait for each answer (default 1000).\n"},
    {"pattern", cmdPattern, "stream a laser test pattern over IDN-RT",
     "SYNOPSIS\n"
     "  tessara pattern HOST[:PORT] [--service ID] [--rate POINTS_PER_S] [--for SECONDS] [--channel N]\n"
     "                  [--radius R]\n\n"
     "DESCRIPTION\n"
     "  Streams a coloured circle as a controller would: IDN-RT realtime packets, one channel\n"
     "  message every 10 ms, with standard IDN-Stream laser sample descriptors (X and Y at\n"
     "  16 bits, red 638 nm, green 532 nm, blue 460 nm at 8 bits). The channel is routed to\n"
     "  service ID (default 1) and closed at the end.\n"
     "  --rate   points per second (default 30000)   --for   seconds (default 5)\n"
     "  --channel  channel ID 0-63 (default 0)\n"
     "  --radius   of the circle, 0-1 of full scale (default 0.61); 0 gives a static dot\n"},
    {"listen", cmdListen, "play an IDN device: receive IDN-RT and report",
     "SYNOPSIS\n"
     "  tessara listen [HOST:]PORT [--for SECONDS] [--json]\n\n"
     "DESCRIPTION\n"
     "  Binds a UDP socket (127.0.0.1 unless HOST is given), receives IDN-RT packets for\n"
     "  --for SECONDS (default 5; 0 listens until interrupted), then prints packets, channel\n"
     "  messages, the channels seen, laser points, and points per second measured over the span\n"
     "  of the data received (first to last message with samples), and close packets.\n"
     "  --json prints one JSON object. A port that cannot be bound exits with status 3.\n"},
    {"info", cmdInfo, "what an IDN stream file or a WAV file holds",
     "SYNOPSIS\n"
     "  tessara info FILE [--json]\n\n"
     "DESCRIPTION\n"
     "  Recognises FILE by its content (an IDN stream file, a WAV file, an ILDA file) and opens\n"
     "  it with the library's \"FileReader\" driver, as playback would. For an IDN stream file it\n"
     "  prints the title, creation time (UTC), and for every anchor (stream) its tracks\n"
     "  (serviceID, service type, flags, name), channel messages, duration and locator entries;\n"
     "  then the totals. --json prints one JSON object:\n"
     "    {\"file\":\"...\",\"title\":\"...\",\"created\":\"2025-12-15T09:40:00.000Z\",\"anchors\":[{\"name\":\"...\",\n"
     "     \"tracks\":[{\"serviceID\":1,\"serviceType\":128,\"type\":\"laser\",\"flags\":0,\"name\":\"...\"}],\n"
     "     \"messages\":51,\"durationMS\":1000,\"locators\":2}],\"messages\":51,\"durationMS\":1000}\n"
     "  or, for a file that does not validate, {\"file\":\"...\",\"valid\":false,\"code\":-11,\"fault\":\"...\"}\n"
     "  (status 1). For a WAV file: its format (PCM or extensible), channels, frames, duration\n"
     "  and the 4 ms messages of 192 frames it gives, and for each profile and mapping of the\n"
     "  reader whether it plays the file; with --json:\n"
     "    {\"file\":\"...\",\"valid\":true,\"format\":\"extensible\",\"channels\":8,\"samplesPerSec\":48000,\n"
     "     \"frames\":96000,\"durationMS\":2000,\"messages\":500,\"profiles\":[{\"profile\":\"lasershow\",\n"
     "     \"mapping\":\"ZELT-head\",\"plays\":true,\"content\":\"laser\"}, ...]}\n"},
    {"convert", cmdConvert, "write an ILDA show file (.ild) as an IDN stream file (.idn)",
     "SYNOPSIS\n"
     "  tessara convert SHOW.ild SHOW.idn [--rate N] [--repeat N] [--title T]\n\n"
     "DESCRIPTION\n"
     "  Reads every frame of SHOW.ild (formats 0, 1, 2, 4, 5; all projectors, in file order) and\n"
     "  writes SHOW.idn (replaced when it exists) with one anchor \"ILDA\" and one laser track\n"
     "  (serviceID 1, \"laser\"): the channel messages and timestamps that the \"ILDA\" feed of the\n"
     "  \"FileReader\" driver sends for the same settings, and a locator table for seeking.\n"
     "  It runs as fast as the disk allows, not in show time.\n"
     "  --rate N     points per second, 1000-200000 (default 30000)\n"
     "  --repeat N   each frame shown N times in a row, 1-65535 (default 1)\n"
     "  --title T    the IDN file's title (up to 60 characters)\n"},
#ifdef TSR_HAVE_VIEW
    {"view", cmdView, "a virtual IDN projector: see the show without a laser",
     "SYNOPSIS\n"
     "  tessara view [HOST:]PORT [--http [HOST:]PORT] [--png DIR] [--every MS] [--size PIXELS]\n"
     "               [--name NAME] [--services N] [--blanked] [--for SECONDS]\n\n"
     "DESCRIPTION\n"
     "  Plays an IDN device on UDP PORT (127.0.0.1 unless HOST is given; 0 picks a free port):\n"
     "  answers IDN-Hello scans and service map requests with one laser service per channel\n"
     "  it offers (services 1 to N, named NAME), receives IDN-RT and decodes every laser channel\n"
     "  from its channel configuration (X and Y of 8 or 16 bits, colours by wavelength,\n"
     "  intensity, in any order, other fields skipped). The beam is drawn as lit segments\n"
     "  between successive lit samples, with the persistence of a real beam (what was drawn in\n"
     "  the last 1/30 s, fading); a frame of discrete graphics stands until the next one.\n"
     "  --http    serves the page at HOST:PORT (default 127.0.0.1:8080; 0 picks a port): one\n"
     "            square per channel, a toggle for the blanked moves, and per channel the points\n"
     "            and frames per second, messages, late and lost messages\n"
     "  --png     writes a PNG of every channel that received samples, every --every MS\n"
     "            (default 1000), named chN-MMMMMMMMM.png by the channel's stream time in ms\n"
     "  --size    pixels of a PNG square (default 512)   --blanked  PNGs show the blanked moves\n"
     "  --name    device and service name (default tessara-view)   --services  N (default 1)\n"
     "  --for     seconds to run (default: until SIGINT or SIGTERM)\n"
     "  Prints the addresses it serves on, then, at the end, a line per channel.\n"},
    {"render", cmdRender, "draw a show file as the virtual projector shows it",
     "SYNOPSIS\n"
     "  tessara render SHOW [--at SECONDS]... [--sheet COLUMNSxROWS] [--channel N] [--size PIXELS]\n"
     "                 [--blanked] -o OUT.png\n\n"
     "DESCRIPTION\n"
     "  Reads the first anchor (stream) of the IDN stream file SHOW and draws one laser channel\n"
     "  (--channel, default the first that carries samples) as `tessara view` would show it at\n"
     "  each time given by --at (seconds from the start of the show), side by side, or as a\n"
     "  contact sheet of COLUMNSxROWS pictures at times spread evenly over the show (default\n"
     "  4x3 when no --at is given). Each picture is a square of --size pixels (default 256)\n"
     "  with its time written under it in a strip of 20 pixels. --blanked draws the blanked\n"
     "  moves as faint dotted lines.\n"},
#endif
};

// Writes the whole text to standard output. The command list is made from kCommands, so it can't
// differ from what main accepts. The exit status is left to the caller, since the same text serves
// a request for help and a call without a command.
void printMainHelp() {
    printf("NAME\n  tessara - run IDN routing graphs, play and record shows, talk to IDN devices\n\n");
    printf("SYNOPSIS\n  tessara COMMAND [ARGUMENTS] [--help]\n  tessara --version\n\nCOMMANDS\n");
    // Pads the name to 9 columns so that the summaries line up: "run" gets six spaces of padding
    // and then the space of the format. The longest names now have 7 letters. One of more than 9
    // would not be cut, but would push its summary to the right.
    for (const Command& c : kCommands) printf("  %-9s %s\n", c.name, c.summary);
    // This literal is itself the printf format, unlike the help texts in the table, so a percent
    // sign added to it has to be written twice.
    printf("\n  The default IDN port is 7255. tessara COMMAND --help describes each command.\n\n"
           "ENVIRONMENT\n"
           "  TSR_MEMREPORT=1  the library's memory report at exit, on standard error, also when\n"
           "                   every block was freed (it is always written when a block is left)\n\n");
    // Written with fputs because the text needs no formatting: a percent sign in it stays as it
    // is, and no newline is added behind it. The help of a single command ends with the same
    // constant, so both describe the exit codes in the same words.
    fputs(cli::kExitCodesHelp, stdout);
}

// Looks for a request for help in a command's arguments, given in the shifted form that the
// command itself gets. Where the option stands does not matter: "run a.xml --help" prints the help
// and runs nothing. Only the whole words --help and -h count, so "--helpful" is left for the
// command to judge.
bool wantsHelp(int argc, char** argv) {
    // Starts at 1 because argv[0] is the command's name here. With a bare command name argc is 1,
    // the loop does not run and the answer is false.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return true;
    return false;
}

}  // namespace

// Chooses what to do from the first argument alone: main help, version, or a row of the table. The
// checks run in that order, so "help", "-h", "--help" and "--version" are taken before the table
// is searched, and a row with one of these names would never be reached. Every path returns the
// exit status of the process.
int main(int argc, char** argv) {
    // Stands first so that it precedes every return below, those that only print help or the
    // version included, and also the first call into the library.
    cli::configureMemoryReport();
    // Has to come before argv[1] is used: with argc 1 that entry is a null pointer, from which no
    // std::string may be built.
    if (argc < 2) {
        printMainHelp();
        // The text is the same as for --help, but the status says that the call was incomplete, so
        // a script that forgets the command can tell this from help it asked for.
        return cli::kExitUsage;
    }
    // Held as a std::string so that the == and != below compare the characters; between two char
    // pointers they would compare addresses.
    std::string name = argv[1];
    // The bare word "help" counts only here, as the first argument; behind a command name
    // wantsHelp takes just the two options. Further arguments are not looked at, so "help run"
    // prints the main help too.
    if (name == "--help" || name == "-h" || name == "help") {
        printMainHelp();
        return cli::kExitOK;
    }
    if (name == "--version") {
        // Both values come from calls into the library and not from constants in this program, so
        // they describe the library that is really linked or loaded.
        printf("tessara: library API version %d\n%s\n", tsrLibrary_getAPIVersion(), tsrLibrary_getBuild());
        return cli::kExitOK;
    }
    // A plain search from the top is enough for a table of this size. Both branches behind a match
    // return, so at most one command runs per process.
    for (const Command& c : kCommands) {
        // The name has to match in full and in case: "rec" or "Record" does not find record.
        if (name != c.name) continue;
        // Asked before the command runs, so help works without the arguments a command requires,
        // and no file is opened or port bound for it. The shift by one drops the program name: for
        // "tessara run a.xml --help" argc goes from 4 to 3, and argv[0] is then "run", argv[1]
        // "a.xml" and argv[2] "--help".
        if (wantsHelp(argc - 1, argv + 1)) {
            // Puts the page together from the row: the NAME section from name and summary, then
            // the help text from SYNOPSIS on.
            printf("NAME\n  tessara %s - %s\n\n%s\n", c.name, c.summary, c.help);
            fputs(cli::kExitCodesHelp, stdout);
            return cli::kExitOK;
        }
        // The command reads the rest of the line itself; main checks no options for it and passes
        // its status on unchanged.
        return c.run(argc - 1, argv + 1);
    }
    // Reached only when no row has this name. The text is handed over as a C string because it
    // fills a %s, and a std::string can't be passed there. The value returned is the exit status.
    return cli::usageError("", "unknown command '%s'", name.c_str());
}
