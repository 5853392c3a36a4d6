/*
 * Paths go to fopen unchanged, and positions are converted to and from off_t.
 */
#include "platform/fileio.h"

#include <sys/types.h>

FILE* fileOpen(const char* utf8Path, const char* mode) { return fopen(utf8Path, mode); }

int fileSeek(FILE* file, int64_t position, int whence) { return fseeko(file, (off_t)position, whence); }

int64_t fileTell(FILE* file) { return (int64_t)ftello(file); }
