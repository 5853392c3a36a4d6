// Remote calls to graph objects and host receivers, and the dispatch that
// merges the pickup heaps of all threads in time order for the host.
#include "Tessara/BasicManager.h"
#include "Tessara/BasicManagerEnv.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/wraptime.h"
#include "platform/memsan.h"
#include "platform/threads.h"

// ---- remote calls and notifications ----------------------------------------------------------

int BasicManager::remoteCallFrom(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json,
                                 int length, IDD_REPLY_FUNC reply, void* context) {
    if (receiver == 0) return -1;
    if (receiver & 0x8000u) {
        // A library thread posts into its own heap, without a lock; the
        // dispatcher's time-order merge interleaves it with the others as
        // if it had gone into the manager's. Host calls use the manager's.
        PickupHeap* heap = env != envPtr_ && env->pickupHeap ? env->pickupHeap : env_.pickupHeap;
        heap->writeEvent(getClockUS(env), (uint32_t)receiver << 16 | sender, json, length);
        return 1;
    }
    env_resetFault(env, false);
    int rc = proxyTray_.remoteCall(env, receiver, json, length, reply, context);
    int code = env->faultCode;
    if (code >= 0 && rc < 0) code = env->faultCode = rc;
    return code >= 0 ? rc : code;
}

int BasicManager::remoteCall(TSRErr* err, unsigned short rla, const char* json, TSRReplyFunc reply,
                             void* context) {
    TracePrinter tp(envPtr_, "BasicManager~remoteCall");
    if (ensureReady(err) < 0) return err ? err->faultCode : -1;
    env_resetFault(envPtr_, false);
    int rc;
    if (rla == 0)
        rc = tp.raiseFault("Invalid receiver RLA %u", rla);
    else if (!json)
        rc = tp.raiseFault("No JSON text given");
    else
        rc = remoteCallFrom(envPtr_, rla, 0, json, -1, reply, context);
    int fault = passFault(err);
    return fault < 0 ? fault : rc;
}

int BasicManager::remotePost(TSRErr* err, unsigned short rla, const char* json) {
    return remoteCall(err, rla, json, nullptr, nullptr);
}

bool BasicManager::unlinkHeap(PickupHeap* prev, PickupHeap* h, PickupHeap* next) {
    if (!prev) {
        PickupHeap* expected = h;
        // New heaps may have been pushed meanwhile: then the walk restarts.
        if (!heapList_.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) return false;
    } else {
        prev->next.store(next, std::memory_order_release);
    }
    MEM_DELETE(h);
    return true;
}

void BasicManager::sweepEndedHeaps() {
    int32_t idle = 0;
    if (!heapReader_.compare_exchange_strong(idle, 1, std::memory_order_acquire)) return;  // the dispatcher does it
    PickupHeap* prev = nullptr;
    PickupHeap* h = heapList_.load(std::memory_order_acquire);
    while (h) {
        PickupHeap* next = h->next.load(std::memory_order_acquire);
        uint32_t t = 0;
        if (h != env_.pickupHeap && h->hasPrecedingEntry(t) < 0) {
            if (!unlinkHeap(prev, h, next)) {
                prev = nullptr;
                h = heapList_.load(std::memory_order_acquire);
                continue;
            }
        } else {
            prev = h;
        }
        h = next;
    }
    heapReader_.store(0, std::memory_order_release);
}

bool BasicManager::runDispatch(TSRDispatchFunc callback, void* context) {
    int32_t idle = 0;
    while (!heapReader_.compare_exchange_weak(idle, 1, std::memory_order_acquire)) {
        idle = 0;
        threadYield();
    }
    bool delivered = false;
    // The clock is read again only when nothing is older than the last
    // reading: entries written meanwhile are stamped at or after it, so the
    // order of delivery is the same as with a fresh reading per entry.
    uint32_t now = getClockUS(envPtr_);
    bool fresh = true;
    for (;;) {
        // The heap with the earliest entry before now (the first in list
        // order on equal stamps), and the earliest entry of all the others.
        PickupHeap* chosen = nullptr;
        uint32_t best = now;
        uint32_t others = now;
        PickupHeap* prev = nullptr;
        PickupHeap* h = heapList_.load(std::memory_order_acquire);
        while (h) {
            PickupHeap* next = h->next.load(std::memory_order_acquire);
            uint32_t t;
            int r = h->headTime(t);
            if (r < 0 && h != env_.pickupHeap) {
                if (!unlinkHeap(prev, h, next)) {
                    prev = nullptr;
                    chosen = nullptr;
                    best = others = now;
                    h = heapList_.load(std::memory_order_acquire);
                    continue;
                }
                h = next;
                continue;
            }
            if (r > 0 && timeAfter(best, t)) {
                if (chosen && timeAfter(others, best)) others = best;
                chosen = h;
                best = t;
            } else if (r > 0 && timeAfter(others, t)) {
                others = t;
            }
            prev = h;
            h = next;
        }
        if (!chosen) {
            if (fresh) break;
            now = getClockUS(envPtr_);
            fresh = true;
            continue;
        }
        // Its entries go out in a row while they precede every other heap's:
        // the walk would choose it each time.
        uint32_t limit;
        do {
            chosen->dispatchPeeked(callback, context);
            limit = others;  // hasPrecedingEntry lowers it to what it finds
        } while (chosen->hasPrecedingEntry(limit) > 0);
        delivered = true;
        fresh = false;
    }
    heapReader_.store(0, std::memory_order_release);
    return delivered;
}
