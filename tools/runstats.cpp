#include "runstats.h"

#include <cstdio>
#include <regex>

namespace cli {

bool RunStats::takeLog(const std::string& text) {
    static const std::regex sink(R"(^\[[0-9.]+ I(\d\d)\] (\S+)\|Sink: Thread niceness)");
    static const std::regex profileLine(R"(^\[[0-9.]+ I:p\] )");
    static const std::regex entry(R"((s[wxqd])(\d\d?)\((-?\d+)/(-?\d+)\))");
    std::smatch m;
    if (std::regex_search(text, m, sink)) {
        std::lock_guard<std::mutex> g(lock_);
        terminals_[std::to_string(std::stoi(m[1]))].object = m[2];
        return false;  // the line is printed as ever
    }
    if (!std::regex_search(text, profileLine)) return false;
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::smatch& e = *it;
        Terminal& t = terminals_[e[2]];
        int lo = std::stoi(e[3]), hi = std::stoi(e[4]);
        std::string kind = e[1];
        if (kind == "sq") t.latenessMinUS = lo, t.latenessMaxUS = hi, t.seconds++;
        else if (kind == "sw") t.wakeMaxUS = hi;
        else if (kind == "sd") t.drainMaxUS = hi;
    }
    return true;
}

Json RunStats::rows() const {
    Json out = Json::array();
    for (const auto& f : feeds_.feeds())
        out.push_back(Json{{"kind", "feed"}, {"receiver", f.first}, {"state", f.second.info},
                           {"positionS", f.second.positionS}, {"clockS", f.second.clockS}});
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& t : terminals_) {
        if (!t.second.seconds) continue;
        out.push_back(Json{{"kind", "sink"},
                           {"object", t.second.object.empty() ? "thread " + t.first : t.second.object},
                           {"thread", t.first},
                           {"latenessMinUS", t.second.latenessMinUS},
                           {"latenessWorstUS", t.second.latenessMaxUS},
                           {"wakeWorstUS", t.second.wakeMaxUS},
                           {"drainWorstUS", t.second.drainMaxUS}});
    }
    return out;
}

std::string RunStats::table() const {
    std::string out;
    char line[200];
    snprintf(line, sizeof line, "%-34s %-9s %12s %12s %10s %10s\n", "stream", "state", "late min us",
             "late worst us", "wake us", "drain us");
    out += line;
    for (const Json& r : rows()) {
        if (r["kind"] == "feed") {
            std::string name = "file feed s#" + std::to_string(r["receiver"].get<unsigned>() - 0x8000);
            snprintf(line, sizeof line, "%-34s %-9s %9.1f s\n", name.c_str(), r["state"].get<std::string>().c_str(),
                     r["positionS"].get<double>());
        } else {
            snprintf(line, sizeof line, "%-34s %-9s %12d %12d %10d %10d\n", r["object"].get<std::string>().c_str(),
                     "running", r["latenessMinUS"].get<int>(), r["latenessWorstUS"].get<int>(),
                     r["wakeWorstUS"].get<int>(), r["drainWorstUS"].get<int>());
        }
        out += line;
    }
    return out;
}

}  // namespace cli
