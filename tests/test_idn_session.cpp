/*
 * Drives an IDN session with hand-built channel messages and checks which channels open, which
 * service and conduit calls follow, and who ends up owning each buffer. The session under test is
 * a recording subclass: it answers requests with made-up handles and turns each overridden call
 * into a line of text, so that a test compares whole call sequences. The fixture builds the
 * messages, feeds them in and frees those that were refused. Warnings are read back from a
 * recording writer put in place of the log output. Calls and log lines both pile up, so tests
 * empty them between steps.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "shared/IDNSession.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

// Hands out distinct fake handles (never dereferenced) and records every call
// as one line of text, so that a sequence of calls compares as a vector.
class RecordingSession : public IDNSession {
public:
    explicit RecordingSession(const char* name) : IDNSession(name) {}

    // Handle numbers rise only on success, so a refused request leaves no gap: the first service
    // granted is 0x10001, logged as S1, and the next one is S2 even if a failure lies between.
    // Emptying the call list does not restart the numbers.
    SERVICE_HANDLE_* requestService(IDD_ENV*, uint8_t channelID, uint8_t serviceID, uint8_t serviceMode) override {
        if (failService) {
            log("requestService " + std::to_string(channelID) + " -> null");
            return nullptr;
        }
        uintptr_t h = kServiceBase + ++serviceCount;
        log("requestService " + std::to_string(channelID) + " sid=" + std::to_string(serviceID) +
            " mode=" + std::to_string(serviceMode) + " -> " + nameOf(h));
        return reinterpret_cast<SERVICE_HANDLE_*>(h);
    }
    void releaseService(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_* service) override {
        log("releaseService " + std::to_string(channelID) + " " + nameOf(service));
    }
    CONDUIT_HANDLE_* requestConduit(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_* service,
                                    uint8_t serviceMode) override {
        if (failConduit) {
            log("requestConduit " + std::to_string(channelID) + " " + nameOf(service) + " -> null");
            return nullptr;
        }
        uintptr_t h = kConduitBase + ++conduitCount;
        log("requestConduit " + std::to_string(channelID) + " " + nameOf(service) + " mode=" +
            std::to_string(serviceMode) + " -> " + nameOf(h));
        return reinterpret_cast<CONDUIT_HANDLE_*>(h);
    }
    void releaseConduit(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit,
                        bool abort) override {
        log("releaseConduit " + std::to_string(channelID) + " " + nameOf(service) + " " + nameOf(conduit) +
            (abort ? " abort" : ""));
    }
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override {
        // The channel ID comes out of the buffer itself, so this has to run before the buffer is
        // freed below.
        log("input " + nameOf(service) + " " + nameOf(conduit) + " ch=" +
            std::to_string(idnChannelID(idnContentID(buffer->data))));
        // Accepting a message means owning its buffer. The fixture's process() frees only after a
        // non-zero result, so without this line accepted messages would leak, and freeing in both
        // places would free them twice.
        ddenv::freeTaxiBuffer(env, buffer);
    }
    void closeChannel(IDD_ENV* env, IDN_CHANNEL* channel, bool abort) override {
        // Logged ahead of the base class call, so that the close line stands before the releases
        // the base class makes from there.
        log("close " + std::to_string(channel->channelID) + (abort ? " abort" : ""));
        IDNSession::closeChannel(env, channel, abort);
    }

    // Gives write access to the session's own record, so that a test can plant handles no request
    // produced. The index is not checked and must stay below IDN_CHANNEL_COUNT.
    IDN_CHANNEL* record(unsigned channelID) { return &channels_[channelID]; }
    // Returns the calls since the last take and leaves the list empty, so each comparison covers
    // just the steps in between.
    std::vector<std::string> takeCalls() {
        std::vector<std::string> c;
        c.swap(calls);
        return c;
    }

    // While one of these is set, the matching request returns null and uses up no handle number.
    // Tests flip them between messages to let a later request succeed.
    bool failService = false;
    bool failConduit = false;
    std::vector<std::string> calls;

private:
    // The two bases lie 0x10000 apart, so one comparison tells the kinds apart and the low 16 bits
    // are the running number: 0x10002 reads as S2 and 0x20001 as C1. More than 65535 handles of
    // one kind would break the naming.
    static constexpr uintptr_t kServiceBase = 0x10000;
    static constexpr uintptr_t kConduitBase = 0x20000;
    static std::string nameOf(uintptr_t h) {
        if (h == 0) return "null";
        return (h >= kConduitBase ? "C" : "S") + std::to_string(h & 0xFFFF);
    }
    template <typename T>
    static std::string nameOf(T* h) {
        return nameOf(reinterpret_cast<uintptr_t>(h));
    }
    void log(const std::string& line) { calls.push_back(line); }
    unsigned serviceCount = 0;
    unsigned conduitCount = 0;
};

using Calls = std::vector<std::string>;

const uint16_t kWave = IDNFLG_CONTENTID_CHANNELMSG | IDNVAL_CHUNKTYPE_LASER_WAVE;
const uint16_t kSequel = IDNFLG_CONTENTID_CHANNELMSG | IDNVAL_CHUNKTYPE_SEQUEL;

uint16_t onChannel(uint16_t contentID, unsigned channelID) { return idnWithChannelID(contentID, channelID); }

class IDNSessionTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        swap_ = new WriterSwap(env(), &writer, 22);
    }
    void TearDown() override {
        // The session is reset while the environment and the swapped writer are still in place.
        // Channels a test left open are closed here, so the session's destructor, which runs later
        // with the fixture's members, finds none open. The swap is undone before the base class
        // tears down, in the reverse order of the set-up.
        session.reset(env());
        EXPECT_EQ(session.openChannelCount(), 0);
        delete swap_;
        ManagerTest::TearDown();
    }

    // A message of length bytes (totalSize unless given) with the header and,
    // where length allows, a configuration header.
    IDD_TAXI_BUFFER* message(uint16_t contentID, uint8_t flags = 0, uint8_t serviceID = 0, uint8_t serviceMode = 0,
                             uint16_t totalSize = 16, int length = -1) {
        // The buffer length and the size written into the header are separate on purpose:
        // totalSize 12 with length 11 gives a header that promises one byte more than the buffer
        // holds.
        unsigned n = length < 0 ? totalSize : (unsigned)length;
        IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env(), nullptr, (unsigned short)n);
        uint8_t bytes[16] = {};
        idnPutMessageHeader(bytes, totalSize, contentID, 1234);
        // The four configuration bytes land at offset 8 even when the content ID does not announce
        // them. Tests use that to show that such bytes are not acted upon.
        idnWriteChannelConfig(bytes, IDNHDR_CHANNEL_CONFIG{0, flags, serviceID, serviceMode});
        // Copies the shorter of the two lengths. A buffer of 7 bytes gets a cut header, an empty
        // one gets nothing, and in one longer than 16 the rest stays as allocated.
        memcpy(b->data, bytes, n < sizeof bytes ? n : sizeof bytes);
        return b;
    }
    IDD_TAXI_BUFFER* routing(unsigned channelID, uint8_t serviceID, uint8_t serviceMode, uint8_t extraFlags = 0) {
        return message(onChannel(kWave | IDNFLG_CONTENTID_CONFIG, channelID), IDNFLG_CHNCFG_ROUTING | extraFlags,
                       serviceID, serviceMode);
    }
    IDD_TAXI_BUFFER* data(unsigned channelID) { return message(onChannel(kWave, channelID)); }

    // Processes the buffer and, on -1, frees it as a caller must.
    int process(IDD_TAXI_BUFFER* b, RecordingSession* into = nullptr) {
        // A result of 0 means the buffer now belongs to the session and must not be touched again;
        // on anything else it is still the caller's.
        int rc = (into ? *into : session).processChannelMessage(env(), b);
        if (rc != 0) ddenv::freeTaxiBuffer(env(), b);
        return rc;
    }
    std::string logText() { return writer.joined(); }

    RecordingWriter writer;
    RecordingSession session{"peer"};

private:
    WriterSwap* swap_ = nullptr;
};

}  // namespace

TEST(IDNSessionName, CopiedTruncatedOrReplaced) {
    std::string longName(70, 'x');
    struct Case {
        const char* given;
        // Null and empty names share one replacement text. The 70-character name checks the limit:
        // 63 characters are kept.
        std::string expected;
    } cases[] = {
        {nullptr, "(N/A)"},
        {"", "(N/A)"},
        {"udp 10.0.0.7", "udp 10.0.0.7"},
        {longName.c_str(), std::string(63, 'x')},
    };
    for (const Case& c : cases) {
        RecordingSession s(c.given);
        EXPECT_EQ(std::string(s.name()), c.expected);
        EXPECT_EQ(s.openChannelCount(), 0);
        for (unsigned id = 0; id < IDN_CHANNEL_COUNT; id++) {
            EXPECT_EQ(s.channel(id).channelID, id);
            EXPECT_EQ(s.channel(id).state, 0);
            EXPECT_EQ(s.channel(id).service, nullptr);
        }
    }
}

TEST_F(IDNSessionTest, MessagesOnAClosedChannelAreRefusedWithoutOpeningIt) {
    // Only a routing configuration may open a channel. The sequel case carries the routing flag in
    // its bytes, yet a sequel fragment has no configuration, so the flag must not count.
    struct Case {
        const char* what;
        uint16_t contentID;
        uint8_t flags;
    } cases[] = {
        {"no configuration", onChannel(kWave, 5), 0},
        {"sequel fragment with bit 14", onChannel(kSequel | IDNFLG_CONTENTID_CONFIG, 5), IDNFLG_CHNCFG_ROUTING},
        {"configuration without routing", onChannel(kWave | IDNFLG_CONTENTID_CONFIG, 5), 0},
        {"close without routing", onChannel(kWave | IDNFLG_CONTENTID_CONFIG, 5), IDNFLG_CHNCFG_CLOSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer.lines.clear();
        RecordingSession fresh{"peer"};  // a session of its own: its warnings are throttled
        EXPECT_EQ(process(message(c.contentID, c.flags, 1, 1), &fresh), -1);
        EXPECT_NE(logText().find("peer|Session: Message on closed channel, channelID=5"), std::string::npos)
            << logText();
        EXPECT_EQ(fresh.channel(5).state, 0);
        EXPECT_EQ(fresh.openChannelCount(), 0);
        // Even the case with the close flag leaves no close call, because there was nothing open
        // to close.
        EXPECT_EQ(fresh.takeCalls(), Calls{});
    }
}

TEST_F(IDNSessionTest, PerMessageWarningsComeOnceASecondWithTheirCount) {
    for (int i = 0; i < 50; i++) EXPECT_EQ(process(data(5)), -1);
    // A total size of 11 is one byte short of the 8-byte header plus the 4-byte configuration,
    // which gives a second kind of warning with a throttle of its own.
    for (int i = 0; i < 3; i++) EXPECT_EQ(process(message(onChannel(kWave | IDNFLG_CONTENTID_CONFIG, 3), 0, 0, 0, 11)), -1);
    EXPECT_EQ(writer.lines.size(), 2u) << "the first of each kind at once\n" << logText();
    // The line break right after the 5 matters: it shows that the first warning carries no count.
    EXPECT_NE(logText().find("peer|Session: Message on closed channel, channelID=5\n"), std::string::npos) << logText();
    EXPECT_NE(logText().find("peer|Session: Premature message end (11, channel config)\n"), std::string::npos)
        << logText();
    writer.lines.clear();
    // Slightly over a second, so that the throttle interval has surely passed.
    sleepUS(1050000);
    // A different channel shows that throttling goes by the kind of warning and not by channel: 49
    // held back for channel 5 plus this one make count=50. The two held-back size warnings stay
    // unreported, since no further one of their kind arrives.
    EXPECT_EQ(process(data(6)), -1);
    EXPECT_EQ(writer.lines.size(), 1u) << logText();
    EXPECT_NE(logText().find("peer|Session: Message on closed channel, channelID=6, count=50"), std::string::npos)
        << "the later one stands for the 49 held back\n" << logText();
}

TEST_F(IDNSessionTest, ServiceModeZeroOpensTheChannelButRoutesToNothingUntilARealRouting) {
    // Mode 0 marks the channel open and routed but requests no handles. With no conduit to take
    // the message the result is -1, and the buffer stays with the caller.
    EXPECT_EQ(process(routing(9, 4, 0)), -1);
    EXPECT_EQ(session.channel(9).state, IDN_CHANNEL_OPEN | IDN_CHANNEL_ROUTED);
    EXPECT_EQ(session.openChannelCount(), 1);
    EXPECT_EQ(process(data(9)), -1);
    EXPECT_EQ(process(message(onChannel(kSequel, 9))), -1);
    EXPECT_EQ(session.takeCalls(), Calls{});
    EXPECT_EQ(logText(), "") << "an open unrouted channel drops silently";

    EXPECT_EQ(process(routing(9, 4, 1)), 0);
    EXPECT_EQ(process(data(9)), 0);
    // The routing message is itself passed on as input once its handles exist, and the data
    // message after it reuses them. The first handles are S1 and C1 because mode 0 made no
    // request.
    EXPECT_EQ(session.takeCalls(), (Calls{"requestService 9 sid=4 mode=1 -> S1", "requestConduit 9 S1 mode=1 -> C1",
                                          "input S1 C1 ch=9", "input S1 C1 ch=9"}));
}

TEST_F(IDNSessionTest, ReRoutingKeepsHandlesOnlyForTheSameServiceAndMode) {
    struct Case {
        const char* what;
        uint8_t serviceID, serviceMode;
        // The old pair goes before the new one is requested, and the conduit goes before the
        // service it belongs to. A change of either the service ID or the mode is enough to force
        // this.
        Calls calls;
    } cases[] = {
        {"same", 7, 2, {"input S1 C1 ch=12"}},
        {"other service",
         8,
         2,
         {"releaseConduit 12 S1 C1", "releaseService 12 S1", "requestService 12 sid=8 mode=2 -> S2",
          "requestConduit 12 S2 mode=2 -> C2", "input S2 C2 ch=12"}},
        {"other mode",
         7,
         3,
         {"releaseConduit 12 S1 C1", "releaseService 12 S1", "requestService 12 sid=7 mode=3 -> S2",
          "requestConduit 12 S2 mode=3 -> C2", "input S2 C2 ch=12"}},
        {"mode 0 drops the handles", 7, 0, {"releaseConduit 12 S1 C1", "releaseService 12 S1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSession s("peer");
        IDD_TAXI_BUFFER* first = routing(12, 7, 2);
        ASSERT_EQ(s.processChannelMessage(env(), first), 0);
        // Drops the calls of the first routing, so that the comparison below sees the second one
        // alone.
        s.takeCalls();
        IDD_TAXI_BUFFER* second = routing(12, c.serviceID, c.serviceMode);
        int rc = s.processChannelMessage(env(), second);
        // Non-zero only for the mode 0 case, where no conduit is left to take the buffer.
        if (rc != 0) ddenv::freeTaxiBuffer(env(), second);
        EXPECT_EQ(s.takeCalls(), c.calls);
        EXPECT_EQ(s.channel(12).serviceID, c.serviceID);
        EXPECT_EQ(s.channel(12).serviceMode, c.serviceMode);
        EXPECT_EQ(s.channel(12).state, IDN_CHANNEL_OPEN | IDN_CHANNEL_ROUTED);
        // Closes the channel so that the local session is not destroyed with one open.
        s.reset(env());
    }
}

TEST_F(IDNSessionTest, RoutingAndCloseInOneMessageHandsItOnThenReleasesWithoutAbort) {
    EXPECT_EQ(process(routing(63, 1, 1, IDNFLG_CHNCFG_CLOSE)), 0);
    // The message is delivered before the close, otherwise its samples would be lost with the
    // conduit. The close then releases conduit and service in that order, and the absence of the
    // word abort shows a regular end. Channel 63 is the highest there is.
    EXPECT_EQ(session.takeCalls(),
              (Calls{"requestService 63 sid=1 mode=1 -> S1", "requestConduit 63 S1 mode=1 -> C1", "input S1 C1 ch=63",
                     "close 63", "releaseConduit 63 S1 C1", "releaseService 63 S1"}));
    const IDN_CHANNEL& ch = session.channel(63);
    EXPECT_EQ(ch.state, 0);
    EXPECT_EQ(ch.serviceID, 0);
    EXPECT_EQ(ch.serviceMode, 0);
    EXPECT_EQ(ch.service, nullptr);
    EXPECT_EQ(ch.conduit, nullptr);
    EXPECT_EQ(session.openChannelCount(), 0);
}

TEST_F(IDNSessionTest, CloseOnAnUnroutedChannelStillClosesIt) {
    ASSERT_EQ(process(routing(2, 1, 0)), -1);
    // The result is -1 although the close took effect: it tells who owns the buffer, not whether
    // the configuration was obeyed.
    EXPECT_EQ(process(message(onChannel(kWave | IDNFLG_CONTENTID_CONFIG, 2), IDNFLG_CHNCFG_CLOSE)), -1);
    EXPECT_EQ(session.takeCalls(), Calls{"close 2"});
    EXPECT_EQ(session.openChannelCount(), 0);
}

TEST_F(IDNSessionTest, ShortMessagesAndBuffersAreRefusedBeforeAnyFieldIsTrusted) {
    const uint16_t config = onChannel(kWave | IDNFLG_CONTENTID_CONFIG, 3);
    // The checks run in a fixed order that the texts reveal: the buffer must hold the 8-byte
    // header, then the total size must cover header and configuration, and then the buffer must
    // cover them too. So the empty buffer is reported as a header fault although its configuration
    // would not fit either.
    struct Case {
        const char* what;
        uint16_t contentID;
        uint16_t totalSize;
        int length;
        const char* warning;  // null: accepted
    } cases[] = {
        {"totalSize 11", config, 11, 16, "peer|Session: Premature message end (11, channel config)"},
        {"totalSize 0", config, 0, 16, "peer|Session: Premature message end (0, channel config)"},
        {"buffer of 11 bytes", config, 12, 11, "peer|Session: Premature buffer end (11, channel config)"},
        {"buffer of 7 bytes", onChannel(kWave, 3), 8, 7, "peer|Session: Premature buffer end (7, header)"},
        {"empty buffer", config, 12, 0, "peer|Session: Premature buffer end (0, header)"},
        {"totalSize 12", config, 12, 12, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer.lines.clear();
        RecordingSession fresh{"peer"};  // a session of its own: its warnings are throttled
        // The accepted case goes to the fixture's session because it leaves channel 3 open and the
        // tear-down closes that one. The refused cases open nothing, so a session that ends with
        // the loop pass will do.
        int rc = process(message(c.contentID, IDNFLG_CHNCFG_ROUTING, 1, 1, c.totalSize, c.length), c.warning ? &fresh : nullptr);
        if (c.warning) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(logText().find(c.warning), std::string::npos) << logText();
            EXPECT_EQ(fresh.channel(3).state, 0);
            EXPECT_EQ(fresh.takeCalls(), Calls{});
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(logText(), "");
            EXPECT_EQ(session.channel(3).state, IDN_CHANNEL_OPEN | IDN_CHANNEL_ROUTED);
        }
    }
}

TEST_F(IDNSessionTest, SequelFragmentsIgnoreBit14AndReadNoConfiguration) {
    ASSERT_EQ(process(routing(20, 5, 1)), 0);
    session.takeCalls();
    // Only the 8-byte header: reading a configuration would overrun the buffer,
    // and a close or re-routing taken from bytes 8-11 would show in the calls.
    for (uint8_t chunk : {0xC0, 0xFF}) {
        uint16_t id = onChannel(IDNFLG_CONTENTID_CHANNELMSG | IDNFLG_CONTENTID_CONFIG | chunk, 20);
        EXPECT_EQ(process(message(id, 0, 0, 0, 8)), 0);
    }
    EXPECT_EQ(session.takeCalls(), (Calls{"input S1 C1 ch=20", "input S1 C1 ch=20"}));
    EXPECT_EQ(session.channel(20).state, IDN_CHANNEL_OPEN | IDN_CHANNEL_ROUTED);
}

TEST_F(IDNSessionTest, FailedRequestsLeaveTheChannelOpenAndAreRetriedByTheNextRouting) {
    struct Case {
        const char* what;
        bool failService, failConduit;
        // A failure bit takes the place of the routed bit, while the channel itself stays open.
        uint8_t routingState;
        Calls calls;
    } cases[] = {
        {"service", true, false, IDN_CHANNEL_SERVICE_FAILED, {"requestService 30 -> null"}},
        {"conduit",
         false,
         true,
         IDN_CHANNEL_CONDUIT_FAILED,
         {"requestService 30 sid=6 mode=1 -> S1", "requestConduit 30 S1 -> null", "releaseService 30 S1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSession s("peer");
        s.failService = c.failService;
        s.failConduit = c.failConduit;
        IDD_TAXI_BUFFER* b = routing(30, 6, 1);
        EXPECT_EQ(s.processChannelMessage(env(), b), -1);
        ddenv::freeTaxiBuffer(env(), b);
        EXPECT_EQ(s.takeCalls(), c.calls);
        EXPECT_EQ(s.channel(30).state, IDN_CHANNEL_OPEN | c.routingState);
        EXPECT_EQ(s.channel(30).service, nullptr);
        EXPECT_EQ(s.channel(30).conduit, nullptr);

        // With the failure still in force, data on this channel is refused and stays with the
        // caller.
        b = data(30);
        EXPECT_EQ(s.processChannelMessage(env(), b), -1);
        ddenv::freeTaxiBuffer(env(), b);

        s.failService = s.failConduit = false;
        // The same service ID and mode as before must lead to new requests here. The shortcut that
        // keeps handles for an unchanged routing may not apply when there are none. The buffer is
        // not freed, since 0 means it was taken.
        EXPECT_EQ(s.processChannelMessage(env(), routing(30, 6, 1)), 0);
        EXPECT_EQ(s.channel(30).state, IDN_CHANNEL_OPEN | IDN_CHANNEL_ROUTED);
        EXPECT_EQ(s.openChannelCount(), 1);
        s.reset(env());
    }
}

TEST_F(IDNSessionTest, CancelClosesOnlyAnOpenChannelInRange) {
    ASSERT_EQ(process(routing(0, 1, 1)), 0);
    ASSERT_EQ(process(routing(63, 1, 1)), 0);
    session.takeCalls();
    // 64 is the first ID past the end, the largest value would show a wrong signed comparison, and
    // 1 is in range but closed.
    for (unsigned id : {64u, 65u, 255u, 0xFFFFFFFFu, 1u}) session.cancel(env(), id);
    EXPECT_EQ(session.takeCalls(), Calls{});
    EXPECT_EQ(session.openChannelCount(), 2);

    session.cancel(env(), 63);
    EXPECT_EQ(session.takeCalls(), (Calls{"close 63", "releaseConduit 63 S2 C2", "releaseService 63 S2"}));
    // A second cancel finds the channel closed and does nothing.
    session.cancel(env(), 63);
    EXPECT_EQ(session.takeCalls(), Calls{});
    EXPECT_EQ(session.openChannelCount(), 1);
}

TEST_F(IDNSessionTest, ResetClosesEveryOpenChannelInAscendingOrderWithAbort) {
    // Opened as 40, 3, 17, so that ascending order cannot be mistaken for the order of opening: 17
    // holds the later handles S2 and C2 yet is closed before 40. Channel 3 has no handles and
    // shows a close without releases.
    ASSERT_EQ(process(routing(40, 1, 1)), 0);
    ASSERT_EQ(process(routing(3, 1, 0)), -1);
    ASSERT_EQ(process(routing(17, 2, 1)), 0);
    session.takeCalls();
    session.reset(env());
    EXPECT_EQ(session.takeCalls(), (Calls{"close 3 abort", "close 17 abort", "releaseConduit 17 S2 C2 abort",
                                          "releaseService 17 S2", "close 40 abort", "releaseConduit 40 S1 C1 abort",
                                          "releaseService 40 S1"}));
    EXPECT_EQ(session.openChannelCount(), 0);
    for (unsigned id : {3u, 17u, 40u}) EXPECT_EQ(session.channel(id).state, 0);
    // A reset session takes new routings as before.
    EXPECT_EQ(process(routing(40, 1, 1)), 0);
}

TEST_F(IDNSessionTest, ReleaseHandlesReportsAndStillReleasesAHandleWithoutItsPartner) {
    struct Case {
        const char* what;
        bool service, conduit;
        const char* error;
        Calls calls;
    } cases[] = {
        {"service only", true, false, "peer: Service handle without conduit handle, channelID=11",
         {"releaseService 11 S9"}},
        {"conduit only", false, true, "peer: Conduit handle without service handle, channelID=11",
         {"releaseConduit 11 null C9 abort"}},
        {"both", true, true, nullptr, {"releaseConduit 11 S9 C9 abort", "releaseService 11 S9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer.lines.clear();
        // The handles are written straight into the record of a closed channel, so the open count
        // stays at 0 and the tear-down has nothing to close. 0x10009 and 0x20009 read as S9 and C9
        // in the calls.
        IDN_CHANNEL* ch = session.record(11);
        ch->service = c.service ? reinterpret_cast<SERVICE_HANDLE_*>(uintptr_t(0x10009)) : nullptr;
        ch->conduit = c.conduit ? reinterpret_cast<CONDUIT_HANDLE_*>(uintptr_t(0x20009)) : nullptr;
        session.releaseHandles(env(), ch, true);
        EXPECT_EQ(session.takeCalls(), c.calls);
        // Both fields are cleared in every case, so a later release cannot hand the same handle
        // back twice.
        EXPECT_EQ(ch->service, nullptr);
        EXPECT_EQ(ch->conduit, nullptr);
        if (c.error) {
            ASSERT_EQ(writer.lines.size(), 1u);
            EXPECT_EQ(writer.lines[0].type, LOGLINE_ERROR);
            EXPECT_NE(writer.lines[0].text.find(c.error), std::string::npos) << writer.lines[0].text;
        } else {
            EXPECT_TRUE(writer.lines.empty());
        }
    }
}

TEST_F(IDNSessionTest, DestructorComplainsOnlyWhileAChannelIsOpen) {
    std::string withOpen, allClosed;
    {
        // The destructor's complaint is looked for on standard output, not in the recording
        // writer. The inner block ends the session before the text is read; reading earlier would
        // miss it.
        StdoutCapture capture;
        {
            RecordingSession s("left open");
            // Mode 0 opens the channel without handles, so leaving it open on purpose leaves no
            // service or conduit behind.
            IDD_TAXI_BUFFER* b = routing(1, 1, 0);
            EXPECT_EQ(s.processChannelMessage(env(), b), -1);
            ddenv::freeTaxiBuffer(env(), b);
            s.takeCalls();
        }
        withOpen = capture.text();
    }
    {
        StdoutCapture capture;
        { RecordingSession s("never used"); }
        allClosed = capture.text();
    }
    EXPECT_NE(withOpen.find("IDNSession|dtor: Allocated channels"), std::string::npos) << withOpen;
    EXPECT_EQ(allClosed.find("Allocated channels"), std::string::npos) << allClosed;
}
