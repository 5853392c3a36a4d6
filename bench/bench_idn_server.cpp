// Datagrams per second from a UDP socket into a sink input through an
// IDN-RT server feed, beside a bare recvfrom loop on the same kind of
// socket fed by the same sender.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Tessara/StreamManager.h"
#include "bench_net.h"
#include "platform/byteorder.h"

namespace {

using benchnet::boundSocket;
using benchnet::freeUdpPort;

// Measures how many datagrams per second reach a receiver while a loopback sender transmits as
// fast as it can. Both benchmarks go through measure, which runs the sender thread on a given port
// and reads a running total through a callable before and after the timed window. The bare case
// counts in its own recvfrom thread. The server case builds a manager from XML whose feed is
// patched to a counting sink, and its total is g_delivered. That counter is never set back to
// zero, so only differences between two readings mean anything.
std::atomic<uint64_t> g_delivered{0};

// ---- a sink that only counts ------------------------------------------------------------
struct Obj {
    int dummy;
};
// The entries are positional, so their order must match the fields of IDD_INPUT_FUNC_TABLE.
const IDD_INPUT_FUNC_TABLE kCountInput = {
    nullptr,
    nullptr,
    [](IDD_INPUT*) { return 0x100; },
    [](IDD_INPUT*) { return "count"; },
    nullptr,
    [](IDD_INPUT*, IDD_ENV*) {},
    [](IDD_INPUT*, IDD_ENV*, uint32_t, uint16_t s) { return s; },
    [](IDD_INPUT*, IDD_ENV* env, IDD_TAXI_BUFFER* b) {
        g_delivered.fetch_add(1, std::memory_order_relaxed);
        // The buffer ends here: each one handed to this input goes back through env, or a long run
        // would keep using up buffers.
        ddenv::freeTaxiBuffer(env, b);
    },
    [](IDD_INPUT*, IDD_ENV*) { return 0u; },
};
IDD_INPUT g_countInput{&kCountInput};
const IDD_SERVICE_FUNC_TABLE kCountService = {
    nullptr, nullptr, [](IDD_SERVICE*) { return 0x100; }, [](IDD_SERVICE*) { return "count"; },
    [](IDD_SERVICE*, IDD_ENV*) {}, nullptr, [](IDD_SERVICE*, IDD_ENV*, IDD_CLOCK_DOMAIN*) { return &g_countInput; }};
IDD_SERVICE g_countService{&kCountService};
// One static object supplies the non-null handle for both the sink entity and the sink module.
// Nothing is allocated per handle, which is why the matching destroy entries are empty.
Obj g_obj;
IDD_SINK_DRIVER g_countSink = {
    nullptr, nullptr, [] { return (uint16_t)IDD_API_SINK; }, [] { return "CountSink"; },
    [] { return (uint16_t)0x100; }, [] { return ""; }, nullptr, nullptr, nullptr, nullptr,
    [](IDD_ENV*, IDD_SETUP_PARAM*) { return reinterpret_cast<IDDHND_SINK_ENTITY>(&g_obj); },
    [](IDD_ENV*, IDDHND_SINK_ENTITY) {},
    [](IDD_ENV*, IDDHND_SINK_ENTITY, const char*, int, IDD_REPLY_FUNC, void*) { return -1; },
    [](IDD_ENV*, IDDHND_SINK_ENTITY, IDD_SETUP_PARAM*) { return reinterpret_cast<IDDHND_SINK_MODULE>(&g_obj); },
    [](IDD_ENV*, IDDHND_SINK_MODULE) {}, [](IDD_ENV*, IDDHND_SINK_MODULE) {},
    [](IDD_ENV*, IDDHND_SINK_MODULE, const char*, int, IDD_REPLY_FUNC, void*) { return -1; },
    [](IDD_ENV*, IDDHND_SINK_MODULE, IDD_SETUP_PARAM*) { return &g_countService; },
};
// The null entry marks the end of the driver list.
const IDD_DRIVER* const g_table[] = {reinterpret_cast<const IDD_DRIVER*>(&g_countSink), nullptr};

// ---- network helpers -------------------------------------------------------------------------

std::vector<uint8_t> packet(uint16_t seq, bool config) {
    // The channel time stamp advances 1000 per sequence number, so seq 1 gives 1000. The payload
    // is 480 zero bytes.
    return testnet::realtime(0x40, seq,
                             testnet::channelMessage(0, seq * 1000u, config, 0x01, 1, 1, testnet::Bytes(480, 0)));
}

// Sends realtime packets to port until stop is set.
void sender(uint16_t port, std::atomic<bool>* stop, std::atomic<uint64_t>* sent) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Only this packet is built with config set, so it has to go out before the steady stream. It
    // isn't added to sent.
    std::vector<uint8_t> first = packet(0, true);
    sendto(fd, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint16_t seq = 1;
    std::vector<uint8_t> p = packet(seq, false);
    while (!stop->load(std::memory_order_relaxed)) {
        // One buffer is reused to keep the cost per send low. Only the two sequence bytes change;
        // the time stamp stays at 1000. The first pass writes 1 again, and after 65535 the number
        // wraps to 0.
        putBE16(p.data() + 2, seq++);
        if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
            sent->fetch_add(1, std::memory_order_relaxed);
    }
    close(fd);
}

// Runs the sender for the benchmark's iterations (200 ms each) and reports
// what arrived per second.
template <typename Delivered>
void measure(benchmark::State& state, uint16_t port, Delivered delivered) {
    // The thread holds pointers to these two locals, so it must be joined before the function
    // returns.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread s(sender, port, &stop, &sent);
    // Gives the sender time to start and get its first packet through, so start-up stays outside
    // the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t got0 = delivered(), sent0 = sent.load();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.SetIterationTime(0.2);
    }
    // Rates use the measured time rather than the nominal 0.2 s per iteration, since sleeps
    // overrun. With 10 iterations and 2.01 s elapsed, 201000 arrivals give 100000 per second.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Both totals are read while the sender is still running, so shutdown time doesn't dilute the
    // rates.
    uint64_t got = delivered() - got0, sentN = sent.load() - sent0;
    stop = true;
    s.join();
    state.counters["delivered_per_s"] = (double)got / secs;
    state.counters["sent_per_s"] = (double)sentN / secs;
}

void BM_BareRecvfromLoop(benchmark::State& state) {
    uint16_t port = freeUdpPort();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The 50 ms timeout lets the receive loop look at stop again. By the time stop is set the
    // sender has already ended, and without a timeout recvfrom would block and the join would
    // hang.
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread r([&] {
        std::vector<uint8_t> buf(65536);
        while (!stop.load(std::memory_order_relaxed)) {
            sockaddr_in from;
            socklen_t len = sizeof from;
            if (recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    measure(state, port, [&] { return received.load(); });
    // The socket is closed only after the thread that reads from it has been joined.
    stop = true;
    r.join();
    close(fd);
}
BENCHMARK(BM_BareRecvfromLoop)->UseManualTime()->Iterations(10);

void BM_IdnServerIntoSinkInput(benchmark::State& state) {
    StreamManager* mgr = static_cast<StreamManager*>(TSRManager_create(0));
    // The driver table is added before the XML is built, because the document refers to CountSink
    // by the name that driver returns. The jack's patch 'count' likewise matches the service name.
    mgr->proxyTray().addLibrary(g_table);
    uint16_t port = freeUdpPort();
    std::string doc = "<tsrSetup><sourceDriver driverID='IDNServer'><feed name='udp' style='IDN-RT' "
                      "setup='localAddress: 127.0.0.1:" +
                      std::to_string(port) +
                      "'><trunk><jack name='laser' style='lapro' setup='serviceID: 1' patch='count'/></trunk>"
                      "</feed></sourceDriver><sinkDriver driverID='CountSink'><module><service name='count'/>"
                      "</module></sinkDriver></tsrSetup>";
    TSRErr err;
    tsrErr_init(&err);
    // play runs only if the build succeeded; either failure ends the benchmark before a sender is
    // started.
    if (!mgr->buildFromXML(&err, doc.c_str()) || mgr->play(&err, nullptr) < 0) {
        state.SkipWithError(tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "build failed");
        tsrErr_reset(&err);
        TSRManager_destroy(mgr);
        return;
    }
    measure(state, port, [] { return g_delivered.load(); });
    mgr->reset();
    tsrErr_reset(&err);
    TSRManager_destroy(mgr);
}
BENCHMARK(BM_IdnServerIntoSinkInput)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
