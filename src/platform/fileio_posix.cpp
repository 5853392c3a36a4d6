#include "platform/fileio.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

FILE* fileOpen(const char* utf8Path, const char* mode) { return fopen(utf8Path, mode); }

int fileSeek(FILE* file, int64_t position, int whence) { return fseeko(file, (off_t)position, whence); }

int64_t fileTell(FILE* file) { return (int64_t)ftello(file); }

const uint8_t* fileMapRead(FILE* file, int64_t length) {
    if (!file || length <= 0 || (uint64_t)length > SIZE_MAX) return nullptr;
    void* p = mmap(nullptr, (size_t)length, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, (size_t)length, MADV_SEQUENTIAL);
    return static_cast<const uint8_t*>(p);
}

void fileUnmap(const uint8_t* bytes, int64_t length) {
    if (bytes) munmap(const_cast<uint8_t*>(bytes), (size_t)length);
}

bool fileIsOpenAs(FILE* file, const char* utf8Path) {
    struct stat open, named;
    if (!file || !utf8Path || fstat(fileno(file), &open) != 0 || stat(utf8Path, &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}
