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

int classForBlock(uint32_t capacity) {
    for (unsigned c = 0; c < TaxiPool::kClasses; c++)
        if (capacity <= (1024u << c)) return (int)c;
    return -1;
}

}  // namespace

TaxiPool::TaxiPool() {
    for (auto& h : heads_) h.store(0, std::memory_order_relaxed);
}

TaxiPool::~TaxiPool() {}

uint32_t TaxiPool::blockCapacity(const IDD_TAXI_BUFFER* buffer) {
    return (uint32_t)headerOf(blockOf(buffer))->load(std::memory_order_relaxed);
}

IDD_TAXI_BUFFER* TaxiPool::allocBuffer(unsigned size) {
    if (size > kMaxMessage) return nullptr;
    int cls = classForBlock(size + kOverhead);
    uint32_t capacity = 1024u << cls;
    std::atomic<uint64_t>& head = heads_[cls];
    void* block = nullptr;
    uint64_t old = head.load(std::memory_order_acquire);
    while (old & kAddrMask) {
        void* top = reinterpret_cast<void*>(old & kAddrMask);
        uint64_t next = headerOf(top)->load(std::memory_order_relaxed);
        uint64_t desired = ((old & ~kAddrMask) + kGenUnit) | (next & kAddrMask);
        if (head.compare_exchange_weak(old, desired, std::memory_order_acquire, std::memory_order_acquire)) {
            block = top;
            break;
        }
    }
    if (!block) {
        block = MEM_MALLOC(capacity, "TAXI_BUFFER");
        if (!block) return nullptr;
    }
    headerOf(block)->store(capacity, std::memory_order_relaxed);
    IDD_TAXI_BUFFER* b = reinterpret_cast<IDD_TAXI_BUFFER*>(static_cast<uint8_t*>(block) + kBlockHeader);
    memset(static_cast<void*>(b), 0, sizeof *b);
    b->recordSize = sizeof *b;
    b->length = (uint16_t)size;
    b->data = reinterpret_cast<uint8_t*>(b + 1) + TAXI_TRANSPORT_ROOM;
    return b;
}

void TaxiPool::freeBuffer(IDD_TAXI_BUFFER* buffer) {
    if (!buffer) return;
    if (buffer->routingHandle)
        logError("TaxiPool|freeBuffer: Buffer %p has routing handle %p", (void*)buffer, buffer->routingHandle);
    void* block = blockOf(buffer);
    int cls = classForBlock(blockCapacity(buffer));
    uint64_t addr = reinterpret_cast<uintptr_t>(block);
    if (cls < 0 || (addr & ~kAddrMask)) {
        MEM_FREE(block);
        return;
    }
    std::atomic<uint64_t>& head = heads_[cls];
    uint64_t old = head.load(std::memory_order_relaxed);
    for (;;) {
        headerOf(block)->store(old & kAddrMask, std::memory_order_relaxed);
        uint64_t desired = ((old & ~kAddrMask) + kGenUnit) | addr;
        if (head.compare_exchange_weak(old, desired, std::memory_order_release, std::memory_order_relaxed)) return;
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
