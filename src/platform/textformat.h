// printf-style formatting of log and fault texts, the same on every
// platform (pointers as 0x... and (nil), as the GNU C library writes them).
// Implemented per platform: textformat_posix.cpp, textformat_windows.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>

// As vsnprintf: writes at most size bytes including the terminating zero
// (buffer may be null when size is 0) and returns the length of the whole
// text, or a negative value for a format it cannot write. Any thread.
int textFormat(char* buffer, size_t size, const char* format, va_list args);
