// A warning that a peer can cause with every packet or message, kept to one
// line a second: the first one is written at once, later ones are counted,
// and the next line due says how many it stands for (", 1523 times"). One
// thread uses an instance.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/trace.h"
#include "platform/wraptime.h"

class ThrottledWarning {
public:
    ThrottledWarning() : throttle_(1000000) {}
    // Counts one at now (environment clock); writes the warning, in a trace
    // frame of that name, when a line is due.
    void warn(IDD_ENV* env, const char* frame, uint32_t now, const char* format, ...) TSR_PRINTF(5, 6);
    // The same as an error line.
    void error(IDD_ENV* env, const char* frame, uint32_t now, const char* format, ...) TSR_PRINTF(5, 6);

private:
    void write(IDD_ENV* env, const char* frame, uint32_t now, bool isError, const char* format, va_list args);
    EventThrottle throttle_;
};
