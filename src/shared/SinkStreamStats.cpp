/*
 * Counts drained and dropped stream messages per channel and renders a second's totals as JSON.
 * samplesOf measures a message's laser content, countDrained adds it to the channel's relaxed
 * atomics, and take empties these into a plain Second for format. Lateness goes into a
 * power-of-two histogram, so the median is an estimate while the worst is exact. The sample size
 * alone survives take, since later messages may carry no configuration.
 */
#include "shared/SinkStreamStats.h"

#include <cstdio>

#include "shared/SampleLayout.h"
#include "shared/idnStream.h"

// The bin is the number of significant bits, capped at the last bin: 5 us shifts to 2, 1 and 0,
// three steps, so bin 3, which covers 4 to 7.
int SinkStreamStats::binOf(uint32_t latenessUS) {
    int bin = 0;
    while (latenessUS && bin < BINS - 1) latenessUS >>= 1, bin++;
    return bin;
}

uint32_t SinkStreamStats::binTopUS(int bin) {
    if (bin <= 0) return 0;
    if (bin >= BINS - 1) return UINT32_MAX;  // open at the top: the worst caps it
    return (uint32_t{1} << bin) - 1;
}

SinkStreamStats::Samples SinkStreamStats::samplesOf(const uint8_t* message, uint32_t size) {
    Samples s;
    if (size < IDN_CHANNEL_MSG_HEADER_SIZE) return s;
    const uint16_t contentID = idnContentID(message);
    uint32_t start = IDN_CHANNEL_MSG_HEADER_SIZE;
    if (idnHasChannelConfig(contentID)) {
        if (size < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) return s;
        const unsigned words = message[IDN_OFS_CHNCFG_WORD_COUNT];
        start = IDN_CHANNEL_CONFIG_MSG_MIN_SIZE + 4 * words;
        // The word count comes from the message, so the configuration must fit in size before it
        // is read; otherwise sampleSize stays -1 and the channel keeps its old one.
        if (start > size) return s;
        SAMPLE_LAYOUT layout;
        s.sampleSize = buildSampleLayout(message + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE, words, &layout) ? layout.sampleSize : 0;
    }
    switch (idnChunkType(contentID)) {
    case IDNVAL_CHUNKTYPE_LASER_WAVE:
    case IDNVAL_CHUNKTYPE_LASER_FRAME:
    case IDNVAL_CHUNKTYPE_LASER_FRAME_FIRST:
        start += IDN_SAMPLE_CHUNK_HEADER_SIZE;
        break;
    default:
        // Sequel fragments go on with the samples of their frame.
        if (!idnIsSequelFragment(contentID)) return s;
    }
    if (start < size) s.bytes = size - start;
    return s;
}

void SinkStreamStats::countDrained(int channel, uint32_t bytes, const Samples& samples, uint32_t latenessUS,
                                   bool late) {
    if (channel < 0 || channel >= CHANNELS) channel = NO_CHANNEL;
    Channel& c = channels_[channel];
    c.messages.fetch_add(1, std::memory_order_relaxed);
    c.bytes.fetch_add(bytes, std::memory_order_relaxed);
    // Stored before the load below, so a message's own configuration already applies to its
    // samples; 0 stops point counting until a usable one comes.
    if (samples.sampleSize >= 0) c.sampleSize.store((uint32_t)samples.sampleSize, std::memory_order_relaxed);
    const uint32_t sampleSize = c.sampleSize.load(std::memory_order_relaxed);
    if (sampleSize && samples.bytes) c.points.fetch_add(samples.bytes / sampleSize, std::memory_order_relaxed);
    if (late) c.late.fetch_add(1, std::memory_order_relaxed);
    c.bins[binOf(latenessUS)].fetch_add(1, std::memory_order_relaxed);
    uint32_t worst = c.worstUS.load(std::memory_order_relaxed);
    // A failed exchange reloads worst, so the loop ends as soon as another thread has stored an
    // equal or larger lateness.
    while (latenessUS > worst &&
           !c.worstUS.compare_exchange_weak(worst, latenessUS, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}

void SinkStreamStats::countDropped(int channel) {
    if (channel < 0 || channel >= CHANNELS) channel = NO_CHANNEL;
    channels_[channel].dropped.fetch_add(1, std::memory_order_relaxed);
}

bool SinkStreamStats::take(int channel, Second* out) {
    Channel& c = channels_[channel];
    Second s;
    s.messages = c.messages.exchange(0, std::memory_order_relaxed);
    s.bytes = c.bytes.exchange(0, std::memory_order_relaxed);
    s.points = c.points.exchange(0, std::memory_order_relaxed);
    s.late = c.late.exchange(0, std::memory_order_relaxed);
    s.dropped = c.dropped.exchange(0, std::memory_order_relaxed);
    s.latenessWorstUS = c.worstUS.exchange(0, std::memory_order_relaxed);
    uint32_t counts[BINS], total = 0;
    // total is summed from the bins, not taken from messages, because a concurrent countDrained
    // may have reached one and not yet the other.
    for (int i = 0; i < BINS; i++) total += counts[i] = c.bins[i].exchange(0, std::memory_order_relaxed);
    // The bin that holds the middle message (the lower one of an even count).
    uint32_t seen = 0;
    for (int i = 0; i < BINS && total; i++) {
        seen += counts[i];
        // Rounds up: 4 messages look for the 2nd, 5 for the 3rd. With three at 5 us the bin's top
        // is 7, and the cap below brings it to 5.
        if (seen >= (total + 1) / 2) {
            s.latenessMedianUS = binTopUS(i);
            break;
        }
    }
    // A bin's top may pass the worst actually seen: the median stays at or below it.
    if (s.latenessMedianUS > s.latenessWorstUS) s.latenessMedianUS = s.latenessWorstUS;
    *out = s;
    return s.messages || s.dropped;
}

int SinkStreamStats::format(char* out, size_t size, const char* terminal, int channel, const Second& s,
                            uint32_t queueDepth) {
    int n = snprintf(out, size,
                     "{\"jsonrpc\":\"2.0\",\"method\":\"sinkStats\",\"params\":{\"terminal\":\"%s\",\"channel\":%d,"
                     "\"messages\":%u,\"bytes\":%llu,\"points\":%llu,\"late\":%u,\"dropped\":%u,\"queueDepth\":%u,"
                     "\"latenessMedianUS\":%u,\"latenessWorstUS\":%u}}",
                     terminal, channel == NO_CHANNEL ? -1 : channel, s.messages, (unsigned long long)s.bytes,
                     (unsigned long long)s.points, s.late,
                     s.dropped, queueDepth, s.latenessMedianUS, s.latenessWorstUS);
    // snprintf answers the length of the full text without its terminator, so n equal to size
    // already means a cut text.
    return n < 0 || (size_t)n >= size ? -1 : n;
}
