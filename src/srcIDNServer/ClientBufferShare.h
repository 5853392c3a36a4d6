// The buffers that one client connection of a feed holds downstream (queued
// for their due time in sinks, or in filters on the way), counted apart so
// that no connection can take the buffers that all of them share.
//
// A share is a taxi source of its own that chains to the feed's: a buffer
// moved onto it stays counted on the feed as well, and its copies (a patch
// fan-out) are counted on both. The connection holds one count of its own
// while it lives; the share frees itself when the connection has gone and
// the last of its buffers comes back, on whichever thread frees that one.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/TaxiSource.h"

class ClientBufferShare {
public:
    // A share counting into feed and heldTotal (the buffers all shares of the
    // feed hold); null when memory runs out.
    static ClientBufferShare* create(TaxiSource* feed, std::atomic<uint32_t>* heldTotal);
    // The connection's end: the share lives on until its buffers are back.
    void release(IDD_ENV* env);

    // Buffers held now.
    uint32_t held() const { return __atomic_load_n(&iface_.bufferCount, __ATOMIC_ACQUIRE) - 1; }
    // Moves a buffer counted on the feed (and on no share) onto this share.
    void take(IDD_TAXI_BUFFER* buffer);

private:
    ClientBufferShare(TaxiSource* feed, std::atomic<uint32_t>* heldTotal);
    static int incCount(IDD_TAXI_SOURCE* source, IDD_ENV* env);
    static uint32_t decCount(IDD_TAXI_SOURCE* source, IDD_ENV* env);
    // Drops one count; frees the share when it was the last.
    uint32_t drop();

    IDD_TAXI_SOURCE iface_;  // first member: the table's functions cast back
    TaxiSource* feed_;
    std::atomic<uint32_t>* heldTotal_;
};

// Whether a connection that holds held buffers may take one more, when
// connections share the feed's budget and heldTotal are held by all of
// them: each may always fill its equal part; beyond it, only while the
// feed as a whole holds less than the budget. So a connection alone may use
// the whole budget, and one that floods leaves every other its part.
inline bool shareAdmits(uint32_t held, uint32_t heldTotal, uint32_t budget, uint32_t connections) {
    uint32_t part = budget / (connections ? connections : 1);
    return held < part || (heldTotal < budget && held < budget);
}
