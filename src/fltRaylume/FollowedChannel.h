// The one channel a Raylume input follows: the first channel whose
// configuration routes it, with the service ID and mode it was routed with
// and whether the sample layout decoded from its configuration still holds.
#pragma once

#include <cstdint>

#include "platform/ddenv.h"
#include "shared/idnStream.h"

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
    // The channel closed: the next routed channel is adopted afresh.
    void release() { *this = FollowedChannel(); }
};
