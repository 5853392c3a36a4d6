#include "fltRaylume/AudioForkLayout.h"

#include <cstring>

#include "platform/byteorder.h"
#include "shared/idnStream.h"

namespace {

constexpr uint16_t kPrecisionTag = 0x4010;

struct Walk {
    AUDIO_FORK_LAYOUT* layout;
    unsigned k = 0;  // output tags written

    bool mapByte(uint16_t tag) {
        AUDIO_FORK_LAYOUT& l = *layout;
        if (l.sampleSize > 255) return false;
        l.map[l.mappedCount] = (uint8_t)l.sampleSize;
        l.sampleSize++;
        l.mappedCount++;
        l.outTags[k++] = tag;
        return true;
    }
};

bool isKeptColour(unsigned wavelength) {
    return (wavelength >= 453 && wavelength <= 473) || (wavelength >= 513 && wavelength <= 551) || wavelength >= 619;
}

}  // namespace

bool buildAudioForkDecoder(const uint8_t* words, unsigned wordCount, AUDIO_FORK_LAYOUT* layout) {
    AUDIO_FORK_LAYOUT& l = *layout;
    l.sampleSize = 0;
    l.mappedCount = 0;
    l.audioOffset = 0;
    l.audioWidth = 0;
    l.outWordCount = 0;
    const unsigned n = 2 * wordCount;
    Walk walk{layout};
    unsigned i = 0;
    while (i < n) {
        const uint16_t t = getBE16(words + 2 * i);
        const unsigned category = t >> 12, sub = (t >> 8) & 0xF, id = (t >> 4) & 0xF, param = t & 0xF;
        unsigned p = 0;  // precision tags right after this one
        while (i + 1 + p < n && getBE16(words + 2 * (i + 1 + p)) == kPrecisionTag) p++;
        if (category == 0) {
            if (i + param > n || sub != 0 || id != 0) return false;
            i += 1 + param;
            continue;
        }
        if (category == 4) {
            if (sub == 0 && id == 0) {
                l.sampleSize++;
                i++;
            } else if (sub == 1 && id == 0) {
                if (!walk.mapByte(t)) return false;
                i++;
            } else if (t == 0x4200 || t == 0x4210) {
                if (!walk.mapByte(t)) return false;
                for (unsigned q = 0; q < p; q++)
                    if (!walk.mapByte(kPrecisionTag)) return false;
                i += 1 + p;
            } else if (t == 0x4201) {
                if (l.audioWidth) return false;
                l.audioOffset = l.sampleSize;
                l.audioWidth = (uint16_t)(1 + p);
                l.sampleSize = (uint16_t)(l.sampleSize + l.audioWidth);
                i += 1 + p;
            } else {
                return false;  // precision tags met by the walk, other fields
            }
            continue;
        }
        if (category == 5) {
            if (sub & 0xC) {
                if (sub != 0xC || id != 1) return false;
                l.sampleSize = (uint16_t)(l.sampleSize + 1 + p);
            } else if (isKeptColour(t & 0x3FF)) {
                if (!walk.mapByte(t)) return false;
                l.sampleSize = (uint16_t)(l.sampleSize + p);
            } else {
                l.sampleSize = (uint16_t)(l.sampleSize + 1 + p);
            }
            i += 1 + p;
            continue;
        }
        return false;
    }
    if (walk.k & 1) l.outTags[walk.k++] = 0x0000;
    l.outWordCount = (uint16_t)(walk.k / 2);
    return true;
}

unsigned audioForkLaserCount(unsigned count, uint32_t durationUS) {
    // Duration per sample in µs, scaled by a million.
    uint32_t q = (uint32_t)((uint64_t)durationUS * 1000000u / count);
    return q < 75000 ? count : count / 2;
}

size_t audioForkLaserSize(const AUDIO_FORK_LAYOUT& layout, uint8_t configFlags, unsigned keep) {
    size_t size = IDN_CHANNEL_MSG_HEADER_SIZE + IDN_SAMPLE_CHUNK_HEADER_SIZE + (size_t)layout.mappedCount * keep;
    if (configFlags) size += IDN_CHANNEL_CONFIG_HEADER_SIZE;
    if (configFlags & IDNFLG_CHNCFG_ROUTING) size += 4u * layout.outWordCount;
    return size;
}

namespace {

// Header, configuration and chunk header of a branch message; answers where
// the samples go.
uint8_t* writeBranchHead(uint8_t* out, size_t size, uint16_t plainID, const AUDIO_FORK_CHUNK& chunk, uint8_t serviceID,
                         uint8_t serviceMode, const uint16_t* tags, unsigned wordCount) {
    putBE16(out, (uint16_t)size);
    putBE16(out + 2, chunk.configFlags ? (uint16_t)(plainID | IDNFLG_CONTENTID_CONFIG) : plainID);
    memcpy(out + 4, chunk.timestamp, 4);
    uint8_t* p = out + IDN_CHANNEL_MSG_HEADER_SIZE;
    if (chunk.configFlags) {
        const bool routing = chunk.configFlags & IDNFLG_CHNCFG_ROUTING;
        p[0] = routing ? (uint8_t)wordCount : 0;
        p[1] = chunk.configFlags;
        p[2] = serviceID;
        p[3] = serviceMode;
        p += IDN_CHANNEL_CONFIG_HEADER_SIZE;
        if (routing)
            for (unsigned t = 0; t < 2 * wordCount; t++, p += 2) putBE16(p, tags[t]);
    }
    memcpy(p, chunk.chunkHeader, IDN_SAMPLE_CHUNK_HEADER_SIZE);
    return p + IDN_SAMPLE_CHUNK_HEADER_SIZE;
}

const uint16_t kMonoTags[2] = {0x6101, 0x0000};

}  // namespace

namespace {

// The received samples a branch takes: the j-th of keep is sample
// ceil(j * e / keep). That is the sample choice of an accumulator that adds
// keep for every received sample and subtracts e for every one taken (taken
// while it is not negative), here computed without a branch per sample: in
// 32.32 fixed point with the step e / keep rounded down, the rounding error
// stays below 2^-16 for fewer than 2^16 samples, less than any fraction of
// keep below 2^16, so the ceiling is exact.
class SampleStepper {
public:
    SampleStepper(unsigned e, unsigned keep) : step_(((uint64_t)e << 32) / keep) {}
    unsigned index() const { return (unsigned)(acc_ >> 32); }
    void next() { acc_ += step_; }
    // The index k samples on (k < 4) and a move by four: the next four
    // indexes then do not wait for each other.
    unsigned ahead(unsigned k) const { return (unsigned)((acc_ + k * step_) >> 32); }
    void nextFour() { acc_ += 4 * step_; }

private:
    uint64_t step_;
    uint64_t acc_ = 0xFFFFFFFFu;
};

}  // namespace

void writeAudioForkLaser(const AUDIO_FORK_LAYOUT& layout, const AUDIO_FORK_CHUNK& chunk, unsigned keep,
                         uint8_t* out) {
    const size_t size = audioForkLaserSize(layout, chunk.configFlags, keep);
    uint8_t* p = writeBranchHead(out, size, 0x8001, chunk, chunk.serviceID, chunk.serviceMode, layout.outTags,
                                 layout.outWordCount);
    const unsigned m = layout.mappedCount, sampleSize = layout.sampleSize;
    if (keep == 0 || m == 0) return;
    const uint8_t* in = chunk.samples;
    const uint8_t* inEnd = in + (size_t)chunk.sampleCount * sampleSize;
    const uint8_t* outEnd = out + size;
    SampleStepper step(chunk.sampleCount, keep);
    const unsigned first = layout.map[0];
    if (layout.map[m - 1] - first + 1u == m) {
        // The laser bytes lie together in the sample: copied in 8-byte
        // blocks, each sample's overhang overwritten by the next; the
        // samples near the ends, where a block would reach outside either
        // buffer, byte by byte.
        const unsigned blocks = (m + 7) / 8;
        if (chunk.sampleCount % keep == 0 && blocks == 1) {
            // A fixed stride (every sample, or every other one at laser
            // rates), one block each but for the last sample.
            const size_t stride = (size_t)(chunk.sampleCount / keep) * sampleSize;
            const uint8_t* s = in + first;
            // The leading samples whose block stays inside both buffers, in
            // a loop without checks.
            unsigned fast = keep;
            while (fast && (p + (size_t)(fast - 1) * m + 8 > outEnd || s + (size_t)(fast - 1) * stride + 8 > inEnd))
                fast--;
            unsigned j = 0;
            for (; j + 4 <= fast; j += 4, p += 4 * m, s += 4 * stride) {
                memcpy(p, s, 8);
                memcpy(p + m, s + stride, 8);
                memcpy(p + 2 * m, s + 2 * stride, 8);
                memcpy(p + 3 * m, s + 3 * stride, 8);
            }
            for (; j < fast; j++, p += m, s += stride) memcpy(p, s, 8);
            for (; j < keep; j++, p += m, s += stride) memcpy(p, s, m);
            return;
        }
        for (unsigned j = 0; j < keep; j++, p += m, step.next()) {
            const uint8_t* s = in + (size_t)step.index() * sampleSize + first;
            if (s + 8 * blocks <= inEnd && p + 8 * blocks <= outEnd) {
                for (unsigned b = 0; b < blocks; b++) memcpy(p + 8 * b, s + 8 * b, 8);
            } else {
                memcpy(p, s, m);
            }
        }
        return;
    }
    for (unsigned j = 0; j < keep; j++, p += m, step.next()) {
        const uint8_t* s = in + (size_t)step.index() * sampleSize;
        for (unsigned k = 0; k < m; k++) p[k] = s[layout.map[k]];
    }
}

unsigned audioForkAudioCount(uint32_t durationUS) { return 6u * (durationUS / 125u); }

size_t audioForkAudioSize(uint8_t configFlags, unsigned count) {
    size_t size = IDN_CHANNEL_MSG_HEADER_SIZE + IDN_SAMPLE_CHUNK_HEADER_SIZE + 2u * (size_t)count;
    if (configFlags) size += IDN_CHANNEL_CONFIG_HEADER_SIZE;
    if (configFlags & IDNFLG_CHNCFG_ROUTING) size += 4;
    return size;
}

void writeAudioForkAudio(const AUDIO_FORK_LAYOUT& layout, const AUDIO_FORK_CHUNK& chunk, unsigned count,
                         uint8_t* out) {
    uint8_t* p = writeBranchHead(out, audioForkAudioSize(chunk.configFlags, count), 0x8120, chunk, 0, 12, kMonoTags, 1);
    if (count == 0) return;
    const uint8_t* field = chunk.samples + layout.audioOffset;
    const unsigned sampleSize = layout.sampleSize;
    SampleStepper step(chunk.sampleCount, count);
    // Four samples gathered into one 8-byte store: fewer stores, and none
    // of them so small that the loads after it wait to be checked against it.
    unsigned j = 0;
    for (; j + 4 <= count; j += 4, p += 8, step.nextFour()) {
        const uint64_t v0 = getBE16(field + (size_t)step.ahead(0) * sampleSize);
        const uint64_t v1 = getBE16(field + (size_t)step.ahead(1) * sampleSize);
        const uint64_t v2 = getBE16(field + (size_t)step.ahead(2) * sampleSize);
        const uint64_t v3 = getBE16(field + (size_t)step.ahead(3) * sampleSize);
        putBE64(p, v0 << 48 | v1 << 32 | v2 << 16 | v3);
    }
    for (; j < count; j++, p += 2, step.next()) memcpy(p, field + (size_t)step.index() * sampleSize, 2);
}
