// What the object trees of the source, filter and sink drivers share: the
// object base of every driver and component (identity, settings), the
// component base of every feed, trunk, jack, module and service (the
// manager's hold), and the steps of creating, finishing, detaching and
// abandoning the objects of a tree.
#pragma once

#include "platform/memsan.h"
#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/ParameterMap.h"
#include "shared/RWLock.h"
#include "shared/RetainWord.h"
#include "shared/iddDriver.h"

// ---- what the objects of the driver trees share -----------------------------------------

// Identity and settings: the start of every driver object (DriverRoot.h)
// and of every component below it.
class TreeObject {
public:
    const LogIdent& logIdent() const { return logIdent_; }
    ParameterMap& parameterMap() { return map_; }

protected:
    // The identity reads "<className><name>".
    TreeObject(const char* className, IDD_SETUP_PARAM* setup);
    TreeObject(const TreeObject&) = delete;
    TreeObject& operator=(const TreeObject&) = delete;
    ~TreeObject() = default;

    // The init step of every object with settings, in its own frame: the
    // "++" line (self is the object's address), the map's consistency.
    int initObject(IDD_ENV* env, const char* frame, const void* self);

    LogIdent logIdent_;
    ParameterMap map_;
};

// Identity, settings and the manager's hold; follows the list node in every
// feed, trunk and jack (SourceDriver.h), in every sink module and service
// (SinkDriver.h) and in every filter service (FilterDriver.h).
class DriverComponent : public TreeObject {
public:
    uint32_t retainWord() const { return retain_.value(); }
    // Uses taken by the streams that route to this component (any thread).
    bool takeUse() { return retain_.takeUse(); }
    void giveUse() { retain_.giveUse(); }

protected:
    DriverComponent(const char* className, IDD_SETUP_PARAM* setup) : TreeObject(className, setup) {}
    ~DriverComponent() = default;

    // The steps that all components share, in their own frames (init is
    // initObject); self is the component's address for the log lines.
    int deployComponent(IDD_ENV* env, const char* frame);  // setup check, retain
    void detachComponent(IDD_ENV* env, const char* frame);  // "Wrong retain state"
    bool abandonComponent(IDD_ENV* env, const char* frame);  // "Wrong retain state"

    RetainWord retain_;
};

// ---- steps shared by the driver object trees (source, sink) ---------------------------

namespace drvtree {

// Name shown in an object's identity; the parameter map loses it when the
// parameter text does not parse.
inline const char* identName(const IDD_SETUP_PARAM* setup) { return setup && setup->name ? setup->name : "(N/A)"; }

// The setup's name, "" when there is none (for identities "Class<name>").
inline const char* nameOf(const IDD_SETUP_PARAM* setup) { return setup && setup->name ? setup->name : ""; }

// The fault of a failed allocation: when object is null, raises
// "<what> allocation failed" ("Module allocation failed"). Answers object.
// Called around MEM_NEW, so the memory report names the caller's line:
//     return drvtree::allocated(tp, "Module", MEM_NEW(FooModule, "FooModule", this, setup));
template <typename T>
T* allocated(TracePrinter& tp, const char* what, T* object) {
    if (!object) tp.raiseFault("%s allocation failed", what);
    return object;
}

// The same for a caller without a frame: the frame is opened only when the
// allocation failed.
template <typename T>
T* allocated(IDD_ENV* env, const char* frame, const char* what, T* object) {
    if (!object) {
        TracePrinter tp(env, frame);
        tp.raiseFault("%s allocation failed", what);
    }
    return object;
}

// The driver that a createEntity makes: when it is null, raises "Driver
// allocation failed" in the frame "<className>~createEntity".
void raiseDriverAllocation(IDD_ENV* env, const char* className);
template <typename T>
T* allocatedDriver(IDD_ENV* env, const char* className, T* driver) {
    if (!driver) raiseDriverAllocation(env, className);
    return driver;
}

// ---- styles: one dispatch for every creator that picks a kind by style ----

// How a creator compares the setup's style with its table.
struct StyleRule {
    bool anyCase;      // any case ("lapro" takes "LaPro"), or exactly
    bool emptyIsNone;  // an empty style counts as none, or as an unknown style
    int noStyleRow;    // the row taken without a style; -1: fault "No style provided"
};
constexpr StyleRule kExactStyle{false, false, -1};     // compared with case; "" is unknown
constexpr StyleRule kAnyCaseStyle{true, true, -1};     // compared in any case; "" is none

// The index of the row in names that the setup's style names; -1 after
// raising "No style provided" or "Unknown style: %s".
int styleIndex(TracePrinter& tp, const IDD_SETUP_PARAM* setup, const char* const* names, size_t count,
               StyleRule rule);

// The row of a style table (any row type with a member `style`) that the
// setup's style names; null after the fault. A driver keeps one table:
//     const ServiceStyle kServiceStyles[] = {{"lapro", 0x80}, {"audio", 0x84}};
//     const ServiceStyle* s = drvtree::pickStyle(tp, setup, kServiceStyles, drvtree::kAnyCaseStyle);
template <typename Row, size_t N>
const Row* pickStyle(TracePrinter& tp, const IDD_SETUP_PARAM* setup, const Row (&rows)[N], StyleRule rule) {
    const char* names[N];
    for (size_t i = 0; i < N; i++) names[i] = rows[i].style;
    const int i = styleIndex(tp, setup, names, N, rule);
    return i < 0 ? nullptr : &rows[i];
}

// The check of a creator that takes one style: true when the setup's
// style is wanted (in any case, unless anyCase is false; an empty style
// counts as none); otherwise raises "No style provided" or
// "Unknown style: %s" and answers false.
bool checkStyle(TracePrinter& tp, const IDD_SETUP_PARAM* setup, const char* wanted, bool anyCase = true);

// A style row that makes one object of the kind Base for an owner: the
// row names the class's memory tag beside its maker.
//     {"IDN", "IDNReader", drvtree::makeStyled<IDNReader, SourceFeed, ReaderDriver>}
template <typename Base, typename Owner>
struct StyleMaker {
    const char* style;
    const char* tag;
    Base* (*make)(Owner* owner, IDD_SETUP_PARAM* setup, const char* tag);

    // Picks the row and makes its object; null after a style fault or
    // "<what> allocation failed".
    template <size_t N>
    static Base* create(TracePrinter& tp, const StyleMaker (&rows)[N], StyleRule rule, const char* what, Owner* owner,
                        IDD_SETUP_PARAM* setup) {
        const StyleMaker* row = pickStyle(tp, setup, rows, rule);
        return row ? allocated(tp, what, row->make(owner, setup, row->tag)) : nullptr;
    }
};

template <typename T, typename Base, typename Owner>
Base* makeStyled(Owner* owner, IDD_SETUP_PARAM* setup, const char* tag) {
    return MEM_NEW(T, tag, owner, setup);
}

// The retain steps on an object's retain word (components, sink and filter
// inputs): true when the word allowed the step; else "Wrong retain state" is
// raised in the frame and the word is left as it was.
bool retainStep(IDD_ENV* env, const char* frame, bool allowed);
inline bool retained(IDD_ENV* env, const char* frame, RetainWord& retain) {
    return retainStep(env, frame, retain.retain());
}
inline bool abandoned(IDD_ENV* env, const char* frame, RetainWord& retain) {
    return retainStep(env, frame, retain.abandon());
}

// The check at fini: an object still retained (or with carried bits) is
// named in "%s: Wrong retain count %08X"; it is finished anyway.
void checkRetainAtFini(TracePrinter& tp, const LogIdent& ident, const RetainWord& retain);

// The "++" line of an object without settings, in its own frame.
void logCreated(IDD_ENV* env, const char* frame, const LogIdent& ident, const void* self);

inline void logFinished(TracePrinter& tp, const LogIdent& ident, const void* self) {
    tp.logDebug("-- %s this=%p", ident.get(), self);
}

// The fini of every object with a retain word (components, sink and filter
// inputs), in its frame: the retain check, then its own steps (its children
// finished, the unlink from its parent), then the "--" line.
template <typename Steps>
void finiSteps(IDD_ENV* env, const char* frame, const LogIdent& ident, const RetainWord& retain, const void* self,
               Steps steps) {
    TracePrinter tp(env, frame);
    checkRetainAtFini(tp, ident, retain);
    steps();
    logFinished(tp, ident, self);
}

// The last steps of every creation: init and deploy; on failure the object
// is finished and freed and the answer is null.
template <typename T>
T* completeCreation(IDD_ENV* env, T* object) {
    if (object->init(env) < 0 || object->deploy(env) < 0) {
        object->fini(env);
        MEM_DELETE(object);
        return nullptr;
    }
    return object;
}

// The detach and abandon rows of the driver tables.
template <typename T, typename Handle>
void detachRow(IDD_ENV* env, Handle handle) {
    if (handle) T::fromHandle(handle)->detach(env);
}

template <typename T, typename Handle>
void abandonRow(IDD_ENV* env, Handle handle) {
    if (!handle) return;
    T* component = T::fromHandle(handle);
    if (component->abandon(env)) MEM_DELETE(component);
}

}  // namespace drvtree
