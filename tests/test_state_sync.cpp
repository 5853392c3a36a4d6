/*
 * Exercises how a stream state change is put off until no thread is inside a shared semaphore, and
 * which thread then carries it out. One table drives the bare semaphore word through its
 * operations; most other tests send requests through a StateSynchronizer that calls a recording
 * Transitionable. A request opens a deferral, the last thread to leave runs begin, pass and
 * finish, and a pass that answers false leaves the change for the next thread that enters and
 * leaves. The tests then compare the recorded steps, the answers and the semaphore value, which is
 * back at 0 when nobody is inside and nothing is pending.
 */
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "shared/StateSynchronizer.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

std::string formatStep(char kind, uint16_t from, uint16_t to, uint32_t timeUS) {
    // The longest text has 25 characters plus the terminator (two 5-digit states and a 10-digit
    // time), so 40 bytes hold it without truncation.
    char text[40];
    snprintf(text, sizeof text, "%c %u>%u @%u", kind, (unsigned)from, (unsigned)to, (unsigned)timeUS);
    return text;
}

// A Transitionable that records each step as "B|P|F from>to @time" and
// answers as configured. The steps run on whichever thread holds the
// deferral; the semaphore orders them, so the record needs no lock.
class RecordingTransitionable : public Transitionable {
public:
    bool beginFails = false;
    int passPending = 0;                    // pass answers false this many times per change
    std::map<uint16_t, int> pendingFor;     // per begun target, overrides passPending
    std::atomic<int>* workersInside = nullptr;  // raised by workers inside with answer 0
    std::atomic<int> violations{0};
    std::vector<std::string> calls;

    bool beginTransition_sync(IDD_ENV*, uint16_t from, uint32_t timeUS, uint16_t to) override {
        step('B', from, timeUS, to);
        // Begin runs once per change, so the count of refused passes is loaded here and not
        // refilled by later passes. An entry in pendingFor wins over passPending even when it is
        // 0.
        auto it = pendingFor.find(to);
        pendingLeft_ = it != pendingFor.end() ? it->second : passPending;
        // The count above is set before a failure is reported because pass and finish still follow
        // a failed begin.
        return !beginFails;
    }
    bool passTransition_sync(IDD_ENV*, uint16_t from, uint32_t timeUS, uint16_t to) override {
        step('P', from, timeUS, to);
        // With a count of 2 the answers are false, false, true, so the change needs three passes
        // before finish may run.
        if (pendingLeft_ > 0) {
            pendingLeft_--;
            return false;
        }
        return true;
    }
    void finishTransition_sync(IDD_ENV*, uint16_t from, uint32_t timeUS, uint16_t to) override {
        step('F', from, timeUS, to);
    }

private:
    void step(char kind, uint16_t from, uint32_t timeUS, uint16_t to) {
        // A null workersInside skips this check. Otherwise a nonzero count means that a step ran
        // while a worker believed the state was stable.
        if (workersInside && workersInside->load(std::memory_order_acquire) != 0)
            violations.fetch_add(1, std::memory_order_relaxed);
        // The counter is raised before the unlocked push_back and lowered after it. A previous
        // value other than 0 therefore shows a second step running at the same time, which is
        // counted as a violation.
        if (stepping_.fetch_add(1, std::memory_order_acq_rel) != 0) violations.fetch_add(1, std::memory_order_relaxed);
        calls.push_back(formatStep(kind, from, to, timeUS));
        stepping_.fetch_sub(1, std::memory_order_acq_rel);
    }

    int pendingLeft_ = 0;
    std::atomic<int> stepping_{0};  // steps running right now (at most one)
};

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

class StateSyncTest : public ManagerTest {
protected:
    StateSyncTest() { ident.setString("Feed<%s>", "a"); }
    // Returns the steps since the last call and empties the record, so successive checks in one
    // test see only what happened between them.
    std::string calls() {
        std::string s = join(t.calls);
        t.calls.clear();
        return s;
    }
    // The order of these members matters: sync takes the addresses of t and ident, so it is built
    // after them and destroyed before them. The text of ident is set later, in the constructor
    // body.
    LogIdent ident;
    RecordingTransitionable t;
    StateSynchronizer sync{&t, &ident};
};

constexpr int32_t PENDING_IDLE = DeferralSem::PENDING_IDLE;

}  // namespace

// ---- the semaphore word --------------------------------------------------------

TEST(StateSyncSemaphore, OperationsFollowTheEncodingOfS) {
    enum Op { ENTER_NB, ENTER_BL, OPEN, CANCEL, PENDING, LEAVE };
    // The table shows the encoding: 0 is free, n > 0 means n threads inside, and -n means n
    // threads inside with a deferral open. PENDING_IDLE means a deferral with nobody inside; it
    // needs a value of its own because -0 would read as free. Leaving from -3 gives -2, and
    // leaving from -1 gives PENDING_IDLE. Entering at PENDING_IDLE gives -1 and the answer 1, so
    // the entrant holds the deferral. Operations that do not fit the current value leave it
    // unchanged.
    struct Case {
        const char* what;
        int32_t initial;
        Op op;
        int result;  // enter and pending: the answer; open: 1 for true; others: ignored
        int32_t after;
        const char* line;  // console error line expected, or ""
    } cases[] = {
        {"enter when free", 0, ENTER_NB, 0, 1, ""},
        {"enter beside others", 5, ENTER_BL, 0, 6, ""},
        {"enter takes over pending change", PENDING_IDLE, ENTER_NB, 1, -1, ""},
        {"blocking enter takes over too", PENDING_IDLE, ENTER_BL, 1, -1, ""},
        {"enter during deferral", -3, ENTER_NB, -1, -3, ""},
        {"enter at overrun", DeferralSem::OVERRUN, ENTER_NB, -1, DeferralSem::OVERRUN,
         "DeferralSem|enterShared: Overrun"},
        {"open", 3, OPEN, 1, -3, ""},
        {"open twice", -2, OPEN, 0, -2, "DeferralSem|openDeferral: Deferral already active"},
        {"open outside", 0, OPEN, 0, 0, "DeferralSem|openDeferral: Semaphore not taken"},
        {"cancel", -3, CANCEL, 0, 3, ""},
        {"cancel pending idle", PENDING_IDLE, CANCEL, 0, 0, "DeferralSem|cancelDeferral: Semaphore not taken"},
        {"cancel without deferral", 2, CANCEL, 0, 2, "DeferralSem|cancelDeferral: Deferral not active"},
        {"last inside deferral", -1, PENDING, DeferralSem::DEFERRAL_HELD, -1, ""},
        {"no deferral", 4, PENDING, DeferralSem::DEFERRAL_NONE, 4, ""},
        {"deferral of others", -2, PENDING, DeferralSem::DEFERRAL_OTHER, -2, ""},
        {"pending idle", PENDING_IDLE, PENDING, DeferralSem::DEFERRAL_OTHER, PENDING_IDLE, ""},
        {"overrun", DeferralSem::OVERRUN, PENDING, DeferralSem::DEFERRAL_OTHER, DeferralSem::OVERRUN,
         "DeferralSem|deferralPending: Semaphore not taken"},
        {"leave shared", 3, LEAVE, 0, 2, ""},
        {"leave open deferral", -3, LEAVE, 0, -2, ""},
        {"leave deepest deferral", -0x7FFFFFFF, LEAVE, 0, -0x7FFFFFFE, ""},
        {"last leaves pending", -1, LEAVE, 0, PENDING_IDLE, ""},
        {"leave nobody inside", 0, LEAVE, 0, 0, "DeferralSem|leaveShared: Invalid condition 00000000"},
        {"leave pending idle", PENDING_IDLE, LEAVE, 0, PENDING_IDLE,
         "DeferralSem|leaveShared: Invalid condition 80000000"},
    };
    for (const Case& c : cases) {
        DeferralSem sem(c.initial);
        // Capturing starts before the operation, since the error line is printed while it runs.
        StdoutCapture cap;
        int result = 0;
        switch (c.op) {
            case ENTER_NB: result = sem.enterShared(false); break;
            case ENTER_BL: result = sem.enterShared(true); break;
            case OPEN: result = sem.openDeferral() ? 1 : 0; break;
            case CANCEL: sem.cancelDeferral(); break;
            case PENDING: result = sem.deferralPending(); break;
            case LEAVE: sem.leaveShared(); break;
        }
        std::string out = cap.text();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(sem.value(), c.after) << c.what;
        // Error lines are matched as a part of the output, but a case without one must print
        // nothing at all.
        if (*c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
        else
            EXPECT_EQ(out, "") << c.what;
    }
}

// ---- requests --------------------------------------------------------------------

TEST_F(StateSyncTest, QueryAndTransitionRequestsChangeNothing) {
    // Asking for NONE reads the current state. TRANSITION is not a state that can be asked for,
    // and the answer is NONE.
    struct Case {
        uint16_t request;
        uint16_t answer;
    } cases[] = {{STREAM_STATE_NONE, STREAM_STATE_OFFLINE}, {STREAM_STATE_TRANSITION, STREAM_STATE_NONE}};
    for (const Case& c : cases) {
        EXPECT_EQ(sync.changeState(env(), 100, c.request), c.answer) << c.request;
        EXPECT_EQ(sync.getState(), STREAM_STATE_OFFLINE);
        EXPECT_EQ(sync.getSemValue(), 0);
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(StateSyncTest, RequestWithNobodyInsideRunsAllStepsOnTheCaller) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    EXPECT_EQ(sync.changeState(env(), 1234, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    // With nobody else inside, the caller is also the last to leave and completes the change
    // within its own call. The three steps get the same from, to and time.
    EXPECT_EQ(calls(), "B 5>15 @1234,P 5>15 @1234,F 5>15 @1234");
    EXPECT_EQ(sync.getState(), STREAM_STATE_RUNNING);
    EXPECT_EQ(sync.getSemValue(), 0);
    std::string log = w.joined();
    EXPECT_NE(log.find("Feed<a>|State: Change request: 0x05(offline) -> 0x0F(running)"), std::string::npos) << log;
    EXPECT_NE(log.find("Feed<a>|State: Change complete: 0x0F(running)"), std::string::npos) << log;
}

TEST_F(StateSyncTest, RequestForTheCurrentStateCallsNothing) {
    EXPECT_EQ(sync.changeState(env(), 1, STREAM_STATE_OFFLINE), STREAM_STATE_OFFLINE);
    EXPECT_EQ(sync.changeState(env(), 2, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    // Drops the steps of the change to pause, so the check below sees only the repeated request.
    calls();
    EXPECT_EQ(sync.changeState(env(), 3, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    EXPECT_EQ(calls(), "");
}

TEST_F(StateSyncTest, PendingChangeIsDrivenByTheNextThreadThatEntersAndLeaves) {
    // Whoever enters while the change is pending takes it over: a worker
    // (either enter), or the requester asking again; a request for another
    // state just drives the pending change and is not recorded.
    struct Case {
        const char* how;
        uint16_t retry;  // request used to drive; 0: enter and leave instead
        bool blocking;
    } cases[] = {{"blocking enter", 0, true},
                 {"non-blocking enter", 0, false},
                 {"same request", STREAM_STATE_RUNNING, false},
                 {"other request", STREAM_STATE_PAUSE, false}};
    for (const Case& c : cases) {
        RecordingTransitionable tr;
        // One refused pass stops the change after begin and leaves it pending with nobody inside.
        tr.passPending = 1;
        StateSynchronizer s(&tr, &ident);
        EXPECT_EQ(s.changeState(env(), 50, STREAM_STATE_RUNNING), STREAM_STATE_TRANSITION) << c.how;
        EXPECT_EQ(s.getState(), STREAM_STATE_TRANSITION);
        EXPECT_EQ(s.getSemValue(), PENDING_IDLE);
        EXPECT_EQ(join(tr.calls), "B 5>15 @50,P 5>15 @50") << c.how;
        uint16_t answer;
        if (c.retry) {
            // The request for pause is answered with running, the state that the driven change
            // reached. Its caller has to ask again to get to pause.
            answer = s.changeState(env(), 99, c.retry);
        } else {
            // The answer 1 tells the thread that it took over the pending change, and its leave
            // then runs the next pass.
            EXPECT_EQ(c.blocking ? s.enterStateSem_blocking() : s.enterStateSem_nonBlock(), 1) << c.how;
            answer = s.leaveStateSem(env());
        }
        EXPECT_EQ(answer, STREAM_STATE_RUNNING) << c.how;
        // Begin is not repeated, and the time stays at 50 although the request that drove the
        // change came at 99.
        EXPECT_EQ(join(tr.calls), "B 5>15 @50,P 5>15 @50,P 5>15 @50,F 5>15 @50") << c.how;
        EXPECT_EQ(s.getSemValue(), 0) << c.how;
    }
}

TEST_F(StateSyncTest, PendingPassIsRepeatedOncePerDriver) {
    // Three passes are needed: the request runs the first and gets false, the first driver runs
    // the second and gets false, and the second driver runs the third and then finish.
    t.passPending = 2;
    EXPECT_EQ(sync.changeState(env(), 7, STREAM_STATE_PRELOAD), STREAM_STATE_TRANSITION);
    EXPECT_EQ(sync.enterStateSem_blocking(), 1);
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_TRANSITION);
    EXPECT_EQ(calls(), "B 5>8 @7,P 5>8 @7,P 5>8 @7");
    EXPECT_EQ(sync.enterStateSem_blocking(), 1);
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_PRELOAD);
    EXPECT_EQ(calls(), "P 5>8 @7,F 5>8 @7");
    EXPECT_EQ(sync.enterStateSem_blocking(), 0) << "nothing pending any more";
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_PRELOAD);
    EXPECT_EQ(calls(), "");
}

TEST_F(StateSyncTest, ChangeWaitsForTheThreadsInsideAndRunsOnTheLastLeaver) {
    ASSERT_EQ(sync.enterStateSem_blocking(), 0);
    ASSERT_EQ(sync.enterStateSem_nonBlock(), 0);
    EXPECT_EQ(sync.changeState(env(), 10, STREAM_STATE_PRELOAD), STREAM_STATE_TRANSITION);
    // The value is -2 and not -3: the requester does not stay counted, only the two threads that
    // entered above do.
    EXPECT_EQ(sync.getSemValue(), -2);
    EXPECT_EQ(sync.enterStateSem_nonBlock(), -1) << "no new entrants while a deferral is open";
    EXPECT_EQ(sync.changeState(env(), 11, STREAM_STATE_PAUSE), STREAM_STATE_TRANSITION)
        << "a second requester is told to ask again";
    // The state still reads offline although the request was answered with transition. Threads
    // inside keep seeing the old state until the steps begin.
    EXPECT_EQ(sync.getState(), STREAM_STATE_OFFLINE);
    EXPECT_EQ(calls(), "");

    // This leave takes the value from -2 to -1, so one thread is still inside and no step may run.
    // The next leave is the last one and runs all three.
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_TRANSITION);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_PRELOAD);
    EXPECT_EQ(calls(), "B 5>8 @10,P 5>8 @10,F 5>8 @10");
    EXPECT_EQ(sync.getSemValue(), 0);
}

TEST_F(StateSyncTest, BlockingEntrantWaitsUntilTheChangeIsDone) {
    ASSERT_EQ(sync.enterStateSem_blocking(), 0);
    ASSERT_EQ(sync.changeState(env(), 10, STREAM_STATE_PAUSE), STREAM_STATE_TRANSITION);
    // The starting value -2 is none of the answers that entering gives (-1, 0, 1), so it shows
    // that the entrant has not returned yet.
    std::atomic<int> answer{-2};
    std::atomic<int> seen{-1};
    std::thread entrant([&] {
        int a = sync.enterStateSem_blocking();
        seen.store(sync.getState(), std::memory_order_relaxed);
        answer.store(a, std::memory_order_release);
    });
    // The yields give the entrant time to get in wrongly. If it starts late instead, it enters
    // after the change and gets the same answer, so the test does not depend on timing.
    for (int i = 0; i < 100; i++) threadYield();
    EXPECT_EQ(answer.load(std::memory_order_acquire), -2) << "entered during the open deferral";
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_PAUSE);
    entrant.join();
    // The answer is 0 and not 1 because the last leaver finished the change, leaving nothing to
    // take over.
    EXPECT_EQ(answer.load(std::memory_order_acquire), 0);
    EXPECT_EQ(seen.load(std::memory_order_relaxed), STREAM_STATE_PAUSE);
    // This leave gives back the entrant's share. The semaphore counts threads without tying a
    // share to the one that took it.
    EXPECT_EQ(sync.leaveStateSem(env()), STREAM_STATE_PAUSE);
    EXPECT_EQ(calls(), "B 5>9 @10,P 5>9 @10,F 5>9 @10");
    EXPECT_EQ(sync.getSemValue(), 0);
}

TEST_F(StateSyncTest, FailedBeginEndsInErrorAndItsTargetIsNotRetried) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    t.beginFails = true;
    EXPECT_EQ(sync.changeState(env(), 20, STREAM_STATE_PRELOAD), STREAM_STATE_ERROR);
    // After the failed begin, pass and finish get 5 as their target instead of 8, and the change
    // ends in error rather than in the requested state.
    EXPECT_EQ(calls(), "B 5>8 @20,P 5>5 @20,F 5>5 @20");
    EXPECT_NE(w.joined().find("Feed<a>|State: Change complete: 0x04(error)"), std::string::npos) << w.joined();

    t.beginFails = false;
    // The failed target is remembered: asking for it again answers error without calling begin,
    // even though begin would now succeed.
    EXPECT_EQ(sync.changeState(env(), 21, STREAM_STATE_PRELOAD), STREAM_STATE_ERROR);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(sync.changeState(env(), 22, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    EXPECT_EQ(calls(), "B 4>9 @22,P 4>9 @22,F 4>9 @22");
    EXPECT_EQ(sync.changeState(env(), 23, STREAM_STATE_PRELOAD), STREAM_STATE_PRELOAD)
        << "the failed target may be asked for again after another";
}

TEST_F(StateSyncTest, FailedBeginWithPendingPassStaysInTransitionUntilDone) {
    t.beginFails = true;
    t.passPending = 1;
    EXPECT_EQ(sync.changeState(env(), 30, STREAM_STATE_RUNNING), STREAM_STATE_TRANSITION);
    EXPECT_EQ(sync.getState(), STREAM_STATE_TRANSITION);
    // The repeated request drives the waiting pass and finish, still with time 30, and only now is
    // the failure reported as error.
    EXPECT_EQ(sync.changeState(env(), 31, STREAM_STATE_RUNNING), STREAM_STATE_ERROR);
    EXPECT_EQ(calls(), "B 5>15 @30,P 5>5 @30,P 5>5 @30,F 5>5 @30");
}

TEST_F(StateSyncTest, RequestForErrorGoesOfflineAndEndsInError) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    EXPECT_EQ(sync.changeState(env(), 40, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    calls();
    EXPECT_EQ(sync.changeState(env(), 41, STREAM_STATE_ERROR), STREAM_STATE_ERROR);
    // Begin is told the requested target 4, while pass and finish get 5. Asking for error again
    // once it is reached runs no steps.
    EXPECT_EQ(calls(), "B 15>4 @41,P 15>5 @41,F 15>5 @41");
    EXPECT_NE(w.joined().find("Feed<a>|State: Change request: 0x0F(running) -> 0x04(error)"), std::string::npos)
        << w.joined();
    EXPECT_EQ(sync.changeState(env(), 42, STREAM_STATE_ERROR), STREAM_STATE_ERROR);
    EXPECT_EQ(calls(), "");
}

TEST(StateSyncNames, CodesAndTheirLogNames) {
    struct Case {
        uint16_t code;
        const char* name;
    } cases[] = {{2, "transition"}, {4, "error"}, {5, "offline"}, {8, "preload"},
                 {9, "pause"},      {15, "running"}, {0, "N/A"}, {3, "N/A"}, {0xFFFF, "N/A"}};
    for (const Case& c : cases) EXPECT_STREQ(StateSynchronizer::stateName(c.code), c.name) << c.code;
}

// ---- many threads ------------------------------------------------------------------

class StateSyncConcurrency : public StateSyncTest {};

TEST_F(StateSyncConcurrency, WorkersAndRequesterShareTheObjectAndEveryChangeRunsOnce) {
    // Workers enter, read the state, check it holds while they work and
    // leave; the requester walks a sequence of states. Each thread uses its
    // own copy of the manager environment (own trace frames, logging off).
    const uint16_t sequence[] = {8, 9, 15, 9, 5, 15, 8, 5, 9, 15, 5, 8, 15, 9, 8, 5};
    // Neighbours in the sequence differ, and its last entry, 5, is also the starting state, so
    // each request is a real change in every round. A request for the current state would run no
    // steps and the expected record would not match. The 20 rounds of 16 targets make 320 changes.
    const int rounds = 20;
    const int workers = 3;
    std::atomic<int> inside{0};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> started{0};
    t.workersInside = &inside;
    // Filled before the threads start, because begin reads the map without a lock on whichever
    // thread runs it.
    t.pendingFor = {{STREAM_STATE_OFFLINE, 0}, {STREAM_STATE_PRELOAD, 0},  //
                    {STREAM_STATE_PAUSE, 2},   {STREAM_STATE_RUNNING, 1}};

    IDD_ENV base = *env();
    base.traceTop = nullptr;
    base.faultCode = 0;
    base.faultText = nullptr;
    base.config &= ~0xFFu;
    // One environment per worker and a last one for the requester. The vector is not resized
    // afterwards, so the pointers into it stay valid.
    std::vector<IDD_ENV> envs(workers + 1, base);

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) {
        // The index w is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([&, w] {
            IDD_ENV* e = &envs[w];
            bool first = true;
            while (!stop.load(std::memory_order_acquire)) {
                // A worker that takes over a pending change does not count itself in inside,
                // because the steps run in its own leave and would be recorded as violations.
                if (sync.enterStateSem_blocking() == 1) {
                    sync.leaveStateSem(e);  // drives the pending change
                    sleepUS(100);
                    continue;
                }
                // Raised after entering and lowered before leaving, so a nonzero count means that
                // a worker really holds the semaphore. Lowering it after the leave would be wrong,
                // as that leave may itself run the steps.
                inside.fetch_add(1, std::memory_order_acq_rel);
                uint16_t s = sync.getState();
                if (s == STREAM_STATE_TRANSITION || s == STREAM_STATE_ERROR)
                    bad.fetch_add(1, std::memory_order_relaxed);
                for (int i = 0; i < 20; i++) {
                    if (sync.getState() != s) bad.fetch_add(1, std::memory_order_relaxed);
                    threadYield();
                }
                inside.fetch_sub(1, std::memory_order_acq_rel);
                sync.leaveStateSem(e);
                if (first) started.fetch_add(1, std::memory_order_release);
                first = false;
            }
        });
    }

    std::vector<std::string> expected;
    uint16_t from = STREAM_STATE_OFFLINE;
    uint32_t timeUS = 1000;
    IDD_ENV* re = &envs[workers];
    while (started.load(std::memory_order_acquire) < workers) threadYield();
    // Requests begin once each worker has entered and left at least once, so the changes meet
    // running workers from the start.
    for (int r = 0; r < rounds; r++) {
        for (uint16_t target : sequence) {
            // The time advances once per target and not per retry, so the expected steps carry one
            // known time however often the request is repeated.
            timeUS++;
            while (sync.changeState(re, timeUS, target) != target) threadYield();
            expected.push_back(formatStep('B', from, target, timeUS));
            // The refused passes plus the one that succeeds: pause has 2 in the map and so gets
            // three P entries.
            for (int p = 0; p <= t.pendingFor.at(target); p++)
                expected.push_back(formatStep('P', from, target, timeUS));
            expected.push_back(formatStep('F', from, target, timeUS));
            from = target;
        }
    }
    // The last target has been reached by now, so no change is left pending. The joins must come
    // before t.calls is read, as the record has no lock.
    stop.store(true, std::memory_order_release);
    for (std::thread& th : threads) th.join();

    EXPECT_EQ(t.violations.load(), 0) << "a step ran while a worker was inside, or two steps overlapped";
    EXPECT_EQ(bad.load(), 0) << "a worker inside saw an unstable state";
    EXPECT_EQ(join(t.calls), join(expected));
    EXPECT_EQ(sync.getState(), sequence[sizeof sequence / sizeof sequence[0] - 1]);
    EXPECT_EQ(sync.getSemValue(), 0);
}
