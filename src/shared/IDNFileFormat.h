// IDN stream files: a 128-byte file header, then messages that each begin
// with a 4-byte header (totalSize, contentID). Anchors (one per recorded
// stream, with its track table) are chained from the file header; each
// anchor's movie is a run of IDN-Stream channel messages with optional
// start and closing beacons; locator messages chained from the anchor list
// the channel message at which reading starts for every whole second.
// All multi-byte fields are big-endian; a file position ("FP") is a signed
// 64-bit byte offset, 0 meaning "none".
//
// This is the codec only: record layouts, readers and writers of single
// records, the checks with their fault texts, and the loader steps that
// walk a file through a FileAccess. It allocates nothing and knows no
// driver; the file reader feed and the writer build on it. Every function
// may be called from any thread; the caller serialises access to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/console.h"

namespace idnfile {

enum : unsigned {
    FILE_HEADER_SIZE = 128,
    MIN_FILE_LENGTH = 80,  // below this not even the signature block is there
    TITLE_SIZE = 60,
    NAME_SIZE = 20,  // anchor and track names
    MESSAGE_HEADER_SIZE = 4,
    CHANNEL_HEADER_SIZE = 8,  // message header plus the channel message timestamp
    ANCHOR_FIXED_SIZE = 128,
    TRACK_ENTRY_SIZE = 64,
    LOCATOR_FIXED_SIZE = 16,
    LOCATOR_ENTRY_SIZE = 8,
    LOCATOR_MAX_ENTRIES = 8189,
    BEACON_SIZE = 32,
    BEACON_FILLER_SIZE = 24,
};

enum : uint8_t { FORMAT_1 = 0x01, VERSION_1 = 0x01 };

enum : uint16_t {
    CONTENTID_CHANNEL_FLAG = 0x8000,  // every channel message has bit 15 set
    CONTENTID_ANCHOR = 0x3880,
    CONTENTID_LOCATOR = 0x3884,
    CONTENTID_START_BEACON = 0x3815,
    CONTENTID_CLOSE_BEACON = 0x3817,
};

// Field offsets of the file header.
enum : unsigned {
    HDR_OFS_SIGNATURE = 0,
    HDR_OFS_TITLE = 4,
    HDR_OFS_DELIMITER = 64,
    HDR_OFS_FORMAT = 66,
    HDR_OFS_VERSION = 67,
    HDR_OFS_CREATION = 72,
    HDR_OFS_FIRST_ANCHOR = 96,
};

// Field offsets of the anchor message.
enum : unsigned {
    ANC_OFS_NAME = 4,
    ANC_OFS_NEXT = 24,
    ANC_OFS_DURATION = 48,
    ANC_OFS_MOVIE_FIRST = 96,
    ANC_OFS_MOVIE_LAST = 104,
    ANC_OFS_MOVIE_LENGTH = 112,
    ANC_OFS_MOVIE_LOCATOR = 120,
};

// Field offsets of track entries, locator and beacon messages.
enum : unsigned {
    TRK_OFS_SERVICE_ID = 0,
    TRK_OFS_SERVICE_TYPE = 1,
    TRK_OFS_FLAGS = 2,
    TRK_OFS_NAME = 4,
    LOC_OFS_NEXT = 8,
    BCN_OFS_CONTENT_ID2 = 4,
    BCN_OFS_CRC = 6,
    BCN_OFS_FILLER = 8,
};

// The text of the first cause of a failure; the caller raises it.
struct ErrorText {
    char text[192];
    ErrorText() { text[0] = 0; }
    // Sets the text; always false, so that a check can "return err->set(...)".
    bool set(const char* format, ...) TSR_PRINTF(2, 3);
};

// ---- records --------------------------------------------------------------------

struct FileHeader {
    char title[TITLE_SIZE + 1];
    uint8_t format;
    uint8_t version;
    uint64_t creationMS;  // milliseconds since 1970-01-01 00:00 UTC
    int64_t firstAnchorFP;
};

struct MessageHeader {
    uint16_t totalSize;
    uint16_t contentID;
    bool isChannelMessage() const { return (contentID & CONTENTID_CHANNEL_FLAG) != 0; }
};

struct AnchorRecord {
    uint16_t totalSize;
    char name[NAME_SIZE + 1];
    int64_t nextFP;
    uint32_t durationMS;
    int64_t movieFirstFP;
    int64_t movieLastFP;
    int64_t movieLength;
    int64_t movieLocatorFP;
    unsigned trackCount;  // from totalSize
};

struct TrackEntry {
    uint8_t serviceID;  // 0: an entry that readers skip
    uint8_t serviceType;
    uint8_t flags;
    char name[NAME_SIZE + 1];
};

struct LocatorHeader {
    uint16_t totalSize;
    int64_t nextFP;
    unsigned entryCount;
};

// ---- single records: read and check, write --------------------------------------

inline MessageHeader readMessageHeader(const uint8_t* bytes);
void writeMessageHeader(uint8_t* bytes, uint16_t totalSize, uint16_t contentID);

// bytes holds min(fileLength, 128) bytes of the file's start. Checks the
// length, signature, delimiter, format and version.
bool readFileHeader(const uint8_t* bytes, int64_t fileLength, FileHeader* out, ErrorText* err);
// 128 bytes; the title is cut at 60 bytes; reserved fields are zero.
void writeFileHeader(uint8_t* bytes, const char* title, uint64_t creationMS, int64_t firstAnchorFP);

// The 128 fixed bytes of the anchor message at fp: content ID and a track
// payload of whole entries.
bool readAnchor(const uint8_t* bytes, int64_t fp, AnchorRecord* out, ErrorText* err);
// The 128 fixed bytes; totalSize follows from trackCount.
void writeAnchor(uint8_t* bytes, const AnchorRecord& anchor);
// Size of the anchor message with n tracks.
inline unsigned anchorSize(unsigned trackCount) { return ANCHOR_FIXED_SIZE + TRACK_ENTRY_SIZE * trackCount; }

void readTrack(const uint8_t* bytes, TrackEntry* out);
void writeTrack(uint8_t* bytes, const TrackEntry& track);

// Anchor without a movie (movieFirstFP 0): the other movie fields are zero.
bool checkNoMovie(const AnchorRecord& anchor, ErrorText* err);
// movieLength covers movieFirstFP up to the end of the message at movieLastFP.
bool checkMovieLength(const AnchorRecord& anchor, unsigned lastSize, ErrorText* err);

// The 16 fixed bytes of the locator message at fp.
bool readLocatorHeader(const uint8_t* bytes, int64_t fp, LocatorHeader* out, ErrorText* err);
void writeLocatorHeader(uint8_t* bytes, unsigned entryCount, int64_t nextFP);
inline unsigned locatorSize(unsigned entryCount) { return LOCATOR_FIXED_SIZE + LOCATOR_ENTRY_SIZE * entryCount; }
// A table that is not empty and starts at the movie's first channel message.
bool checkLocatorTable(const char* anchorName, const int64_t* table, size_t count, int64_t firstChannelFP,
                       ErrorText* err);

// CRC-16/ARC: reflected polynomial 0x8005, initial value 0, no final XOR.
uint16_t crc16Arc(const uint8_t* bytes, size_t length);
// A 32-byte beacon with the given filler.
void writeBeacon(uint8_t* bytes, uint16_t contentID, const uint8_t* filler);
// The beacon message at fp (totalSize bytes of it, at most 32 given): size,
// repeated content ID and CRC.
bool checkBeacon(const uint8_t* bytes, unsigned totalSize, int64_t fp, ErrorText* err);
inline bool isBeacon(uint16_t contentID) {
    return contentID == CONTENTID_START_BEACON || contentID == CONTENTID_CLOSE_BEACON;
}

// Locator entry that covers the position (microseconds from the movie's
// first channel message, 0 or more).
inline uint64_t locatorIndex(int64_t positionUS) { return (uint64_t)positionUS / 1000000u; }

// ---- walking a file ------------------------------------------------------------

// Byte access to a file. read fills n bytes from fp; on failure it answers
// false and leaves its reason (the system's) in the error text.
//
// fileLength answers the file's length: every record the loaders read, and
// every count and position in it, is checked against it before the caller
// allocates anything for them, so a table is never larger than the file
// that describes it. A negative length (unknown) lets nothing in.
class FileAccess {
public:
    virtual bool read(int64_t fp, void* bytes, size_t n, ErrorText* err) = 0;
    virtual int64_t fileLength() const = 0;
    // True when n bytes from fp lie within the file.
    bool holds(int64_t fp, uint64_t n) const {
        int64_t length = fileLength();
        return fp >= 0 && length >= 0 && fp <= length && n <= (uint64_t)(length - fp);
    }

protected:
    ~FileAccess() = default;
};

// FileAccess over bytes in memory (not owned: they must outlive it).
class MemoryFileAccess : public FileAccess {
public:
    MemoryFileAccess(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool read(int64_t fp, void* bytes, size_t n, ErrorText* err) override;
    int64_t fileLength() const override { return (int64_t)size_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// FileAccess over an open C stream (not owned): reads by seeking, the
// length taken once when it is made.
class StdioFileAccess : public FileAccess {
public:
    explicit StdioFileAccess(FILE* f);
    bool read(int64_t fp, void* bytes, size_t n, ErrorText* err) override;
    int64_t fileLength() const override { return length_; }

private:
    FILE* f_;
    int64_t length_ = -1;
};

// What the loader learns about one anchor's movie.
struct MovieInfo {
    bool present;             // movieFirstFP set and at least one channel message
    int64_t firstChannelFP;   // first channel message of the movie
    uint32_t firstTimestamp;  // its timestamp
    unsigned lastSize;        // totalSize of the message at movieLastFP
    size_t locatorCount;      // entries of the locator table (0 without)
};

// The anchor at fp: reads and checks its fixed part.
bool loadAnchor(FileAccess& file, int64_t fp, AnchorRecord* out, ErrorText* err);
// Track index of the anchor at fp.
bool loadTrack(FileAccess& file, int64_t anchorFP, unsigned index, TrackEntry* out, ErrorText* err);
// The movie checks of an anchor: fields, length, the first channel message
// (skipping and checking beacons before it), the size of the locator table.
// A movie without channel message answers true with present false; warning
// then holds why ("Anchor %s: Ignored, movie has no channel message").
bool loadMovie(FileAccess& file, const AnchorRecord& anchor, MovieInfo* out, ErrorText* err, ErrorText* warning);
// Reads the locator table (count entries as loadMovie found, at most an
// eighth of the file's length) into table and checks it.
bool loadLocatorTable(FileAccess& file, const AnchorRecord& anchor, const MovieInfo& movie, int64_t* table,
                      ErrorText* err);

// ---- inline definitions -----------------------------------------------------------

inline MessageHeader readMessageHeader(const uint8_t* bytes) {
    return MessageHeader{(uint16_t)(bytes[0] << 8 | bytes[1]), (uint16_t)(bytes[2] << 8 | bytes[3])};
}

}  // namespace idnfile
