#include "platform/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

FILE* fileOpen(const char* utf8Path, const char* mode) { return fopen(utf8Path, mode); }

FILE* fileOpenForUpdate(const char* utf8Path) {
    // Non-blocking only for the open itself: a FIFO must not hold it.
    int fd = open(utf8Path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "r+b");
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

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
