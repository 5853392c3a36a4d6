/*
 * Plays a WAVE file as IDN channel messages. Opening parses the header into one image that the
 * trunks share; preparing gives a trunk its read position, sample buffer and session, and its
 * jacks their encoders and template inputs. After that, enqueueOne reads one step of
 * FRAMES_PER_MESSAGE frames for the chosen trunk, lets the jacks encode it and sends the messages
 * through the session into the driver's queue. A jack's tracking ID serves as both channel ID and
 * service ID, which is how the session finds the jack again. Preparation has to be undone before a
 * trunk is deleted.
 */
#include "srcFileReader/WAVReader.h"

#include <cerrno>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "shared/idnStream.h"

using namespace wavenc;

namespace {

constexpr int kFormatFault = -56;
constexpr uint32_t kBlockBytes = 65536;  // read-ahead of whole steps

// The parser's sequential view of the reader's file.
class FileStream : public wavfile::Stream {
public:
    explicit FileStream(ReaderFile& file) : file_(file) {}
    bool read(void* bytes, size_t n, wavfile::ErrorText* err) override {
        idnfile::ErrorText cause;
        if (!file_.read(at_, bytes, n, &cause)) return err->set("fread failed");
        at_ += (int64_t)n;
        return true;
    }
    bool skip(uint32_t n, wavfile::ErrorText*) override {
        at_ += n;
        return true;
    }
    int64_t position() const override { return at_; }

private:
    ReaderFile& file_;
    int64_t at_ = 0;
};

void logParseLine(void* context, const char* line) { static_cast<TracePrinter*>(context)->logInfo("%s", line); }

void copyName(char* out, size_t size, IDD_SETUP_PARAM* setup) {
    snprintf(out, size, "%s", drvtree::nameOf(setup));
}

// A text setting (optional); out keeps its value when absent.
void readText(ParameterMap& map, const char* name, char* out, size_t size) {
    const char* value = nullptr;
    if (map.getValue(name, value) >= 0 && value) snprintf(out, size, "%s", value);
}

}  // namespace

// ---- feed ------------------------------------------------------------------------------------

WAVReader::WAVReader(ReaderDriver* driver, IDD_SETUP_PARAM* setup) : TrunkReaderFeed(driver, setup) {
    logIdent_.setString("WAVReader<%s>", drvtree::nameOf(setup));
}

WAVReader::~WAVReader() {
    if (file_.isOpen()) logError("WAVReader|dtor: Active file(s)");
}

SourceTrunk* WAVReader::newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "WAVReader~newTrunk", "Trunk", MEM_NEW(WAVTrunk, "WAVTrunk", this, setup));
}

// A header that does not parse closes the file again. hasImage_ is set last, once the data size
// has been cut to what the file holds.
int WAVReader::openFile(IDD_ENV* env) {
    TracePrinter tp(env, "WAVReader~openFile");
    if (file_.openFor(tp, "WAVReader", path_) < 0) return -1;
    FileStream stream(file_);
    wavfile::ErrorText err;
    if (!wavfile::parse(stream, path_, &image_, &err, logParseLine, &tp)) {
        tp.raiseFault(kFormatFault, "%s", err.text);
        file_.close();
        return -1;
    }
    // A recording that ended early (or a streaming writer's placeholder
    // size) declares more data than the file holds: play what is there.
    int64_t length = file_.length();
    if ((int64_t)image_.dataSize > length - image_.dataFP) {
        uint32_t held = length > image_.dataFP ? (uint32_t)(length - image_.dataFP) : 0;
        // Cut to whole frames: with blockAlign 4, 1003 held bytes become 1000. A file that ends
        // before its data starts gives 0.
        held -= held % image_.blockAlign;
        tp.logWarn("RIFF/WAVE(data): %s holds %u of %u bytes, playing those", path_, held, image_.dataSize);
        image_.dataSize = held;
    }
    hasImage_ = true;
    return 0;
}

void WAVReader::closeFile(IDD_ENV* env) {
    TracePrinter tp(env, "WAVReader~closeFile");
    if (!file_.isOpen()) return;
    file_.closeFor(tp, "WAVReader", path_);
    hasImage_ = false;
}

void WAVReader::dumpSourceTree(IDD_ENV* env) {
    TracePrinter tp(env, "WAVReader~dumpSourceTree");
    for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk()) {
        WAVTrunk* wt = static_cast<WAVTrunk*>(t);
        tp.logInfo("Trunk: %s, profile=%s", wt->name(), wt->profile());
        for (SourceJack* j = t->firstJack(); j; j = j->nextJack()) {
            WAVJack* wj = static_cast<WAVJack*>(j);
            tp.logInfo("  Jack: %s, mapping=%s, trackingID=%d", wj->name(), wj->mapping(), (int)wj->trackingID());
        }
    }
}

int WAVReader::prepareOperation(IDD_ENV* env) {
    TracePrinter tp(env, "WAVReader~prepareOperation");
    return prepareTrunks(
        env, hasImage_, [&](WAVTrunk* t, int64_t position) { return t->prepareOperation(env, image_, position); });
}

int WAVReader::enqueueOne(IDD_ENV* env) {
    WAVTrunk* t = takeChosen();
    if (!t) return 0;
    bool ok = t->readSamples(env, file_);
    // A failed read still passes its step, zeroed by readSamples and marked last, so that the
    // jacks can send their close before the trunk is muted. bytesLeft is asked after the read, so
    // the step that uses up the data carries the close itself.
    t->passSamples(env, !ok || t->bytesLeft() == 0);
    if (!ok) {
        TracePrinter tp(env, "WAVReader~enqueueOne");
        tp.logError("%s: Track muted due to error", t->logIdent().get());
        t->mute();
        return -1;
    }
    statsRunning(env, 1);
    return 1;
}

// ---- trunk -----------------------------------------------------------------------------------

WAVTrunk::WAVTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : ReaderTrunk(feed, setup) {
    logIdent_.setString("WAVTrunk<%s>", drvtree::nameOf(setup));
    copyName(name_, sizeof name_, setup);
}

WAVTrunk::~WAVTrunk() {
    if (samples_) logError("WAVTrunk|dtor: Allocated sample buffer");
    if (session_) logError("WAVTrunk|dtor: Allocated session");
}

int WAVTrunk::init(IDD_ENV* env) {
    if (ReaderTrunk::init(env) < 0) return -1;
    readText(map_, "profile", profile_, sizeof profile_);
    return 0;
}

void WAVTrunk::fini(IDD_ENV* env) {
    ReaderTrunk::fini(env);  // finishes the jacks, which give their IDs back
    if (trackingIDs_ != 0) {
        TracePrinter tp(env, "WAVTrunk~fini");
        tp.logError("%s: Trunk has allocated trackingIDs", logIdent_.get());
    }
}

SourceJack* WAVTrunk::newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    return drvtree::allocated(env, "WAVTrunk~newJack", "Jack", MEM_NEW(WAVJack, "WAVJack", this, patch, setup));
}

// Takes the lowest free bit: with IDs 0, 1 and 3 in use the answer is 2. Gives -1 when none is
// free.
int16_t WAVTrunk::allocTrackingID() {
    // The tracking ID is the channel ID of the jack's messages: 0 to 63.
    for (int16_t id = 0; id < (int16_t)IDN_CHANNEL_COUNT; id++) {
        uint64_t bit = (uint64_t)1 << id;
        if (!(trackingIDs_ & bit)) {
            trackingIDs_ |= bit;
            return id;
        }
    }
    return -1;
}

void WAVTrunk::freeTrackingID(int16_t id) {
    if (id >= 0 && id < (int16_t)IDN_CHANNEL_COUNT) trackingIDs_ &= ~((uint64_t)1 << id);
}

WAVJack* WAVTrunk::jackOf(unsigned trackingID) const {
    for (SourceJack* j = firstJack(); j; j = j->nextJack())
        if (static_cast<WAVJack*>(j)->trackingID() == (int16_t)trackingID) return static_cast<WAVJack*>(j);
    return nullptr;
}

// Each failure after the buffer is allocated goes through undoPreparation, so the trunk ends up
// either fully prepared or empty. channels_ has to be set before the jacks are prepared, because
// they choose their encoder by it.
int WAVTrunk::prepareOperation(IDD_ENV* env, const wavfile::Image& image, int64_t positionUS) {
    TracePrinter tp(env, "WAVTrunk~prepareOperation");
    if (session_) undoPreparation(env);
    channels_ = image.channels;
    blockAlign_ = image.blockAlign;
    uint32_t stepSize = FRAMES_PER_MESSAGE * blockAlign_;
    // The largest multiple of a step within kBlockBytes, but at least one step: a step of 1920
    // bytes gives 34 * 1920 = 65280, one of 70000 gives 70000. readSamples relies on the whole
    // multiple, as it does not carry a split step over to the next block.
    blockSize_ = stepSize * (kBlockBytes / stepSize > 1 ? kBlockBytes / stepSize : 1);
    blockNext_ = blockEnd_ = 0;
    samples_ = static_cast<uint8_t*>(MEM_MALLOC(blockSize_, "wavSampleBuffer"));
    if (!samples_) return tp.raiseFault("Failed to allocate sample buffer"), -1;
    step_ = samples_;
    session_ = MEM_NEW(WAVReaderSession, "WAVReaderSession", &reader()->readerDriver()->queue(), this);
    if (!session_) {
        undoPreparation(env);
        return tp.raiseFault("Session allocation failed"), -1;
    }
    for (SourceJack* j = firstJack(); j; j = j->nextJack()) {
        if (static_cast<WAVJack*>(j)->prepare(env, this) < 0) {
            undoPreparation(env);
            return -1;
        }
    }
    // The time becomes a whole number of frames first, so reading starts on a frame boundary and
    // the channels stay in place: 1500000 us at 48000 Hz is frame 72000, byte 288000 with
    // blockAlign 4. A position beyond the data leaves bytesLeft_ at 0.
    uint64_t frames = (uint64_t)image.samplesPerSec * (uint64_t)positionUS / 1000000u;
    uint64_t skip = frames * blockAlign_;
    if (skip > image.dataSize) skip = image.dataSize;
    readFP_ = image.dataFP + (int64_t)skip;
    bytesLeft_ = image.dataSize - (uint32_t)skip;
    streamTimeUS_ = positionUS;
    // Negative makes passSamples send the configuration with the first step.
    sinceConfigUS_ = -1;
    return 0;
}

// Accepts a partly prepared or already undone trunk, since each pointer is tested before use and
// cleared after. The session goes first: its sink inputs are clones of the template inputs that
// the jacks then abandon.
void WAVTrunk::undoPreparation(IDD_ENV* env) {
    ReaderSession::destroy(env, session_);
    for (SourceJack* j = firstJack(); j; j = j->nextJack()) static_cast<WAVJack*>(j)->release(env);
    if (samples_) MEM_FREE(samples_);
    samples_ = nullptr;
    step_ = nullptr;
    blockNext_ = blockEnd_ = 0;
    bytesLeft_ = 0;
}

void WAVTrunk::terminateOperation(IDD_ENV* env) { undoPreparation(env); }

// Asks every jack with a template input, even after one has answered that it is in transition, so
// that all inputs move along together. True only when none is still in transition.
bool WAVTrunk::changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    bool done = true;
    for (SourceJack* j = firstJack(); j; j = j->nextJack()) {
        IDD_INPUT* in = static_cast<WAVJack*>(j)->templateInput();
        if (in && idd::changeState(in, env, timeUS, state) == STREAM_STATE_TRANSITION) done = false;
    }
    return done;
}

// Points step_ at one full step, taken from the read-ahead block or, near the end of the data or
// after a failed block read, read alone into the start of samples_. readFP_ follows the steps
// handed out and not the block, so the next read starts at the step that is due.
bool WAVTrunk::readSamples(IDD_ENV* env, ReaderFile& file) {
    uint32_t want = FRAMES_PER_MESSAGE * blockAlign_;
    if (blockEnd_ - blockNext_ < want && bytesLeft_ >= want) {
        // A block of whole steps; should it fail, the step is read alone
        // below, so that a fault lands on the step it concerns.
        uint32_t n = bytesLeft_ - bytesLeft_ % want;
        // With a 1920-byte step and 5000 bytes left, n is 3840, two steps; the last 1160 bytes
        // fall to the single read below.
        if (n > blockSize_) n = blockSize_;
        idnfile::ErrorText err;
        blockNext_ = 0;
        blockEnd_ = file.read(readFP_, samples_, n, &err) ? n : 0;
    }
    if (blockEnd_ - blockNext_ >= want) {
        step_ = samples_ + blockNext_;
        blockNext_ += want;
        readFP_ += want;
        bytesLeft_ -= want;
        return true;
    }
    blockNext_ = blockEnd_ = 0;
    step_ = samples_;
    uint32_t n = want;
    if (bytesLeft_ < want) {
        n = bytesLeft_ - bytesLeft_ % blockAlign_;
        if (n != bytesLeft_) {
            TracePrinter tp(env, "WAVTrunk~readSamples");
            tp.logWarn("%s uneven amount of sample octets", logIdent_.get());
        }
    }
    idnfile::ErrorText err;
    if (n && !file.read(readFP_, samples_, n, &err)) {
        memset(samples_, 0, want);
        TracePrinter tp(env, "WAVTrunk~readSamples");
        tp.raiseFault("fread failed");
        return false;
    }
    // The encoders convert a full step whatever the file held, so a short one is filled up with
    // silence: 1160 bytes of 1920 get 760 zero bytes.
    if (n < want) memset(samples_ + n, 0, want - n);
    readFP_ += n;
    // Goes to 0 even when an incomplete frame was left out, since enqueueOne takes 0 as the sign
    // of the last step.
    bytesLeft_ = bytesLeft_ < want ? 0 : bytesLeft_ - want;
    return true;
}

void WAVTrunk::passSamples(IDD_ENV* env, bool last) {
    // One decision for all jacks of the step. The count restarts at 0 in the step that configures,
    // so were a step 10 us and the interval 100 us, the 11th step after it would see 100, which is
    // not greater, and the 12th would configure again.
    bool config = sinceConfigUS_ < 0 || sinceConfigUS_ > kConfigIntervalUS;
    // The step's messages go into the queue together.
    session_->holdMessages();
    for (SourceJack* j = firstJack(); j; j = j->nextJack()) static_cast<WAVJack*>(j)->encode(env, this, config, last);
    session_->flushMessages(env);
    // Stream time moves on by a full step whatever the jacks managed to send, so a message dropped
    // for want of a buffer leaves a gap and does not shift the later ones.
    streamTimeUS_ += MESSAGE_DURATION_US;
    sinceConfigUS_ = config ? 0 : sinceConfigUS_ + (int32_t)MESSAGE_DURATION_US;
}

// ---- jack ------------------------------------------------------------------------------------

WAVJack::WAVJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) : ReaderJack(trunk, patch, setup) {
    logIdent_.setString("WAVJack<%s>", drvtree::nameOf(setup));
    copyName(name_, sizeof name_, setup);
}

WAVJack::~WAVJack() {
    if (templateInput_) logError("WAVJack|dtor: Allocated template input");
}

int WAVJack::init(IDD_ENV* env) {
    if (ReaderJack::init(env) < 0) return -1;
    TracePrinter tp(env, "WAVJack~init");
    readText(map_, "mapping", mapping_, sizeof mapping_);
    trackingID_ = static_cast<WAVTrunk*>(trunk())->allocTrackingID();
    if (trackingID_ < 0) return tp.raiseFault("%s: TrackingID overrun", logIdent_.get()), -1;
    return 0;
}

void WAVJack::fini(IDD_ENV* env) {
    static_cast<WAVTrunk*>(trunk())->freeTrackingID(trackingID_);
    trackingID_ = -1;
    ReaderJack::fini(env);
}

// Only a failed request for the sink input is an error. A mapping without an encoder mutes the
// jack and a missing patch leaves templateInput_ null; encode then skips this jack while the
// trunk's others still play. The encoding state is reset here because a jack can be prepared more
// than once.
int WAVJack::prepare(IDD_ENV* env, WAVTrunk* trunk) {
    TracePrinter tp(env, "WAVJack~prepare");
    muted_ = !lookup(trunk->profile(), mapping_, trunk->channels(), &encoder_);
    if (muted_) tp.logWarn("%s|Prepare: Muted, encoder setup error", logIdent_.get());
    effectState_ = EFFECT_SEARCHING;
    sequence_ = (uint8_t)ddenv::getClockUS(env);
    frameOffset_ = 0;
    configDue_ = false;
    opened_ = false;
    effect_.open = false;
    IDD_PATCH* p = patch();
    if (!p) {
        tp.logWarn("%s|Prepare: Not patched, trunk=%s", logIdent_.get(), trunk->name());
        return 0;
    }
    tp.logInfo("%s|Prepare: Sink input template", logIdent_.get());
    templateInput_ = idd::requestInput(p, env, static_cast<ReaderFeed*>(trunk->feed())->clockDomain(), 0);
    if (!templateInput_)
        return tp.raiseFault("%s: Failed to request patch sink input, patch=%s, trunk=%s", logIdent_.get(),
                             p->funcs->getDiagString ? p->funcs->getDiagString(p) : "", trunk->name()),
               -1;
    return 0;
}

void WAVJack::release(IDD_ENV* env) {
    if (templateInput_) idd::abandon(templateInput_, env);
    templateInput_ = nullptr;
}

void WAVJack::encode(IDD_ENV* env, WAVTrunk* trunk, bool config, bool last) {
    // A muted or unpatched jack would only feed a muted channel.
    if (muted_ || !templateInput_) return;
    // encodeWave calls the encoder's convert function, which is null in the effects encoder, so
    // the kind has to be checked first.
    if (encoder_.kind == KIND_WAVE)
        encodeWave(env, trunk, config, last);
    else
        encodeEffects(env, trunk, config, last);
}

IDD_TAXI_BUFFER* WAVJack::allocMessage(IDD_ENV* env, WAVTrunk* trunk, unsigned size) {
    return trunk->reader()->allocMessage(env, size);
}

void WAVJack::send(IDD_ENV* env, WAVTrunk* trunk, IDD_TAXI_BUFFER* b, uint32_t timestampUS) {
    trunk->session()->sendMessage(env, b, timestampUS);
}

void WAVJack::encodeWave(IDD_ENV* env, WAVTrunk* trunk, bool config, bool last) {
    const Encoder& e = encoder_;
    // With config this part is the header plus the descriptors, 4 bytes of them for audio with its
    // wordCount of 1. A last step without config gets the bare header, just to carry the close;
    // other steps have none.
    unsigned configSize = config ? IDN_CHANNEL_CONFIG_HEADER_SIZE + 4u * e.wordCount
                                 : (last ? IDN_CHANNEL_CONFIG_HEADER_SIZE : 0u);
    unsigned size = IDN_CHANNEL_MSG_HEADER_SIZE + configSize + IDN_SAMPLE_CHUNK_HEADER_SIZE +
                    FRAMES_PER_MESSAGE * e.sampleBytes;
    IDD_TAXI_BUFFER* b = allocMessage(env, trunk, size);
    if (!b) return;
    uint8_t* m = b->data;
    uint32_t stamp = (uint32_t)trunk->streamTimeUS();
    uint16_t contentID = (uint16_t)(IDNFLG_CONTENTID_CHANNELMSG | (configSize ? IDNFLG_CONTENTID_CONFIG : 0) |
                                    ((unsigned)trackingID_ << IDNSHIFT_CONTENTID_CHANNELID) | e.chunkType);
    idnPutMessageHeader(m, (uint16_t)size, contentID, stamp);
    uint8_t* p = m + IDN_CHANNEL_MSG_HEADER_SIZE;
    if (configSize) {
        uint8_t flags = config ? (uint8_t)(IDNFLG_CHNCFG_ROUTING | (last ? (int)IDNFLG_CHNCFG_CLOSE : 0)) : (uint8_t)IDNFLG_CHNCFG_CLOSE;
        idnWriteChannelConfig(m, IDNHDR_CHANNEL_CONFIG{(uint8_t)(config ? e.wordCount : 0), flags,
                                                       (uint8_t)trackingID_, e.serviceMode});
        p += IDN_CHANNEL_CONFIG_HEADER_SIZE;
        if (config) {
            for (unsigned i = 0; i < 2u * e.wordCount; i++, p += 2) putBE16(p, e.descriptors[i]);
        }
    }
    putBE32(p, MESSAGE_DURATION_US);
    p += IDN_SAMPLE_CHUNK_HEADER_SIZE;
    e.convert(trunk->samples(), trunk->blockAlign(), FRAMES_PER_MESSAGE, p);
    send(env, trunk, b, stamp);
}

// Decodes one 16-bit symbol per WAVE frame into the bytes of effect frames. An effect frame may
// run over several steps, so decoder state and offset are kept between calls. A message may not:
// whatever is open at the end of the step is passed.
void WAVJack::encodeEffects(IDD_ENV* env, WAVTrunk* trunk, bool config, bool last) {
    if (config) configDue_ = true;
    const uint8_t* frame = trunk->samples() + (EFFECT_CHANNEL - 1) * 2;
    unsigned align = trunk->blockAlign();
    EffectMessage& msg = effect_;
    // Decoder state, byte count and frame offset live in locals: the byte
    // stores into the message would otherwise reload them every frame.
    uint8_t d = effectState_;
    unsigned count = msg.count;
    uint16_t offset = frameOffset_;
    const uint8_t* end = frame + (size_t)FRAMES_PER_MESSAGE * align;
    for (unsigned i = 0; i < FRAMES_PER_MESSAGE; i++, frame += align) {
        uint16_t v = getLE16(frame);
        if (v == 0 && d == EFFECT_IDLE) {
            // Silence between effect frames: on to the next non-zero symbol.
            const uint8_t* f = frame + align;
            while (f != end && getLE16(f) == 0) f += align;
            // The loop's own increment makes the last move, hence the minus 1: zeros in frames 10
            // to 14 give 4 skipped, i becomes 14 and the loop goes on at 15. The shortcut depends
            // on effectStep yielding nothing and staying idle on a zero.
            unsigned skipped = (unsigned)((size_t)(f - frame) / align) - 1;
            i += skipped;
            frame += (size_t)skipped * align;
            continue;
        }
        int r = effectStep(&d, v);
        if (r == EFFECT_NONE) continue;
        // A message holds at most one frame end, as its last event, so whatever is decoded after
        // it opens a new message. A frame end adds no byte and therefore still fits a full one.
        if (msg.open && (msg.ended || (r != EFFECT_FRAME_END && count == FRAMES_PER_MESSAGE))) {
            msg.count = count;
            passEffectMessage(env, trunk, false);
        }
        if (!msg.open) {
            msg.open = true;
            msg.ended = false;
            count = 0;
            msg.startFrame = i;
            msg.firstOffset = offset;
            // The configuration waits for a message that begins an effect frame. If a step resumes
            // a frame at offset 120, configDue_ stays set until a message starts at offset 0.
            msg.config = configDue_ && offset == 0;
            if (msg.config) configDue_ = false;
        }
        if (r == EFFECT_FRAME_END) {
            msg.ended = true;
            offset = 0;
        } else {
            msg.bytes[count++] = (uint8_t)r;
            offset++;
            // A run of data symbols: each is a byte of the open message and
            // leaves the decoder where it is (one symbol since the last byte).
            while (i + 1 < FRAMES_PER_MESSAGE && count < FRAMES_PER_MESSAGE) {
                // The look-ahead stays within the step because i + 1 is checked first. A high byte
                // of 1 marks a data symbol, so 0x0141 adds the byte 0x41; any other symbol is left
                // to effectStep in the next round.
                uint16_t next = getLE16(frame + align);
                if ((next >> 8) != 1) break;
                msg.bytes[count++] = (uint8_t)next;
                offset++;
                i++;
                frame += align;
            }
        }
    }
    effectState_ = d;
    frameOffset_ = offset;
    msg.count = count;
    if (msg.open) {
        passEffectMessage(env, trunk, last);
    } else if (last && opened_) {
        // Nothing to carry the close: a message without a chunk.
        msg.open = true;
        msg.ended = false;
        msg.count = 0;
        // Stamps the close at the step's last frame, so it does not come before a message already
        // sent for this step.
        msg.startFrame = FRAMES_PER_MESSAGE - 1;
        msg.firstOffset = frameOffset_;
        msg.config = false;
        passEffectMessage(env, trunk, true);
    }
}

void WAVJack::passEffectMessage(IDD_ENV* env, WAVTrunk* trunk, bool last) {
    EffectMessage& msg = effect_;
    msg.open = false;
    bool configHeader = msg.config || last;
    // A message that holds bytes or ends an effect frame has a chunk; one
    // that holds neither only carries the close.
    bool chunk = msg.count > 0 || msg.ended;
    unsigned size = IDN_CHANNEL_MSG_HEADER_SIZE + (configHeader ? IDN_CHANNEL_CONFIG_HEADER_SIZE : 0u) +
                    (chunk ? 4u + msg.count : 0u);
    IDD_TAXI_BUFFER* b = allocMessage(env, trunk, size);
    if (!b) return;
    uint8_t* m = b->data;
    // Places the message at its first symbol within the step: a startFrame at half of
    // FRAMES_PER_MESSAGE adds half of MESSAGE_DURATION_US. Dividing first would lose the fraction.
    uint32_t stamp = (uint32_t)(trunk->streamTimeUS() + msg.startFrame * MESSAGE_DURATION_US / FRAMES_PER_MESSAGE);
    uint16_t contentID = (uint16_t)(IDNFLG_CONTENTID_CHANNELMSG | (configHeader ? IDNFLG_CONTENTID_CONFIG : 0) |
                                    ((unsigned)trackingID_ << IDNSHIFT_CONTENTID_CHANNELID) |
                                    (chunk ? encoder_.chunkType : (uint8_t)IDNVAL_CHUNKTYPE_VOID));
    idnPutMessageHeader(m, (uint16_t)size, contentID, stamp);
    uint8_t* p = m + IDN_CHANNEL_MSG_HEADER_SIZE;
    if (configHeader) {
        uint8_t flags = (uint8_t)((msg.config ? IDNFLG_CHNCFG_ROUTING : 0) | (last ? IDNFLG_CHNCFG_CLOSE : 0));
        idnWriteChannelConfig(m, IDNHDR_CHANNEL_CONFIG{0, flags, (uint8_t)trackingID_, encoder_.serviceMode});
        p += IDN_CHANNEL_CONFIG_HEADER_SIZE;
        // Set only once a buffer for the configuration was there; encodeEffects sends a bare close
        // only for a channel opened this way.
        if (msg.config) opened_ = true;
    }
    if (chunk) {
        p[0] = msg.ended ? 0x01 : 0x00;
        p[1] = sequence_++;
        // Tells where the bytes belong in the effect frame: 300 bytes that arrive as 120 in one
        // step and 180 in the next go out with offsets 0 and 120, and only the second chunk has
        // the end flag.
        putBE16(p + 2, msg.firstOffset);
        memcpy(p + 4, msg.bytes, msg.count);
    }
    send(env, trunk, b, stamp);
}

// ---- session ---------------------------------------------------------------------------------

WAVReaderSession::WAVReaderSession(ReaderQueue* queue, WAVTrunk* trunk) : ReaderSession("testwav", queue), trunk_(trunk) {}

SERVICE_HANDLE_* WAVReaderSession::requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                                  uint8_t serviceMode) {
    TracePrinter tp(env, "WAVReaderSession~requestService");
    if (!trunk_) {
        tp.logFatal("%s: Invalid trunk", name());
        return nullptr;
    }
    // The jacks write their tracking ID as service ID into the channel configuration, so it leads
    // back to the jack here. serveJack takes a use of the jack that releaseService gives back.
    return serveJack(tp, trunk_->jackOf(serviceID), channelID, serviceID, serviceMode);
}

void WAVReaderSession::releaseService(IDD_ENV*, uint8_t, SERVICE_HANDLE_* service) { releaseJack(service); }

IDD_INPUT* WAVReaderSession::requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) {
    TracePrinter tp(env, "WAVReaderSession~requestSinkInput");
    WAVJack* jack = static_cast<WAVJack*>(jackOf(service));
    return cloneTemplate(env, tp, channelID, jack ? jack->templateInput() : nullptr);
}
