// C exports of the library and its load and unload hooks.
#include <new>

#include "Tessara/StreamManager.h"
#include "host/FileDescription.h"
#include "platform/console.h"
#include "platform/memsan.h"
#include "platform/trace.h"

#ifndef TSR_BUILD_TEXT
// Used only when the build defines no text of its own. tsrLibrary_getBuild returns this literal
// directly, so callers must not free it.
#define TSR_BUILD_TEXT "Tessara"
#endif

namespace {

// A missing monotonic clock does not stop the setup: ms_init still runs, and the load hook drops
// the -1, so the log line is the only trace.
int tsrInit() {
    int rc = 0;
    if (RefTime::ensurePlatformMonoTime() < 0) {
        logError("Tessara: Platform doesn't support monotonic time");
        rc = -1;
    }
    ms_init("Tessara");
    return rc;
}

void tsrFini() { ms_fini("Tessara"); }

__attribute__((constructor)) void tsrLoadHook() { (void)tsrInit(); }
__attribute__((destructor)) void tsrUnloadHook() { tsrFini(); }

}  // namespace

extern "C" {

TSR_API TSH_MGR_* TSRManager_create(unsigned config) {
    StreamManager* mgr = MEM_NEW(StreamManager, "StreamManager", config);
    if (!mgr) return nullptr;
    // Construction and init are separate steps; a negative init deletes the manager here, so the
    // host sees null and has nothing to destroy.
    if (mgr->init() < 0) {
        MEM_DELETE(mgr);
        return nullptr;
    }
    return mgr;
}

TSR_API TSH_MGR_* tsrManager_create(unsigned config) { return TSRManager_create(config); }

TSR_API void TSRManager_destroy(TSH_MGR_* manager) {
    // Casts back to the class that TSRManager_create allocated, so only pointers from there may be
    // passed.
    if (manager) MEM_DELETE(static_cast<StreamManager*>(manager));
}

TSR_API void tsrManager_destroy(TSH_MGR_* manager) { TSRManager_destroy(manager); }

TSR_API void tsrManager_reset(TSH_MGR_* manager) {
    if (manager) manager->reset();
}

TSR_API char* tsrManager_describeGraph(TSH_MGR_* manager) {
    return manager ? static_cast<StreamManager*>(manager)->describeGraph() : nullptr;
}

TSR_API char* tsrFile_describe(const char* path) { return describeShowFile(path); }

TSR_API void tsrMem_setReport(unsigned flags) {
    // Translates bit by bit, so unknown bits are dropped: 0x3 sets both options, 0x4 gives 0.
    ms_setReport((flags & TSR_MEMREPORT_LEFT_ONLY ? (unsigned)MS_REPORT_LEFT_ONLY : 0u) |
                 (flags & TSR_MEMREPORT_STDERR ? (unsigned)MS_REPORT_STDERR : 0u));
}

TSR_API void tsrText_free(char* text) {
    if (text) MEM_FREE(text);
}

TSR_API int tsrLibrary_getAPIVersion(void) { return 0; }

TSR_API const char* tsrLibrary_getBuild(void) { return TSR_BUILD_TEXT; }

// Must come before the first tsrErr_reset, which hands faultText to log_reset and would otherwise
// pass on an indeterminate pointer.
TSR_API void tsrErr_init(TSRErr* err) {
    if (!err) return;
    err->faultCode = 0;
    err->faultText = nullptr;
    err->framePtr = nullptr;
}

TSR_API const char* tsrErr_getMessage(const TSRErr* err) {
    return err ? log_getText(static_cast<const LOG_BUFFER*>(err->faultText)) : nullptr;
}

TSR_API void tsrErr_reset(TSRErr* err) {
    if (!err) return;
    err->faultCode = 0;
    log_reset(reinterpret_cast<LOG_BUFFER**>(&err->faultText));
    // A non-null framePtr is logged and cleared, not freed.
    if (err->framePtr) {
        logError("tsrErr|reset: framePtr != 0");
        err->framePtr = nullptr;
    }
}

}  // extern "C"

// A null manager gives false, the same result as nothing delivered.
TSR_API bool tsrManager_runDispatch(TSH_MGR_* manager, TSRDispatchFunc callback, void* context) {
    return manager ? manager->runDispatch(callback, context) : false;
}
