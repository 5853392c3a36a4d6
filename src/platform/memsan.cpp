#include "platform/memsan.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/threads.h"

namespace {

const uint64_t kSignature = 0x4E41534D454D5354ull;  // "TSMEMSAN"

// Sits directly before the caller's memory. 64 bytes keep the caller's
// memory 16-byte aligned.
struct BlockHeader {
    uint64_t signature;
    BlockHeader* next;
    // Address of the pointer that leads to this block, either the list head or the previous
    // block's next. Unlinking therefore needs no special case for the first block.
    BlockHeader** backLink;
    const char* tag;
    const char* file;
    uint64_t line;
    uint64_t size;
    uint64_t pad;
};
static_assert(sizeof(BlockHeader) == 64, "header keeps 16-byte alignment");

struct Accounting {
    BlockHeader* head;
    uint64_t blockCount;
    uint64_t bytesInUse;
    uint64_t peakBytes;
    uint64_t heapCalls;
    std::atomic<uint32_t> lock;
};
// Static storage starts out as zeros, which means an empty list and a free lock.
Accounting g_acc;

// A spin lock that yields between attempts. It is not recursive: a thread that takes it twice
// waits for itself forever.
void lockList() {
    uint32_t expected = 0;
    while (!g_acc.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed exchange writes the value it found into expected. Left at 1, the next attempt
        // would exchange 1 for 1 and appear to take a lock another thread holds.
        expected = 0;
        threadYield();
    }
}
void unlockList() { g_acc.lock.store(0, std::memory_order_release); }

// Caller holds the lock.
void linkBlock(BlockHeader* h) {
    // The old first block must point back at the new block's next field, no longer at the head.
    // h->size has to be set already, since the totals are built from it.
    h->next = g_acc.head;
    h->backLink = &g_acc.head;
    if (h->next) h->next->backLink = &h->next;
    g_acc.head = h;
    g_acc.blockCount++;
    g_acc.bytesInUse += h->size;
    g_acc.heapCalls++;
    if (g_acc.bytesInUse > g_acc.peakBytes) g_acc.peakBytes = g_acc.bytesInUse;
}

// Caller holds the lock.
void unlinkBlock(BlockHeader* h) {
    *h->backLink = h->next;
    if (h->next) h->next->backLink = h->backLink;
    g_acc.blockCount--;
    // Takes off the size recorded at linking, so that field must not change while the block is
    // linked.
    g_acc.bytesInUse -= h->size;
}

// Turns raw heap memory into an accounted block. For a request of 100 bytes raw holds 164, and the
// caller gets raw + 64. tag and file are kept as pointers, so their text must outlive the block;
// string literals do.
void* finishBlock(void* raw, size_t size, const char* file, unsigned line, const char* tag) {
    BlockHeader* h = static_cast<BlockHeader*>(raw);
    h->signature = kSignature;
    h->tag = tag;
    h->file = file;
    h->line = line;
    h->size = size;
    h->pad = 0;
    lockList();
    linkBlock(h);
    unlockList();
    return h + 1;
}

BlockHeader* headerOf(void* pointer) { return static_cast<BlockHeader*>(pointer) - 1; }

// Tells accounted blocks from foreign ones. For a foreign pointer this reads
// memory in front of someone else's block, which is the point of the check:
// keep the address checker out of this one read.
__attribute__((no_sanitize("address"))) bool isAccounted(void* pointer) {
    return headerOf(pointer)->signature == kSignature;
}

}  // namespace

void* mem_malloc(size_t size, const char* file, unsigned line, const char* tag) {
    if (size == 0) {
        logError("%s:%u: mem_error: Tried to allocate 0 bytes", file, line);
        return nullptr;
    }
    // Without this test the sum below could wrap to a small number, and the caller would get a
    // block far shorter than requested.
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = malloc(size + sizeof(BlockHeader));
    if (!raw) return nullptr;
    return finishBlock(raw, size, file, line, tag);
}

void* mem_calloc(size_t count, size_t size, const char* file, unsigned line, const char* tag) {
    if (count == 0 || size == 0) {
        logError("%s:%u: mem_error: Tried to allocate 0 bytes", file, line);
        return nullptr;
    }
    // Dividing avoids the overflow that count * size could have, and size is known not to be 0
    // here. With a 64-bit size_t, count and size of 2^32 give a limit of 2^32 - 1, so the request
    // is refused.
    if (count > (SIZE_MAX - sizeof(BlockHeader)) / size) return nullptr;
    size_t total = count * size;
    void* raw = calloc(1, total + sizeof(BlockHeader));
    if (!raw) return nullptr;
    return finishBlock(raw, total, file, line, tag);
}

void* mem_realloc(void* pointer, size_t size, const char* file, unsigned line, const char* tag) {
    if (!pointer) return mem_malloc(size, file, line, tag);
    BlockHeader* h = headerOf(pointer);
    if (!isAccounted(pointer)) {
        // Not ours: report, and leave the caller's memory as it is.
        logError("%s:%u: mem_error: Tried to free non-memsan memory", file, line);
        return nullptr;
    }
    if (size == 0) {
        logError("%s:%u: mem_error: Tried to allocate 0 bytes", file, line);
        return nullptr;
    }
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    // The block leaves the list before realloc, which may move it: the neighbours' links would
    // otherwise lead other threads into released memory.
    lockList();
    unlinkBlock(h);
    unlockList();
    void* raw = realloc(h, size + sizeof(BlockHeader));
    if (!raw) {
        // The old block is still valid: keep it accounted.
        lockList();
        linkBlock(h);
        unlockList();
        return nullptr;
    }
    // The block is linked anew at the head and now carries the file, line and tag of this call.
    return finishBlock(raw, size, file, line, tag);
}

void mem_free(void* pointer, const char* file, unsigned line) {
    if (!pointer) {
        logError("%s:%u: mem_error: Tried to free NULL pointer", file, line);
        return;
    }
    BlockHeader* h = headerOf(pointer);
    if (!isAccounted(pointer)) {
        logError("%s:%u: mem_error: Tried to free non-memsan memory", file, line);
        free(pointer);
        return;
    }
    lockList();
    unlinkBlock(h);
    unlockList();
    // Cleared while the block is still ours, so that the memory goes back to the heap without a
    // valid signature.
    h->signature = 0;
    free(h);
}

// Resets just the lock and leaves list and totals alone, so it must not run while another thread
// is inside the accounting.
void ms_init(const char*) { g_acc.lock.store(0, std::memory_order_relaxed); }

void ms_getStats(MemSanStats* stats) {
    lockList();
    stats->blocks = g_acc.blockCount;
    stats->bytes = g_acc.bytesInUse;
    stats->peakBytes = g_acc.peakBytes;
    stats->heapCalls = g_acc.heapCalls;
    unlockList();
}

namespace {

std::atomic<unsigned> g_reportFlags{0};

void reportToStderr(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
}

}  // namespace

void ms_setReport(unsigned flags) { g_reportFlags.store(flags, std::memory_order_relaxed); }

void ms_fini(const char* name) {
    static const char kRule[] =
        "================================================================================";
    unsigned flags = g_reportFlags.load(std::memory_order_relaxed);
    lockList();
    bool left = g_acc.blockCount != 0;
    if (!left && (flags & MS_REPORT_LEFT_ONLY)) {
        unlockList();
        return;
    }
    void (*line)(const char*, ...) = (flags & MS_REPORT_STDERR) ? reportToStderr : left ? logError : logInfo;
    line("%s", kRule);
    line("MemSan: %s", name);
    if (left) {
        line("%u unfreed memory block%s, %u byte%s", (unsigned)g_acc.blockCount, g_acc.blockCount > 1 ? "s" : "",
             (unsigned)g_acc.bytesInUse, g_acc.bytesInUse > 1 ? "s" : "");
        line("%s", "");
        for (BlockHeader* h = g_acc.head; h; h = h->next) {
            line("%s:%u: (re)alloc of %s", h->file, (unsigned)h->line, h->tag ? h->tag : "<unknown>");
            line("  Address: 0x%08X  Size: %u", (unsigned)(uintptr_t)(h + 1), (unsigned)h->size);
        }
        line("%s", "");
    }
    line("Max amount ever allocated = %llu bytes", (unsigned long long)g_acc.peakBytes);
    line("%s", kRule);
    unlockList();
}
