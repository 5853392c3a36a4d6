// The start and stop handshake of a library thread, written once for every
// driver thread (tap threads, receive threads, sink threads, reader, writer,
// listen and output threads).
//
// The owner starts the thread and waits until it runs; the thread marks
// itself running, works until it is asked to stop, and its environment
// stores the end acknowledgement as the thread's very last act, after which
// the owner may free the object that holds this record. A wake word lets
// the owner (or a producer) cut the thread's sleeps short.
//
// Who reads and who writes: the owning thread calls start and stop (never
// concurrently); the worker calls markRunning, stopRequested and sleep; any
// thread may call wake. The state word is written by the owner (-1 before
// the thread exists, 0 after it ended), by the worker (1) and by the
// environment (the end value); the owner reads it with acquire loads, so
// everything the worker did before its end value was stored is visible.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/WakeSignal.h"
#include "platform/ddenv.h"

class TracePrinter;

class WorkerThread {
public:
    // Body of the thread: runs on it with its own environment; calls
    // markRunning before its work (a body that returns without doing so makes
    // start fail with "Thread start failed") and returns once stopRequested
    // answers true, or earlier: the record then holds the thread until stop.
    typedef void (*Body)(IDD_ENV* env, int index, void* owner);

    // The lines and faults of a thread whose texts do not follow the
    // identity form ("<ident>: Thread create failed, rc=%d"): each a printf
    // format taking only the argument named.
    struct Texts {
        const char* alreadyRunning;  // fault, plain text
        const char* createFailed;    // fault, the creation's answer (int)
        const char* startFailed;     // fault, the thread state (int)
        const char* startLine;       // debug line, plain text
        const char* endLine;         // debug line, plain text
        const char* startError;      // fatal line, plain text
    };

    // ident: the owner's log identity; role: the word of the start and end
    // lines ("<ident>|<role>: Thread start"); frame: the trace frame the
    // thread runs in; owner: the class named when the record is destroyed
    // while its thread runs; texts: the thread's own texts in place of those
    // made from ident and role (null: those). All must outlive the thread.
    WorkerThread(const char* ident, const char* role, const char* frame, const char* owner,
                 const Texts* texts = nullptr)
        : ident_(ident), role_(role), frame_(frame), ownerClass_(owner), texts_(texts) {}
    // Complains on the console ("<owner>|dtor: Active thread(s)") while a
    // thread is running.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Creates the detached thread; by default the environment's
    // createDetachedThread. 0 on success.
    typedef int (*Create)(IDD_ENV* env, IDD_THREAD_FUNC function, void* argument, void* context);

    // Owner: starts body(env, index, owner) on a detached thread (made by
    // create(env, ..., createContext) when given) and waits until it runs.
    // 0, or -1 with the fault "<ident>: Thread already running", "<ident>:
    // Thread create failed, rc=%d" or "<ident>: Thread start failed, rc=%d"
    // (or the texts' own) raised in tp's frame.
    int start(IDD_ENV* env, TracePrinter& tp, Body body, void* owner, Create create = nullptr,
              void* createContext = nullptr);
    // Owner: asks the thread to end and waits for its end acknowledgement,
    // calling nudge(env, owner) between polls when given (to interrupt a wait
    // of the body's own); wakes the record's own wake word as well. Nothing
    // when no thread runs.
    typedef void (*Nudge)(IDD_ENV* env, void* owner);
    void stop(IDD_ENV* env, Nudge nudge = nullptr, unsigned pollUS = 1000);
    // Owner, before start: the start handshake looks at the thread's state
    // every pollUS microseconds instead of waking as soon as the thread
    // runs (0, the default: at once).
    void setStartPoll(uint32_t pollUS) { startPollUS_ = pollUS; }

    // Worker side. Marking wakes the owner waiting in start at once.
    void markRunning() {
        state_.store(1, std::memory_order_release);
        startSignal_.signal();
    }
    bool stopRequested() const { return stop_.load(std::memory_order_acquire) != 0; }
    // Sleeps up to timeoutUS or until wake is called (a wake that came first
    // makes the next sleep return at once).
    void sleep(uint32_t timeoutUS);

    // Any thread.
    void wake();
    // 0 no thread, -1 starting, 1 running, else the end value until stop.
    int32_t state() const { return state_.load(std::memory_order_acquire); }
    bool running() const { return state() > 0; }

private:
    static void entry(IDD_ENV* env, int index, void* argument);

    const char* ident_;
    const char* role_;
    const char* frame_;
    const char* ownerClass_;
    const Texts* texts_;
    uint32_t startPollUS_ = 0;
    Body body_ = nullptr;
    void* owner_ = nullptr;
    std::atomic<int32_t> state_{0};
    std::atomic<int32_t> stop_{0};
    WakeSignal wakeSignal_;
    // The owner sleeps on this one in start until the thread runs: a thread
    // starts in microseconds, and a session that opens a sink terminal on a
    // feed's tap thread must not hold that thread up for a poll step.
    WakeSignal startSignal_;
};
