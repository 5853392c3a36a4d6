// Tap sources with a small concrete driver whose feeds count their units of
// work and record their transition steps; the closing-input keeper with
// inputs whose status the test sets.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "shared/ClosingInputKeeper.h"
#include "shared/TapSource.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

// ---- a recording tap driver ---------------------------------------------------------

// Transition steps of all test feeds, in order; written by whichever thread
// runs a step.
class StepJournal {
public:
    // Locked because steps can come from the tap thread as well as from the thread that asked for
    // the change.
    void add(const std::string& step) {
        std::lock_guard<std::mutex> hold(lock_);
        steps_.push_back(step);
    }
    // Empties the journal as it reads it, so each call returns just the steps since the last one.
    // Tests use this to compare one phase at a time, or to discard steps they do not care about.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> taken;
        taken.swap(steps_);
        return taken;
    }

private:
    std::mutex lock_;
    std::vector<std::string> steps_;
};
// The feeds use this without a null check, so it has to be set before a feed makes its first
// transition and stay set until the last feed is gone.
StepJournal* journal = nullptr;  // set by the fixture

enum class TapMode {
    Sleeper,       // the default runTap
    QuickLoop,     // tapLoop returns at once
    NeverRunning,  // tapMain returns without marking the thread running
    Worker,        // runTap works inside the feed's state synchronizer
};

class TestTapTrunk : public TapSourceTrunk {
public:
    using TapSourceTrunk::TapSourceTrunk;
    SourceJack* newJack(IDD_ENV*, IDD_PATCH*, IDD_SETUP_PARAM*) override { return nullptr; }
};

class TestTapFeed : public TapSourceFeed {
public:
    // The name is copied for the journal entries, and the log identity built from it is what the
    // expected fault and log texts contain.
    TestTapFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup, TapMode mode)
        : TapSourceFeed(driver, setup), mode_(mode), name_(setup->name) {
        logIdent_.setString("TestTapFeed<%s>", setup->name);
    }
    SourceTrunk* newTrunk(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestTapTrunk, "TestTapTrunk", this, setup);
    }

    void runTap(IDD_ENV* env) override {
        // Counts in each mode that gets here, so a rising number proves that the thread is working
        // and a constant one that it has ended.
        runs.fetch_add(1, std::memory_order_relaxed);
        if (mode_ != TapMode::Worker) return TapSourceFeed::runTap(env);
        // A unit of work that depends on the state: inside the synchronizer,
        // walking the driver's tree; a pending change is driven on at once.
        if (stateSync().enterStateSem_blocking() == 0) {
            // Taken inside the state synchronizer, so the order is state first, graph second. The
            // lock keeps the feed list and the engaged flags steady during the walk; the answers
            // are not used, as the reads themselves are the load.
            RWLockShared hold(driver()->graphLock());
            for (SourceFeed* f = driver()->firstFeed(); f; f = f->nextFeed()) f->isEngaged();
        }
        // Leaving can drive a pending change onward, so transition steps may run on the tap thread
        // here while another thread is asking for the same change.
        stateSync().leaveStateSem(env);
        sleepUS(200);
    }
    void tapLoop(IDD_ENV* env) override {
        if (mode_ != TapMode::QuickLoop) return TapSourceFeed::tapLoop(env);
        // Release pairs with the acquire load in the test that waits for this flag. The base loop
        // is skipped, so runTap is not called in this mode.
        loopReturned.store(true, std::memory_order_release);
    }
    void tapMain(IDD_ENV* env) override {
        // Skipping the base leaves the thread unmarked, which start() has to notice and report as
        // a failed start.
        if (mode_ != TapMode::NeverRunning) TapSourceFeed::tapMain(env);
    }

    bool beginTransition_sync(IDD_ENV*, uint16_t from, uint32_t, uint16_t to) override {
        StepGuard guard(this);
        journal->add(step("begin", from, to));
        // Returning false makes the change end in the error state. The step is recorded either
        // way.
        return !failBegin;
    }
    bool passTransition_sync(IDD_ENV*, uint16_t from, uint32_t, uint16_t to) override {
        StepGuard guard(this);
        // Recorded before the answer is chosen, so pending attempts appear in the journal too.
        // With pendingPasses at 1, one change shows two pass steps, of which the second completes
        // it.
        journal->add(step("pass", from, to));
        if (pendingPasses.load(std::memory_order_relaxed) > 0) {
            pendingPasses.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        // With alternatePasses set, calls 0, 2, 4 and so on answer "pending" and the odd ones
        // complete. Without it the counter is not touched, because the condition stops at the
        // flag.
        return !(alternatePasses && (passCalls.fetch_add(1, std::memory_order_relaxed) & 1) == 0);
    }
    void finishTransition_sync(IDD_ENV*, uint16_t from, uint32_t, uint16_t to) override {
        StepGuard guard(this);
        journal->add(step("finish", from, to));
    }

    // Marks the thread running without a thread.
    void pretendRunning() { markThreadRunning(); }
    uint16_t state() { return stateSync().getState(); }

    std::atomic<int> runs{0};
    std::atomic<bool> loopReturned{false};
    std::atomic<int> pendingPasses{0};  // so many pass steps answer "pending"
    bool alternatePasses = false;       // every other pass step answers "pending"
    bool failBegin = false;
    std::atomic<bool> stepsOverlapped{false};

private:
    // Notes transition steps of this feed that run on two threads at once.
    class StepGuard {
    public:
        // The counter's previous value is zero when no other step of this feed is running.
        // Anything else means two at once. The flag is not cleared again, so a single overlap
        // during a long run is still visible at the end.
        explicit StepGuard(TestTapFeed* feed) : feed_(feed) {
            if (feed_->inStep_.fetch_add(1, std::memory_order_acq_rel) != 0)
                feed_->stepsOverlapped.store(true, std::memory_order_relaxed);
        }
        ~StepGuard() { feed_->inStep_.fetch_sub(1, std::memory_order_acq_rel); }

    private:
        TestTapFeed* feed_;
    };

    // Builds entries such as "f begin 5->15", with the states as plain numbers. In these tests 5
    // is offline, 9 pause, 15 running and 4 error.
    std::string step(const char* what, uint16_t from, uint16_t to) const {
        return name_ + " " + what + " " + std::to_string(from) + "->" + std::to_string(to);
    }

    TapMode mode_;
    std::string name_;
    std::atomic<int> passCalls{0};
    std::atomic<int> inStep_{0};
};

// newFeed has a fixed signature with no place for a mode, so the fixture leaves it here just
// before it has a feed created.
TapMode nextMode = TapMode::Sleeper;  // mode of the next feed created

class TestTapDriver : public TapSourceDriver {
public:
    explicit TestTapDriver(IDD_SETUP_PARAM* setup) : TapSourceDriver(setup) {}
    SourceFeed* newFeed(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestTapFeed, "TestTapFeed", this, setup, nextMode);
    }
};

const char* tapTest_getDriverID() { return "TapTestSource"; }

IDDHND_SOURCE_ENTITY tapTest_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN*, IDD_SETUP_PARAM* setup) {
    return src_deployEntity(env, MEM_NEW(TestTapDriver, "TestTapDriver", setup));
}

// The driver ID and the entity creation are the test's own; the other functions come from the
// shared source code. The fixture works through this table, as a host would.
IDD_SOURCE_DRIVER tapTestSource_driver = src_driverTable(src_getAPIType, tapTest_getDriverID, src_getDriverVersion,
                                                         src_getDescription, tapTest_createEntity);

// Waits without a deadline (the test runner's timeout ends a hang).
template <typename Condition>
void await(Condition condition) {
    while (!condition()) sleepUS(1000);
}

using Steps = std::vector<std::string>;

class TapSourceTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        journal = &journal_;
        // The mode is a global and would otherwise carry over from the test before.
        nextMode = TapMode::Sleeper;
        IDD_SETUP_PARAM setup = setupOf("d");
        entity_ = drv().createEntity(env(), nullptr, &setup);
        ASSERT_NE(entity_, nullptr);
    }
    void TearDown() override {
        // Destroying the entity can still take feeds through transition steps, so the journal
        // pointer is cleared only afterwards.
        if (entity_) drv().destroyEntity(env(), entity_);
        journal = nullptr;
        ManagerTest::TearDown();
    }

    IDD_SOURCE_DRIVER& drv() { return tapTestSource_driver; }
    TestTapFeed* feed(const char* name, TapMode mode = TapMode::Sleeper) {
        nextMode = mode;
        IDD_SETUP_PARAM setup = setupOf(name);
        // Goes through the driver table, so the feed joins the driver's list and follows its state
        // changes. The cast holds because this driver's newFeed creates no other type.
        return static_cast<TestTapFeed*>(SourceFeed::fromHandle(drv().createFeed(env(), entity_, &setup)));
    }
    uint16_t changeDriverState(uint16_t state) { return drv().changeState(env(), entity_, 1000, state); }
    bool engaged(SourceFeed* f) {
        // The engaged flag is read under the graph lock, the same lock the worker feed holds when
        // it reads it.
        RWLockShared hold(SourceDriver::fromHandle(entity_)->graphLock());
        return f->isEngaged();
    }

    StepJournal journal_;
    IDDHND_SOURCE_ENTITY entity_ = nullptr;
};

// ---- thread start and stop ---------------------------------------------------------------

TEST_F(TapSourceTest, StartRunsTheThreadUntilStopAndTheFeedCanStartAgain) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    TestTapFeed* f = feed("f");
    ASSERT_NE(f, nullptr);

    // The second round shows that stop leaves nothing behind that would keep the feed from
    // starting again.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(f->start(env()), 0) << takeFault();
        EXPECT_EQ(f->threadState(), 1);
        int before = f->runs.load();
        // Waits for two more units of work, so one that was already under way when the count was
        // read is not enough.
        await([&] { return f->runs.load() > before + 1; });

        f->stop(env());
        EXPECT_EQ(f->threadState(), 0);
        // The request has to be withdrawn once the thread is gone, or the next thread would end as
        // soon as it started.
        EXPECT_FALSE(f->stopRequested());
        int atStop = f->runs.load();
        sleepUS(20000);
        EXPECT_EQ(f->runs.load(), atStop) << "the thread has ended before stop returns";
    }
    EXPECT_EQ(takeFault(), "");

    std::string log = writer.joined();
    size_t start = log.find("TestTapFeed<f>|Tap: Thread start");
    size_t end = log.find("TestTapFeed<f>|Tap: Thread end");
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(start, end);
    // Searching from the first end line finds the start of the second round, not the first one
    // again.
    EXPECT_NE(log.find("TestTapFeed<f>|Tap: Thread start", end), std::string::npos) << log;
    EXPECT_EQ(log.find("Thread start error"), std::string::npos) << log;
}

TEST_F(TapSourceTest, StartWhileRunningFailsAndLeavesTheThreadAlone) {
    TestTapFeed* f = feed("f");
    ASSERT_EQ(f->start(env()), 0);
    await([&] { return f->runs.load() > 0; });

    // The refused start must not touch the running thread: the state stays 1, no stop is
    // requested, and the work count keeps rising.
    EXPECT_EQ(f->start(env()), -1);
    std::string fault = takeFault();
    EXPECT_NE(fault.find("TapSourceFeed~start} TestTapFeed<f>: Thread already running"), std::string::npos) << fault;
    EXPECT_EQ(f->threadState(), 1);
    EXPECT_FALSE(f->stopRequested());
    int runs = f->runs.load();
    await([&] { return f->runs.load() > runs + 1; });  // still working

    f->stop(env());
    EXPECT_EQ(f->threadState(), 0);
}

// The value comes back in the fault text as rc=11, which shows that the result of thread creation
// is passed on and not replaced.
int refuseThread(IDD_ENV*, IDD_THREAD_FUNC, void*) { return 11; }

struct StartFailureCase {
    const char* label;
    TapMode mode;
    bool createFails;
    const char* fault;
    const char* threadLine;  // logged by the thread, or null
};

class TapStartFailureTest : public TapSourceTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(TapStartFailureTest, FailedStartRaisesItsFaultAndClearsTheThreadState) {
    const StartFailureCase& c = GetParam();
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    TestTapFeed* f = feed("f", c.mode);

    // A copy of the function table with one entry exchanged, so the environment's own table is not
    // altered. It lives on the stack, so the old pointer is put back right after start returns and
    // before anything else uses the environment.
    IDD_ENV_FUNC_TABLE refusing = *env()->funcs;
    refusing.createDetachedThread = refuseThread;
    const IDD_ENV_FUNC_TABLE* saved = env()->funcs;
    if (c.createFails) env()->funcs = &refusing;
    int result = f->start(env());
    env()->funcs = saved;

    EXPECT_EQ(result, -1);
    EXPECT_EQ(f->threadState(), 0);
    std::string fault = takeFault();
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    if (c.threadLine) {
        EXPECT_NE(writer.joined().find(c.threadLine), std::string::npos) << writer.joined();
    }
    // Neither case may log an end: in one no thread existed, and in the other it never reached the
    // running state.
    EXPECT_EQ(writer.joined().find("Tap: Thread end"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    TapSource, TapStartFailureTest,
    ::testing::Values(StartFailureCase{"CreateFails", TapMode::Sleeper, true,
                                       "TestTapFeed<f>: Thread create failed, rc=11", nullptr},
                      StartFailureCase{"NeverRunning", TapMode::NeverRunning, false,
                                       "TestTapFeed<f>: Thread start failed, rc=-2",
                                       "{TapSourceFeed~tapEntry} TestTapFeed<f>: Thread start error"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.label); });

// A loop that returns early must not end the thread, because its state would then say running with
// nothing behind it. The thread waits for stop and logs its end only then.
TEST_F(TapSourceTest, TapLoopThatReturnsAtOnceKeepsTheThreadUntilStop) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    TestTapFeed* f = feed("f", TapMode::QuickLoop);
    ASSERT_EQ(f->start(env()), 0);
    await([&] { return f->loopReturned.load(std::memory_order_acquire); });
    sleepUS(30000);  // room for a thread that would end on its own
    EXPECT_EQ(f->threadState(), 1);
    EXPECT_EQ(writer.joined().find("Tap: Thread end"), std::string::npos);

    f->stop(env());
    EXPECT_EQ(f->threadState(), 0);
    EXPECT_EQ(f->runs.load(), 0);
    EXPECT_NE(writer.joined().find("TestTapFeed<f>|Tap: Thread end"), std::string::npos);
}

TEST_F(TapSourceTest, OnlyAFeedWithARunningThreadComplainsWhenDestroyed) {
    IDD_SETUP_PARAM setup = setupOf("loose");
    SourceDriver* driver = SourceDriver::fromHandle(entity_);
    for (bool running : {false, true}) {
        // Built directly instead of through the driver table, so that the test can delete the feed
        // itself and capture what its destructor prints.
        TestTapFeed* f = MEM_NEW(TestTapFeed, "TestTapFeed", driver, &setup, TapMode::Sleeper);
        ASSERT_NE(f, nullptr);
        if (running) f->pretendRunning();
        StdoutCapture out;
        MEM_DELETE(f);
        // Compares two truth values: the complaint must appear for the feed marked as running and
        // must be absent for the other.
        EXPECT_EQ(out.text().find("TapSourceFeed|dtor: Active thread(s)") != std::string::npos, running) << out.text();
    }
}

// ---- transport -------------------------------------------------------------------------

TEST_F(TapSourceTest, DriverChangeReachesEveryFeedAndWaitsForPendingOnes) {
    TestTapFeed* a = feed("a");
    TestTapFeed* b = feed("b");  // first in the driver's list

    // The newest feed heads the list, so b goes through its three steps before a begins.
    EXPECT_EQ(changeDriverState(STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    EXPECT_EQ(journal_.take(), (Steps{"b begin 5->15", "b pass 5->15", "b finish 5->15", "a begin 5->15",
                                      "a pass 5->15", "a finish 5->15"}));

    a->pendingPasses = 1;
    // The driver cannot report pause while one of its feeds is pending. The change still reaches
    // both feeds: b is finished, and a has begun and passed once but has no finish step.
    EXPECT_EQ(changeDriverState(STREAM_STATE_PAUSE), STREAM_STATE_TRANSITION);
    EXPECT_EQ(journal_.take(), (Steps{"b begin 15->9", "b pass 15->9", "b finish 15->9", "a begin 15->9",
                                      "a pass 15->9"}));
    EXPECT_EQ(b->state(), STREAM_STATE_PAUSE);
    EXPECT_EQ(a->state(), STREAM_STATE_TRANSITION);

    // Asking again drives the driver's pending pass, which drives the feed's.
    EXPECT_EQ(changeDriverState(STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    // The repeated request continues where a stopped: no second begin, and no steps for b, which
    // is already in pause.
    EXPECT_EQ(journal_.take(), (Steps{"a pass 15->9", "a finish 15->9"}));
    EXPECT_EQ(a->state(), STREAM_STATE_PAUSE);
    EXPECT_EQ(takeFault(), "");
}

TEST_F(TapSourceTest, EngagedFeedTakesOverTheDriverStateAndStopTakesItOffline) {
    ASSERT_EQ(changeDriverState(STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    TestTapFeed* f = feed("f");

    // The feed was created after the driver went to pause and is still offline. Enabling it starts
    // its thread and brings it to the driver's state, so its steps run from 5 to 9; disabling
    // takes the same way back.
    ASSERT_EQ(drv().enableFeed(env(), f->handle()), 0) << takeFault();
    EXPECT_EQ(journal_.take(), (Steps{"f begin 5->9", "f pass 5->9", "f finish 5->9"}));
    EXPECT_EQ(f->state(), STREAM_STATE_PAUSE);
    EXPECT_TRUE(engaged(f));
    EXPECT_EQ(f->threadState(), 1);

    drv().disableFeed(env(), f->handle());
    EXPECT_EQ(journal_.take(), (Steps{"f begin 9->5", "f pass 9->5", "f finish 9->5"}));
    EXPECT_FALSE(engaged(f));
    EXPECT_EQ(f->threadState(), 0);
    EXPECT_EQ(takeFault(), "");
}

TEST_F(TapSourceTest, EngageGivesUpAfterAHundredPendingAnswersAndStopStillGoesOffline) {
    ASSERT_EQ(changeDriverState(STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    TestTapFeed* f = feed("f");
    // engageFeed uses up 100 of these and gives up with 3 left. The stop that follows meets those
    // 3, and its next pass completes the change.
    f->pendingPasses = 103;  // three more than engageFeed waits for

    EXPECT_EQ(drv().enableFeed(env(), f->handle()), -1);
    std::string fault = takeFault();
    EXPECT_NE(fault.find("TapSourceDriver~engageFeed} TestTapFeed<f>: State change timeout"), std::string::npos)
        << fault;
    EXPECT_FALSE(engaged(f));
    EXPECT_EQ(f->threadState(), 0) << "enable stops the feed after the failed engage";

    // stop drove the late change to running to its end, then went offline.
    Steps steps = journal_.take();
    // One begin, 103 pending passes and the one that completes, one finish, then three steps to
    // offline, 109 in all. Entry 0 is the begin and entries 1 to 104 the passes, so the finish is
    // entry 105.
    ASSERT_EQ(steps.size(), 1u + 104u + 1u + 3u);
    EXPECT_EQ(steps[0], "f begin 5->15");
    EXPECT_EQ(steps[105], "f finish 5->15");
    EXPECT_EQ(Steps(steps.end() - 3, steps.end()), (Steps{"f begin 15->5", "f pass 15->5", "f finish 15->5"}));
    EXPECT_EQ(f->state(), STREAM_STATE_OFFLINE);
}

TEST_F(TapSourceTest, StopEndsTheThreadEvenWhenTheChangeToOfflineFails) {
    ASSERT_EQ(changeDriverState(STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    TestTapFeed* f = feed("f");
    f->failBegin = true;

    // A failed change still answers (with "error"), so the feed is engaged.
    ASSERT_EQ(drv().enableFeed(env(), f->handle()), 0);
    EXPECT_EQ(f->state(), STREAM_STATE_ERROR);
    journal_.take();

    drv().disableFeed(env(), f->handle());
    // The begin fails again, but pass and finish still run and the state stays at error. The
    // change starts from 4 because enabling already ended there. The thread must end all the same,
    // since stop cannot depend on a successful change.
    EXPECT_EQ(journal_.take(), (Steps{"f begin 4->5", "f pass 4->5", "f finish 4->5"}));
    EXPECT_EQ(f->state(), STREAM_STATE_ERROR);
    EXPECT_EQ(f->threadState(), 0);
}

// ---- under load ------------------------------------------------------------------------

class TapSourceConcurrency : public TapSourceTest {};

TEST_F(TapSourceConcurrency, StartChangeStateStopCyclesWhileTheTapThreadWorks) {
    TestTapFeed* f = feed("w", TapMode::Worker);
    TestTapFeed* idle = feed("i");  // never started: follows the driver all the same
    // Makes a change need more than one pass, so it stays open for a while and either the asking
    // thread or the working tap thread may complete it.
    f->alternatePasses = true;
    const uint16_t states[] = {STREAM_STATE_PRELOAD, STREAM_STATE_PAUSE, STREAM_STATE_RUNNING, STREAM_STATE_PAUSE};

    for (int cycle = 0; cycle < 8; cycle++) {
        ASSERT_EQ(drv().enableFeed(env(), f->handle()), 0) << takeFault();
        for (uint16_t state : states) {
            uint16_t answer;
            while ((answer = changeDriverState(state)) == STREAM_STATE_TRANSITION) sleepUS(100);
            ASSERT_EQ(answer, state);
            // Asking for no state at all changes nothing and returns the present one. Both feeds
            // must have arrived by the time the driver answers, including the one without a
            // thread.
            EXPECT_EQ(f->changeState(env(), 0, STREAM_STATE_NONE), state);
            EXPECT_EQ(idle->changeState(env(), 0, STREAM_STATE_NONE), state);
        }
        drv().disableFeed(env(), f->handle());
        ASSERT_EQ(f->threadState(), 0);
        EXPECT_EQ(f->changeState(env(), 0, STREAM_STATE_NONE), STREAM_STATE_OFFLINE);
        // Drops the steps of this cycle, as the test is interested in the states and overlaps and
        // not in the sequence.
        journal_.take();
    }
    EXPECT_GT(f->runs.load(), 0);
    EXPECT_FALSE(f->stepsOverlapped.load());
    EXPECT_EQ(takeFault(), "");
}

// ---- closing inputs --------------------------------------------------------------------

// An input whose status the test sets; counts what the keeper asks of it.
struct FakeInput : IDD_INPUT {
    std::atomic<uint32_t> status{0};
    std::atomic<int> statusCalls{0};
    std::atomic<int> abandoned{0};
    // Runs inside the abandon call, so a test can call back into the keeper at exactly that
    // moment.
    std::function<void()> onAbandon;

    FakeInput();
    explicit FakeInput(uint32_t s) : FakeInput() { status = s; }
};

// The keeper knows its inputs only as IDD_INPUT; the cast back holds because the table with this
// function is given to FakeInput objects alone. A status of 0 means idle, any other value busy.
uint32_t fakeStatus(IDD_INPUT* input, IDD_ENV*) {
    auto* fake = static_cast<FakeInput*>(input);
    fake->statusCalls.fetch_add(1, std::memory_order_relaxed);
    return fake->status.load(std::memory_order_relaxed);
}

void fakeAbandon(IDD_INPUT* input, IDD_ENV*) {
    auto* fake = static_cast<FakeInput*>(input);
    fake->abandoned.fetch_add(1, std::memory_order_relaxed);
    if (fake->onAbandon) fake->onAbandon();
}

// The remaining entries stay null, so these fakes work only as long as the keeper calls nothing
// but abandon and getStatus.
IDD_INPUT_FUNC_TABLE makeFakeInputTable() {
    IDD_INPUT_FUNC_TABLE table{};
    table.abandon = fakeAbandon;
    table.getStatus = fakeStatus;
    return table;
}
const IDD_INPUT_FUNC_TABLE fakeInputTable = makeFakeInputTable();

// Defined down here because it needs the table, which in turn needs functions that use the
// complete type.
FakeInput::FakeInput() : IDD_INPUT{&fakeInputTable} {}

using ClosingInputKeeperTest = ManagerTest;

// The flag is the result expected from the first processClosing: true while at least one busy
// input remains. With statuses 1, 0, 2, 0 the second and fourth input are abandoned and the answer
// is true.
struct ClosingCase {
    std::vector<uint32_t> statuses;  // in the order added
    bool remaining;
};

class ClosingInputKeeperProcess : public ManagerTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingInputKeeperProcess, AbandonsTheIdleInputsAndKeepsTheBusyOnes) {
    const ClosingCase& c = GetParam();
    // Created at its full size, since the keeper holds pointers to the elements and the atomics
    // inside could not be moved to a larger buffer.
    std::vector<FakeInput> inputs(c.statuses.size());
    ClosingInputKeeper keeper;
    for (size_t i = 0; i < inputs.size(); i++) {
        inputs[i].status = c.statuses[i];
        ASSERT_TRUE(keeper.addInput(&inputs[i]));
    }

    EXPECT_EQ(keeper.processClosing(env()), c.remaining);
    // The statuses have not changed since the pass, so they still tell which inputs it should have
    // abandoned.
    for (const FakeInput& in : inputs) EXPECT_EQ(in.abandoned.load(), in.status == 0 ? 1 : 0);

    // Once idle, the rest go as well; nothing goes twice.
    for (FakeInput& in : inputs) in.status = 0;
    EXPECT_FALSE(keeper.processClosing(env()));
    for (const FakeInput& in : inputs) EXPECT_EQ(in.abandoned.load(), 1);
}

// Covers an empty list and idle inputs at the front, at the back, throughout and in between,
// because removing a list entry differs by its position.
INSTANTIATE_TEST_SUITE_P(ClosingInputKeeper, ClosingInputKeeperProcess,
                         ::testing::Values(ClosingCase{{}, false}, ClosingCase{{1, 0}, true},
                                           ClosingCase{{0, 1}, true}, ClosingCase{{0, 0}, false},
                                           ClosingCase{{3, 1}, true}, ClosingCase{{1, 0, 2, 0}, true}));

TEST_F(ClosingInputKeeperTest, InputsAreAbandonedOutsideTheLock) {
    ClosingInputKeeper keeper;
    FakeInput first(0);
    FakeInput second(0);
    // Abandoning the first lists the second: the keeper must not be locked then.
    first.onAbandon = [&] { EXPECT_TRUE(keeper.addInput(&second)); };
    ASSERT_TRUE(keeper.addInput(&first));

    // The second input is added while this pass is abandoning the first. It is not picked up by
    // the same pass but stays listed for the next one.
    keeper.processClosing(env());
    EXPECT_EQ(first.abandoned.load(), 1);
    EXPECT_EQ(second.abandoned.load(), 0);
    EXPECT_FALSE(keeper.processClosing(env()));
    EXPECT_EQ(second.abandoned.load(), 1);
}

TEST_F(ClosingInputKeeperTest, AbandonTakesEveryInputWithoutAskingItsStatus) {
    ClosingInputKeeper keeper;
    FakeInput busy(1);
    FakeInput idle(0);
    ASSERT_TRUE(keeper.addInput(&busy));
    ASSERT_TRUE(keeper.addInput(&idle));

    keeper.abandon(env());
    EXPECT_EQ(busy.abandoned.load(), 1);
    EXPECT_EQ(idle.abandoned.load(), 1);
    // Inputs are given up whatever they would have answered, so the busy one goes too and no
    // status is requested.
    EXPECT_EQ(busy.statusCalls.load() + idle.statusCalls.load(), 0);
    EXPECT_FALSE(keeper.processClosing(env()));
    keeper.abandon(env());  // nothing left
    EXPECT_EQ(busy.abandoned.load(), 1);
}

TEST_F(ClosingInputKeeperTest, DestructorNamesTheListItLeavesBehind) {
    FakeInput busy(1);
    StdoutCapture out;
    {
        ClosingInputKeeper keeper;
        ASSERT_TRUE(keeper.addInput(&busy));
    }
    std::string text = out.text();
    const char prefix[] = "ClosingInputKeeper|dtor:  Unfreed closing list ";
    size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    // The destructor reports the list but does not abandon the inputs; that remains the job of
    // whoever owns the keeper.
    EXPECT_EQ(busy.abandoned.load(), 0);

    // The named list is the one node still allocated: free it here.
    void* node = nullptr;
    // Reads the printed address back from the message, since the keeper that held the list is gone
    // and offers no other way to reach the node.
    ASSERT_EQ(sscanf(text.c_str() + at + strlen(prefix), "%p", &node), 1);
    MEM_FREE(node);

    StdoutCapture quiet;
    { ClosingInputKeeper empty; }
    EXPECT_EQ(quiet.text().find("ClosingInputKeeper|dtor"), std::string::npos);
}

class ClosingInputKeeperConcurrency : public ManagerTest {};

TEST_F(ClosingInputKeeperConcurrency, EveryInputListedWhileProcessingIsAbandonedOnce) {
    const int count = 500;
    std::vector<FakeInput> inputs(count);
    ClosingInputKeeper keeper;
    std::atomic<bool> allIdle{false};

    // Lists the inputs, every other one busy, then lets the busy ones go idle.
    std::thread source([&] {
        for (int i = 0; i < count; i++) {
            // Odd inputs start busy. The status is set before the input is listed, because the
            // other thread may ask for it immediately afterwards.
            inputs[i].status = i & 1;
            while (!keeper.addInput(&inputs[i])) threadYield();
        }
        // Some of these inputs were abandoned long ago, but the objects belong to the test's
        // vector, so writing to them is still valid.
        for (FakeInput& in : inputs) in.status = 0;
        allIdle.store(true, std::memory_order_release);
    });
    for (;;) {
        // Read before the pass, not after it. If it is true, everything was listed and idle when
        // the pass began, so an empty result is final. Read afterwards, it could become true just
        // after a pass that missed the last inputs, and the loop would end too early.
        bool done = allIdle.load(std::memory_order_acquire);
        if (!keeper.processClosing(env()) && done) break;
    }
    source.join();

    // Exactly one abandon each: 0 would be an input lost while it was being listed, 2 one that was
    // handled by two passes.
    for (const FakeInput& in : inputs) ASSERT_EQ(in.abandoned.load(), 1);
}

}  // namespace
