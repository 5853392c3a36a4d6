// How an ILDA show file becomes IDN-Stream laser traffic, shared by the
// "ILDA" feed of the reader driver and by the conversion into an IDN stream
// file (so that both give the same messages):
//
// - Index: what a file holds, from one scan: every frame (its records'
//   position, point count, format, projector and palette) and every
//   palette, with a summary for listings.
// - Timeline: the order in which one projector's frames (or all frames) are
//   shown at a point rate, each frame repeated so many times, optionally
//   looping; it cuts frames into pieces of at most 200 points and gives
//   each piece its stream time and duration. Times are those of the points
//   shown so far, so the durations of a frame's pieces add up to the
//   frame's (its point count over the point rate, to the microsecond), and
//   the frames' to the show's.
// - buildMessage: one piece as a channel message of laser wave samples:
//   X and Y at 16 bits, red 638 nm, green 532 nm and blue 460 nm at 8 bits,
//   with the routing configuration on the first piece and again once more
//   than 250 ms have passed, and the close on the last piece of a show that
//   does not loop.
//
// Index and Timeline belong to one thread at a time (the reader's state
// semaphore or the converting caller keeps them apart).
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/ILDAFormat.h"

namespace ildashow {

using ErrorText = idnfile::ErrorText;

enum : unsigned {
    MOST_POINTS_PER_MESSAGE = 200,  // a message with configuration stays below 1472 bytes
    SAMPLE_SIZE = 7,
    DESCRIPTOR_WORDS = 4,
    CONFIG_INTERVAL_US = 250000,
    DEFAULT_POINT_RATE = 30000,
    MIN_POINT_RATE = 1000,
    MAX_POINT_RATE = 200000,
    MAX_REPEAT = 65535,
    // Largest message: header, configuration, chunk header, samples.
    MAX_MESSAGE_SIZE = 8 + 4 + 4 * DESCRIPTOR_WORDS + 4 + MOST_POINTS_PER_MESSAGE * SAMPLE_SIZE,
};

enum : uint8_t {
    SERVICE_MODE = 0x01,  // graphic, continuous
    SERVICE_ID = 1,       // of the routing configuration (and of the converted file's track)
    SERVICE_TYPE = 0x80,  // laser projector, for the converted file's track
};

// Sample descriptors: X, Y with 16-bit precision, red 638 nm, green 532 nm,
// blue 460 nm, a void tag to whole words.
extern const uint16_t DESCRIPTORS[2 * DESCRIPTOR_WORDS];

// Reads of a show's records through a window of 64 KiB, so that the
// section headers between frames cost no seek: sequential reads of a
// timeline refill it once per window.
class RecordWindow : public idnfile::FileAccess {
public:
    static constexpr size_t kSize = 65536;

    RecordWindow() = default;
    ~RecordWindow();
    RecordWindow(const RecordWindow&) = delete;
    RecordWindow& operator=(const RecordWindow&) = delete;

    // Reads go to file (length bytes) from now on; the window is empty.
    void attach(idnfile::FileAccess* file, int64_t length);
    // Reads come from the file's bytes in memory (a mapping) from now on.
    void attachMapped(const uint8_t* bytes, int64_t length);
    // Allocates the window's buffer ahead of the reads (a mapped window has
    // none). false when it cannot be had.
    bool reserve();
    // Frees the window's buffer.
    void release();
    bool read(int64_t fp, void* bytes, size_t n, ErrorText* err) override;
    int64_t fileLength() const override { return length_; }
    // The n bytes at fp in the window (n at most kSize), valid until the
    // next call; null with the cause.
    const uint8_t* view(int64_t fp, size_t n, ErrorText* err);

private:
    idnfile::FileAccess* file_ = nullptr;
    const uint8_t* mapped_ = nullptr;
    int64_t length_ = 0;
    uint8_t* bytes_ = nullptr;
    int64_t start_ = 0, end_ = 0;  // the file's bytes the window holds
};

struct Frame {
    int64_t recordsFP;
    uint32_t points;
    uint16_t number;
    uint8_t format;
    uint8_t projector;
    int32_t palette;  // index of the file's palette in force, -1: the default one
};

enum : unsigned { SUMMARY_NAMES = 16 };

struct Summary {
    unsigned formats;  // bit n: format n is used (palettes included)
    unsigned palettes;
    uint64_t points;
    uint32_t minPoints, maxPoints;
    uint32_t indexedFrames, defaultPaletteFrames;  // indexed frames, and those shown through the default palette
    uint8_t projectors[32];                        // bit n of byte n / 8: projector n has frames
    // Distinct names in the order first seen (at most SUMMARY_NAMES each).
    unsigned frameNames, companyNames;
    char frameName[SUMMARY_NAMES][ildafile::NAME_SIZE + 1];
    char companyName[SUMMARY_NAMES][ildafile::NAME_SIZE + 1];
    bool moreFrameNames, moreCompanyNames;
};

class Index : private ildafile::Visitor {
public:
    Index() = default;
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Scans the file (length bytes) through the window. false with the
    // fault text; nothing is kept then. A frame cut short at the end is kept
    // with what is there: scanResult().truncatedFP tells.
    bool load(RecordWindow& file, int64_t length, ErrorText* err);
    void clear();

    size_t frameCount() const { return frameCount_; }
    const Frame& frame(size_t i) const { return frames_[i]; }
    ildafile::Palette palette(int32_t id) const;
    const Summary& summary() const { return summary_; }
    const ildafile::ScanResult& scanResult() const { return scan_; }

private:
    bool palette(const ildafile::SectionHeader& header, int64_t fp, const uint8_t* rgb, unsigned count,
                 ErrorText* err) override;
    bool frame(const ildafile::SectionHeader& header, int64_t fp, int64_t recordsFP, unsigned points,
               ErrorText* err) override;
    void noteName(const char* name, bool company);

    struct PaletteRef {
        uint32_t offset;
        uint16_t count;
    };
    Frame* frames_ = nullptr;
    size_t frameCount_ = 0, frameRoom_ = 0;
    PaletteRef* palettes_ = nullptr;
    size_t paletteCount_ = 0, paletteRoom_ = 0;
    uint8_t* rgb_ = nullptr;
    size_t rgbSize_ = 0, rgbRoom_ = 0;
    Summary summary_{};
    ildafile::ScanResult scan_{};
};

struct Settings {
    uint32_t pointRate = DEFAULT_POINT_RATE;
    uint32_t repeat = 1;
    bool loop = false;
};

// One message's worth of a frame.
struct Piece {
    size_t frame;     // in the index
    uint32_t first;   // first point of the frame
    uint32_t count;   // points, 1 to MOST_POINTS_PER_MESSAGE
    int64_t timeUS;   // stream time
    uint32_t durationUS;
    bool config;      // carries the routing configuration
    bool last;        // closes the channel
};

class Timeline {
public:
    // projector: 0-255, or -1 for every frame.
    void setup(const Index* index, int projector, const Settings& settings);
    // Frames of the projector in the file.
    size_t frames() const { return frames_; }
    // Points of one pass through them, repeats included.
    uint64_t passPoints() const { return passPoints_; }
    // Stream time of a point count from the start of a pass.
    int64_t pointsTimeUS(uint64_t points) const { return (int64_t)(points * 1000000u / settings_.pointRate); }

    // Positions at stream time targetUS: the frame shown then (looping, the
    // pass that holds it) plays whole from targetUS on. Beyond the end of a
    // show that does not loop there is nothing more.
    void position(int64_t targetUS);
    bool more() const { return more_; }
    // Nothing more until the next position.
    void stop() { more_ = false; }
    int64_t timeUS() const { return baseUS_ + pointsTimeUS(played_); }
    // The next piece; false when there is nothing more.
    bool next(Piece* out);

private:
    // The next frame of the projector after i (wrapping when looping), or
    // frameCount when none.
    size_t nextFrame(size_t i, bool wrap) const;
    bool matches(size_t i) const;

    const Index* index_ = nullptr;
    int projector_ = -1;
    Settings settings_;
    size_t frames_ = 0, firstFrame_ = 0;
    uint64_t passPoints_ = 0;
    // Position.
    bool more_ = false;
    size_t frame_ = 0;
    uint32_t shown_ = 0;  // repeats of the frame done
    uint32_t point_ = 0;  // next point of the frame
    uint64_t played_ = 0;  // points since the position
    int64_t baseUS_ = 0;
    int64_t configUS_ = 0;
    bool configSent_ = false;
};

// Bytes of the piece's message.
unsigned messageSize(const Piece& piece);
// Reads the piece's records through file and writes its message into out
// (messageSize bytes): channel channelID, routed to serviceID. false with
// the cause of a failed read.
bool buildMessage(RecordWindow& file, const Index& index, const Piece& piece, uint8_t channelID,
                  uint8_t serviceID, uint8_t* out, ErrorText* err);

}  // namespace ildashow
