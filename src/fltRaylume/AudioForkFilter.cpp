/*
 * Splits each admitted sample chunk into two freshly built messages and hands one to each of two
 * branch inputs obtained from the patch at init. process parses the message head, lets follow_
 * decide whether the message belongs to the followed channel, and has processConfig refresh
 * layout_ before samples are read with it. forkLPGRF and forkAudio then work independently from
 * one AUDIO_FORK_CHUNK, so a chunk that one of them drops can still go out through the other. The
 * sample selection and message writing are done by the functions of AudioForkLayout.
 */
#include "fltRaylume/AudioForkFilter.h"

#include <cstring>
#include <initializer_list>

#include "platform/console.h"
#include "platform/memsan.h"
#include "shared/idnStream.h"

// ---- driver and service ----------------------------------------------------------------------

RAYLUME_DRIVER_IMPL(AudioForkFilterDriver, AudioForkFilterService)

RAYLUME_SERVICE_IMPL(AudioForkFilterService, AudioForkFilterInput)

// ---- input --------------------------------------------------------------------------------------

AudioForkFilterInput::AudioForkFilterInput(AudioForkFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : BasicFilterInput(service, clockDomain), configWords_(), layout_() {
    logIdent_.setString("AudioForkFilterInput<%s>", service->parameterMap().getLabel());
}

int AudioForkFilterInput::init(IDD_ENV* env) {
    TracePrinter tp(env, "AudioForkFilterInput~init");
    IDD_PATCH* patch = service()->driver()->patch();
    if (BasicFilterInput::init(env) == 0 && patch) {
        laser_ = idd::requestInput(patch, env, clockDomain(), 0);
        if (laser_) {
            audio_ = idd::requestInput(patch, env, clockDomain(), 1);
            if (audio_) return 0;
        }
    }
    // Only the laser handle can need giving back here, since obtaining audio_ is the last step and
    // returns at once.
    if (laser_) idd::abandon(laser_, env);
    laser_ = nullptr;
    return tp.raiseFault("%s: No input from the fork patch for both branches", logIdent_.get());
}

void AudioForkFilterInput::fini(IDD_ENV* env) {
    if (laser_) idd::abandon(laser_, env);
    // A cleared handle makes process free whatever it receives instead of forking it.
    laser_ = nullptr;
    if (audio_) idd::abandon(audio_, env);
    audio_ = nullptr;
    BasicFilterInput::fini(env);
}

// The loop does not stop at a refusal, so both branches are asked for the state. A refusal
// outweighs a differing answer, and with no branch present the requested state is returned.
uint16_t AudioForkFilterInput::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    bool refused = false, all = true;
    for (IDD_INPUT* branch : {laser_, audio_}) {
        if (!branch) continue;
        uint16_t answer = idd::changeState(branch, env, timeUS, state);
        if (answer == STREAM_STATE_NONE) refused = true;
        if (answer != state) all = false;
    }
    if (refused) return STREAM_STATE_NONE;
    return all ? state : (uint16_t)STREAM_STATE_TRANSITION;
}

int AudioForkFilterInput::getStatus(IDD_ENV* env) {
    uint32_t status = 0;
    for (IDD_INPUT* branch : {laser_, audio_})
        if (branch) status |= idd::getStatus(branch, env);
    return (int)status;
}

// wordCount must not exceed 255, the capacity of configWords_ and the largest value keptWordCount_
// can hold. Words identical to the kept ones leave a valid layout untouched, which saves decoding
// a repeated configuration.
void AudioForkFilterInput::processConfig(IDD_ENV*, const uint8_t* message, unsigned wordCount) {
    const uint8_t* words = message + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE;
    if (follow_.layoutValid && wordCount == keptWordCount_ && memcmp(words, configWords_, 4u * wordCount) == 0) return;
    // Cleared before decoding because buildAudioForkDecoder resets layout_ as it starts. After a
    // failure the flag stays false, so process does not use the partial layout and the same words
    // are decoded again next time.
    follow_.layoutValid = false;
    if (follow_.serviceMode == 0) {
        follow_.layoutValid = true;
    } else if (follow_.serviceMode == 1) {
        if (!buildAudioForkDecoder(words, wordCount, &layout_)) return;
        follow_.layoutValid = true;
    } else {
        return;
    }
    memcpy(configWords_, words, 4u * wordCount);
    keptWordCount_ = (uint8_t)wordCount;
}

void AudioForkFilterInput::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return;
    const uint8_t* m = buffer->data;
    const unsigned length = buffer->length;
    ChannelMessageHead head;
    bool routed = false;
    // The tests run in this order so that admit sees only a head that was parsed, and only while
    // both branches exist.
    if (!laser_ || !audio_ || !readChannelHead(m, length, &head) ||
        !follow_.admit(env, "AudioForkFilterInput~process", logIdent_.get(), head, &routed)) {
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    // Comes before the chunk is handled, so a message carrying both configuration and samples is
    // split by its own new layout.
    if (routed) processConfig(env, m, head.config.wordCount);
    const uint8_t chunkType = head.chunkType;
    const uint8_t flags = head.config.flags;
    const unsigned start = head.start;
    if (chunkType == IDNVAL_CHUNKTYPE_VOID) {
        if (flags & IDNFLG_CHNCFG_CLOSE) follow_.release();
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    if (chunkType == IDNVAL_CHUNKTYPE_LASER_WAVE && follow_.serviceMode == 1 && follow_.layoutValid) {
        // Without room for the chunk header, or without samples to split,
        // there is nothing to fork.
        if (length >= start + IDN_SAMPLE_CHUNK_HEADER_SIZE && layout_.sampleSize > 0) {
            // The length test above keeps this unsigned subtraction from wrapping. The division
            // below rounds down, so byteCount is passed along for the forks to detect a partial
            // sample.
            const unsigned byteCount = length - start - IDN_SAMPLE_CHUNK_HEADER_SIZE;
            // The chunk points into the received buffer, which therefore has to stay allocated
            // until both forks have returned.
            AUDIO_FORK_CHUNK chunk{m + IDN_OFS_TIMESTAMP, flags,  follow_.serviceID, follow_.serviceMode, m + start,
                                   m + start + IDN_SAMPLE_CHUNK_HEADER_SIZE, byteCount / layout_.sampleSize};
            forkLPGRF(env, buffer, chunk, byteCount);
            forkAudio(env, buffer, chunk, byteCount);
        }
        if ((flags & IDNFLG_CHNCFG_CLOSE) && follow_.channel == head.channelID) follow_.release();
    }
    ddenv::freeTaxiBuffer(env, buffer);
}

namespace {

// A new message of size bytes for a branch, from the pool of the received
// one; null (warned) when there is none.
IDD_TAXI_BUFFER* branchBuffer(IDD_ENV* env, IDD_TAXI_BUFFER* received, size_t size) {
    // The size must fit the 16-bit length fields of the buffer and of the message, so anything
    // larger is refused before the cast could truncate it.
    IDD_TAXI_BUFFER* b = size <= 0xFFFF ? ddenv::allocTaxiBufferFrom(env, received, (unsigned short)size) : nullptr;
    if (b)
        b->length = (uint16_t)size;
    else
        logWarning("** Failed to allocate taxi buffer");
    return b;
}

}  // namespace

void AudioForkFilterInput::forkLPGRF(IDD_ENV* env, IDD_TAXI_BUFFER* received, const AUDIO_FORK_CHUNK& chunk,
                                     unsigned byteCount) {
    if (byteCount % layout_.sampleSize) {
        logWarning("** inCnt %u", layout_.sampleSize);
        return;
    }
    // audioForkLaserCount divides by the sample count, so zero must not reach it.
    if (chunk.sampleCount == 0) return;
    const uint32_t duration = getBE32(chunk.chunkHeader) & 0x00FFFFFFu;
    // For example, 1000 samples over 10000 µs give a scaled 10000000 per sample, not below 75000,
    // so 500 are kept. A single sample halved this way keeps none, and the message then holds just
    // its headers.
    const unsigned keep = audioForkLaserCount(chunk.sampleCount, duration);
    IDD_TAXI_BUFFER* b = branchBuffer(env, received, audioForkLaserSize(layout_, chunk.configFlags, keep));
    if (!b) return;
    writeAudioForkLaser(layout_, chunk, keep, b->data);
    idd::process(laser_, env, b);
}

void AudioForkFilterInput::forkAudio(IDD_ENV* env, IDD_TAXI_BUFFER* received, const AUDIO_FORK_CHUNK& chunk,
                                     unsigned byteCount) {
    if (byteCount % layout_.sampleSize) {
        logWarning("inCnt %u", layout_.sampleSize);
        return;
    }
    // The audio samples are the first two bytes of the field: a layout
    // without a field that wide has no audio to send.
    if (layout_.audioWidth < 2) return;
    const uint32_t duration = getBE32(chunk.chunkHeader) & 0x00FFFFFFu;
    // Six samples at 48 kHz last exactly 125 µs; 100 µs would need 4.8 samples.
    if (duration % 125) {
        logWarning("duration %u", duration);
        return;
    }
    const unsigned count = audioForkAudioCount(duration);
    // Samples are picked, never repeated or interpolated, so the chunk must hold enough: 10000 µs
    // needs 480. From 1000 received samples the picks begin 0, 3, 5, 7.
    if (chunk.sampleCount < count) {
        logWarning("outCnt %u", count);
        return;
    }
    // Reached with a duration of zero, for which no audio message is sent.
    if (count == 0) return;
    IDD_TAXI_BUFFER* b = branchBuffer(env, received, audioForkAudioSize(chunk.configFlags, count));
    if (!b) return;
    writeAudioForkAudio(layout_, chunk, count, b->data);
    idd::process(audio_, env, b);
}
