/*
 * Formats a message, adds the level's colour and writes it to standard output as one line. The log
 * functions all end in emit, which formats before taking the stdout lock, so the lock covers only
 * the writing and the flush. binDump prints directly but takes the same lock, so a dump and log
 * lines do not mix.
 */
#include "platform/console.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/stdiolock.h"
#include "platform/textformat.h"

namespace {

std::atomic<int> g_ansi{1};

void emit(const char* colour, const char* format, va_list args) {
    // One fputs per line keeps lines from different threads apart.
    char stackBuf[512];
    // The first pass uses up its argument list; a long line needs args intact for the second.
    va_list copy;
    va_copy(copy, args);
    int n = textFormat(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    if (n < 0) return;
    char* text = stackBuf;
    char* heapBuf = nullptr;
    // A length of 511 still fits with its terminator; 512 goes to the heap.
    if ((size_t)n >= sizeof stackBuf) {
        // Console lines are diagnostics: the system heap keeps them out of the accounting.
        heapBuf = static_cast<char*>(malloc((size_t)n + 1));
        if (!heapBuf) return;
        textFormat(heapBuf, (size_t)n + 1, format, args);
        text = heapBuf;
    }
    // A coloured line takes three writes, which the lock keeps together.
    lockStdout();
    if (colour && g_ansi.load(std::memory_order_relaxed)) {
        fputs(colour, stdout);
        fputs(text, stdout);
        fputs("\033[0m\n", stdout);
    } else {
        fputs(text, stdout);
        fputc('\n', stdout);
    }
    fflush(stdout);
    unlockStdout();
    free(heapBuf);
}

}  // namespace

void logSetModeANSI(int on) { g_ansi.store(on, std::memory_order_relaxed); }

#define CONSOLE_FN(name, colour)             \
    void name(const char* format, ...) {     \
        va_list args;                        \
        va_start(args, format);              \
        emit(colour, format, args);          \
        va_end(args);                        \
    }
CONSOLE_FN(logError, "\033[1;31m")
CONSOLE_FN(logWarning, "\033[1;33m")
CONSOLE_FN(logConflict, "\033[1;34m")
CONSOLE_FN(logInfo, nullptr)

void logTextError(const char* text) { logError("%s", text); }
void logTextWarning(const char* text) { logWarning("%s", text); }
void logTextInfo(const char* text) { logInfo("%s", text); }

// Prints rows of 16 bytes as offset, hex and text. With 20 bytes the second row starts at 0010,
// holds 4 values and pads 12 blanks so that its text column lines up.
void binDump(const void* address, int count) {
    if (!address || count <= 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(address);
    lockStdout();
    printf("dump buffer %08X; %d Bytes\n", (unsigned)(uintptr_t)address, count);
    for (int off = 0; off < count; off += 16) {
        printf("%04X ", (unsigned)off);
        for (int i = 0; i < 16; i++) {
            if (off + i < count)
                printf("%02X ", p[off + i]);
            else
                fputs("   ", stdout);
            if (i == 7) fputs("  ", stdout);
        }
        fputs("  ", stdout);
        for (int i = 0; i < 16 && off + i < count; i++) {
            unsigned char c = p[off + i];
            fputc(c < 32 || c >= 128 ? '.' : c, stdout);
        }
        fputc('\n', stdout);
    }
    fflush(stdout);
    unlockStdout();
}
