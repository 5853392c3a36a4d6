// tessara listen: plays an IDN device: receives IDN-RT and reports packets,
// channels and points per second.
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "commands.h"
#include "idnproto.h"
#include "session.h"

using namespace cli;
using namespace idntool;

// Binds a UDP endpoint, reads datagrams until the time limit or a stop signal, and tallies what
// their headers and channel messages say. Each accepted packet passes through the sequence check
// first and the point count second, so a packet too short for a channel message still counts as a
// packet. The totals come out once at the end, as a JSON object or a line of text. With --for 0
// there is no time limit.
int cmdListen(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {{"--for", true}, {"--json", false}}, 1, 1, "a port, [HOST:]PORT")) return kExitUsage;
    double seconds = 5;
    if (!args.number("--for", 0, 1e9, &seconds)) return kExitUsage;
    bool json = args.has("--json");
    std::string target = args.positional[0];
    // A bare port listens on loopback; receiving from other machines takes an explicit HOST:PORT.
    if (target.find(':') == std::string::npos) target = "127.0.0.1:" + target;
    uint32_t ip;
    uint16_t port;
    std::string why;
    if (!parseEndpoint(target, 7255, &ip, &port, &why)) return usageError(args.command(), "%s", why.c_str());
    Output out(json);
    Udp udp;
    if (!udp.bind(ip, port, &why)) return out.fault("listen", -1, why), kExitBind;
    catchStopSignals();
    uint64_t packets = 0, messages = 0, points = 0, closes = 0, gaps = 0;
    uint64_t laterPoints = 0;  // points after the first data packet: the rate's numerator
    std::set<unsigned> channels;
    // Sample size last known per channel, 0 at first, lent to laserSamplesIn and stored back after
    // each message. It has to outlive a packet because a sender need not repeat its configuration:
    // cmdPattern asks for it in one message of a hundred.
    std::map<unsigned, unsigned> sampleSize;
    bool seqSeen = false, dataSeen = false;
    uint16_t expected = 0;
    auto start = std::chrono::steady_clock::now();
    // The span of the data: from the first to the last channel message,
    // whatever idles or closes come after it.
    std::chrono::steady_clock::time_point first, last;
    while (!stopRequested()) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 0 && elapsed >= seconds) break;
        Bytes p = udp.receive(50);
        // The command byte and the sequence number at bytes 2 and 3 need four bytes; an empty
        // result is skipped here too.
        if (p.size() < 4) continue;
        uint8_t cmd = p[0];
        if (cmd != 0x40 && cmd != 0x41 && cmd != 0x44 && cmd != 0x45) continue;
        auto now = std::chrono::steady_clock::now();
        packets++;
        uint16_t seq = getBE16(p.data() + 2);
        // Counts breaks in the sequence, not lost packets: 10 followed by 14 is one gap, and 15 is
        // expected next. A repeated number counts as well. Close packets are neither checked nor
        // move the expected number, and the cast wraps 65535 to 0.
        if (seqSeen && seq != expected && cmd != 0x44 && cmd != 0x45) gaps++;
        if (cmd == 0x40 || cmd == 0x41) expected = (uint16_t)(seq + 1), seqSeen = true;
        if (cmd == 0x44 || cmd == 0x45) closes++;
        if (p.size() < 12) continue;
        const uint8_t* m = p.data() + 4;
        size_t len = p.size() - 4;
        // The channel message starts after the 4-byte packet header, with its content ID at offset
        // 2. Bit 15 must be set for it to count, and bits 8 to 13 hold the channel: 0x8500 gives
        // channel 5.
        uint16_t contentID = getBE16(m + 2);
        if (!(contentID & 0x8000)) continue;
        unsigned ch = (contentID >> 8) & 0x3F;
        channels.insert(ch);
        unsigned size = sampleSize[ch];
        size_t n = laserSamplesIn(m, len, &size);
        sampleSize[ch] = size;
        // The first message only opens the span, so its points stay out of the rate. Eleven
        // messages of 300 points, 10 ms apart, span 0.1 s; the later 3000 points give 30000 per
        // second, where all 3300 would give 33000.
        if (n && !dataSeen) first = now, dataSeen = true;
        else if (n) laterPoints += n;
        if (n) last = now;
        messages++;
        points += n;
    }
    double span = dataSeen ? std::chrono::duration<double>(last - first).count() : 0;
    // With no data or a single data message the span is 0, and the rate is reported as 0 rather
    // than divided by it.
    double rate = span > 0 ? laterPoints / span : 0.0;
    if (json) {
        out.emit(Json{{"packets", packets}, {"channelMessages", messages}, {"channels", channels}, {"points", points},
                      {"pointsPerSecond", (uint64_t)(rate + 0.5)}, {"closePackets", closes}, {"sequenceGaps", gaps},
                      {"spanSeconds", span}});
        return kExitOK;
    }
    std::string list;
    for (unsigned c : channels) list += (list.empty() ? "" : ",") + std::to_string(c);
    out.text("received %llu packets: %llu channel messages on channels [%s], %llu points (%.0f points/s over %.2f s), "
             "%llu close packets, %llu sequence gaps\n",
             (unsigned long long)packets, (unsigned long long)messages, list.c_str(), (unsigned long long)points, rate,
             span, (unsigned long long)closes, (unsigned long long)gaps);
    return kExitOK;
}
