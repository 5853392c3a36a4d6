// The portable part of the dynamic loader: the search folder that tests set.
#include "platform/dynlib.h"

#include <atomic>
#include <cstdio>

namespace {

char searchFolder[512];
std::atomic<bool> folderSet{false};

}  // namespace

void dynlibSetSearchFolder(const char* folder) {
    if (!folder || !*folder) {
        folderSet.store(false, std::memory_order_release);
        return;
    }
    snprintf(searchFolder, sizeof(searchFolder), "%s", folder);
    folderSet.store(true, std::memory_order_release);
}

bool dynlibFolderPath(const char* fileName, char separator, char* path, size_t size) {
    if (!folderSet.load(std::memory_order_acquire)) return false;
    snprintf(path, size, "%s%c%s", searchFolder, separator, fileName);
    return true;
}
