// What the object trees of the source, filter and sink drivers share: the
// component base of every feed, trunk, jack, module and service (identity,
// settings, the manager's hold), and the steps of creating, finishing,
// detaching and abandoning the objects of a tree.
#pragma once

#include "platform/memsan.h"
#include "platform/trace.h"
#include "shared/DDNode.h"
#include "shared/ParameterMap.h"
#include "shared/RWLock.h"
#include "shared/RetainWord.h"
#include "shared/iddDriver.h"

// ---- what the components of the driver trees share -----------------------------------------

// Identity, settings and the manager's hold; follows the list node in every
// feed, trunk and jack (SourceDriver.h), and in every sink module and
// service (SinkDriver.h).
class DriverComponent {
public:
    const LogIdent& logIdent() const { return logIdent_; }
    ParameterMap& parameterMap() { return map_; }
    uint32_t retainWord() const { return retain_.value(); }
    // Uses taken by the streams that route to this component (any thread).
    bool takeUse() { return retain_.takeUse(); }
    void giveUse() { retain_.giveUse(); }

protected:
    // The identity reads "<className><name>".
    DriverComponent(const char* className, IDD_SETUP_PARAM* setup);
    DriverComponent(const DriverComponent&) = delete;
    DriverComponent& operator=(const DriverComponent&) = delete;
    ~DriverComponent() = default;

    // The steps that all components share, in their own frames;
    // self is the component's address for the log lines.
    int initComponent(IDD_ENV* env, const char* frame, const void* self);  // "++", consistency
    int deployComponent(IDD_ENV* env, const char* frame);                 // setup check, retain
    void detachComponent(IDD_ENV* env, const char* frame);                // "Wrong retain state"
    bool abandonComponent(IDD_ENV* env, const char* frame);               // "Wrong retain state"
    void checkRetainAtFini(TracePrinter& tp);

    LogIdent logIdent_;
    ParameterMap map_;
    RetainWord retain_;
};

// ---- steps shared by the driver object trees (source, sink) ---------------------------

namespace drvtree {

// Name shown in an object's identity; the parameter map loses it when the
// parameter text does not parse.
inline const char* identName(const IDD_SETUP_PARAM* setup) { return setup && setup->name ? setup->name : "(N/A)"; }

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

// init of every object with settings: the "++" line, then the map's consistency.
int initObject(IDD_ENV* env, const char* frame, const LogIdent& ident, const void* self, ParameterMap& map);

// The setup's name, "" when there is none (for identities "Class<name>").
inline const char* nameOf(const IDD_SETUP_PARAM* setup) { return setup && setup->name ? setup->name : ""; }

inline void logFinished(TracePrinter& tp, const LogIdent& ident, const void* self) {
    tp.logDebug("-- %s this=%p", ident.get(), self);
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

// Finishes and frees the children that are still linked: each child's fini
// unlinks it, so the list head moves on.
template <typename T, typename First>
void finishChildren(IDD_ENV* env, RWLock& lock, First first) {
    for (;;) {
        T* child;
        {
            RWLockShared hold(lock);
            child = first();
        }
        if (!child) break;
        child->fini(env);
        MEM_DELETE(child);
    }
}

// A parent is in use while it has children or the manager has not abandoned it.
template <typename Tag>
bool parentInUse(RWLock& lock, DDNode<Tag>* const& children, const RetainWord& retain) {
    {
        RWLockShared hold(lock);
        if (children) return true;
    }
    return !retain.isFree();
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
