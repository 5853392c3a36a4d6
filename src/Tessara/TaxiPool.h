// Pool of taxi buffers in seven size classes (1 KiB to 64 KiB blocks). Each
// class is a lock-free stack of free blocks; any thread may allocate and
// free concurrently. Blocks go back to the heap only in fini().
//
// In front of the lists, each environment (one per thread) keeps a small
// cache of free blocks per class, so a thread that allocates and frees
// touches no shared word at all; a full cache hands half of its blocks back
// to the list in one compare-and-swap. A thread that only frees blocks of a
// class (a sink thread fed by a receive thread) keeps none of them: they go
// straight back to the list, where the allocating thread finds them. A cache is used only by the thread of
// its environment and goes back to the lists when that environment ends.
//
// ABA: a head word holds the block address in its low 48 bits and a
// generation count in its high 16 bits; every successful push or pop bumps
// the generation, so a stale head fails its compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/iddTypes.h"

struct TaxiCache {
    static constexpr unsigned kDepth = 8;
    uint32_t count[7];
    uint8_t allocates[7];  // this thread has allocated blocks of the class
    void* blocks[7][kDepth];
};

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
    // null above 65280 bytes or without memory. cache: the calling thread's, or null.
    IDD_TAXI_BUFFER* allocBuffer(unsigned size, TaxiCache* cache = nullptr);
    void freeBuffer(IDD_TAXI_BUFFER* buffer, TaxiCache* cache = nullptr);
    // Returns every cached block to the lists.
    void flushCache(TaxiCache* cache);

    // Capacity of the block that carries buffer.
    static uint32_t blockCapacity(const IDD_TAXI_BUFFER* buffer);

private:
    void* popBlock(int cls);
    // Pushes the chain first..last (already linked through their headers).
    void pushChain(int cls, void* first, void* last);

    std::atomic<uint64_t> heads_[kClasses];
};
static_assert(TaxiPool::kOverhead == 232, "block overhead");
