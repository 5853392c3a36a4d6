/*
 * The tests feed small XML documents to a manager and check the graph that comes out. Test drivers
 * log what the graph does with them as event strings in a shared record, and they keep there the
 * patch of each jack and the texts each service received. A test builds a document, looks for
 * events, then emits through a jack's patch or calls objects by ID. Refused documents are judged
 * by the null result and by fragments of the fault text, which carries line and column.
 */
#include <string>

#include "support/RecordingWriter.h"
#include "support/TestDrivers.h"
#include "support/DriverGraphTest.h"
#include "support/TestSupport.h"

namespace {

class GraphBuildTest : public DriverGraphTest {
protected:
    // Yields null when the document is refused; the reason is then in err, which fault() turns
    // into text.
    void* build(const std::string& xml) { return mgr()->buildFromXML(&err, xml.c_str()); }
    // Compares whole strings, so an event has to be spelled in full, including a setup in brackets
    // such as "create source src [rate: 5]".
    bool saw(const std::string& event) const {
        for (const auto& e : testdrv::record().events)
            if (e == event) return true;
        return false;
    }
};

// The trunk, the module, jack j2 and service spare carry no objID on purpose, so that both kinds
// of element occur. The jacks name services that come later in the document, and j1 finds the
// filter service by its lookup label "upper", not by its name " Upper ".
const char* kRelay = R"(<?xml version="1.0"?>
<!-- a source, a filter and a sink -->
<tsrSetup>
  <sourceDriver driverID="TestSource" objID="10" name="src" setup="rate: 5">
    <feed objID="11" name="f1" style="udp">
      <trunk name="t1">
        <jack objID="12" name="j1" patch="upper"/>
        <jack name="j2" patch="out, spare"/>
      </trunk>
    </feed>
  </sourceDriver>
  <filterDriver driverID="TestFilter" objID="20" name="flt" rpc='{"method":"init"}'>
    <service objID="21" name=" Upper " lookup="upper" patch="out"/>
  </filterDriver>
  <sinkDriver driverID="TestSink" name="snk">
    <module name="m1">
      <service objID="31" name="out"/>
      <service name="spare"/>
    </module>
  </sinkDriver>
</tsrSetup>
trailing text is not read <)";

}  // namespace

// Checks the events of the build first, then the routes: what is emitted at a jack must arrive at
// the sink services.
TEST_F(GraphBuildTest, BuildsEveryElementAndRoutesThroughPatches) {
    void* graph = build(kRelay);
    ASSERT_NE(graph, nullptr) << fault();
    EXPECT_EQ(err.faultCode, 0);
    EXPECT_TRUE(saw("create source src [rate: 5]"));
    EXPECT_TRUE(saw("create feed f1"));
    EXPECT_TRUE(saw("enable f1"));
    EXPECT_TRUE(saw("detach trunk t1")) << "a trunk without objID is detached after its children";
    EXPECT_FALSE(saw("detach feed f1")) << "a feed with objID stays addressable";
    EXPECT_TRUE(saw("detach module m1"));
    EXPECT_TRUE(saw("rpc flt {\"method\":\"init\"}"));
    EXPECT_TRUE(saw("create fservice Upper")) << "names are trimmed";

    // j1 -> filter (upper case) -> out; j2 -> out and spare (copy + original).
    testdrv::emit(env(), testdrv::record().jackPatches["j1"], "hello");
    // The second patch leads straight to the sink, so its text stays in lower case, while the
    // first went through the filter and arrives as "HELLO".
    testdrv::emit(env(), testdrv::record().jackPatches["j2"], "both");
    auto& got = testdrv::record().received;
    // The sizes are asserted before the elements are indexed, so a lost message ends the test
    // instead of reading past the vector.
    ASSERT_EQ(got["out"].size(), 2u);
    EXPECT_EQ(got["out"][0], "HELLO");
    EXPECT_EQ(got["out"][1], "both");
    ASSERT_EQ(got["spare"].size(), 1u);
    EXPECT_EQ(got["spare"][0], "both");
}

TEST_F(GraphBuildTest, RemoteCallsReachObjectsByIDAndReplySynchronously) {
    ASSERT_NE(build(kRelay), nullptr) << fault();
    std::string reply;
    // Without captures the lambda converts to a plain function pointer; the string to fill travels
    // through the context pointer. The assignment copies the text, so reply does not depend on how
    // long the driver keeps it.
    auto onReply = [](void* ctx, const char* text) { *static_cast<std::string*>(ctx) = text; };
    // The reply is compared right after the return, with no waiting, so the callback has to run
    // inside the call.
    EXPECT_EQ(mgr()->remoteCall(&err, 11, "{\"ping\":1}", onReply, &reply), 1);
    EXPECT_EQ(reply, "reply from f1");
    EXPECT_TRUE(saw("rpc f1 {\"ping\":1}"));
    EXPECT_EQ(mgr()->remoteCall(&err, 31, "{}", onReply, &reply), 1);
    EXPECT_EQ(reply, "reply from out");
    // A post takes no callback: only its acceptance, 1, can be checked.
    EXPECT_EQ(mgr()->remotePost(&err, 10, "{}"), 1);
    // The default group carries no ID; the detached trunk and module no longer answer.
    EXPECT_LT(mgr()->remoteCall(&err, 13, "{}", onReply, &reply), 0);
    EXPECT_NE(fault().find("Call on unassigned objectID 13"), std::string::npos) << fault();
}

// The sources differ only in sync: absent, empty and "default". All of these have to lead to the
// same group.
TEST_F(GraphBuildTest, TransportReachesSourceEntitiesThroughTheirGroups) {
    ASSERT_NE(build(R"(<tsrSetup>
        <sourceDriver driverID="TestSource" name="a"/>
        <sourceDriver driverID="TestSource" name="b" sync=""/>
        <sourceDriver driverID="TestSource" name="c" sync="default"/>
      </tsrSetup>)"),
              nullptr)
        << fault();
    SyncEntityProxy* g = mgr()->proxyTray().firstGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->label(), "default");
    EXPECT_EQ(ProxyTray::nextGroup(g), nullptr) << "all three join the one default group";
    // Addressed by group name here, while the pause further down passes null and must still reach
    // the group.
    EXPECT_EQ(mgr()->play(&err, "default"), 0);
    EXPECT_TRUE(saw("state a 15") && saw("state b 15") && saw("state c 15"));
    EXPECT_EQ(g->state(), STREAM_STATE_RUNNING);
    IDD_TIME_US t1, t2;
    // The clock domain is a C style object: its function table takes the object itself as first
    // argument.
    ASSERT_EQ(g->clockDomain()->funcs->getTimeUS(g->clockDomain(), env(), &t1), 1);
    // Only a lower bound is checked afterwards, so a sleep that lasts longer on a busy machine
    // does no harm.
    sleepUS(3000);
    g->clockDomain()->funcs->getTimeUS(g->clockDomain(), env(), &t2);
    EXPECT_GE(t2.streamUS - t1.streamUS, 3000u) << "the group's stream clock runs while playing";
    EXPECT_EQ(mgr()->pause(&err, nullptr), 0);
    EXPECT_TRUE(saw("state a 9"));
}

// Columns count from 1 and point at the name that caused the fault: in "<setup/>" the tag name
// starts at column 2, and in the second line of the objID='70000' document the attribute name
// starts at column 34. For objID, 0, 1a and 70000 are refused, while a later test builds with
// 65535.
TEST_F(GraphBuildTest, DocumentErrorsComeBackWithTextAndPosition) {
    struct Case {
        const char* xml;
        // A fragment only: the full fault text may hold more around it.
        const char* expect;
    } cases[] = {
        {"", "Empty XML string"},
        {"<setup/>", "{CR(-1)|xmlDoc(1,2)|StreamManager~parseRoot"},
        {"<setup/>", "Unknown tag name 'setup'"},
        {"<tsrSetup><sourceDriver driverID='TestSource' objID='0'/></tsrSetup>", "Attribute 'objID' value invalid"},
        {"<tsrSetup><sourceDriver driverID='TestSource' objID='1a'/></tsrSetup>", "Attribute 'objID' value invalid"},
        {"<tsrSetup>\n <sinkDriver driverID='TestSink' objID='70000'/></tsrSetup>", "{CR(-1)|xmlDoc(2,34)|StreamManager~parseSinkDriver|StreamManager~parseSetup} Attribute 'objID' value invalid"},
        {"<tsrSetup><sourceDriver driverID='Nope'/></tsrSetup>", "Source driver 'Nope' not found"},
        {"<tsrSetup><sinkDriver driverID='TestSource'/></tsrSetup>", "Sink driver 'TestSource' not found"},
        {"<tsrSetup><filterDriver driverID='testfilter'/></tsrSetup>", "Filter driver 'testfilter' not found"},
        {"<tsrSetup><sourceDriver driverID='TestSource' sync='show'/></tsrSetup>", "Sync entity 'show' lookup failed"},
        {"<tsrSetup><sourceDriver driverID='TestSource'><feed><trunk><jack name='j' patch='missing'/>"
         "</trunk></feed></sourceDriver></tsrSetup>",
         "Service 'missing' not found"},
        {"<tsrSetup><sinkDriver driverID='TestSink'><module><service name='x'/><service lookup='x'/>"
         "</module></sinkDriver></tsrSetup>",
         "Duplicate service name 'x' - instantiation failed"},
        {"<tsrSetup><sinkDriver driverID='TestSink'><module><feed/></module></sinkDriver></tsrSetup>",
         "Unknown tag name 'feed'"},
        {"<tsrSetup><sourceDriver driverID='TestSource' bogus='1'/></tsrSetup>", "Unknown attribute name 'bogus'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build(c.xml), nullptr) << c.xml;
        EXPECT_LT(err.faultCode, 0) << c.xml;
        EXPECT_NE(fault().find(c.expect), std::string::npos) << c.xml << "\n" << fault();
        // Each document is to be judged alone, so the manager is reset before the next one is
        // built.
        mgr()->reset();
    }
}

TEST_F(GraphBuildTest, MissingServiceFailsTheBuildAtTheListPosition) {
    EXPECT_EQ(build("<tsrSetup>\n<sourceDriver driverID='TestSource'><feed><trunk>\n"
                    "  <jack name='j'   patch='a, ghost'/></trunk></feed></sourceDriver>\n"
                    "<sinkDriver driverID='TestSink'><module><service name='a'/></module></sinkDriver></tsrSetup>"),
              nullptr);
    EXPECT_NE(fault().find("{F(-1)|xmlDoc(3,20)|StreamManager~buildFromXML} Deferral execution failed\n"), std::string::npos) << fault();
    EXPECT_NE(fault().find("Service 'ghost' not found"), std::string::npos) << fault();
}

// The second build adds to the first. The third reuses ID 8, which belongs to a module, for a
// source driver: IDs are unique across element types and builds.
TEST_F(GraphBuildTest, ObjectIDsAreCheckedAcrossBuilds) {
    ASSERT_NE(build("<tsrSetup><sinkDriver driverID='TestSink' objID='65535'/></tsrSetup>"), nullptr) << fault();
    ASSERT_NE(build("<tsrSetup><sinkDriver driverID='TestSink' objID='7'><module objID='8'/></sinkDriver></tsrSetup>"),
              nullptr)
        << fault();
    EXPECT_EQ(build("<tsrSetup><sourceDriver driverID='TestSource' objID='8'/></tsrSetup>"), nullptr);
    EXPECT_NE(fault().find("ObjectID 8 not unique"), std::string::npos) << fault();
    // Objects of the earlier builds stay.
    std::string reply;
    // Null for callback and context is allowed when the reply does not matter.
    EXPECT_EQ(mgr()->remoteCall(&err, 65535, "{}", nullptr, nullptr), 1);
    EXPECT_EQ(mgr()->remoteCall(&err, 8, "{}", nullptr, nullptr), 1);
}

// The same character has two roles: in the jack's patch "a|b" is one label, and the third service
// bears it. The fork attribute of the filter, with blanks around its names, only has to build;
// nothing is emitted through that filter.
TEST_F(GraphBuildTest, PatchListsAndForkGroups) {
    ASSERT_NE(build(R"(<tsrSetup>
      <sinkDriver driverID="TestSink"><module>
        <service name="a"/><service name="b"/><service name="a|b"/>
      </module></sinkDriver>
      <sourceDriver driverID="TestSource"><feed><trunk>
        <jack name="j" patch="a|b"/>
      </trunk></feed></sourceDriver>
      <filterDriver driverID="TestFilter" fork=" a | b "/>
    </tsrSetup>)"),
              nullptr)
        << fault();
    testdrv::emit(env(), testdrv::record().jackPatches["j"], "x");
    auto& got = testdrv::record().received;
    EXPECT_EQ(got["a|b"].size(), 1u) << "without groups '|' belongs to the label";
    EXPECT_EQ(got["a"].size(), 0u);
}

TEST_F(GraphBuildTest, FeedEnableFailureAndEmptyServiceNames) {
    mgr()->idle(nullptr);  // set up first: threads started now keep the manager's writer
    // Must be declared before the swap: destruction runs in reverse order, so the swap object goes
    // while the writer it was given still exists.
    RecordingWriter w;
    WriterSwap swap(env(), &w, 26);
    ASSERT_NE(build("<tsrSetup><sinkDriver driverID='TestSink'><module><service name='  '/></module></sinkDriver>"
                    "</tsrSetup>"),
              nullptr);
    // The name consists of blanks and is empty once trimmed. That is worth a warning only; the
    // build above succeeded.
    EXPECT_NE(w.joined().find("W::] Empty service name, service ignored"), std::string::npos) << w.joined();
    // The setup text makes the test driver refuse to enable the feed, and this one refusal fails
    // the whole build.
    EXPECT_EQ(build("<tsrSetup><sourceDriver driverID='TestSource'><feed setup='enable: fail'/></sourceDriver>"
                    "</tsrSetup>"),
              nullptr);
    EXPECT_NE(fault().find("Source feed enable failed"), std::string::npos) << fault();
}

TEST_F(GraphBuildTest, FailedCreationsAddFollowups) {
    // Makes the driver's next creation fail although the document is valid, so the fault comes
    // from the driver and not from parsing.
    testdrv::record().failNextCreate = true;
    EXPECT_EQ(build("<tsrSetup><sourceDriver driverID='TestSource'/></tsrSetup>"), nullptr);
    // The expected text has two levels: the parser's fault first, then on an indented line the
    // follow-up with the cause from the proxy tray. Both carry position 1,12, where the tag name
    // sourceDriver starts.
    EXPECT_NE(fault().find("{F(-1)|xmlDoc(1,12)|StreamManager~parseSourceDriver|StreamManager~parseSetup} Source "
                           "driver 'TestSource' "
                           "instantiation failed\n  {CF(-1)|ProxyTray~createSourceEntity|xmlDoc(1,12)|"
                           "StreamManager~parseSourceDriver} Driver 'TestSource' instantiation failed"),
              std::string::npos)
        << fault();
}

namespace {
IDD_SOURCE_DRIVER g_incomplete;
// The table holds the driver's address, not a copy, so the test can fill in the driver later. The
// null entry ends the table.
const IDD_DRIVER* const g_incompleteTable[] = {reinterpret_cast<const IDD_DRIVER*>(&g_incomplete), nullptr};
}  // namespace

TEST_F(GraphBuildTest, IncompleteDriverIsRefusedBeforeCreation) {
    // Starting from the complete test driver leaves disableFeed as the only gap, so the refusal
    // can have no other cause. The new ID keeps the lookup from finding the original.
    g_incomplete = testdrv::sourceDriver;
    g_incomplete.getDriverID = [] { return "Partial"; };
    g_incomplete.disableFeed = nullptr;
    mgr()->proxyTray().addLibrary(g_incompleteTable);
    EXPECT_EQ(build("<tsrSetup><sourceDriver driverID='Partial'/></tsrSetup>"), nullptr);
    EXPECT_NE(fault().find("Driver 'Partial' has incomplete feed operation functions"), std::string::npos) << fault();
    EXPECT_FALSE(saw("create source "));
    // Reached even when a check above fails, because those are EXPECTs and do not leave the test.
    mgr()->proxyTray().removeLibrary(g_incompleteTable);
}

// Based on ManagerTest, so the test registers the driver table itself and has to remove it again
// at the end.
TEST_F(ManagerTest, DriverLookupIsExactInTypeAndName) {
    testdrv::registerTestDrivers(mgr());
    TSRErr err;
    tsrErr_init(&err);
    mgr()->play(&err, nullptr);  // sets the registry up
    EXPECT_NE(ddenv::findDriver(env(), IDD_API_SOURCE, "TestSource"), nullptr);
    EXPECT_EQ(ddenv::findDriver(env(), IDD_API_SINK, "TestSource"), nullptr);
    EXPECT_EQ(ddenv::findDriver(env(), IDD_API_SOURCE, "testsource"), nullptr);
    mgr()->reset();
    mgr()->proxyTray().removeLibrary(testdrv::driverTable());
}

namespace {
// A chain of n filter services f1 -> f2 -> ... -> fn -> out, fed by jack j.
std::string filterChain(unsigned n) {
    // n must be at least 1, because the jack is always patched to f1.
    std::string xml = "<tsrSetup><sinkDriver driverID='TestSink'><module><service name='out'/></module></sinkDriver>"
                      "<filterDriver driverID='TestFilter'>";
    // With n = 2, f1 is patched to f2 and f2 to out: each service names its successor and the last
    // one the sink.
    for (unsigned i = 1; i <= n; i++)
        xml += "<service name='f" + std::to_string(i) + "' patch='" + (i < n ? "f" + std::to_string(i + 1) : "out") + "'/>";
    xml += "</filterDriver><sourceDriver driverID='TestSource'><feed><trunk><jack name='j' patch='f1'/></trunk></feed>"
           "</sourceDriver></tsrSetup>";
    return xml;
}
}  // namespace

// The cycle of a and b runs across two filter drivers and no jack feeds it, so cycles are refused
// even where no data could enter. The fault names the path and repeats its first service at the
// end.
TEST_F(GraphBuildTest, PatchCyclesAndOverlongChainsAreRefusedNamingTheirServices) {
    struct Case {
        std::string xml, expect;
    } cases[] = {
        {"<tsrSetup><filterDriver driverID='TestFilter'><service name='self' patch='self'/></filterDriver>"
         "<sourceDriver driverID='TestSource'><feed><trunk><jack name='j' patch='self'/></trunk></feed></sourceDriver>"
         "</tsrSetup>",
         "Patch cycle: 'self' -> 'self'"},
        {"<tsrSetup><filterDriver driverID='TestFilter'><service name='a' patch='b'/></filterDriver>"
         "<filterDriver driverID='TestFilter'><service name='b' patch='a'/></filterDriver></tsrSetup>",
         "Patch cycle: 'b' -> 'a' -> 'b'"},
        {filterChain(ProxyTray::kMaxFilterChain + 1), "Patch chain too long: more than 64 filter services in a row"},
    };
    // The last case has one filter service more than the limit of 64, that is 65.
    for (const Case& c : cases) {
        EXPECT_EQ(build(c.xml), nullptr) << c.expect;
        EXPECT_NE(fault().find(c.expect), std::string::npos) << fault();
        mgr()->reset();
    }
    // At the limit the chain works end to end.
    ASSERT_NE(build(filterChain(ProxyTray::kMaxFilterChain)), nullptr) << fault();
    // The text passes all 64 filters. The first already turns it into upper case and the others
    // leave it so, hence one "DEEP" at the sink.
    testdrv::emit(env(), testdrv::record().jackPatches["j"], "deep");
    ASSERT_EQ(testdrv::record().received["out"].size(), 1u);
    EXPECT_EQ(testdrv::record().received["out"][0], "DEEP");
}
