// Thread utilities of the platform: yield, sleeps, futex wait and wake,
// detached threads. Implemented per platform (threads_linux.cpp,
// threads_windows.cpp).
#pragma once

#include <atomic>
#include <cstdint>

void threadYield();
void sleepUS(uint32_t microseconds);
// Sleeps while *word equals expected (or until woken); may return early.
void futexWait(std::atomic<int32_t>* word, int32_t expected);
// As futexWait, for at most timeoutUS microseconds.
void futexWaitFor(std::atomic<int32_t>* word, int32_t expected, uint32_t timeoutUS);
void futexWakeAll(std::atomic<int32_t>* word);
void futexWakeOne(std::atomic<int32_t>* word);
// Starts a detached thread running function(argument); 0 or an error number.
int startDetachedThread(void (*function)(void*), void* argument);
// Threads have a niceness (Linux); the Windows build has none and leaves a
// thread's priority alone, so callers skip their niceness step there.
bool threadHasNiceness();
// Lowers the calling thread's priority by nice steps (no effect where unsupported).
void threadNice(int increment);
// As threadNice, reporting the outcome: the thread's new niceness, or -1 with
// *errorNumber set to the system's error number (0 on success).
int threadNiceReport(int increment, int* errorNumber);
// Asks for the finest timer precision for the calling thread's sleeps (no
// extra slack added to its timeouts); nothing where unsupported.
void threadPreciseTimers();

// Reading of the system's monotonic clock.
struct MonoTime {
    int64_t sec;
    int32_t nsec;
};
bool readMonoClock(MonoTime* out);
