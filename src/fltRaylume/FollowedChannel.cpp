/*
 * Compares a routing configuration with the held channel, service ID and mode, and lowers
 * layoutValid on a difference so that the next decode cannot keep the old layout.
 */
#include "fltRaylume/FollowedChannel.h"

#include "platform/trace.h"

bool FollowedChannel::route(IDD_ENV* env, const char* frame, const char* ident, unsigned channelID,
                            const IDNHDR_CHANNEL_CONFIG& config) {
    if (channel == 0xFF) {
        // Clears the previous ID, mode and layoutValid before the new ones are compared.
        release();
        channel = (uint8_t)channelID;
    } else if (channel != channelID) {
        TracePrinter tp(env, frame);
        tp.logWarn("%s|Process: Further channels ignored, channelID=%u", ident, channelID);
        return false;
    }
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
