/*
 * Decides which messages of a stream an input works on. readChannelHead parses and length-checks
 * the head, then admit offers a routing configuration to route and compares channels, while route
 * adopts a first channel and drops the layout on a service change. admit relies on a head that
 * readChannelHead has accepted.
 */
#include "fltRaylume/FollowedChannel.h"

#include "platform/trace.h"

bool readChannelHead(const uint8_t* message, unsigned length, ChannelMessageHead* head) {
    if (length < IDN_CHANNEL_MSG_HEADER_SIZE) return false;
    const uint16_t contentID = idnContentID(message);
    if (!(contentID & IDNFLG_CONTENTID_CHANNELMSG)) return false;
    head->channelID = idnChannelID(contentID);
    head->chunkType = idnChunkType(contentID);
    // Zero flags let admit and the close test in RaylumeInput::process read config.flags without
    // asking hasConfig first.
    head->config = IDNHDR_CHANNEL_CONFIG{0, 0, 0, 0};
    head->start = IDN_CHANNEL_MSG_HEADER_SIZE;
    head->hasConfig = head->chunkType < IDNVAL_CHUNKTYPE_SEQUEL && (contentID & IDNFLG_CONTENTID_CONFIG);
    if (!head->hasConfig) return true;
    if (length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) return false;
    head->config = idnReadChannelConfig(message);
    // The words begin at byte 12, so 3 words put the chunk at 12 + 12 = 24. A start equal to
    // length is accepted and means an empty chunk.
    head->start = IDN_CHANNEL_CONFIG_MSG_MIN_SIZE + 4u * head->config.wordCount;
    return head->start <= length;
}

bool FollowedChannel::route(IDD_ENV* env, const char* frame, const char* ident, unsigned channelID,
                            const IDNHDR_CHANNEL_CONFIG& config) {
    if (channel == 0xFF) {
        release();
        channel = (uint8_t)channelID;
    } else if (channel != channelID) {
        TracePrinter tp(env, frame);
        tp.logWarn("%s|Process: Further channels ignored, channelID=%u", ident, channelID);
        return false;
    }
    // A configuration that differs only in its words leaves layoutValid set here;
    // RaylumeInput::processConfig finds that case by comparing the words.
    if (config.serviceID != serviceID) {
        serviceID = config.serviceID;
        layoutValid = false;
    }
    if (config.serviceMode != serviceMode) {
        serviceMode = config.serviceMode;
        layoutValid = false;
    }
    return true;
}

bool FollowedChannel::admit(IDD_ENV* env, const char* frame, const char* ident, const ChannelMessageHead& head,
                            bool* routed) {
    *routed = false;
    if (head.config.flags & IDNFLG_CHNCFG_ROUTING) {
        if (!route(env, frame, ident, head.channelID, head.config)) return false;
        *routed = true;
    }
    return channel != 0xFF && channel == head.channelID;
}
