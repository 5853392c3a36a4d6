#include "shared/DriverTree.h"

#include <strings.h>

#include <cstring>

using namespace drvtree;

bool drvtree::checkStyle(TracePrinter& tp, const IDD_SETUP_PARAM* setup, const char* wanted, bool anyCase) {
    const char* style = setup ? setup->style : nullptr;
    if (!style || !*style) {
        tp.raiseFault("No style provided");
        return false;
    }
    if ((anyCase ? strcasecmp(style, wanted) : strcmp(style, wanted)) != 0) {
        tp.raiseFault("Unknown style: %s", style);
        return false;
    }
    return true;
}

// ---- objects and components ---------------------------------------------------------

TreeObject::TreeObject(const char* className, IDD_SETUP_PARAM* setup) : map_(setup) {
    logIdent_.setString("%s<%s>", className, identName(setup));
}

int TreeObject::initObject(IDD_ENV* env, const char* frame, const void* self) {
    TracePrinter tp(env, frame);
    tp.logDebug("++ %s this=%p", logIdent_.get(), self);
    return cfgParam_checkConsistency(tp, map_);
}

int DriverComponent::deployComponent(IDD_ENV* env, const char* frame) {
    TracePrinter tp(env, frame);
    if (cfgParam_checkSetup(tp, map_) < 0) return -1;
    if (!retain_.retain()) {
        tp.raiseFault("Wrong retain state");
        return -1;
    }
    return 0;
}

void DriverComponent::detachComponent(IDD_ENV* env, const char* frame) { retainStep(env, frame, retain_.release()); }

bool DriverComponent::abandonComponent(IDD_ENV* env, const char* frame) { return abandoned(env, frame, retain_); }

// ---- retain steps -------------------------------------------------------------------

bool drvtree::retainStep(IDD_ENV* env, const char* frame, bool allowed) {
    if (allowed) return true;
    TracePrinter tp(env, frame);
    tp.raiseFault("Wrong retain state");
    return false;
}

void drvtree::checkRetainAtFini(TracePrinter& tp, const LogIdent& ident, const RetainWord& retain) {
    uint32_t word = retain.value();
    if (word & ~RetainWord::ABANDONED) tp.logError("%s: Wrong retain count %08X", ident.get(), word);
}

void drvtree::logCreated(IDD_ENV* env, const char* frame, const LogIdent& ident, const void* self) {
    TracePrinter tp(env, frame);
    tp.logDebug("++ %s this=%p", ident.get(), self);
}
