// The live table of run --stats: one row per stream of the graph, from the
// statistics the library makes: the queued sinks' "sinkStats" posts (one a
// second per terminal channel: messages, bytes, late and dropped messages,
// queue depth, lateness median and worst; asked for with "rla-stats" on
// the sink modules, which withSinkStats sets), the file feeds' statistics
// posts (position, state) and the sink threads' profiles, printed once a second
// ("sw4(9/17) sx4(0/2) sq4(5/2221) sd4(2/6)": wake overshoot, clock step,
// lateness and drain time of the sink thread with ident 04, in
// microseconds, min/max over the second), each thread named by its
// terminal's "Sink: Thread niceness" line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "cli.h"
#include "progress.h"

namespace cli {

class RunStats {
public:
    // A log line; true when it was a profile line (taken).
    bool takeLog(const std::string& text);
    // A notification; true when it was a "sinkStats" post (taken).
    bool takeSinkPost(const std::string& text);
    FeedProgress& feeds() { return feeds_; }
    // The rows as of now.
    Json rows() const;
    // The table as text, one row per line, with a header.
    std::string table() const;

private:
    struct Terminal {
        std::string object;  // "IDNRTClientTerminal<dac>"
        int latenessMinUS = 0, latenessMaxUS = 0;
        int wakeMaxUS = 0, drainMaxUS = 0;
        unsigned seconds = 0;  // profile lines seen
    };
    struct Stream {
        Json last;  // params of the latest post
        uint64_t late = 0, dropped = 0;  // since the run started
        std::chrono::steady_clock::time_point at;
    };
    mutable std::mutex lock_;
    std::map<std::string, Terminal> terminals_;  // by thread ident
    std::map<std::pair<std::string, int>, Stream> streams_;  // by (terminal, channel)
    FeedProgress feeds_;
};

// The document with "rla-stats: s#receiver" in the setup of every module
// of a queued sink driver (IDNClient, FileWriter, SysOutlet) that asks for
// no statistics yet; comments, processing instructions and CDATA are left
// as they are. false with the reason when the text does not read as XML.
bool withSinkStats(const std::string& xml, unsigned receiver, std::string* out, std::string* why);

}  // namespace cli
