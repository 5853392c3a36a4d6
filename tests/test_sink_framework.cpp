// The sink driver framework and the basic sink through the driver-table
// rows and the IDD_SERVICE / IDD_INPUT tables, with a small concrete sink on
// the basic layer whose terminals record what they drain.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "shared/BasicSink.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"
#include "shared/TaxiSource.h"
#include "shared/idnStream.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

// ---- a recording test sink ------------------------------------------------------------

// One message as a terminal drained it.
struct Drained {
    // Serves as an identity for comparison; the terminal may be gone by the time the record is
    // read.
    const void* terminal;
    int channel;            // terminal channel in the rewritten content ID
    int serviceByte;        // configuration's service ID byte, -1 without configuration
    uint32_t tag;           // the message's timestamp
    uint64_t flagsAtDrain;  // the terminal's channel flags during the drain
};

// What the test sink did, and how its hooks answer. Producers' threads
// drain concurrently: every access holds the lock.
struct Journal {
    // Not recursive: add(), take() and takeDrained() lock it themselves, so a caller must not hold
    // it already.
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<Drained> drained;
    // Makes the service's input factory answer null, which stands for an input that cannot be
    // created.
    bool refuseInput = false;
    BasicSinkInput* releasedOnCheck = nullptr;  // checkLinger lets go of this input's buffers
    // Which input owns each terminal channel, from the drained messages;
    // a message of another input on an owned channel is a collision.
    std::map<const void*, std::array<const void*, 64>> owners;
    // Stays 0 as long as a terminal channel belongs to one input at a time; the fixture checks it
    // at the end of each test.
    int collisions = 0;

    void add(const std::string& event) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }
    // Hands over the events so far and leaves the list empty, so the next comparison covers just
    // what came after.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }
    std::vector<Drained> takeDrained() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Drained> taken;
        taken.swap(drained);
        return taken;
    }
};
// The destructors of the test sink write here as well, so it must stay set until the entity is
// destroyed.
Journal* journal = nullptr;  // set by the fixtures

std::string labelOf(BasicSinkModule* module) { return module->parameterMap().getLabel(); }

// Records what the basic layer asks of a terminal and keeps its own book of channel owners, by
// which errors in the channel assignment show up as collisions.
class TestSinkTerminal : public BasicSinkTerminal {
public:
    TestSinkTerminal(BasicSinkModule* module, BasicSinkAdmin* admin) : BasicSinkTerminal(module, admin) {
        // The name carries the module's label, and the destructor writes it into the journal; the
        // expected event lists depend on this form.
        logIdent_.setString("TestSinkTerminal<%s>", labelOf(module).c_str());
    }
    ~TestSinkTerminal() override { journal->add("~" + std::string(logIdent_.get())); }

    void drainControl(IDD_ENV*, bool active) override {
        // Written before the lock is taken below, because add() locks the same mutex.
        journal->add(active ? "control 1" : "control 0");
        if (active) return;
        std::lock_guard<std::mutex> hold(journal->lock);
        // Stopping the drain drops all channels without a cancel for each, so the owners have to
        // be forgotten here. Otherwise the next input on such a channel would count as a
        // collision.
        journal->owners[this].fill(nullptr);
    }

    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override {
        const uint8_t* message = buffer->data;
        uint16_t contentID = idnContentID(message);
        bool config = idnHasChannelConfig(contentID);
        // Messages without a configuration have no flags byte, so they count as neither routing
        // nor closing.
        uint8_t flags = config ? message[IDN_OFS_CHNCFG_FLAGS] : 0;
        int channel = static_cast<int>(idnChannelID(contentID));
        // The buffer's link names the input that passed it on, which the message bytes do not
        // show.
        const void* input = BasicSinkInput::fromHolderLink(buffer);
        {
            std::lock_guard<std::mutex> hold(journal->lock);
            // A reference into the table, so the assignment below updates the owner in place.
            const void*& owner = journal->owners[this][channel];
            if (owner && owner != input) journal->collisions++;
            // A free channel has to be opened by a routing message; anything else on it means that
            // the input used a channel it does not hold.
            if (!owner && !(flags & IDNFLG_CHNCFG_ROUTING)) journal->collisions++;
            // A closing message still belongs to its sender, and the channel is free from the next
            // message on.
            owner = (flags & IDNFLG_CHNCFG_CLOSE) ? nullptr : input;
            // channelFlags() is read while the message is being drained. This is how a test can
            // see that a channel is released after its closing message and not before.
            journal->drained.push_back({this, channel, config ? message[IDN_OFS_CHNCFG_SERVICE_ID] : -1,
                                        idnTimestamp(message), channelFlags()});
        }
        // The terminal owns the buffer once it has been handed over. Without this the pool count
        // checked in TearDown would not return to 1.
        ddenv::freeTaxiBuffer(env, buffer);
    }

    void drainCancel(IDD_ENV*, int channelID) override {
        journal->add("cancel " + std::to_string(channelID));
        std::lock_guard<std::mutex> hold(journal->lock);
        // After a cancel another input may open the channel, so its owner is cleared as on a
        // close.
        journal->owners[this][channelID] = nullptr;
    }
};

class TestSinkAdmin : public BasicSinkAdmin {
public:
    explicit TestSinkAdmin(BasicSinkDriver* driver) : BasicSinkAdmin(driver) { logIdent_.setString("TestSinkAdmin"); }
    ~TestSinkAdmin() override { journal->add("~TestSinkAdmin"); }
};

// Named after its service, so all inputs of one service write the same destructor event; tests
// with several inputs compare numbers of events, not identities.
class TestSinkInput : public BasicSinkInput {
public:
    TestSinkInput(BasicSinkService* service, BasicSinkTerminal* terminal) : BasicSinkInput(service, terminal) {
        logIdent_.setString("TestSinkInput<%s>", service->parameterMap().getLabel());
    }
    ~TestSinkInput() override { journal->add("~" + std::string(logIdent_.get())); }
};

class TestSinkService : public BasicSinkService {
public:
    TestSinkService(BasicSinkModule* module, IDD_SETUP_PARAM* setup) : BasicSinkService(module, setup) {
        logIdent_.setString("TestSinkService<%s>", setup->name);
    }
    ~TestSinkService() override { journal->add("~" + std::string(logIdent_.get())); }

    using BasicSinkService::newInput;
    BasicSinkInput* newInput(IDD_ENV*, BasicSinkTerminal* terminal) override {
        // Null makes the request fail at this point, which lets the tests see whether the layer
        // clears away what it prepared for the input.
        if (journal->refuseInput) return nullptr;
        return MEM_NEW(TestSinkInput, "TestSinkInput", this, terminal);
    }
    void checkLinger(IDD_ENV*) override {
        // Records that the service was asked, and ends the linger if the test has named an input
        // to release.
        journal->add("checkLinger");
        if (BasicSinkInput* input = journal->releasedOnCheck)
            while (input->lingerCount()) input->decLinger();
    }
    // Like an output that forgets the buffers it held.
    void abortLinger(IDD_ENV*, BasicSinkInput* input) override {
        // Takes down the count as it stood on entry, before the loop brings it to zero.
        journal->add("abortLinger " + std::to_string(input->lingerCount()));
        while (input->lingerCount()) input->decLinger();
    }
};

// The factories of this class and of the driver below are all that the framework needs to build a
// tree of test objects.
class TestSinkModule : public BasicSinkModule {
public:
    TestSinkModule(BasicSinkDriver* driver, IDD_SETUP_PARAM* setup) : BasicSinkModule(driver, setup) {
        logIdent_.setString("TestSinkModule<%s>", setup->name);
    }
    ~TestSinkModule() override { journal->add("~" + std::string(logIdent_.get())); }

    SinkService* newService(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestSinkService, "TestSinkService", this, setup);
    }
    BasicSinkTerminal* newTerminal(IDD_ENV*, BasicSinkAdmin* admin) override {
        return MEM_NEW(TestSinkTerminal, "TestSinkTerminal", this, admin);
    }
};

class TestSinkDriver : public BasicSinkDriver {
public:
    explicit TestSinkDriver(IDD_SETUP_PARAM* setup) : BasicSinkDriver(setup) {
        logIdent_.setString("TestSinkDriver<%s>", setup->name);
    }
    SinkModule* newModule(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestSinkModule, "TestSinkModule", this, setup);
    }
    BasicSinkAdmin* newAdmin(IDD_ENV*) override { return MEM_NEW(TestSinkAdmin, "TestSinkAdmin", this); }
};

const char* test_getDriverID() { return "FrameworkTestSink"; }

IDDHND_SINK_ENTITY test_createEntity(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    // Takes the new driver object and returns the handle through which the table functions reach
    // it.
    return snk_deployEntity(env, MEM_NEW(TestSinkDriver, "TestSinkDriver", setup));
}

IDD_SINK_DRIVER testSink_driver =
    snk_driverTable(snk_getAPIType, test_getDriverID, snk_getDriverVersion, snk_getDescription, test_createEntity);

// A clock that stands still.
class StillTime : public DomainTime {
public:
    // Three different constants, so a test can tell which of them arrives in which member of the
    // result.
    int getTimeUS(IDD_ENV*, IDD_TIME_US* time) override {
        *time = {1000, 2000, 3000};
        return 1;
    }
};

// ---- messages ------------------------------------------------------------------------------

constexpr int kNoConfig = -1;
constexpr uint8_t kRoute = IDNFLG_CHNCFG_ROUTING;
constexpr uint8_t kClose = IDNFLG_CHNCFG_CLOSE;
// Written into each configuration sent. A drained message that still carried it would show that
// the service ID was not replaced by the tracking ID.
constexpr uint8_t kOriginalServiceID = 0x42;

// One channel message: configuration flags (or none), tagged by its timestamp.
struct Msg {
    unsigned channel;
    int config;
    uint32_t tag;
    // False leaves the channel-message bit out of the content ID, which makes a message an input
    // has to reject.
    bool channelMessage = true;
};

// The size depends on the configuration, so it is settled before the buffer is taken from the
// source's pool. The caller passes the buffer on to an input, and whoever ends its way frees it.
IDD_TAXI_BUFFER* build(IDD_ENV* env, TaxiSource& source, const Msg& m) {
    bool config = m.config != kNoConfig;
    uint16_t size = config ? IDN_CHANNEL_CONFIG_MSG_MIN_SIZE : IDN_CHANNEL_MSG_HEADER_SIZE;
    IDD_TAXI_BUFFER* buffer = ddenv::allocTaxiBuffer(env, source.iface(), size);
    uint16_t contentID = static_cast<uint16_t>((m.channelMessage ? IDNFLG_CONTENTID_CHANNELMSG : 0) |
                                               (config ? IDNFLG_CONTENTID_CONFIG : 0) |
                                               idnWithChannelID(0, m.channel) | IDNVAL_CHUNKTYPE_LASER_WAVE);
    idnPutMessageHeader(buffer->data, size, contentID, m.tag);
    if (config) idnWriteChannelConfig(buffer->data, {0, static_cast<uint8_t>(m.config), kOriginalServiceID, 1});
    return buffer;
}

// The downcast holds because all inputs of this driver come from TestSinkService, which creates
// BasicSinkInput objects.
BasicSinkInput* basic(IDD_INPUT* input) { return static_cast<BasicSinkInput*>(SinkInput::fromIface(input)); }

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // Goes on one character after each hit, so overlapping hits count as well.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// ---- fixture ----------------------------------------------------------------------------

// A manager, one entity of the test sink, two clock domains and shortcuts to
// build the tree through the tables. Every buffer sent must come back to the
// pool and every domain reference must be given back.
class SinkFrameworkTest : public ManagerTest {
protected:
    SinkFrameworkTest() : domainA_(timeA_), domainB_(timeB_) {}

    void SetUp() override {
        ManagerTest::SetUp();
        journal = &journal_;
        source_.incBufferCount(env(), false);  // the producer's own hold
        IDD_SETUP_PARAM setup = setupOf("d");
        // Created through the driver table, as a host would do it, so the tests cover the table
        // functions too.
        entity_ = drv().createEntity(env(), &setup);
        ASSERT_NE(entity_, nullptr);
    }
    void TearDown() override {
        if (entity_) {
            // Inputs go first: destroying an entity that still has inputs is a fault case of its
            // own, tested further below.
            abandonInputsLeft();
            drv().destroyEntity(env(), entity_);
        }
        // The 1 is the hold taken in SetUp; anything above it is a buffer that some path did not
        // free.
        EXPECT_EQ(source_.getBufferCount(), 1u) << "buffers not freed";
        EXPECT_EQ(domainA_.getRefCount(), 0u);
        EXPECT_EQ(domainB_.getRefCount(), 0u);
        EXPECT_EQ(journal_.collisions, 0);
        source_.decBufferCount(env());
        // Set to null after the entity is gone, since destructors use it until then.
        journal = nullptr;
        ManagerTest::TearDown();
    }

    IDD_SINK_DRIVER& drv() { return testSink_driver; }

    // What a test leaves to the holders of its inputs.
    void abandonInputsLeft() {
        // Starts again from the driver after each abandon. The last input may take its service and
        // module along, so a pointer kept from the previous pass could be dangling.
        for (;;) {
            SinkInput* left = nullptr;
            for (SinkModule* m = driver()->firstModule(); m && !left; m = m->nextModule())
                for (SinkService* s = m->firstService(); s && !left; s = s->nextService()) left = s->firstInput();
            if (!left) return;
            idd::abandon(left->iface(), env());
        }
    }
    BasicSinkDriver* driver() { return static_cast<BasicSinkDriver*>(SinkDriver::fromHandle(entity_)); }

    IDDHND_SINK_MODULE module(const char* name, const char* text = "") {
        IDD_SETUP_PARAM setup = setupOf(name, text);
        return drv().createModule(env(), entity_, &setup);
    }
    IDD_SERVICE* service(IDDHND_SINK_MODULE m, const char* name, const char* text = "") {
        IDD_SETUP_PARAM setup = setupOf(name, text);
        return drv().createService(env(), m, &setup);
    }
    // Without a domain given, inputs share domain A and with it one terminal per module.
    IDD_INPUT* input(IDD_SERVICE* s, IDD_CLOCK_DOMAIN* domain = nullptr) {
        return idd::requestInput(s, env(), domain ? domain : domainA_.iface());
    }
    // Ownership of the buffer goes to the input, whatever it does with the message.
    void send(IDD_INPUT* in, const Msg& m) { idd::process(in, env(), build(env(), source_, m)); }

    static BasicSinkModule* basicModule(IDDHND_SINK_MODULE m) {
        return static_cast<BasicSinkModule*>(SinkModule::fromHandle(m));
    }
    static BasicSinkService* basicService(IDD_SERVICE* s) {
        return static_cast<BasicSinkService*>(SinkService::fromIface(s));
    }

    Journal journal_;
    TaxiSource source_;
    // Declared before the clock domains, whose constructors receive them.
    StillTime timeA_, timeB_;
    ClockDomain domainA_, domainB_;
    IDDHND_SINK_ENTITY entity_ = nullptr;
};

// ---- abandon and cleanup ------------------------------------------------------------------

TEST_F(SinkFrameworkTest, LastInputTakesItsAbandonedServiceAndModuleAlong) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    IDD_INPUT* in = input(s);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(domainA_.getRefCount(), 1u);

    // The creator lets go from the top down while the input still exists, so nothing may be freed
    // until the input goes.
    drv().abandonModule(env(), m);
    idd::abandon(s, env());
    EXPECT_TRUE(journal_.take().empty()) << "parents with children must stay";
    // The service has no user of its own left; it stays because of its input.
    EXPECT_EQ(SinkService::fromIface(s)->retainWord(), RetainWord::ABANDONED);

    // The one call that sets off the whole chain. The journal shows the order in which the
    // destructors ran.
    idd::abandon(in, env());
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkService<s>", "~TestSinkAdmin", "~TestSinkModule<m>",
                                                         "~TestSinkTerminal<m>", "~TestSinkInput<s>"}));
    EXPECT_EQ(driver()->firstModule(), nullptr);
    EXPECT_EQ(driver()->firstAdmin(), nullptr);
    EXPECT_EQ(domainA_.getRefCount(), 0u);
    EXPECT_EQ(takeFault(), "");

    // The "--" lines come in another order than the destructor events: input, service, terminal,
    // module. Both orders are checked, as each tells of a different stage of the clean-up.
    std::string log = writer.joined();
    size_t inputGone = log.find("-- TestSinkInput<s> this=");
    size_t serviceGone = log.find("-- TestSinkService<s> this=");
    size_t terminalGone = log.find("-- TestSinkTerminal<m> this=");
    size_t moduleGone = log.find("-- TestSinkModule<m> this=");
    ASSERT_NE(moduleGone, std::string::npos) << log;
    EXPECT_LT(inputGone, serviceGone);
    EXPECT_LT(serviceGone, terminalGone);
    EXPECT_LT(terminalGone, moduleGone);
    EXPECT_EQ(log.find("Wrong retain count"), std::string::npos);

    // The driver stays and goes on creating modules.
    EXPECT_NE(module("n"), nullptr);
}

TEST_F(SinkFrameworkTest, AbandonedServiceServesItsInputsUntilTheLastGoes) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    // A second service without inputs keeps the module alive after the first one has gone.
    IDD_SERVICE* other = service(m, "other");
    IDD_INPUT* in1 = input(s);
    IDD_INPUT* in2 = input(s);
    drv().abandonModule(env(), m);

    idd::abandon(s, env());
    EXPECT_TRUE(journal_.take().empty());
    EXPECT_STREQ(idd::diagString(s), "TestSinkService<s>");
    // Cloning goes through the input, so it has to work although the service has been abandoned
    // and the creator can request nothing more from it.
    IDD_INPUT* copy = idd::clone(in1, env());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(basic(copy)->terminal(), basic(in1)->terminal());

    idd::abandon(in1, env());
    idd::abandon(copy, env());
    // Two of three inputs are gone; the third still holds the service, the terminal and the admin.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkInput<s>", "~TestSinkInput<s>"}));
    idd::abandon(in2, env());
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkService<s>", "~TestSinkAdmin",
                                                         "~TestSinkTerminal<m>", "~TestSinkInput<s>"}))
        << "the module keeps its other service";

    // With the last service the module goes too, since it was abandoned at the start and waited
    // for its children.
    idd::abandon(other, env());
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkModule<m>", "~TestSinkService<other>"}));
    EXPECT_EQ(takeFault(), "");
}

TEST_F(SinkFrameworkTest, SecondAbandonOrDetachAfterAbandonRaisesWrongRetainState) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    IDD_INPUT* in = input(s);
    drv().abandonModule(env(), m);  // stays for its service
    idd::abandon(s, env());         // stays for its input

    // Each entry repeats a release after the first has taken effect, and names the framework
    // function expected in the fault text. Detaching is tried as well, because an abandoned module
    // has no creator left to detach.
    struct {
        std::function<void()> repeat;
        const char* frame;
    } cases[] = {
        {[&] { drv().abandonModule(env(), m); }, "SinkModule~abandon"},
        {[&] { drv().detachModule(env(), m); }, "SinkModule~detach"},
        {[&] { idd::abandon(s, env()); }, "SinkService~abandon"},
    };
    for (auto& c : cases) {
        c.repeat();
        std::string fault = takeFault();
        EXPECT_NE(fault.find(c.frame), std::string::npos) << fault;
        EXPECT_NE(fault.find("Wrong retain state"), std::string::npos) << fault;
    }
    EXPECT_TRUE(journal_.take().empty()) << "nothing may be freed";
    // The refused repeats must leave the counts as they were: this last release still takes the
    // whole tree down.
    idd::abandon(in, env());
    EXPECT_EQ(driver()->firstModule(), nullptr);
}

TEST_F(SinkFrameworkTest, FailedCreationLeavesNothingBehindAndGivesTheTrackingIDBack) {
    IDDHND_SINK_MODULE m = module("m");
    // The object exists by the time its setup fails, so it has to be destroyed again; the
    // destructor event below shows that.
    EXPECT_EQ(module("x", "bogus: 1"), nullptr);
    EXPECT_NE(takeFault().find("Setup - Invalid parameter: bogus"), std::string::npos);
    EXPECT_EQ(service(m, "y", "bogus: 1"), nullptr);
    EXPECT_NE(takeFault().find("Setup - Invalid parameter: bogus"), std::string::npos);

    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkModule<x>", "~TestSinkService<y>"}));
    EXPECT_EQ(driver()->firstModule(), SinkModule::fromHandle(m));
    EXPECT_EQ(SinkModule::fromHandle(m)->firstService(), nullptr);
    // A bit left set here would keep ID 0 occupied for good. The service created next confirms it
    // by getting 0.
    EXPECT_EQ(basicModule(m)->trackingMapWord(0), 0u);
    EXPECT_EQ(basicService(service(m, "s"))->trackingID(), 0);
}

// The two ways in which a request can fail: the factory gives no input, or there is no clock
// domain to build an admin for.
struct RefusalCase {
    bool refuse;      // the service's input factory answers null
    bool noDomain;    // requested without a clock domain
    const char* log;  // a line the refusal writes, or ""
};

class InputRefusalTest : public SinkFrameworkTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(InputRefusalTest, RefusedRequestLeavesNoInputTerminalOrAdmin) {
    const RefusalCase& c = GetParam();
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 20);
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    journal_.refuseInput = c.refuse;

    EXPECT_EQ(idd::requestInput(s, env(), c.noDomain ? nullptr : domainA_.iface()), nullptr);
    // Admin and terminal are created on demand for the first input of a domain, so a failed
    // request has to take both back and return the reference on the domain.
    EXPECT_EQ(SinkService::fromIface(s)->firstInput(), nullptr);
    EXPECT_EQ(basicModule(m)->firstTerminal(), nullptr);
    EXPECT_EQ(driver()->firstAdmin(), nullptr);
    EXPECT_EQ(domainA_.getRefCount(), 0u);
    // For the case without a log line the text is empty and found at once, so nothing is checked
    // there.
    EXPECT_NE(writer.joined().find(c.log), std::string::npos) << writer.joined();

    journal_.refuseInput = false;
    EXPECT_NE(input(s), nullptr) << "the service goes on serving";
}

INSTANTIATE_TEST_SUITE_P(
    SinkFramework, InputRefusalTest,
    ::testing::Values(RefusalCase{true, false, ""},
                      RefusalCase{false, true, "{BasicSinkAdmin~init} TestSinkAdmin: No clock domain"}));

TEST_F(SinkFrameworkTest, ServicesKeepCreationOrderAndInputsGoFirst) {
    IDDHND_SINK_MODULE m1 = module("m1");
    IDDHND_SINK_MODULE m2 = module("m2");
    IDD_SERVICE* s1 = service(m1, "s1");
    IDD_SERVICE* s2 = service(m1, "s2");
    IDD_SERVICE* s3 = service(m1, "s3");
    IDD_INPUT* in1 = input(s1);
    IDD_INPUT* in2 = input(s1);
    IDD_INPUT* in3 = input(s1);

    // Modules and inputs are linked in at the front of their lists and services at the end, so the
    // newest module and input come first while services keep their order.
    EXPECT_EQ(driver()->firstModule(), SinkModule::fromHandle(m2));
    std::vector<IDD_SERVICE*> services;
    for (SinkService* s = SinkModule::fromHandle(m1)->firstService(); s; s = s->nextService()) services.push_back(s);
    EXPECT_EQ(services, (std::vector<IDD_SERVICE*>{s1, s2, s3}));
    std::vector<IDD_INPUT*> inputs;
    for (SinkInput* i = SinkService::fromIface(s1)->firstInput(); i; i = i->nextInput()) inputs.push_back(i);
    EXPECT_EQ(inputs, (std::vector<IDD_INPUT*>{in3, in2, in1}));

    // Taking out the middle service keeps its neighbours linked.
    idd::abandon(s2, env());
    // Taking out the middle service must join its two neighbours.
    EXPECT_EQ(SinkService::fromIface(s1)->nextService(), SinkService::fromIface(s3));
}

// ---- tables ---------------------------------------------------------------------------------

void replyMustNotBeCalled(void* context, const char*) { *static_cast<bool*>(context) = true; }

TEST_F(SinkFrameworkTest, TablesAnswerForTheirObjectsAndRemoteCallsAnswerMinusOne) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    IDD_INPUT* in = input(s);
    // The objects are used through the generic interface, so their function pointers have to lead
    // to the framework's tables.
    EXPECT_EQ(s->funcs, &sinkServiceFuncTable);
    EXPECT_EQ(in->funcs, &sinkInputFuncTable);
    EXPECT_EQ(s->funcs->getIFVersion(s), 0x100);
    EXPECT_EQ(in->funcs->getIFVersion(in), 0x100);
    EXPECT_STREQ(idd::diagString(s), "TestSinkService<s>");
    EXPECT_STREQ(idd::diagString(in), "TestSinkInput<s>");

    bool replied = false;
    const char request[] = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":1}";
    // This sink handles no remote calls: the answer is -1 at all three levels, and the reply
    // function is not called.
    EXPECT_EQ(idd::rpcInvoke(s, env(), request, -1, replyMustNotBeCalled, &replied), -1);
    EXPECT_EQ(drv().rpcEntity(env(), entity_, request, -1, replyMustNotBeCalled, &replied), -1);
    EXPECT_EQ(drv().rpcModule(env(), m, request, -1, replyMustNotBeCalled, &replied), -1);
    EXPECT_FALSE(replied);

    IDD_SETUP_PARAM setup = setupOf("n");
    // Null handles are ignored: creation gives null, the releases do nothing, and no fault is
    // raised.
    EXPECT_EQ(drv().createModule(env(), nullptr, &setup), nullptr);
    EXPECT_EQ(drv().createService(env(), nullptr, &setup), nullptr);
    drv().detachModule(env(), nullptr);
    drv().abandonModule(env(), nullptr);
    drv().destroyEntity(env(), nullptr);
    EXPECT_EQ(takeFault(), "");
}

TEST(SinkDriverTable, GenericRowsFillEverySlotButTheReservedOnes) {
    const IDD_SINK_DRIVER& d = testSink_driver;
    EXPECT_EQ(d.reserved1, nullptr);
    EXPECT_EQ(d.reserved10, nullptr);
    EXPECT_EQ(d.getAPIType(), 0x300);
    EXPECT_EQ(d.getDriverVersion(), 0x100);
    EXPECT_STREQ(d.getDescription(), "");
    EXPECT_STREQ(d.getDriverID(), "FrameworkTestSink");
    // Reads the table from createEntity on as an array of eight pointers, so an empty slot is
    // found without naming each member. This relies on the members lying in a row; inserting one
    // would shift the slot numbers.
    const void* const* slots = reinterpret_cast<const void* const*>(&d.createEntity);
    for (int i = 0; i < 8; i++) EXPECT_NE(slots[i], nullptr) << "slot " << 11 + i;
}

// ---- terminals and channels -------------------------------------------------------------

TEST_F(SinkFrameworkTest, InputsOfOneDomainShareATerminalThatKeepsTheirChannelsApart) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s1 = service(m, "s1");
    IDD_SERVICE* s2 = service(m, "s2");
    IDD_INPUT* a1 = input(s1, domainA_.iface());
    IDD_INPUT* a2 = input(s2, domainA_.iface());
    IDD_INPUT* b1 = input(s1, domainB_.iface());
    // The terminal is chosen by module and clock domain, not by service: two services share one,
    // while a second domain gives the same service another.
    ASSERT_EQ(basic(a1)->terminal(), basic(a2)->terminal());
    ASSERT_NE(basic(a1)->terminal(), basic(b1)->terminal());
    EXPECT_EQ(domainA_.getRefCount(), 1u) << "one admin per domain";
    EXPECT_EQ(domainB_.getRefCount(), 1u);

    // All three producers use stream channel 7.
    send(a1, {7, kRoute, 1});
    send(a2, {7, kRoute, 2});
    send(b1, {7, kRoute, 3});
    send(a2, {7, kNoConfig, 4});
    const void* ta = basic(a1)->terminal();
    const void* tb = basic(b1)->terminal();
    std::vector<Drained> got = journal_.takeDrained();
    ASSERT_EQ(got.size(), 4u);
    // Channel numbers count up within a terminal: a1 gets 0 and a2 gets 1 on the shared one, while
    // b1 starts at 0 on its own. The fourth message has no configuration, so it carries no service
    // byte and must still land on a2's channel.
    struct {
        const void* terminal;
        int channel;
        int serviceByte;
        uint32_t tag;
    } expected[] = {{ta, 0, 0, 1}, {ta, 1, 1, 2}, {tb, 0, 0, 3}, {ta, 1, -1, 4}};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].terminal, expected[i].terminal) << i;
        EXPECT_EQ(got[i].channel, expected[i].channel) << i;
        EXPECT_EQ(got[i].serviceByte, expected[i].serviceByte) << i << ": the tracking ID replaces the service ID";
        EXPECT_EQ(got[i].tag, expected[i].tag) << i;
    }
    EXPECT_EQ(basic(a2)->getStatus(env()), SINK_STATUS_ADOPTED | SINK_STATUS_CHANNEL);

    IDD_TIME_US time{};
    EXPECT_EQ(basic(a1)->terminal()->admin()->getTime(env(), &time), 1);
    // The second of the three constants of StillTime, reached through the terminal's admin.
    EXPECT_EQ(time.domainUS, 2000u);
}

TEST_F(SinkFrameworkTest, SixtyFifthChannelOfATerminalOverrunsAndIsFreed) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 22);
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    std::vector<IDD_INPUT*> inputs;
    // All inputs share one domain and one module, hence one terminal with its 64 channels, one bit
    // each in a 64-bit word.
    for (int i = 0; i < 65; i++) inputs.push_back(input(s));
    for (int i = 0; i < 65; i++) send(inputs[i], {0, kRoute, static_cast<uint32_t>(i)});

    std::vector<Drained> got = journal_.takeDrained();
    // Channels are given out from the lowest free number, so the first 64 inputs get their own
    // index and the last one finds none.
    ASSERT_EQ(got.size(), 64u);
    for (int i = 0; i < 64; i++) EXPECT_EQ(got[i].channel, i);
    EXPECT_EQ(occurrences(writer.joined(), "TestSinkTerminal<m>: ChannelID overrun"), 1) << writer.joined();
    IDD_INPUT* last = inputs[64];
    // The input has adopted its stream channel but holds no terminal channel. The two states are
    // separate, which lets it try again later.
    EXPECT_EQ(basic(last)->getStatus(env()), SINK_STATUS_ADOPTED);
    send(last, {0, kNoConfig, 100});
    EXPECT_TRUE(journal_.takeDrained().empty()) << "without a terminal channel its messages are freed";

    // Once a channel closes, the next routing message of the waiting input gets it.
    send(inputs[5], {0, kRoute | kClose, 101});
    send(last, {0, kRoute, 102});
    got = journal_.takeDrained();
    ASSERT_EQ(got.size(), 2u);
    // The freed number goes to the waiting input. The stream channel it adopted before is still
    // valid; it just needed another routing message.
    EXPECT_EQ(got[1].channel, 5);
    EXPECT_EQ(got[1].tag, 102u);
}

TEST_F(SinkFrameworkTest, InputCarriesTheFirstRoutedChannelUntilItCloses) {
    // Collects the log, because a rejected channel shows in no other way than a warning and a
    // missing message.
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 22);
    IDDHND_SINK_MODULE m = module("m");
    service(m, "s0");
    IDD_SERVICE* s = service(m, "s1");
    IDD_INPUT* in = input(s);

    send(in, {3, kRoute, 1});
    send(in, {5, kRoute, 2});      // a second channel: warned, freed
    send(in, {5, kNoConfig, 3});   // freed
    send(in, {3, kNoConfig, 4});
    send(in, {3, kNoConfig, 5, false});  // no channel message: freed
    send(in, {3, kClose, 6});      // closes without routing: still drained
    send(in, {3, kNoConfig, 7});   // nothing adopted: freed
    // Channel 3 was closed by tag 6, so the input is free to adopt channel 5, which it had refused
    // at tag 2.
    send(in, {5, kRoute, 8});      // adopted now

    std::vector<uint32_t> tags;
    for (const Drained& d : journal_.takeDrained()) tags.push_back(d.tag);
    // Tag 7 is missing because an unrouted message cannot open a channel, tag 5 because it is no
    // channel message.
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 4, 6, 8}));
    std::string log = writer.joined();
    // Two messages arrived on the foreign channel and one warning was written, so a busy second
    // channel does not flood the log.
    EXPECT_EQ(occurrences(log, "Further channels ignored"), 1) << log;
    EXPECT_NE(log.find("TestSinkInput<s1>|Process: Further channels ignored, channelID=5"), std::string::npos) << log;
}

TEST_F(SinkFrameworkTest, CloseMessageIsDrainedBeforeItsChannelIsReleased) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    IDD_INPUT* in = input(s);
    BasicSinkTerminal* terminal = basic(in)->terminal();

    // The shortest life of a channel: it has to be assigned, drained and released within a single
    // call.
    send(in, {9, kRoute | kClose, 1});  // opens, routes and closes at once
    send(in, {9, kRoute, 2});
    send(in, {9, kClose, 3});
    std::vector<Drained> got = journal_.takeDrained();
    ASSERT_EQ(got.size(), 3u);
    for (const Drained& d : got) {
        // Channel 0 comes up again for each opening, so the release after the close took effect.
        EXPECT_EQ(d.channel, 0);
        // Bit 0 is still set during the drain. Releasing earlier would let another input take the
        // channel while its closing message is under way.
        EXPECT_EQ(d.flagsAtDrain, 1u) << "message " << d.tag << " drained while its channel is held";
    }
    EXPECT_EQ(terminal->channelFlags(), 0u);
    EXPECT_EQ(basic(in)->getStatus(env()), 0);
}

// A change to offline ends the drain for the whole terminal, including channels of inputs that did
// not see the change themselves.
TEST_F(SinkFrameworkTest, StateFiveDropsChannelsWithoutCancel) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    IDD_INPUT* in1 = input(s);
    IDD_INPUT* in2 = input(s);
    BasicSinkTerminal* terminal = basic(in1)->terminal();
    EXPECT_EQ(idd::changeState(in1, env(), 0, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    EXPECT_TRUE(terminal->isDrainActive());
    send(in1, {2, kRoute, 1});
    send(in2, {2, kRoute, 2});
    // Discards what happened so far, so the next check covers the state change alone.
    journal_.take();

    EXPECT_EQ(idd::changeState(in1, env(), 0, STREAM_STATE_OFFLINE), STREAM_STATE_OFFLINE);
    // A single stop and no cancels: the terminal has to treat all its channels as ended by it.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"control 0"}));
    EXPECT_FALSE(terminal->isDrainActive());
    EXPECT_EQ(terminal->channelFlags(), 0u);
    EXPECT_EQ(basic(in1)->getStatus(env()), 0) << "the input that saw the change lets go of its channel";
    // It needs a new terminal channel before its messages are drained again.
    EXPECT_EQ(basic(in2)->getStatus(env()), SINK_STATUS_ADOPTED) << "the other keeps its stream channel";
    EXPECT_NE(writer.joined().find("TestSinkTerminal<m>|Drain: Operation stop due to state change"),
              std::string::npos);

    // Abandoning an input without a channel cancels nothing.
    idd::abandon(in1, env());
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkInput<s>"}));
    idd::abandon(in2, env());
}

TEST_F(SinkFrameworkTest, RetractedInputCancelsItsChannelFirst) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 26);
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    // Gets terminal channel 0 and keeps the terminal alive after the other input has gone.
    IDD_INPUT* keeper = input(s);
    IDD_INPUT* in = input(s);
    idd::changeState(in, env(), 0, STREAM_STATE_RUNNING);
    send(keeper, {1, kRoute, 1});
    send(in, {1, kRoute, 2});
    BasicSinkTerminal* terminal = basic(in)->terminal();
    journal_.take();

    idd::abandon(in, env());
    // The cancel has to come while the input still exists, since the channel is looked up through
    // it.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"cancel 1", "~TestSinkInput<s>"}));
    // Bit 1 is cleared and bit 0, the keeper's, remains.
    EXPECT_EQ(terminal->channelFlags(), 1u);
    EXPECT_NE(writer.joined().find("TestSinkTerminal<m>|Retract: Cancel on dangling channel, channelID=1"),
              std::string::npos);

    // The last input stops the drain on its way out.
    idd::abandon(keeper, env());
    // The channel is cancelled before the drain stops, and both happen before admin and terminal
    // are destroyed, so the hooks run on complete objects.
    EXPECT_EQ(journal_.take(),
              (std::vector<std::string>{"cancel 0", "control 0", "~TestSinkAdmin", "~TestSinkTerminal<m>",
                                        "~TestSinkInput<s>"}));
    EXPECT_NE(writer.joined().find("TestSinkTerminal<m>|Drain: Operation stop due to last input cleanup"),
              std::string::npos);
}

// ---- linger ---------------------------------------------------------------------------------

TEST_F(SinkFrameworkTest, LingeringInputIsBusyUntilItsBuffersAreDone) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    BasicSinkInput* in = basic(input(s));
    // Stands for three buffers that an output still holds after they were drained.
    for (int i = 0; i < 3; i++) in->incLinger();

    // With linger as the one reason to be busy, the service is asked first, since it may know that
    // its buffers are done.
    EXPECT_EQ(in->getStatus(env()), SINK_STATUS_LINGER);
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"checkLinger"}));
    send(in, {4, kRoute, 1});
    EXPECT_EQ(in->getStatus(env()), SINK_STATUS_ADOPTED | SINK_STATUS_CHANNEL | SINK_STATUS_LINGER);
    EXPECT_TRUE(journal_.take().empty()) << "busy anyway: no need to ask the service";

    // Drops the terminal channel and the adopted channel, so that the linger count alone decides
    // the status from here on.
    idd::changeState(in, env(), 0, STREAM_STATE_OFFLINE);
    for (int i = 0; i < 3; i++) in->decLinger();
    EXPECT_EQ(in->getStatus(env()), 0);
    // No further "checkLinger": with the count at zero there is nothing to ask the service about.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"control 0"}));

    // The service's check can end the linger at once.
    in->incLinger();
    journal_.releasedOnCheck = in;
    // The check runs inside getStatus(), which has to read the count again afterwards to answer 0.
    EXPECT_EQ(in->getStatus(env()), 0);

    StdoutCapture out;
    // One release too many is reported on the console and the count stays at 0; wrapping round
    // would leave the input busy for ever.
    in->decLinger();
    EXPECT_NE(out.text().find("BasicSinkInput|decLinger: Linger counter decrement failed"), std::string::npos);
    EXPECT_EQ(in->lingerCount(), 0u);
}

TEST_F(SinkFrameworkTest, DismissingALingeringInputAbortsItsLinger) {
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* s = service(m, "s");
    IDD_INPUT* in = input(s);
    basic(in)->incLinger();
    basic(in)->incLinger();
    StdoutCapture out;
    idd::abandon(in, env());
    // The service is told first, with the input and its count intact, and brings the count to zero
    // before anything is destroyed.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"abortLinger 2", "~TestSinkAdmin", "~TestSinkTerminal<m>",
                                                         "~TestSinkInput<s>"}));
    EXPECT_EQ(out.text().find("Linger active"), std::string::npos);
}

// ---- tracking IDs ---------------------------------------------------------------------------

TEST_F(SinkFrameworkTest, TwoHundredFiftySeventhServiceFindsNoTrackingID) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 22);
    IDDHND_SINK_MODULE m = module("m");
    std::vector<IDD_SERVICE*> services;
    for (int i = 0; i < 256; i++) {
        std::string name = "s" + std::to_string(i);
        services.push_back(service(m, name.c_str()));
        ASSERT_NE(services.back(), nullptr) << i;
        // IDs are given in ascending order from 0 as long as none is returned.
        EXPECT_EQ(basicService(services.back())->trackingID(), i);
    }
    EXPECT_EQ(service(m, "extra"), nullptr);
    EXPECT_EQ(occurrences(writer.joined(), "TestSinkModule<m>: TrackingID overrun"), 1) << writer.joined();
    // The service object had been created before the search for an ID failed, so it is destroyed
    // again and the creator gets null.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkService<extra>"}));
    // Four words of 64 bits make the 256 IDs; the failed request must not have changed any of
    // them.
    for (int word = 0; word < 4; word++) EXPECT_EQ(basicModule(m)->trackingMapWord(word), ~uint64_t{0});

    // ID 70 is bit 6 of the second word, so the search has to pass a full first word to find it.
    idd::abandon(services[70], env());
    IDD_SERVICE* again = service(m, "again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(basicService(again)->trackingID(), 70) << "the lowest free ID";
}

TEST_F(SinkFrameworkTest, RequestServiceReferencesTheServiceOfATrackingID) {
    IDDHND_SINK_MODULE m = module("m");
    service(m, "s0");
    IDD_SERVICE* s1 = service(m, "s1");
    BasicSinkModule* module = basicModule(m);

    // 257 has the low byte 1, the ID of s1.
    BasicSinkService* found = module->requestService(1 + 256);  // compared as 8 bits
    ASSERT_EQ(found, basicService(s1));
    // The lookup adds a use to the service it returns, which the caller has to give back with
    // giveUse().
    EXPECT_EQ(found->retainWord(), RetainWord::RETAIN_ONE | 1);
    EXPECT_EQ(module->requestService(2), nullptr);

    // A referenced service counts as in use; an abandoned one is not found.
    idd::abandon(s1, env());
    // The use taken above keeps the service in being although its creator has let go.
    EXPECT_TRUE(journal_.take().empty());
    EXPECT_EQ(module->requestService(1), nullptr);
    found->giveUse();
    // Giving back the last use lowers the count without destroying the service, so its word can
    // still be read here.
    EXPECT_EQ(found->retainWord(), RetainWord::ABANDONED);
}

// ---- logged faults ------------------------------------------------------------------------

struct ReleaseCase {
    std::function<void(IDD_ENV*, BasicSinkInput*)> act;
    const char* line;
};

class ReleaseFaultTest : public SinkFrameworkTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseFaultTest, ReleaseOfWhatIsNotHeldIsLogged) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 20);
    IDDHND_SINK_MODULE m = module("m");
    IDD_INPUT* in = input(service(m, "s"));
    // Occupies terminal channel 0, while the service holds tracking ID 0. The cases below then use
    // numbers that are out of range or free.
    send(in, {0, kRoute, 1});
    journal_.takeDrained();

    GetParam().act(env(), basic(in));
    EXPECT_NE(writer.joined().find(GetParam().line), std::string::npos) << writer.joined();
}

INSTANTIATE_TEST_SUITE_P(
    SinkFramework, ReleaseFaultTest,
    ::testing::Values(
        ReleaseCase{[](IDD_ENV* env, BasicSinkInput* in) { in->terminal()->module()->releaseTrackingID(env, 256); },
                    "{BasicSinkModule~releaseTrackingID} TestSinkModule<m>: Invalid, trackingID=256"},
        ReleaseCase{[](IDD_ENV* env, BasicSinkInput* in) { in->terminal()->module()->releaseTrackingID(env, 9); },
                    "{BasicSinkModule~releaseTrackingID} TestSinkModule<m>: Not allocated, trackingID=9"},
        ReleaseCase{[](IDD_ENV* env, BasicSinkInput* in) { in->terminal()->releaseChannelID(env, 64); },
                    "{BasicSinkTerminal~releaseChannelID} TestSinkTerminal<m>: Invalid, channelID=64"},
        ReleaseCase{[](IDD_ENV* env, BasicSinkInput* in) {
                        // The first release is valid and the second is the fault.
                        in->terminal()->releaseChannelID(env, 0);
                        in->terminal()->releaseChannelID(env, 0);
                    },
                    "{BasicSinkTerminal~releaseChannelID} TestSinkTerminal<m>: Not allocated, channelID=0"},
        // The input still names the channel that was taken from it.
        ReleaseCase{[](IDD_ENV* env, BasicSinkInput* in) {
                        in->terminal()->releaseChannelID(env, 0);
                        in->terminal()->retract(env, in);
                    },
                    "{BasicSinkTerminal~retract} TestSinkTerminal<m>: Invalid parameter, channelID=0, "
                    "flags=0000000000000000"}));

// Destroys the entity with a running drain, an open channel and all children in place, which the
// framework has to clear up by itself while naming what it found.
TEST_F(SinkFrameworkTest, DestroyingTheEntityFinishesWhatIsLeftAndNamesIt) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 22);
    IDDHND_SINK_MODULE m = module("m");
    IDD_INPUT* in = input(service(m, "s"));
    idd::changeState(in, env(), 0, STREAM_STATE_RUNNING);
    send(in, {0, kRoute, 1});
    journal_.take();

    // The destructors report on the console, while the steps before them write to the log, so both
    // are captured.
    StdoutCapture out;
    drv().destroyEntity(env(), entity_);
    // Tells TearDown that the entity is gone; otherwise it would be destroyed twice.
    entity_ = nullptr;
    std::string console = out.text();
    // The mask has bit 0 set for the one channel that was opened.
    EXPECT_NE(console.find("BasicSinkTerminal|dtor: Allocated terminal channels 0000000000000001"), std::string::npos)
        << console;
    EXPECT_NE(console.find("BasicSinkTerminal|dtor: Drain operation not shut down properly"), std::string::npos);
    // The admins and all below them go before the services and modules, because terminals still
    // refer to their module.
    EXPECT_EQ(journal_.take(), (std::vector<std::string>{"~TestSinkInput<s>", "~TestSinkTerminal<m>", "~TestSinkAdmin",
                                                         "~TestSinkService<s>", "~TestSinkModule<m>"}));
    std::string log = writer.joined();
    const char* lines[] = {"{BasicSinkDriver~fini} Driver has admins",
                           "{BasicSinkAdmin~fini} Admin has terminals",
                           "TestSinkTerminal<m>|Finalize: Open terminal channels, flags=0000000000000001",
                           "{BasicSinkTerminal~fini} Terminal has inputs",
                           "{SinkInput~fini} TestSinkInput<s>: Wrong retain count 00010000",
                           "{SinkModule~fini} TestSinkModule<m>: Wrong retain count 00010000",
                           "{SinkService~fini} TestSinkService<s>: Wrong retain count 00010000"};
    // Walks the lines in order and demands that each begins no earlier than the one before it, so
    // the order of the clean-up is tested along with the texts.
    size_t last = 0;
    for (const char* line : lines) {
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        // A missing line has been reported already; skipping it keeps the marker usable for the
        // lines after it.
        if (at == std::string::npos) continue;
        EXPECT_GE(at, last) << line;
        last = at;
    }
}

// ---- concurrency ------------------------------------------------------------------------------

// Producers on threads of their own request inputs from the services of one
// module, push routed channels through them and abandon them, all at once;
// at the end the manager abandons the services and the module while the
// producers still hold their last inputs, so the cascade runs on whichever
// producer lets go last.
class SinkFrameworkConcurrency : public SinkFrameworkTest {};

// What one thread needs and what it reports. The thread alone writes the counters, and the test
// reads them after "ack" has been set.
struct Producer {
    IDD_SERVICE* services[4];
    IDD_CLOCK_DOMAIN* domain;
    TaxiSource* source;
    // Selects the first service, the range of stream channels and the service of the last input,
    // so that the four producers spread over all services.
    int index;
    std::atomic<int>* holding;  // producers holding their last input
    std::atomic<bool>* letGo;   // set once the manager has abandoned the tree
    int sent = 0;               // messages that must reach the drain
    int refused = 0;            // input requests answered with null
    // A plain int, set at the end of the thread and polled with an atomic load. The threads are
    // detached, so there is no join to wait for.
    int ack = 0;
};

// Sends one routed channel through the input; every fourth one closes again.
void produce(IDD_ENV* env, Producer* p, IDD_INPUT* in, unsigned channel, bool closes) {
    // The first message routes and the other two follow without configuration, so they can be
    // drained only if the input kept its channel.
    for (const Msg& m : {Msg{channel, kRoute, 1}, Msg{channel, kNoConfig, 2}, Msg{channel, kNoConfig, 3}}) {
        idd::process(in, env, build(env, *p->source, m));
        p->sent++;
    }
    // The channel stays open, so abandoning the input has to cancel it; this exercises the
    // retraction alongside regular closes.
    if (!closes) return;  // left to the retraction
    idd::process(in, env, build(env, *p->source, {channel, kClose, 4}));
    p->sent++;
}

void producerThread(IDD_ENV* env, int, void* argument) {
    auto* p = static_cast<Producer*>(argument);
    const int kRounds = 300;
    IDD_INPUT* held = nullptr;
    for (int round = 0; round < kRounds; round++) {
        // Every other input outlives the start of the next one; between the
        // others the producer holds nothing, so terminals come and go.
        IDD_INPUT* in = idd::requestInput(p->services[(p->index + round) % 4], env, p->domain);
        if (!in) {
            p->refused++;
            continue;
        }
        // Eight stream channels per producer, from 0 to 31 in all. They may repeat freely, because
        // the terminal assigns numbers of its own.
        produce(env, p, in, static_cast<unsigned>(p->index * 8 + round % 8), round % 4 == 0);
        // The input of the round before goes after the new one has been used, so for a while the
        // producer holds two of them.
        if (held) idd::abandon(held, env);
        held = nullptr;
        // Odd rounds keep their input for the next round and even ones drop it at once. After an
        // even round the producer holds nothing, so the terminal and its admin may disappear and
        // have to be created again.
        if (round % 2)
            held = in;
        else
            idd::abandon(in, env);
    }
    if (held) idd::abandon(held, env);

    // One input per service is still held when the manager lets go of the tree.
    IDD_INPUT* last = idd::requestInput(p->services[p->index], env, p->domain);
    if (last)
        produce(env, p, last, 63, false);
    else
        p->refused++;
    // Reports that the last input is in place, or was refused. The manager waits for all four
    // before it abandons the tree.
    p->holding->fetch_add(1, std::memory_order_acq_rel);
    while (!p->letGo->load(std::memory_order_acquire)) threadYield();
    // By now services and module are abandoned, so whichever thread gets here last runs the whole
    // clean-up, possibly at the same time as others give back theirs.
    if (last) idd::abandon(last, env);
    // Has to be the last use of "p": once the acknowledgement is seen, the test goes on and the
    // producers' data may be destroyed.
    ddenv::setThreadEndAck(env, &p->ack, 1);
}

TEST_F(SinkFrameworkConcurrency, ProducersNeverShareATerminalChannelAndTheLastOneTakesTheTreeAlong) {
    RecordingWriter writer;
    WriterSwap swap(env(), &writer, 22);
    IDDHND_SINK_MODULE m = module("m");
    IDD_SERVICE* services[4];
    for (int i = 0; i < 4; i++) services[i] = service(m, ("s" + std::to_string(i)).c_str());

    const int kProducers = 4;
    // Both are shared with the threads by address and stay valid because the test waits for each
    // acknowledgement before it returns.
    std::atomic<int> holding{0};
    std::atomic<bool> letGo{false};
    std::vector<Producer> producers(kProducers);
    for (int i = 0; i < kProducers; i++) {
        Producer& p = producers[i];
        std::copy(services, services + 4, p.services);
        p.domain = domainA_.iface();
        p.source = &source_;
        p.index = i;
        p.holding = &holding;
        p.letGo = &letGo;
    }
    // The vector has its final size before the first thread starts, so the addresses passed on do
    // not move.
    for (Producer& p : producers) ASSERT_EQ(ddenv::createDetachedThread(env(), producerThread, &p), 0);

    while (holding.load(std::memory_order_acquire) < kProducers) threadYield();
    // Every producer still holds an input here, so none of these calls may free a service that is
    // in use.
    for (IDD_SERVICE* s : services) idd::abandon(s, env());
    drv().abandonModule(env(), m);
    letGo.store(true, std::memory_order_release);
    // The wait covers the end of each thread, after its last abandon, so the tree can be inspected
    // without locks from here on.
    for (Producer& p : producers)
        while (!__atomic_load_n(&p.ack, __ATOMIC_ACQUIRE)) threadYield();

    int sent = 0;
    for (const Producer& p : producers) {
        sent += p.sent;
        EXPECT_EQ(p.refused, 0);
    }
    // Nothing may be lost or drained twice. Without refusals one producer sends 300 x 3 messages,
    // 75 closes and 3 on its last input, so 978, and all four send 3912.
    EXPECT_EQ(static_cast<int>(journal_.takeDrained().size()), sent);
    EXPECT_EQ(journal_.collisions, 0);
    EXPECT_EQ(driver()->firstModule(), nullptr);
    EXPECT_EQ(driver()->firstAdmin(), nullptr);
    std::vector<std::string> events = journal_.take();
    // Two threads that both took themselves for the last one would destroy the module twice; none
    // doing so would leave it behind.
    EXPECT_EQ(std::count(events.begin(), events.end(), "~TestSinkModule<m>"), 1);
    // With one module and one clock domain an admin has a single terminal, so both must have come
    // and gone equally often.
    EXPECT_EQ(std::count(events.begin(), events.end(), "~TestSinkTerminal<m>"),
              std::count(events.begin(), events.end(), "~TestSinkAdmin"));
    // Four producers with at most two inputs each need no more than 8 of the 64 channels, so an
    // overrun could come only from channels that were not given back.
    EXPECT_EQ(writer.joined(), "") << "no overrun, no stray release";
}

}  // namespace
