// The child lists of the driver trees (source, filter and sink frameworks):
// each parent keeps its children in one TreeList, guarded by its driver's
// graph lock.
//
// Who reads and who writes: linkAtHead, linkAtTail and unlink take the lock
// exclusively; listed, finishAll and finishLeft take it shared to read the
// head (never while a child's fini runs); first, empty and the walks of the
// caller run under it (shared is enough). checkFreed runs in the owner's
// destructor, when no other thread can reach the list.
#pragma once

#include "platform/console.h"
#include "platform/memsan.h"
#include "shared/DDNode.h"
#include "shared/DriverTree.h"
#include "shared/RWLock.h"
#include "shared/iddDriver.h"

template <typename T, typename Tag>
class TreeList : public DDList<T, Tag> {
    using Base = DDList<T, Tag>;

public:
    // Whether the list has members.
    bool listed(RWLock& lock) const {
        RWLockShared hold(lock);
        return !Base::empty();
    }

    void linkAtHead(RWLock& lock, T* child) {
        RWLockExclusive hold(lock);
        Base::linkAtHead(child);
    }

    void linkAtTail(RWLock& lock, T* child) {
        RWLockExclusive hold(lock);
        Base::linkAtTail(child);
    }

    static void unlink(RWLock& lock, T* child) {
        RWLockExclusive hold(lock);
        Base::unlink(child);
    }

    // Finishes and frees the children still listed: each child's fini
    // unlinks it, so the head moves on. No lock is held while a child's fini
    // runs.
    void finishAll(IDD_ENV* env, RWLock& lock) {
        for (;;) {
            T* child;
            {
                RWLockShared hold(lock);
                child = Base::first();
            }
            if (!child) break;
            child->fini(env);
            MEM_DELETE(child);
        }
    }

    // The fini of a parent that should have no children left: when some are,
    // logs the error text (in the caller's frame) and finishes them.
    void finishLeft(IDD_ENV* env, RWLock& lock, TracePrinter& tp, const char* error) {
        if (!listed(lock)) return;
        tp.logError("%s", error);
        finishAll(env, lock);
    }

    // The destructor's check: logs "<owner>|dtor: Unfreed <what> list <head>"
    // while children are left.
    void checkFreed(const char* owner, const char* what) const {
        if (Base::empty()) return;
        DDNode<Tag>* head = Base::first();
        logError("%s|dtor: Unfreed %s list %p", owner, what, static_cast<void*>(head));
    }
};

namespace drvtree {

// The steps of every creation after the factory: link the child into its
// parent (through the parent's linkin operation), init, deploy; on failure
// the child is finished and freed. Null (also for a null child) on failure.
template <typename Parent, typename T>
T* createdChild(IDD_ENV* env, Parent* parent, void (Parent::*linkin)(IDD_ENV*, T*), T* child) {
    if (!child) return nullptr;
    (parent->*linkin)(env, child);
    return completeCreation(env, child);
}

// The same for an input requested from a service: on failure the input is
// dismissed rather than only finished, so that whatever it brought into
// being for itself goes with it (a service abandoned meanwhile included).
template <typename Parent, typename T>
T* requestedChild(IDD_ENV* env, Parent* parent, void (Parent::*linkin)(IDD_ENV*, T*), T* child) {
    if (!child) return nullptr;
    (parent->*linkin)(env, child);
    if (child->init(env) < 0 || child->deploy(env) < 0) {
        child->dismissNode(env);
        MEM_DELETE(child);
        return nullptr;
    }
    return child;
}

// The cleanup a child sets off when it goes: when the parent answers true
// (nothing depends on it any more), the parent is destroyed and freed.
template <typename T>
void cleanupParent(IDD_ENV* env, T* parent) {
    if (parent->orphanCleanup(env)) MEM_DELETE(parent);
}

// A child made for a parent that was looked up (or created) for it: when
// the factory failed (null), the parent's cleanup runs, so that a parent
// made only for this child goes again. Answers the child.
template <typename T, typename Parent>
T* madeFor(IDD_ENV* env, Parent* parent, T* child) {
    if (!child) cleanupParent(env, parent);
    return child;
}

}  // namespace drvtree
