// tessara scan: asks an IDN server (IDN-Hello) or a push module (TCP
// forwarding) for its identity and service table.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "idnproto.h"

using namespace cli;
using namespace idntool;

namespace {

// The 20-byte name field need not end in a zero byte, so the length is capped at 20 before the
// string is made. Callers must have checked that all 20 bytes are there.
void printServiceLine(uint8_t id, uint8_t serviceType, const uint8_t* name) {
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
        return fprintf(stderr, "no connection to %s\n", endpointText(ip, port).c_str()), kExitFailed;
    // The request is a bare header, its size counting itself: 00 04 22 08 on the wire.
    Bytes request(4);
    putBE16(request.data(), 4);
    putBE16(request.data() + 2, 0x2208);
    if (!tcp.send(request)) return fprintf(stderr, "%s closed the connection\n", endpointText(ip, port).c_str()), kExitFailed;
    Bytes map;
    // The deadline ends the loop against a module that keeps sending other messages, since the
    // timeout of receive() starts anew with each one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (std::chrono::steady_clock::now() < deadline) {
        map = tcp.receive(timeoutMS);
        // An empty result means timeout or close, so waiting on is pointless. The 12-byte minimum
        // also covers the entry size and count read from bytes 6 and 7 below.
        if (map.empty() || (map.size() >= 12 && getBE16(map.data() + 2) == 0x2209)) break;
        // Must be emptied: if the deadline passes now, the test after the loop has to see that no
        // map came.
        map.clear();  // the module's own request for a service list
    }
    if (map.empty()) return fprintf(stderr, "no service map from %s\n", endpointText(ip, port).c_str()), kExitFailed;
    unsigned entrySize = map[6], services = map[7];
    printf("server     %s (push module)\n", endpointText(ip, port).c_str());
    printf("services   %u\n", services);
    printf("  %-4s %-14s %s\n", "ID", "type", "name");
    size_t at = 12;
    // A printed line uses 24 bytes of an entry (ID, type, 2 bytes, 20 of name), hence the lower
    // limit. Larger entries are stepped over by their stated size. Two entries of 24 bytes sit at
    // 12 and 36 and need 60 bytes; a count beyond the data stops at its end.
    for (unsigned i = 0; i < services && at + entrySize <= map.size() && entrySize >= 24; i++, at += entrySize)
        printServiceLine(map[at], map[at + 1], map.data() + at + 4);
    return kExitOK;
}

}  // namespace

// Over UDP this takes two exchanges, identity first and then the service map, each with its own
// deadline. With --tcp only scanTcp runs, which prints no unit ID or host name.
int cmdScan(int argc, char** argv) {
    Args args;
    if (!args.parse(argc, argv, {{"--timeout", true}, {"--tcp", false}}, 1, 1, "HOST[:PORT]")) return kExitUsage;
    double timeout = 1000;
    if (!args.number("--timeout", 0, 600000, &timeout)) return kExitUsage;
    unsigned timeoutMS = (unsigned)timeout;
    bool tcp = args.has("--tcp");
    const std::string& target = args.positional[0];
    uint32_t ip;
    uint16_t port;
    std::string why;
    // The default port depends on the transport, so --tcp must be known before the target is
    // parsed.
    if (!parseEndpoint(target, tcp ? 7844 : 7255, &ip, &port, &why)) return usageError(args.command(), "%s", why.c_str());
    if (tcp) return scanTcp(ip, port, timeoutMS);
    Udp udp;
    udp.sendTo(ip, port, helloHeader(0x10, 0, 1));
    Bytes scan;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (std::chrono::steady_clock::now() < deadline) {
        scan = udp.receive(timeoutMS);
        // 44 bytes reach exactly to the end of the host name (24 + 20), the last field read below.
        // Other datagrams are dropped and the wait goes on.
        if (scan.size() >= 44 && scan[0] == 0x11) break;
        scan.clear();
    }
    if (scan.empty()) return fprintf(stderr, "no answer from %s\n", endpointText(ip, port).c_str()), kExitFailed;
    // The ID starts at byte 9 and the host name at 24, so at most 15 bytes belong to it, whatever
    // length the server states.
    unsigned idLength = scan[8] > 15 ? 15 : scan[8];
    std::string unit;
    // Each byte but the first brings its own dash, so 01 ab prints as "01-ab". Three characters
    // and the end mark just fill b.
    for (unsigned i = 0; i < idLength; i++) {
        char b[4];
        snprintf(b, sizeof b, "%s%02x", i ? "-" : "", scan[9 + i]);
        unit += b;
    }
    std::string host(reinterpret_cast<const char*>(scan.data() + 24), strnlen(reinterpret_cast<const char*>(scan.data() + 24), 20));
    printf("server     %s\n", endpointText(ip, port).c_str());
    printf("unit ID    %s\n", unit.empty() ? "(none)" : unit.c_str());
    printf("host name  %s\n", host.c_str());
    // Bit 0x40 is tested first: a status of 0x41 prints as offline.
    printf("status     0x%02X%s\n", scan[6], scan[6] & 0x40 ? " (offline)" : scan[6] & 0x01 ? " (online)" : "");

    udp.sendTo(ip, port, helloHeader(0x12, 0, 2));
    Bytes map;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (std::chrono::steady_clock::now() < deadline) {
        map = udp.receive(timeoutMS);
        // 8 bytes cover the packet header and the four size and count fields read next.
        if (map.size() >= 8 && map[0] == 0x13) break;
        map.clear();
    }
    if (map.empty()) return fprintf(stderr, "no service map from %s\n", endpointText(ip, port).c_str()), kExitFailed;
    unsigned headerSize = map[4], entrySize = map[5], relays = map[6], services = map[7];
    printf("services   %u\n", services);
    printf("  %-4s %-14s %s\n", "ID", "type", "name");
    // The map's header follows the 4-byte packet header, and relay entries come before the
    // services. With a header of 4, entries of 24 and one relay, the services start at 4 + 4 + 24
    // = 32.
    size_t at = 4 + headerSize + (size_t)relays * entrySize;
    for (unsigned i = 0; i < services && at + entrySize <= map.size() && entrySize >= 24; i++, at += entrySize) {
        printServiceLine(map[at], map[at + 1], map.data() + at + 4);
    }
    return kExitOK;
}
