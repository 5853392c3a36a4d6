// Per terminal channel statistics of a queued sink terminal, posted once a
// second when the module asks for them ("rla-stats", the same targets as
// the feeds' statistics: o#N an object, s#N host receiver N | 0x8000).
//
// Who reads and who writes: every counter is a relaxed atomic. Producers'
// threads and the sink thread add to them on the per-message path (no lock,
// no allocation); the sink thread takes them (exchange with 0) once a second
// to post them. A message counted while the second is taken goes to the
// next second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class SinkStreamStats {
public:
    // Terminal channels 0 to 63; slot 64 takes the messages that held no
    // terminal channel (dropped before one was taken).
    static constexpr int CHANNELS = 64;
    static constexpr int NO_CHANNEL = CHANNELS;
    // Lateness bins: bin 0 under 1 us, bin k from 2^(k-1) to 2^k - 1 us,
    // the last bin everything from 2^(BINS-2) us (about 4 s) on.
    static constexpr int BINS = 24;

    struct Second {
        uint32_t messages = 0;       // drained
        uint64_t bytes = 0;          // their total sizes
        uint64_t points = 0;         // laser samples they carried
        uint32_t late = 0;           // arrived after their due time
        uint32_t dropped = 0;        // refused or discarded
        uint32_t latenessMedianUS = 0;  // upper end of the median's bin (0: none drained)
        uint32_t latenessWorstUS = 0;
    };

    // What a message holds of its channel's laser samples, read before the
    // drain takes it over: the sample size that its configuration gives (-1:
    // no configuration in the message; 0: none that the laser sample layout
    // decodes, as for audio) and the bytes of its sample chunk.
    struct Samples {
        int sampleSize = -1;
        uint32_t bytes = 0;
    };
    static Samples samplesOf(const uint8_t* message, uint32_t size);

    // Any thread: a message of the channel (0 to 63) was drained latenessUS
    // after its due time; late when it was already due on arrival. Its points
    // are its sample bytes over the channel's sample size, which the last
    // message with a configuration set.
    void countDrained(int channel, uint32_t bytes, const Samples& samples, uint32_t latenessUS, bool late);
    // Any thread: a message was dropped; channel -1 (none) or 0 to 63.
    void countDropped(int channel);
    // Sink thread: takes the channel's counts since the last take (channel 0
    // to 64). false when nothing happened on the channel.
    bool take(int channel, Second* out);

    // The post of one channel's second: a JSON-RPC "sinkStats"
    // notification naming the terminal and the channel (-1 for NO_CHANNEL),
    // into out (the length, or -1 when it does not fit).
    static int format(char* out, size_t size, const char* terminal, int channel, const Second& s,
                      uint32_t queueDepth);
    // Bin of a lateness and the upper end of a bin, in microseconds.
    static int binOf(uint32_t latenessUS);
    static uint32_t binTopUS(int bin);

private:
    struct Channel {
        std::atomic<uint32_t> messages{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> points{0};
        std::atomic<uint32_t> sampleSize{0};  // kept across seconds
        std::atomic<uint32_t> late{0};
        std::atomic<uint32_t> dropped{0};
        std::atomic<uint32_t> worstUS{0};
        std::atomic<uint32_t> bins[BINS] = {};
    };
    Channel channels_[CHANNELS + 1];
};
