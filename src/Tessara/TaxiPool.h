// Pool of taxi buffers in seven size classes (1 KiB to 64 KiB blocks). Each
// class is a lock-free stack of free blocks; any thread may allocate and
// free concurrently. Blocks go back to the heap only in fini().
//
// ABA: a head word holds the block address in its low 48 bits and a
// generation count in its high 16 bits; every successful push or pop bumps
// the generation, so a stale head fails its compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/iddTypes.h"

class TaxiPool {
public:
    static constexpr unsigned kClasses = 7;
    static constexpr unsigned kBlockHeader = 8;
    static constexpr unsigned kOverhead = kBlockHeader + sizeof(IDD_TAXI_BUFFER) + TAXI_TRANSPORT_ROOM;  // 232
    static constexpr unsigned kMaxMessage = 0xFF00;  // largest message the pool serves

    TaxiPool();
    virtual ~TaxiPool();
    int init() { return 0; }
    void fini();
    IDD_TAXI_BUFFER* allocBuffer(unsigned size);  // null above 65280 bytes or without memory
    void freeBuffer(IDD_TAXI_BUFFER* buffer);

    // Capacity of the block that carries buffer.
    static uint32_t blockCapacity(const IDD_TAXI_BUFFER* buffer);

private:
    std::atomic<uint64_t> heads_[kClasses];
};
static_assert(TaxiPool::kOverhead == 232, "block overhead");
