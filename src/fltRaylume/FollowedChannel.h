// The one channel a Raylume input follows: the first channel whose
// configuration routes it, with the service ID and mode it was routed with
// and whether the sample layout decoded from its configuration still holds.
#pragma once

#include <cstdint>

#include "platform/ddenv.h"
#include "shared/idnStream.h"

// The head of a channel message: its channel, chunk type, configuration
// (all zero without one) and the offset at which its chunk begins.
struct ChannelMessageHead {
    unsigned channelID;
    uint8_t chunkType;
    bool hasConfig;
    IDNHDR_CHANNEL_CONFIG config;
    unsigned start;
};

// Reads the head of a message of length bytes; false for a message that is
// no channel message or too short for its header and configuration.
bool readChannelHead(const uint8_t* message, unsigned length, ChannelMessageHead* head);

struct FollowedChannel {
    uint8_t channel = 0xFF;  // 0xFF: none yet
    uint8_t serviceID = 0;
    uint8_t serviceMode = 0;
    bool layoutValid = false;

    // A routing configuration for channelID: a first channel is adopted, a
    // changed service ID or mode drops the layout. Another channel is
    // refused with the warning "<ident>|Process: Further channels ignored"
    // in the given trace frame: false.
    bool route(IDD_ENV* env, const char* frame, const char* ident, unsigned channelID,
               const IDNHDR_CHANNEL_CONFIG& config);
    // Whether a message belongs to the followed channel; a routing
    // configuration is offered to route first (routed: it was taken, so
    // the layout is to be checked against it).
    bool admit(IDD_ENV* env, const char* frame, const char* ident, const ChannelMessageHead& head, bool* routed);
    // The channel closed: the next routed channel is adopted afresh.
    void release() { *this = FollowedChannel(); }
};
