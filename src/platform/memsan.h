// Accounted heap blocks. Every block of the library goes through these, so
// the report at unload (ms_fini) lists each block still allocated with the
// source position and tag of its allocation. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

void* mem_malloc(size_t size, const char* file, unsigned line, const char* tag);
void* mem_calloc(size_t count, size_t size, const char* file, unsigned line, const char* tag);
void* mem_realloc(void* pointer, size_t size, const char* file, unsigned line, const char* tag);
void mem_free(void* pointer, const char* file, unsigned line);

#define MEM_MALLOC(size, tag) mem_malloc((size), __FILE__, __LINE__, (tag))
#define MEM_CALLOC(count, size, tag) mem_calloc((count), (size), __FILE__, __LINE__, (tag))
#define MEM_REALLOC(ptr, size, tag) mem_realloc((ptr), (size), __FILE__, __LINE__, (tag))
#define MEM_FREE(ptr) mem_free((ptr), __FILE__, __LINE__)

// Placement construction into an accounted block; null when allocation fails.
// The constructor must not throw (constructors here never fail).
#define MEM_NEW(Type, tag, ...)                                          \
    ([&]() -> Type* {                                                    \
        void* p_ = mem_malloc(sizeof(Type), __FILE__, __LINE__, (tag));  \
        return p_ ? new (p_) Type(__VA_ARGS__) : nullptr;                \
    }())
template <typename T>
inline void memDelete(T* object, const char* file, unsigned line) {
    if (!object) return;
    object->~T();
    mem_free(object, file, line);
}
#define MEM_DELETE(obj) memDelete((obj), __FILE__, __LINE__)

void ms_init(const char* name);
void ms_fini(const char* name);
// How ms_fini reports: by default always, on the console. MS_REPORT_LEFT_ONLY
// keeps it silent when every block was freed; MS_REPORT_STDERR writes it
// plainly to standard error. Any thread, before unload.
enum { MS_REPORT_LEFT_ONLY = 1u, MS_REPORT_STDERR = 2u };
void ms_setReport(unsigned flags);

// Counters of the accounting, for tests and diagnostics.
struct MemSanStats {
    uint64_t blocks;     // blocks currently allocated
    uint64_t bytes;      // bytes currently allocated
    uint64_t peakBytes;  // highest bytes ever allocated
    uint64_t heapCalls;  // allocations and reallocations made so far
};
void ms_getStats(MemSanStats* stats);
