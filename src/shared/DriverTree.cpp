/*
 * Carries out the steps that driver-tree objects share, from picking a style to the retain check
 * at fini. Init logs the identity and checks the map; deploy checks the setup and then takes the
 * retain, which detach releases. Refused retain steps all end in the same fault, raised in the
 * frame the caller names.
 */
#include "shared/DriverTree.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

using namespace drvtree;

int drvtree::styleIndex(TracePrinter& tp, const IDD_SETUP_PARAM* setup, const char* const* names, size_t count,
                        StyleRule rule) {
    const char* style = setup ? setup->style : nullptr;
    // Without emptyIsNone, "" goes on to the comparison and normally ends as an unknown style.
    if (!style || (rule.emptyIsNone && !*style)) {
        if (rule.noStyleRow >= 0) return rule.noStyleRow;
        tp.raiseFault("No style provided");
        return -1;
    }
    // The first match wins. With names {"lapro", "audio"}, "Audio" gives 1 under anyCase and -1
    // otherwise.
    for (size_t i = 0; i < count; i++)
        if ((rule.anyCase ? strcasecmp(style, names[i]) : strcmp(style, names[i])) == 0) return (int)i;
    tp.raiseFault("Unknown style: %s", style);
    return -1;
}

void drvtree::raiseDriverAllocation(IDD_ENV* env, const char* className) {
    char frame[96];
    snprintf(frame, sizeof frame, "%s~createEntity", className);
    TracePrinter tp(env, frame);
    tp.raiseFault("Driver allocation failed");
}

// Treats wanted as a table of one row: index 0 is the match, -1 follows a fault.
bool drvtree::checkStyle(TracePrinter& tp, const IDD_SETUP_PARAM* setup, const char* wanted, bool anyCase) {
    return styleIndex(tp, setup, &wanted, 1, StyleRule{anyCase, true, -1}) == 0;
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
    // Comes before the retain, so a failed setup check leaves the retain word untouched.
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
    // The caller has already tried the step on its retain word; a frame is opened only to report a
    // refusal.
    if (allowed) return true;
    TracePrinter tp(env, frame);
    tp.raiseFault("Wrong retain state");
    return false;
}

void drvtree::checkRetainAtFini(TracePrinter& tp, const LogIdent& ident, const RetainWord& retain) {
    uint32_t word = retain.value();
    // ABANDONED may remain set; any other bit is logged, and fini carries on.
    if (word & ~RetainWord::ABANDONED) tp.logError("%s: Wrong retain count %08X", ident.get(), word);
}

void drvtree::logCreated(IDD_ENV* env, const char* frame, const LogIdent& ident, const void* self) {
    TracePrinter tp(env, frame);
    tp.logDebug("++ %s this=%p", ident.get(), self);
}
