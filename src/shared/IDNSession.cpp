/*
 * Drives each channel from opening through routing to closing, with processChannelMessage as the
 * path for incoming data. A routing configuration opens a closed channel, and route then obtains a
 * service and a conduit from the subclass. Messages go to input while a service is held, and a
 * close flag takes effect only after its own message was handed on. The channel records and
 * openCount_ are shared by these steps and change together in openChannel and closeChannel.
 */
#include "shared/IDNSession.h"

#include <cstdio>

#include "platform/ddenv.h"
#include "platform/trace.h"

namespace {
const char* const kFrameProcess = "IDNSession~processChannelMessage";
}  // namespace

// The format must consume exactly one unsigned. A message the throttle holds back prints nothing;
// events tells how many messages the printed line stands for.
void IDNSession::warnMessage(IDD_ENV* env, EventThrottle& throttle, const char* format, unsigned value) {
    uint32_t events;
    if (!throttle.count(ddenv::getClockUS(env), &events)) return;
    TracePrinter tp(env, kFrameProcess);
    char text[96];
    snprintf(text, sizeof text, format, value);
    if (events > 1)
        tp.logWarn("%s|Session: %s, count=%u", name_, text, events);
    else
        tp.logWarn("%s|Session: %s", name_, text);
}

IDNSession::IDNSession(const char* name) : openCount_(0) {
    if (!name || !name[0]) name = "(N/A)";
    unsigned n = 0;
    while (n < sizeof(name_) - 1 && name[n]) {
        name_[n] = name[n];
        n++;
    }
    name_[n] = 0;
    for (unsigned i = 0; i < IDN_CHANNEL_COUNT; i++) channels_[i] = IDN_CHANNEL{(uint8_t)i, 0, 0, 0, nullptr, nullptr};
}

IDNSession::~IDNSession() {
    bool open = openCount_ != 0;
    for (const IDN_CHANNEL& c : channels_) open = open || (c.state & IDN_CHANNEL_OPEN);
    // Only a log line is possible here: the subclass part is already destroyed, so its release
    // functions can no longer be reached.
    if (open) logError("IDNSession|dtor: Allocated channels");
}

void IDNSession::openChannel(IDD_ENV*, IDN_CHANNEL* channel) {
    channel->state |= IDN_CHANNEL_OPEN;
    openCount_++;
}

// The count drops without a look at the state, so callers test IDN_CHANNEL_OPEN first. channelID
// stays, as it is the record's index.
void IDNSession::closeChannel(IDD_ENV* env, IDN_CHANNEL* channel, bool abort) {
    releaseHandles(env, channel, abort);
    channel->state = 0;
    channel->serviceID = 0;
    channel->serviceMode = 0;
    openCount_--;
}

void IDNSession::releaseHandles(IDD_ENV* env, IDN_CHANNEL* channel, bool abort) {
    if (channel->service) {
        if (channel->conduit) {
            // The conduit goes before the service, because releaseConduit is still handed the
            // service it leads into.
            releaseConduit(env, channel->channelID, channel->service, channel->conduit, abort);
            channel->conduit = nullptr;
        } else {
            TracePrinter tp(env, "IDNSession~releaseHandles");
            tp.logError("%s: Service handle without conduit handle, channelID=%u", name_,
                        (unsigned)channel->channelID);
        }
        releaseService(env, channel->channelID, channel->service);
        channel->service = nullptr;
    } else if (channel->conduit) {
        TracePrinter tp(env, "IDNSession~releaseHandles");
        tp.logError("%s: Conduit handle without service handle, channelID=%u", name_, (unsigned)channel->channelID);
        releaseConduit(env, channel->channelID, nullptr, channel->conduit, abort);
        channel->conduit = nullptr;
    }
}

void IDNSession::cancel(IDD_ENV* env, unsigned channelID) {
    if (channelID >= IDN_CHANNEL_COUNT) return;
    IDN_CHANNEL* channel = &channels_[channelID];
    if (channel->state & IDN_CHANNEL_OPEN) closeChannel(env, channel, false);
}

void IDNSession::reset(IDD_ENV* env) {
    for (IDN_CHANNEL& channel : channels_) {
        if (channel.state & IDN_CHANNEL_OPEN) closeChannel(env, &channel, true);
    }
}

void IDNSession::route(IDD_ENV* env, IDN_CHANNEL* channel, uint8_t serviceID, uint8_t serviceMode) {
    if ((channel->state & IDN_CHANNEL_ROUTING_MASK) == IDN_CHANNEL_ROUTED) {
        // Repeating the same routing keeps the handles, so a stream may resend its configuration
        // without interruption. The shortcut applies only to a routed channel; after a failure the
        // same pair is requested again.
        if (channel->serviceID == serviceID && channel->serviceMode == serviceMode) return;
        releaseHandles(env, channel, false);
    }
    // The old routing bits must go before a new value is ORed in: a leftover 0x10 (service failed)
    // joined with 0x20 (conduit failed) would read as 0x30, routed.
    channel->state &= (uint8_t)~IDN_CHANNEL_ROUTING_MASK;
    channel->serviceID = serviceID;
    channel->serviceMode = serviceMode;
    // Mode 0 counts as routed with no handles, so processChannelMessage answers -1 for its
    // messages and the caller keeps the buffers.
    if (serviceMode == 0) {
        channel->state |= IDN_CHANNEL_ROUTED;
        return;
    }
    SERVICE_HANDLE_* service = requestService(env, channel->channelID, serviceID, serviceMode);
    if (!service) {
        channel->state |= IDN_CHANNEL_SERVICE_FAILED;
        return;
    }
    CONDUIT_HANDLE_* conduit = requestConduit(env, channel->channelID, service, serviceMode);
    if (!conduit) {
        // The service is given back at once and neither handle is stored, so the record holds both
        // or none.
        releaseService(env, channel->channelID, service);
        channel->state |= IDN_CHANNEL_CONDUIT_FAILED;
        return;
    }
    channel->service = service;
    channel->conduit = conduit;
    channel->state |= IDN_CHANNEL_ROUTED;
}

void IDNSession::routeChannel(IDD_ENV* env, unsigned channelID, uint8_t serviceID, uint8_t serviceMode) {
    if (channelID >= IDN_CHANNEL_COUNT) return;
    IDN_CHANNEL* channel = &channels_[channelID];
    if (!(channel->state & IDN_CHANNEL_OPEN)) openChannel(env, channel);
    // Shares the step that messages use, so a later message with the same routing finds its
    // handles in place and requests nothing.
    route(env, channel, serviceID, serviceMode);
}

int32_t IDNSession::processChannelMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    const uint8_t* message = buffer->data;
    // The session reads no further than the configuration header, but never
    // past the bytes the buffer holds, whatever the message claims.
    if (buffer->length < IDN_CHANNEL_MSG_HEADER_SIZE) {
        warnMessage(env, headerReport_, "Premature buffer end (%u, header)", buffer->length);
        return -1;
    }
    uint16_t contentID = idnContentID(message);
    IDN_CHANNEL* channel = &channels_[idnChannelID(contentID)];

    uint8_t configFlags = 0;
    if (idnHasChannelConfig(contentID)) {
        unsigned totalSize = idnTotalSize(message);
        if (totalSize < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) {
            warnMessage(env, configReport_, "Premature message end (%u, channel config)", totalSize);
            return -1;
        }
        // The size the message claims and the bytes present are separate limits: a claim of 100
        // bytes does not help when the buffer ends after the channel message header.
        if (buffer->length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) {
            warnMessage(env, configBufferReport_, "Premature buffer end (%u, channel config)", buffer->length);
            return -1;
        }
        IDNHDR_CHANNEL_CONFIG config = idnReadChannelConfig(message);
        // Copied out now because the close flag is needed after input, when the buffer belongs to
        // the subclass and may no longer be read.
        configFlags = config.flags;
        if (!(channel->state & IDN_CHANNEL_OPEN)) {
            // Only a routing configuration can open a channel; any other message on a closed one
            // is refused.
            if (!(configFlags & IDNFLG_CHNCFG_ROUTING)) {
                warnMessage(env, closedReport_, "Message on closed channel, channelID=%u", channel->channelID);
                return -1;
            }
            openChannel(env, channel);
        }
        if (configFlags & IDNFLG_CHNCFG_ROUTING) route(env, channel, config.serviceID, config.serviceMode);
    } else {
        // Sequel fragment or a message without configuration.
        if (!(channel->state & IDN_CHANNEL_OPEN)) {
            warnMessage(env, closedReport_, "Message on closed channel, channelID=%u", channel->channelID);
            return -1;
        }
        // Open but without a service, after a failed request or with mode 0: dropped without a
        // warning, and the caller frees the buffer.
        if (!channel->service) return -1;
    }

    int32_t result = -1;
    if (channel->service) {
        input(env, channel->service, channel->conduit, buffer);
        result = 0;
    }
    // input may have closed the channel itself (a cancel from the subclass).
    if ((configFlags & IDNFLG_CHNCFG_CLOSE) && (channel->state & IDN_CHANNEL_OPEN)) closeChannel(env, channel, false);
    return result;
}
