#include "platform/fileio.h"

#include <errno.h>
#include <fcntl.h>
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
