/*
 * Reads and writes the headers of RIFF/WAVE files that hold PCM samples in one fixed rate and
 * sample size. The parser walks the chunks of a stream, checks the format chunk as soon as it
 * appears, and stops at the data chunk with the stream placed on the first sample byte. The writer
 * builds the matching header in memory, in a plain or an extensible form. Both sides share the
 * field offsets and the PCM sub-format bytes, so a change to either affects reading and writing
 * alike.
 */
#include "shared/WAVFormat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/byteorder.h"

namespace wavfile {

const uint8_t PCM_SUB_FORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// All or nothing: a read that asks for more than is left copies no bytes and moves to the end, so
// later reads fail too. Comparing n with size_ - at_ avoids the overflow that at_ + n could run
// into; it relies on at_ never passing size_.
bool MemoryStream::read(void* bytes, size_t n, ErrorText* err) {
    if (n > size_ - at_) {
        at_ = size_;
        return err->set("fread failed");
    }
    memcpy(bytes, bytes_ + at_, n);
    at_ += n;
    return true;
}

bool MemoryStream::skip(uint32_t n, ErrorText*) {
    // As a seek beyond the end of a file: the next read fails.
    at_ = n > size_ - at_ ? size_ : at_ + n;
    return true;
}

namespace {

// Without a log function nothing is formatted. Longer lines are cut to 191 characters plus the
// terminator.
void logLine(ParseLog log, void* context, const char* format, ...) TSR_PRINTF(3, 4);
void logLine(ParseLog log, void* context, const char* format, ...) {
    if (!log) return;
    char line[192];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(context, line);
}

// Decodes and checks the format chunk. The caller has read at least the PCM part into b, while
// size is the full chunk size from the file and may exceed what b holds. The fields are filled in
// before the checks, so after a failure f holds the values that were refused.
bool checkFormat(const uint8_t* b, uint32_t size, const char* name, Format* f, ErrorText* err, ParseLog log,
                 void* context) {
    memset(f, 0, sizeof *f);
    f->formatTag = getLE16(b + FMT_OFS_TAG);
    f->channels = getLE16(b + FMT_OFS_CHANNELS);
    f->samplesPerSec = getLE32(b + FMT_OFS_SAMPLES_PER_SEC);
    f->avgBytesPerSec = getLE32(b + FMT_OFS_AVG_BYTES_PER_SEC);
    f->blockAlign = getLE16(b + FMT_OFS_BLOCK_ALIGN);
    f->bitsPerSample = getLE16(b + FMT_OFS_BITS_PER_SAMPLE);
    if (f->formatTag != FORMAT_PCM && f->formatTag != FORMAT_EXTENSIBLE)
        return err->set("%s - unsupported format tag %04X", name, f->formatTag);
    logLine(log, context, "RIFF/WAVE(fmt): chunk=%u, fmt=0x%04X, channels=%u, samplesPerSec=%u", size, f->formatTag,
            f->channels, f->samplesPerSec);
    logLine(log, context, "RIFF/WAVE(fmt): avgBytesPerSec=%u, align=%u, bitsPerSample=%u", f->avgBytesPerSec,
            f->blockAlign, f->bitsPerSample);
    if (f->samplesPerSec != SAMPLES_PER_SEC) return err->set("%s - unsupported frequency %u", name, f->samplesPerSec);
    if (f->bitsPerSample != BITS_PER_SAMPLE)
        return err->set("%s - unsupported bits per sample %u", name, f->bitsPerSample);
    // No channels is no layout either: nothing could be read from it.
    if (f->channels == 0 || f->blockAlign != (uint32_t)f->channels * BYTES_PER_SAMPLE)
        return err->set("%s - block alignment mismatch", name);
    // Computed in 64 bits so that a large channel count cannot wrap the product round to a
    // matching 32-bit value.
    if (f->avgBytesPerSec != (uint64_t)f->channels * SAMPLES_PER_SEC * BYTES_PER_SAMPLE)
        return err->set("%s - Average bytes per second mismatch", name);
    // The plain PCM form ends here; the fields of the extension stay 0 from the memset.
    if (f->formatTag != FORMAT_EXTENSIBLE) return true;
    // A shorter chunk leaves these bytes of b unset, so cbSize counts as 0 and the next check
    // refuses the chunk.
    f->cbSize = size >= FMT_OFS_CB_SIZE + 2 ? getLE16(b + FMT_OFS_CB_SIZE) : 0;
    // The extension must be there in full, whatever cbSize claims.
    if (f->cbSize < EXTENSIBLE_CB_SIZE || size < FMT_EXTENSIBLE_SIZE)
        return err->set("%s - Extensible cbSize=%u", name, f->cbSize);
    f->validBitsPerSample = getLE16(b + FMT_OFS_VALID_BITS);
    f->channelMask = getLE32(b + FMT_OFS_CHANNEL_MASK);
    memcpy(f->subFormat, b + FMT_OFS_SUB_FORMAT, sizeof f->subFormat);
    if (f->validBitsPerSample != BITS_PER_SAMPLE)
        return err->set("%s - unsupported validBitsPerSample=%u", name, f->validBitsPerSample);
    if (memcmp(f->subFormat, PCM_SUB_FORMAT, sizeof f->subFormat) != 0) {
        const uint8_t* g = f->subFormat;
        // The first three groups are stored as little-endian numbers, the last eight bytes in
        // printing order.
        return err->set("%s - Extensible GUID mismatch %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", name,
                        getLE32(g), getLE16(g + 4), getLE16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                        g[15]);
    }
    return true;
}

}  // namespace

// Fills out and returns true at the first data chunk, provided that a format chunk came before it;
// chunks after the data are not looked at. On failure err holds the reason and out may be partly
// filled.
bool parse(Stream& s, const char* name, Image* out, ErrorText* err, ParseLog log, void* context) {
    memset(out, 0, sizeof *out);
    uint8_t h[RIFF_HEADER_SIZE];
    // Takes the stream's own message where a short read gets a more telling one below.
    ErrorText ignored;
    if (!s.read(h, 4, &ignored) || memcmp(h, "RIFF", 4) != 0) return err->set("%s is no RIFF file", name);
    if (!s.read(h + 4, 8, &ignored) || memcmp(h + 8, "WAVE", 4) != 0)
        return err->set("%s is no WAVE-RIFF file", name);

    bool haveFormat = false;
    for (;;) {
        uint8_t c[CHUNK_HEADER_SIZE];
        if (!s.read(c, sizeof c, &ignored))
            return err->set(haveFormat ? "%s - data section expected" : "%s - No format tag", name);
        uint32_t size = getLE32(c + 4);
        // Chunks start at even offsets, and the pad byte is not part of the size: a chunk of 5
        // bytes takes up 6.
        uint32_t pad = size & 1;
        if (memcmp(c, "fmt ", 4) == 0) {
            if (size < FMT_PCM_SIZE) return err->set("%s - invalid format sub chunk size %u", name, size);
            uint8_t body[FMT_EXTENSIBLE_SIZE];
            // Reads no more than the extensible layout needs. For a chunk of 50 bytes and a
            // 40-byte body, the remaining 10 are skipped below.
            uint32_t n = size < sizeof body ? size : (uint32_t)sizeof body;
            if (!s.read(body, n, err)) return false;
            if (!checkFormat(body, size, name, &out->format, err, log, context)) return false;
            uint32_t rest = size - n;
            if ((rest || pad) && !s.skip(rest + pad, err)) return false;
            haveFormat = true;
        } else if (memcmp(c, "data", 4) == 0) {
            if (!haveFormat) return err->set("%s - No format tag", name);
            out->channels = out->format.channels;
            out->samplesPerSec = out->format.samplesPerSec;
            out->blockAlign = out->format.blockAlign;
            // The chunk header has just been read, so this is the position of the first sample
            // byte.
            out->dataFP = s.position();
            out->dataSize = size;
            uint64_t ms = durationMS(*out);
            // Shown as minutes, seconds and milliseconds: 83456 ms becomes 1:23.456.
            logLine(log, context, "RIFF/WAVE(data): size=%u, duration=%u:%02u.%03u", size, (unsigned)(ms / 60000),
                    (unsigned)(ms / 1000 % 60), (unsigned)(ms % 1000));
            return true;
        } else {
            logLine(log, context, "RIFF/WAVE: Ignored chunk, id='%.4s', size=%u", (const char*)c, size);
            if (!s.skip(size + pad, err)) return false;
        }
    }
}

// The buffer at out must have room for the header of the chosen form. The result is the header's
// length, which is also the offset at which the samples begin.
unsigned writeHeader(uint8_t* out, uint16_t channels, uint32_t samplesPerSec, uint32_t dataSize, bool extensible) {
    unsigned fmtSize = extensible ? FMT_EXTENSIBLE_SIZE : FMT_PCM_SIZE;
    unsigned headerSize = extensible ? EXTENSIBLE_HEADER_SIZE : CANONICAL_HEADER_SIZE;
    // Fields not set below, such as the channel mask of the extensible form, stay 0.
    memset(out, 0, headerSize);
    memcpy(out, "RIFF", 4);
    // Counts everything after the first 8 bytes, including the pad byte of odd data. With a
    // 44-byte header and 5 data bytes: 36 + 5 + 1 = 42.
    putLE32(out + 4, headerSize - 8 + dataSize + (dataSize & 1));
    memcpy(out + 8, "WAVE", 4);
    uint8_t* c = out + RIFF_HEADER_SIZE;
    memcpy(c, "fmt ", 4);
    putLE32(c + 4, fmtSize);
    uint8_t* b = c + CHUNK_HEADER_SIZE;
    putLE16(b + FMT_OFS_TAG, extensible ? FORMAT_EXTENSIBLE : FORMAT_PCM);
    putLE16(b + FMT_OFS_CHANNELS, channels);
    putLE32(b + FMT_OFS_SAMPLES_PER_SEC, samplesPerSec);
    putLE32(b + FMT_OFS_AVG_BYTES_PER_SEC, samplesPerSec * channels * BYTES_PER_SAMPLE);
    putLE16(b + FMT_OFS_BLOCK_ALIGN, (uint16_t)(channels * BYTES_PER_SAMPLE));
    putLE16(b + FMT_OFS_BITS_PER_SAMPLE, BITS_PER_SAMPLE);
    if (extensible) {
        putLE16(b + FMT_OFS_CB_SIZE, EXTENSIBLE_CB_SIZE);
        putLE16(b + FMT_OFS_VALID_BITS, BITS_PER_SAMPLE);
        memcpy(b + FMT_OFS_SUB_FORMAT, PCM_SUB_FORMAT, sizeof PCM_SUB_FORMAT);
    }
    uint8_t* d = b + fmtSize;
    memcpy(d, "data", 4);
    // The bare data size; unlike the RIFF size above, it leaves out the pad byte.
    putLE32(d + 4, dataSize);
    return headerSize;
}

}  // namespace wavfile
