#include "shared/IDNFileFormat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/fileio.h"

namespace idnfile {

bool ErrorText::set(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A message longer than the 192-byte buffer is cut and still zero-terminated. A second call
    // replaces the earlier text.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return false;
}

namespace {

// A text field of n bytes, zero-terminated when shorter.
void copyName(char* out, const uint8_t* field, size_t n) {
    // out needs n + 1 bytes: a field filled to its last byte has no zero of its own, so a full
    // 60-byte title puts the terminator at out[60].
    size_t i = 0;
    while (i < n && field[i]) {
        out[i] = (char)field[i];
        i++;
    }
    out[i] = 0;
}

// Clearing the whole field first pads short names with zeros and leaves an empty field for a null
// name. A name of n or more bytes fills the field without a terminator, which copyName expects.
void putName(uint8_t* field, const char* name, size_t n) {
    memset(field, 0, n);
    if (!name) return;
    size_t length = strnlen(name, n);
    memcpy(field, name, length);
}

// A stored value with its top bit set comes out negative, so callers have to expect positions
// below 0 from a damaged file; loadAnchor refuses them together with 0.
int64_t getFP(const uint8_t* p) { return (int64_t)getBE64(p); }
void putFP(uint8_t* p, int64_t fp) { putBE64(p, (uint64_t)fp); }

}  // namespace

// ---- single records --------------------------------------------------------------------

void writeMessageHeader(uint8_t* bytes, uint16_t totalSize, uint16_t contentID) {
    putBE16(bytes, totalSize);
    putBE16(bytes + 2, contentID);
}

bool readFileHeader(const uint8_t* b, int64_t fileLength, FileHeader* out, ErrorText* err) {
    // This must come before any byte is examined: the checks below read up to offset 67, which a
    // file of at least 80 bytes covers.
    if (fileLength < MIN_FILE_LENGTH) return err->set("Invalid file length, %d", (int)fileLength);
    if (memcmp(b + HDR_OFS_SIGNATURE, "IDN:", 4) != 0)
        return err->set("File signature mismatch, %02X %02X %02X %02X", b[0], b[1], b[2], b[3]);
    if (b[HDR_OFS_DELIMITER] != 0x1A || b[HDR_OFS_DELIMITER + 1] != 0x1A)
        return err->set("Title delimiter mismatch, %02X %02X", b[HDR_OFS_DELIMITER], b[HDR_OFS_DELIMITER + 1]);
    uint8_t format = b[HDR_OFS_FORMAT], version = b[HDR_OFS_VERSION];
    if (format != FORMAT_1 || version != VERSION_1)
        return err->set("Unknown file structure, format=0x%02X, version=0x%02X", format, version);
    // The creation time and first anchor position lie beyond the 80 bytes assured so far, the
    // latter at offsets 96 to 103. Testing this last means that a 100-byte file with a foreign
    // signature is reported as a signature mismatch, not as a length fault.
    if (fileLength < FILE_HEADER_SIZE)
        return err->set("Invalid file length: %d, format=0x%02X, version=0x%02X", (int)fileLength, format, version);
    copyName(out->title, b + HDR_OFS_TITLE, TITLE_SIZE);
    out->format = format;
    out->version = version;
    out->creationMS = getBE64(b + HDR_OFS_CREATION);
    out->firstAnchorFP = getFP(b + HDR_OFS_FIRST_ANCHOR);
    return true;
}

void writeFileHeader(uint8_t* b, const char* title, uint64_t creationMS, int64_t firstAnchorFP) {
    memset(b, 0, FILE_HEADER_SIZE);
    memcpy(b + HDR_OFS_SIGNATURE, "IDN:", 4);
    putName(b + HDR_OFS_TITLE, title, TITLE_SIZE);
    b[HDR_OFS_DELIMITER] = b[HDR_OFS_DELIMITER + 1] = 0x1A;
    b[HDR_OFS_FORMAT] = FORMAT_1;
    b[HDR_OFS_VERSION] = VERSION_1;
    putBE64(b + HDR_OFS_CREATION, creationMS);
    putFP(b + HDR_OFS_FIRST_ANCHOR, firstAnchorFP);
}

bool readAnchor(const uint8_t* b, int64_t fp, AnchorRecord* out, ErrorText* err) {
    MessageHeader h = readMessageHeader(b);
    if (h.contentID != CONTENTID_ANCHOR)
        return err->set("Invalid anchor message at %lld, contentID=0x%04X", (long long)fp, h.contentID);
    // The name is copied before the size is checked because the fault text below prints it.
    copyName(out->name, b + ANC_OFS_NAME, NAME_SIZE);
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // smaller size. A totalSize of 256 leaves 128 bytes, which is 2 tracks; 200 leaves 72, which
    // is not a multiple of 64 and is refused.
    if (h.totalSize < ANCHOR_FIXED_SIZE || (h.totalSize - ANCHOR_FIXED_SIZE) % TRACK_ENTRY_SIZE != 0)
        return err->set("Anchor %s: Invalid track payload, length=%u", out->name,
                        h.totalSize < ANCHOR_FIXED_SIZE ? (unsigned)h.totalSize : h.totalSize - ANCHOR_FIXED_SIZE);
    out->totalSize = h.totalSize;
    out->nextFP = getFP(b + ANC_OFS_NEXT);
    out->durationMS = getBE32(b + ANC_OFS_DURATION);
    out->movieFirstFP = getFP(b + ANC_OFS_MOVIE_FIRST);
    out->movieLastFP = getFP(b + ANC_OFS_MOVIE_LAST);
    out->movieLength = getFP(b + ANC_OFS_MOVIE_LENGTH);
    out->movieLocatorFP = getFP(b + ANC_OFS_MOVIE_LOCATOR);
    out->trackCount = (h.totalSize - ANCHOR_FIXED_SIZE) / TRACK_ENTRY_SIZE;
    return true;
}

void writeAnchor(uint8_t* b, const AnchorRecord& a) {
    memset(b, 0, ANCHOR_FIXED_SIZE);
    // The size field has 16 bits, so trackCount must not exceed 1021: that gives 65472, while 1022
    // gives 65536, which would be stored as 0. The track entries themselves are not written here;
    // they follow the fixed part, one writeTrack each.
    writeMessageHeader(b, (uint16_t)anchorSize(a.trackCount), CONTENTID_ANCHOR);
    putName(b + ANC_OFS_NAME, a.name, NAME_SIZE);
    putFP(b + ANC_OFS_NEXT, a.nextFP);
    putBE32(b + ANC_OFS_DURATION, a.durationMS);
    putFP(b + ANC_OFS_MOVIE_FIRST, a.movieFirstFP);
    putFP(b + ANC_OFS_MOVIE_LAST, a.movieLastFP);
    putFP(b + ANC_OFS_MOVIE_LENGTH, a.movieLength);
    putFP(b + ANC_OFS_MOVIE_LOCATOR, a.movieLocatorFP);
}

void readTrack(const uint8_t* b, TrackEntry* out) {
    out->serviceID = b[TRK_OFS_SERVICE_ID];
    out->serviceType = b[TRK_OFS_SERVICE_TYPE];
    out->flags = b[TRK_OFS_FLAGS];
    copyName(out->name, b + TRK_OFS_NAME, NAME_SIZE);
}

void writeTrack(uint8_t* b, const TrackEntry& t) {
    memset(b, 0, TRACK_ENTRY_SIZE);
    b[TRK_OFS_SERVICE_ID] = t.serviceID;
    b[TRK_OFS_SERVICE_TYPE] = t.serviceType;
    b[TRK_OFS_FLAGS] = t.flags;
    putName(b + TRK_OFS_NAME, t.name, NAME_SIZE);
}

// Stops at the first field that is not zero, so the text names one cause even if several fields
// are wrong. loadMovie passes this result on as its own.
bool checkNoMovie(const AnchorRecord& a, ErrorText* err) {
    if (a.movieLastFP != 0)
        return err->set("Anchor %s: Invalid movie end, movieFirstFP=0, movieLastFP=%llu", a.name,
                        (unsigned long long)a.movieLastFP);
    if (a.movieLength != 0)
        return err->set("Anchor %s: Invalid movie length, movieFirstFP=0, movieLength=%llu", a.name,
                        (unsigned long long)a.movieLength);
    if (a.movieLocatorFP != 0)
        return err->set("Anchor %s: Invalid movie locator, movieStartFP=0, movieLocatorFP=%llu", a.name,
                        (unsigned long long)a.movieLocatorFP);
    return true;
}

bool checkMovieLength(const AnchorRecord& a, unsigned lastSize, ErrorText* err) {
    // Unsigned: the fields come from the file and may be anything.
    int64_t expected = (int64_t)((uint64_t)a.movieLastFP + lastSize - (uint64_t)a.movieFirstFP);
    // With movieFirstFP 1000, movieLastFP 5000 and a last message of 200 bytes, the length must be
    // 4200.
    if (a.movieLength != expected)
        return err->set("Anchor %s: Invalid movie length, %lld != %lld, movieFirstFP=%lld, movieLastFP=%lld, lastSize=%d",
                        a.name, (long long)a.movieLength, (long long)expected, (long long)a.movieFirstFP,
                        (long long)a.movieLastFP, (int)lastSize);
    return true;
}

bool readLocatorHeader(const uint8_t* b, int64_t fp, LocatorHeader* out, ErrorText* err) {
    MessageHeader h = readMessageHeader(b);
    if (h.contentID != CONTENTID_LOCATOR) return err->set("Invalid locator message, contentID=%04X", h.contentID);
    if (h.totalSize < LOCATOR_FIXED_SIZE) return err->set("Invalid locator message, size=%04X", h.totalSize);
    // A size of 40 leaves 24 bytes, which is 3 entries. A size of exactly 16 passes with no
    // entries; loadMovie refuses an empty table only after adding up the whole chain.
    if ((h.totalSize - LOCATOR_FIXED_SIZE) % LOCATOR_ENTRY_SIZE != 0)
        return err->set("Invalid locator message payload, locatorFP=%lld, size=%04X", (long long)fp, h.totalSize);
    out->totalSize = h.totalSize;
    out->nextFP = getFP(b + LOC_OFS_NEXT);
    out->entryCount = (h.totalSize - LOCATOR_FIXED_SIZE) / LOCATOR_ENTRY_SIZE;
    return true;
}

void writeLocatorHeader(uint8_t* b, unsigned entryCount, int64_t nextFP) {
    memset(b, 0, LOCATOR_FIXED_SIZE);
    // At most 8189 entries fit the 16-bit size, giving 65528 bytes; one more would make 65536 and
    // be stored as 0.
    writeMessageHeader(b, (uint16_t)locatorSize(entryCount), CONTENTID_LOCATOR);
    putFP(b + LOC_OFS_NEXT, nextFP);
}

bool checkLocatorTable(const char* anchorName, const int64_t* table, size_t count, int64_t firstChannelFP,
                       ErrorText* err) {
    // The empty case has to be caught first, since the next check reads table[0].
    if (count == 0) return err->set("Anchor %s: Empty locator table", anchorName);
    if (table[0] != firstChannelFP)
        return err->set("Anchor %s: Movie start mismatch, locator[0]=%lld, firstChannelMessageFP=%lld", anchorName,
                        (long long)table[0], (long long)firstChannelFP);
    return true;
}

uint16_t crc16Arc(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc ^= bytes[i];
        // 0xA001 is 0x8005 with its bits reversed, which matches shifting right, lowest bit first.
        // The single byte 0x01 gives 0xC0C1.
        for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

void writeBeacon(uint8_t* b, uint16_t contentID, const uint8_t* filler) {
    writeMessageHeader(b, BEACON_SIZE, contentID);
    putBE16(b + BCN_OFS_CONTENT_ID2, contentID);
    memcpy(b + BCN_OFS_FILLER, filler, BEACON_FILLER_SIZE);
    // The CRC is taken from the filler already copied into b, so the copy must come first. It
    // covers just those 24 bytes; the content ID is guarded by its repetition instead.
    putBE16(b + BCN_OFS_CRC, crc16Arc(b + BCN_OFS_FILLER, BEACON_FILLER_SIZE));
}

bool checkBeacon(const uint8_t* b, unsigned totalSize, int64_t fp, ErrorText* err) {
    MessageHeader h = readMessageHeader(b);
    // The size test must stay in front: for a shorter message readMovieMessage fills only part of
    // the buffer, and the short circuit keeps the repeated ID and the CRC from being read out of
    // unfilled bytes.
    if (totalSize != BEACON_SIZE || getBE16(b + BCN_OFS_CONTENT_ID2) != h.contentID)
        return err->set("Invalid beacon at %lld, contentID=0x%04X, size=%u", (long long)fp, h.contentID, totalSize);
    uint16_t stored = getBE16(b + BCN_OFS_CRC), computed = crc16Arc(b + BCN_OFS_FILLER, BEACON_FILLER_SIZE);
    if (stored != computed)
        return err->set("Beacon CRC mismatch at %lld, stored=0x%04X, computed=0x%04X", (long long)fp, stored, computed);
    return true;
}

// ---- walking a file --------------------------------------------------------------------

bool loadAnchor(FileAccess& file, int64_t fp, AnchorRecord* out, ErrorText* err) {
    uint8_t b[ANCHOR_FIXED_SIZE];
    ErrorText cause;
    if (fp > 0 && !file.holds(fp, sizeof b))
        return err->set("Failed to read anchor message at %lld, beyond the end of the file (length %lld)", (long long)fp,
                        (long long)file.fileLength());
    if (fp <= 0 || !file.read(fp, b, sizeof b, &cause))
        return err->set("Failed to read anchor message at %lld", (long long)fp);
    if (!readAnchor(b, fp, out, err)) return false;
    if (!file.holds(fp, out->totalSize))
        return err->set("Failed to read anchor message at %lld, anchor %s with its tracks beyond the end of the file "
                        "(totalSize %u, length %lld)",
                        (long long)fp, out->name, (unsigned)out->totalSize, (long long)file.fileLength());
    // Anchors are appended, so the chain only leads forward, past the whole
    // anchor; anything else would make it endless or let one file describe
    // more anchors than it holds.
    if (out->nextFP != 0 && out->nextFP < fp + out->totalSize)
        return err->set("Anchor %s: Invalid next anchor, fp=%lld -> %lld", out->name, (long long)fp,
                        (long long)out->nextFP);
    return true;
}

bool loadTrack(FileAccess& file, int64_t anchorFP, unsigned index, TrackEntry* out, ErrorText* err) {
    uint8_t b[TRACK_ENTRY_SIZE];
    // Entry 2 of an anchor at 128 lies at 128 + 128 + 2 * 64 = 384. The index is not compared with
    // trackCount, so the caller must keep it below that.
    int64_t fp = anchorFP + ANCHOR_FIXED_SIZE + (int64_t)index * TRACK_ENTRY_SIZE;
    ErrorText cause;
    if (!file.read(fp, b, sizeof b, &cause)) return err->set("Failed to read anchor message at %lld", (long long)anchorFP);
    readTrack(b, out);
    return true;
}

namespace {

// Reads the message header at fp (and, for a beacon, checks the beacon).
bool readMovieMessage(FileAccess& file, int64_t fp, MessageHeader* h, uint32_t* timestamp, ErrorText* err) {
    uint8_t b[BEACON_SIZE];
    ErrorText cause;
    if (!file.read(fp, b, MESSAGE_HEADER_SIZE, &cause))
        return err->set("Failed to read channel message header at %lld", (long long)fp);
    *h = readMessageHeader(b);
    unsigned minimum = h->isChannelMessage() ? CHANNEL_HEADER_SIZE : MESSAGE_HEADER_SIZE;
    if (h->totalSize < minimum)
        return err->set("Invalid message size, messageFP=%lld, size=%u", (long long)fp, h->totalSize);
    if (!file.holds(fp, h->totalSize))
        return err->set("Failed to read channel message header at %lld, beyond the end of the file (size %u, length %lld)", (long long)fp,
                        h->totalSize, (long long)file.fileLength());
    if (h->isChannelMessage()) {
        if (!file.read(fp + MESSAGE_HEADER_SIZE, b + MESSAGE_HEADER_SIZE, 4, &cause))
            return err->set("Failed to read channel message header at %lld", (long long)fp);
        *timestamp = getBE32(b + MESSAGE_HEADER_SIZE);
    } else if (isBeacon(h->contentID)) {
        unsigned n = h->totalSize < BEACON_SIZE ? (unsigned)h->totalSize : (unsigned)BEACON_SIZE;
        if (n > MESSAGE_HEADER_SIZE &&
            !file.read(fp + MESSAGE_HEADER_SIZE, b + MESSAGE_HEADER_SIZE, n - MESSAGE_HEADER_SIZE, &cause))
            return err->set("Failed to read channel message header at %lld", (long long)fp);
        if (!checkBeacon(b, h->totalSize, fp, err)) return false;
    }
    return true;
}

}  // namespace

bool loadMovie(FileAccess& file, const AnchorRecord& a, MovieInfo* out, ErrorText* err, ErrorText* warning) {
    *out = MovieInfo{false, 0, 0, 0, 0};
    if (a.movieFirstFP == 0) return checkNoMovie(a, err);

    MessageHeader last;
    uint32_t stamp = 0;
    if (a.movieLastFP < a.movieFirstFP) {
        warning->set("Anchor %s: Ignored, movie has no channel message", a.name);
        return true;
    }
    if (!readMovieMessage(file, a.movieLastFP, &last, &stamp, err)) return false;
    out->lastSize = last.totalSize;
    if (!checkMovieLength(a, last.totalSize, err)) return false;

    // The first channel message, past beacons and other records.
    int64_t fp = a.movieFirstFP;
    for (;;) {
        if (fp > a.movieLastFP) {
            warning->set("Anchor %s: Ignored, movie has no channel message", a.name);
            return true;
        }
        MessageHeader h;
        if (!readMovieMessage(file, fp, &h, &stamp, err)) return false;
        if (h.isChannelMessage()) break;
        fp += h.totalSize;
    }
    out->firstChannelFP = fp;
    out->firstTimestamp = stamp;

    // Size of the locator table: first pass over the chain.
    for (int64_t at = a.movieLocatorFP; at != 0;) {
        uint8_t b[LOCATOR_FIXED_SIZE];
        LocatorHeader lh;
        ErrorText cause;
        if (!file.holds(at, sizeof b))
            return err->set("Failed to read locator message header, locatorFP=%lld, beyond the end of the file (length %lld)", (long long)at,
                            (long long)file.fileLength());
        if (!file.read(at, b, sizeof b, &cause))
            return err->set("Failed to read locator message header, locatorFP=%lld", (long long)at);
        if (!readLocatorHeader(b, at, &lh, err)) return false;
        if (!file.holds(at, lh.totalSize))
            return err->set("Failed to read locator message header, locatorFP=%lld, beyond the end of the file (size %u, length %lld)",
                            (long long)at, (unsigned)lh.totalSize, (long long)file.fileLength());
        // Locators do not overlap: the entries of the chain cannot
        // outnumber what the file holds.
        if (lh.nextFP != 0 && lh.nextFP < at + lh.totalSize)
            return err->set("Invalid locator message chain, locatorFP=%lld -> %lld", (long long)at,
                            (long long)lh.nextFP);
        out->locatorCount += lh.entryCount;
        at = lh.nextFP;
    }
    if (a.movieLocatorFP != 0 && out->locatorCount == 0) return err->set("Anchor %s: Empty locator table", a.name);
    out->present = true;
    return true;
}

bool loadLocatorTable(FileAccess& file, const AnchorRecord& a, const MovieInfo& movie, int64_t* table,
                      ErrorText* err) {
    // table must have room for movie.locatorCount entries. With a count of 0 the loop does not run
    // and the final check reports an empty table, so this is meant for movies that have locators.
    size_t filled = 0;
    for (int64_t at = a.movieLocatorFP; at != 0 && filled < movie.locatorCount;) {
        uint8_t b[LOCATOR_FIXED_SIZE];
        LocatorHeader lh;
        ErrorText cause;
        if (!file.read(at, b, sizeof b, &cause))
            return err->set("Failed to read locator message header, locatorFP=%lld", (long long)at);
        if (!readLocatorHeader(b, at, &lh, err)) return false;
        unsigned n = lh.entryCount;
        // Limits the entries to the room left in the table, so that a header with a larger count
        // than the first pass saw cannot write past its end.
        if (n > movie.locatorCount - filled) n = (unsigned)(movie.locatorCount - filled);
        // Entries in blocks, converted in place.
        uint8_t block[LOCATOR_ENTRY_SIZE * 64];
        for (unsigned done = 0; done < n;) {
            // 150 entries are read as blocks of 64, 64 and 22; the block buffer holds 512 bytes.
            unsigned k = n - done < 64 ? n - done : 64;
            if (!file.read(at + LOCATOR_FIXED_SIZE + (int64_t)done * LOCATOR_ENTRY_SIZE, block, k * LOCATOR_ENTRY_SIZE,
                           &cause))
                return err->set("Failed to read locator message header, locatorFP=%lld", (long long)at);
            for (unsigned i = 0; i < k; i++) table[filled + done + i] = getFP(block + i * LOCATOR_ENTRY_SIZE);
            done += k;
        }
        filled += n;
        at = lh.nextFP;
    }
    if (!checkLocatorTable(a.name, table, filled, movie.firstChannelFP, err)) return false;
    // Every entry must lead into the movie, in file order: a reader starts there.
    for (size_t i = 1; i < filled; i++) {
        // Equal neighbours are allowed; only a step backwards is refused. As table[0] is the first
        // channel message, every entry then lies between that message and movieLastFP.
        if (table[i] < table[i - 1] || table[i] > a.movieLastFP)
            return err->set("Anchor %s: Invalid locator entry %u, fp=%lld", a.name, (unsigned)i, (long long)table[i]);
    }
    return true;
}

bool MemoryFileAccess::read(int64_t fp, void* bytes, size_t n, ErrorText* err) {
    if (!holds(fp, n)) return err->set("read(%lld, %u) past the end", (long long)fp, (unsigned)n);
    if (n) memcpy(bytes, data_ + fp, n);
    return true;
}

StdioFileAccess::StdioFileAccess(FILE* f) : f_(f) {
    if (fileSeek(f_, 0, SEEK_END) == 0) length_ = fileTell(f_);
}

bool StdioFileAccess::read(int64_t fp, void* bytes, size_t n, ErrorText* err) {
    if (fp < 0 || fileSeek(f_, fp, SEEK_SET) != 0) return err->set("fseek(%lld) failed", (long long)fp);
    if (fread(bytes, 1, n, f_) != n) return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
    return true;
}

}  // namespace idnfile
