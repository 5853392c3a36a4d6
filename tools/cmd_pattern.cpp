// tessara pattern: streams a circling laser test pattern over IDN-RT, as a
// controller would.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "idnproto.h"
#include "session.h"

using namespace cli;
using namespace idntool;

// Generates a circle point by point and sends it as one channel message every 10 ms, until the
// time is up or a stop signal comes. Phase, sequence number and timestamp run on from message to
// message, so the receiver sees one continuous stream. After the loop it sends a closing channel
// message and a 0x44 packet, then prints what was sent.
int cmdPattern(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {{"--rate", true}, {"--for", true}, {"--service", true}, {"--channel", true}, {"--radius", true}}, 1, 1,
                    "HOST[:PORT]"))
        return kExitUsage;
    double rate = 30000, seconds = 5, service = 1, channel = 0, radius = 20000.0 / 32767;
    if (!args.number("--rate", 100, 2000000, &rate) || !args.number("--for", 0, 1e9, &seconds) ||
        !args.number("--service", 1, 255, &service) || !args.number("--channel", 0, 63, &channel) || !args.number("--radius", 0, 1, &radius))
        return kExitUsage;
    const std::string& target = args.positional[0];
    uint32_t ip;
    uint16_t port;
    std::string why;
    if (!parseEndpoint(target, 7255, &ip, &port, &why)) return usageError(args.command(), "%s", why.c_str());

    catchStopSignals();
    Udp udp;
    const unsigned periodUS = 10000;
    // Points per 10 ms message, rounded down: 30000 per second gives 300, and 12345 gives 123, an
    // actual 12300 per second. The cap of 9000 holds the stream to 900000 points per second, even
    // if --rate asks for more.
    unsigned perMessage = (unsigned)(rate * periodUS / 1e6);
    if (perMessage < 1) perMessage = 1;
    if (perMessage > 9000) perMessage = 9000;  // keeps each datagram under 64 KiB
    uint16_t sequence = 0;
    uint64_t sent = 0, points = 0;
    double phase = 0;
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    uint32_t timestamp = 0;
    for (unsigned n = 0; !stopRequested(); n++) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) break;
        std::vector<LaserPoint> pts(perMessage);
        // A turn takes 600 points, so 30000 points per second draw 50 circles a second. The phase
        // is not reset per message; the next one starts where the last ended.
        for (unsigned i = 0; i < perMessage; i++, phase += 2 * M_PI / 600) {
            double hue = phase / (2 * M_PI);
            pts[i].x = (int16_t)(radius * 32767 * cos(phase));
            pts[i].y = (int16_t)(radius * 32767 * sin(phase));
            // Sine scaled to 0 to 254 fits the byte without wrapping. The offsets 2.1 and 4.2 are
            // about a third and two thirds of a turn, which spreads the three colours round the
            // circle.
            pts[i].r = (uint8_t)(127 + 127 * sin(2 * M_PI * hue));
            pts[i].g = (uint8_t)(127 + 127 * sin(2 * M_PI * hue + 2.1));
            pts[i].b = (uint8_t)(127 + 127 * sin(2 * M_PI * hue + 4.2));
        }
        bool config = n % 100 == 0;  // the routing configuration about once a second
        // The number is used up even if sending fails, while the totals below count only packets
        // that were sent.
        Bytes packet = helloHeader(0x40, 0, sequence++);
        Bytes msg = laserMessage((uint8_t)channel, timestamp, config, (uint8_t)service, pts, periodUS);
        packet.insert(packet.end(), msg.begin(), msg.end());
        if (udp.sendTo(ip, port, packet)) sent++, points += perMessage;
        // Advances by the nominal period, not by the clock, so the time stamps stay even when a
        // send is late. It wraps after 2^32 microseconds, about 71 minutes.
        timestamp += periodUS;
        next += std::chrono::microseconds(periodUS);
        // Sleeping until an absolute deadline keeps the time spent on building and sending from
        // adding up. After a delay the deadline has already passed, and the loop catches up
        // without sleeping.
        std::this_thread::sleep_until(next);
    }
    // Close the channel, then the link.
    Bytes close = helloHeader(0x40, 0, sequence++);
    // No points and a duration of 0, with the configuration included and the last argument set to
    // mark the close. It carries the next sequence number, and the 0x44 packet after it the one
    // following.
    Bytes msg = laserMessage((uint8_t)channel, timestamp, true, (uint8_t)service, {}, 0, true);
    close.insert(close.end(), msg.begin(), msg.end());
    udp.sendTo(ip, port, close);
    udp.sendTo(ip, port, helloHeader(0x44, 0, sequence));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("sent %llu packets, %llu points in %.2f s (%.0f points/s) to %s, service %u, channel %u\n",
           (unsigned long long)sent, (unsigned long long)points, secs, secs > 0 ? points / secs : 0.0,
           endpointText(ip, port).c_str(), (unsigned)service, (unsigned)channel);
    return kExitOK;
}
