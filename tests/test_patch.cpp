/*
 * Drives a Patch through its driver interface: sink services are added to numbered groups, an
 * input is requested for one group, and buffers and state changes are sent into that input. The
 * sinks note what they receive, and take preset answers, in the shared testdrv::record(), so the
 * fixture clears it before each test. Tests abandon the inputs they request, after which teardown
 * takes the services out of the patch and expects no live driver object.
 */
#include <vector>

#include "Tessara/Patch.h"
#include "Tessara/ObjectProxy.h"
#include "shared/TaxiSource.h"
#include "support/TestDrivers.h"
#include "support/TestSupport.h"

namespace {

class PatchTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        testdrv::record().clear();
        patch = MEM_NEW(Patch, "Patch");
        patch->init(env());
    }
    // The order matters: the patch lets go of the proxies first, then they are finished and
    // deleted, and the patch goes last. The live object count is read after that, so objects
    // released by either are no longer in it.
    void TearDown() override {
        patch->removeServices();
        for (ServiceProxy* s : services) {
            s->fini(env());
            MEM_DELETE(s);
        }
        patch->fini(env());
        MEM_DELETE(patch);
        EXPECT_EQ(testdrv::record().liveObjects.load(), 0);
        ManagerTest::TearDown();
    }
    ServiceProxy* addSink(const char* name, uint8_t group) {
        IDD_SETUP_PARAM setup{};
        setup.name = name;
        IDD_SERVICE* s = testdrv::sinkDriver.createService(env(), nullptr, &setup);
        ServiceProxy* p = MEM_NEW(ServiceProxy, "ServiceProxy", s);
        p->setLabel(name);
        // Listed before the patch is asked, so teardown frees the proxy even when addService
        // refuses it.
        services.push_back(p);
        EXPECT_TRUE(patch->addService(group, p));
        return p;
    }
    IDD_TAXI_BUFFER* message(const char* text) {
        // The buffer holds the characters without a terminator, three bytes for "one". The tests
        // never free it themselves; idd::process takes it over.
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)strlen(text));
        memcpy(b->data, text, strlen(text));
        return b;
    }
    Patch* patch = nullptr;
    std::vector<ServiceProxy*> services;
};

}  // namespace

TEST_F(PatchTest, InputOfAnEmptyGroupDiscardsAndCompletesEveryChange) {
    addSink("a", 0);
    // The sink sits in group 0, so group 1 has no receiver. The input must still exist, answer
    // with the requested state and consume the buffer.
    IDD_INPUT* in = idd::requestInput(patch->iface(), env(), nullptr, 1);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(idd::diagString(in), "(N/A)");
    EXPECT_STREQ(patch->iface()->funcs->getDiagString(patch->iface()), "(N/A)");
    EXPECT_EQ(idd::changeState(in, env(), 0, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    EXPECT_EQ(idd::getStatus(in, env()), 0u);
    idd::process(in, env(), message("dropped"));
    EXPECT_TRUE(testdrv::record().received.empty());
    idd::abandon(in, env());
}

TEST_F(PatchTest, FanOutCopiesToAllButTheLastAndSkipsCopiesThatCannotBeHad) {
    addSink("a", 0);
    addSink("b", 0);
    addSink("c", 0);
    addSink("other", 1);
    IDD_INPUT* in = idd::requestInput(patch->iface(), env(), nullptr, 0);
    TaxiSource src;
    IDD_TAXI_BUFFER* b = message("one");
    // The buffer was allocated without a source, so it is counted by hand before the source is
    // attached. Two of the three services get copies, and the last gets the buffer itself.
    src.incBufferCount(env(), false);
    b->source = src.iface();
    b->timestampUS = 777;
    idd::process(in, env(), b);
    auto& got = testdrv::record().received;
    EXPECT_EQ(got["a"], std::vector<std::string>{"one"});
    EXPECT_EQ(got["b"], std::vector<std::string>{"one"});
    EXPECT_EQ(got["c"], std::vector<std::string>{"one"});
    EXPECT_TRUE(got["other"].empty());
    EXPECT_EQ(src.getBufferCount(), 0u) << "copies count for the source and are freed";

    // A source at its maximum count gives no copies: only the last service gets the buffer.
    got.clear();
    src.iface()->bufferCount = 0xFFFFFFFFu;
    b = message("two");
    b->source = src.iface();
    idd::process(in, env(), b);
    EXPECT_TRUE(got["a"].empty());
    EXPECT_TRUE(got["b"].empty());
    EXPECT_EQ(got["c"], std::vector<std::string>{"two"});
    EXPECT_NE(takeFault().find("Maximum buffer count reached"), std::string::npos);
    // The maximum was set by hand and stands for no real buffers, so the count is put back before
    // the source goes out of scope.
    src.iface()->bufferCount = 0;
    idd::abandon(in, env());
}

TEST_F(PatchTest, StateChangesCombineAndStatusIsOred) {
    addSink("a", 0);
    addSink("b", 0);
    IDD_INPUT* in = idd::requestInput(patch->iface(), env(), nullptr, 0);
    EXPECT_EQ(idd::changeState(in, env(), 0, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    // From here both sinks give the same preset answer, which has to come through the input in
    // place of the requested state.
    testdrv::record().stateAnswer = STREAM_STATE_TRANSITION;
    EXPECT_EQ(idd::changeState(in, env(), 0, STREAM_STATE_RUNNING), STREAM_STATE_TRANSITION);
    testdrv::record().stateAnswer = STREAM_STATE_NONE;
    EXPECT_EQ(idd::changeState(in, env(), 0, STREAM_STATE_RUNNING), STREAM_STATE_NONE);
    testdrv::record().stateAnswer = -1;
    EXPECT_EQ(idd::getStatus(in, env()), 0u);
    idd::abandon(in, env());
}

TEST_F(PatchTest, CloneRequestsFromTheSameServices) {
    addSink("a", 0);
    IDD_INPUT* in = idd::requestInput(patch->iface(), env(), nullptr, 0);
    IDD_INPUT* copy = idd::clone(in, env());
    ASSERT_NE(copy, nullptr);
    idd::process(copy, env(), message("via clone"));
    EXPECT_EQ(testdrv::record().received["a"], std::vector<std::string>{"via clone"});
    idd::abandon(in, env());
    idd::abandon(copy, env());
}

TEST_F(PatchTest, TwentyFirstServiceIsRefused) {
    // The temporary string lives until addSink returns, which covers both the setup name and the
    // label call. Services s0 to s19 fill group 0.
    for (int i = 0; i < 20; i++) addSink(("s" + std::to_string(i)).c_str(), 0);
    IDD_SETUP_PARAM setup{};
    setup.name = "late";
    ServiceProxy* p = MEM_NEW(ServiceProxy, "ServiceProxy", testdrv::sinkDriver.createService(env(), nullptr, &setup));
    // The patch refuses this proxy, but the fixture still has to finish and delete it.
    services.push_back(p);
    EXPECT_FALSE(patch->addService(0, p));
    EXPECT_TRUE(patch->addService(0, nullptr)) << "a null proxy is accepted and changes nothing";
}
