// RIFF/WAVE files: a 12-byte RIFF header ("RIFF", size, "WAVE"), then chunks
// of a 4-byte tag and a little-endian 32-bit size, each padded to an even
// length. The "fmt " chunk describes the samples (PCM, or the extensible
// format with the PCM sub-format GUID); the "data" chunk holds the frames.
// All fields are little-endian.
//
// This is the codec only: the layout, the parser with its checks and fault
// texts (the reader accepts 48 kHz 16-bit PCM), and a writer of the
// canonical header. It allocates nothing and knows no driver. Any thread may
// call it; the caller serialises access to a stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/IDNFileFormat.h"

namespace wavfile {

using ErrorText = idnfile::ErrorText;

enum : unsigned {
    RIFF_HEADER_SIZE = 12,  // "RIFF", size, "WAVE"
    CHUNK_HEADER_SIZE = 8,  // tag, size
    FMT_PCM_SIZE = 16,      // the "fmt " fields every format has
    FMT_EXTENSIBLE_SIZE = 40,
    EXTENSIBLE_CB_SIZE = 22,
    CANONICAL_HEADER_SIZE = RIFF_HEADER_SIZE + CHUNK_HEADER_SIZE + FMT_PCM_SIZE + CHUNK_HEADER_SIZE,         // 44
    EXTENSIBLE_HEADER_SIZE = RIFF_HEADER_SIZE + CHUNK_HEADER_SIZE + FMT_EXTENSIBLE_SIZE + CHUNK_HEADER_SIZE, // 68
};

// Field offsets of the "fmt " chunk body.
enum : unsigned {
    FMT_OFS_TAG = 0,
    FMT_OFS_CHANNELS = 2,
    FMT_OFS_SAMPLES_PER_SEC = 4,
    FMT_OFS_AVG_BYTES_PER_SEC = 8,
    FMT_OFS_BLOCK_ALIGN = 12,
    FMT_OFS_BITS_PER_SAMPLE = 14,
    FMT_OFS_CB_SIZE = 16,
    FMT_OFS_VALID_BITS = 18,
    FMT_OFS_CHANNEL_MASK = 20,
    FMT_OFS_SUB_FORMAT = 24,
};

enum : uint16_t { FORMAT_PCM = 0x0001, FORMAT_EXTENSIBLE = 0xFFFE };

// What the reader plays.
enum : uint32_t { SAMPLES_PER_SEC = 48000, BITS_PER_SAMPLE = 16, BYTES_PER_SAMPLE = 2 };

// KSDATAFORMAT_SUBTYPE_PCM as it lies in the file (GUID fields little-endian).
extern const uint8_t PCM_SUB_FORMAT[16];

struct Format {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    // Extensible format only.
    uint16_t cbSize;
    uint16_t validBitsPerSample;
    uint32_t channelMask;
    uint8_t subFormat[16];
};

// The parse result: where the frames are and how they are laid out.
struct Image {
    Format format;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint16_t blockAlign;  // bytes per frame
    int64_t dataFP;       // first byte of the frames
    uint32_t dataSize;    // bytes of frames
};

// Sequential access to the file being parsed.
class Stream {
public:
    // Exactly n bytes; false with "fread failed" or the like.
    virtual bool read(void* bytes, size_t n, ErrorText* err) = 0;
    // Moves n bytes on; false with the cause.
    virtual bool skip(uint32_t n, ErrorText* err) = 0;
    // Bytes consumed so far (file position).
    virtual int64_t position() const = 0;

protected:
    ~Stream() = default;
};

// Stream over bytes in memory.
class MemoryStream : public Stream {
public:
    MemoryStream(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool read(void* bytes, size_t n, ErrorText* err) override;
    bool skip(uint32_t n, ErrorText* err) override;
    int64_t position() const override { return (int64_t)at_; }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
};

// Receives the parser's log lines (information).
typedef void (*ParseLog)(void* context, const char* line);

// Parses up to the start of the "data" chunk. name is the file's name in
// the fault texts ("%s is no RIFF file", "%s - unsupported frequency %u",
// ...). The data size is as declared; the caller bounds it by the file.
bool parse(Stream& stream, const char* name, Image* out, ErrorText* err, ParseLog log = nullptr,
           void* logContext = nullptr);

// Frames and milliseconds of a data size.
inline uint32_t frameCount(const Image& image) { return image.blockAlign ? image.dataSize / image.blockAlign : 0; }
inline uint64_t durationMS(const Image& image) {
    return image.samplesPerSec ? (uint64_t)frameCount(image) * 1000u / image.samplesPerSec : 0;
}

// Writes the canonical header of 16-bit PCM (44 bytes), or of the
// extensible format (68 bytes, PCM sub-format, no channel mask) with
// extensible set. Returns the header size.
unsigned writeHeader(uint8_t* out, uint16_t channels, uint32_t samplesPerSec, uint32_t dataSize, bool extensible);

}  // namespace wavfile
