#include "Tessara/TaxiPool.h"

#include <cstring>

#include "platform/console.h"
#include "platform/memsan.h"

namespace {

const uint64_t kAddrMask = (1ull << 48) - 1;
const uint64_t kGenUnit = 1ull << 48;

// The 8-byte block header: capacity while the block is out, link while free.
// Atomic because a popping thread may read the link of a block that another
// thread has just taken and is stamping with its capacity.
std::atomic<uint64_t>* headerOf(void* block) { return static_cast<std::atomic<uint64_t>*>(block); }

void* blockOf(const IDD_TAXI_BUFFER* b) {
    return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(b) - TaxiPool::kBlockHeader);
}

// Clears a buffer record with straight-line word stores, which the compiler
// keeps inline (and may pair into vector stores): the string instruction or
// library call of a memset of this size costs more than the rest of an
// allocation.
inline void clearRecord(IDD_TAXI_BUFFER* b) {
    static_assert(sizeof(IDD_TAXI_BUFFER) == 23 * sizeof(uint64_t), "record is 23 words");
    uint64_t* w = reinterpret_cast<uint64_t*>(b);
#define TSR_Z4(i) w[i] = 0, w[i + 1] = 0, w[i + 2] = 0, w[i + 3] = 0
    TSR_Z4(0), TSR_Z4(4), TSR_Z4(8), TSR_Z4(12), TSR_Z4(16);
    w[20] = 0, w[21] = 0, w[22] = 0;
#undef TSR_Z4
}

// Class of a block of at least this capacity: 1024 << class, or -1 above 64 KiB.
int classForBlock(uint32_t capacity) {
    if (capacity <= 1024) return 0;
    int cls = 32 - __builtin_clz(capacity - 1) - 10;  // ceil(log2(capacity)) - 10
    return cls < (int)TaxiPool::kClasses ? cls : -1;
}

}  // namespace

TaxiPool::TaxiPool() {
    for (auto& h : heads_) h.store(0, std::memory_order_relaxed);
}

TaxiPool::~TaxiPool() {}

uint32_t TaxiPool::blockCapacity(const IDD_TAXI_BUFFER* buffer) {
    return (uint32_t)headerOf(blockOf(buffer))->load(std::memory_order_relaxed);
}

void* TaxiPool::popBlock(int cls) {
    std::atomic<uint64_t>& head = heads_[cls];
    uint64_t old = head.load(std::memory_order_acquire);
    while (old & kAddrMask) {
        void* top = reinterpret_cast<void*>(old & kAddrMask);
        uint64_t next = headerOf(top)->load(std::memory_order_relaxed);
        uint64_t desired = ((old & ~kAddrMask) + kGenUnit) | (next & kAddrMask);
        if (head.compare_exchange_weak(old, desired, std::memory_order_acquire, std::memory_order_acquire))
            return top;
    }
    return nullptr;
}

void TaxiPool::pushChain(int cls, void* first, void* last) {
    std::atomic<uint64_t>& head = heads_[cls];
    uint64_t addr = reinterpret_cast<uintptr_t>(first);
    uint64_t old = head.load(std::memory_order_relaxed);
    for (;;) {
        headerOf(last)->store(old & kAddrMask, std::memory_order_relaxed);
        uint64_t desired = ((old & ~kAddrMask) + kGenUnit) | addr;
        if (head.compare_exchange_weak(old, desired, std::memory_order_release, std::memory_order_relaxed)) return;
    }
}

IDD_TAXI_BUFFER* TaxiPool::allocBuffer(unsigned size, TaxiCache* cache) {
    if (size > kMaxMessage) return nullptr;
    int cls = classForBlock(size + kOverhead);
    uint32_t capacity = 1024u << cls;
    void* block = nullptr;
    if (cache) {
        cache->allocates[cls] = 1;
        if (cache->count[cls]) block = cache->blocks[cls][--cache->count[cls]];
    }
    if (!block) block = popBlock(cls);
    if (!block) {
        block = MEM_MALLOC(capacity, "TAXI_BUFFER");
        if (!block) return nullptr;
    }
    headerOf(block)->store(capacity, std::memory_order_relaxed);
    IDD_TAXI_BUFFER* b = reinterpret_cast<IDD_TAXI_BUFFER*>(static_cast<uint8_t*>(block) + kBlockHeader);
    clearRecord(b);
    b->recordSize = sizeof *b;
    b->length = (uint16_t)size;
    b->data = reinterpret_cast<uint8_t*>(b + 1) + TAXI_TRANSPORT_ROOM;
    return b;
}

void TaxiPool::freeBuffer(IDD_TAXI_BUFFER* buffer, TaxiCache* cache) {
    if (!buffer) return;
    if (buffer->routingHandle)
        logError("TaxiPool|freeBuffer: Buffer %p has routing handle %p", (void*)buffer, buffer->routingHandle);
    void* block = blockOf(buffer);
    int cls = classForBlock(blockCapacity(buffer));
    if (cls < 0 || (reinterpret_cast<uintptr_t>(block) & ~kAddrMask)) {
        MEM_FREE(block);
        return;
    }
    if (!cache || !cache->allocates[cls]) {
        pushChain(cls, block, block);
        return;
    }
    uint32_t& n = cache->count[cls];
    if (n == TaxiCache::kDepth) {
        // Hand the older half back to the list in one go.
        const unsigned half = TaxiCache::kDepth / 2;
        void** slots = cache->blocks[cls];
        for (unsigned i = 0; i + 1 < half; i++)
            headerOf(slots[i])->store(reinterpret_cast<uintptr_t>(slots[i + 1]), std::memory_order_relaxed);
        pushChain(cls, slots[0], slots[half - 1]);
        for (unsigned i = half; i < TaxiCache::kDepth; i++) slots[i - half] = slots[i];
        n -= half;
    }
    cache->blocks[cls][n++] = block;
}

void TaxiPool::flushCache(TaxiCache* cache) {
    if (!cache) return;
    for (unsigned cls = 0; cls < kClasses; cls++) {
        for (uint32_t i = 0; i < cache->count[cls]; i++) {
            void* block = cache->blocks[cls][i];
            pushChain((int)cls, block, block);
        }
        cache->count[cls] = 0;
    }
}

void TaxiPool::fini() {
    for (auto& head : heads_) {
        uint64_t old = head.exchange(0, std::memory_order_acquire);
        void* block = reinterpret_cast<void*>(old & kAddrMask);
        while (block) {
            void* next = reinterpret_cast<void*>(headerOf(block)->load(std::memory_order_relaxed) & kAddrMask);
            MEM_FREE(block);
            block = next;
        }
    }
}
