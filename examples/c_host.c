/* A host in C, linked against libtessara: creates a manager that logs to the
 * console, reports a call that the C exports make, and destroys it. C reaches
 * the manager's lifecycle; the graph and the transport are the TSRManager
 * class's operations (cpp_host.cpp).
 *
 *   cc c_host.c $(pkg-config --cflags --libs tessara) -o c_host
 */
#include <stdio.h>

#include "tessara.h"

int main(void) {
    TSH_MGR_* mgr = TSRManager_create(TSR_CFG_LOG_CONSOLE | TSR_CFG_LOG_LEVEL(24));
    if (!mgr) {
        fprintf(stderr, "manager creation failed\n");
        return 1;
    }
    TSRErr err;
    tsrErr_init(&err);
    printf("fault text after init: %s\n", tsrErr_getMessage(&err) ? "present" : "none");
    tsrManager_reset(mgr);
    tsrErr_reset(&err);
    TSRManager_destroy(mgr);
    printf("c host done\n");
    return 0;
}
