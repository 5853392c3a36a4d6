/*
 * Drives the manager's transport operations and its detached threads against fakes and checks what
 * each side saw. Fake groups are handed to the manager's registry and write their state changes
 * into logs held by the fixture, so the tests can read the order of events even after the groups
 * are gone. The thread tests start real threads, hold them with atomics or watch the log text, and
 * wait for their end acknowledgements before the data they use goes out of scope. The last test
 * needs no manager and checks the error record alone.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

// What the fake groups saw; outlives the groups, which the registry frees.
struct GroupLog {
    std::vector<std::string> history;
    int calls = 0;
    uint16_t state = STREAM_STATE_OFFLINE;
};

// A group that needs a few calls to reach each state and records what it saw.
class FakeGroup : public SyncEntityProxy {
public:
    FakeGroup(const char* label, GroupLog* log, int callsPerChange) : log_(log), callsPerChange_(callsPerChange) {
        setLabel(label);
    }
    uint16_t changeState(IDD_ENV*, uint32_t, uint16_t target) override {
        log_->calls++;
        // A call for the state already reached still counts in calls but adds nothing to history,
        // so the tests can tell extra passes from extra changes.
        if (target == log_->state) return target;
        // With callsPerChange 3, the first two calls raise pending_ to 1 and 2 and report a
        // transition; the third resets it, stores the target and records it. The manager therefore
        // has to call again until the target itself comes back.
        if (++pending_ < callsPerChange_) return STREAM_STATE_TRANSITION;
        pending_ = 0;
        log_->state = target;
        log_->history.push_back(std::to_string(target));
        return target;
    }
    void seekMS(IDD_ENV*, unsigned ms) override { log_->history.push_back("seek" + std::to_string(ms)); }

private:
    GroupLog* log_;
    int callsPerChange_;
    int pending_ = 0;
};

// Puts commas only between entries, so an empty history gives an empty string and {"15", "9"}
// gives "15,9".
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

class TransportTest : public ManagerTest {
protected:
    void SetUp() override {
        // The base fixture goes first because addGroups() already works with mgr().
        ManagerTest::SetUp();
        addGroups();
        tsrErr_init(&err);
    }
    // May be called again after a reset has released the groups. The new groups write to the same
    // two logs, so state and history carry on from the earlier ones.
    void addGroups() {
        // The two groups need 2 and 3 calls for a change, so they finish at different times and a
        // pass has to keep going for the slower one.
        mgr()->proxyTray().appendGroup(MEM_NEW(FakeGroup, "test", "show-a", &a, 2));
        mgr()->proxyTray().appendGroup(MEM_NEW(FakeGroup, "test", "show-b", &b, 3));
    }
    void TearDown() override {
        // Taking the groups offline calls into them, and they write to a and b, so this has to
        // happen while the fixture's logs still exist.
        mgr()->reset();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    GroupLog a, b;
    TSRErr err;
};

}  // namespace

TEST_F(TransportTest, FirstOperationSetsUpThenEachStateIsReachedOnce) {
    EXPECT_EQ(mgr()->transportState(), BasicManager::TS_NOT_SET_UP);
    EXPECT_EQ(mgr()->play(&err, nullptr), 0);
    EXPECT_EQ(mgr()->transportState(), BasicManager::TS_PLAYING);
    EXPECT_EQ(tsrErr_getMessage(&err), nullptr);
    int calls = a.calls + b.calls;
    // Without this check the comparison after the second play could pass as 0 == 0.
    ASSERT_GT(calls, 0);
    EXPECT_EQ(mgr()->play(&err, nullptr), 0);
    EXPECT_EQ(a.calls + b.calls, calls) << "a second play makes no pass";
    EXPECT_EQ(mgr()->pause(&err, nullptr), 0);
    EXPECT_EQ(mgr()->preload(&err, nullptr), 0);
    mgr()->idle(nullptr);
    EXPECT_EQ(mgr()->transportState(), BasicManager::TS_IDLE);
    // One entry for each of play, pause, preload and idle, in that order, although each change
    // took several calls.
    EXPECT_EQ(join(a.history), "15,9,8,5");
    EXPECT_EQ(join(b.history), "15,9,8,5");
}

TEST_F(TransportTest, LabelsSelectGroups) {
    EXPECT_EQ(mgr()->play(&err, "show-b"), 0);
    EXPECT_EQ(join(a.history), "");
    EXPECT_EQ(join(b.history), "15");
    EXPECT_EQ(mgr()->pause(&err, ""), 0);  // the empty label selects every group
    // Group a was left out of the play, so its first recorded change is the pause; b already has
    // the 15 before it.
    EXPECT_EQ(join(a.history), "9");
    EXPECT_EQ(join(b.history), "15,9");
}

namespace {
// Fails, or never finishes, every change.
class StuckGroup : public SyncEntityProxy {
public:
    explicit StuckGroup(uint16_t answer) : answer_(answer) { setLabel("stuck"); }
    uint16_t changeState(IDD_ENV*, uint32_t, uint16_t target) override {
        if (target == STREAM_STATE_OFFLINE) return target;  // lets teardown through
        return answer_;
    }

private:
    uint16_t answer_;
};
}  // namespace

TEST_F(TransportTest, PassGivesUpOnAGroupThatKeepsFailing) {
    // Joins the two working groups from the fixture, so the play has to fail because of a single
    // member.
    mgr()->proxyTray().appendGroup(MEM_NEW(StuckGroup, "test", STREAM_STATE_NONE));
    EXPECT_LT(mgr()->play(&err, nullptr), 0);
    ASSERT_NE(tsrErr_getMessage(&err), nullptr);
    EXPECT_NE(std::string(tsrErr_getMessage(&err)).find("Group 'stuck' failed to change to state 15"),
              std::string::npos)
        << tsrErr_getMessage(&err);
    EXPECT_NE(mgr()->transportState(), BasicManager::TS_PLAYING);
}

TEST_F(TransportTest, SeekWhilePlayingGoesOfflineSeeksAndResumes) {
    EXPECT_EQ(mgr()->seek(&err, 250, nullptr), 0);  // not playing: only positions
    EXPECT_EQ(join(a.history), "seek250");
    EXPECT_EQ(mgr()->play(&err, nullptr), 0);
    EXPECT_EQ(mgr()->seek(&err, 1500, nullptr), 0);
    // The first seek adds no state change. The second finds the groups at 15, so 5 comes before
    // seek1500 and 15 after it: the position changes only while the group is out of the playing
    // state.
    EXPECT_EQ(join(a.history), "seek250,15,5,seek1500,15");
    EXPECT_EQ(join(b.history), "seek250,15,5,seek1500,15");
    EXPECT_EQ(mgr()->transportState(), BasicManager::TS_PLAYING);
}

TEST_F(TransportTest, ResetTakesGroupsOfflineAndLogsCompletionOnlyAfterSetup) {
    RecordingWriter w;
    // Takes the address of w, which is declared first so that it is destroyed after the swap.
    WriterSwap swap(env(), &w, 26);
    mgr()->reset();  // never set up: no completion line; the groups are released
    for (const auto& l : w.lines) EXPECT_EQ(l.text.find("teardown complete"), std::string::npos);
    EXPECT_EQ(mgr()->proxyTray().firstGroup(), nullptr);
    addGroups();
    EXPECT_EQ(mgr()->play(&err, nullptr), 0);
    mgr()->reset();
    // Readable although the group has been freed, because the state lives in the fixture's log.
    EXPECT_EQ(a.state, STREAM_STATE_OFFLINE);
    EXPECT_EQ(mgr()->proxyTray().firstGroup(), nullptr);
    EXPECT_EQ(mgr()->transportState(), BasicManager::TS_NOT_SET_UP);
    bool setup = false, complete = false;
    for (const auto& l : w.lines) {
        // Both pieces must occur in the same line; |= keeps an earlier match while later lines are
        // looked at.
        setup |= l.text.find("] TSRManager 0x") != std::string::npos && l.text.find(" setup") != std::string::npos;
        complete |= l.text.find(" teardown complete") != std::string::npos;
    }
    EXPECT_TRUE(setup);
    EXPECT_TRUE(complete);
}

// ---- threads ------------------------------------------------------------------

namespace {

// Shared by the test and its threads, with one slot per thread index; 65 of the 70 are used. The
// ids start at -9 so that a slot nobody wrote differs from the -1 of a thread without an ID.
struct ThreadProbe {
    std::atomic<int> started{0};
    std::atomic<int> release{0};
    std::vector<int> ids = std::vector<int>(70, -9);
    std::vector<std::string> idents = std::vector<std::string>(70);
    std::vector<int> acks = std::vector<int>(70, 0);
};

struct ThreadArg {
    ThreadProbe* probe;
    int index;
};

void probeThread(IDD_ENV* env, int concurrencyID, void* p) {
    ThreadArg* a = static_cast<ThreadArg*>(p);
    // The slot is filled before started is raised. The vectors are not atomic, so this order is
    // what lets the test read a slot once it has seen the count.
    a->probe->ids[a->index] = concurrencyID;
    a->probe->idents[a->index] = env->ident;
    a->probe->started.fetch_add(1);
    while (!a->probe->release.load()) sleepUS(1000);
    // The acknowledgement goes to memory owned by the test, so the probe must live until the
    // thread has ended.
    ddenv::setThreadEndAck(env, &a->probe->acks[a->index], 1);
}

// Polls about once a millisecond, for at least 5 seconds before giving up. The condition runs once
// more for the result, so it must bear being called again after it was true.
bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000 && !cond(); i++) sleepUS(1000);
    return cond();
}

}  // namespace

TEST_F(ManagerTest, SixtyFifthThreadGetsNoConcurrencyID) {
    ThreadProbe probe;
    // Sized once before any thread starts, since each thread keeps a pointer to its element.
    std::vector<ThreadArg> args(65);
    for (int i = 0; i < 65; i++) {
        args[i] = {&probe, i};
        ASSERT_EQ(ddenv::createDetachedThread(env(), probeThread, &args[i]), 0);
        // Waiting for each thread before starting the next makes index 64 the 65th to ask, while
        // the first 64 are still held and keep their IDs.
        ASSERT_TRUE(waitFor([&] { return probe.started.load() == i + 1; }));
    }
    // IDs may be handed out in any order; sorted, the first 64 must be exactly 0 to 63, without
    // gaps or duplicates.
    std::vector<int> sorted(probe.ids.begin(), probe.ids.begin() + 64);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 64; i++) EXPECT_EQ(sorted[i], i);
    EXPECT_EQ(probe.ids[64], -1);
    EXPECT_EQ(probe.idents[64], "??");
    EXPECT_EQ(probe.idents[7].size(), 2u);
    // Only now may the threads end; an earlier release could free IDs for later threads to take.
    probe.release = 1;
    for (int i = 0; i < 65; i++)
        ASSERT_TRUE(waitFor([&] { return __atomic_load_n(&probe.acks[i], __ATOMIC_SEQ_CST) == 1; }));
    // Ended heaps are freed by the dispatcher.
    mgr()->runDispatch([](void*, unsigned, void*, short) {}, nullptr);
}

namespace {
int g_faultyAck = 0;
// The argument picks the case: non-null raises a text fault and registers an acknowledgement, null
// leaves just a fault code.
void faultyThread(IDD_ENV* env, int, void* p) {
    TracePrinter tp(env, "Worker~run");
    if (p) {
        tp.raiseFault("worker broke");
        ddenv::setThreadEndAck(env, &g_faultyAck, 1);
    } else {
        ddenv::setFaultCode(env, -7);  // and no end acknowledgement
    }
}
}  // namespace

TEST_F(ManagerTest, UnhandledThreadFaultsAreLoggedAtThreadEnd) {
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    // The 1 is only a non-null marker and is never dereferenced.
    ASSERT_EQ(ddenv::createDetachedThread(env(), faultyThread, (void*)1), 0);
    ASSERT_EQ(ddenv::createDetachedThread(env(), faultyThread, nullptr), 0);
    auto all = [&] { return w.joined(); };
    // The threads end in their own time and in either order, so the test polls until all three
    // texts are in the log.
    ASSERT_TRUE(waitFor([&] {
        std::string s = all();
        // The thread without an acknowledgement says so after its fault lines.
        return s.find("unlogged fault code -7") != std::string::npos &&
               s.find("{F(-1)|thread} Thread terminated with unlogged fault\n  {CR(-1)|Worker~run|thread} worker broke") !=
                   std::string::npos &&
               s.find("{thread} No thread end ack var given") != std::string::npos;
    })) << all();
    ASSERT_TRUE(waitFor([&] { return __atomic_load_n(&g_faultyAck, __ATOMIC_SEQ_CST) == 1; }));
    sleepUS(100000);  // the thread without an acknowledgement cannot be waited for
}

TEST(ErrorRecord, InitResetAndMessage) {
    TSRErr err;
    tsrErr_init(&err);
    EXPECT_EQ(tsrErr_getMessage(&err), nullptr);
    StdoutCapture cap;
    // Any non-null pointer would do; the record's own address saves a second object.
    err.framePtr = &err;
    tsrErr_reset(&err);
    EXPECT_EQ(err.framePtr, nullptr);
    EXPECT_NE(cap.text().find("tsrErr|reset: framePtr != 0"), std::string::npos);
}
