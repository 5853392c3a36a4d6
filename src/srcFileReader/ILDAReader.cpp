/*
 * Plays an ILDA show as a feed of the reader driver, without converting it first. openFile indexes
 * the file's sections, and each ILDATrunk walks that shared index with its own Timeline and its
 * own window on the file. A trunk's preparation sets up its session, its sink input template and
 * its record buffer; after that each enqueueOne lets the chosen trunk build one message and hand
 * it to its session. The session turns back to the trunk for the jack that serves a channel and
 * for the template its input is cloned from. Preparation has to be undone before a trunk is
 * destroyed, and the file closed before the feed is.
 */
#include "srcFileReader/ILDAReader.h"

#include <cerrno>
#include <cstring>

#include "platform/memsan.h"
#include "shared/ParamValues.h"
#include "shared/idnStream.h"

namespace {

constexpr int kFormatFault = -56;
// The messages built in passPiece, the channel state that mute looks at and the close it sends
// must all use this same number.
constexpr uint8_t kChannelID = 0;

}  // namespace

// ---- feed ------------------------------------------------------------------------------------

ILDAReader::ILDAReader(ReaderDriver* driver, IDD_SETUP_PARAM* setup) : TrunkReaderFeed(driver, setup) {
    logIdent_.setString("ILDAReader<%s>", drvtree::nameOf(setup));
}

ILDAReader::~ILDAReader() {
    if (file_.isOpen()) logError("ILDAReader|dtor: Active file(s)");
}

int ILDAReader::init(IDD_ENV* env) {
    if (ReaderFeed::init(env) < 0) return -1;
    TracePrinter tp(env, "ILDAReader~init");
    unsigned long value;
    // A negative answer is a bad value, 0 an absent setting and a positive one a value that was
    // read. Only the last overwrites the default in settings_.
    int rc = readIntegerSetting(tp, map_, "pointRate", ildashow::MIN_POINT_RATE, ildashow::MAX_POINT_RATE, &value);
    if (rc < 0) return -1;
    if (rc > 0) settings_.pointRate = (uint32_t)value;
    rc = readIntegerSetting(tp, map_, "repeat", 1, ildashow::MAX_REPEAT, &value);
    if (rc < 0) return -1;
    if (rc > 0) settings_.repeat = (uint32_t)value;
    if (readBooleanSetting(tp, map_, "loop", &settings_.loop) < 0) return -1;
    return 0;
}

SourceTrunk* ILDAReader::newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "ILDAReader~newTrunk", "Trunk", MEM_NEW(ILDATrunk, "ILDATrunk", this, setup));
}

int ILDAReader::openFile(IDD_ENV* env) {
    TracePrinter tp(env, "ILDAReader~openFile");
    if (file_.openFor(tp, "ILDAReader", path_) < 0) return -1;
    idnfile::ErrorText err;
    // Kept in length_ as well, because each trunk later attaches its own window with this length.
    int64_t length = length_ = file_.length();
    // The section headers through a window: no seek per section.
    ildashow::RecordWindow window;
    window.attach(&file_, length);
    // The length is tested first, so that the index is never loaded with a negative one. On either
    // failure the file is closed again, and closeFile then finds nothing to do.
    if (length < 0 || !index_.load(window, length, &err)) {
        if (length < 0) err.set("fseek(end) failed, errno=%d", errno);
        tp.raiseFault(kFormatFault, "%s: %s", path_, err.text);
        file_.close();
        return -1;
    }
    const ildafile::ScanResult& scan = index_.scanResult();
    const ildashow::Summary& s = index_.summary();
    tp.logInfo("ILDA: %u frames, %llu points, %u palettes, %s", scan.frames, (unsigned long long)s.points, s.palettes,
               scan.endSection ? "end section" : "no end section");
    if (scan.truncatedFP >= 0) {
        // A show that ends early still plays. A declared count of 0 means that the section header
        // itself was cut off, so there are no points to play from it.
        if (scan.truncatedDeclared)
            tp.logWarn("%s: the frame at byte %lld ends early, %u of %u points, playing those", path_,
                       (long long)scan.truncatedFP, scan.truncatedPoints, scan.truncatedDeclared);
        else
            tp.logWarn("%s: the section header at byte %lld ends early, ignored", path_, (long long)scan.truncatedFP);
    }
    return 0;
}

void ILDAReader::closeFile(IDD_ENV* env) {
    TracePrinter tp(env, "ILDAReader~closeFile");
    if (!file_.isOpen()) return;
    file_.closeFor(tp, "ILDAReader", path_);
    // The trunks' timelines were set up with a pointer to this index, so their operation must be
    // over before it is emptied.
    index_.clear();
}

void ILDAReader::dumpSourceTree(IDD_ENV* env) {
    TracePrinter tp(env, "ILDAReader~dumpSourceTree");
    tp.logInfo("Show: pointRate=%u, repeat=%u, loop=%s", settings_.pointRate, settings_.repeat,
               settings_.loop ? "true" : "false");
    for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk()) {
        ILDATrunk* it = static_cast<ILDATrunk*>(t);
        if (it->projector() < 0)
            tp.logInfo("Trunk: %s, projector=all", it->name());
        else
            tp.logInfo("Trunk: %s, projector=%d", it->name(), it->projector());
    }
}

int ILDAReader::prepareOperation(IDD_ENV* env) {
    return prepareTrunks(env, file_.isOpen(),
                                    [&](ILDATrunk* t, int64_t position) { return t->prepareOperation(env, position); });
}

// Answers 0 when no trunk was chosen, 1 after a step and 255 when the trunk failed and was muted.
// A timeline with nothing left also counts as a step, because passPiece answers true for it.
int ILDAReader::enqueueOne(IDD_ENV* env) {
    ILDATrunk* t = takeChosen();
    if (!t) return 0;
    if (!t->passPiece(env)) {
        t->mute(env);
        return 255;
    }
    statsRunning(env, 1);
    return 1;
}

// ---- trunk -----------------------------------------------------------------------------------

ILDATrunk::ILDATrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : ReaderTrunk(feed, setup) {
    logIdent_.setString("ILDATrunk<%s>", drvtree::nameOf(setup));
    snprintf(name_, sizeof name_, "%s", drvtree::nameOf(setup));
}

ILDATrunk::~ILDATrunk() {
    // The session and the template are given back with an IDD_ENV, which a destructor doesn't get,
    // so what undoPreparation left behind can only be reported here.
    if (session_) logError("ILDATrunk|dtor: Allocated session");
    if (templateInput_) logError("ILDATrunk|dtor: Allocated template input");
}

int ILDATrunk::init(IDD_ENV* env) {
    if (ReaderTrunk::init(env) < 0) return -1;
    TracePrinter tp(env, "ILDATrunk~init");
    unsigned long value;
    int rc = readIntegerSetting(tp, map_, "projector", 0, 255, &value);
    if (rc < 0) return -1;
    // Without the setting projector_ keeps its default; a negative number stands for all
    // projectors.
    if (rc > 0) projector_ = (int)value;
    return 0;
}

SourceJack* ILDATrunk::newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "ILDATrunk~newJack", "Jack", MEM_NEW(ReaderJack, "ReaderJack", this, patch, setup));
}

// A trunk without frames, jack or patch is left out with a warning and answers 0, so it doesn't
// count as a failure. -1 is for a session, sink input or record buffer that couldn't be had, and
// what was set up by then is undone.
int ILDATrunk::prepareOperation(IDD_ENV* env, int64_t positionUS) {
    TracePrinter tp(env, "ILDATrunk~prepareOperation");
    // Preparing twice in a row would otherwise lose the earlier session and template.
    if (session_) undoPreparation(env);
    ILDAReader* r = reader();
    timeline_.setup(&r->index(), projector_, r->settings());
    if (timeline_.frames() == 0) {
        tp.logWarn("%s|Prepare: No frames for projector %d", logIdent_.get(), projector_);
        return 0;
    }
    SourceJack* j = jack();
    if (!j) {
        tp.logWarn("%s|Prepare: No jack, trunk=%s", logIdent_.get(), name_);
        return 0;
    }
    if (j->nextJack())
        tp.logWarn("%s|Prepare: One laser channel per trunk, jacks after the first are left out", logIdent_.get());
    IDD_PATCH* p = j->patch();
    if (!p) {
        tp.logWarn("%s|Prepare: Not patched, trunk=%s", j->logIdent().get(), name_);
        return 0;
    }
    session_ = MEM_NEW(ILDAReaderSession, "ILDAReaderSession", &r->readerDriver()->queue(), this);
    if (!session_) return tp.raiseFault("Session allocation failed"), -1;
    tp.logInfo("%s|Prepare: Sink input template", j->logIdent().get());
    // Requested before any message is sent, because the session clones this input when a channel
    // opens.
    templateInput_ = idd::requestInput(p, env, r->clockDomain(), 0);
    if (!templateInput_) {
        undoPreparation(env);
        return tp.raiseFault("%s: Failed to request patch sink input, patch=%s, trunk=%s", j->logIdent().get(),
                             p->funcs->getDiagString ? p->funcs->getDiagString(p) : "", name_),
               -1;
    }
    // The record buffer now: the fetch thread's reads allocate nothing.
    window_.attach(&r->file(), r->fileLength());
    if (!window_.reserve()) {
        undoPreparation(env);
        return tp.raiseFault("%s: Record buffer allocation failed", logIdent_.get()), -1;
    }
    // Comes last, when everything that can fail has been done.
    timeline_.position(positionUS);
    return 0;
}

void ILDATrunk::undoPreparation(IDD_ENV* env) {
    // The session goes before the template that its channels' inputs were cloned from. This also
    // runs when preparation stopped halfway, so the template may still be null.
    ReaderSession::destroy(env, session_);
    if (templateInput_) idd::abandon(templateInput_, env);
    templateInput_ = nullptr;
    window_.release();
}

void ILDATrunk::terminateOperation(IDD_ENV* env) { undoPreparation(env); }

bool ILDATrunk::changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    // True once the input has left the transition. A trunk without a template answers true at once
    // and so doesn't hold up the others.
    return !templateInput_ || idd::changeState(templateInput_, env, timeUS, state) != STREAM_STATE_TRANSITION;
}

bool ILDATrunk::passPiece(IDD_ENV* env) {
    ildashow::Piece piece;
    // Nothing left to play is a success: false would make enqueueOne mute the trunk and log an
    // error.
    if (!timeline_.next(&piece)) return true;
    unsigned size = ildashow::messageSize(piece);
    IDD_TAXI_BUFFER* b = reader()->allocMessage(env, size);
    if (!b) return false;
    idnfile::ErrorText err;
    if (!ildashow::buildMessage(window_, reader()->index(), piece, kChannelID, ildashow::SERVICE_ID, b->data, &err)) {
        // Until sendMessage takes the buffer it belongs to this method, so a failed build has to
        // free it.
        ddenv::freeTaxiBuffer(env, b);
        TracePrinter tp(env, "ILDATrunk~passPiece");
        tp.raiseFault("%s", err.text);
        return false;
    }
    b->length = (uint16_t)size;
    // The stamp keeps the low 32 bits of the stream time and starts over after 4294967296 us,
    // about 71.6 minutes: a piece at 4294967396 us is stamped 100.
    session_->sendMessage(env, b, (uint32_t)piece.timeUS);
    return true;
}

void ILDATrunk::mute(IDD_ENV* env) {
    TracePrinter tp(env, "ILDATrunk~mute");
    tp.logError("%s: Track muted due to error", logIdent_.get());
    // Read before stop, which ends the timeline that the closing message is dated from.
    int64_t stamp = timeline_.timeUS();
    timeline_.stop();
    // The timeline is stopped by now in any case; a channel that isn't open needs no close.
    if (!session_ || !(session_->channel(kChannelID).state & IDN_CHANNEL_OPEN)) return;
    // The channel ends with a close after what is queued of it, as at the end.
    IDD_TAXI_BUFFER* b = reader()->allocMessage(env, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE);
    if (!b) return;
    idnPutMessageHeader(b->data, IDN_CHANNEL_CONFIG_MSG_MIN_SIZE,
                        idnWithChannelID(IDNFLG_CONTENTID_CHANNELMSG | IDNFLG_CONTENTID_CONFIG, kChannelID),
                        (uint32_t)stamp);
    idnWriteChannelConfig(b->data,
                          IDNHDR_CHANNEL_CONFIG{0, IDNFLG_CHNCFG_CLOSE, ildashow::SERVICE_ID, ildashow::SERVICE_MODE});
    b->length = IDN_CHANNEL_CONFIG_MSG_MIN_SIZE;
    session_->sendMessage(env, b, (uint32_t)stamp);
}

// ---- session ---------------------------------------------------------------------------------

ILDAReaderSession::ILDAReaderSession(ReaderQueue* queue, ILDATrunk* trunk)
    : ReaderSession(trunk ? trunk->name() : nullptr, queue), trunk_(trunk) {}

SERVICE_HANDLE_* ILDAReaderSession::requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                                   uint8_t serviceMode) {
    TracePrinter tp(env, "ILDAReaderSession~requestService");
    // Serves from the trunk's first jack, the same one that prepareOperation took the patch from.
    return serveJack(tp, trunk_ ? trunk_->jack() : nullptr, channelID, serviceID, serviceMode);
}

void ILDAReaderSession::releaseService(IDD_ENV*, uint8_t, SERVICE_HANDLE_* service) { releaseJack(service); }

IDD_INPUT* ILDAReaderSession::requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) {
    TracePrinter tp(env, "ILDAReaderSession~requestSinkInput");
    // Without a service null goes in place of the template, and trunk_ isn't touched.
    return cloneTemplate(env, tp, channelID, service ? trunk_->templateInput() : nullptr);
}
