// The "FileReader" source driver: plays recorded streams under the
// transport. Every feed reads one file; all feeds of a driver share one
// time-ordered ReaderQueue and two threads: the fetch thread reads the
// earliest next message of all feeds into the queue until it holds 250 ms
// of stream time, the drain thread passes each message to its sink input
// 100 ms before it is due on the driver's clock domain (the transport clock
// of its synchronised source group).
//
// Threads: the manager's thread creates and destroys, enables feeds and
// requests transport changes; the fetch and drain threads work only inside
// the driver's state semaphore, so a transition step never overlaps their
// work. Feeds are visited under the driver's graph lock (shared).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/LightLock.h"
#include "shared/BasicSourceDriver.h"
#include "shared/WorkerThread.h"
#include "srcFileReader/ReaderQueue.h"

class ReaderFeed;

class ReaderDriver : public BasicSourceDriver {
public:
    static constexpr uint32_t kLeadUS = 100000;      // messages leave this long before due
    static constexpr uint32_t kPrerollUS = 50000;    // read ahead at a start before passing
    static constexpr int32_t kIdleWaitUS = 10000;    // drain thread's wait outside active states
    static constexpr int32_t kEmptyWaitUS = 876;     // drain thread's wait on an empty queue

    ReaderDriver(IDD_CLOCK_DOMAIN* clockDomain, IDD_SETUP_PARAM* setup);

    // The source driver's init, then the fetch and drain threads. 0 or -1.
    int init(IDD_ENV* env) override;
    // Drives the driver idle, stops both threads, then the base fini.
    void fini(IDD_ENV* env) override;
    // "IDN", "WAV" and "ILDA" feeds; no style: "No style provided"; others: "Unknown style: %s".
    SourceFeed* newFeed(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    // Prepares a feed that joins while the driver is active and brings its
    // sink inputs to the driver's state; then sets its engaged flag.
    int engageFeed(IDD_ENV* env, SourceFeed* feed) override;

    bool beginTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    bool passTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;
    void finishTransition_sync(IDD_ENV* env, uint16_t fromState, uint32_t timeUS, uint16_t toState) override;

    // Reads the earliest next message of the engaged feeds into the queue
    // (fetch thread, or a transition step). 0, or -1 when no feed has one.
    int enqueueOne(IDD_ENV* env);
    // Passes the queue's head when it is due. wait receives how long to
    // sleep before looking again (below 0: at once). true when a message
    // was passed (drain thread, or a transition step).
    bool dequeueOne(IDD_ENV* env, int32_t* wait);
    // Hands a dequeued message to its routing's sink input; takes it over.
    void passMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer);

    IDD_CLOCK_DOMAIN* clockDomain() const { return clockDomain_; }
    ReaderQueue& queue() { return queue_; }
    // Stream time of the last message passed, -1 while idle.
    int64_t position() const;
    bool drainBusy() const { return drainBusy_.load(std::memory_order_acquire) != 0; }
    // Time of the clock domain (its stream time); 0 when it has none.
    int64_t clockTimeUS(IDD_ENV* env) const;

    static bool isActive(uint16_t state) {
        return state == STREAM_STATE_PRELOAD || state == STREAM_STATE_PAUSE || state == STREAM_STATE_RUNNING;
    }

private:
    // Thread bodies (the driver is the owner).
    void fetchMain(IDD_ENV* env);
    void drainMain(IDD_ENV* env);
    static void fetchBody(IDD_ENV* env, int concurrencyID, void* driver);
    static void drainBody(IDD_ENV* env, int concurrencyID, void* driver);
    // Starts one thread; 0 or -1 (fault raised).
    int startThread(IDD_ENV* env, WorkerThread& thread, WorkerThread::Body body);
    void stopThreads(IDD_ENV* env);
    void setPosition(int64_t positionUS);
    ReaderFeed* readerFeed(SourceFeed* feed) const;

    IDD_CLOCK_DOMAIN* clockDomain_;
    mutable LightLock statsLock_;
    int64_t position_ = -1;
    ReaderQueue queue_;
    WorkerThread fetch_;
    WorkerThread drain_;
    std::atomic<uint8_t> drainBusy_{0};
};

// A feed of the reader driver: one file, read through the operations that
// the concrete reader (IDNReader, WAVReader) implements.
class ReaderFeed : public BasicSourceFeed {
public:
    ReaderFeed(ReaderDriver* driver, IDD_SETUP_PARAM* setup);
    ~ReaderFeed() override;

    // The base init, then the required "path".
    int init(IDD_ENV* env) override;
    // The base start, then openFile and dumpSourceTree ("No file", -53,
    // without a path).
    int start(IDD_ENV* env) override;
    // terminateOperation, closeFile, the base stop.
    void stop(IDD_ENV* env) override;

    virtual void dumpSourceTree(IDD_ENV* env) = 0;
    virtual int openFile(IDD_ENV* env) = 0;
    virtual void closeFile(IDD_ENV* env) = 0;
    // Opens the operation at the transport position. 0 or -1.
    virtual int prepareOperation(IDD_ENV* env) = 0;
    virtual void terminateOperation(IDD_ENV* env) = 0;
    // Asks the sink inputs for the state; false while any is pending.
    virtual bool changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state) = 0;
    // true (and earliestUS lowered) when the next message is earlier.
    virtual bool findEarliestAnchor(IDD_ENV* env, int64_t* earliestUS) = 0;
    // 1 a message was read, 0 nothing to read, 255 after an error.
    virtual int enqueueOne(IDD_ENV* env) = 0;

    // Statistics ("rla-stats"): at prepare, while reading (progress 1 read a
    // message, 0 has more, -1 has nothing more) and at terminate.
    void statsPrepare(IDD_ENV* env);
    void statsRunning(IDD_ENV* env, int progress);
    void statsTerminate(IDD_ENV* env);

    // A taxi buffer of size bytes counted on the feed's taxi source; null
    // after raising the fault.
    IDD_TAXI_BUFFER* allocMessage(IDD_ENV* env, unsigned size);

    const char* path() const { return path_; }
    ReaderDriver* readerDriver() const { return static_cast<ReaderDriver*>(driver()); }
    IDD_CLOCK_DOMAIN* clockDomain() const { return readerDriver()->clockDomain(); }

protected:
    char* path_ = nullptr;
    int64_t streamPosition_ = 0;

private:
    bool statsRunning_ = false;
    bool statsReported_ = false;
    uint32_t lastStatsUS_ = 0;
};

// A reader feed whose trunks read on their own (WAV, ILDA): T is the trunk
// class, with terminateOperation, changeSinkState, hasNext (it has a next
// message) and streamTimeUS (the next message's stream time). The feed
// keeps the trunk that the last findEarliestAnchor chose. The graph lock
// is held.
template <typename T>
class TrunkReaderFeed : public ReaderFeed {
public:
    using ReaderFeed::ReaderFeed;

    void terminateOperation(IDD_ENV* env) override {
        chosen_ = nullptr;
        statsTerminate(env);
        for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk()) static_cast<T*>(t)->terminateOperation(env);
    }
    // Asks every trunk; false while any is pending.
    bool changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override {
        bool done = true;
        for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk())
            if (!static_cast<T*>(t)->changeSinkState(env, timeUS, state)) done = false;
        return done;
    }
    // Chooses the trunk with the earliest next message when that lies
    // before *earliestUS (lowered to it); the statistics learn whether any
    // trunk has one.
    bool findEarliestAnchor(IDD_ENV* env, int64_t* earliestUS) override {
        bool any = false;
        chosen_ = nullptr;
        for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk()) {
            T* trunk = static_cast<T*>(t);
            if (!trunk->hasNext()) continue;
            any = true;
            if (trunk->streamTimeUS() < *earliestUS) {
                *earliestUS = trunk->streamTimeUS();
                chosen_ = trunk;
            }
        }
        statsRunning(env, any ? 0 : -1);
        return chosen_ != nullptr;
    }

protected:
    // The body of prepareOperation: takes the transport position (0 at the
    // least) as the stream position and, when ready, has prepare(trunk,
    // position) open every trunk's operation; then the statistics. 0, or -1
    // when a trunk failed.
    template <typename Prepare>
    int prepareTrunks(IDD_ENV* env, bool ready, Prepare prepare) {
        int64_t position = readerDriver()->clockTimeUS(env);
        if (position < 0) position = 0;
        streamPosition_ = position;
        chosen_ = nullptr;
        int result = 0;
        if (ready) {
            for (SourceTrunk* t = firstTrunk(); t; t = t->nextTrunk())
                if (prepare(static_cast<T*>(t), position) < 0) result = -1;
        }
        statsPrepare(env);
        return result;
    }
    // The start of enqueueOne: the chosen trunk, whose next message's time
    // becomes the stream position; null when none was chosen.
    T* takeChosen() {
        T* t = chosen_;
        chosen_ = nullptr;
        if (t) streamPosition_ = t->streamTimeUS();
        return t;
    }

private:
    T* chosen_ = nullptr;
};

class ReaderTrunk : public BasicSourceTrunk {
public:
    ReaderTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
};

class ReaderJack : public BasicSourceJack {
public:
    ReaderJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
};

extern IDD_SOURCE_DRIVER fileReader_driver;
