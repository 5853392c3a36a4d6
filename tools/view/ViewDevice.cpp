/*
 * Answers discovery requests and turns real-time datagrams into beam points, all on the thread
 * that calls run. A real-time packet passes the sequence check of its peer, then channelMessage
 * decodes it into the channel's history, counters and unsent chunks. At each tick the callback
 * sees the channels first, then the unsent chunks are cleared, and only then may housekeeping trim
 * the history those chunks index. Nothing is locked, so other threads must not touch the channels
 * while run is active.
 */
#include "ViewDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace beamview {

using idntool::Bytes;
using idntool::getBE16;
using idntool::getBE32;
using idntool::helloHeader;
using idntool::putBE16;

int64_t nowUS() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BeamChannel::draw(BeamRaster* raster, bool blanked) const {
    if (frames) {
        // A current frame without points has its start at the end of the history, where there is
        // no element to point to.
        if (frameStart < history.size()) raster->frame(&history[frameStart], history.size() - frameStart, blanked);
    } else {
        raster->persistence(history.data(), history.size(), latestUS, kPersistenceUS, blanked);
    }
}

// In points, 1048576. Once a history exceeds this, trim leaves at most the last 524288.
const size_t kMaxHistory = 1 << 20;

// Must not run while unsent holds chunks: erasing from the front shifts the points their indexes
// refer to. housekeeping checks this before the call.
void BeamChannel::trim() {
    // Keep the persistence window (and the current frame) plus one point
    // before it, from which the first segment of the window starts.
    size_t keep = 0;
    if (frames) {
        keep = frameStart;
    } else {
        while (keep < history.size() && latestUS - history[keep].t >= kPersistenceUS) keep++;
        if (keep) keep--;
    }
    // A frame that fragments make endless is cut to its last points.
    if (history.size() > kMaxHistory) keep = std::max(keep, history.size() - kMaxHistory / 2);
    keep = std::min(keep, history.size());
    // Erasing moves all remaining points, so it waits until it frees 4096 points or half the
    // history: of 1000 points, 400 are left in place but 500 are erased.
    if (keep < 4096 && keep < history.size() / 2) return;  // not worth moving yet
    history.erase(history.begin(), history.begin() + (long)keep);
    // The start moves along with the points. If it lay in the erased part it becomes 0, and what
    // remains of the frame is drawn from there.
    frameStart = frameStart > keep ? frameStart - keep : 0;
}

ViewDevice::ViewDevice(const ViewSettings& settings) : settings_(settings) {
    for (unsigned i = 0; i < 64; i++) channels[i].id = i;
}

bool ViewDevice::open(uint32_t ipv4, uint16_t port, std::string* why) {
    if (!udp_.ok()) return *why = "no UDP socket", false;
    if (!udp_.bind(ipv4, port)) {
        char b[64];
        snprintf(b, sizeof b, "cannot bind UDP %u.%u.%u.%u:%u", ipv4 >> 24, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255,
                 ipv4 & 255, port);
        return *why = b, false;
    }
    return true;
}

void ViewDevice::warn(const std::string& text) {
    char from[40];
    snprintf(from, sizeof from, " (from %u.%u.%u.%u:%u)", fromIP_ >> 24, (fromIP_ >> 16) & 255, (fromIP_ >> 8) & 255,
             fromIP_ & 255, fromPort_);
    // Stored before the throttle decides, so that a line printed later, from here or from
    // housekeeping, carries the newest text and its sender.
    lastWarning_ = text + from;
    uint32_t events = 0;
    if (warnings_.count((uint32_t)nowUS(), &events)) printWarning(events);
}

void ViewDevice::printWarning(uint32_t events) {
    // The count includes the warning whose text is printed, hence one less for the others.
    if (events > 1)
        fprintf(stderr, "view: %s, and %u more warnings\n", lastWarning_.c_str(), events - 1);
    else
        fprintf(stderr, "view: %s\n", lastWarning_.c_str());
}

void ViewDevice::reply(const Bytes& packet, uint32_t ip, uint16_t port) { udp_.sendTo(ip, port, packet); }

void ViewDevice::run(const std::atomic<bool>& stop, const std::function<void(ViewDevice&)>& tick) {
    std::vector<uint8_t> buffer(65536);
    int64_t nextTick = nowUS() + settings_.tickMS * 1000;
    while (!stop.load(std::memory_order_relaxed)) {
        int64_t now = nowUS();
        // Rounded up to whole milliseconds: with 200 microseconds left it waits 1 ms, and 0 is
        // reached only when the tick is due. Rounding down would run the tick early.
        long waitMS = (long)((nextTick - now + 999) / 1000);
        if (waitMS > 0) {
            uint32_t ip = 0;
            uint16_t port = 0;
            long n = udp_.receiveInto(buffer.data(), buffer.size(), (unsigned)waitMS, &ip, &port);
            // The clock is read again because the receive may have waited, and the arrival time
            // decides whether a message is late.
            if (n > 0) packet(buffer.data(), (size_t)n, ip, port, nowUS());
            continue;
        }
        if (tick) tick(*this);
        // Whatever the callback did not use is dropped here. This has to come before housekeeping,
        // which trims only channels without unsent chunks.
        for (BeamChannel& c : channels) c.unsent.clear();
        housekeeping(now);
        nextTick += settings_.tickMS * 1000;
        // After a stall the missed ticks are skipped instead of run in a burst: with a period of
        // 33 ms and a tick 100 ms late, the next one comes 33 ms after now.
        if (nextTick < now) nextTick = now + settings_.tickMS * 1000;
    }
    if (tick) tick(*this);
    for (BeamChannel& c : channels) c.unsent.clear();
}

void ViewDevice::housekeeping(int64_t now) {
    uint32_t events = 0;
    if (warnings_.flush((uint32_t)now, &events)) printWarning(events);
    // The first call only opens the window, so the rates stay 0 until at least a second later.
    if (!windowStartUS_) windowStartUS_ = now;
    int64_t span = now - windowStartUS_;
    if (span >= 1000000) {
        for (BeamChannel& c : channels) {
            // Divided by the real span, since ticks rarely fall on the full second: 30000 points
            // in 1.02 s give about 29412 a second.
            c.pointsPerSecond = c.windowPoints * 1e6 / (double)span;
            c.framesPerSecond = c.windowChunks * 1e6 / (double)span;
            c.windowPoints = c.windowChunks = 0;
        }
        windowStartUS_ = now;
    }
    for (BeamChannel& c : channels)
        if (c.unsent.empty()) c.trim();  // the page has taken what it needs
    // Peers silent for a second are forgotten, as a device ends their link.
    for (size_t i = 0; i < peers_.size();)
        if (now - peers_[i].lastUS > 1000000)
            peers_.erase(peers_.begin() + (long)i);
        else
            i++;
}

// The group is part of the key, so one sender using two groups has two independent sequences. The
// pointer holds only until peers_ changes.
ViewDevice::Peer* ViewDevice::peerOf(uint32_t ip, uint16_t port, uint8_t group, int64_t now, bool create) {
    for (Peer& p : peers_)
        if (p.ip == ip && p.port == port && p.group == group) return &p;
    if (!create) return nullptr;
    // Starts as not seen, so that the first sequence number is accepted without a comparison.
    peers_.push_back(Peer{ip, port, group, false, 0, 0x0001, now});
    return &peers_.back();
}

void ViewDevice::packet(const uint8_t* data, size_t n, uint32_t ip, uint16_t port, int64_t now) {
    fromIP_ = ip, fromPort_ = port;
    if (n < 4) return warn("packet of " + std::to_string(n) + " bytes, below the 4-byte header");
    packets_++;
    uint8_t command = data[0], group = data[1] & 0x0F;
    uint16_t sequence = getBE16(data + 2);
    switch (command) {
        case 0x08: {  // ping
            Bytes r(data, data + n);
            // The reply is the request itself, payload and sequence number included, with the
            // command changed and the upper bits of the second byte cleared.
            r[0] = 0x09;
            r[1] = group;
            return reply(r, ip, port);
        }
        case 0x0C: {  // group request
            Bytes r = helloHeader(0x0D, group, sequence);
            r.resize(8);
            r[4] = 4;
            // A complete 16-byte request gets 0x00 for operation 1 and 0xFE for another operation;
            // one that is too short or states another size gets 0xFF.
            r[5] = (n >= 6 && data[4] == 16 && data[4] <= n - 4) ? (data[5] == 1 ? 0x00 : 0xFE) : 0xFF;
            putBE16(r.data() + 6, 0xFFFF);
            return reply(r, ip, port);
        }
        case 0x10: {  // scan
            Bytes r = helloHeader(0x11, group, sequence);
            r.resize(44);
            r[4] = 40, r[5] = 0x01, r[6] = 0x01;
            // Unit ID: category 1 and a locally administered address made
            // of the device's port, so that two views on one host differ.
            uint16_t own = udp_.localPort();
            const uint8_t unit[7] = {1, 0x02, 'T', 'S', 'V', (uint8_t)(own >> 8), (uint8_t)own};
            r[8] = 7;
            memcpy(&r[9], unit, 7);
            // A name longer than the 20-byte field is cut.
            memcpy(&r[24], settings_.name.data(), std::min<size_t>(20, settings_.name.size()));
            return reply(r, ip, port);
        }
        case 0x12: {  // service map
            Bytes r = helloHeader(0x13, group, sequence);
            unsigned count = settings_.services;
            // An 8-byte head and 24 bytes per service: two services make 56 bytes.
            r.resize(8 + 24 * (size_t)count);
            r[4] = 4, r[5] = 24, r[6] = 0, r[7] = (uint8_t)count;
            for (unsigned i = 0; i < count; i++) {
                uint8_t* e = &r[8 + 24 * i];
                e[0] = (uint8_t)(i + 1);
                e[1] = 0x80;  // laser projector
                // Only several services need telling apart: two of them under the default name
                // become tessara-view-1 and tessara-view-2.
                std::string name = count == 1 ? settings_.name : settings_.name + "-" + std::to_string(i + 1);
                memcpy(e + 4, name.data(), std::min<size_t>(20, name.size()));
            }
            return reply(r, ip, port);
        }
        case 0x40:
        case 0x41:
        case 0x44:
        case 0x45: {
            // A closing command without payload does not create a link just to end it; from an
            // unknown peer it leaves the result at 0xEB.
            Peer* peer = peerOf(ip, port, group, now, !((command & 0x04) && n == 4));
            uint8_t result = 0xEB;
            uint16_t events = 0;
            if (peer) {
                unsigned lost = 0;
                if (peer->seen && sequence != peer->expected) {
                    // The signed 16-bit difference survives the wrap: expecting 65534 and getting
                    // 1 means 3 lost. An older packet gives a negative difference, which counts no
                    // loss but still sets the event bit.
                    int16_t d = (int16_t)(sequence - peer->expected);
                    if (d > 0) lost = (unsigned)d;
                    peer->events |= 0x0010;
                }
                peer->seen = true;
                peer->expected = (uint16_t)(sequence + 1);
                peer->lastUS = now;
                result = 0;
                if (n > 4) {
                    // The payload has to be exactly one message with at least its 8-byte header:
                    // in a packet of 24 bytes the message's own size field must read 20.
                    if (n < 12 || getBE16(data + 4) != n - 4) {
                        result = 0xEE;
                        warn("IDN-RT payload of " + std::to_string(n - 4) + " bytes does not hold one channel message");
                    } else if (getBE16(data + 6) & 0x8000) {
                        channelMessage(data + 4, n - 4, lost, now);
                    }
                }
                // Taken before the peer may be erased, after which the pointer is no longer valid.
                events = peer->events;
                peer->events = 0;
                if (command & 0x04) peers_.erase(peers_.begin() + (peer - peers_.data()));
            }
            // The lowest command bit asks for an acknowledgement, so 0x41 and 0x45 are answered
            // and 0x40 and 0x44 are not.
            if (command & 0x01) {
                Bytes r = helloHeader(0x47, group, sequence);
                r.resize(8);
                r[4] = 4, r[5] = result;
                putBE16(r.data() + 6, events);
                reply(r, ip, port);
            }
            return;
        }
        default:
            if (command & 0x01) return;  // replies of other devices
            char b[64];
            snprintf(b, sizeof b, "unknown IDN-Hello command %02X", command);
            return warn(b);
    }
}

void ViewDevice::channelMessage(const uint8_t* m, size_t n, unsigned lostBefore, int64_t now) {
    // The channel is the low six bits of the upper content ID byte: 0x8502 gives channel 5.
    BeamChannel& c = channels[(getBE16(m + 2) >> 8) & 0x3F];
    // Sequence numbers belong to the link, not to a channel, so a gap is charged to the channel of
    // the message that follows it.
    c.lost += lostBefore;
    decoded_.clear();
    ChunkInfo info;
    std::string fault;
    if (!c.decoder.message(m, n, &decoded_, &info, &fault)) warn("channel " + std::to_string(c.id) + ": " + fault);
    // A message that has just closed its channel goes on to be counted, although the route is
    // gone.
    if (!c.decoder.routed() && !info.closed) {
        if (!info.configured) warn("message on closed channel " + std::to_string(c.id));
        return;
    }
    uint8_t service = c.decoder.serviceID();
    if (c.decoder.routed() && (service < 1 || service > settings_.services)) {
        warn("channel " + std::to_string(c.id) + " routed to service " + std::to_string(service) +
             ", which this device does not offer");
        return;
    }
    if (c.decoder.routed()) c.active = true, c.service = service;
    c.messages++;
    // Lateness against the due time: arrival minus stream time, compared
    // with the smallest such offset seen (relaxed by 1 ms a second).
    int64_t offset = now - info.t;
    unsigned id = c.id;
    // If the smallest offset was 5000 and the last message came 2 s ago, it is now 7000. A message
    // with offset 60000 is then 53000 behind, which is late at the default of 50 ms.
    if (offsetSeen_[id]) offsetUS_[id] += (now - offsetAtUS_[id]) / 1000;
    if (!offsetSeen_[id] || offset < offsetUS_[id]) offsetUS_[id] = offset;
    offsetSeen_[id] = true;
    offsetAtUS_[id] = now;
    if (offset - offsetUS_[id] > (int64_t)settings_.lateMS * 1000) c.late++;
    if (info.kind == ChunkInfo::NONE) return;
    c.frames = info.kind != ChunkInfo::WAVE;
    // Set before the points are appended. A fragment leaves it alone and so extends the current
    // frame.
    if (info.kind == ChunkInfo::FRAME) c.frameStart = c.history.size();
    size_t first = c.history.size();
    c.history.insert(c.history.end(), decoded_.begin(), decoded_.end());
    if (!decoded_.empty()) c.latestUS = decoded_.back().t;
    // Tested before points grows, so the first arrival stays fixed once a message has brought
    // points.
    if (!c.points) c.firstArrivalUS = now;
    c.lastArrivalUS = now;
    c.points += info.points;
    c.windowPoints += info.points;
    // A fragment adds points but no chunk: a frame with two fragments counts as one in
    // framesPerSecond.
    if (info.kind != ChunkInfo::FRAGMENT) c.chunks++, c.windowChunks++;
    // The page reads count points starting at first, so info.points must not exceed the number
    // just appended.
    c.unsent.push_back(BeamChannel::Chunk{info.t, info.durationUS, info.kind, first, info.points});
}

std::string deviceReport(const ViewDevice& view) {
    char line[256];
    snprintf(line, sizeof line, "view: received %llu packets\n", (unsigned long long)view.packets());
    std::string report = line;
    for (const BeamChannel& c : view.channels) {
        if (!c.active) continue;
        double span = (c.lastArrivalUS - c.firstArrivalUS) / 1e6;
        snprintf(line, sizeof line,
                 "view: channel %u, service %u: %llu messages, %llu points (%.0f points/s), %llu frames, %llu late, "
                 "%llu lost\n",
                 c.id, c.service, (unsigned long long)c.messages, (unsigned long long)c.points,
                 span > 0 ? c.points / span : 0.0, (unsigned long long)c.chunks, (unsigned long long)c.late,
                 (unsigned long long)c.lost);
        report += line;
    }
    return report;
}

}  // namespace beamview
