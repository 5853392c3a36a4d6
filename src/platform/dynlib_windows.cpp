#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/dynlib.h"

namespace {

// The system's text for the calling thread's last error, with its number.
void copyLastError(char* error, unsigned size, const char* what) {
    if (!error || size == 0) return;
    // Read before other system calls, which may overwrite the thread's last error.
    DWORD code = GetLastError();
    char text[256];
    // Inserts are ignored because no arguments are passed for them. The result is the length
    // without the terminator, or 0 on failure, so text[n] below stays inside the array.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    text[n] = 0;
    snprintf(error, size, "%s: %s (error %lu)", what, n ? text : "unknown error", (unsigned long)code);
}

}  // namespace

void* dynlibOpen(const char* fileName, char* error, unsigned size) {
    HMODULE library;
    char path[1024];
    if (dynlibFolderPath(fileName, '\\', path, sizeof path)) {
        library = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else {
        // System libraries only from the system's folders, never from the
        // current directory.
        library = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    if (!library) copyLastError(error, size, fileName);
    return reinterpret_cast<void*>(library);
}

void* dynlibSymbol(void* library, const char* symbol, char* error, unsigned size) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
    if (!address) copyLastError(error, size, symbol);
    return reinterpret_cast<void*>(address);
}

void dynlibClose(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}
