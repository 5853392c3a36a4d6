/*
 * Checks a driver's settings at deploy; unlike deployComponent, takes no retain.
 */
#include "shared/DriverRoot.h"

int DriverRoot::deployRoot(IDD_ENV* env, const char* frame) {
    TracePrinter tp(env, frame);
    return cfgParam_checkSetup(tp, map_);
}
