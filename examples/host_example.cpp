// A minimal host: loads libtessara.so at run time, creates a manager that
// logs to the console, drives the transport once round and destroys it.
//
//   tsr_example_host [path/to/libtessara.so]
#include <dlfcn.h>

#include <cstdio>

#include "tessara.h"

// Looks up five entry points by name in a shared library, then runs the manager through them and
// its own methods. One TSRErr serves the four checked transport calls, whose negative results are
// counted. The exit code is 2 when loading or lookup fails, 1 when creation or a checked call
// fails, otherwise 0.
typedef TSH_MGR_* (*CreateFn)(unsigned);
typedef void (*DestroyFn)(TSH_MGR_*);
typedef void (*ErrFn)(TSRErr*);
typedef const char* (*ErrMsgFn)(const TSRErr*);

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "./libtessara.so";
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call. The default path
    // contains a slash, so it is relative to the working directory.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 2;
    }
    // The casts are unchecked: each typedef must match its export's signature.
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "TSRManager_create"));
    auto destroy = reinterpret_cast<DestroyFn>(dlsym(lib, "TSRManager_destroy"));
    auto errInit = reinterpret_cast<ErrFn>(dlsym(lib, "tsrErr_init"));
    auto errReset = reinterpret_cast<ErrFn>(dlsym(lib, "tsrErr_reset"));
    auto errMessage = reinterpret_cast<ErrMsgFn>(dlsym(lib, "tsrErr_getMessage"));
    if (!create || !destroy || !errInit || !errReset || !errMessage) {
        fprintf(stderr, "missing exports in %s\n", path);
        return 2;
    }

    TSRManager* mgr = create(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(26));
    if (!mgr) {
        fprintf(stderr, "manager creation failed\n");
        return 1;
    }
    TSRErr err;
    errInit(&err);
    int failures = 0;
    // The transport call is an argument, so it has already run when the body reads err.
    auto check = [&](const char* what, int rc) {
        printf("%-8s -> %d\n", what, rc);
        if (rc < 0) {
            failures++;
            printf("%s\n", errMessage(&err) ? errMessage(&err) : "(no fault text)");
        }
    };
    check("play", mgr->play(&err, nullptr));
    check("pause", mgr->pause(&err, nullptr));
    check("preload", mgr->preload(&err, nullptr));
    check("seek", mgr->seek(&err, 1500, nullptr));
    mgr->idle(nullptr);
    printf("%-8s -> done\n", "idle");
    mgr->reset();
    // Must precede dlclose, which can unmap the code behind these pointers.
    errReset(&err);
    destroy(mgr);
    dlclose(lib);
    return failures ? 1 : 0;
}
