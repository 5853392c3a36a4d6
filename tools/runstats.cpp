/*
 * Collects run statistics from log lines and posts, and turns them into JSON rows, from which the
 * text table is formatted. The take methods fill the maps under one lock and rows reads them under
 * the same lock, while the feeds keep a lock of their own. withSinkStats stands apart: it edits
 * the text of a setup document so that its queued sinks post statistics, and so affects only a
 * graph built from the edited text.
 */
#include "runstats.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>

namespace cli {

bool RunStats::takeLog(const std::string& text) {
    // The three patterns are static because compiling a regex is slow and this runs for every log
    // line. This one captures the two-digit thread ident and the object name before the bar.
    static const std::regex sink(R"(^\[[0-9.]+ I(\d\d)\] (\S+)\|Sink: Thread niceness)");
    static const std::regex profileLine(R"(^\[[0-9.]+ I:p\] )");
    static const std::regex entry(R"((s[wxqd])(\d\d?)\((-?\d+)/(-?\d+)\))");
    std::smatch m;
    if (std::regex_search(text, m, sink)) {
        std::lock_guard<std::mutex> g(lock_);
        // The ident has a leading zero here but none in the profile entries. Going through a
        // number turns "04" into "4", so that both kinds of line reach the same Terminal.
        terminals_[std::to_string(std::stoi(m[1]))].object = m[2];
        return false;  // the line is printed as ever
    }
    if (!std::regex_search(text, profileLine)) return false;
    std::lock_guard<std::mutex> g(lock_);
    // One line carries entries of several kinds and threads. From "sw4(9/17) sx4(0/2) sq4(5/2221)
    // sd4(2/6)" thread 4 gets wake 17, lateness 5 to 2221 and drain 6. The sx entry matches but is
    // not kept, and only sq counts a second, so a line counts once per thread.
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

bool RunStats::takeSinkPost(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("method", "") != "sinkStats" || !j.contains("params") ||
        !j["params"].is_object())
        return false;
    const Json& p = j["params"];
    std::lock_guard<std::mutex> g(lock_);
    // The terminal and channel together are the key; a post that lacks them is filed under an
    // empty name and channel -1.
    Stream& s = streams_[{p.value("terminal", ""), p.value("channel", -1)}];
    s.last = p;
    // Late and dropped messages are added up over the posts, 3 and then 2 giving 5, while the
    // other figures are taken from the latest post alone.
    s.late += p.value("late", 0u);
    s.dropped += p.value("dropped", 0u);
    s.at = std::chrono::steady_clock::now();
    return true;
}

Json RunStats::rows() const {
    Json out = Json::array();
    {
        // A stream posts each second it carries messages; one silent for
        // longer shows no rate.
        auto now = std::chrono::steady_clock::now();
        // Held only within this block. The lock is taken again further down for the sinks, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : streams_) {
            const Stream& s = e.second;
            // The limit leaves room for one post that comes late. After it the rates and the queue
            // depth show 0, while the totals and the last lateness stay.
            bool fresh = now - s.at < std::chrono::milliseconds(2500);
            out.push_back(Json{{"kind", "stream"},
                               {"object", e.first.first},
                               {"channel", e.first.second},
                               {"messagesPerS", fresh ? s.last.value("messages", 0u) : 0u},
                               {"pointsPerS", fresh ? s.last.value("points", 0ull) : 0ull},
                               {"bytesPerS", fresh ? s.last.value("bytes", 0ull) : 0ull},
                               {"late", s.late},
                               {"dropped", s.dropped},
                               {"queueDepth", fresh ? s.last.value("queueDepth", 0u) : 0u},
                               {"latenessMedianUS", s.last.value("latenessMedianUS", 0u)},
                               {"latenessWorstUS", s.last.value("latenessWorstUS", 0u)}});
        }
    }
    for (const auto& f : feeds_.feeds())
        out.push_back(Json{{"kind", "feed"}, {"receiver", f.first}, {"state", f.second.info},
                           {"positionS", f.second.positionS}, {"clockS", f.second.clockS}});
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& t : terminals_) {
        // A thread known only from its "Sink: Thread niceness" line has no figures yet and gets no
        // row.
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
    // Taken once, so that all passes below work on the same snapshot.
    Json all = rows();
    bool streams = false;
    for (const Json& r : all) streams |= r["kind"] == "stream";
    if (streams) {
        snprintf(line, sizeof line, "%-34s %8s %10s %10s %6s %8s %6s %10s %10s\n", "stream", "msg/s", "points/s", "bytes/s", "late",
                 "dropped", "queued", "median us", "worst us");
        out += line;
    }
    for (const Json& r : all) {
        if (r["kind"] != "stream") continue;
        std::string name = r["object"].get<std::string>() + " ch" + std::to_string(r["channel"].get<int>());
        // The types asked for in get have to match the conversions in the format, since printf
        // does not convert its arguments.
        snprintf(line, sizeof line, "%-34s %8u %10llu %10llu %6llu %8llu %6u %10u %10u\n", name.c_str(),
                 r["messagesPerS"].get<unsigned>(), r["pointsPerS"].get<unsigned long long>(),
                 r["bytesPerS"].get<unsigned long long>(),
                 r["late"].get<unsigned long long>(), r["dropped"].get<unsigned long long>(),
                 r["queueDepth"].get<unsigned>(), r["latenessMedianUS"].get<unsigned>(),
                 r["latenessWorstUS"].get<unsigned>());
        out += line;
    }
    snprintf(line, sizeof line, "%-34s %-9s %12s %12s %10s %10s\n", streams ? "feed / sink thread" : "stream", "state", "late min us",
             "late worst us", "wake us", "drain us");
    out += line;
    for (const Json& r : all) {
        if (r["kind"] == "stream") {
            continue;
        } else if (r["kind"] == "feed") {
            // Host receivers are numbered from 0x8000 (32768), so receiver 32769 is shown as s#1,
            // the form used in a setup.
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

namespace {

// The value of attribute name in the start tag text (from '<' to '>'):
// [begin, end) of the value between its quotes, or false.
bool attributeSpan(const std::string& tag, const std::string& name, size_t* begin, size_t* end) {
    // Skips the '<', which the tag has to begin with.
    size_t i = 1;
    while (i < tag.size() && !isspace((unsigned char)tag[i]) && tag[i] != '>' && tag[i] != '/') i++;  // element name
    for (;;) {
        while (i < tag.size() && isspace((unsigned char)tag[i])) i++;
        size_t nameAt = i;
        while (i < tag.size() && tag[i] != '=' && !isspace((unsigned char)tag[i]) && tag[i] != '>' && tag[i] != '/') i++;
        // No name could be read, so the tag is at its end: the attribute is not there. Malformed
        // attributes give the same false.
        if (i == nameAt) return false;
        std::string attr = tag.substr(nameAt, i - nameAt);
        while (i < tag.size() && isspace((unsigned char)tag[i])) i++;
        if (i >= tag.size() || tag[i] != '=') return false;
        i++;
        while (i < tag.size() && isspace((unsigned char)tag[i])) i++;
        if (i >= tag.size() || (tag[i] != '\'' && tag[i] != '"')) return false;
        // Only the same kind of quote closes the value, so the other kind may stand inside it.
        size_t close = tag.find(tag[i], i + 1);
        if (close == std::string::npos) return false;
        // In "<module setup='x'>" the value x gives begin 15 and end 16; an empty value gives two
        // equal offsets.
        if (attr == name) return *begin = i + 1, *end = close, true;
        i = close + 1;
    }
}

}  // namespace

// Works on the text and does not build a tree, so all but the inserted settings is copied byte for
// byte. out is written only on success.
bool withSinkStats(const std::string& xml, unsigned receiver, std::string* out, std::string* why) {
    static const char* const kQueuedSinks[] = {"IDNClient", "FileWriter", "SysOutlet"};
    const std::string setting = "rla-stats: s#" + std::to_string(receiver);
    std::string result;
    bool inQueuedSink = false;
    size_t at = 0;
    while (at < xml.size()) {
        size_t open = xml.find('<', at);
        if (open == std::string::npos) break;
        result.append(xml, at, open - at);
        // Markup whose text is no tag: copied whole.
        static const std::pair<const char*, const char*> kOpaque[] = {
            {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
        bool opaque = false;
        // The first opener that fits wins. "<!" fits comments and CDATA as well and so has to stay
        // last, or a '>' inside a comment would end it early.
        for (const auto& o : kOpaque) {
            if (xml.compare(open, strlen(o.first), o.first) != 0) continue;
            size_t end = xml.find(o.second, open + strlen(o.first));
            if (end == std::string::npos) return *why = "unterminated markup at offset " + std::to_string(open), false;
            end += strlen(o.second);
            result.append(xml, open, end - open);
            at = end;
            opaque = true;
            break;
        }
        if (opaque) continue;
        // A tag ends at the first '>' outside quotes.
        size_t i = open + 1;
        // Remembers which quote is open, so that the '>' in setup='a>b' does not end the tag.
        char quote = 0;
        for (; i < xml.size(); i++) {
            if (quote) {
                if (xml[i] == quote) quote = 0;
            } else if (xml[i] == '\'' || xml[i] == '"') {
                quote = xml[i];
            } else if (xml[i] == '>') {
                break;
            }
        }
        if (i >= xml.size()) return *why = "unterminated tag at offset " + std::to_string(open), false;
        std::string tag = xml.substr(open, i + 1 - open);
        at = i + 1;
        // Compares the whole element name: the character behind it has to end the name, so
        // "modules" is not taken for "module". End tags do not match, as they have a '/' in second
        // place.
        auto named = [&tag](const char* name) {
            size_t n = strlen(name);
            return tag.compare(1, n, name) == 0 && tag.size() > n + 1 &&
                   (isspace((unsigned char)tag[n + 1]) || tag[n + 1] == '>' || tag[n + 1] == '/');
        };
        size_t b, e;
        if (named("sinkDriver")) {
            inQueuedSink = false;
            if (attributeSpan(tag, "driverID", &b, &e))
                for (const char* id : kQueuedSinks) inQueuedSink |= tag.compare(b, e - b, id) == 0;
        } else if (tag.compare(0, 12, "</sinkDriver") == 0) {
            inQueuedSink = false;
        } else if (inQueuedSink && named("module")) {
            // Without a setup one is inserted behind the 7 characters of "<module". Otherwise the
            // setting goes in front of the existing text: with receiver 5, "a: 1" becomes
            // "rla-stats: s#5; a: 1", and an empty value gets no separator. A setup that mentions
            // rla-stats stays as it is.
            if (!attributeSpan(tag, "setup", &b, &e))
                tag.insert(7, " setup='" + setting + "'");
            else if (tag.substr(b, e - b).find("rla-stats") == std::string::npos)
                tag.insert(b, setting + (e > b ? "; " : ""));
        }
        result += tag;
    }
    // Copies what follows the last tag; when nothing does, at equals the size and this adds
    // nothing.
    result.append(xml, at, std::string::npos);
    *out = result;
    return true;
}

}  // namespace cli
