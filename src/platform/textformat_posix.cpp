/*
 * Passes the call straight to vsnprintf, whose return value and truncation rules become those of
 * textFormat.
 */
#include "platform/textformat.h"

#include <cstdio>

int textFormat(char* buffer, size_t size, const char* format, va_list args) {
    return vsnprintf(buffer, size, format, args);
}
