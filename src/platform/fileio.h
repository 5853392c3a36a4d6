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
// Opens a regular file for reading and writing, creating it empty when it
// does not exist, in one step (as "r+b", else "w+b" without truncation).
// A symbolic link (or other reparse point) at the last component of the
// path is not followed: null with errno ELOOP, and nothing is created where
// it points. What is not a regular file: null with errno EINVAL.
FILE* fileOpenForUpdate(const char* utf8Path);
// Moves to a 64-bit position (whence as for fseek); 0 on success.
int fileSeek(FILE* file, int64_t position, int whence);
// The 64-bit position, or -1.
int64_t fileTell(FILE* file);

// The whole of an open file mapped for reading, for readers that go
// through a file once: its bytes (length of them), or null when it cannot
// be mapped (an empty file, or a platform without it): the caller reads
// the file instead. fileUnmap gives the mapping back.
const uint8_t* fileMapRead(FILE* file, int64_t length);
void fileUnmap(const uint8_t* bytes, int64_t length);

// true when path names the file that is open as file (the same file under
// another name or link included); false when it does not or cannot be told.
bool fileIsOpenAs(FILE* file, const char* utf8Path);
