// A virtual IDN projector: a UDP endpoint that answers IDN-Hello pings,
// group, scan and service map requests as a device with laser services,
// receives IDN-RT and decodes every laser channel into beam points with
// their counters. One thread drives it (`run`); every tick it hands the
// channels to the caller, who draws them (PNG files, the page).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BeamDecoder.h"
#include "BeamRaster.h"
#include "idnproto.h"
#include "platform/wraptime.h"

namespace beamview {

// One channel as the device shows it. Points arrive in stream time order;
// the history keeps what the persistence needs and what the page has not
// been sent yet.
struct BeamChannel {
    unsigned id = 0;
    ChannelDecoder decoder;
    bool active = false;         // routed to an offered service at least once
    uint8_t service = 0;         // of the last routing
    bool frames = false;         // discrete graphics: the last frame stands
    std::vector<TimedPoint> history;
    size_t frameStart = 0;  // in history: first point of the current frame
    int64_t latestUS = 0;           // stream time of the last point
    // Counters: totals, and the rates of the last whole second.
    uint64_t messages = 0, late = 0, lost = 0, points = 0, chunks = 0;
    double pointsPerSecond = 0, framesPerSecond = 0;
    uint64_t windowPoints = 0, windowChunks = 0;
    int64_t firstArrivalUS = 0, lastArrivalUS = 0;  // of messages with samples
    // For the page: chunks completed since the last take.
    struct Chunk {
        int64_t t;
        uint32_t durationUS;
        ChunkInfo::Kind kind;
        size_t first, count;  // in history
    };
    std::vector<Chunk> unsent;

    // Draws what the beam shows at the latest stream time.
    void draw(BeamRaster* raster, bool blanked) const;
    // Drops history that neither the persistence nor the page needs.
    void trim();
};

struct ViewSettings {
    std::string name = "tessara-view";  // host name of the scan reply; service names
    unsigned services = 1;               // laser services 1..services
    unsigned tickMS = 33;                // tick period
    // Lateness: a message is late when it arrives this much after its due
    // time, estimated from the earliest arrivals.
    unsigned lateMS = 50;
};

class ViewDevice;
// What the device received, for the end of a run: "view: received N
// packets", then a line per channel that was routed.
std::string deviceReport(const ViewDevice& device);

class ViewDevice {
public:
    explicit ViewDevice(const ViewSettings& settings);
    // Binds the UDP socket; false with the reason.
    bool open(uint32_t ipv4, uint16_t port, std::string* why);
    uint16_t port() const { return udp_.localPort(); }
    // Receives and decodes until stop is set; calls tick every tick period
    // (and once more at the end) on this thread.
    void run(const std::atomic<bool>& stop, const std::function<void(ViewDevice&)>& tick);
    // One datagram, as run hands it on (for tests and benchmarks that feed
    // packets directly).
    void packet(const uint8_t* data, size_t n, uint32_t fromIPv4, uint16_t fromPort, int64_t nowUS);
    // Per-second rates and history trimming; run calls it every tick.
    void housekeeping(int64_t nowUS);

    BeamChannel channels[64];
    const ViewSettings& settings() const { return settings_; }
    uint64_t packets() const { return packets_; }

private:
    struct Peer {
        uint32_t ip;
        uint16_t port;
        uint8_t group;
        bool seen;
        uint16_t expected;
        uint16_t events;
        int64_t lastUS;
    };
    Peer* peerOf(uint32_t ip, uint16_t port, uint8_t group, int64_t nowUS, bool create);
    uint8_t realtime(const uint8_t* data, size_t n, Peer* peer, int64_t nowUS);
    void channelMessage(const uint8_t* m, size_t n, unsigned lostBefore, int64_t nowUS);
    void reply(const idntool::Bytes& packet, uint32_t ip, uint16_t port);
    void warn(const std::string& text);
    void printWarning(uint32_t events);

    ViewSettings settings_;
    idntool::Udp udp_;
    std::vector<Peer> peers_;
    uint64_t packets_ = 0;
    int64_t windowStartUS_ = 0;
    // Due time estimate per channel: the smallest arrival minus stream time
    // seen, relaxed by 1 ms per second so that a slower sender clock does not
    // count everything late.
    bool offsetSeen_[64] = {};
    int64_t offsetUS_[64] = {};
    int64_t offsetAtUS_[64] = {};
    std::vector<TimedPoint> decoded_;
    // Warnings: one line a second at most, with the count of the others.
    EventThrottle warnings_{1000000};
    std::string lastWarning_;
    uint32_t fromIP_ = 0;  // sender of the datagram being handled
    uint16_t fromPort_ = 0;
};

// The monotonic clock in microseconds.
int64_t nowUS();

}  // namespace beamview
