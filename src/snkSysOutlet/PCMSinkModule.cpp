/*
 * Takes apart the messages of one routed IDN audio channel and passes bare sample buffers to the
 * platform's audio output. The module makes and starts the output in its init, and the service
 * copies that pointer into its conduit in its own init, so the module has to come up first. An
 * atomic in-use flag lends the conduit to one channel at a time. Between begin and end, a routing
 * configuration sets the layout, and input then either pushes a buffer to the output or frees it.
 */
#include "snkSysOutlet/PCMSinkModule.h"


#include "platform/memsan.h"
#include "shared/idnStream.h"
#include "shared/PCMFormat.h"

namespace {
using drvtree::nameOf;
constexpr uint8_t kAudioServiceMode = 12;
}  // namespace

// ---- module -----------------------------------------------------------------------------------

PCMSinkModule::PCMSinkModule(SysOutletDriver* driver, IDD_SETUP_PARAM* setup)
    : SysOutletModule(driver, setup), output_(nullptr) {
    logIdent_.setString("PCMSinkModule<%s>", nameOf(setup));
}

// A failed init or start of the output leaves output_ set; fini is where it is stopped and
// deleted.
int PCMSinkModule::init(IDD_ENV* env) {
    TracePrinter tp(env, "PCMSinkModule~init");
    if (SysOutletModule::init(env) < 0) return -1;
    output_ = newPlatformSinkOutput(env, this);
    if (!output_) return -1;
    if (output_->init(env) < 0 || output_->start(env) < 0) return tp.addFollowup("%s: Audio output failed", logIdent_.get());
    return 0;
}

// The output is stopped before it is finished and deleted. The null test covers an init that ended
// before the output was made.
void PCMSinkModule::fini(IDD_ENV* env) {
    if (output_) {
        output_->stop(env);
        output_->fini(env);
        MEM_DELETE(output_);
        output_ = nullptr;
    }
    SysOutletModule::fini(env);
}

SinkService* PCMSinkModule::newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "PCMSinkModule~newService");
    if (!drvtree::checkStyle(tp, setup, "audio")) return nullptr;
    driver()->requestGraphShared();
    bool taken = firstService() != nullptr;
    driver()->releaseGraphShared();
    if (taken) {
        tp.raiseFault("Only one service allowed");
        return nullptr;
    }
    return drvtree::allocated(tp, "Service", MEM_NEW(PCMSinkService, "PCMSinkService", this, setup));
}

// ---- service ----------------------------------------------------------------------------------

PCMSinkService::PCMSinkService(PCMSinkModule* module, IDD_SETUP_PARAM* setup)
    : SysOutletService(module, setup), conduit_(nullptr), inUse_(false) {
    logIdent_.setString("PCMSinkService<%s>", nameOf(setup));
}

int PCMSinkService::init(IDD_ENV* env) {
    TracePrinter tp(env, "PCMSinkService~init");
    if (SysOutletService::init(env) < 0) return -1;
    // The conduit borrows the output the module has at this moment and does not own it. With a
    // null output it would still read messages but free their buffers.
    conduit_ = drvtree::allocated(tp, "Conduit", MEM_NEW(PCMSinkConduit, "PCMSinkConduit", pcmModule()->output()));
    return conduit_ ? conduit_->init(env) : -1;
}

void PCMSinkService::fini(IDD_ENV* env) {
    if (conduit_) {
        conduit_->fini(env);
        MEM_DELETE(conduit_);
        conduit_ = nullptr;
    }
    SysOutletService::fini(env);
}

BasicSinkInput* PCMSinkService::newInput(IDD_ENV* env, BasicSinkTerminal* terminal) {
    return drvtree::allocated(env, "PCMSinkService~newInput", "Input",
                              MEM_NEW(PCMSinkInput, "PCMSinkInput", this, terminal));
}

void PCMSinkService::checkLinger(IDD_ENV* env) {
    if (AudioSinkOutput* out = pcmModule()->output()) out->checkLinger(env);
}

void PCMSinkService::abortLinger(IDD_ENV* env, BasicSinkInput* input) {
    if (AudioSinkOutput* out = pcmModule()->output()) out->abortLinger(env, input);
}

SinkConduit* PCMSinkService::requestConduit(IDD_ENV* env, uint8_t serviceMode) {
    if (serviceMode != kAudioServiceMode || !conduit_) return nullptr;
    bool idle = false;
    // Two terminals may ask at once: the exchange lets the first turn false into true, and the
    // second finds true and gets null. Its acquire side pairs with the release store in
    // releaseConduit, so the new holder sees the fields as end left them.
    if (!inUse_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        TracePrinter tp(env, "PCMSinkService~requestConduit");
        tp.logWarn("%s: Further continuous channels ignored", logIdent_.get());
        return nullptr;
    }
    conduit_->begin(env);
    return conduit_;
}

void PCMSinkService::releaseConduit(IDD_ENV* env, SinkConduit* conduit, bool abort) {
    // A null or foreign conduit is ignored, so it cannot clear the flag of the current holder.
    if (!conduit || conduit != conduit_) return;
    if (!inUse_.load(std::memory_order_acquire)) {
        TracePrinter tp(env, "PCMSinkService~releaseConduit");
        tp.logError("%s: Invalid state", logIdent_.get());
        return;
    }
    // The flag falls after end has finished; otherwise another sink thread could take the conduit
    // and begin while this one is still invalidating and detaching.
    conduit_->end(env, abort);
    inUse_.store(false, std::memory_order_release);
}

PCMSinkInput::PCMSinkInput(PCMSinkService* service, BasicSinkTerminal* terminal)
    : StatefulSinkInput(service, static_cast<QueuedSinkTerminal*>(terminal)) {
    logIdent_.setString("PCMSinkInput<%s>", service->parameterMap().getLabel());
}

// ---- conduit ----------------------------------------------------------------------------------

PCMSinkConduit::PCMSinkConduit(AudioSinkOutput* output)
    : output_(output), configured_(false), layout_(0), sequenceStarted_(false), expectedUS_(0), errorCount_(0) {}

// Sends the conduit back to waiting for a routing configuration. layout_ keeps its old value,
// which has no effect because input tests configured_ before it uses the layout.
void PCMSinkConduit::invalidate() {
    configured_ = false;
    sequenceStarted_ = false;
    expectedUS_ = 0;
    errorCount_ = 0;
}

void PCMSinkConduit::begin(IDD_ENV* env) {
    if (output_) output_->attach(env);
}

void PCMSinkConduit::end(IDD_ENV* env, bool abort) {
    invalidate();
    if (output_) output_->detach(env, abort);
}

// The configuration words start right behind the fixed part of the message. The caller must have
// checked that wordCount words fit in the buffer.
bool PCMSinkConduit::configure(IDD_ENV* env, const IDD_TAXI_BUFFER* buffer, unsigned wordCount) {
    TracePrinter tp(env, "PCMSinkConduit~input");
    return pcmConfigureLayout(tp, buffer->data + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE, wordCount, &configured_, &layout_);
}

// Each break leaves keep false, so a refused buffer is freed at the one place below the block, and
// exactly one of push and free takes the buffer.
void PCMSinkConduit::input(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    const uint8_t* message = buffer->data;
    bool keep = false;
    do {
        if (buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) break;
        uint16_t contentID = idnContentID(message);
        if (idnIsSequelFragment(contentID)) break;
        unsigned chunkAt = IDN_CHANNEL_MSG_HEADER_SIZE;
        if (idnHasChannelConfig(contentID)) {
            if (buffer->length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) break;
            IDNHDR_CHANNEL_CONFIG config = idnReadChannelConfig(message);
            // The sample chunk starts behind the configuration words of 4 bytes each: 3 words move
            // it 12 bytes on. The bound test must come before configure reads the words.
            chunkAt = IDN_CHANNEL_CONFIG_MSG_MIN_SIZE + 4u * config.wordCount;
            if (chunkAt > buffer->length) {
                TracePrinter tp(env, "PCMSinkConduit~input");
                tp.logError("Audio config: Configuration beyond message end (%u words, %u bytes)",
                            (unsigned)config.wordCount, (unsigned)buffer->length);
                break;
            }
            if (config.flags & IDNFLG_CHNCFG_ROUTING) {
                if (!configure(env, buffer, config.wordCount)) break;
            }
        }
        // A message that carries just a configuration ends here, and so do samples that arrive
        // before a routing configuration was accepted.
        if (idnChunkType(contentID) != IDNVAL_CHUNKTYPE_AUDIO_WAVE || !configured_) break;
        if (buffer->length < chunkAt + IDN_SAMPLE_CHUNK_HEADER_SIZE) {
            TracePrinter tp(env, "PCMSinkConduit~input");
            tp.logError("Samples: Missing chunk header (%u bytes)", (unsigned)buffer->length);
            break;
        }

        uint32_t t = idnTimestamp(message);
        uint32_t d = pcmChunkDurationUS(message + chunkAt);
        uint32_t expected = expectedUS_;
        bool started = sequenceStarted_;
        sequenceStarted_ = true;
        // The end of this chunk is the expected start of the next, even when this one is dropped
        // below. With t = 1000000 and d = 5000, 1005000 is expected: a chunk at 1007000 has offset
        // 2000 and reports that skip, one at 1004000 has offset -1000 and is dropped.
        expectedUS_ = t + d;
        if (started) {
            // The signed difference survives the wrap of the 32-bit timestamp: expected 4294967286
            // and t = 100 give 110, not a huge step back.
            int32_t offset = (int32_t)(t - expected);
            if (offset < 0) {
                TracePrinter tp(env, "PCMSinkConduit~input");
                tp.logInfo("**** SEQ - past");
                errorCount_++;
                break;
            }
            if (offset > 0) {
                TracePrinter tp(env, "PCMSinkConduit~input");
                tp.logInfo("**** PCM - SEQ - skip");
                errorCount_++;
                if (output_) output_->pushSkipped(env, (uint32_t)offset);
            }
        }

        unsigned strip = chunkAt + IDN_SAMPLE_CHUNK_HEADER_SIZE;
        buffer->data += strip;
        buffer->length = (uint16_t)(buffer->length - strip);
        // Layout 1 takes 2 bytes per frame, anything else 4, so 960 bytes are 480 or 240 frames. A
        // chunk that ends inside a frame is refused.
        unsigned frameSize = layout_ == 1 ? 2 : 4;
        if (buffer->length % frameSize != 0) {
            TracePrinter tp(env, "PCMSinkConduit~input");
            tp.logError("Samples: Invalid sample chunk size %u  %u %u", layout_, (unsigned)buffer->length, frameSize);
            break;
        }
        // The headers are gone from the buffer's view, so layout and frame count travel in its
        // holder words.
        buffer->holderWord1 = layout_;
        buffer->holderWord2 = buffer->length / frameSize;
        keep = output_ != nullptr;
    } while (false);

    if (keep)
        output_->pushBuffer(env, buffer);
    else
        ddenv::freeTaxiBuffer(env, buffer);
    // Good chunks do not lower the count: the eleventh sequence error since the last invalidate
    // stops the stream until a new routing configuration, however far apart the errors were.
    if (errorCount_ > MAX_ERRORS) invalidate();
}
