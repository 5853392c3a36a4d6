/*
 * Builds yields, sleeps, address waits, detached threads and niceness on Linux system calls. A
 * waker changes the caller's 32-bit word before it wakes, and a waiter passes the value it last
 * saw and tests the word again after each return. A new thread gets its function through a heap
 * block that the thread itself frees.
 */
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/threads.h"

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "futex word must be a plain 32-bit word");

void threadYield() { sched_yield(); }

void sleepUS(uint32_t microseconds) {
    struct timespec ts;
    ts.tv_sec = microseconds / 1000000u;
    ts.tv_nsec = (long)(microseconds % 1000000u) * 1000;
    // An interrupted nanosleep writes the unslept time back into ts, so a retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void futexWait(std::atomic<int32_t>* word, int32_t expected) {
    // The kernel compares the word with expected as it queues the thread, so a change made just
    // before makes the call return at once and no wake is lost.
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWaitFor(std::atomic<int32_t>* word, int32_t expected, uint32_t timeoutUS) {
    // The timeout is relative: 1500000 us becomes 1 s and 500000000 ns.
    struct timespec ts;
    ts.tv_sec = timeoutUS / 1000000u;
    ts.tv_nsec = (long)(timeoutUS % 1000000u) * 1000;
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futexWakeAll(std::atomic<int32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {
struct Start {
    void (*function)(void*);
    void* argument;
};
void* threadEntry(void* p) {
    // Copied so that the block is freed before the call, even if function never returns.
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    s.function(s.argument);
    return nullptr;
}
}  // namespace

int startDetachedThread(void (*function)(void*), void* argument) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return rc;
    }
    Start* s = new (std::nothrow) Start{function, argument};
    if (!s) {
        pthread_attr_destroy(&attr);
        return ENOMEM;
    }
    pthread_t thread;
    rc = pthread_create(&thread, &attr, threadEntry, s);
    pthread_attr_destroy(&attr);
    // After a failed create no thread will free the block.
    if (rc != 0) delete s;
    return rc;
}

bool threadHasNiceness() { return true; }

void threadNice(int increment) {
    int errorNumber;
    threadNiceReport(increment, &errorNumber);
}

int threadNiceReport(int increment, int* errorNumber) {
    id_t thread = (id_t)syscall(SYS_gettid);
    // getpriority may answer -1 as a valid niceness: only errno tells.
    errno = 0;
    int current = getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && setpriority(PRIO_PROCESS, thread, current + increment) == 0) {
        int now = getpriority(PRIO_PROCESS, thread);
        if (errno == 0) {
            *errorNumber = 0;
            // This can be a genuine -1, so callers must judge success by *errorNumber.
            return now;
        }
    }
    *errorNumber = errno;
    return -1;
}

bool readMonoClock(MonoTime* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    out->sec = ts.tv_sec;
    out->nsec = (int32_t)ts.tv_nsec;
    return true;
}

// The slack is in nanoseconds; 0 would restore the thread's default instead.
void threadPreciseTimers() { prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }
