#include "Tessara/ProxyTray.h"

void ProxyTray::appendGroup(SyncEntityProxy* group) {
    SyncEntityProxy** tail = &groups_;
    while (*tail) tail = &(*tail)->nextGroup;
    group->nextGroup = nullptr;
    *tail = group;
}

void ProxyTray::removeGroup(SyncEntityProxy* group) {
    for (SyncEntityProxy** at = &groups_; *at; at = &(*at)->nextGroup) {
        if (*at == group) {
            *at = group->nextGroup;
            group->nextGroup = nullptr;
            return;
        }
    }
}

int ProxyTray::setup(IDD_ENV*) { return 0; }

void ProxyTray::teardown(IDD_ENV*) {}

const void* ProxyTray::findDriver(IDD_ENV*, unsigned short, const char*) { return nullptr; }

int ProxyTray::remoteCall(IDD_ENV* env, unsigned short objectID, const char*, int, IDD_REPLY_FUNC, void*) {
    TracePrinter tp(env, "ProxyTray~remoteCall");
    if (objectID == 0) return tp.raiseFault("Call on invalid objectID %u", objectID);
    return tp.raiseFault("Call on unassigned objectID %u", objectID);
}
