/*
 * Turns the messages of one laser channel into timed, coloured points. A message first advances
 * the unwrapped stream time, then may bring a configuration, from which the layout learns where
 * position, colour and intensity lie in a sample. The chunk after it is cut into samples of that
 * layout's size and decoded. A frame may be split over several messages, so the decoder keeps the
 * frame's time and the bytes of an unfinished sample between calls; messages must therefore arrive
 * in order. A close request takes effect after the message's own samples are decoded.
 */
#include "BeamDecoder.h"

#include <cmath>
#include <cstring>

namespace beamview {

namespace {

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }

// A field's value left-aligned in 32 bits (first byte in bits 31-24).
uint32_t leftAligned(const uint8_t* p, unsigned width) {
    uint32_t v = 0;
    // Bytes 12 34 of a 2-byte field give 0x12340000, so one divisor serves all widths. Bytes past
    // the fourth are ignored.
    for (unsigned i = 0; i < 4; i++) v = v << 8 | (i < width ? p[i] : 0);
    return v;
}

// Clamps because several colour fields can add up to more than 255 in one primary; otherwise
// rounds to nearest.
uint8_t toByte(float v) {
    if (v <= 0) return 0;
    if (v >= 255) return 255;
    return (uint8_t)(v + 0.5f);
}

}  // namespace

// Wavelengths outside 380-780 nm stay black. Between the pure bands the primaries blend linearly:
// 490 nm gives green 0.5 and blue 0.5, 595 nm gives red 1 and green 0.5.
void wavelengthColour(unsigned nm, float* r, float* g, float* b) {
    *r = *g = *b = 0;
    if (nm >= 610 && nm <= 700) {
        *r = 1;
    } else if (nm >= 500 && nm <= 560) {
        *g = 1;
    } else if (nm >= 430 && nm <= 480) {
        *b = 1;
    } else if (nm >= 380 && nm < 430) {
        *r = (430 - nm) / 50.0f * 0.6f, *b = 1;
    } else if (nm > 480 && nm < 500) {
        *g = (nm - 480) / 20.0f, *b = (500 - nm) / 20.0f;
    } else if (nm > 560 && nm < 580) {
        *r = (nm - 560) / 20.0f, *g = 1;
    } else if (nm >= 580 && nm < 610) {
        *r = 1, *g = (610 - nm) / 30.0f;
    } else if (nm > 700 && nm <= 780) {
        *r = 0.3f + 0.7f * (780 - nm) / 80.0f;
    }
}

// Walks the 16-bit tags, two per word, and assigns byte offsets in tag order. On failure the
// layout is left partly filled, so it must not be used for decoding until a later build succeeds.
bool BeamLayout::build(const uint8_t* words, unsigned wordCount, std::string* why) {
    x_ = y_ = intensity_ = Field();
    colourCount_ = 0;
    size_ = 0;
    Field* last = nullptr;  // the field a precision tag widens
    unsigned tags = wordCount * 2;
    for (unsigned i = 0; i < tags; i++) {
        uint16_t tag = be16(words + 2 * i);
        // Tag 0x527E splits into category 5, sub 2, id 7, param 14; its low 10 bits are the
        // wavelength, 638 nm.
        unsigned category = tag >> 12, sub = (tag >> 8) & 0xF, id = (tag >> 4) & 0xF, param = tag & 0xF;
        if (category == 0) {
            // param counts further tags to skip, and they must all lie within the configuration.
            if (i + param >= tags) return *why = "void tag " + std::to_string(i) + " skips past the end", false;
            i += param;
            last = nullptr;
            continue;
        }
        if (category == 1) {
            last = nullptr;
            continue;
        }
        if (category != 4 && category != 5)
            return *why = "unsupported tag 0x" + [&] {
                char b[8];
                snprintf(b, sizeof b, "%04X", tag);
                return std::string(b);
            }() + " at " + std::to_string(i), false;
        // Keeps a whole sample within the decoder's 512-byte carry buffer.
        if (size_ >= 510) return *why = "sample larger than 510 bytes", false;
        // A tag that gets this far takes one byte of the sample, whether or not its field is
        // drawn.
        uint16_t offset = (uint16_t)size_++;
        if (category == 4 && sub == 0 && id == 1) {  // precision
            // The extra byte directly follows the field, so widening is enough: 0x4200 then 0x4010
            // makes X two bytes at offset 0. After a field that is not drawn, last is null and the
            // byte is just skipped.
            if (last) last->width++;
            continue;
        }
        last = nullptr;
        Field* f = nullptr;
        // Only the first X, Y and intensity count; a repeated one, or a colour beyond the
        // sixteenth, still occupies its byte but is not decoded.
        if (category == 4 && sub == 2 && id == 0 && param == 0 && !x_.width) {
            f = &x_;
        } else if (category == 4 && sub == 2 && id == 1 && param == 0 && !y_.width) {
            f = &y_;
        } else if (category == 5 && sub == 12 && id == 1 && !intensity_.width) {
            f = &intensity_;
        } else if (category == 5 && sub <= 3 && colourCount_ < 16) {
            Colour& c = colours_[colourCount_++];
            wavelengthColour(tag & 0x3FF, &c.r, &c.g, &c.b);
            c.field = Field();
            f = &c.field;
        }
        if (f) {
            f->offset = offset;
            f->width = 1;
            last = f;
        }
    }
    if (!x_.width || !y_.width) return *why = "no X and Y fields", false;
    return true;
}

// Reads sampleSize() bytes from s and needs a layout that was built successfully.
void BeamLayout::decode(const uint8_t* s, BeamPoint* out) const {
    // Left alignment puts the field's sign bit in bit 31, so a 2-byte 0x8000 gives -1 and 0x4000
    // gives 0.5.
    out->x = (float)((int32_t)leftAligned(s + x_.offset, x_.width) / 2147483648.0);
    out->y = (float)((int32_t)leftAligned(s + y_.offset, y_.width) / 2147483648.0);
    float scale = 255.0f;
    if (intensity_.width) scale *= (float)(leftAligned(s + intensity_.offset, intensity_.width) / 4294967295.0);
    float r = 0, g = 0, b = 0;
    for (unsigned i = 0; i < colourCount_; i++) {
        const Colour& c = colours_[i];
        // A 1-byte value 0x80 gives 0.5, which at full intensity and a pure primary ends up as
        // 128.
        float v = (float)(leftAligned(s + c.field.offset, c.field.width) / 4294967295.0);
        r += v * c.r, g += v * c.g, b += v * c.b;
    }
    out->r = toByte(r * scale), out->g = toByte(g * scale), out->b = toByte(b * scale);
}

int64_t ChannelDecoder::streamTimeOf(uint32_t timestamp) {
    if (!timeSeen_) {
        timeSeen_ = true;
        lastTimestamp_ = timestamp;
        streamUS_ = 0;
        return 0;
    }
    // The signed difference carries over the 32-bit wrap: from 0xFFFFFFF0 to 0x00000010 adds 32
    // us. A timestamp slightly behind the last one moves the time back.
    streamUS_ += (int32_t)(timestamp - lastTimestamp_);
    lastTimestamp_ = timestamp;
    return streamUS_;
}

void ChannelDecoder::samples(const uint8_t* bytes, size_t n, int64_t t, uint32_t durationUS,
                             std::vector<TimedPoint>* out, ChunkInfo* info) {
    unsigned size = layout_.sampleSize();
    // Counts whole samples only; leftover bytes are the caller's to keep or drop. size must not be
    // 0.
    size_t count = n / size;
    for (size_t i = 0; i < count; i++) {
        TimedPoint tp;
        // Spreads the samples evenly over the duration: 4 samples in 1000 us fall at t, t+250,
        // t+500 and t+750.
        tp.t = t + (count ? (int64_t)durationUS * (int64_t)i / (int64_t)count : 0);
        layout_.decode(bytes + i * size, &tp.p);
        out->push_back(tp);
    }
    info->points += count;
}

bool ChannelDecoder::message(const uint8_t* m, size_t length, std::vector<TimedPoint>* out, ChunkInfo* info,
                             std::string* fault) {
    *info = ChunkInfo();
    if (length < 8) return *fault = "message of " + std::to_string(length) + " bytes, below its 8-byte header", false;
    uint16_t contentID = be16(m + 2);
    unsigned chunkType = contentID & 0xFF;
    // Done before the remaining checks, so a message rejected further down still advances the
    // stream time.
    int64_t t = streamTimeOf(be32(m + 4));
    info->t = t;
    size_t at = 8;
    bool close = false;
    if (chunkType < 0xC0 && (contentID & 0x4000)) {
        if (length < 12) return *fault = "configuration header cut at " + std::to_string(length) + " bytes", false;
        unsigned words = m[8], flags = m[9];
        // Bounds the words before they are compared, copied or built from.
        if (12 + (size_t)words * 4 > length)
            return *fault = std::to_string(words) + " configuration words in a message of " + std::to_string(length) +
                            " bytes",
                   false;
        info->configured = true;
        close = (flags & 0x02) != 0;
        if (flags & 0x01) {
            routed_ = true;
            // The layout is rebuilt only when something changed or the last build failed. Sizes
            // are compared before memcmp, so it never reads past words_.
            if (serviceID_ != m[10] || serviceMode_ != m[11] || words_.size() != words * 4u ||
                (words && memcmp(words_.data(), m + 12, words * 4u) != 0) || !layoutValid_) {
                serviceID_ = m[10];
                serviceMode_ = m[11];
                words_.assign(m + 12, m + 12 + words * 4);
                std::string why;
                // Mode 0 needs no layout; the test on serviceMode_ below keeps its chunks from
                // being decoded.
                layoutValid_ = serviceMode_ == 0 || layout_.build(m + 12, words, &why);
                // The channel may stay routed here, but its chunks are skipped until a
                // configuration builds.
                if (!layoutValid_) {
                    info->closed = close;
                    if (close) routed_ = false;
                    return *fault = "channel configuration not drawable: " + why, false;
                }
            }
        }
        at = 12 + (size_t)words * 4;
    }
    bool ok = true;
    if (routed_ && layoutValid_ && serviceMode_ != 0) {
        unsigned size = layout_.sampleSize();
        const uint8_t* chunk = m + at;
        size_t n = length - at;
        if (chunkType == 0xC0) {
            if (size) {
                // A sequel continues the frame: complete the sample it ended with first.
                size_t take = size - carryLength_;
                // With 8-byte samples and 5 bytes carried, a 20-byte chunk gives 3 bytes to finish
                // that sample; the other 17 hold two samples and 1 byte to carry.
                if (carryLength_) {
                    // Still not enough for a sample: everything is kept, and n = 0 makes the steps
                    // below do nothing.
                    if (n < take) {
                        memcpy(carry_ + carryLength_, chunk, n);
                        carryLength_ += n;
                        n = 0;
                    } else {
                        memcpy(carry_ + carryLength_, chunk, take);
                        samples(carry_, size, fragmentTime_, 0, out, info);
                        chunk += take, n -= take;
                        carryLength_ = 0;
                    }
                }
                samples(chunk, n, fragmentTime_, 0, out, info);
                size_t rest = n % size;
                memcpy(carry_ + carryLength_, chunk + n - rest, rest);
                carryLength_ += rest;
                info->kind = ChunkInfo::FRAGMENT;
                info->t = fragmentTime_;
            }
        } else if (chunkType != 0 && n < 4) {
            // No return here, so a close request in the same message is still carried out.
            ok = false;
            *fault = "chunk header cut at " + std::to_string(length) + " bytes";
        } else if (chunkType == 1 && serviceMode_ == 1) {
            info->kind = ChunkInfo::WAVE;
            // The duration is the low 24 bits of the chunk header.
            info->durationUS = be32(chunk) & 0x00FFFFFF;
            samples(chunk + 4, n - 4, t, info->durationUS, out, info);
        } else if ((chunkType == 2 || chunkType == 3) && serviceMode_ == 2) {
            info->kind = ChunkInfo::FRAME;
            info->durationUS = be32(chunk) & 0x00FFFFFF;
            // The frame's samples share its time: a projector scans the whole frame
            // again and again until the next one.
            samples(chunk + 4, n - 4, t, 0, out, info);
            // A new frame discards what an unfinished one left behind.
            carryLength_ = 0;
            // Sequels are stamped with this time instead of their own message's.
            fragmentTime_ = t;
            // Only type 3 keeps its trailing partial sample for a sequel; type 2 drops it.
            if (chunkType == 3) {
                size_t rest = (n - 4) % size;
                memcpy(carry_, chunk + n - rest, rest);
                carryLength_ = rest;
            }
        }
    }
    if (close) {
        routed_ = false;
        // Forces the next configuration to build its layout afresh. The stream time runs on across
        // a close.
        layoutValid_ = false;
        words_.clear();
        serviceID_ = serviceMode_ = 0;
        carryLength_ = 0;
        info->closed = true;
    }
    return ok;
}

}  // namespace beamview
