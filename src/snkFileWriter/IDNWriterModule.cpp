/*
 * Records IDN-Stream messages into a file that can hold several recordings, each behind an anchor
 * record and linked to the one before it. Setup opens the file, writes or checks its header and
 * lets each service enter its track; nothing more is written until the first message, which
 * appends the anchor and the track table. Each message then goes to writePos_, while cursor_
 * remembers where the stdio stream stands (-1: unknown) so that needless seeks are skipped.
 * Channel messages also feed a locator in memory that maps time steps to file positions. Closing
 * writes the final beacon, the totals and the locator, and blanks the tracks that were never
 * routed.
 */
#include "snkFileWriter/IDNWriterModule.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/fileio.h"
#include "platform/memsan.h"
#include "platform/wraptime.h"
#include "shared/IDNFileFormat.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

using namespace idnfile;

namespace {

using drvtree::nameOf;

// Ties a service's style word to the service type byte stored in its track entry.
struct ServiceStyle {
    const char* style;
    uint8_t serviceType;
};

const ServiceStyle kServiceStyles[] = {
    {"UART", 0x04}, {"DMX512", 0x05}, {"MIDI", 0x08}, {"lapro", 0x80}, {"audio", 0x84},
};

// Service IDs run from 1 to 255, and ID 0 never gets a track, so this bounds the track table.
constexpr unsigned kMaxTracks = 255;
constexpr unsigned kLocatorBlock = 64;  // entries converted per write

// Milliseconds since the system clock's epoch, used only to stamp a newly created file header.
uint64_t wallClockMS() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads of the file being appended to, for the codec's anchor checks.
class WriterFileAccess : public FileAccess {
public:
    // The length is taken once, here, and stays -1 if the seek or the tell fails. The object
    // shares the module's stream and moves its position.
    explicit WriterFileAccess(FILE* file) : file_(file) {
        if (fileSeek(file_, 0, SEEK_END) == 0) length_ = fileTell(file_);
    }
    int64_t fileLength() const override { return length_; }
    bool read(int64_t fp, void* bytes, size_t n, ErrorText* err) override {
        if (fp < 0 || fileSeek(file_, fp, SEEK_SET) != 0)
            return err->set("fseek(%lld) failed, errno=%d", (long long)fp, errno);
        if (fread(bytes, 1, n, file_) != n) {
            // The stream is shared with the writer, so the end-of-file or error mark of a short
            // read must not linger on it.
            clearerr(file_);
            return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
        }
        return true;
    }

private:
    FILE* file_;
    int64_t length_ = -1;
};

}  // namespace

// ---- module: setup ------------------------------------------------------------------------------

IDNWriterModule::IDNWriterModule(WriterDriver* driver, IDD_SETUP_PARAM* setup)
    : RecordingModule(driver, setup),
      title_(nullptr),
      overdub_(false),
      beacons_(true),
      cursor_(-1),
      writePos_(0),
      anchorPos_(0),
      movieStart_(0),
      lastMessageFP_(0),
      movieLength_(0),
      movieDurationUS_(0),
      locator_(nullptr),
      locatorCount_(0),
      locatorCapacity_(0),
      locatorBaseUS_(0),
      lastTimestampUS_(0),
      lastChannelFP_(0) {
    logIdent_.setString("IDNWriterModule<%s>", nameOf(setup));
    // No service ID has a place in a track table until createAnchor builds one.
    for (int16_t& slot : trackSlots_) slot = TRACK_NONE;
    memset(tracks_, 0, sizeof tracks_);
}

IDNWriterModule::~IDNWriterModule() {
    if (locator_) logError("IDNWriterModule|dtor: Unfreed locator %p", static_cast<void*>(locator_));
}

SinkService* IDNWriterModule::newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "IDNWriterModule~newService");
    const ServiceStyle* s = drvtree::pickStyle(tp, setup, kServiceStyles, drvtree::kAnyCaseStyle);
    if (!s) return nullptr;
    return drvtree::allocated(tp, "Service", MEM_NEW(IDNWriterService, "IDNWriterService", this, setup, s->serviceType));
}

BasicSinkTerminal* IDNWriterModule::newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) {
    return drvtree::allocated(env, "IDNWriterModule~newTerminal", "Terminal",
                              MEM_NEW(IDNWriterTerminal, "IDNWriterTerminal", this, static_cast<WriterAdmin*>(admin)));
}

int IDNWriterModule::init(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~init");
    if (RecordingModule::init(env) < 0) return -1;
    const char* value = nullptr;
    // Only the pointer is kept, so the text must stay valid until the header is written below.
    if (map_.getValue("title", value) > 0) title_ = value;
    bool plain = false;
    if (readBooleanSetting(tp, map_, "overdub", &overdub_) < 0) return -1;
    if (readBooleanSetting(tp, map_, "plainStream", &plain) < 0) return -1;
    beacons_ = !plain;

    // One open that creates the file when missing and follows no symbolic
    // link at the end of the path: a link left where a recording goes must
    // not make the writer create or change the file it names.
    file_ = fileOpenForUpdate(path());
    if (!file_) {
        int error = errno;
        if (error == ELOOP)
            return tp.raiseFault("%s: File open failed, errno=%d: the path names a symbolic link, which is not "
                                 "followed",
                                 path(), error);
        if (error == EINVAL)
            return tp.raiseFault("%s: File open failed, errno=%d: not a regular file", path(), error);
        return tp.raiseFault("%s: File open failed, errno=%d", path(), error);
    }
    // The position of a freshly opened stream counts as unknown, which forces the first seek.
    cursor_ = -1;

    bool existed = false;
    int64_t firstAnchorFP = 0;
    if (!checkOrCreateHeader(tp, &existed, &firstAnchorFP))
        return tp.addFollowup("File '%s' format header check/creation failed", path());
    if (existed && title_) tp.logWarn("%s: Title passed for existent file", path());
    if (!existed && !title_) tp.logWarn("%s: No title passed for new file", path());
    // A first anchor position other than 0 means that the header already leads to a recording. A
    // new file reports 0 and passes.
    if (!overdub_ && firstAnchorFP != 0)
        return tp.raiseFault("%s: File contains stream(s), overdubbing not enabled", path());

    // 0 stands for "no recording yet": the file header lies there, so no message ever can. The
    // first writeMessage sees it and creates the anchor; without any message the file gains no
    // anchor.
    writePos_ = 0;
    return startRecording(env, tp);
}

// An empty file gets a fresh header; any other must carry a valid one. existed and firstAnchorFP
// are set only on success, and false means that a fault has been raised.
bool IDNWriterModule::checkOrCreateHeader(TracePrinter& tp, bool* existed, int64_t* firstAnchorFP) {
    int64_t length = seekEnd(tp);
    if (length < 0) return false;
    uint8_t b[FILE_HEADER_SIZE];
    if (length == 0) {
        writeFileHeader(b, title_, wallClockMS(), 0);
        if (fwrite(b, 1, sizeof b, file_) != sizeof b) return tp.raiseFault("fwrite(format) failed"), false;
        if (fflush(file_) != 0) return tp.raiseFault("fflush(format) failed, errno=%d", errno), false;
        cursor_ = FILE_HEADER_SIZE;
        *existed = false;
        *firstAnchorFP = 0;
        return true;
    }
    if (length < MIN_FILE_LENGTH) return tp.raiseFault("Invalid file length: %d", (int)length), false;
    if (fileSeek(file_, 0, SEEK_SET) != 0) return tp.raiseFault("fseek(format) failed, errno=%d", errno), false;
    // Asks for no more bytes than the file has, so a file shorter than the header buffer does not
    // fail as a short read; readFileHeader is given the length as well.
    size_t n = length < FILE_HEADER_SIZE ? (size_t)length : (size_t)FILE_HEADER_SIZE;
    if (fread(b, 1, n, file_) != n) return tp.raiseFault("fread(format) failed"), false;
    FileHeader header;
    ErrorText err;
    if (!readFileHeader(b, length, &header, &err)) return tp.raiseFault("%s", err.text), false;
    *existed = true;
    *firstAnchorFP = header.firstAnchorFP;
    return true;
}

void IDNWriterModule::fini(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~fini");
    finishRecording(env, tp);
    // Released only after finishRecording is through; the destructor complains about a locator
    // still held.
    if (locator_) MEM_FREE(locator_);
    locator_ = nullptr;
    locatorCount_ = locatorCapacity_ = 0;
    RecordingModule::fini(env);
}

// ---- file access ---------------------------------------------------------------------------------

int64_t IDNWriterModule::seekEnd(TracePrinter& tp) {
    // Forgotten first, so that a failing seek or tell leaves the position marked unknown instead
    // of stale.
    cursor_ = -1;
    if (fileSeek(file_, 0, SEEK_END) != 0) return tp.raiseFault("fseek(end) failed, errno=%d", errno), -1;
    int64_t length = fileTell(file_);
    if (length < 0) return tp.raiseFault("ftell(len) failed, errno=%d", errno), -1;
    cursor_ = (int64_t)length;
    return (int64_t)length;
}

bool IDNWriterModule::seekTo(TracePrinter& tp, int64_t fp) {
    // The stream stands there after the last write: no need to move it.
    if (cursor_ == fp) return true;
    // As in seekEnd, a failed move must leave the position unknown, or a later call for the old
    // position would skip its seek.
    cursor_ = -1;
    if (fileSeek(file_, fp, SEEK_SET) != 0)
        return tp.raiseFault("fseek(cursor, %lld) failed, errno=%d", (long long)fp, errno), false;
    cursor_ = fp;
    return true;
}

bool IDNWriterModule::writeBytes(TracePrinter& tp, const void* bytes, size_t n, const char* what) {
    // Writes where the stream stands; callers position it first with seekTo or seekEnd.
    if (fwrite(bytes, 1, n, file_) != n) {
        // After a short write it is unclear how far the stream moved, so the next seekTo has to
        // seek for real.
        cursor_ = -1;
        return tp.raiseFault("%s", what), false;
    }
    cursor_ += (int64_t)n;
    return true;
}

bool IDNWriterModule::writeAt(TracePrinter& tp, int64_t fp, const void* bytes, size_t n, const char* what) {
    return seekTo(tp, fp) && writeBytes(tp, bytes, n, what);
}

// Patches one 8-byte big-endian file position or length into a record already written.
bool IDNWriterModule::writeFPAt(TracePrinter& tp, int64_t fp, int64_t value) {
    uint8_t b[8];
    putBE64(b, (uint64_t)value);
    return writeAt(tp, fp, b, sizeof b, "fwrite() failed");
}

bool IDNWriterModule::flush(TracePrinter& tp) {
    if (fflush(file_) != 0) {
        cursor_ = -1;
        return tp.raiseFault("fflush() failed, errno=%d", errno), false;
    }
    return true;
}

// ---- recording ---------------------------------------------------------------------------------

int IDNWriterModule::writeMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    // The result tells who owns the buffer. At -1 it has not been freed and is still the caller's;
    // at 0 and 1 it is gone. 0 means that writing or a later update failed with a fault, 1 that
    // the message was stored, or dropped with a log line because its size was invalid.
    TracePrinter tp(env, "IDNWriterModule~writeMessage");
    bool first = false, update = false;
    if (writePos_ == 0) {
        if (createAnchor(env) < 0) return -1;
        // createAnchor has moved writePos_ behind the track table, so the movie starts with the
        // start beacon, or with the first message when beacons are off.
        movieStart_ = writePos_;
        movieDurationUS_ = 0;
        movieLength_ = 0;
        if (beacons_ && writeBeacon(env, CONTENTID_START_BEACON) < 0) return -1;
        first = update = true;
    }

    const uint8_t* m = buffer->data;
    // A buffer too short for a message header is not read at all: size and contentID stay 0 and
    // the check below drops it. When the buffer is longer than totalSize, only totalSize bytes are
    // stored.
    unsigned size = buffer->length >= MESSAGE_HEADER_SIZE ? idnTotalSize(m) : 0;
    uint16_t contentID = size ? idnContentID(m) : 0;
    bool channel = (contentID & CONTENTID_CHANNEL_FLAG) != 0;
    // What the message says of itself must fit the buffer it came in.
    if (size < (channel ? CHANNEL_HEADER_SIZE : MESSAGE_HEADER_SIZE) || size > buffer->length) {
        tp.logError("%s|Write: Invalid message size, totalSize=%u, length=%u", logIdent_.get(), size,
                    (unsigned)buffer->length);
        ddenv::freeTaxiBuffer(env, buffer);
        return 1;
    }
    if (channel) {
        // Must run before the write, while writePos_ is still the position of this message, which
        // is what the locator stores.
        int added = locate(env, idnTimestamp(m), contentID);
        if (added < 0) return -1;
        if (added > 0) update = true;
        if (idnHasChannelConfig(contentID) && size >= IDN_CHANNEL_CONFIG_MSG_MIN_SIZE &&
            (m[IDN_OFS_CHNCFG_FLAGS] & IDNFLG_CHNCFG_ROUTING)) {
            uint8_t serviceID = m[IDN_OFS_CHNCFG_SERVICE_ID];
            // Slots are filled when the anchor is written, so a service ID that had no track at
            // that moment is refused here, and so is ID 0.
            if (trackSlots_[serviceID] == TRACK_NONE) {
                tp.raiseFault("Message routed to unallocated serviceID %u", (unsigned)serviceID);
                return -1;
            }
            // Adds the mark beside the table index in the low bits; clearUnroutedTracks spares the
            // entries that carry it.
            trackSlots_[serviceID] = (int16_t)(trackSlots_[serviceID] | TRACK_ROUTED);
        }
    }

    if (!seekTo(tp, writePos_)) return -1;
    bool written = writeBytes(tp, m, size, "fwrite(msg) failed");
    ddenv::freeTaxiBuffer(env, buffer);
    if (!written) return 0;
    movieLength_ += size;
    lastMessageFP_ = writePos_;
    writePos_ += size;

    // The totals in the anchor are rewritten only for the first message and when the locator grew,
    // not for every message. In between they lag behind the data, and closeRecording brings them
    // up to date.
    if (update) {
        if (updateMovie(env) < 0) return 0;
        if (first && !writeFPAt(tp, anchorPos_ + ANC_OFS_MOVIE_FIRST, movieStart_)) {
            tp.addFollowup("Failed to set movieFirstFP");
            return 0;
        }
    }
    // Flushing per message hands the data to the system at once, so little is left in the stdio
    // buffer if the process dies.
    return flush(tp) ? 1 : 0;
}

// Keeps one entry per time step: the message that falls exactly on the step, or else the last
// channel message before it. Returns 1 when entries were added, 0 when not, -1 with a fault.
int IDNWriterModule::locate(IDD_ENV* env, uint32_t timestamp, uint16_t contentID) {
    TracePrinter tp(env, "IDNWriterModule~locate");
    int added = 0;
    // The first channel message sets the time base and becomes entry 0.
    if (!locator_) {
        size_t bytes = (size_t)LOCATOR_START_ENTRIES * sizeof(int64_t);
        locator_ = static_cast<int64_t*>(MEM_MALLOC(bytes, "Locator"));
        if (!locator_) return tp.raiseFault("Locator malloc(%u) failed", (unsigned)bytes), -1;
        locatorCapacity_ = LOCATOR_START_ENTRIES;
        locatorCount_ = 0;
        lastChannelFP_ = writePos_;
        locatorBaseUS_ = lastTimestampUS_ = timestamp;
        if (addLocatorEntry(env, writePos_) < 0) return -1;
        added = 1;
    }
    // The signed difference copes with timestamps that wrap at 32 bits, after about 71.6 minutes.
    // Equal timestamps are accepted, earlier ones are a fault.
    int32_t diff = timeDiff(timestamp, lastTimestampUS_);
    if (diff < 0)
        return tp.raiseFault("Time moving backwards, contentID=%04X, timestamp=%u, diff=%d", (unsigned)contentID,
                             timestamp, (int)diff),
               -1;
    // Summed in 64 bits, so the duration may exceed the range of a timestamp.
    movieDurationUS_ += (uint64_t)diff;
    // Steps passed over since the last message all point to that message. With step S, base 0, the
    // last message at 0.4 S and this one at 2.5 S, the loop adds that earlier position twice, for
    // S and 2 S, and leaves the base at 2 S.
    while (timeDiff(timestamp, locatorBaseUS_) > (int32_t)LOCATOR_STEP_US) {
        if (addLocatorEntry(env, lastChannelFP_) < 0) return -1;
        locatorBaseUS_ += LOCATOR_STEP_US;
        added = 1;
    }
    lastTimestampUS_ = timestamp;
    lastChannelFP_ = writePos_;
    // The loop above stops at equality, so a message exactly on the step is entered with its own
    // position, not with its predecessor's.
    if (timeDiff(timestamp, locatorBaseUS_) == (int32_t)LOCATOR_STEP_US) {
        if (addLocatorEntry(env, writePos_) < 0) return -1;
        locatorBaseUS_ += LOCATOR_STEP_US;
        added = 1;
    }
    return added;
}

int IDNWriterModule::addLocatorEntry(IDD_ENV* env, int64_t fp) {
    if (locatorCount_ == locatorCapacity_) {
        // The added 2 lets the table grow even from 0: 0, 2, 6, 14 and so on.
        uint32_t capacity = locatorCount_ * 2 + 2;
        size_t bytes = (size_t)capacity * sizeof(int64_t);
        void* grown = MEM_REALLOC(locator_, bytes, "Locator");
        // The old table stays in locator_ until the new one is certain, so a failure loses no
        // entries and fini can still free it.
        if (!grown) {
            TracePrinter tp(env, "IDNWriterModule~addLocatorEntry");
            return tp.raiseFault("Locator realloc(%u) failed", (unsigned)bytes), -1;
        }
        locator_ = static_cast<int64_t*>(grown);
        locatorCapacity_ = capacity;
    }
    locator_[locatorCount_++] = fp;
    return 0;
}

// Appends the anchor and its track table at the end of the file and only then links them into the
// chain, so a failure before the link is written leaves the existing chain as it was.
int IDNWriterModule::createAnchor(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~createAnchor");
    // The end of the chain: the FP field that names no further anchor.
    int64_t link = HDR_OFS_FIRST_ANCHOR;
    {
        WriterFileAccess access(file_);
        // The reads below move the stream behind the writer's back. A forced seek is also what C
        // demands between reading and writing on one stream.
        cursor_ = -1;
        uint8_t b[8];
        ErrorText err;
        if (!access.read(link, b, sizeof b, &err)) {
            tp.raiseFault("%s", err.text);
            return tp.addFollowup("Failed to read anchorFP"), -1;
        }
        // Follows the chain until a next position of 0. In a file with anchors A and B, link ends
        // at B's next field; in a file without anchors it stays at the header's field.
        for (int64_t fp = (int64_t)getBE64(b); fp != 0;) {
            AnchorRecord previous;
            if (!loadAnchor(access, fp, &previous, &err)) {
                tp.raiseFault("%s", err.text);
                return tp.addFollowup("Failed to read anchorFP"), -1;
            }
            link = fp + ANC_OFS_NEXT;
            fp = previous.nextFP;
        }
    }
    int64_t at = seekEnd(tp);
    if (at < 0) return -1;

    uint8_t tracks[kMaxTracks * TRACK_ENTRY_SIZE];
    unsigned count = buildTrackTable(tracks);
    // Zeroed, so the movie positions, totals and next link start at 0 and are patched in later.
    AnchorRecord anchor{};
    snprintf(anchor.name, sizeof anchor.name, "%s", parameterMap().getLabel());
    anchor.trackCount = count;
    uint8_t head[ANCHOR_FIXED_SIZE];
    writeAnchor(head, anchor);
    if (!writeBytes(tp, head, sizeof head, "fwrite(anchor) failed")) return -1;
    if (count && !writeBytes(tp, tracks, (size_t)count * TRACK_ENTRY_SIZE, "fwrite(trackTable) failed")) return -1;
    anchorPos_ = at;
    writePos_ = at + anchorSize(count);
    // This write makes the new recording reachable from the header.
    if (!writeFPAt(tp, link, anchorPos_)) return tp.addFollowup("Failed to write anchorFP"), -1;
    return flush(tp) ? 0 : -1;
}

// Copies what the track table needs from the service, cutting the name to fit. The array is
// indexed by service ID, so a second service with the same ID is found at once and refused.
int IDNWriterModule::enterTrack(IDD_ENV* env, IDNWriterService* service) {
    uint8_t id = service->serviceID();
    LightLockGuard hold(trackLock_);
    if (tracks_[id].present) {
        TracePrinter tp(env, "IDNWriterModule~enterTrack");
        return tp.raiseFault("Duplicate serviceID"), -1;
    }
    TrackInfo& t = tracks_[id];
    t.present = true;
    t.serviceType = service->serviceType();
    t.flags = service->flags();
    snprintf(t.name, sizeof t.name, "%s", service->getTrackName());
    return 0;
}

void IDNWriterModule::withdrawTrack(uint8_t serviceID) {
    LightLockGuard hold(trackLock_);
    tracks_[serviceID].present = false;
}

// Fills table, which must have room for kMaxTracks entries, in ascending order of ID and returns
// their number. It also resets trackSlots_: with services 5 and 9, slot 5 becomes 0, slot 9
// becomes 1 and the others TRACK_NONE.
unsigned IDNWriterModule::buildTrackTable(uint8_t* table) {
    LightLockGuard hold(trackLock_);
    unsigned n = 0;
    for (int id = 0; id < 256; id++) {
        trackSlots_[id] = TRACK_NONE;
        const TrackInfo& t = tracks_[id];
        if (!t.present || id == 0) continue;
        TrackEntry entry{};
        entry.serviceID = (uint8_t)id;
        entry.serviceType = t.serviceType;
        entry.flags = t.flags;
        memcpy(entry.name, t.name, sizeof entry.name);
        writeTrack(table + (size_t)n * TRACK_ENTRY_SIZE, entry);
        trackSlots_[id] = (int16_t)n++;
    }
    return n;
}

int IDNWriterModule::writeBeacon(IDD_ENV* env, uint16_t contentID) {
    TracePrinter tp(env, "IDNWriterModule~writeBeacon");
    // Filler: arbitrary bytes that differ from beacon to beacon.
    uint8_t filler[BEACON_FILLER_SIZE];
    // Mixing in the position gives two beacons different seeds even if the clock reads the same
    // for both.
    uint32_t seed = ddenv::getClockUS(env) ^ (uint32_t)writePos_;
    for (unsigned i = 0; i < sizeof filler; i++) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        filler[i] = (uint8_t)(seed >> 24);
    }
    uint8_t b[BEACON_SIZE];
    idnfile::writeBeacon(b, contentID, filler);
    if (!seekTo(tp, writePos_) || !writeBytes(tp, b, sizeof b, "fwrite(msg) failed")) return -1;
    // A beacon counts as part of the movie: it adds to the length and becomes the last message.
    movieLength_ += BEACON_SIZE;
    lastMessageFP_ = writePos_;
    writePos_ += BEACON_SIZE;
    return 0;
}

int IDNWriterModule::updateMovie(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~updateMovie");
    // Rounded up to whole milliseconds and at least 1: 0 and 1000 us both give 1, 1001 us gives 2.
    uint64_t ms = (movieDurationUS_ + 999) / 1000;
    if (ms < 1) ms = 1;
    uint8_t b[4];
    putBE32(b, (uint32_t)ms);
    if (!writeFPAt(tp, anchorPos_ + ANC_OFS_MOVIE_LAST, lastMessageFP_))
        return tp.addFollowup("Failed to update movieLastFP"), -1;
    if (!writeAt(tp, anchorPos_ + ANC_OFS_DURATION, b, sizeof b, "fwrite() failed"))
        return tp.addFollowup("Failed to update streamDurationMS"), -1;
    if (!writeFPAt(tp, anchorPos_ + ANC_OFS_MOVIE_LENGTH, movieLength_))
        return tp.addFollowup("Failed to update movieLength"), -1;
    return 0;
}

// Sets the service ID of tracks that no message was routed to to 0. The entries stay in place, so
// the track count and all positions behind the table remain valid.
int IDNWriterModule::clearUnroutedTracks(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~clearUnroutedTracks");
    const uint8_t zero = 0;
    for (int16_t slot : trackSlots_) {
        if (slot == TRACK_NONE || (slot & TRACK_ROUTED)) continue;
        // The low 12 bits of the slot are the index in the table; a slot of 2 leads to the third
        // entry behind the fixed part of the anchor.
        int64_t fp = anchorPos_ + ANCHOR_FIXED_SIZE + (int64_t)(slot & 0x0FFF) * TRACK_ENTRY_SIZE + TRK_OFS_SERVICE_ID;
        if (!writeAt(tp, fp, &zero, 1, "fwrite() failed")) return -1;
    }
    return 0;
}

int IDNWriterModule::writeLocator(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~writeLocator");
    // Without a channel message there is no time base, and the anchor's locator link is left
    // untouched.
    if (locatorCount_ == 0) return flush(tp) ? 0 : -1;
    // The table ends with the last channel message, unless the last step already points there.
    if (locator_[locatorCount_ - 1] != lastChannelFP_ && addLocatorEntry(env, lastChannelFP_) < 0) return -1;
    // link is the field that the next block's position goes into: first the anchor's, then the
    // next field of the block just written.
    int64_t link = anchorPos_ + ANC_OFS_MOVIE_LOCATOR;
    for (uint32_t done = 0; done < locatorCount_;) {
        uint32_t n = locatorCount_ - done < LOCATOR_MAX_ENTRIES ? locatorCount_ - done : LOCATOR_MAX_ENTRIES;
        int64_t at = seekEnd(tp);
        if (at < 0) return -1;
        uint8_t head[LOCATOR_FIXED_SIZE];
        writeLocatorHeader(head, n, 0);
        if (!writeBytes(tp, head, sizeof head, "fwrite(header) failed")) return -1;
        uint8_t block[kLocatorBlock * LOCATOR_ENTRY_SIZE];
        // Converts in portions of kLocatorBlock to keep the stack buffer small: 150 entries go out
        // as 64, 64 and 22.
        for (uint32_t i = 0; i < n;) {
            uint32_t k = n - i < kLocatorBlock ? n - i : kLocatorBlock;
            for (uint32_t j = 0; j < k; j++) putBE64(block + j * LOCATOR_ENTRY_SIZE, (uint64_t)locator_[done + i + j]);
            if (!writeBytes(tp, block, (size_t)k * LOCATOR_ENTRY_SIZE, "fwrite(table) failed")) return -1;
            i += k;
        }
        // Linked only once header and entries have been written, so the chain does not lead to a
        // block whose writing failed.
        if (!writeFPAt(tp, link, at)) return tp.addFollowup("Failed to write locatorFP"), -1;
        link = at + LOC_OFS_NEXT;
        done += n;
    }
    return flush(tp) ? 0 : -1;
}

void IDNWriterModule::closeRecording(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterModule~closeRecording");
    // No message ever came, so there is no anchor to complete and at most the file header to
    // flush.
    if (writePos_ == 0) {
        flush(tp);
        return;
    }
    // The beacon has to come first, since updateMovie stores the last message position and the
    // length that it changes. The first step to fail ends the sequence.
    if (beacons_ && writeBeacon(env, CONTENTID_CLOSE_BEACON) < 0) return;
    if (updateMovie(env) < 0 || clearUnroutedTracks(env) < 0 || writeLocator(env) < 0) return;
    flush(tp);
}

// ---- service -----------------------------------------------------------------------------------

IDNWriterService::IDNWriterService(IDNWriterModule* module, IDD_SETUP_PARAM* setup, uint8_t serviceType)
    : WriterService(module, setup),
      serviceType_(serviceType),
      serviceID_(0),
      flags_(0),
      entered_(false),
      deployed_(false),
      trackName_(nullptr) {
    logIdent_.setString("IDNWriterService<%s>", nameOf(setup));
}

int IDNWriterService::init(IDD_ENV* env) {
    TracePrinter tp(env, "IDNWriterService~init");
    if (WriterService::init(env) < 0) return -1;
    unsigned long v = 0;
    if (readIntegerSetting(tp, map_, "serviceID", 1, 255, &v, true) < 0) return -1;
    serviceID_ = (uint8_t)v;
    const char* value = nullptr;
    if (map_.getValue("trackName", value) > 0) trackName_ = value;
    // Cleared so that a missing flags setting yields 0 and not the service ID read above.
    v = 0;
    if (readIntegerSetting(tp, map_, "flags", 0, 255, &v) < 0) return -1;
    flags_ = (uint8_t)v;
    // Comes last because enterTrack copies the ID, type, flags and name, which must all be set by
    // then.
    if (static_cast<IDNWriterModule*>(module())->enterTrack(env, this) < 0) return -1;
    entered_ = true;
    return 0;
}

int IDNWriterService::deploy(IDD_ENV* env) {
    if (WriterService::deploy(env) < 0) return -1;
    deployed_ = true;
    return 0;
}

void IDNWriterService::fini(IDD_ENV* env) {
    // Only a service that never got deployed gives its ID back. The track of a deployed one stays
    // entered after the service is gone, so it still appears in a table built later.
    if (entered_ && !deployed_) static_cast<IDNWriterModule*>(module())->withdrawTrack(serviceID_);
    entered_ = false;
    WriterService::fini(env);
}

// Falls back to the label of the service's parameter map when no trackName was set.
const char* IDNWriterService::getTrackName() { return trackName_ ? trackName_ : parameterMap().getLabel(); }

// ---- terminal and session ----------------------------------------------------------------------

IDNWriterTerminal::IDNWriterTerminal(IDNWriterModule* module, WriterAdmin* admin) : RecordingTerminal(module, admin) {
    logIdent_.setString("IDNWriterTerminal<%s>", module->parameterMap().getLabel());
}

IDNSession* IDNWriterTerminal::newSession() {
    return MEM_NEW(IDNWriterSession, "IDNWriterSession", static_cast<IDNWriterModule*>(writerModule()));
}

IDNWriterSession::IDNWriterSession(IDNWriterModule* module) : RecordingSession(module) {}

void IDNWriterSession::input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                             IDD_TAXI_BUFFER* buffer) {
    // -1 marks a message that arrived without a service.
    int serviceID = service ? static_cast<IDNWriterService*>(serviceOf(service))->serviceID() : -1;
    pass(env, conduit, buffer, serviceID);
}
