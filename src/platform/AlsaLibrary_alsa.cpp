#include "platform/AlsaLibrary.h"

#include "platform/dynlib.h"

namespace alsa {

const char* const kLibraryName = "libasound.so.2";

int loadLibrary(TracePrinter& tp, const char* const* symbols, size_t count, void** slots, void** library) {
    char error[256];
    *library = dynlibOpen(kLibraryName, error, sizeof(error));
    if (!*library) return tp.raiseFault("Failed to load library %s, error=%s", kLibraryName, error);
    for (size_t i = 0; i < count; i++) {
        slots[i] = dynlibSymbol(*library, symbols[i], error, sizeof(error));
        if (!slots[i]) {
            int rc = tp.raiseFault("Failed to resolve symbol %s, error=%s", symbols[i], error);
            for (size_t k = 0; k < count; k++) slots[k] = nullptr;
            dynlibClose(*library);
            *library = nullptr;
            return rc;
        }
    }
    return 0;
}

}  // namespace alsa
