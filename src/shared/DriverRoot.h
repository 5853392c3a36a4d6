// What the driver object at the root of every tree (SourceDriver,
// FilterDriver, SinkDriver) holds and does alike: its identity, the entity's
// settings, the graph lock over all lists of its tree, and the steps of its
// init, deploy and fini.
#pragma once

#include "platform/trace.h"
#include "shared/DriverTree.h"
#include "shared/ParameterMap.h"
#include "shared/RWLock.h"
#include "shared/TreeList.h"
#include "shared/iddDriver.h"

class DriverRoot : public TreeObject {
public:
    void requestGraphShared() { graphLock_.requestShared(); }
    void releaseGraphShared() { graphLock_.releaseShared(); }
    void requestGraphExclusive() { graphLock_.requestExclusive(); }
    void releaseGraphExclusive() { graphLock_.releaseExclusive(); }
    RWLock& graphLock() { return graphLock_; }

protected:
    DriverRoot(const char* className, IDD_SETUP_PARAM* setup) : TreeObject(className, setup) {}
    ~DriverRoot() = default;

    // The steps of the driver's own deploy and fini (init is initObject), in
    // their frames; self is the driver's address for the log lines.
    int deployRoot(IDD_ENV* env, const char* frame);  // setup check
    // Finishes every child still listed, then logs "--".
    template <typename T, typename Tag>
    void finiRoot(IDD_ENV* env, const char* frame, const void* self, TreeList<T, Tag>& children) {
        TracePrinter tp(env, frame);
        children.finishAll(env, graphLock_);
        drvtree::logFinished(tp, logIdent_, self);
    }

private:
    RWLock graphLock_;
};

namespace drvtree {

// The entity rows of every driver table. deployEntity completes a driver
// built by a concrete createEntity: init, then deploy; on failure fini,
// destructor and free. Answers the handle, or null (also for a null driver).
template <typename D>
auto deployEntity(IDD_ENV* env, D* driver) -> decltype(driver->handle()) {
    if (!driver) return nullptr;
    driver = completeCreation(env, driver);
    return driver ? driver->handle() : nullptr;
}

// The driver's fini, destructor, free; nothing for a null handle.
template <typename D, typename Handle>
void destroyEntity(IDD_ENV* env, Handle entity) {
    if (!entity) return;
    D* driver = D::fromHandle(entity);
    driver->fini(env);
    MEM_DELETE(driver);
}

// What a create row answers for the object made: its handle or its
// interface object; null stays null.
template <typename T>
auto handleOf(T* object) -> decltype(object->handle()) {
    return object ? object->handle() : nullptr;
}

template <typename T>
auto ifaceOf(T* object) -> decltype(object->iface()) {
    return object ? object->iface() : nullptr;
}

}  // namespace drvtree
