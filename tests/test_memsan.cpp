/*
 * Checks the accounting allocator and the monotonic clock. Allocator tests compare counter
 * snapshots or captured output, and the report test runs in a forked child whose output goes to a
 * file that the parent reads back. The clock tests check the start value and progress in one
 * thread, then the order of values across four.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/RefTime.h"
#include "support/TestSupport.h"

// Each bad call passes its own line number, so each message can be matched to the call that caused
// it.
TEST(MemSan, ZeroSizeAndBadFreesAreReportedWithCallerPosition) {
    StdoutCapture cap;
    EXPECT_EQ(mem_malloc(0, "here.cpp", 12, "x"), nullptr);
    EXPECT_EQ(mem_calloc(0, 4, "here.cpp", 13, "x"), nullptr);
    mem_free(nullptr, "here.cpp", 14);
    void* foreign = malloc(32);
    mem_free(foreign, "here.cpp", 15);  // reported, then released to the system
    std::string out = cap.text();
    EXPECT_NE(out.find("here.cpp:12: mem_error: Tried to allocate 0 bytes"), std::string::npos);
    EXPECT_NE(out.find("here.cpp:13: mem_error: Tried to allocate 0 bytes"), std::string::npos);
    EXPECT_NE(out.find("here.cpp:14: mem_error: Tried to free NULL pointer"), std::string::npos);
    EXPECT_NE(out.find("here.cpp:15: mem_error: Tried to free non-memsan memory"), std::string::npos);
}

TEST(MemSan, CountersFollowAllocReallocFree) {
    MemSanStats a, b, c;
    ms_getStats(&a);
    char* p = static_cast<char*>(MEM_CALLOC(4, 10, "T"));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; i++) EXPECT_EQ(p[i], 0);
    p = static_cast<char*>(MEM_REALLOC(p, 100, "T2"));
    ASSERT_NE(p, nullptr);
    ms_getStats(&b);
    EXPECT_EQ(b.blocks, a.blocks + 1);
    // The reallocation replaces the 40 bytes by 100, so the total grows by 100 and not 140, and
    // the block count by one.
    EXPECT_EQ(b.bytes, a.bytes + 100);
    EXPECT_GE(b.peakBytes, b.bytes);
    // At least one heap call each for the allocation and the reallocation.
    EXPECT_GE(b.heapCalls, a.heapCalls + 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    MEM_FREE(p);
    ms_getStats(&c);
    EXPECT_EQ(c.blocks, a.blocks);
    EXPECT_EQ(c.bytes, a.bytes);
}

// The report is written at unload; run it in a child process so the counts are known.
TEST(MemSan, ReportListsUnfreedBlocks) {
    const char* path = "/tmp/tsr-memsan-report.txt";
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The exit codes 3 and 4 tell the parent which step failed. _exit keeps the child from
        // running the parent's exit handlers.
        if (!freopen(path, "w", stdout)) _exit(3);
        logSetModeANSI(0);
        // Start from a clean list: free nothing else, so only count what this child adds.
        MemSanStats s;
        ms_getStats(&s);
        // The child inherits the parent's accounting, so a block still held from before the fork
        // would spoil the clean report.
        if (s.blocks != 0) _exit(4);
        ms_fini("Clean");
        // Left allocated on purpose: the second report must list exactly this block.
        void* p = mem_malloc(40, "heap.cpp", 77, "PickupHeap");
        (void)p;
        ms_fini("Tessara");
        // _exit does not flush stdio, so without this the end of the report could be lost.
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    // The file is read only after the child has ended and the report is complete.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    fclose(f);
    unlink(path);
    std::string rule(80, '=');
    // A clean report: five info lines (the peak depends on what ran before).
    EXPECT_TRUE(std::regex_search(out.substr(0, out.find("MemSan: Tessara")),
                                 std::regex(rule + "\nMemSan: Clean\nMax amount ever allocated = \\d+ bytes\n" +
                                            rule + "\n")))
        << out;
    // If the second heading is missing, find gives npos and substr throws, which fails the test.
    std::string tail = out.substr(out.find("MemSan: Tessara"));
    EXPECT_NE(tail.find("MemSan: Tessara\n1 unfreed memory block, 40 bytes\n\nheap.cpp:77: (re)alloc of PickupHeap\n"
                        "  Address: 0x"),
              std::string::npos)
        << tail;
    EXPECT_NE(tail.find("  Size: 40\n\nMax amount ever allocated = "), std::string::npos) << tail;
}

TEST(RefTimeClock, StartsNearZeroAndAdvances) {
    RefTime t;
    ASSERT_EQ(RefTime::ensurePlatformMonoTime(), 1);
    ASSERT_GE(t.init(), 0);
    uint32_t a = t.getUS32();
    EXPECT_LT(a, 100000u);
    sleepUS(20000);
    uint32_t b = t.getUS32();
    // Unsigned subtraction gives the right distance even if the counter wraps between the
    // readings.
    EXPECT_GE(b - a, 20000u);
    EXPECT_LT(b - a, 2000000u);
}

TEST(RefTimeConcurrency, ValuesNeverGoBackAcrossThreads) {
    RefTime t;
    ASSERT_GE(t.init(), 0);
    std::atomic<uint32_t> latest{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                // Read before the clock, so the value was already published by some thread and now
                // must not lie behind it.
                uint32_t seen = latest.load(std::memory_order_acquire);
                uint32_t now = t.getUS32();
                // The signed difference orders values across the wrap: seen 7 and now 5 give -2, a
                // step back.
                if ((int32_t)(now - seen) < 0) bad = true;
                uint32_t cur = latest.load(std::memory_order_relaxed);
                // Raises latest to now unless another thread has stored something newer. A failed
                // exchange reloads cur, so the comparison is made again with the current value.
                while ((int32_t)(now - cur) > 0 &&
                       !latest.compare_exchange_weak(cur, now, std::memory_order_acq_rel)) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad.load());
}
