/*
 * Buffered random-access reading of one file for a feed. A remembered position lets consecutive
 * reads skip the seek, and -1 stands for unknown, which makes the next read seek first.
 */
#include "srcFileReader/ReaderFile.h"

#include <cerrno>

#include "platform/fileio.h"
#include "platform/memsan.h"
#include "platform/trace.h"

using idnfile::ErrorText;

bool ReaderFile::open(const char* path) {
    file_ = fileOpen(path, "rb");
    position_ = 0;
    if (!file_) return false;
    // Without this memory the file stays open on stdio's default buffering. setvbuf must come
    // before the first read or seek.
    buffer_ = static_cast<char*>(MEM_MALLOC(kBufferSize, "readerFileBuffer"));
    if (buffer_) setvbuf(file_, buffer_, _IOFBF, kBufferSize);
    return true;
}

int ReaderFile::close() {
    if (!file_) return 0;
    // stdio uses buffer_ until fclose returns, so it is freed afterwards, also when closing fails.
    int rc = fclose(file_) == 0 ? 0 : errno;
    file_ = nullptr;
    if (buffer_) MEM_FREE(buffer_);
    buffer_ = nullptr;
    position_ = -1;
    length_ = -1;
    return rc;
}

int64_t ReaderFile::length() {
    if (!file_ || fileSeek(file_, 0, SEEK_END) != 0) return -1;
    int64_t n = fileTell(file_);
    // The stream now stands at the end, so a following read at 0 sees a different position and
    // seeks back.
    position_ = n;
    length_ = n;
    return n;
}

bool ReaderFile::read(int64_t fp, void* bytes, size_t n, ErrorText* err) {
    if (!file_) return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
    // After 100 bytes read at 0 position_ is 100, so a read at 100 goes straight to fread.
    if (fp != position_) {
        if (fp < 0 || fileSeek(file_, fp, SEEK_SET) != 0) {
            position_ = -1;
            return err->set("fseek(%lld) failed, errno=%d", (long long)fp, errno);
        }
        position_ = fp;
    }
    if (fread(bytes, 1, n, file_) != n) {
        // A short read at the end leaves a sticky end-of-file mark behind;
        // the next read seeks afresh, so that a file that grows is read on.
        clearerr(file_);
        position_ = -1;
        return err->set("fread(%lld, %u) failed", (long long)fp, (unsigned)n);
    }
    position_ += (int64_t)n;
    return true;
}

int ReaderFile::openFor(TracePrinter& tp, const char* feed, const char* path) {
    tp.logInfo("%s: Open %s", feed, path);
    if (!open(path)) return tp.raiseFault(-10, "File '%s' open failed, errno=%d", path, errno), -1;
    return 0;
}

void ReaderFile::closeFor(TracePrinter& tp, const char* feed, const char* path) {
    tp.logInfo("%s: Close %s", feed, path);
    int rc = close();
    if (rc != 0) tp.logError("%s: File close failed, errno=%d", feed, rc);
}
