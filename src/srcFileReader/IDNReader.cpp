/*
 * Plays recorded IDN streams from a file. Opening the file builds a linked list of anchors, each
 * with its track table, optional locator table and session. Preparing binds tracks to patched sink
 * inputs through trunks and jacks, then seeks every anchor to the clock position and restores the
 * channel routing in force there. After that, each enqueue step takes the anchor with the smallest
 * stream time, copies its message into a taxi buffer, restamps it and hands it to the session,
 * which asks back here for services and sink inputs. A nonzero next message position marks an
 * anchor as still playing; the anchors share one file object and so one read position.
 */
#include "srcFileReader/IDNReader.h"

#include <cerrno>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/fileio.h"
#include "platform/memsan.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

using idnfile::ErrorText;

namespace {

constexpr int32_t kEntryWindowUS = 999999;  // a located message lies at most this far before its second

// The session's opaque service handle is the address of an entry in the anchor's track table, as
// handed out by requestService. It stays valid until freeAnchor releases that table, and null
// stays null.
FILE_TRACK* trackOf(SERVICE_HANDLE_* service) { return reinterpret_cast<FILE_TRACK*>(service); }

}  // namespace

// ---- feed: file and anchor images ------------------------------------------------------------------

IDNReader::IDNReader(ReaderDriver* driver, IDD_SETUP_PARAM* setup) : ReaderFeed(driver, setup) {
    logIdent_.setString("IDNReader<%s>", drvtree::nameOf(setup));
}

// Only reports what is still held. Releasing anchors takes an environment, so closeFile has to run
// before destruction.
IDNReader::~IDNReader() {
    if (file_.isOpen() || anchors_) logError("IDNReader|dtor: Active file(s)");
}

SourceTrunk* IDNReader::newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "IDNReader~newTrunk", "Trunk", MEM_NEW(IDNTrunk, "IDNTrunk", this, setup));
}

// Checks the file header first, then loads the anchors it points to. On failure both the file and
// any anchors built so far are released, so a failed open needs no closeFile.
int IDNReader::openFile(IDD_ENV* env) {
    TracePrinter tp(env, "IDNReader~openFile");
    if (file_.openFor(tp, "IDNReader", path_) < 0) return -1;

    uint8_t header[idnfile::FILE_HEADER_SIZE] = {};
    idnfile::FileHeader h;
    ErrorText err;
    int64_t length = file_.length();
    // A file shorter than the header is read only as far as it goes. The rest of the array stays
    // zero, and the header check also gets the real length. A negative length is caught before the
    // read.
    size_t n = length < (int64_t)sizeof header ? (size_t)(length < 0 ? 0 : length) : sizeof header;
    if (length < 0 || !file_.read(0, header, n, &err) || !idnfile::readFileHeader(header, length, &h, &err)) {
        tp.raiseFault(-11, "%s", err.text);
        tp.addFollowup("File '%s' format header check failed", path_);
        file_.close();
        return -1;
    }
    if (loadAnchorList(env, h.firstAnchorFP) < 0) {
        tp.addFollowup("File '%s' anchor list load failed", path_);
        // loadAnchorList leaves the anchors it finished in the list when a later one fails, so
        // they are released here.
        freeAnchors(env);
        file_.close();
        return -1;
    }
    return 0;
}

void IDNReader::closeFile(IDD_ENV* env) {
    TracePrinter tp(env, "IDNReader~closeFile");
    if (!file_.isOpen() && !anchors_) return;
    file_.closeFor(tp, "IDNReader", path_);
    freeAnchors(env);
}

// Follows the file's chain of anchor positions until a zero. Appending at the tail keeps file
// order, which matters because prepareOperation numbers the anchors by their place in the list.
// The list must be empty on entry, since the first anchor overwrites its head.
int IDNReader::loadAnchorList(IDD_ENV* env, int64_t firstAnchorFP) {
    TracePrinter tp(env, "IDNReader~loadAnchorList");
    FILE_ANCHOR** tail = &anchors_;
    for (int64_t fp = firstAnchorFP; fp != 0;) {
        FILE_ANCHOR* a = nullptr;
        if (buildAnchor(env, fp, &a) < 0) {
            ddenv::setFaultCode(env, -12);
            return -1;
        }
        *tail = a;
        tail = &a->next;
        fp = a->record.nextFP;
    }
    return 0;
}

// Loads one anchor with its tracks, movie data and session. The anchor passed out may be used only
// when 0 is returned, because each failure after the allocation has already freed it. Zeroed
// memory lets freeAnchor work at any stage, since parts not yet made are null.
int IDNReader::buildAnchor(IDD_ENV* env, int64_t fp, FILE_ANCHOR** out) {
    TracePrinter tp(env, "IDNReader~buildAnchor");
    ErrorText err, warning;
    FILE_ANCHOR* a = static_cast<FILE_ANCHOR*>(MEM_CALLOC(1, sizeof(FILE_ANCHOR), "FILE_ANCHOR"));
    if (!a) return tp.raiseFault("malloc(%lld) failed", (long long)sizeof(FILE_ANCHOR)), -1;
    *out = a;
    if (!idnfile::loadAnchor(file_, fp, &a->record, &err)) return freeAnchor(env, a), tp.raiseFault("%s", err.text), -1;
    const char* name = a->record.name;

    a->trackCount = a->record.trackCount;
    if (a->trackCount == 0) tp.logInfo("Anchor %s: No tracks", name);
    if (a->trackCount) {
        a->tracks = static_cast<FILE_TRACK*>(MEM_CALLOC(a->trackCount, sizeof(FILE_TRACK), "trackTable"));
        if (!a->tracks) return freeAnchor(env, a), tp.raiseFault("malloc(%lld) failed", (long long)a->record.totalSize), -1;
    }
    for (unsigned i = 0; i < a->trackCount; i++) {
        idnfile::TrackEntry t;
        if (!idnfile::loadTrack(file_, fp, i, &t, &err)) return freeAnchor(env, a), tp.raiseFault("%s", err.text), -1;
        a->tracks[i].serviceID = t.serviceID;
        a->tracks[i].serviceType = t.serviceType;
        a->tracks[i].flags = t.flags;
        memcpy(a->tracks[i].name, t.name, sizeof t.name);
    }

    idnfile::MovieInfo movie;
    if (!idnfile::loadMovie(file_, a->record, &movie, &err, &warning)) {
        freeAnchor(env, a);
        return tp.raiseFault("%s", err.text), -1;
    }
    if (a->record.movieFirstFP == 0) tp.logInfo("Anchor %s: No movie view", name);
    if (warning.text[0]) tp.logWarn("%s", warning.text);
    a->hasMovie = movie.present;
    a->firstChannelFP = movie.firstChannelFP;
    a->firstTimestamp = movie.firstTimestamp;
    if (movie.present && movie.locatorCount) {
        size_t bytes = movie.locatorCount * sizeof(int64_t);
        a->locators = static_cast<int64_t*>(MEM_MALLOC(bytes, "locatorTable"));
        if (!a->locators) {
            freeAnchor(env, a);
            return tp.raiseFault("malloc(table) failed, size=%llu", (unsigned long long)bytes), -1;
        }
        // Set only once the table exists. An anchor without a table keeps a null pointer, by which
        // positionAnchor knows that it can start at the beginning only.
        a->locatorCount = movie.locatorCount;
        if (!idnfile::loadLocatorTable(file_, a->record, movie, a->locators, &err)) {
            tp.raiseFault("%s", err.text);
            // The name is taken from the anchor itself, so this text must be written before the
            // anchor is freed.
            tp.addFollowup("Anchor %s: Failed to read movie locator", name);
            freeAnchor(env, a);
            return -1;
        }
    }
    // The session gets a pointer back to its anchor to look up tracks, while the anchor owns the
    // session. It is made last, when the track table is complete.
    a->session = MEM_NEW(IDNReaderSession, "IDNReaderSession", &readerDriver()->queue(), a);
    if (!a->session) return freeAnchor(env, a), tp.raiseFault("Session allocation failed"), -1;
    return 0;
}

// Clearing each pointer makes a second call harmless and lets bindAnchor request a new template,
// as it skips tracks that still have one.
void IDNReader::releaseTemplates(IDD_ENV* env, FILE_ANCHOR* a) {
    for (unsigned i = 0; i < a->trackCount; i++) {
        if (a->tracks[i].templateInput) idd::abandon(a->tracks[i].templateInput, env);
        a->tracks[i].templateInput = nullptr;
    }
}

void IDNReader::freeAnchor(IDD_ENV* env, FILE_ANCHOR* a) {
    // The session goes first, because its service handles point into the track table and its sink
    // inputs are cloned from the templates released below.
    ReaderSession::destroy(env, a->session);
    if (a->tracks) {
        releaseTemplates(env, a);
        MEM_FREE(a->tracks);
    }
    if (a->locators) MEM_FREE(a->locators);
    MEM_FREE(a);
}

void IDNReader::freeAnchors(IDD_ENV* env) {
    while (anchors_) {
        FILE_ANCHOR* a = anchors_;
        // The anchor is unlinked before it is freed, so the list head does not refer to released
        // memory.
        anchors_ = a->next;
        freeAnchor(env, a);
    }
}

void IDNReader::dumpSourceTree(IDD_ENV* env) {
    TracePrinter tp(env, "IDNReader~dumpSourceTree");
    for (FILE_ANCHOR* a = anchors_; a; a = a->next) {
        tp.logInfo("Anchor: %s", a->record.name);
        for (unsigned i = 0; i < a->trackCount; i++) {
            const FILE_TRACK& t = a->tracks[i];
            if (t.serviceID)
                tp.logInfo("  Track: %s, serviceID=%d, serviceType=%02X", t.name, (int)t.serviceID, t.serviceType);
        }
    }
}

// ---- operation -------------------------------------------------------------------------------------

int IDNReader::prepareOperation(IDD_ENV* env) {
    TracePrinter tp(env, "IDNReader~prepareOperation");
    unsigned number = 1;
    // Numbers start at 1 in file order, so a trunk configured with anchor number 2 is matched
    // against the second anchor. Binding comes before positioning, because positioning may already
    // route channels and so ask for clones of the templates.
    for (FILE_ANCHOR* a = anchors_; a; a = a->next) bindAnchor(env, a, number++);
    int64_t position = readerDriver()->clockTimeUS(env);
    streamPosition_ = position;
    // An anchor that can't be positioned is muted or left idle on its own; the others still play
    // and preparing still succeeds.
    for (FILE_ANCHOR* a = anchors_; a; a = a->next) positionAnchor(env, a, position);
    statsPrepare(env);
    return 0;
}

// Gives each track with a service ID an input template, by way of the first matching trunk and
// that trunk's first matching jack. A missing trunk, jack or patch is logged and leaves the track
// without a template, but does not stop the operation.
void IDNReader::bindAnchor(IDD_ENV* env, FILE_ANCHOR* a, unsigned number) {
    TracePrinter tp(env, "IDNReader~bindAnchor");
    IDNTrunk* trunk = nullptr;
    for (SourceTrunk* t = firstTrunk(); t && !trunk; t = t->nextTrunk()) {
        IDNTrunk* it = static_cast<IDNTrunk*>(t);
        if (it->anchor().matches(number, a->record.name)) trunk = it;
    }
    if (!trunk) {
        tp.logWarn("%s|Prepare: No trunk for stream, stream=%s", logIdent_.get(), a->record.name);
        return;
    }
    for (unsigned i = 0; i < a->trackCount; i++) {
        FILE_TRACK& track = a->tracks[i];
        // Service ID 0 means there is nothing to bind. A template kept from before is not
        // requested again, which would lose the pointer to the old one.
        if (!track.serviceID || track.templateInput) continue;
        IDNJack* jack = nullptr;
        for (SourceJack* j = trunk->firstJack(); j && !jack; j = j->nextJack()) {
            IDNJack* ij = static_cast<IDNJack*>(j);
            if (ij->track().matches(track.serviceID, track.name)) jack = ij;
        }
        if (!jack) {
            tp.logWarn("%s|Prepare: No jack for track, stream=%s, track=%s", logIdent_.get(), a->record.name,
                       track.name);
            continue;
        }
        IDD_PATCH* patch = jack->patch();
        if (!patch) {
            tp.logWarn("%s|Prepare: Not patched, trunk=%s, jack=%s", logIdent_.get(), trunk->anchor().name(),
                       jack->track().name());
            continue;
        }
        tp.logInfo("%s|Prepare: Sink input template, stream/trunk=%s, track/jack=%s", logIdent_.get(),
                   trunk->anchor().name(), jack->track().name());
        // This input serves as a template: requestSinkInput clones it for a channel, and
        // changeSinkState drives the state of the template itself.
        track.templateInput = idd::requestInput(patch, env, clockDomain(), 0);
        if (!track.templateInput)
            tp.raiseFault("%s: Failed to request patch sink input, jack=%s, patch=%s", logIdent_.get(),
                          jack->track().name(), patch->funcs->getDiagString ? patch->funcs->getDiagString(patch) : "");
    }
}

// Seeks in two stages: the locator table gives a message near the wanted second, then headers are
// read forward to the first message at or after the position. The skipped messages are not queued,
// but their channel routing is restored afterwards.
void IDNReader::positionAnchor(IDD_ENV* env, FILE_ANCHOR* a, int64_t position) {
    TracePrinter tp(env, "IDNReader~positionAnchor");
    // Zero means not playing, so each early return below leaves the anchor silent without further
    // work. Clearing cursorValid makes the next header read apply the entry check rather than the
    // check against a previous timestamp.
    a->nextFP = 0;
    a->nextSize = 0;
    a->cursorValid = false;
    a->lastTimestamp = 0;
    memset(a->owedConfigFP, 0, sizeof a->owedConfigFP);
    if (!a->hasMovie) return;

    int64_t start;
    uint64_t second = 0;
    if (a->locators) {
        if (position < 0) position = 0;
        uint64_t index = idnfile::locatorIndex(position);
        if (index >= a->locatorCount) return;  // the movie is over there
        // Entry k is the last message at or before second k. Repeated entries
        // (no message in between) all point to a message of the first such
        // second, so the bound below is measured from that one.
        second = index;
        while (second > 0 && a->locators[second - 1] == a->locators[index]) second--;
        start = a->locators[index];
    } else if (position > 0) {
        tp.logError("Anchor %s: Can't locate without locator table", a->record.name);
        return;
    } else {
        start = a->record.movieFirstFP;
    }
    // Stream time starts at the position and is corrected by the first header read. With first
    // timestamp 1000 and position 2500000, the entry time is 2501000; a message stamped 1901000
    // then gives 2500000 - 600000 = 1900000.
    a->streamTimeUS = position;
    a->queuedTimeUS = position;
    // Timestamps are 32 bits and wrap. Unsigned sums with differences cast to signed stay right
    // across the wrap, as long as the two times are less than 2^31 microseconds (about 35 minutes)
    // apart.
    a->entryTimeUS = a->firstTimestamp + (uint32_t)position;
    a->entrySecondUS = a->firstTimestamp + (uint32_t)(second * 1000000u);

    int rc = readNextChannelMessageHeader(env, a, start);
    while (rc > 0) {
        int32_t d = (int32_t)(a->lastTimestamp - a->entryTimeUS);
        if ((int32_t)(a->lastTimestamp - a->entrySecondUS) < -kEntryWindowUS) {
            tp.raiseFault("Message timestamp before stream entry point, cmdTime=%08X, messageFP=%lld",
                          a->entryTimeUS, (long long)a->nextFP);
            rc = -1;
            break;
        }
        // The first message at or after the position becomes the cursor. If the movie ends before
        // one is found, the result is 0 and the anchor is neither restored nor muted.
        if (d >= 0) break;
        rc = readNextChannelMessageHeader(env, a, a->nextFP + a->nextSize);
    }
    // The messages before the first one handed on route the channels it
    // and the later ones travel on: their state is the session's.
    if (rc > 0) rc = restoreChannels(env, a, a->nextFP);
    if (rc < 0) muteAnchor(env, a);
}

// Rebuilds the routing as it stands just before untilFP: for each channel the last routing message
// counts, and a later close cancels it. Open channels are routed in the session at once, while
// their configuration words are noted as owed and go out with a later message.
int IDNReader::restoreChannels(IDD_ENV* env, FILE_ANCHOR* a, int64_t untilFP) {
    TracePrinter tp(env, "IDNReader~restoreChannels");
    ErrorText err;
    // Read on from an earlier seek's scan when it stopped before untilFP,
    // else from the movie's first channel message.
    if (!a->scan.fp || a->scan.fp > untilFP) {
        // The tables describe the state at the old scan position and can't be wound back, so an
        // earlier target means starting over with empty ones.
        memset(&a->scan, 0, sizeof a->scan);
        a->scan.fp = a->firstChannelFP;
    }
    int64_t* routeFP = a->scan.routeFP;
    uint8_t* serviceID = a->scan.serviceID;
    uint8_t* serviceMode = a->scan.serviceMode;
    int64_t fp = a->scan.fp;
    while (fp < untilFP) {
        uint8_t h[IDN_CHANNEL_CONFIG_MSG_MIN_SIZE];
        bool whole = file_.read(fp, h, sizeof h, &err);
        if (!whole && !file_.read(fp, h, idnfile::MESSAGE_HEADER_SIZE, &err)) {
            // Zero makes the next seek scan from the start instead of resuming from a half-updated
            // state.
            a->scan.fp = 0;
            return tp.raiseFault("%s", err.text), -1;
        }
        idnfile::MessageHeader mh = idnfile::readMessageHeader(h);
        // A size below the header is refused because a size of 0 would keep the scan on the same
        // message forever.
        if (mh.totalSize < idnfile::MESSAGE_HEADER_SIZE) {
            a->scan.fp = 0;
            return tp.raiseFault("Invalid message size, messageFP=%lld, size=%u", (long long)fp, mh.totalSize), -1;
        }
        if (mh.isChannelMessage() && idnHasChannelConfig(mh.contentID) && whole &&
            mh.totalSize >= IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) {
            const unsigned id = idnChannelID(mh.contentID);
            const IDNHDR_CHANNEL_CONFIG c = idnReadChannelConfig(h);
            // Close is tested before routing, so a message carrying both flags leaves the channel
            // unrouted.
            if (c.flags & IDNFLG_CHNCFG_CLOSE) {
                routeFP[id] = 0;
            } else if (c.flags & IDNFLG_CHNCFG_ROUTING) {
                // Keeps the position of the routing message, not its words; readOwedConfig fetches
                // those when a message needs them.
                routeFP[id] = fp;
                serviceID[id] = c.serviceID;
                serviceMode[id] = c.serviceMode;
            }
        }
        fp += mh.totalSize;
    }
    a->scan.fp = fp;
    for (unsigned id = 0; id < IDN_CHANNEL_COUNT; id++) {
        if (!routeFP[id]) continue;
        a->session->routeChannel(env, id, serviceID[id], serviceMode[id]);
        a->owedConfigFP[id] = routeFP[id];
    }
    // The cursor's header is read again from the file.
    a->headerFP = 0;
    return 1;
}

// Returns the number of configuration bytes to add to the message at the cursor, or 0 for none. A
// sequel chunk can't take them, so the debt stays open until a later message on that channel. The
// caller's buffer must hold the configuration header plus 255 words, the most a one-byte count can
// give.
unsigned IDNReader::readOwedConfig(IDD_ENV* env, FILE_ANCHOR* a, unsigned size, uint8_t* config) {
    const uint16_t contentID = getBE16(a->header + 2);
    int64_t& owed = a->owedConfigFP[idnChannelID(contentID)];
    if (!owed || idnChunkType(contentID) >= IDNVAL_CHUNKTYPE_SEQUEL) return 0;
    ErrorText err;
    unsigned n = 0;
    uint8_t h[IDN_CHANNEL_CONFIG_MSG_MIN_SIZE];
    if (file_.read(owed, h, sizeof h, &err)) {
        memcpy(config, h + IDN_CHANNEL_MSG_HEADER_SIZE, IDN_CHANNEL_CONFIG_HEADER_SIZE);
        // The first byte counts 32-bit words, so a count of 3 means the configuration header plus
        // 12 bytes.
        n = IDN_CHANNEL_CONFIG_HEADER_SIZE + 4u * config[0];
        // The words must lie inside the routing message, and the message
        // they go into must stay within a taxi buffer's reach.
        if (IDN_CHANNEL_MSG_HEADER_SIZE + n > idnTotalSize(h) || size + n > 0xFFFF ||
            !file_.read(owed + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE, config + IDN_CHANNEL_CONFIG_HEADER_SIZE,
                        n - IDN_CHANNEL_CONFIG_HEADER_SIZE, &err))
            n = 0;
    }
    if (!n) {
        TracePrinter tp(env, "IDNReader~readOwedConfig");
        tp.logWarn("%s|Seek: Channel configuration not restored, channelID=%u, routingFP=%lld", logIdent_.get(),
                   idnChannelID(contentID), (long long)owed);
        // Drops the debt after a failure, so the warning comes once and the channel's messages go
        // out as they are in the file.
        owed = 0;
    }
    return n;
}

// Puts the owed configuration in place of the message's own, if it has one. The buffer must have
// been allocated with room for configSize extra bytes. For example, a 100-byte message with an
// 8-byte channel header and 4 bytes of its own configuration has an 88-byte body; 12 owed bytes
// make it 8 + 12 + 88 = 108.
void IDNReader::insertOwedConfig(FILE_ANCHOR* a, IDD_TAXI_BUFFER* b, const uint8_t* config, unsigned configSize) {
    uint8_t* m = b->data;
    const uint16_t contentID = idnContentID(m);
    // Settled before the early returns: a message that routes the channel itself replaces the owed
    // configuration, so nothing may be added to later ones.
    a->owedConfigFP[idnChannelID(contentID)] = 0;
    unsigned own = 0;
    uint8_t closing = 0;
    if (idnHasChannelConfig(contentID)) {
        if (b->length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) return;
        if (m[IDN_OFS_CHNCFG_FLAGS] & IDNFLG_CHNCFG_ROUTING) return;  // it routes the channel itself
        own = IDN_CHANNEL_CONFIG_HEADER_SIZE + 4u * m[IDN_CHANNEL_MSG_HEADER_SIZE];
        // Without this check, a word count reaching past the message would make the unsigned body
        // size below wrap to a huge value.
        if (IDN_CHANNEL_MSG_HEADER_SIZE + own > b->length) return;
        closing = m[IDN_OFS_CHNCFG_FLAGS] & IDNFLG_CHNCFG_CLOSE;
    }
    const unsigned body = b->length - IDN_CHANNEL_MSG_HEADER_SIZE - own;
    const unsigned length = IDN_CHANNEL_MSG_HEADER_SIZE + configSize + body;
    // The body moves first, since a longer configuration would otherwise overwrite its start. The
    // ranges can overlap, hence memmove.
    memmove(m + IDN_CHANNEL_MSG_HEADER_SIZE + configSize, m + IDN_CHANNEL_MSG_HEADER_SIZE + own, body);
    memcpy(m + IDN_CHANNEL_MSG_HEADER_SIZE, config, configSize);
    // The flags come from the old routing message, but whether the channel closes is decided by
    // the message being sent.
    m[IDN_OFS_CHNCFG_FLAGS] = (uint8_t)((config[1] & ~IDNFLG_CHNCFG_CLOSE) | closing);
    // The new length fits 16 bits because readOwedConfig refuses a total above 0xFFFF.
    putBE16(m, (uint16_t)length);
    putBE16(m + 2, (uint16_t)(contentID | IDNFLG_CONTENTID_CONFIG));
    b->length = (uint16_t)length;
}

// Moves the cursor to the first channel message at or after fp, passing over other messages and
// checking beacons on the way. Returns 1 with the cursor set, 0 at the end of the movie and -1
// with a fault raised. After -1 the cursor may still hold the previous message, so the callers
// mute the anchor.
int IDNReader::readNextChannelMessageHeader(IDD_ENV* env, FILE_ANCHOR* a, int64_t fp) {
    TracePrinter tp(env, "IDNReader~readNextChannelMessageHeader");
    ErrorText err;
    for (;;) {
        if (fp > a->record.movieLastFP) {
            a->nextFP = 0;
            return 0;
        }
        uint8_t* h = a->header;
        // Channel message header and timestamp in one read where the file
        // holds them; a short record at the very end is read on its own.
        bool whole = file_.read(fp, h, idnfile::CHANNEL_HEADER_SIZE, &err);
        if (!whole && !file_.read(fp, h, idnfile::MESSAGE_HEADER_SIZE, &err))
            return tp.raiseFault("%s", err.text), -1;
        idnfile::MessageHeader mh = idnfile::readMessageHeader(h);
        if (!mh.isChannelMessage()) {
            // Besides stopping a loop that makes no progress, this keeps the beacon length below
            // from wrapping when the header size is subtracted.
            if (mh.totalSize < idnfile::MESSAGE_HEADER_SIZE)
                return tp.raiseFault("Invalid message size, messageFP=%lld, size=%u", (long long)fp, mh.totalSize), -1;
            if (idnfile::isBeacon(mh.contentID)) {
                uint8_t b[idnfile::BEACON_SIZE];
                memcpy(b, h, idnfile::MESSAGE_HEADER_SIZE);  // the rest is read again from the file
                unsigned n = mh.totalSize < idnfile::BEACON_SIZE ? mh.totalSize : (unsigned)idnfile::BEACON_SIZE;
                if (!file_.read(fp + idnfile::MESSAGE_HEADER_SIZE, b + idnfile::MESSAGE_HEADER_SIZE,
                                n - idnfile::MESSAGE_HEADER_SIZE, &err) ||
                    !idnfile::checkBeacon(b, mh.totalSize, fp, &err))
                    return tp.raiseFault("%s", err.text), -1;
            }
            fp += mh.totalSize;
            continue;
        }
        if (mh.totalSize < idnfile::CHANNEL_HEADER_SIZE)
            return tp.raiseFault("Invalid message size, messageFP=%lld, size=%u", (long long)fp, mh.totalSize), -1;
        if (!whole) return tp.raiseFault("fread(%u) failed", 4u), -1;
        uint32_t t = getBE32(h + idnfile::MESSAGE_HEADER_SIZE);
        if (a->cursorValid) {
            int32_t diff = (int32_t)(t - a->lastTimestamp);
            if (diff < 0)
                return tp.raiseFault("Timestamp decreasing, fp=%lld/t=%08X -> fp=%lld/t=%08X, diff=%d",
                                     (long long)a->nextFP, a->lastTimestamp, (long long)fp, t, diff),
                       -1;
            // Adding the signed step extends the 32-bit timestamps to 64 bits. From FFFFFF00 to
            // 00000100 the step is 512, not a large jump back. Equal timestamps are accepted.
            a->streamTimeUS += diff;
        } else {
            // The first message after a seek must lie at or before the entry second, by 999999
            // microseconds at most. For an entry second of 2001000, stamps from 1001001 to 2001000
            // pass. This catches a locator entry that points to the wrong place.
            int32_t fromSecond = (int32_t)(t - a->entrySecondUS);
            if (fromSecond < -kEntryWindowUS || fromSecond > 0)
                return tp.raiseFault("Invalid stream entry, cmd=%08X -> fp=%lld/t=%08X, diff=%d", a->entryTimeUS,
                                     (long long)fp, t, fromSecond),
                       -1;
            a->streamTimeUS += (int32_t)(t - a->entryTimeUS);
            a->cursorValid = true;
        }
        a->nextFP = fp;
        a->nextSize = mh.totalSize;
        a->lastTimestamp = t;
        a->headerFP = fp;
        return 1;
    }
}

// Takes one anchor out of play after an error while the others go on. Clearing the next position
// makes enqueueOne and findEarliestAnchor pass it over.
void IDNReader::muteAnchor(IDD_ENV* env, FILE_ANCHOR* a) {
    TracePrinter tp(env, "IDNReader~muteAnchor");
    tp.addFollowup("Anchor %s: Muted due to error", a->record.name);
    tp.logError("Anchor %s: Muted due to error", a->record.name);
    a->nextFP = 0;
    a->nextSize = 0;
    // Each routed channel ends with a close message after what is queued of
    // it, so that the sinks close their channels as on a regular end.
    for (unsigned id = 0; id < IDN_CHANNEL_COUNT; id++) {
        const IDN_CHANNEL& c = a->session->channel(id);
        if (!(c.state & IDN_CHANNEL_OPEN) || !c.service) continue;
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE);
        if (!b) break;
        // The close carries the time of the last message handed on, or the seek position if there
        // was none, so it does not come before data already queued.
        uint32_t stamp = (uint32_t)a->queuedTimeUS;
        idnPutMessageHeader(b->data, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE,
                            idnWithChannelID(IDNFLG_CONTENTID_CHANNELMSG | IDNFLG_CONTENTID_CONFIG, id), stamp);
        idnWriteChannelConfig(b->data, IDNHDR_CHANNEL_CONFIG{0, IDNFLG_CHNCFG_CLOSE, c.serviceID, c.serviceMode});
        b->timestampUS = stamp;
        memcpy(b->origin, a->session->name(), sizeof b->origin);
        b->origin[sizeof b->origin - 1] = 0;
        // A negative result leaves the buffer with the caller, who must free it; otherwise it
        // belongs to the session.
        if (a->session->processChannelMessage(env, b) < 0) ddenv::freeTaxiBuffer(env, b);
    }
    // Whatever is left (the close could not be had) goes at once.
    a->session->reset(env);
}

// Asks every template for the new state, even after one reports a transition, so that all of them
// advance together. The result is true when none is still in transition, which includes having no
// templates.
bool IDNReader::changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    bool done = true;
    for (FILE_ANCHOR* a = anchors_; a; a = a->next)
        for (unsigned i = 0; i < a->trackCount; i++)
            if (a->tracks[i].templateInput &&
                idd::changeState(a->tracks[i].templateInput, env, timeUS, state) == STREAM_STATE_TRANSITION)
                done = false;
    return done;
}

void IDNReader::terminateOperation(IDD_ENV* env) {
    statsTerminate(env);
    for (FILE_ANCHOR* a = anchors_; a; a = a->next) {
        // Sessions are reset before the templates they clone from are released. The anchors
        // themselves stay loaded, so the operation can be prepared again without reopening the
        // file.
        a->session->reset(env);
        releaseTemplates(env, a);
        a->nextFP = 0;
    }
}

// The caller passes in a time, which is lowered only if a playing anchor is strictly earlier; the
// result tells whether that happened.
bool IDNReader::findEarliestAnchor(IDD_ENV* env, int64_t* earliestUS) {
    bool earlier = false, any = false;
    for (FILE_ANCHOR* a = anchors_; a; a = a->next) {
        if (!a->nextFP) continue;
        any = true;
        if (a->streamTimeUS < *earliestUS) {
            *earliestUS = a->streamTimeUS;
            earlier = true;
        }
    }
    statsRunning(env, any ? 0 : -1);
    return earlier;
}

// Hands on one message, merging the anchors by stream time; on a tie the one first in the list
// wins. Returns 0 when no anchor has a message left, 1 on success and 255 when the chosen anchor
// was muted.
int IDNReader::enqueueOne(IDD_ENV* env) {
    FILE_ANCHOR* a = nullptr;
    for (FILE_ANCHOR* it = anchors_; it; it = it->next)
        if (it->nextFP && (!a || it->streamTimeUS < a->streamTimeUS)) a = it;
    if (!a) return 0;

    TracePrinter tp(env, "IDNReader~enqueueOne");
    uint16_t size = a->nextSize;
    int64_t fp = a->nextFP;
    if (size < idnfile::CHANNEL_HEADER_SIZE) {
        tp.raiseFault("Invalid message size, messageFP=%lld, size=%u", (long long)fp, size);
        muteAnchor(env, a);
        return 255;
    }
    uint8_t config[IDN_CHANNEL_CONFIG_HEADER_SIZE + 4 * 255];
    // Must come before the allocation, since the buffer needs room for the message and the added
    // configuration together.
    const unsigned configSize = readOwedConfig(env, a, size, config);
    TaxiSource::AllocStep failed;
    IDD_TAXI_BUFFER* b = taxiSource().allocBuffer(env, (unsigned short)(size + configSize), &failed);
    if (!b) {
        if (failed == TaxiSource::ALLOC_BUFFER) tp.raiseFault("alloc(message, %u) failed", size);
        else tp.raiseFault("TaxiSource increment failed");
        muteAnchor(env, a);
        return 255;
    }
    ErrorText err;
    bool ok;
    // Both conditions are needed. Reading an owed configuration or another anchor's message moves
    // the shared file position, and then the whole message is read again and its size compared
    // with the cursor's.
    if (file_.position() == fp + idnfile::CHANNEL_HEADER_SIZE && a->headerFP == fp) {
        // The header was the last thing read: take it from the cursor.
        memcpy(b->data, a->header, idnfile::CHANNEL_HEADER_SIZE);
        ok = file_.read(fp + idnfile::CHANNEL_HEADER_SIZE, b->data + idnfile::CHANNEL_HEADER_SIZE,
                        size - idnfile::CHANNEL_HEADER_SIZE, &err);
    } else {
        ok = file_.read(fp, b->data, size, &err);
        if (ok && idnTotalSize(b->data) != size) {
            err.set("Message size mismatch, expected %u, got %u", size, idnTotalSize(b->data));
            ok = false;
        }
    }
    if (!ok) {
        tp.raiseFault("%s", err.text);
        ddenv::freeTaxiBuffer(env, b);
        muteAnchor(env, a);
        return 255;
    }
    // Set to the size in the file first, because insertOwedConfig works from this length and then
    // raises it.
    b->length = size;
    if (configSize) insertOwedConfig(a, b, config, configSize);
    streamPosition_ = a->streamTimeUS;
    statsRunning(env, 1);

    a->queuedTimeUS = a->streamTimeUS;
    // The file's own timestamp is replaced by the low 32 bits of stream time, so that the sinks
    // see times on the same scale as the clock position. Inserting a configuration leaves the
    // timestamp field where it was.
    uint32_t stamp = (uint32_t)a->streamTimeUS;
    putBE32(b->data + IDN_OFS_TIMESTAMP, stamp);
    b->timestampUS = stamp;
    b->arrivalUS = 0;
    memcpy(b->origin, a->session->name(), sizeof b->origin);
    b->origin[sizeof b->origin - 1] = 0;
    if (a->session->processChannelMessage(env, b) < 0) ddenv::freeTaxiBuffer(env, b);

    // Steps by the size in the file, not by the buffer length, which an inserted configuration may
    // have changed. An error here mutes the anchor although the message above was already handed
    // on.
    if (readNextChannelMessageHeader(env, a, fp + size) < 0) {
        muteAnchor(env, a);
        return 255;
    }
    return 1;
}

// ---- trunk and jack ----------------------------------------------------------------------------------

ReaderBinding::ReaderBinding(uint8_t unset, IDD_SETUP_PARAM* setup) : unset_(unset), number_(unset) {
    snprintf(name_, sizeof name_, "%s", drvtree::nameOf(setup));
}

// A missing setting is no error and keeps the unset number. A given one must be from 1 to max:
// with max 127, "127" is taken while "0" and "128" are refused. The cast needs max to be 255 at
// most.
int ReaderBinding::read(TracePrinter& tp, ParameterMap& map, const char* setting, unsigned long max) {
    const char* value = nullptr;
    if (map.getValue(setting, value) < 0) return 0;
    unsigned long n = 0;
    if (!readIntegerLiteral(value, &n) || n < 1 || n > max) return cfgParam_raiseInvalid(tp, setting, value);
    number_ = (uint8_t)n;
    return 0;
}

// 255 stands for no number given. It lies above the highest accepted anchor number, 127, so it
// can't be mistaken for a configured one.
IDNTrunk::IDNTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : ReaderTrunk(feed, setup), anchor_(255, setup) {
    logIdent_.setString("IDNTrunk<%s>", anchor_.name());
}

int IDNTrunk::init(IDD_ENV* env) {
    if (ReaderTrunk::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNTrunk~init");
    return anchor_.read(tp, map_, "anchorNum", 127);
}

SourceJack* IDNTrunk::newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "IDNTrunk~newJack", "Jack", MEM_NEW(IDNJack, "IDNJack", this, patch, setup));
}

IDNJack::IDNJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : ReaderJack(trunk, patch, setup), track_(0, setup) {
    // The track binding starts at 0 for unset, which no accepted service ID equals, and bindAnchor
    // does not look up tracks with service ID 0.
    logIdent_.setString("IDNJack<%s>", track_.name());
}

int IDNJack::init(IDD_ENV* env) {
    if (ReaderJack::init(env) < 0) return -1;
    TracePrinter tp(env, "IDNJack~init");
    return track_.read(tp, map_, "serviceID", 255);
}

// ---- session -----------------------------------------------------------------------------------------

IDNReaderSession::IDNReaderSession(ReaderQueue* queue, FILE_ANCHOR* anchor)
    : ReaderSession(anchor ? anchor->record.name : nullptr, queue), anchor_(anchor) {}

// Turns a service ID into a handle by finding the first track entry that has it. The handle points
// into the anchor's table and passes no ownership. A null result means no service.
SERVICE_HANDLE_* IDNReaderSession::requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                                  uint8_t serviceMode) {
    TracePrinter tp(env, "IDNReaderSession~requestService");
    if (!anchor_) {
        tp.logFatal("%s: Invalid anchor", name());
        return nullptr;
    }
    // Refused before the search, which could otherwise match a track entry whose own service ID is
    // 0.
    if (serviceID == 0) {
        tp.logWarn("%s|Attach<%u>: No default service in files, serviceID=%u, serviceMode=%u", name(), channelID,
                   serviceID, serviceMode);
        return nullptr;
    }
    for (unsigned i = 0; i < anchor_->trackCount; i++)
        if (anchor_->tracks[i].serviceID == serviceID) return reinterpret_cast<SERVICE_HANDLE_*>(&anchor_->tracks[i]);
    tp.logWarn("%s|Attach<%u>: No track entry, serviceID=%u, serviceMode=%u", name(), channelID, serviceID,
               serviceMode);
    return nullptr;
}

// Each channel gets its own clone of the track's template. A track that bindAnchor could not
// connect has none, and null is passed on for cloneTemplate to deal with.
IDD_INPUT* IDNReaderSession::requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) {
    TracePrinter tp(env, "IDNReaderSession~requestSinkInput");
    FILE_TRACK* track = trackOf(service);
    return cloneTemplate(env, tp, channelID, track ? track->templateInput : nullptr, track ? track->name : "");
}
