// IDN audio messages and sample signals for the sound tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/IdnController.h"

namespace testaudio {

using testnet::Bytes;

// An audio message: optional routing configuration with the given tags
// (two per word; an odd count is padded with a void tag), chunk type 0x20
// with a duration, then the samples (big-endian bytes).
inline Bytes audioMessage(uint8_t channel, uint32_t t, bool config, uint8_t flags, std::vector<uint16_t> tags,
                   uint32_t durationUS, const Bytes& samples, uint8_t chunkType = 0x20, uint8_t serviceMode = 12) {
    if (!config) tags.clear();
    if (tags.size() % 2) tags.push_back(0);
    Bytes payload;
    for (uint16_t tag : tags) payload.push_back((uint8_t)(tag >> 8)), payload.push_back((uint8_t)tag);
    if (chunkType == 0x20) {
        payload.push_back(0);
        payload.push_back((uint8_t)(durationUS >> 16));
        payload.push_back((uint8_t)(durationUS >> 8));
        payload.push_back((uint8_t)durationUS);
    }
    payload.insert(payload.end(), samples.begin(), samples.end());
    Bytes m = testnet::channelMessage(channel, t, config, flags, 1, serviceMode, payload, chunkType);
    if (config) m[8] = (uint8_t)(tags.size() / 2);
    return m;
}

// Samples of a recognisable signal: frame i, channel c, never 0.
inline Bytes signal(unsigned frames, unsigned channels, unsigned seed) {
    Bytes b;
    for (unsigned i = 0; i < frames; i++)
        for (unsigned c = 0; c < channels; c++) {
            uint16_t v = (uint16_t)(0x1234 + 97 * (seed + i) + 31 * c) | 1;
            b.push_back((uint8_t)(v >> 8));
            b.push_back((uint8_t)v);
        }
    return b;
}

// What the device must receive: little-endian stereo frames, mono on both channels.
inline Bytes expectedFrames(const Bytes& samples, unsigned channels) {
    Bytes out;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        out.push_back(samples[i + 1]);
        out.push_back(samples[i]);
        if (channels == 1) out.push_back(samples[i + 1]), out.push_back(samples[i]);
    }
    return out;
}

// Sends chunks of 10 ms (480 frames) in real time from timestamp t on
// channel 0 (t and seq advance), the first with a routing configuration of
// the layout when configureFirst; answers the samples sent.
inline Bytes streamAudio(testnet::Controller& controller, uint32_t& t, uint16_t& seq, int chunks, unsigned channels,
                         bool configureFirst) {
    Bytes all;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < chunks; i++) {
        Bytes s = signal(480, channels, (unsigned)all.size());
        controller.send(testnet::realtime(0x40, seq++,
                                          audioMessage(0, t, configureFirst && i == 0, 0x01,
                                                       {channels == 1 ? (uint16_t)0x6101 : (uint16_t)0x6102}, 10000, s)));
        all.insert(all.end(), s.begin(), s.end());
        t += 10000;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    return all;
}

// Closes channel 0 at timestamp t.
inline void closeAudioChannel(testnet::Controller& controller, uint32_t t, uint16_t& seq) {
    controller.send(testnet::realtime(0x40, seq++, audioMessage(0, t, true, 0x02, {0x6102}, 0, Bytes{}, 0x00)));
}

}  // namespace testaudio
