/*
 * Keeps the latest statistics of each file feed by receiver, under one lock, so that posts can
 * arrive on one thread while others ask for position and end.
 */
#include "progress.h"

#include "cli.h"

namespace cli {

bool FeedProgress::take(unsigned receiver, const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("method", "") != "stats" || !j.contains("params") ||
        !j["params"].is_object())
        return false;
    const Json& p = j["params"];
    std::lock_guard<std::mutex> g(lock_);
    Feed& f = feeds_[receiver];
    f.info = p.value("info", "");
    f.positionS = p.value("inputTime", 0.0);
    f.sourceS = p.value("sourceTime", -1.0);
    f.clockS = p.value("headTime", 0.0);
    f.posts++;
    // Other words leave the flag alone: a "stop" after "leadout" still counts as ended, until the
    // next "start".
    if (f.info == "start") f.ended = false;
    if (f.info == "leadout") f.ended = true;
    return true;
}

bool FeedProgress::allEnded() const {
    std::lock_guard<std::mutex> g(lock_);
    // Without this the loop would find nothing unfinished and report the end before a feed has
    // posted.
    if (feeds_.empty()) return false;
    for (const auto& f : feeds_)
        if (!f.second.ended) return false;
    return true;
}

double FeedProgress::positionS() const {
    std::lock_guard<std::mutex> g(lock_);
    double p = 0;
    for (const auto& f : feeds_)
        if (f.second.positionS > p) p = f.second.positionS;
    return p;
}

std::map<unsigned, FeedProgress::Feed> FeedProgress::feeds() const {
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy, so the caller can walk it without the lock.
    return feeds_;
}

void FeedProgress::clear() {
    std::lock_guard<std::mutex> g(lock_);
    feeds_.clear();
}

}  // namespace cli
