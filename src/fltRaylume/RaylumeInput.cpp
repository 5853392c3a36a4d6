/*
 * Carries each message of the followed channel from the producer to the output patch, with its
 * samples converted in place. process reads the head, lets processConfig renew the layout, then
 * passes, converts or drops the chunk by service mode and chunk type. Fragmented frames go through
 * convertFragment, whose carry-over and broken-frame flag last from one message to the next. init
 * must have obtained the downstream input first; without it messages are freed unread.
 */
#include "fltRaylume/RaylumeInput.h"

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "shared/idnStream.h"

namespace {

const unsigned short kHostReceiver = 0xF000;

}  // namespace

void escapeJSONText(const char* from, char* to, size_t n) {
    size_t k = 0;
    for (const char* p = from; *p && k + 7 < n; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            to[k++] = '\\';
            to[k++] = (char)c;
        } else if (c < 0x20) {
            k += (size_t)snprintf(to + k, n - k, "\\u%04x", c);
        } else {
            to[k++] = (char)c;
        }
    }
    to[k] = 0;
}

RaylumeInput::RaylumeInput(RaylumeService* service, IDD_CLOCK_DOMAIN* clockDomain, const char* className)
    : BasicFilterInput(service, clockDomain),
      layout_(),
      downstream_(nullptr),
      alertText_(nullptr),
      senderID_(0),
      frameBroken_(false),
      keptWordCount_(0),
      configWords_(),
      carryLength_(0),
      carry_() {
    logIdent_.setString("%s<%s>", className, service->parameterMap().getLabel());
}

// Also covers an init that failed after allocating the text. The downstream input is not given
// back here, since that needs env: fini has to run first.
RaylumeInput::~RaylumeInput() {
    if (alertText_) MEM_FREE(alertText_);
}

int RaylumeInput::init(IDD_ENV* env) {
    if (BasicFilterInput::init(env) < 0) return -1;
    TracePrinter tp(env, "RaylumeInput~init");
    const char* label = service()->parameterMap().getLabel();
    char name[6 * 128 + 1];
    escapeJSONText(label ? label : "", name, sizeof name);
    static const char format[] = "{\"jsonrpc\":\"2.0\",\"method\":\"alert\",\"params\":{\"refName\":\"%s\",\"info\":\"clip\"}}";
    // The two characters of %s are counted in the format but replaced in the result, which leaves
    // room for the terminator with one byte to spare.
    size_t n = strlen(format) + strlen(name);
    alertText_ = static_cast<char*>(MEM_MALLOC(n, "RaylumeInput.alert"));
    if (!alertText_) return tp.raiseFault("Alert text allocation failed");
    snprintf(alertText_, n, format, name);
    senderID_ = service()->driver()->objectID();
    IDD_PATCH* patch = service()->patch();
    if (patch) downstream_ = idd::requestInput(patch, env, clockDomain(), 0);
    if (!downstream_) return tp.raiseFault("%s: No input from the output patch", logIdent_.get());
    return 0;
}

void RaylumeInput::fini(IDD_ENV* env) {
    if (downstream_) idd::abandon(downstream_, env);
    // Once this is null, process frees what it gets and changeState answers the state it was
    // given.
    downstream_ = nullptr;
    BasicFilterInput::fini(env);
}

uint16_t RaylumeInput::changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) {
    return downstream_ ? idd::changeState(downstream_, env, timeUS, state) : state;
}

int RaylumeInput::getStatus(IDD_ENV* env) { return downstream_ ? (int)idd::getStatus(downstream_, env) : 0; }

void RaylumeInput::updateConverter() {}

void RaylumeInput::convertChunk(IDD_ENV*, uint8_t*, unsigned) {}

void RaylumeInput::postClipAlert(IDD_ENV* env) {
    if (alertText_) postAlert(env, alertText_);
}

void RaylumeInput::postAlert(IDD_ENV* env, const char* text) {
    ddenv::remotePost(env, kHostReceiver, senderID_, text, -1);
}

void RaylumeInput::process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    uint8_t* m = buffer->data;
    const unsigned length = buffer->length;
    ChannelMessageHead head;
    bool routed = false;
    // The order matters: admit may adopt a channel, so it runs only when there is somewhere to
    // send to and the head has been filled in.
    if (!downstream_ || !readChannelHead(m, length, &head) ||
        !follow_.admit(env, "RaylumeInput~process", logIdent_.get(), head, &routed)) {
        ddenv::freeTaxiBuffer(env, buffer);
        return;
    }
    // Has to precede the chunk: a configuration and the samples it describes can arrive in the
    // same message.
    if (routed) processConfig(env, m);
    const uint8_t chunkType = head.chunkType;
    const unsigned start = head.start;

    uint8_t* chunk = m + start;
    const unsigned chunkBytes = length - start;
    const bool headed = chunkBytes >= IDN_SAMPLE_CHUNK_HEADER_SIZE;
    IDD_TAXI_BUFFER* out = buffer;
    if (chunkType == IDNVAL_CHUNKTYPE_VOID) {
        // passes unchanged
    } else if (follow_.serviceMode == 1) {
        if (chunkType == IDNVAL_CHUNKTYPE_LASER_WAVE && follow_.layoutValid && headed) {
            updateConverter();
            convertChunk(env, chunk + IDN_SAMPLE_CHUNK_HEADER_SIZE, chunkBytes - IDN_SAMPLE_CHUNK_HEADER_SIZE);
        } else {
            out = nullptr;
        }
    } else if (follow_.serviceMode == 2 && follow_.layoutValid) {
        if (chunkType == IDNVAL_CHUNKTYPE_LASER_FRAME && headed) {
            carryLength_ = 0;
            frameBroken_ = false;
            updateConverter();
            convertChunk(env, chunk + IDN_SAMPLE_CHUNK_HEADER_SIZE, chunkBytes - IDN_SAMPLE_CHUNK_HEADER_SIZE);
        } else if (chunkType == IDNVAL_CHUNKTYPE_LASER_FRAME_FIRST && headed) {
            carryLength_ = 0;
            frameBroken_ = false;
            updateConverter();
            out = convertFragment(env, buffer, chunk + IDN_SAMPLE_CHUNK_HEADER_SIZE,
                                  chunkBytes - IDN_SAMPLE_CHUNK_HEADER_SIZE);
            // convertFragment has taken the buffer over and may already have freed it. Clearing
            // the pointer keeps the code below from freeing it a second time when out is null.
            buffer = nullptr;
        } else if (chunkType == IDNVAL_CHUNKTYPE_SEQUEL && !frameBroken_) {
            // A sequel has no configuration and no sample chunk header, so its samples start right
            // after the message header.
            out = convertFragment(env, buffer, m + IDN_CHANNEL_MSG_HEADER_SIZE, length - IDN_CHANNEL_MSG_HEADER_SIZE);
            buffer = nullptr;
        } else {
            out = nullptr;
        }
    } else {
        out = nullptr;
    }
    if (out)
        idd::process(downstream_, env, out);
    else if (buffer)
        ddenv::freeTaxiBuffer(env, buffer);
    // Comes last so that the closing message itself is still handled under the channel's mode and
    // layout. head is a copy, so this works although the buffer is gone by now.
    if (head.config.flags & IDNFLG_CHNCFG_CLOSE) follow_.release();
}

void RaylumeInput::processConfig(IDD_ENV* env, const uint8_t* message) {
    const unsigned count = message[IDN_OFS_CHNCFG_WORD_COUNT];
    const uint8_t* words = message + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE;
    // An unchanged configuration costs only this comparison. The words count only while the layout
    // is valid: after a change of service mode, route has cleared the flag and the same words are
    // decoded again.
    if (follow_.layoutValid && count == keptWordCount_ && memcmp(words, configWords_, 4u * count) == 0) return;
    follow_.layoutValid = false;
    if (follow_.serviceMode == 0) {
        memset(&layout_, 0, sizeof layout_);
        follow_.layoutValid = true;
    } else if (follow_.serviceMode == 1 || follow_.serviceMode == 2) {
        if (!buildLPGRFDecoder(env, message)) return;
        follow_.layoutValid = true;
    } else {
        return;
    }
    // Reached only with a valid layout, so a configuration that failed to decode is tried again
    // when it is repeated. The count is one byte, at most 255 words, and fits configWords_.
    memcpy(configWords_, words, 4u * count);
    keptWordCount_ = (uint8_t)count;
}

bool RaylumeInput::buildLPGRFDecoder(IDD_ENV*, const uint8_t* message) {
    if (!message) {
        memset(&layout_, 0, sizeof layout_);
        return true;
    }
    return buildSampleLayout(message + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE, message[IDN_OFS_CHNCFG_WORD_COUNT], &layout_);
}

// Owns buffer from here on: it returns it, or frees it and returns a replacement or null. With
// 8-byte samples, a first fragment of 20 bytes converts 16 and carries 4; a sequel of 13 then
// makes 17, converts 16 and carries 1. A fragment too short to complete a sample just lengthens
// the carry-over.
IDD_TAXI_BUFFER* RaylumeInput::convertFragment(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, uint8_t* samples,
                                               unsigned byteCount) {
    const unsigned size = layout_.sampleSize;
    if (size == 0) return buffer;  // nothing to keep whole
    bool resized = false;
    if (carryLength_) {
        const unsigned prefix = (unsigned)(samples - buffer->data);
        const unsigned total = buffer->length + carryLength_;
        // The message length is a 16-bit field, so a total above 65535 cannot be represented and
        // is treated like a failed allocation.
        IDD_TAXI_BUFFER* grown =
            total <= 0xFFFFu ? ddenv::allocTaxiBufferFrom(env, buffer, (unsigned short)total) : nullptr;
        if (!grown) {
            // Without the carried bytes the frame's samples cannot be placed
            // any more: the rest of the frame goes.
            ddenv::freeTaxiBuffer(env, buffer);
            carryLength_ = 0;
            frameBroken_ = true;
            return nullptr;
        }
        memcpy(grown->data, buffer->data, prefix);
        memcpy(grown->data + prefix, carry_, carryLength_);
        memcpy(grown->data + prefix + carryLength_, samples, byteCount);
        grown->length = (uint16_t)total;
        ddenv::freeTaxiBuffer(env, buffer);
        buffer = grown;
        samples = grown->data + prefix;
        byteCount += carryLength_;
        resized = true;
    }
    carryLength_ = byteCount % size;
    if (carryLength_) {
        byteCount -= carryLength_;
        memcpy(carry_, samples + byteCount, carryLength_);
        // The carried bytes are the last ones of the message, so shortening it is enough to keep
        // them from being sent twice.
        buffer->length = (uint16_t)(buffer->length - carryLength_);
        resized = true;
    }
    // The header repeats the message length, which must match the buffer again after bytes were
    // added or removed.
    if (resized) putBE16(buffer->data + IDN_OFS_TOTAL_SIZE, buffer->length);
    convertChunk(env, samples, byteCount);
    return buffer;
}
