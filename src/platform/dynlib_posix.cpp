#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

void copyError(char* error, unsigned size, const char* text) {
    if (!error || size == 0) return;
    snprintf(error, size, "%s", text ? text : "unknown error");
}

}  // namespace

void* dynlibOpen(const char* fileName, char* error, unsigned size) {
    char path[1024];
    const char* target = dynlibFolderPath(fileName, '/', path, sizeof path) ? path : fileName;
    dlerror();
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
