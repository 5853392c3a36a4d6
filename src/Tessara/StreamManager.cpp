#include "Tessara/StreamManager.h"

void* StreamManager::buildFromXML(TSRErr* err, const char* xml) {
    TracePrinter tp(env(), "StreamManager~buildFromXML");
    if (ensureReady(err) < 0) return nullptr;
    if (!xml || !*xml)
        tp.raiseFault("Empty XML string");
    else
        tp.raiseFault("Graph building is not available in this build");
    passFault(err);
    return nullptr;
}
