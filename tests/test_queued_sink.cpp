// The queued and the stateful sink through the sink tables, with test
// terminals whose sink thread can be held at its wait or inside a drain,
// on a stream clock that the tests stop, seek and start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/memsan.h"
#include "platform/threads.h"
#include "platform/wraptime.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"
#include "shared/StatefulSink.h"
#include "shared/TaxiSource.h"
#include "shared/idnStream.h"
#include "support/RecordingWriter.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kStartMS = 1000;  // the stream clock's position when a test starts
// The start position in microseconds, 1000 * 1000 = 1,000,000. Tests write timestamps as offsets
// from it, which are exact distances from the clock as long as the clock stands still.
constexpr uint32_t P = kStartMS * 1000;
// Channel message with a routing configuration, then producer, sequence
// number and the timestamp the producer gave, big-endian.
constexpr uint16_t kMessageSize = 24;
// Three 4-byte words at 12, 16 and 20 end exactly at kMessageSize, 24; a further field needs a
// larger message.
constexpr unsigned kOfsProducer = 12, kOfsSeq = 16, kOfsStamp = 20;
// A wait this long means the sink is stuck; it fails the test, it measures nothing.
constexpr auto kGuard = std::chrono::seconds(10);

// Polls every 100 us. The condition is tested before the deadline, so one that already holds
// returns true without sleeping.
bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleepUS(100);
    }
    return true;
}

// Builds one message in a buffer counted by source. The caller owns it until it passes it to a
// sink or frees it.
IDD_TAXI_BUFFER* makeMessage(IDD_ENV* env, TaxiSource& source, unsigned channel, uint32_t stamp,
                             uint32_t producer = 0, uint32_t seq = 0, uint8_t serviceID = 0,
                             uint8_t flags = IDNFLG_CHNCFG_ROUTING) {
    IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, source.iface(), kMessageSize);
    uint16_t contentID = (uint16_t)(IDNFLG_CONTENTID_CHANNELMSG | IDNVAL_CHUNKTYPE_LASER_WAVE);
    // With flags 0 the content ID does not announce a configuration, although its bytes are still
    // written below; the message then counts as one without routing.
    if (flags) contentID |= IDNFLG_CONTENTID_CONFIG;
    idnPutMessageHeader(b->data, kMessageSize, idnWithChannelID(contentID, channel), stamp);
    idnWriteChannelConfig(b->data, IDNHDR_CHANNEL_CONFIG{0, flags, serviceID, 1});
    putBE32(b->data + kOfsProducer, producer);
    putBE32(b->data + kOfsSeq, seq);
    // A second copy of the timestamp. The sink adds its delays to the one in the header, while
    // this one stays as the producer gave it.
    putBE32(b->data + kOfsStamp, stamp);
    return b;
}

// ---- what the test sinks saw ------------------------------------------------------------

struct Delivery {
    uint32_t producer;
    uint32_t seq;
    uint32_t stamp;          // as the producer gave it
    uint32_t streamAtDrain;  // the stream clock during the drain
    std::thread::id thread;
};

// Sink threads and producers write, the test reads: everything under the lock.
struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> deliveries;
    std::vector<std::string> events;
    std::vector<std::thread::id> eventThreads;

    void deliver(const Delivery& d) {
        {
            std::lock_guard<std::mutex> hold(lock);
            deliveries.push_back(d);
        }
        // Notifies after the lock is released, so a woken test thread can take it at once.
        changed.notify_all();
    }
    // events and eventThreads grow together: the same index in both belongs to one event. Nobody
    // is notified, so a test must know by other means that the event has happened.
    void event(const std::string& e) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(e);
        eventThreads.push_back(std::this_thread::get_id());
    }
    // Waits until n deliveries are in; false when the guard ran out.
    bool awaitDeliveries(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate covers deliveries that came in before the call as well as spurious
        // wakeups. n counts from the last takeDeliveries, not from the start of the test.
        return changed.wait_for(hold, kGuard, [&] { return deliveries.size() >= n; });
    }
    std::vector<Delivery> takeDeliveries() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Delivery> taken;
        taken.swap(deliveries);
        return taken;
    }
    std::vector<std::string> takeEvents() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> taken;
        taken.swap(events);
        // Cleared together with events to keep the indexes of the two vectors aligned.
        eventThreads.clear();
        return taken;
    }
};
Probe* probe = nullptr;  // set by the fixtures

// Records a drained message and frees it.
void recordDelivery(IDD_ENV* env, BasicSinkAdmin* admin, IDD_TAXI_BUFFER* buffer) {
    // Reads the stream clock on the draining thread, so that a test can compare the moment of the
    // drain with the timestamp.
    IDD_TIME_US time{};
    admin->getTime(env, &time);
    const uint8_t* m = buffer->data;
    Delivery d{getBE32(m + kOfsProducer), getBE32(m + kOfsSeq), getBE32(m + kOfsStamp), (uint32_t)time.streamUS,
               std::this_thread::get_id()};
    // Freed after its fields are read and before the delivery is reported. A test that has seen
    // the delivery can then rely on the buffer count having dropped.
    ddenv::freeTaxiBuffer(env, buffer);
    probe->deliver(d);
}

// ---- test terminals ----------------------------------------------------------------------

// A barrier at which the sink thread stops while it is closed; the test
// learns when the thread waits there.
class Latch {
public:
    void close() { closed_.store(1, std::memory_order_release); }
    void open() {
        // The store has to come before the wake: a woken thread looks at closed_ again and would
        // go back to sleep if it were still 1.
        closed_.store(0, std::memory_order_release);
        futexWakeAll(&closed_);
    }
    // The sink thread: waits while closed.
    void pass() {
        if (!closed_.load(std::memory_order_acquire)) return;
        // Tells awaitWaiter that the thread has arrived. The futex wait below sleeps only while
        // closed_ is still 1, so an open that falls between the check and the wait is not missed.
        waiting_.store(1, std::memory_order_release);
        while (closed_.load(std::memory_order_acquire)) futexWait(&closed_, 1);
        waiting_.store(0, std::memory_order_release);
    }
    bool awaitWaiter() {
        return waitUntil([&] { return waiting_.load(std::memory_order_acquire) == 1; });
    }

private:
    std::atomic<int32_t> closed_{0}, waiting_{0};
};

// idleWait and cancelWait on a futex word, with a gate that parks the sink
// thread at its wait and a hold that keeps it inside a drain.
template <typename Terminal>
class Waiting : public Terminal {
public:
    using Terminal::Terminal;

    void idleWait(IDD_ENV*, int32_t microseconds) override {
        // The gate comes first, so a parked thread has not yet consumed a pending wake request.
        gate_.pass();
        // Sleeps only while wake_ is 0; a request made before this point makes the wait return at
        // once. A time of zero or less skips the wait.
        if (microseconds > 0) futexWaitFor(&wake_, 0, (uint32_t)microseconds);
        // Several requests made before this store merge into one wakeup.
        wake_.store(0, std::memory_order_release);
    }
    void cancelWait(IDD_ENV*) override {
        // Counts calls, not wakeups: a call that finds a request already pending is counted too.
        cancels_.fetch_add(1, std::memory_order_relaxed);
        int32_t idle = 0;
        // Only the change from 0 to 1 wakes the thread; when the word is already 1 the wakeup is
        // under way.
        if (wake_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            futexWakeAll(&wake_);
    }

    // Parks the sink thread at its next wait, outside the state semaphore
    // and the locks; true once it is there.
    bool closeGate(IDD_ENV* env) {
        // Closes before waking, so that a thread roused from its sleep runs into the gate at its
        // next wait and cannot slip past.
        gate_.close();
        cancelWait(env);
        return gate_.awaitWaiter();
    }
    void openGate() { gate_.open(); }
    // The next drain waits until releaseDrain; true once one waits.
    bool holdDrain(IDD_ENV* env) {
        // Needs a message that is due: without one no drain begins and the wait for the thread
        // runs until the guard ends it.
        hold_.close();
        cancelWait(env);
        return hold_.awaitWaiter();
    }
    void releaseDrain() { hold_.open(); }
    // Closes the hold without waking the sink thread: a drain it starts on
    // its own from now on waits.
    void closeHold() { hold_.close(); }
    unsigned cancels() const { return cancels_.load(std::memory_order_relaxed); }

    // What the tests look into; the sink thread is parked or not consuming.
    MeldQueue& queue() { return this->queue_; }
    // Runs the queue on the calling thread, so the sink thread must be kept from consuming at the
    // same time, by its state or by the gate.
    int32_t runQueueOnce(IDD_ENV* env) { return this->consumeQueue(env); }

protected:
    // Called from QueuedTestTerminal's drainMessage. StatefulTestTerminal does not call it, so
    // holding a drain has no effect there.
    void holdIfAsked() { hold_.pass(); }

private:
    Latch gate_, hold_;
    std::atomic<int32_t> wake_{0};
    std::atomic<unsigned> cancels_{0};
};

class QueuedTestTerminal : public Waiting<QueuedSinkTerminal> {
public:
    using Waiting::Waiting;
    void drainControl(IDD_ENV*, bool active) override { probe->event(active ? "drain on" : "drain off"); }
    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override {
        // Comes before the recording, so a held message is neither delivered nor freed yet.
        // Messages drained directly on a producer's thread pass here as well: a test that sends
        // one while the hold is closed blocks itself.
        holdIfAsked();
        recordDelivery(env, admin(), buffer);
    }
    void drainCancel(IDD_ENV*, int channelID) override { probe->event("cancel " + std::to_string(channelID)); }
};

// Hands out conduits 0x1000 + channel; records releases (and whether the
// sink thread still ran) and the messages it gets.
class TestSession : public SinkSession {
public:
    TestSession(StatefulSinkModule* module, const QueuedSinkTerminal* terminal)
        : SinkSession("sess", module), terminal_(terminal) {}
    CONDUIT_HANDLE_* requestConduit(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_*, uint8_t) override {
        // The handle is a bare number that is not dereferenced in this class; channel 7 gets
        // 0x1007. Being nonzero, it differs from a null handle.
        return reinterpret_cast<CONDUIT_HANDLE_*>(uintptr_t{0x1000} + channelID);
    }
    void releaseConduit(IDD_ENV*, uint8_t channelID, SERVICE_HANDLE_*, CONDUIT_HANDLE_*, bool abort) override {
        std::string e = "release " + std::to_string(channelID);
        if (abort) e += " abort";
        // Samples the thread state at the moment of release, so the event shows whether the
        // channel was closed before or after the sink thread stopped. A full event reads "release
        // 3 abort while running".
        if (terminal_->threadState() > 0) e += " while running";
        probe->event(e);
    }
    void input(IDD_ENV* env, SERVICE_HANDLE_*, CONDUIT_HANDLE_*, IDD_TAXI_BUFFER* buffer) override {
        // The session owns the buffer from here on; recordDelivery frees it.
        recordDelivery(env, terminal_->admin(), buffer);
    }

private:
    const QueuedSinkTerminal* terminal_;
};

class StatefulTestTerminal : public Waiting<StatefulSinkTerminal> {
public:
    using Waiting::Waiting;
    IDNSession* newSession() override { return MEM_NEW(TestSession, "TestSession", statefulModule(), this); }
    // The cast holds because newSession above creates a TestSession, which derives from
    // SinkSession.
    SinkSession* sinkSession() const { return static_cast<SinkSession*>(session()); }
};

// ---- the test drivers, one per layer -----------------------------------------------------

struct QueuedLayer {
    using Driver = QueuedSinkDriver;
    using Admin = QueuedSinkAdmin;
    using Module = QueuedSinkModule;
    using Service = QueuedSinkService;
    using Input = QueuedSinkInput;
    using Terminal = QueuedTestTerminal;
};

struct StatefulLayer {
    using Driver = StatefulSinkDriver;
    using Admin = StatefulSinkAdmin;
    using Module = StatefulSinkModule;
    using Service = StatefulSinkService;
    using Input = StatefulSinkInput;
    using Terminal = StatefulTestTerminal;
};

// These three templates replace the factory methods, so that the sink's own code builds test
// objects: the driver makes the module and the admin, the module the service and the terminal, the
// service the input. The layer L supplies the base classes.
template <typename L>
class TestService : public L::Service {
public:
    using L::Service::Service;
    using BasicSinkService::newInput;
    BasicSinkInput* newInput(IDD_ENV*, BasicSinkTerminal* terminal) override {
        // The cast relies on TestModule::newTerminal, which creates exactly this terminal type.
        // The using line above keeps the base class's other newInput overloads visible, which this
        // override would otherwise hide.
        return MEM_NEW(typename L::Input, "TestInput", this, static_cast<typename L::Terminal*>(terminal));
    }
};

template <typename L>
class TestModule : public L::Module {
public:
    using L::Module::Module;
    SinkService* newService(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestService<L>, "TestService", this, setup);
    }
    BasicSinkTerminal* newTerminal(IDD_ENV*, BasicSinkAdmin* admin) override {
        // The matching cast for the admin relies on TestDriver::newAdmin.
        return MEM_NEW(typename L::Terminal, "TestTerminal", this, static_cast<typename L::Admin*>(admin));
    }
};

template <typename L>
class TestDriver : public L::Driver {
public:
    using L::Driver::Driver;
    SinkModule* newModule(IDD_ENV*, IDD_SETUP_PARAM* setup) override {
        return MEM_NEW(TestModule<L>, "TestModule", this, setup);
    }
    BasicSinkAdmin* newAdmin(IDD_ENV*) override { return MEM_NEW(typename L::Admin, "TestAdmin", this); }
};

// ---- fixture ----------------------------------------------------------------------------

template <typename L>
class SinkFixture : public ManagerTest {
protected:
    using Terminal = typename L::Terminal;

    void SetUp() override {
        ManagerTest::SetUp();
        // Set before a sink exists, since sink threads use the pointer without checking it.
        probe = &probe_;
        swap_ = std::make_unique<WriterSwap>(env(), &writer_, 26);
        // With this hold an idle source counts 1, so the tests read 1 as no message outstanding
        // and 2 as one message queued.
        source_.incBufferCount(env(), false);  // the producer's own hold
        domainTime_.init(env());
        // Places the clock at P. It stays there until a test seeks or enables the stream, so that
        // due times do not depend on how fast the test runs.
        domainTime_.seekStreamMS(env(), kStartMS);
    }

    void TearDown() override {
        // Gates and holds are opened for all inputs first; a sink thread parked in one of them
        // could not finish while its terminal is taken down.
        for (IDD_INPUT* in : inputs_) {
            Terminal* t = terminalOf(in);
            t->openGate();
            t->releaseDrain();
        }
        // Taken down from the inside out: inputs, service, module, entity. The null checks let
        // this run after a test that stopped halfway.
        for (IDD_INPUT* in : inputs_) idd::abandon(in, env());
        if (service_) idd::abandon(service_, env());
        if (module_) snk_abandonModule(env(), module_);
        if (entity_) snk_destroyEntity(env(), entity_);
        // Checked once the sinks are gone. More than 1 means a buffer was leaked, less means one
        // was freed twice.
        EXPECT_EQ(source_.getBufferCount(), 1u) << "every buffer is freed once";
        domainTime_.fini(env());
        swap_.reset();
        // Cleared only after the sinks that write through it have been taken down.
        probe = nullptr;
        ManagerTest::TearDown();
    }

    // Driver and module; false with the fault text when one fails.
    bool buildModule(const char* driverParams = "", const char* moduleParams = "") {
        // When the module fails, entity_ stays set. The caller may destroy it to build again,
        // otherwise TearDown does.
        IDD_SETUP_PARAM d = setupOf("drv", driverParams);
        entity_ = snk_deployEntity(env(), MEM_NEW(TestDriver<L>, "TestDriver", &d));
        if (!entity_) return false;
        IDD_SETUP_PARAM m = setupOf("mod", moduleParams);
        module_ = snk_createModule(env(), entity_, &m);
        return module_ != nullptr;
    }
    IDD_SERVICE* createService(const char* params) {
        IDD_SETUP_PARAM s = setupOf("svc", params);
        return snk_createService(env(), module_, &s);
    }
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves this function but
    // not the test that called it.
    void build(const char* driverParams = "", const char* moduleParams = "", const char* serviceParams = "") {
        ASSERT_TRUE(buildModule(driverParams, moduleParams)) << takeFault();
        service_ = createService(serviceParams);
        ASSERT_NE(service_, nullptr) << takeFault();
    }

    IDD_INPUT* newInput() {
        IDD_INPUT* in = idd::requestInput(service_, env(), clock_.iface());
        // Remembers the input for TearDown. Null is returned unrecorded, so the caller can check
        // it.
        if (in) inputs_.push_back(in);
        return in;
    }
    void abandonInput(IDD_INPUT* in) {
        // Forgotten first, so that TearDown does not abandon it a second time. The input must have
        // come from newInput, since erasing end() is undefined.
        inputs_.erase(std::find(inputs_.begin(), inputs_.end(), in));
        idd::abandon(in, env());
    }
    static QueuedSinkInput* inputOf(IDD_INPUT* in) { return static_cast<QueuedSinkInput*>(SinkInput::fromIface(in)); }
    static Terminal* terminalOf(IDD_INPUT* in) { return static_cast<Terminal*>(inputOf(in)->terminal()); }
    QueuedSinkService* service() { return static_cast<QueuedSinkService*>(SinkService::fromIface(service_)); }

    // One request; 2 while a thread inside the terminal (the sink thread,
    // at any time) still has to leave.
    uint16_t requestState(IDD_INPUT* in, uint16_t state) {
        return idd::changeState(in, env(), ddenv::getClockUS(env()), state);
    }
    // Asks again while the answer is 2, as the transport does.
    uint16_t setState(IDD_INPUT* in, uint16_t state) {
        // Starts as the transition answer, so if the guard runs out the caller sees that value and
        // its comparison fails. A refused state answers 0, which ends the loop at once.
        uint16_t answer = STREAM_STATE_TRANSITION;
        waitUntil([&] { return (answer = requestState(in, state)) != STREAM_STATE_TRANSITION; });
        return answer;
    }
    void send(IDD_INPUT* in, unsigned channel, uint32_t stamp, uint32_t producer = 0, uint32_t seq = 0) {
        // Runs the sink's input path on the calling thread and hands the buffer over, whether the
        // sink queues, drains or refuses it.
        idd::process(in, env(), makeMessage(env(), source_, channel, stamp, producer, seq));
    }
    // The clock is set in whole milliseconds and the rest is cut off: P + 1500 would land on P +
    // 1000.
    void seekUS(uint32_t positionUS) { domainTime_.seekStreamMS(env(), positionUS / 1000); }
    bool emitted(IDD_INPUT* in) { return (idd::getStatus(in, env()) & SINK_STATUS_EMITTED) != 0; }
    size_t logCount(const std::string& text) {
        std::string log = writer_.joined();
        size_t n = 0;
        // The log is not cleared between calls, so tests that repeat a step compare with an
        // earlier count.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // Timestamps of the queued messages, head first.
    static std::vector<uint32_t> queued(Terminal* t) {
        // Walks the list without a lock, so the sink thread must not be consuming at the time.
        std::vector<uint32_t> v;
        for (IDD_TAXI_BUFFER* b = t->queue().head(); b; b = b->queueNext) v.push_back(b->timestampUS);
        return v;
    }

    Probe probe_;
    RecordingWriter writer_;
    std::unique_ptr<WriterSwap> swap_;
    TaxiSource source_;
    StreamDomainTime domainTime_;
    // Refers to domainTime_, which therefore has to be declared above it.
    ClockDomain clock_{domainTime_};
    IDDHND_SINK_ENTITY entity_ = nullptr;
    IDDHND_SINK_MODULE module_ = nullptr;
    IDD_SERVICE* service_ = nullptr;
    std::vector<IDD_INPUT*> inputs_;
};

using QueuedSinkTest = SinkFixture<QueuedLayer>;
using StatefulSinkTest = SinkFixture<StatefulLayer>;
using QueuedSinkConcurrency = SinkFixture<QueuedLayer>;

}  // namespace

// ---- "msDelay" ------------------------------------------------------------------------

TEST_F(QueuedSinkTest, DelayIsReadAsMillisecondsUpToTenSeconds) {
    // One module serves all cases. Fractions are kept, so 2.5 gives 2500 us; 10000 is the last
    // accepted value and 10001 is refused, as are negative numbers and text after the number.
    ASSERT_TRUE(buildModule()) << takeFault();
    struct Case {
        const char* params;
        bool accepted;
        int32_t delayUS;
    } cases[] = {
        {"", true, 0},
        {"msDelay: 0", true, 0},
        {"msDelay: 2.5", true, 2500},
        {"msDelay: 10000", true, 10000000},
        {"msDelay: 10001", false, 0},
        {"msDelay: -1", false, 0},
        {"msDelay: 2.5ms", false, 0},
        {"msDelay: soon", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        IDD_SERVICE* s = createService(c.params);
        if (!c.accepted) {
            EXPECT_EQ(s, nullptr);
            // Cuts the value out of the parameter, two characters past the colon: "msDelay: 2.5ms"
            // gives "2.5ms", which the fault text must quote unchanged.
            std::string value = strchr(c.params, ':') + 2;
            EXPECT_NE(takeFault().find("Invalid setup value <msDelay=" + value + ">"), std::string::npos);
            continue;
        }
        ASSERT_NE(s, nullptr) << takeFault();
        EXPECT_EQ(static_cast<QueuedSinkService*>(SinkService::fromIface(s))->delayUS(), c.delayUS);
        // These services are not stored in service_, so TearDown would not release them.
        idd::abandon(s, env());
    }
}

// ---- "rla-stats" ----------------------------------------------------------------------

// The module's "rla-stats" makes the sink thread post each terminal
// channel's second: a message late on arrival, one delivered on time by the
// sink thread and one refused in preload add up over the posts.
TEST_F(QueuedSinkTest, StatisticsPostCountsDeliveredLateAndDroppedMessagesOfTheChannel) {
    for (const char* bad : {"o#0", "s#16384", "x#1"}) {
        // A refused value fails the module but leaves its entity behind, which is destroyed below
        // before the next round deploys a new one.
        ASSERT_FALSE(buildModule("", (std::string("rla-stats: ") + bad).c_str()));
        EXPECT_NE(takeFault().find(std::string("Invalid setup value <rla-stats=") + bad + ">"), std::string::npos);
        if (entity_) snk_destroyEntity(env(), entity_);
        entity_ = nullptr;
    }
    build("", "rla-stats: s#5");
    IDD_INPUT* in = newInput();
    QueuedTestTerminal* t = terminalOf(in);
    ASSERT_EQ(setState(in, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    send(in, 0, P - 100);  // due on arrival: late, drained at once
    send(in, 0, P + 500);  // queued, delivered by the sink thread
    seekUS(P + 1000);
    // The thread's wait was computed from the clock before the seek; waking it makes it look at
    // the queue with the new position.
    t->cancelWait(env());
    ASSERT_TRUE(probe_.awaitDeliveries(2));
    probe_.takeDeliveries();
    ASSERT_EQ(setState(in, STREAM_STATE_PRELOAD), STREAM_STATE_PRELOAD);
    // Not later than the message that went before but still at the head of time for this state:
    // the clock stands at P + 1000, so P is already past and preload does not take it.
    send(in, 0, P);  // due in preload: refused
    unsigned messages = 0, late = 0, dropped = 0, bytes = 0, worst = 0;
    std::string log;
    // The figures may be spread over several posts, so they are summed until both deliveries and
    // the refusal have shown up.
    ASSERT_TRUE(waitUntil(
        [&] {
            dispatchInto(log);
            for (size_t at = log.find("\"method\":\"sinkStats\""); at != std::string::npos;
                 at = log.find("\"method\":\"sinkStats\"", at + 1)) {
                size_t end = log.find('\n', at);
                std::string post = log.substr(at, end - at);
                EXPECT_NE(post.find("\"channel\":0,"), std::string::npos) << post;
                // Returns the number behind "name": in the post, or 0 when the member is missing.
                // The 3 skips two quotes and the colon.
                auto member = [&](const char* name) {
                    size_t m = post.find(std::string("\"") + name + "\":");
                    return m == std::string::npos ? 0u : (unsigned)std::stoul(post.substr(m + strlen(name) + 3));
                };
                messages += member("messages"), late += member("late"), dropped += member("dropped");
                bytes += member("bytes");
                worst = std::max(worst, member("latenessWorstUS"));
            }
            // Drops the complete lines that have been counted and keeps an unfinished tail for the
            // next round.
            log.erase(0, log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
            return messages == 2 && dropped == 1;
        }))
        << messages << " messages, " << dropped << " dropped";
    EXPECT_EQ(late, 1u);
    // Delivered messages alone add bytes, 2 * 24 = 48; the refused one adds none.
    EXPECT_EQ(bytes, 2 * kMessageSize);
    EXPECT_GE(worst, 100u) << "the late one went out at least 100 us after its time";
}

TEST_F(QueuedSinkTest, SinkThreadAsksForItsNicenessOnlyWhereThreadsHaveOne) {
    build();
    ASSERT_NE(newInput(), nullptr) << takeFault();  // the terminal's thread runs once init is done
    // The request logs one line whether it succeeds or fails, so both texts are added up.
    const size_t lines = logCount("|Sink: Thread niceness") + logCount("|Sink: Failed to set niceness");
    EXPECT_EQ(lines, threadHasNiceness() ? 1u : 0u) << writer_.joined();
}

TEST_F(QueuedSinkTest, DelaysOfAllLevelsAddUpInTimestampAndHeader) {
    build("msDelay: 1", "msDelay: 2", "msDelay: 2.5");
    IDD_INPUT* in = newInput();
    // Pause keeps the message in the queue, where it can be inspected.
    ASSERT_EQ(setState(in, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    send(in, 0, P + 100);
    IDD_TAXI_BUFFER* head = terminalOf(in)->queue().head();
    ASSERT_NE(head, nullptr);
    // 1 ms from the driver, 2 ms from the module and 2.5 ms from the service make 5500 us. The
    // buffer's field and the header bytes must agree.
    EXPECT_EQ(head->timestampUS, P + 100 + 5500);
    EXPECT_EQ(idnTimestamp(head->data), P + 100 + 5500);
}

// ---- states -------------------------------------------------------------------------------

TEST_F(QueuedSinkTest, TakesOnlyTheTransportStates) {
    build();
    IDD_INPUT* in = newInput();
    struct Case {
        uint16_t state, answer;
    } cases[] = {
        {0, 0}, {1, 0}, {2, 0}, {4, 0}, {7, 0}, {10, 0}, {16, 0}, {0xFFFF, 0},
        {STREAM_STATE_PRELOAD, STREAM_STATE_PRELOAD}, {STREAM_STATE_PAUSE, STREAM_STATE_PAUSE},
        {STREAM_STATE_RUNNING, STREAM_STATE_RUNNING}, {STREAM_STATE_OFFLINE, STREAM_STATE_OFFLINE},
    };
    uint16_t current = STREAM_STATE_OFFLINE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(setState(in, c.state), c.answer);
        // A refused state answers 0 and leaves the current one as it was, so current moves on with
        // accepted states only.
        if (c.answer) current = c.answer;
        EXPECT_EQ(terminalOf(in)->currentState(), current);
    }
    // The four accepted changes leave one event each; only the change to offline switches the
    // drain off. Refused states leave none.
    EXPECT_EQ(probe_.takeEvents(), (std::vector<std::string>{"drain on", "drain on", "drain on", "drain off"}));
}

TEST_F(QueuedSinkTest, EachStateQueuesDrainsOrRefusesAMessageByItsDueTime) {
    build();
    IDD_INPUT* in = newInput();
    QueuedTestTerminal* t = terminalOf(in);
    ASSERT_TRUE(t->closeGate(env()));  // the sink thread leaves the queue alone
    enum Outcome { QUEUED, DRAINED, REFUSED };
    struct Case {
        uint16_t state;
        int32_t offsetUS;  // of the timestamp from the stream clock
        Outcome outcome;
        const char* error;
    } cases[] = {
        {STREAM_STATE_OFFLINE, -100, REFUSED, "Input during reset"},
        {STREAM_STATE_OFFLINE, 100, REFUSED, "Input during reset"},
        {STREAM_STATE_PRELOAD, -100, REFUSED, "Realtime input during preload/pause"},
        {STREAM_STATE_PAUSE, -1, REFUSED, "Realtime input during preload/pause"},
        {STREAM_STATE_PRELOAD, 100, QUEUED, nullptr},
        {STREAM_STATE_PAUSE, 0, QUEUED, nullptr},
        {STREAM_STATE_RUNNING, 0, QUEUED, nullptr},
        {STREAM_STATE_RUNNING, -1, DRAINED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " at " + std::to_string(c.offsetUS));
        ASSERT_EQ(setState(in, c.state), c.state);
        size_t errors = c.error ? logCount(c.error) : 0;
        // The clock stands still at P, so the offset decides exactly. In running, offset 0 queues
        // and -1 drains: a message is due once the clock has passed its timestamp, not when it is
        // equal.
        send(in, 0, P + c.offsetUS);
        EXPECT_EQ(t->queue().count(), c.outcome == QUEUED ? 1u : 0u);
        EXPECT_EQ(emitted(in), c.outcome == QUEUED);
        std::vector<Delivery> d = probe_.takeDeliveries();
        ASSERT_EQ(d.size(), c.outcome == DRAINED ? 1u : 0u);
        if (c.outcome == DRAINED) {
            EXPECT_EQ(d[0].thread, std::this_thread::get_id()) << "at once, on the producer's";
        }
        if (c.error) {
            EXPECT_EQ(logCount(c.error), errors + 1);
        }
        // The source's own hold plus a queued message make 2. A refused message must have been
        // freed by the sink, which leaves 1.
        EXPECT_EQ(source_.getBufferCount(), c.outcome == QUEUED ? 2u : 1u);
        // Going offline empties the queue, so the next case starts from nothing.
        ASSERT_EQ(setState(in, STREAM_STATE_OFFLINE), STREAM_STATE_OFFLINE);
    }
}

TEST_F(QueuedSinkTest, ChangeToOfflineEmptiesTheQueueAndNotesEachInput) {
    build();
    IDD_INPUT* a = newInput();
    IDD_INPUT* b = newInput();
    // The two inputs share one terminal, so this change also lets b's message into the queue
    // below.
    ASSERT_EQ(setState(a, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    send(a, 0, P + 300);
    send(b, 1, P + 100);
    send(a, 0, P + 200);
    // Sent as 300, 100, 200 and queued in timestamp order across both inputs.
    EXPECT_EQ(queued(terminalOf(a)), (std::vector<uint32_t>{P + 100, P + 200, P + 300}));
    EXPECT_TRUE(emitted(a));
    EXPECT_TRUE(emitted(b));
    probe_.takeEvents();

    // Requested through b, yet it also discards the messages of a and clears the emitted flag of
    // both.
    EXPECT_EQ(setState(b, STREAM_STATE_OFFLINE), STREAM_STATE_OFFLINE);
    EXPECT_TRUE(terminalOf(a)->queue().empty());
    EXPECT_FALSE(emitted(a));
    EXPECT_FALSE(emitted(b));
    EXPECT_EQ(source_.getBufferCount(), 1u);
    EXPECT_EQ(probe_.takeEvents(), (std::vector<std::string>{"drain off"})) << "no cancel: channels just go";
    EXPECT_TRUE(probe_.takeDeliveries().empty());
}

// A change requested while the sink thread drains is carried out by the
// sink thread as it leaves; input meanwhile is refused.
TEST_F(QueuedSinkTest, ChangeWaitsForTheDrainAndIsCarriedOutByTheLastLeaver) {
    build();
    IDD_INPUT* in = newInput();
    QueuedTestTerminal* t = terminalOf(in);
    ASSERT_EQ(setState(in, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    send(in, 0, P + 1000);
    // Held before the message is due: the sink thread's own timer may wake
    // it for the drain before the test asks it to.
    t->closeHold();
    seekUS(P + 2000);
    // True once the sink thread stands inside the drain of the message that became due with the
    // seek to P + 2000.
    ASSERT_TRUE(t->holdDrain(env()));

    EXPECT_EQ(requestState(in, STREAM_STATE_PAUSE), STREAM_STATE_TRANSITION);
    EXPECT_EQ(requestState(in, STREAM_STATE_PAUSE), STREAM_STATE_TRANSITION) << "someone else's deferral is open";
    // Far enough ahead to be queued in the running state; it is refused because a change is
    // pending.
    send(in, 0, P + 5000);
    EXPECT_EQ(logCount("Input during state transition"), 1u);
    EXPECT_EQ(t->currentState(), STREAM_STATE_RUNNING);

    t->releaseDrain();
    // Nobody asks for the change again: the deferred request takes effect once the drain has left.
    ASSERT_TRUE(waitUntil([&] { return t->currentState() == STREAM_STATE_PAUSE; }));
    std::vector<Delivery> d = probe_.takeDeliveries();
    ASSERT_EQ(d.size(), 1u);
    // Reads the vectors directly because takeEvents would discard the thread IDs. The probe's own
    // methods take the same lock and must not be called in this scope.
    std::lock_guard<std::mutex> hold(probe_.lock);
    ASSERT_EQ(probe_.events, (std::vector<std::string>{"drain on", "drain on"}));
    EXPECT_EQ(probe_.eventThreads[1], d[0].thread) << "the sink thread left last";
    EXPECT_FALSE(emitted(in));
}

// ---- ordering ---------------------------------------------------------------------------------

TEST_F(QueuedSinkTest, DueMessageAtOrBehindAWaitingHeadQueuesAndOneBeforeItDrainsAtOnce) {
    build();
    IDD_INPUT* in = newInput();
    QueuedTestTerminal* t = terminalOf(in);
    // With the thread parked the queue moves through this test's sends alone, which makes the wake
    // counts exact.
    ASSERT_TRUE(t->closeGate(env()));
    ASSERT_EQ(setState(in, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);

    unsigned cancels = t->cancels();
    send(in, 0, P + 1000, 0, 1);
    EXPECT_EQ(t->cancels(), cancels + 1) << "a new head wakes the sink thread";
    seekUS(P + 2000);  // the head is due but the sink thread is parked
    // Due already, since the clock is at P + 2000, but the head at P + 1000 has not left yet;
    // draining this one directly would overtake it.
    send(in, 0, P + 1500, 0, 2);
    // Equal timestamps leave in arrival order: this one may not overtake the head.
    send(in, 0, P + 1000, 0, 4);
    EXPECT_EQ(queued(t), (std::vector<uint32_t>{P + 1000, P + 1000, P + 1500}));
    // Neither message became the new head, so there was no reason to wake the sink thread.
    EXPECT_EQ(t->cancels(), cancels + 1);
    EXPECT_TRUE(probe_.takeDeliveries().empty());

    // Earlier than the waiting head, so it can go out on the producer's thread without breaking
    // the order.
    send(in, 0, P + 500, 0, 3);
    std::vector<Delivery> now = probe_.takeDeliveries();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].seq, 3u);
    EXPECT_EQ(now[0].thread, std::this_thread::get_id());

    t->openGate();
    ASSERT_TRUE(probe_.awaitDeliveries(3));
    std::vector<Delivery> later = probe_.takeDeliveries();
    // Sequence 1 leaves before 4 although both have the timestamp P + 1000, and 2 follows at P +
    // 1500.
    EXPECT_EQ(later[0].seq, 1u);
    EXPECT_EQ(later[1].seq, 4u);
    EXPECT_EQ(later[2].seq, 2u);
    EXPECT_NE(later[0].thread, std::this_thread::get_id());
}

TEST_F(QueuedSinkTest, SinkThreadDeliversInTimestampOrderAndNeverEarly) {
    build();
    IDD_INPUT* inputs[3] = {newInput(), newInput(), newInput()};
    QueuedTestTerminal* t = terminalOf(inputs[0]);
    ASSERT_EQ(setState(inputs[0], STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    // 24 timestamps between 0.25 and 6 ms ahead, sent out of order.
    std::vector<uint32_t> stamps;
    // The stamps ascend without duplicates, for example P + 400 for k = 2 and P + 750 for k = 3,
    // so there is exactly one right order of delivery.
    for (uint32_t k = 1; k <= 24; k++) stamps.push_back(P + k * 250 - (k % 3) * 50);
    for (size_t i = 0; i < stamps.size(); i++) {
        // A fixed shuffle without random numbers, so the sending order is the same in every run.
        size_t pick = (i * 7) % stamps.size();
        std::swap(stamps[i], stamps[pick]);
    }
    for (uint32_t seq = 0; seq < stamps.size(); seq++) {
        uint32_t producer = seq % 3;
        send(inputs[producer], producer, stamps[seq], producer, seq);
    }

    std::vector<Delivery> all;
    // Seven steps for stamps up to P + 6000: at the sixth the clock equals the last stamp, which
    // is not due until the clock has passed it.
    for (uint32_t ms = 1; ms <= 7; ms++) {
        SCOPED_TRACE(ms);
        uint32_t position = P + ms * 1000;
        seekUS(position);
        t->cancelWait(env());
        // Counts the stamps strictly before the clock. The first step, at P + 1000, has four: 200,
        // 400, 750 and 950 after P.
        size_t due = std::count_if(stamps.begin(), stamps.end(), [&](uint32_t s) { return s < position; });
        // Waits for what is missing since the previous step; an extra delivery would show in the
        // sum two lines on.
        ASSERT_TRUE(probe_.awaitDeliveries(due - all.size()));
        std::vector<Delivery> d = probe_.takeDeliveries();
        EXPECT_EQ(all.size() + d.size(), due) << "nothing ahead of its time";
        all.insert(all.end(), d.begin(), d.end());
    }
    ASSERT_EQ(all.size(), stamps.size());
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_LT(timeDiff(all[i].stamp, all[i].streamAtDrain), 0) << "seq " << all[i].seq;
        if (i > 0) {
            EXPECT_LE(all[i - 1].stamp, all[i].stamp);
        }
    }
    // Polled, because the probe can see a delivery while the sink thread is still finishing its
    // work on that message.
    for (IDD_INPUT* in : inputs) EXPECT_TRUE(waitUntil([&] { return !emitted(in); })) << "each message noted";
}

TEST_F(QueuedSinkTest, FirstQueueRunDrainsExactlyTheDueMessagesAndAnswersTheWait) {
    build();
    IDD_INPUT* in = newInput();
    QueuedTestTerminal* t = terminalOf(in);
    ASSERT_EQ(setState(in, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);  // the sink thread does not consume
    const uint32_t now = P + 20000;
    // The sequence number is the offset from P, so the deliveries below can be read as times: 400,
    // 800, 999. The message at now + 200 is the one that is not yet due.
    for (uint32_t stamp : {P + 800, P + 400, now + 200, P + 999}) send(in, 0, stamp, 0, stamp - P);
    seekUS(now);
    EXPECT_GE(t->runQueueOnce(env()), 200);
    std::vector<Delivery> d = probe_.takeDeliveries();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].seq, 400u);
    EXPECT_EQ(d[1].seq, 800u);
    EXPECT_EQ(d[2].seq, 999u);
    EXPECT_EQ(queued(t), (std::vector<uint32_t>{now + 200}));

    // The remaining head lies 200 us ahead of the stopped clock, and the return value tells the
    // sink thread how long it may wait.
    EXPECT_EQ(t->runQueueOnce(env()), 200) << "a run that ends in its first pass answers the head's distance";
    EXPECT_TRUE(probe_.takeDeliveries().empty());
    seekUS(now + 1000);
    // The last message is now due and drained in this run; -1 tells an empty queue from a
    // distance.
    EXPECT_EQ(t->runQueueOnce(env()), -1) << "queue empty";
    EXPECT_EQ(probe_.takeDeliveries().size(), 1u);
}

TEST_F(QueuedSinkTest, ConvertsTimestampsToTheDeliveryBase) {
    // The result is stamp minus the low 32 bits of streamUS plus domainUS, modulo 2^32. The first
    // case gives 5000 - 4000 + 100000 = 101000; the second crosses the wrap with a distance of 100
    // + 256 = 356 and gives 406.
    struct Case {
        uint32_t stamp;
        uint64_t streamUS;
        uint32_t domainUS;
        uint32_t converted;
    } cases[] = {
        {5000, 4000, 100000, 101000},
        {100, 0xFFFFFF00u, 50, 50 + 100 + 0x100},  // across the wrap of the stream base
        {0xFFFFFFF0u, 0x1FFFFFFF0ull, 10, 10},   // only the low 32 bits of the stream time count
    };
    for (const Case& c : cases) {
        IDD_TAXI_BUFFER* b = makeMessage(env(), source_, 0, c.stamp);
        // makeMessage writes the header bytes but not this field, which the conversion works on.
        b->timestampUS = c.stamp;
        QueuedSinkTerminal::cnvTimeStreamToDom(b, IDD_TIME_US{c.streamUS, c.domainUS, 0});
        EXPECT_EQ(b->timestampUS, c.converted);
        EXPECT_EQ(idnTimestamp(b->data), c.converted);
        // The buffer has not gone through a sink, so the test has to free it itself.
        ddenv::freeTaxiBuffer(env(), b);
    }
}

// ---- retraction -----------------------------------------------------------------------------

TEST_F(QueuedSinkTest, RetractRemovesOnlyTheLeavingInputsMessages) {
    build();
    IDD_INPUT* a = newInput();
    IDD_INPUT* b = newInput();
    QueuedTestTerminal* t = terminalOf(a);
    // A drained message gives each input its terminal channel.
    ASSERT_EQ(setState(a, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    send(a, 0, P - 10);
    send(b, 1, P - 10);
    ASSERT_EQ(probe_.takeDeliveries().size(), 2u);
    // Pause keeps the following messages in the queue until one input leaves.
    ASSERT_EQ(setState(a, STREAM_STATE_PAUSE), STREAM_STATE_PAUSE);
    // Odd steps go to a on channel 0 and even ones to b on channel 1: a gets P + 100, 300 and 500,
    // b gets P + 200 and 400.
    for (uint32_t i = 1; i <= 5; i++) send(i % 2 ? a : b, i % 2 ? 0 : 1, P + i * 100);
    // Read while the input still exists; after abandonInput the pointer is no longer valid.
    int channelA = inputOf(a)->terminalChannel();
    ASSERT_GE(channelA, 0);
    probe_.takeEvents();

    abandonInput(a);
    EXPECT_EQ(logCount("|Retract: Removed 3 buffers from sink queue"), 1u);
    EXPECT_EQ(probe_.takeEvents(), (std::vector<std::string>{"cancel " + std::to_string(channelA)}));
    EXPECT_EQ(queued(t), (std::vector<uint32_t>{P + 200, P + 400}));
    // The holder link in the buffer tells which input a queued message belongs to, and it must
    // still lead to b.
    for (IDD_TAXI_BUFFER* m = t->queue().head(); m; m = m->queueNext)
        EXPECT_EQ(BasicSinkInput::fromHolderLink(m), inputOf(b));
    // The source's own hold and b's two queued messages.
    EXPECT_EQ(source_.getBufferCount(), 3u);
}

// ---- stateful sink ---------------------------------------------------------------------------

TEST_F(StatefulSinkTest, RoutedChannelReachesItsServiceUntilOfflineResetsTheSession) {
    build();
    IDD_INPUT* in = newInput();
    StatefulTestTerminal* t = terminalOf(in);
    ASSERT_EQ(setState(in, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    send(in, 7, P - 10);
    ASSERT_EQ(probe_.takeDeliveries().size(), 1u);
    // The terminal gives out its own channel number, which need not be the 7 the producer used, so
    // the session is searched under this one.
    int channel = inputOf(in)->terminalChannel();
    ASSERT_GE(channel, 0);
    const IDN_CHANNEL& record = t->session()->channel((unsigned)channel);
    EXPECT_EQ(record.state, IDN_CHANNEL_OPEN | IDN_CHANNEL_ROUTED);
    EXPECT_EQ(SinkSession::serviceOf(record.service), service());
    // The low 16 bits of the retain word hold the reference count.
    EXPECT_EQ(service()->retainWord() & 0xFFFFu, 1u) << "the session holds a reference";

    ASSERT_EQ(setState(in, STREAM_STATE_OFFLINE), STREAM_STATE_OFFLINE);
    // The reset aborts the conduit while the sink thread still runs, and it returns the session's
    // reference to the service.
    EXPECT_EQ(probe_.takeEvents(), (std::vector<std::string>{"release " + std::to_string(channel) +
                                                             " abort while running"}));
    EXPECT_EQ(t->session()->openChannelCount(), 0);
    EXPECT_EQ(service()->retainWord() & 0xFFFFu, 0u);
}

TEST_F(StatefulSinkTest, UnknownTrackingIDIsMutedAndItsMessagesFreed) {
    build();
    IDD_INPUT* in = newInput();
    StatefulTestTerminal* t = terminalOf(in);
    // Calls the drain directly, past queue and state, with a service ID that no service here has.
    t->drainMessage(env(), makeMessage(env(), source_, 5, P, 0, 0, 200));
    EXPECT_EQ(logCount("sess|Attach<5>: Muted, no service, trackingID=200"), 1u);
    // The channel stays open but is marked as failed, so later messages on it have a record that
    // says to discard them.
    EXPECT_EQ(t->session()->channel(5).state, IDN_CHANNEL_OPEN | IDN_CHANNEL_SERVICE_FAILED);
    t->drainMessage(env(), makeMessage(env(), source_, 5, P, 0, 0, 0, 0));  // no routing: refused as well
    EXPECT_EQ(source_.getBufferCount(), 1u);
    EXPECT_TRUE(probe_.takeDeliveries().empty());
    // A failed attach must not leave a reference behind.
    EXPECT_EQ(service()->retainWord() & 0xFFFFu, 0u);
    t->drainCancel(env(), 5);
    EXPECT_EQ(t->session()->openChannelCount(), 0);
}

TEST_F(StatefulSinkTest, ReleaseServiceWithoutReferenceChangesNothing) {
    build();
    IDD_INPUT* in = newInput();
    SinkSession* session = terminalOf(in)->sinkSession();
    // Takes a reference, so the first release below has something to give back.
    BasicSinkService* s = service()->basicModule()->requestService(service()->trackingID());
    ASSERT_EQ(s, service());
    uint32_t referenced = s->retainWord();
    session->releaseService(env(), 0, SinkSession::handleOf(s));
    uint32_t released = s->retainWord();
    EXPECT_EQ(released, referenced - 1);
    // Without a reference to return, the word must stay the same; counting down further would run
    // below zero.
    session->releaseService(env(), 0, SinkSession::handleOf(s));
    EXPECT_EQ(s->retainWord(), released);
    session->releaseService(env(), 0, nullptr);
}

TEST_F(StatefulSinkTest, FinishingWithOpenChannelsWarnsAndResetsBeforeTheThreadStops) {
    build();
    IDD_INPUT* in = newInput();
    StatefulTestTerminal* t = terminalOf(in);
    // Offline, so the drain is not active and the last input's cleanup
    // leaves the open channel to fini.
    t->drainMessage(env(), makeMessage(env(), source_, 3, P, 0, 0, (uint8_t)service()->trackingID()));
    // One open channel without an active drain: the state in which the session has to be cleaned
    // up by the terminal's end.
    ASSERT_EQ(t->session()->openChannelCount(), 1);
    ASSERT_EQ(probe_.takeDeliveries().size(), 1u);

    // The terminal goes with its last input, so t must not be used after this line; the checks
    // below rely on the log and the probe.
    abandonInput(in);
    EXPECT_EQ(logCount("|Finalize: Session has open channels"), 1u);
    // The release happened while the thread was still running, so the session was reset before the
    // thread was stopped.
    EXPECT_EQ(probe_.takeEvents(), (std::vector<std::string>{"release 3 abort while running"}));
    EXPECT_EQ(service()->retainWord() & 0xFFFFu, 0u);
    EXPECT_EQ(logCount("|Queue: Thread end"), 1u);
}

// ---- concurrency ---------------------------------------------------------------------------

namespace {

// Arguments of one producer thread. It works on this record until ack is set, so the record must
// keep its address and outlive the thread.
struct Producer {
    IDD_INPUT* input;
    TaxiSource* source;
    ClockDomain* clock;
    uint32_t index;
    uint32_t count;
    std::atomic<int>* go;
    int ack = 0;
};

// Future-stamped messages, each later than the one before, 0.3 to 2.3 ms ahead.
void producerThread(IDD_ENV* env, int, void* argument) {
    Producer* p = static_cast<Producer*>(argument);
    while (!p->go->load(std::memory_order_acquire)) threadYield();
    uint32_t last = 0;
    for (uint32_t seq = 0; seq < p->count; seq++) {
        IDD_TIME_US now{};
        p->clock->getTimeUS(env, &now);
        // The lead varies between 300 and 2299 us: for producer 1 and sequence 2 it is 300 + 74 +
        // 11 = 385.
        uint32_t stamp = (uint32_t)now.streamUS + 300 + (seq * 37 + p->index * 11) % 2000;
        // The varying lead can drop back, as for producer 0 from 1998 to 35 between sequences 54
        // and 55. The stamp is then moved just behind the last one, because the order check needs
        // ascending stamps within a channel.
        if (seq > 0 && timeDiff(stamp, last) <= 0) stamp = last + 1;
        last = stamp;
        idd::process(p->input, env, makeMessage(env, *p->source, p->index, stamp, p->index, seq));
        sleepUS(50);
    }
    ddenv::setThreadEndAck(env, &p->ack, 1);
}

}  // namespace

TEST_F(QueuedSinkConcurrency, ProducersAndStateChangesFreeEveryBufferOnceAndKeepChannelOrder) {
    // Captures the console from before the sink is built, so that reports from any of its threads
    // are in the text checked at the end.
    StdoutCapture console;
    build();
    IDD_INPUT* control = newInput();
    QueuedTestTerminal* t = terminalOf(control);
    ASSERT_EQ(setState(control, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    // From here on the stream clock runs, so messages become due by themselves.
    domainTime_.enableStream(ddenv::getClockUS(env()));

    const uint32_t kProducers = 4, kMessages = 300;
    std::atomic<int> go{0};
    // Sized up front, so the addresses handed to the threads stay valid.
    std::vector<Producer> producers(kProducers);
    for (uint32_t i = 0; i < kProducers; i++) {
        IDD_INPUT* in = newInput();
        ASSERT_NE(in, nullptr);
        producers[i] = Producer{in, &source_, &clock_, i, kMessages, &go};
    }
    for (Producer& p : producers) ASSERT_EQ(ddenv::createDetachedThread(env(), producerThread, &p), 0);
    // Releases the producers together, once all of them have been created.
    go.store(1, std::memory_order_release);

    auto allEnded = [&] {
        for (Producer& p : producers)
            if (!__atomic_load_n(&p.ack, __ATOMIC_ACQUIRE)) return false;
        return true;
    };
    // Running comes between the other states, so messages are queued and drained before each
    // pause, preload or offline cuts in.
    const uint16_t cycle[] = {STREAM_STATE_PAUSE, STREAM_STATE_RUNNING, STREAM_STATE_PRELOAD, STREAM_STATE_RUNNING,
                              STREAM_STATE_OFFLINE, STREAM_STATE_RUNNING};
    for (size_t step = 0; !allEnded(); step++) {
        uint16_t target = cycle[step % (sizeof cycle / sizeof cycle[0])];
        ASSERT_EQ(setState(control, target), target);
        sleepUS(1000);
    }
    // The loop can end in a state that does not drain, so running is set once more for the rest of
    // the queue to leave.
    ASSERT_EQ(setState(control, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    // Back to the source's own hold: each message was delivered, refused or discarded, and freed.
    ASSERT_TRUE(waitUntil([&] { return source_.getBufferCount() == 1; })) << "queued messages all drain";

    std::vector<Delivery> d = probe_.takeDeliveries();
    // Starts at -1 and is signed, so that sequence 0 passes the first comparison.
    std::vector<int64_t> lastSeq(kProducers, -1);
    for (const Delivery& x : d) {
        ASSERT_LT(x.producer, kProducers);
        // Gaps are allowed, since state changes refuse or discard messages; what does arrive must
        // ascend within its producer.
        EXPECT_GT((int64_t)x.seq, lastSeq[x.producer]) << "producer " << x.producer;
        lastSeq[x.producer] = x.seq;
        EXPECT_LT(timeDiff(x.stamp, x.streamAtDrain), 0);
    }
    EXPECT_FALSE(d.empty());
    // Each input must have accounted for its own queued messages, however they left the queue.
    for (Producer& p : producers) EXPECT_FALSE(emitted(p.input));
    EXPECT_TRUE(t->queue().empty());
    EXPECT_EQ(console.text().find("Emit counter"), std::string::npos);
}
