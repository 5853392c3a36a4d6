// The file of a reader feed (IDN, WAV, ILDA).
#pragma once

#include <cstdint>
#include <cstdio>

#include "shared/IDNFileFormat.h"

class TracePrinter;

// The file with the position of the last read, so that sequential reads
// need no seek.
class ReaderFile : public idnfile::FileAccess {
public:
    static constexpr size_t kBufferSize = 65536;  // stdio buffer: one read call per 64 KiB

    bool open(const char* path);
    // 0, or the system's error number.
    int close();
    bool isOpen() const { return file_ != nullptr; }
    bool read(int64_t fp, void* bytes, size_t n, idnfile::ErrorText* err) override;
    // Seeks to the end: the file's length, or -1.
    int64_t length();
    // The length that length() found last (-1 before).
    int64_t fileLength() const override { return length_; }
    int64_t position() const { return position_; }

    // A feed's open and close of its file, with the feed's lines: "<feed>:
    // Open <path>"; a failed open raises fault -10 "File '<path>' open
    // failed, errno=%d" and answers -1 (else 0). "<feed>: Close <path>",
    // and on a failed close "<feed>: File close failed, errno=%d".
    int openFor(TracePrinter& tp, const char* feed, const char* path);
    void closeFor(TracePrinter& tp, const char* feed, const char* path);

private:
    int64_t length_ = -1;
    FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    int64_t position_ = -1;  // unknown
};
