/*
 * Libraries are opened and searched with the dl functions, and a failure's text is copied into the
 * caller's buffer. The release store to folderSet publishes searchFolder, which dynlibOpen reads
 * after its acquire load has seen the flag.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

char searchFolder[512];
std::atomic<bool> folderSet{false};

void copyError(char* error, unsigned size, const char* text) {
    if (!error || size == 0) return;
    snprintf(error, size, "%s", text ? text : "unknown error");
}

}  // namespace

void dynlibSetSearchFolder(const char* folder) {
    if (!folder || !*folder) {
        folderSet.store(false, std::memory_order_release);
        return;
    }
    snprintf(searchFolder, sizeof(searchFolder), "%s", folder);
    folderSet.store(true, std::memory_order_release);
}

void* dynlibOpen(const char* fileName, char* error, unsigned size) {
    char path[1024];
    const char* target = fileName;
    if (folderSet.load(std::memory_order_acquire)) {
        snprintf(path, sizeof(path), "%s/%s", searchFolder, fileName);
        target = path;
    }
    // Reading dlerror also clears it, so a text left by an earlier failure cannot be taken for
    // this one's.
    dlerror();
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
    void* library = dlopen(target, RTLD_LAZY | RTLD_LOCAL);
    if (!library) copyError(error, size, dlerror());
    return library;
}

void* dynlibSymbol(void* library, const char* symbol, char* error, unsigned size) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (!address) copyError(error, size, dlerror());
    return address;
}

void dynlibClose(void* library) {
    if (library) dlclose(library);
}
