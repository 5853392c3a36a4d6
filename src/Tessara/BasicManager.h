// The manager: lifecycle, transport, the environment of every thread, and
// notification dispatch. Transport and build operations run on the host
// thread, one call at a time; the environment functions are safe from any
// thread, each thread using its own environment record.
#pragma once

#include <atomic>
#include <cstdint>

#include "Tessara/PickupHeap.h"
#include "Tessara/ProxyTray.h"
#include "Tessara/TaxiPool.h"
#include "platform/LightLock.h"
#include "platform/RefTime.h"
#include "platform/trace.h"
#include "shared/WorkerThread.h"
#include "shared/iddTypes.h"
#include "tessara.h"

extern const IDD_ENV_FUNC_TABLE ddEnvFuncTable;

class BasicManager : public TSRManager {
public:
    enum TransportState { TS_CONSTRUCTED = 0, TS_NOT_SET_UP = 1, TS_IDLE = 2, TS_PRELOADED = 3, TS_PAUSED = 4,
                          TS_PLAYING = 5 };

    explicit BasicManager(unsigned config);
    ~BasicManager() override;

    int getAPIVersion() override { return 0; }
    bool runDispatch(TSRDispatchFunc callback, void* context) override;
    void reset() override { teardown(); }
    int remoteCall(TSRErr* err, unsigned short rla, const char* json, TSRReplyFunc reply, void* context) override;
    int remotePost(TSRErr* err, unsigned short rla, const char* json) override;
    int play(TSRErr* err, const char* label) override;
    int pause(TSRErr* err, const char* label) override;
    int preload(TSRErr* err, const char* label) override;
    int seek(TSRErr* err, unsigned timeMS, const char* label) override;
    void idle(const char* label) override;

    virtual int init();
    virtual uint32_t getClockUS(IDD_ENV* env);
    // Restarts the clock at startUS. Only while no graph and no library
    // thread exists (tests run the clock across its 32-bit wrap).
    int restartClock(uint32_t startUS) { return refTime_.init(startUS); }

    // --- for the environment functions and the registry ---
    IDD_ENV* env() { return envPtr_; }
    int transportState() const { return transportState_; }
    TaxiPool& taxiPool() { return taxiPool_; }
    ProxyTray& proxyTray() { return proxyTray_; }
    void addPickupHeap(PickupHeap* heap);
    int requestConcurrencyID();
    void releaseConcurrencyID(int id);
    int engageProfile(IDD_ENV_PROFILE* profile);
    int cancelProfile(IDD_ENV_PROFILE* profile);
    // Remote call or post from any environment (host receivers: bit 15 set).
    int remoteCallFrom(IDD_ENV* env, unsigned short receiver, unsigned short sender, const char* json, int length,
                       IDD_REPLY_FUNC reply, void* context);
    // Starts a detached thread with its own environment; 0, 1 without memory, else the error number.
    int createThread(IDD_ENV* parent, int concurrencyID, IDD_THREAD_FUNC function, void* argument);

protected:
    int passFault(TSRErr* err);
    int ensureReady(TSRErr* err);
    int setup();
    void teardown();

private:
    int runTransport(TSRErr* err, const char* frameName, int targetTS, uint16_t streamState, const char* label);
    // Walks the selected groups until all report the target; false with a
    // fault when a group keeps failing or stops making progress.
    bool transportPass(uint32_t timeUS, uint16_t target, const char* label);
    static bool selected(SyncEntityProxy* group, const char* label);
    // The profile thread: a WorkerThread under the manager's own concurrency
    // ID for it, with the texts the manager has always written.
    static const WorkerThread::Texts kProfileThreadTexts;
    static constexpr unsigned kProfileStopPollUS = 10000;
    static int createProfileThread(IDD_ENV* env, IDD_THREAD_FUNC function, void* argument, void* manager);
    static void profileThreadMain(IDD_ENV* env, int concurrencyID, void* argument);
    // Unlinks h (whose predecessor is prev, or null at the head); false when
    // the head moved meanwhile and the walk must restart.
    bool unlinkHeap(PickupHeap* prev, PickupHeap* h, PickupHeap* next);
    void sweepEndedHeaps();
    void runProfile(IDD_ENV* env);

    unsigned config_;
    LogWriter* ownedWriter_;
    std::atomic<PickupHeap*> heapList_;
    LightLock profileLock_;
    WorkerThread profileThread_{"BasicManager", "Profile", "BasicManager~profileThread", "BasicManager",
                                &kProfileThreadTexts};
    IDD_ENV_PROFILE* profiles_;
    RefTime refTime_;
    TaxiPool taxiPool_;
    TaxiCache managerCache_;
    IDD_ENV env_;
    IDD_ENV* envPtr_;
    LightLock concurrencyLock_;
    uint64_t concurrencyMask_;
    ProxyTray proxyTray_;
    int transportState_;
    LightLock postLock_;  // serialises writers of the manager's own heap
    // Held by runDispatch and by teardown's sweep of ended heaps: only one
    // of them reads and unlinks heaps at a time.
    std::atomic<int32_t> heapReader_{0};
};
