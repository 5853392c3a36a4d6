/*
 * Runs the generic init and fini steps inside trace frames, so that messages raised beneath them
 * can name this layer, and clones an input through its service instead of copying it.
 */
#include "shared/BasicFilter.h"

void BasicFilterDriver::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicFilterDriver~fini");
    FilterDriver::fini(env);
}

int BasicFilterService::init(IDD_ENV* env) {
    TracePrinter tp(env, "BasicFilterService~init");
    return FilterService::init(env);
}

void BasicFilterService::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicFilterService~fini");
    FilterService::fini(env);
}

FilterInput* BasicFilterInput::clone(IDD_ENV* env) { return service()->requestInput(env, clockDomain()); }

void BasicFilterInput::fini(IDD_ENV* env) {
    TracePrinter tp(env, "BasicFilterInput~fini");
    FilterInput::fini(env);
}
