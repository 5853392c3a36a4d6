// The live table of run --stats: one row per stream of the graph, from the
// statistics the library already makes: the file feeds' statistics posts
// (position, state) and the sink threads' profiles, printed once a second
// ("sw4(9/17) sx4(0/2) sq4(5/2221) sd4(2/6)": wake overshoot, clock step,
// lateness and drain time of the sink thread with ident 04, in
// microseconds, min/max over the second), each thread named by its
// terminal's "Sink: Thread niceness" line.
#pragma once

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
    mutable std::mutex lock_;
    std::map<std::string, Terminal> terminals_;  // by thread ident
    FeedProgress feeds_;
};

}  // namespace cli
