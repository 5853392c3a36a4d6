// Console output where no environment is at hand: one line per call on
// standard output, flushed, coloured while the ANSI mode is on. Any thread.
#pragma once

#include <cstdarg>

#define TSR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void logSetModeANSI(int on);
void logError(const char* format, ...) TSR_PRINTF(1, 2);
void logWarning(const char* format, ...) TSR_PRINTF(1, 2);
void logConflict(const char* format, ...) TSR_PRINTF(1, 2);
void logInfo(const char* format, ...) TSR_PRINTF(1, 2);
// Writes the text as it stands (no format), for the log writers.
void logTextError(const char* text);
void logTextWarning(const char* text);
void logTextInfo(const char* text);
void binDump(const void* address, int count);
