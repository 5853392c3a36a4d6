// Files named by the host: paths are UTF-8 text on every platform, positions
// are 64-bit. Implemented per platform: fileio_posix.cpp, fileio_windows.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens a file as fopen does (mode "rb", "r+b", "wb", ...; with 'x' after a
// "w" mode the file must not exist yet, else EEXIST). On Windows the file may
// be renamed or deleted while it is open, as on POSIX systems. Null on
// failure, with errno set.
FILE* fileOpen(const char* utf8Path, const char* mode);
// Moves to a 64-bit position (whence as for fseek); 0 on success.
int fileSeek(FILE* file, int64_t position, int whence);
// The 64-bit position, or -1.
int64_t fileTell(FILE* file);
