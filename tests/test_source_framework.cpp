// The source driver framework through its driver-table rows, with a small
// concrete driver on the basic layer that records what the framework asks of
// it; the graph lock and the list node on their own.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "shared/BasicSourceDriver.h"
#include "shared/DDNode.h"
#include "shared/RWLock.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

// ---- a recording test driver --------------------------------------------------------

// What the test driver did, in order, and how its hooks answer.
struct Journal {
    // Tests compare the whole vector, so both the text and the order of the calls matter.
    std::vector<std::string> events;
    // TestFeed::start returns this value. The enable tests set -1 to play a feed that can't start.
    int startResult = 0;
    // Any value but 0 makes TestDriver::engageFeed return it before the feed is marked engaged.
    int engageResult = 0;

    void add(const std::string& event) { events.push_back(event); }
    // Swaps the events out and leaves the journal empty, so the next expectation sees just what
    // happened after this call. Tests also call it with the result unused to drop the events of
    // their preparation.
    std::vector<std::string> take() {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }
};
// The test components write through this pointer without a null check, in their destructors too,
// so it must stay set until the entity is destroyed.
Journal* journal = nullptr;  // set by the fixture

std::string nameOf(const ParameterMap& map) { return map.getLabel(); }

class TestJack : public BasicSourceJack {
public:
    TestJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) : BasicSourceJack(trunk, patch, setup) {
        // The tests find a component by this text, both in the journal entry of its destructor and
        // in the "++" and "--" lines of the log.
        logIdent_.setString("TestJack<%s>", setup->name);
    }
    // Runs before the base class destructor, so the inherited logIdent_ can still be read here.
    ~TestJack() override { journal->add("~" + std::string(logIdent_.get())); }
};

class TestTrunk : public BasicSourceTrunk {
public:
    TestTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup) : BasicSourceTrunk(feed, setup) {
        logIdent_.setString("TestTrunk<%s>", setup->name);
    }
    ~TestTrunk() override { journal->add("~" + std::string(logIdent_.get())); }
    // The framework creates its children through hooks like this one, which is how the recording
    // classes get into the tree. The new jack is given this trunk as its parent.
    SourceJack* newJack(IDD_ENV*, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestJack, "TestJack", this, patch, setup);
    }
};

class TestFeed : public BasicSourceFeed {
public:
    TestFeed(SourceDriver* driver, IDD_SETUP_PARAM* setup) : BasicSourceFeed(driver, setup) {
        logIdent_.setString("TestFeed<%s>", setup->name);
    }
    ~TestFeed() override { journal->add("~" + std::string(logIdent_.get())); }
    SourceTrunk* newTrunk(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestTrunk, "TestTrunk", this, setup);
    }
    // The event is added before the result is returned, so a failing start shows up in the journal
    // as well.
    int start(IDD_ENV*) override {
        journal->add("start " + nameOf(map_));
        return journal->startResult;
    }
    // Records the call first and then still runs the basic layer's own stop, so the feed is wound
    // down as it would be without the recording.
    void stop(IDD_ENV* env) override {
        journal->add("stop " + nameOf(map_));
        BasicSourceFeed::stop(env);
    }
};

class TestDriver : public BasicSourceDriver {
public:
    explicit TestDriver(IDD_SETUP_PARAM* setup) : BasicSourceDriver(setup) {
        logIdent_.setString("TestDriver<%s>", setup->name);
    }
    SourceFeed* newFeed(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestFeed, "TestFeed", this, setup);
    }
    // Records the attempt even when it is set to fail, and in that case leaves the feed
    // disengaged. On success the engaged flag changes under the exclusive graph lock, which is why
    // the tests read it under the shared one.
    int engageFeed(IDD_ENV*, SourceFeed* feed) override {
        journal->add("engage " + nameOf(feed->parameterMap()));
        if (journal->engageResult != 0) return journal->engageResult;
        RWLockExclusive hold(graphLock());
        feed->setEngaged(true);
        return 0;
    }
    // The three transition hooks do nothing but note their name with the old and new state. The 32
    // bit argument is left out of the journal.
    bool beginTransition_sync(IDD_ENV*, uint16_t from, uint32_t, uint16_t to) override {
        journal->add(step("begin", from, to));
        return true;
    }
    bool passTransition_sync(IDD_ENV*, uint16_t from, uint32_t, uint16_t to) override {
        journal->add(step("pass", from, to));
        return true;
    }
    void finishTransition_sync(IDD_ENV*, uint16_t from, uint32_t, uint16_t to) override {
        journal->add(step("finish", from, to));
    }

private:
    // States are written as decimal numbers: a change from 5 to 15 recorded by the begin hook
    // reads "begin 5->15".
    static std::string step(const char* name, uint16_t from, uint16_t to) {
        return std::string(name) + " " + std::to_string(from) + "->" + std::to_string(to);
    }
};

const char* test_getDriverID() { return "FrameworkTestSource"; }

// Wraps a new driver for the table's createEntity row. The clock domain is ignored, so the fixture
// can pass null for it.
IDDHND_SOURCE_ENTITY test_createEntity(IDD_ENV* env, IDD_CLOCK_DOMAIN*, IDD_SETUP_PARAM* setup) {
    return src_deployEntity(env, MEM_NEW(TestDriver, "TestDriver", setup));
}

// Two rows belong to the test, the driver ID and the entity creation. The other three arguments
// are the framework's generic functions, whose answers are checked in
// GenericRowsFillEverySlotButTheReservedOnes.
IDD_SOURCE_DRIVER testSource_driver =
    src_driverTable(src_getAPIType, test_getDriverID, src_getDriverVersion, src_getDescription, test_createEntity);

// Every entry of this table is null, so the patch built on it can be handed to createJack but
// offers no function to call. Both objects are static and outlive the jacks that were given the
// patch.
const IDD_PATCH_FUNC_TABLE nullPatchFuncTable = {};
IDD_PATCH nullPatch = {&nullPatchFuncTable};

// A manager, one entity of the test driver and shortcuts to build its tree
// through the driver table.
class SourceFrameworkTest : public ManagerTest {
protected:
    // The base set-up goes first, as env() is used below, and the journal is set before any
    // component exists that could write to it. If the entity can't be created, the assertion keeps
    // the test body from running, while TearDown still runs.
    void SetUp() override {
        ManagerTest::SetUp();
        journal = &journal_;
        IDD_SETUP_PARAM setup = setupOf("d");
        entity_ = drv().createEntity(env(), nullptr, &setup);
        ASSERT_NE(entity_, nullptr);
    }
    void TearDown() override {
        // The entity is null if its creation failed or if the test destroyed it itself. It has to
        // go before the journal pointer is cleared, because the destructors of the feeds, trunks
        // and jacks still left write to the journal.
        if (entity_) drv().destroyEntity(env(), entity_);
        journal = nullptr;
        ManagerTest::TearDown();
    }

    IDD_SOURCE_DRIVER& drv() { return testSource_driver; }
    SourceDriver* driver() { return SourceDriver::fromHandle(entity_); }

    // Creates a feed through the driver table. The text holds its setup parameters, such as
    // "rla-stats: s#1", and an empty text sets none. The handle is null when creation fails, and
    // the fault is then left for the test to take.
    IDDHND_SOURCE_FEED feed(const char* name, const char* text = "") {
        IDD_SETUP_PARAM setup = setupOf(name, text);
        return drv().createFeed(env(), entity_, &setup);
    }
    IDDHND_SOURCE_TRUNK trunk(IDDHND_SOURCE_FEED f, const char* name, const char* text = "") {
        IDD_SETUP_PARAM setup = setupOf(name, text);
        return drv().createTrunk(env(), f, &setup);
    }
    IDDHND_SOURCE_JACK jack(IDDHND_SOURCE_TRUNK t, const char* name, const char* text = "") {
        IDD_SETUP_PARAM setup = setupOf(name, text);
        return drv().createJack(env(), t, &nullPatch, &setup);
    }

    // The test framework builds a new fixture for each test, so every test starts with an empty
    // journal and both results at 0.
    Journal journal_;
    IDDHND_SOURCE_ENTITY entity_ = nullptr;
};

// ---- abandon and cleanup -----------------------------------------------------------

TEST_F(SourceFrameworkTest, LastJackTakesItsAbandonedTrunkAndFeedWithIt) {
    // Declared before the swap, so it is destroyed after it and is still there for as long as the
    // swap is in place.
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    IDDHND_SOURCE_FEED f = feed("f");
    IDDHND_SOURCE_TRUNK t = trunk(f, "t");
    IDDHND_SOURCE_JACK j = jack(t, "j");
    ASSERT_NE(j, nullptr);

    // Abandoning from the top down: the feed still has its trunk and the trunk its jack, so
    // neither is freed yet. Both are just marked and wait for their last child.
    drv().abandonFeed(env(), f);
    drv().abandonTrunk(env(), t);
    EXPECT_TRUE(journal_.events.empty()) << "parents with children must stay";

    // The jack has no children and goes at once. That leaves the abandoned trunk empty, which goes
    // with it, and then the feed in the same way, all within this one call.
    drv().abandonJack(env(), j);
    // The destructors run from the feed down to the jack, although the "--" lines checked below
    // appear from the jack up to the feed.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestFeed<f>", "~TestTrunk<t>", "~TestJack<j>"}));
    EXPECT_EQ(driver()->firstFeed(), nullptr);
    EXPECT_EQ(takeFault(), "");

    std::string log = writer.joined();
    size_t jackGone = log.find("-- TestJack<j> this=");
    size_t trunkGone = log.find("-- TestTrunk<t> this=");
    size_t feedGone = log.find("-- TestFeed<f> this=");
    EXPECT_NE(log.find("++ TestFeed<f> this="), std::string::npos);
    // Asserting the last position is enough. A text that is not found gives npos, the largest
    // size_t, so the two comparisons below would fail if the jack's or the trunk's line were
    // missing.
    ASSERT_NE(feedGone, std::string::npos);
    EXPECT_LT(jackGone, trunkGone);
    EXPECT_LT(trunkGone, feedGone);
    EXPECT_EQ(log.find("Wrong retain count"), std::string::npos);

    // The driver stays and goes on creating feeds.
    EXPECT_NE(feed("g"), nullptr);
}

TEST_F(SourceFrameworkTest, AbandonedTrunkWaitsForItsLastJack) {
    IDDHND_SOURCE_FEED f = feed("f");
    IDDHND_SOURCE_TRUNK t = trunk(f, "t");
    IDDHND_SOURCE_JACK j1 = jack(t, "j1");
    IDDHND_SOURCE_JACK j2 = jack(t, "j2");
    drv().detachFeed(env(), f);  // a detached parent is finished with the driver

    drv().abandonTrunk(env(), t);
    // With two jacks left the trunk stays valid, so its handle can still be used to read the word.
    EXPECT_EQ(SourceTrunk::fromHandle(t)->retainWord(), RetainWord::ABANDONED);
    drv().abandonJack(env(), j1);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestJack<j1>"}));

    // The second jack was the last child, so the trunk goes with it. The feed stays, because it
    // was detached and not abandoned, and its handle can be used below to see that its trunk list
    // is empty.
    drv().abandonJack(env(), j2);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestTrunk<t>", "~TestJack<j2>"}));
    EXPECT_EQ(SourceFeed::fromHandle(f)->firstTrunk(), nullptr);
    EXPECT_EQ(takeFault(), "");
}

TEST_F(SourceFrameworkTest, DestroyEntityFinishesWhatIsLeftAndNamesStillRetainedComponents) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 20);
    IDDHND_SOURCE_FEED f = feed("f");
    IDDHND_SOURCE_TRUNK t = trunk(f, "t");
    // The handle is dropped on purpose: this jack is never detached or abandoned and is still
    // retained when the entity is destroyed.
    jack(t, "kept");
    drv().detachFeed(env(), f);
    drv().detachTrunk(env(), t);  // the jack keeps its retain

    drv().destroyEntity(env(), entity_);
    // Keeps TearDown from destroying the entity a second time.
    entity_ = nullptr;
    // Here the children are destroyed before their parents, the reverse of the order when a last
    // jack takes its abandoned parents along.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestJack<kept>", "~TestTrunk<t>", "~TestFeed<f>"}));
    std::string log = writer.joined();
    // Being still retained is logged but does not stop the clean-up: the jack is in the journal
    // above like the others. The trunk and the feed were detached first, so no such line may name
    // them.
    EXPECT_NE(log.find("{SourceJack~fini} TestJack<kept>: Wrong retain count 00010000"), std::string::npos) << log;
    EXPECT_EQ(log.find("TestTrunk<t>: Wrong retain count"), std::string::npos);
    EXPECT_EQ(log.find("TestFeed<f>: Wrong retain count"), std::string::npos);
}

TEST_F(SourceFrameworkTest, FeedsGoFirstInTheirListAndJacksKeepCreationOrder) {
    IDDHND_SOURCE_FEED f1 = feed("f1");
    IDDHND_SOURCE_FEED f2 = feed("f2");
    IDDHND_SOURCE_TRUNK t = trunk(f1, "t");
    IDDHND_SOURCE_JACK j1 = jack(t, "j1");
    IDDHND_SOURCE_JACK j2 = jack(t, "j2");
    IDDHND_SOURCE_JACK j3 = jack(t, "j3");

    // New feeds are put in front, so f2, created last, is the first one. Jacks are added at the
    // end, and walking them gives j1, j2, j3.
    EXPECT_EQ(driver()->firstFeed(), SourceFeed::fromHandle(f2));
    EXPECT_EQ(driver()->firstFeed()->nextFeed(), SourceFeed::fromHandle(f1));
    std::vector<SourceJack*> order;
    for (SourceJack* j = SourceTrunk::fromHandle(t)->firstJack(); j; j = j->nextJack()) order.push_back(j);
    EXPECT_EQ(order, (std::vector<SourceJack*>{SourceJack::fromHandle(j1), SourceJack::fromHandle(j2),
                                               SourceJack::fromHandle(j3)}));

    // Taking out the middle jack keeps its neighbours linked.
    drv().abandonJack(env(), j2);
    EXPECT_EQ(SourceJack::fromHandle(j1)->nextJack(), SourceJack::fromHandle(j3));
}

// ---- retain word -------------------------------------------------------------------

enum class Level { Feed, Trunk, Jack };
// Both give up the creator's retain. Detach leaves the component in the tree until its entity is
// destroyed; Abandon also lets it be freed as soon as it has no children.
enum class Op { Detach, Abandon };

struct RetainCase {
    Level level;
    Op first;
    Op second;
    const char* frame;  // where the second operation fails
};

class RetainFaultTest : public SourceFrameworkTest, public ::testing::WithParamInterface<RetainCase> {};

// Releases the same component twice through the table. The second call must raise a fault that
// names the failing function, leave the retain word as the first call set it, and free nothing.
TEST_P(RetainFaultTest, SecondReleaseRaisesWrongRetainStateAndChangesNothing) {
    const RetainCase& c = GetParam();
    IDDHND_SOURCE_FEED f = feed("f");
    IDDHND_SOURCE_TRUNK t = trunk(f, "t");
    IDDHND_SOURCE_JACK j = jack(t, "j");
    ASSERT_NE(j, nullptr);

    // An abandoned feed or trunk stays alive because of its child.
    std::function<void(Op)> apply;
    // Reads the word through the handle, so the component must still be alive after the first
    // operation.
    std::function<uint32_t()> word;
    switch (c.level) {
        case Level::Feed:
            apply = [&](Op op) { op == Op::Detach ? drv().detachFeed(env(), f) : drv().abandonFeed(env(), f); };
            word = [&] { return SourceFeed::fromHandle(f)->retainWord(); };
            break;
        case Level::Trunk:
            apply = [&](Op op) { op == Op::Detach ? drv().detachTrunk(env(), t) : drv().abandonTrunk(env(), t); };
            word = [&] { return SourceTrunk::fromHandle(t)->retainWord(); };
            break;
        case Level::Jack:
            apply = [&](Op op) { op == Op::Detach ? drv().detachJack(env(), j) : drv().abandonJack(env(), j); };
            word = [&] { return SourceJack::fromHandle(j)->retainWord(); };
            break;
    }

    apply(c.first);
    ASSERT_EQ(takeFault(), "");
    // Taken after the first release, so the comparison below shows that the refused call did not
    // touch the word.
    uint32_t before = word();
    apply(c.second);
    std::string fault = takeFault();
    EXPECT_NE(fault.find("Wrong retain state"), std::string::npos) << fault;
    EXPECT_NE(fault.find(c.frame), std::string::npos) << fault;
    EXPECT_EQ(word(), before);
    EXPECT_TRUE(journal_.events.empty()) << "nothing may be freed";
}

// No row abandons the jack first: a jack has no child to keep it alive, so it would be freed at
// once and the second call would work on a dead handle. Feed and trunk can be abandoned first
// because the trunk and the jack below them stay.
INSTANTIATE_TEST_SUITE_P(
    SourceFramework, RetainFaultTest,
    ::testing::Values(RetainCase{Level::Feed, Op::Detach, Op::Detach, "SourceFeed~detach"},
                      RetainCase{Level::Feed, Op::Abandon, Op::Detach, "SourceFeed~detach"},
                      RetainCase{Level::Feed, Op::Abandon, Op::Abandon, "SourceFeed~abandon"},
                      RetainCase{Level::Feed, Op::Detach, Op::Abandon, "SourceFeed~abandon"},
                      RetainCase{Level::Trunk, Op::Detach, Op::Detach, "SourceTrunk~detach"},
                      RetainCase{Level::Trunk, Op::Abandon, Op::Detach, "SourceTrunk~detach"},
                      RetainCase{Level::Jack, Op::Detach, Op::Detach, "SourceJack~detach"},
                      RetainCase{Level::Jack, Op::Detach, Op::Abandon, "SourceJack~abandon"}));

// Creation through the table has already deployed and retained each component. Deploying it once
// more must return -1, raise a fault and leave the word at RETAIN_ONE.
TEST_F(SourceFrameworkTest, DeployOnARetainedComponentFails) {
    IDDHND_SOURCE_FEED f = feed("f");
    IDDHND_SOURCE_TRUNK t = trunk(f, "t");
    IDDHND_SOURCE_JACK j = jack(t, "j");
    struct {
        std::function<int()> deploy;
        std::function<uint32_t()> word;
    } levels[] = {
        {[&] { return SourceFeed::fromHandle(f)->deploy(env()); }, [&] { return SourceFeed::fromHandle(f)->retainWord(); }},
        {[&] { return SourceTrunk::fromHandle(t)->deploy(env()); },
         [&] { return SourceTrunk::fromHandle(t)->retainWord(); }},
        {[&] { return SourceJack::fromHandle(j)->deploy(env()); }, [&] { return SourceJack::fromHandle(j)->retainWord(); }},
    };
    for (auto& level : levels) {
        EXPECT_EQ(level.word(), RetainWord::RETAIN_ONE);
        EXPECT_EQ(level.deploy(), -1);
        EXPECT_EQ(level.word(), RetainWord::RETAIN_ONE);
        EXPECT_NE(takeFault().find("Wrong retain state"), std::string::npos);
    }
}

// ---- creation failures ---------------------------------------------------------------

struct CreateCase {
    Level level;
    // Setup text for the component under test.
    const char* text;
    // A part of the expected fault text, not the whole of it.
    const char* fault;
};

class CreateFailureTest : public SourceFrameworkTest, public ::testing::WithParamInterface<CreateCase> {};

// Just the component at the level under test gets the bad text and the name "x". Its parents are
// created with valid setups, so a fault can't come from them.
TEST_P(CreateFailureTest, FailedCreationReturnsNullAndLeavesNothingBehind) {
    const CreateCase& c = GetParam();
    IDDHND_SOURCE_FEED f = c.level == Level::Feed ? feed("x", c.text) : feed("f");
    // For a feed case the trunk stays null and is not created, since there is no feed to put it
    // in.
    IDDHND_SOURCE_TRUNK t = c.level == Level::Trunk ? trunk(f, "x", c.text) : c.level == Level::Jack ? trunk(f, "t") : nullptr;
    IDDHND_SOURCE_JACK j = c.level == Level::Jack ? jack(t, "x", c.text) : nullptr;

    std::string fault = takeFault();
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    switch (c.level) {
        case Level::Feed:
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(driver()->firstFeed(), nullptr);
            // The object had already been constructed when its setup was refused, so its
            // destructor must run. The parent's list must be empty again as well.
            EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestFeed<x>"}));
            break;
        case Level::Trunk:
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(SourceFeed::fromHandle(f)->firstTrunk(), nullptr);
            EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestTrunk<x>"}));
            break;
        case Level::Jack:
            EXPECT_EQ(j, nullptr);
            EXPECT_EQ(SourceTrunk::fromHandle(t)->firstJack(), nullptr);
            EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestJack<x>"}));
            break;
    }
}

// The texts fail for different reasons: a name with a space in it, an unknown parameter, a known
// parameter with a value out of range, and a text without any assignment.
INSTANTIATE_TEST_SUITE_P(
    SourceFramework, CreateFailureTest,
    ::testing::Values(CreateCase{Level::Feed, "a b: 1", "Setup - Invalid assignment syntax"},
                      CreateCase{Level::Feed, "bogus: 1", "Setup - Invalid parameter: bogus"},
                      CreateCase{Level::Feed, "rla-stats: o#0", "Invalid setup value <rla-stats=o#0>"},
                      CreateCase{Level::Trunk, "bogus: 1", "Setup - Invalid parameter: bogus"},
                      CreateCase{Level::Jack, "x", "Setup - Invalid name"}));

// ---- enable and disable ----------------------------------------------------------------

struct EnableCase {
    int startResult;
    int engageResult;
    int result;
    std::vector<std::string> events;
};

class EnableTest : public SourceFrameworkTest, public ::testing::WithParamInterface<EnableCase> {};

// Sets what start and engage will answer, enables the feed, and compares the result, the calls
// made and the engaged flag.
TEST_P(EnableTest, EnableStartsThenEngagesAndStopsOnFailure) {
    const EnableCase& c = GetParam();
    IDDHND_SOURCE_FEED f = feed("f");
    journal_.startResult = c.startResult;
    journal_.engageResult = c.engageResult;

    EXPECT_EQ(drv().enableFeed(env(), f), c.result);
    EXPECT_EQ(journal_.take(), c.events);
    // The flag is written under the exclusive graph lock, so it is read here with a shared hold.
    driver()->requestGraphShared();
    EXPECT_EQ(SourceFeed::fromHandle(f)->isEngaged(), c.result == 0);
    driver()->releaseGraphShared();
}

// When start fails, engage is not tried but stop is still called, so a feed's stop must cope with
// a start that did not succeed. When engage fails, stop follows it. In both cases -1 reaches the
// caller.
INSTANTIATE_TEST_SUITE_P(SourceFramework, EnableTest,
                         ::testing::Values(EnableCase{0, 0, 0, {"start f", "engage f"}},
                                           EnableCase{-1, 0, -1, {"start f", "stop f"}},
                                           EnableCase{0, -1, -1, {"start f", "engage f", "stop f"}}));

TEST_F(SourceFrameworkTest, EngagedFeedIsStartedOnceAndStoppedOnce) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 24);
    IDDHND_SOURCE_FEED f = feed("f");
    ASSERT_EQ(drv().enableFeed(env(), f), 0);
    // Drops "start f" and "engage f", so the next check sees just the second call.
    journal_.take();

    EXPECT_EQ(drv().enableFeed(env(), f), 0);
    EXPECT_TRUE(journal_.take().empty()) << "an engaged feed is not started again";

    drv().disableFeed(env(), f);
    // The feed is no longer engaged, so this call adds no second "stop f".
    drv().disableFeed(env(), f);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"stop f"}));
    EXPECT_NE(writer.joined().find("Taxi source buffer count: 0"), std::string::npos);

    // Finishing an engaged feed disengages and stops it.
    ASSERT_EQ(drv().enableFeed(env(), f), 0);
    journal_.take();
    // The feed has no trunks and is freed right away. The journal shows that it is stopped before
    // its destructor runs.
    drv().abandonFeed(env(), f);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"stop f", "~TestFeed<f>"}));
}

// ---- statistics ------------------------------------------------------------------------

struct StatsTargetCase {
    const char* text;  // null: no parameter
    int target;        // -1: invalid
};

class StatsTargetTest : public SourceFrameworkTest, public ::testing::WithParamInterface<StatsTargetCase> {};

// A valid text must give a feed with the expected target. An invalid one must give no feed and a
// fault that quotes the refused text.
TEST_P(StatsTargetTest, RlaStatsSelectsTheTarget) {
    const StatsTargetCase& c = GetParam();
    // A null text leaves the parameter out and the target at 0. An empty text still sets the
    // parameter, as rla-stats: '', and is refused.
    std::string text = c.text ? std::string("rla-stats: '") + c.text + "'" : "";
    IDDHND_SOURCE_FEED f = feed("f", text.c_str());
    std::string fault = takeFault();
    if (c.target < 0) {
        EXPECT_EQ(f, nullptr);
        EXPECT_NE(fault.find(std::string("{CR(-1)|BasicSourceFeed~init} Invalid setup value <rla-stats=") + c.text + ">"),
                  std::string::npos)
            << fault;
    } else {
        ASSERT_NE(f, nullptr) << fault;
        EXPECT_EQ(static_cast<BasicSourceFeed*>(SourceFeed::fromHandle(f))->statsTarget(), c.target);
    }
}

// "o#n" takes 1 to 0x7FFF and gives n itself; "s#n" takes 0 to 0x3FFF and gives 0x8000 + n, so
// s#0x3FFF becomes 0xBFFF and s#16384 is one too many. Numbers follow the C prefixes: 010 is 8,
// and 08 is refused because 8 is no octal digit. Signs, spaces, trailing characters and numbers
// too large to hold are refused.
INSTANTIATE_TEST_SUITE_P(SourceFramework, StatsTargetTest,
                         ::testing::Values(StatsTargetCase{nullptr, 0}, StatsTargetCase{"o#1", 1},
                                           StatsTargetCase{"o#0x10", 16}, StatsTargetCase{"o#010", 8},
                                           StatsTargetCase{"o#32767", 0x7FFF}, StatsTargetCase{"s#0", 0x8000},
                                           StatsTargetCase{"s#0x3FFF", 0xBFFF}, StatsTargetCase{"o#0", -1},
                                           StatsTargetCase{"o#0x8000", -1}, StatsTargetCase{"s#16384", -1},
                                           StatsTargetCase{"s#", -1}, StatsTargetCase{"o#0x", -1},
                                           StatsTargetCase{"o#08", -1}, StatsTargetCase{"o#12x", -1},
                                           StatsTargetCase{"o# 5", -1}, StatsTargetCase{"o#-1", -1},
                                           StatsTargetCase{"o#+1", -1}, StatsTargetCase{"x#5", -1},
                                           StatsTargetCase{"o5", -1}, StatsTargetCase{"", -1},
                                           StatsTargetCase{"o#99999999999999999999", -1}));

struct Notification {
    unsigned code;
    std::string text;
};

// Dispatch callback: the context is the vector to fill and the data is read as zero-terminated
// text. The text is copied into a string, so the checks don't depend on the dispatcher's buffer.
void collect(void* context, unsigned code, void* data, short) {
    static_cast<std::vector<Notification>*>(context)->push_back({code, static_cast<const char*>(data)});
}

TEST_F(SourceFrameworkTest, StatsPostCarriesTruncatedSecondsToTheTarget) {
    IDDHND_SOURCE_FEED f = feed("f", "rla-stats: s#1");
    // Created without rla-stats, so its target is 0 and its post below must not show up among the
    // notifications.
    IDDHND_SOURCE_FEED quiet = feed("quiet");
    // From here on this name hides the fixture's feed() helper, so both feeds have to be created
    // above.
    auto* feed = static_cast<BasicSourceFeed*>(SourceFeed::fromHandle(f));
    static_cast<BasicSourceFeed*>(SourceFeed::fromHandle(quiet))->postStats(env(), "off", 1, 2, 3);

    // The times are the input, source and head time in microseconds. A source time of -1 leaves
    // "sourceTime" out of the post, while 0 in the next call is printed as 0.000.
    feed->postStats(env(), "no source", 1234567, -1, 2000);
    feed->postStats(env(), "all", 1234999, 0, -1500);
    // A long info text must arrive whole, not cut to a fixed buffer size.
    std::string longInfo(400, 'i');
    feed->postStats(env(), longInfo.c_str(), 0, 5000000, 999);

    std::vector<Notification> got;
    sleepUS(2000);  // entries stamped at the dispatcher's now wait for a later call
    // Goes on until the dispatcher reports nothing more to deliver.
    while (mgr()->runDispatch(collect, &got)) {
    }
    const char* head = "{\"jsonrpc\":\"2.0\",\"method\":\"stats\",\"params\":{\"info\":\"";
    ASSERT_EQ(got.size(), 3u);
    // The target sits in the upper 16 bits of the code: s#1 is 0x8000 + 1 = 0x8001. The lower bits
    // are 0.
    for (const Notification& n : got) EXPECT_EQ(n.code, 0x8001u << 16);
    EXPECT_EQ(got[0].text, std::string(head) + "no source\",\"headTime\":0.002,\"inputTime\":1.234}}");
    // Milliseconds are cut, not rounded: 1234999 us gives 1.234, and -1500 us gives -0.001, cut
    // towards zero.
    EXPECT_EQ(got[1].text, std::string(head) + "all\",\"headTime\":-0.001,\"sourceTime\":0.000,\"inputTime\":1.234}}");
    EXPECT_EQ(got[2].text,
              std::string(head) + longInfo + "\",\"headTime\":0.000,\"sourceTime\":5.000,\"inputTime\":0.000}}");
}

// ---- transport ------------------------------------------------------------------------

TEST_F(SourceFrameworkTest, ChangeStateRunsTheTransitionWhenTheLastWorkerLeaves) {
    auto* driver = static_cast<TestDriver*>(SourceDriver::fromHandle(entity_));
    // No worker is inside, so the call runs the three hooks itself and returns the new state.
    EXPECT_EQ(drv().changeState(env(), entity_, 0, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"begin 5->15", "pass 5->15", "finish 5->15"}));

    ASSERT_EQ(driver->stateSync().enterStateSem_blocking(), 0);  // a worker inside
    // With a worker inside the change is just noted: the caller gets the transition state and no
    // hook has run yet.
    EXPECT_EQ(drv().changeState(env(), entity_, 0, STREAM_STATE_PAUSE), STREAM_STATE_TRANSITION);
    EXPECT_TRUE(journal_.events.empty());
    // The last worker to leave carries out the waiting change on its own thread and gets the new
    // state as the result.
    EXPECT_EQ(driver->stateSync().leaveStateSem(env()), STREAM_STATE_PAUSE);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"begin 15->9", "pass 15->9", "finish 15->9"}));
    // Asking for STREAM_STATE_NONE reports the current state and starts no change.
    EXPECT_EQ(drv().changeState(env(), entity_, 0, STREAM_STATE_NONE), STREAM_STATE_PAUSE);
}

// ---- table rows -------------------------------------------------------------------------

void replyMustNotBeCalled(void* context, const char*) { *static_cast<bool*>(context) = true; }

TEST_F(SourceFrameworkTest, NullHandlesAreIgnoredAndRemoteCallsAnswerMinusOne) {
    IDD_SETUP_PARAM setup = setupOf("n");
    EXPECT_EQ(drv().createFeed(env(), nullptr, &setup), nullptr);
    EXPECT_EQ(drv().createTrunk(env(), nullptr, &setup), nullptr);
    EXPECT_EQ(drv().createJack(env(), nullptr, &nullPatch, &setup), nullptr);
    EXPECT_EQ(drv().enableFeed(env(), nullptr), -1);
    EXPECT_EQ(drv().changeState(env(), nullptr, 0, STREAM_STATE_RUNNING), STREAM_STATE_NONE);
    drv().detachFeed(env(), nullptr);
    drv().abandonFeed(env(), nullptr);
    drv().disableFeed(env(), nullptr);
    drv().detachTrunk(env(), nullptr);
    drv().abandonTrunk(env(), nullptr);
    drv().detachJack(env(), nullptr);
    drv().abandonJack(env(), nullptr);
    drv().destroyEntity(env(), nullptr);
    // The null calls above are ignored quietly: not one of them may leave a fault behind.
    EXPECT_EQ(takeFault(), "");

    IDDHND_SOURCE_FEED f = feed("f");
    IDDHND_SOURCE_TRUNK t = trunk(f, "t");
    IDDHND_SOURCE_JACK j = jack(t, "j");
    bool replied = false;
    const char request[] = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":1}";
    // The feed's row must give the same answer for a null handle as for a live feed.
    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(f)}) {
        EXPECT_EQ(drv().rpcFeed(env(), static_cast<IDDHND_SOURCE_FEED>(handle), request, -1, replyMustNotBeCalled,
                                &replied),
                  -1);
    }
    EXPECT_EQ(drv().rpcEntity(env(), entity_, request, -1, replyMustNotBeCalled, &replied), -1);
    EXPECT_EQ(drv().rpcTrunk(env(), t, request, -1, replyMustNotBeCalled, &replied), -1);
    EXPECT_EQ(drv().rpcJack(env(), j, request, -1, replyMustNotBeCalled, &replied), -1);
    // The callback sets this flag when it is called, so -1 must come back without any reply being
    // sent.
    EXPECT_FALSE(replied);
}

TEST(SourceDriverTable, GenericRowsFillEverySlotButTheReservedOnes) {
    const IDD_SOURCE_DRIVER& d = testSource_driver;
    EXPECT_EQ(d.reserved1, nullptr);
    EXPECT_EQ(d.reserved10, nullptr);
    EXPECT_EQ(d.getAPIType(), 0x200);
    EXPECT_EQ(d.getDriverVersion(), 0x100);
    EXPECT_STREQ(d.getDescription(), "");
    EXPECT_STREQ(d.getDriverID(), "FrameworkTestSource");
    // Reads the rest of the table as an array of pointers, from createEntity on. This counts on 18
    // pointer-sized slots lying next to each other; a failure names them as slots 11 to 28.
    const void* const* slots = reinterpret_cast<const void* const*>(&d.createEntity);
    for (int i = 0; i < 18; i++) EXPECT_NE(slots[i], nullptr) << "slot " << 11 + i;
}

// ---- graph lock ----------------------------------------------------------------------

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // Goes on one character after each match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

TEST(RWLock, ReleasesWithoutAHoldAreLoggedAndKeepTheWord) {
    RWLock lock;
    StdoutCapture out;
    lock.releaseShared();
    lock.releaseExclusive();
    lock.requestShared();
    // One of the two "Not held exclusively" messages comes from here, the other from the release
    // of the free lock above. The shared hold must survive, so the word still reads 1.
    lock.releaseExclusive();  // held shared, not exclusively
    std::string text = out.text();
    EXPECT_EQ(occurrences(text, "RWLock|releaseShared: Underrun"), 1) << text;
    EXPECT_EQ(occurrences(text, "RWLock|releaseExclusive: Not held exclusively"), 2) << text;
    EXPECT_EQ(lock.value(), 1u);
    lock.releaseShared();
    EXPECT_EQ(lock.value(), 0u);
}

// Waits (without a deadline) until the lock word shows the bits.
void awaitBits(const RWLock& lock, uint32_t bits) {
    while ((lock.value() & bits) != bits) threadYield();
}

TEST(RWLock, WaitingWriterGoesBeforeLaterReaders) {
    RWLock lock;
    lock.requestShared();
    std::vector<std::string> order;  // written under the lock
    std::thread writer([&] {
        lock.requestExclusive();
        order.push_back("writer");
        lock.releaseExclusive();
    });
    // The writer has set its bit although the first reader still holds the lock. From now on a new
    // reader has to wait behind it.
    awaitBits(lock, RWLock::EXCLUSIVE);  // claimed, waiting for the reader to leave
    std::atomic<bool> requesting{false};
    std::thread reader([&] {
        requesting.store(true, std::memory_order_release);
        lock.requestShared();
        order.push_back("reader");
        lock.releaseShared();
    });
    while (!requesting.load(std::memory_order_acquire)) threadYield();
    // The yields just make it likely that the reader is really waiting. The expected order doesn't
    // depend on it, as a reader that asks later finds the writer's claim or comes after it is
    // done.
    for (int i = 0; i < 100; i++) threadYield();  // most likely asleep on the word by now
    lock.releaseShared();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_EQ(lock.value(), 0u);
}

TEST(RWLock, SharedHoldersStopAt4095) {
    RWLock lock;
    // One thread takes all 4095 shared holds, 0xFFF, which fills the shared count of the word.
    for (int i = 0; i < 0xFFF; i++) lock.requestShared();
    std::atomic<bool> entered{false};
    std::thread extra([&] {
        lock.requestShared();
        entered.store(true, std::memory_order_release);
        lock.releaseShared();
    });
    // Waits until the count is full and a sleeper is marked, so the extra reader has really been
    // turned away before the flag is checked.
    awaitBits(lock, RWLock::SLEEPERS | RWLock::SHARED_MASK);
    EXPECT_FALSE(entered.load(std::memory_order_acquire));
    // Frees one place, which must wake the extra reader. That reader gives its own hold back
    // before it ends.
    lock.releaseShared();
    extra.join();
    EXPECT_TRUE(entered.load(std::memory_order_acquire));
    // 4094 more releases, 0xFFE, together with the one above give back all 4095 holds.
    for (int i = 0; i < 0xFFE; i++) lock.releaseShared();
    EXPECT_EQ(lock.value(), 0u);
}

// Readers check an invariant that the writer breaks and restores inside its
// exclusive hold; plain fields, so ThreadSanitizer sees any missing order.
TEST(RWLockConcurrency, ReadersNeverSeeAHalfWrite) {
    RWLock lock;
    struct {
        long a = 0;
        long b = 0;
    } shared;
    const int kWrites = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            long seen = 0;
            // A reader stops when the writer is done and it has seen the last value itself. So
            // each reader looks at least once at the final state, even if it was slow to start.
            while (!done.load(std::memory_order_acquire) || seen < kWrites) {
                lock.requestShared();
                // The counter can be relaxed: it guards no other data and is read after the
                // threads have been joined.
                if (shared.a != shared.b) broken.fetch_add(1, std::memory_order_relaxed);
                seen = shared.a;
                lock.releaseShared();
            }
        });
    }
    for (int i = 0; i < kWrites; i++) {
        lock.requestExclusive();
        shared.a++;
        // Yields with a already raised and b not yet, at i = 0, 64, ... 1984, 32 times in all. A
        // reader let in at this point would see the two fields differ.
        if (i % 64 == 0) threadYield();  // let readers pile up on the word
        shared.b++;
        lock.releaseExclusive();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(broken.load(), 0);
    // The readers have ended, so the plain field can be read here without the lock.
    EXPECT_EQ(shared.a, kWrites);
    EXPECT_EQ(lock.value(), 0u);
}

// ---- list node ------------------------------------------------------------------------

struct TestTag;
// The tag is declared but not defined; it just gives this list's nodes a type of their own.
struct Item : DDNode<TestTag> {
    explicit Item(int v) : value(v) {}
    int value;
};

std::vector<int> values(DDNode<TestTag>* head) {
    std::vector<int> out;
    // The cast relies on every node in the list being an Item, as the list keeps no type
    // information.
    for (DDNode<TestTag>* n = head; n; n = n->nextNode()) out.push_back(static_cast<Item*>(n)->value);
    return out;
}

TEST(SourceListNode, UnlinkRepairsBothNeighboursAndClearsTheNode) {
    DDNode<TestTag>* head = nullptr;
    Item a(1), b(2), c(3), d(0);
    // Linking changes the head variable itself: it is null before this call and leads to a
    // afterwards.
    a.linkAtTail(head);
    b.linkAtTail(head);
    c.linkAtTail(head);
    d.linkAtHead(head);
    EXPECT_EQ(values(head), (std::vector<int>{0, 1, 2, 3}));

    b.unlink();
    // An unlinked node keeps no pointer into the list, so it can't lead back to its old
    // neighbours.
    EXPECT_FALSE(b.isLinked());
    EXPECT_EQ(b.nextNode(), nullptr);
    EXPECT_EQ(values(head), (std::vector<int>{0, 1, 3}));
    // unlink() isn't given the head and still moves it on to a. The node therefore keeps a way
    // back to the variable, which must stay in place while nodes are linked.
    d.unlink();  // the head
    c.unlink();  // the tail
    EXPECT_EQ(values(head), (std::vector<int>{1}));
    b.unlink();  // not linked: nothing
    // A node that was taken out can be linked again, here behind a, the one node left.
    c.linkAtTail(head);
    EXPECT_EQ(values(head), (std::vector<int>{1, 3}));
    a.unlink();
    c.unlink();
    // Taking out the last node must set the head back to null, so the list can be used again from
    // empty.
    EXPECT_EQ(head, nullptr);
}

}  // namespace
