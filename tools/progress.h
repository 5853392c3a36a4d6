// The progress of file feeds, from the statistics they post to host
// receivers ("start", "fillup", "active", "leadout", "stop"): where each
// stands and whether every one has reached the end of its file.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace cli {

class FeedProgress {
public:
    struct Feed {
        std::string info;         // the last statistics word
        double positionS = 0;     // the stream position ("inputTime")
        double sourceS = -1;      // the reader's position ("sourceTime"), -1 when not given
        double clockS = 0;        // the stream clock ("headTime")
        unsigned posts = 0;
        bool ended = false;       // "leadout" seen since the last "start"
    };

    // Takes a post when it is a statistics post; false for any other text.
    // Dispatch thread.
    bool take(unsigned receiver, const std::string& text);
    // Every feed that started has reached the end of its file (and at
    // least one started).
    bool allEnded() const;
    // The furthest stream position of all feeds.
    double positionS() const;
    std::map<unsigned, Feed> feeds() const;
    // Forget what was seen (before a seek that restarts the feeds).
    void clear();

private:
    mutable std::mutex lock_;
    std::map<unsigned, Feed> feeds_;
};

}  // namespace cli
