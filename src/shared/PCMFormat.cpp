/*
 * Applies the outcome of pcmReadLayout to a sink's channel state, writing the layout only on
 * success and clearing the configured flag on each failure.
 */
#include "shared/PCMFormat.h"

#include "platform/trace.h"

bool pcmConfigureLayout(TracePrinter& tp, const uint8_t* words, unsigned wordCount, bool* configured,
                        uint32_t* layout) {
    if (wordCount == 0) {
        // Without words the flag decides: a first call gives two channels, a second clears the
        // flag and fails, and a third gives two channels again.
        if (*configured) {
            *configured = false;
            tp.logError("Audio config: No channel layout");
            return false;
        }
        tp.logInfo("Audio config: No descriptor tags, assuming standard stereo layout");
        *layout = 2;
        *configured = true;
        return true;
    }
    int found = pcmReadLayout(words, wordCount);
    if (found == PCM_LAYOUT_MISMATCH) {
        *configured = false;
        tp.logError("Audio config: Descriptor tag mismatch");
        return false;
    }
    if (found == PCM_LAYOUT_NONE) {
        *configured = false;
        tp.logError("Audio config: No channel layout");
        return false;
    }
    *layout = (uint32_t)found;
    *configured = true;
    return true;
}
