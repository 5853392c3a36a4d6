#include <windows.h>
#include <mmsystem.h>
#include <process.h>

#include <cerrno>
#include <new>

#include "platform/threads.h"

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "wait word must be a plain 32-bit word");

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// Milliseconds for the address waits, rounded up so that a wait never ends
// before its time.
DWORD waitMS(uint32_t microseconds) { return (DWORD)((microseconds + 999u) / 1000u); }

// A high-resolution waitable timer where the system has one (Windows 10
// 1803 and later), else a plain one.
HANDLE createSleepTimer() {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!timer) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return timer;
}

// Counts per second of the performance counter; 0 where it cannot be read.
LONGLONG counterFrequency() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
    }();
    return frequency;
}

}  // namespace

void threadYield() { SwitchToThread(); }

void sleepUS(uint32_t microseconds) {
    HANDLE timer = createSleepTimer();
    if (!timer) {
        Sleep(waitMS(microseconds));
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)microseconds * 10;  // relative, in 100 ns units
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        WaitForSingleObject(timer, INFINITE);
    else
        Sleep(waitMS(microseconds));
    CloseHandle(timer);
}

void futexWait(std::atomic<int32_t>* word, int32_t expected) {
    WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &expected, sizeof expected, INFINITE);
}

void futexWaitFor(std::atomic<int32_t>* word, int32_t expected, uint32_t timeoutUS) {
    WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &expected, sizeof expected, waitMS(timeoutUS));
}

void futexWakeAll(std::atomic<int32_t>* word) { WakeByAddressAll(reinterpret_cast<PVOID>(word)); }

void futexWakeOne(std::atomic<int32_t>* word) { WakeByAddressSingle(reinterpret_cast<PVOID>(word)); }

namespace {
struct Start {
    void (*function)(void*);
    void* argument;
};
unsigned __stdcall threadEntry(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    s.function(s.argument);
    return 0;
}
}  // namespace

int startDetachedThread(void (*function)(void*), void* argument) {
    Start* s = new (std::nothrow) Start{function, argument};
    if (!s) return ENOMEM;
    uintptr_t thread = _beginthreadex(nullptr, 0, threadEntry, s, 0, nullptr);
    if (thread == 0) {
        int rc = errno ? errno : EAGAIN;
        delete s;
        return rc;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return 0;
}

// Windows threads have no niceness: the thread keeps its normal priority.
bool threadHasNiceness() { return false; }

void threadNice(int) {}

int threadNiceReport(int, int* errorNumber) {
    *errorNumber = 0;
    return 0;
}

bool readMonoClock(MonoTime* out) {
    LARGE_INTEGER count;
    int64_t frequency = counterFrequency();
    if (frequency <= 0 || !QueryPerformanceCounter(&count)) return false;
    int64_t ticks = count.QuadPart;
    out->sec = ticks / frequency;
    out->nsec = (int32_t)((ticks % frequency) * 1000000000LL / frequency);
    return true;
}

// Address waits end on the system timer's tick: ask for 1 ms ticks once per
// process (the request lasts until the process ends).
void threadPreciseTimers() {
    static const MMRESULT requested = timeBeginPeriod(1);
    (void)requested;
}
