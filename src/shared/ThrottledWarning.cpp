/*
 * Both entry points pass their arguments to write, which asks the throttle first and formats text
 * only when a line is due, so a suppressed event costs no formatting.
 */
#include "shared/ThrottledWarning.h"

#include <cstdio>

void ThrottledWarning::warn(IDD_ENV* env, const char* frame, uint32_t now, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(env, frame, now, false, format, args);
    va_end(args);
}

void ThrottledWarning::error(IDD_ENV* env, const char* frame, uint32_t now, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(env, frame, now, true, format, args);
    va_end(args);
}

void ThrottledWarning::write(IDD_ENV* env, const char* frame, uint32_t now, bool isError, const char* format,
                             va_list args) {
    uint32_t count;
    if (!throttle_.count(now, &count)) return;
    char text[384];
    // Cuts the message at 383 characters plus the terminator; the repeat count is appended after
    // this cut, so long text does not displace it here.
    vsnprintf(text, sizeof text, format, args);
    TracePrinter tp(env, frame);
    if (count == 1) {
        if (isError)
            tp.logError("%s", text);
        else
            tp.logWarn("%s", text);
    } else if (isError) {
        tp.logError("%s, %u times", text, count);
    } else {
        tp.logWarn("%s, %u times", text, count);
    }
}
