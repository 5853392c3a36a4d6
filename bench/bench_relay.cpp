// Relay timing and throughput.
//
// Lateness: messages due one period apart, stamped 2 ms ahead on a stream
// clock and handed over in bursts every 200 µs, go into an "IDNClient"
// service; the terminal sends each when it is due, and the kernel's receive
// stamp at the device socket tells how late it arrived. Beside it, a bare
// thread sleeping until absolute monotonic times at the same rates. Median
// and 99th percentile in µs; "sent" counts the messages handed over.
//
// Throughput: IDN-RT packets offered at fixed rates through an "IDNServer"
// feed and an "IDNClient" module to a receiving socket, beside a bare UDP
// receive-and-send loop given the same offer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Tessara/StreamManager.h"
#include "bench_net.h"
#include "platform/byteorder.h"
#include "shared/ClockDomain.h"
#include "shared/DomainTime.h"

namespace {

using benchnet::boundSocket;
using benchnet::freeUdpPort;

const uint32_t kLeadUS = 2000;



void report(benchmark::State& state, std::vector<int64_t>& late) {
    if (late.empty()) {
        state.SkipWithError("nothing arrived");
        return;
    }
    std::sort(late.begin(), late.end());
    state.counters["median_us"] = (double)late[late.size() / 2];
    state.counters["p99_us"] = (double)late[late.size() * 99 / 100];
    state.counters["messages"] = (double)late.size();
}

// ---- lateness -------------------------------------------------------------------------------

void BM_BareSleepUntil(benchmark::State& state) {
    const int64_t periodNS = 1000000000LL / state.range(0);
    std::vector<int64_t> late;
    for (auto _ : state) {
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
            next.tv_nsec += periodNS;
            while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, next.tv_sec++;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            late.push_back(((now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec)) / 1000);
        }
        state.SetIterationTime(1.0);
    }
    report(state, late);
}
BENCHMARK(BM_BareSleepUntil)->Arg(1000)->Arg(10000)->Arg(50000)->UseManualTime()->Iterations(1);

void BM_IdnClientLateness(benchmark::State& state) {
    StreamManager* mgr = static_cast<StreamManager*>(TSRManager_create(0));
    IDD_ENV* env = mgr->env();
    uint16_t devicePort = freeUdpPort();
    int device = boundSocket(devicePort);
    std::string doc = "<tsrSetup><sinkDriver driverID='IDNClient'><module name='dac' setup='remoteAddress: 127.0.0.1:" +
                      std::to_string(devicePort) +
                      "; oneWay: true'><service name='dev' setup='serviceID: 1'/></module></sinkDriver></tsrSetup>";
    TSRErr err;
    tsrErr_init(&err);
    if (!mgr->buildFromXML(&err, doc.c_str())) {
        state.SkipWithError("build failed");
        TSRManager_destroy(mgr);
        return;
    }
    StreamDomainTime clock;
    ClockDomain domain(clock);
    clock.init(env);
    uint32_t t0 = ddenv::getClockUS(env);
    clock.enableStream(t0);
    IDD_SERVICE* service = mgr->proxyTray().findService(env, "dev")->service();
    IDD_INPUT* in = idd::requestInput(service, env, domain.iface());
    idd::changeState(in, env, t0, STREAM_STATE_RUNNING);

    std::atomic<bool> stop{false};
    std::vector<int64_t> late;
    late.reserve(100000);
    // Each datagram's arrival is the kernel's receive stamp (wall clock),
    // taken into the manager's clock through an offset read once: what the
    // receiving thread's own wake-up adds is no lateness of the library.
    int on = 1;
    setsockopt(device, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int64_t wallMinusClockUS = INT64_MAX;
    for (int i = 0; i < 100; i++) {
        timespec wall;
        uint32_t before = ddenv::getClockUS(env);
        clock_gettime(CLOCK_REALTIME, &wall);
        uint32_t after = ddenv::getClockUS(env);
        int64_t wallUS = (int64_t)wall.tv_sec * 1000000 + wall.tv_nsec / 1000;
        if (after - before <= 1) wallMinusClockUS = std::min(wallMinusClockUS, wallUS - (int64_t)before);
    }
    std::thread receiver([&] {
        uint8_t buf[2048];
        alignas(cmsghdr) char control[256];
        while (!stop.load()) {
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(device, &msg, 0);
            if (n < 12) continue;
            uint32_t now = ddenv::getClockUS(env);
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at;
                    memcpy(&at, CMSG_DATA(c), sizeof at);
                    now = (uint32_t)((int64_t)at.tv_sec * 1000000 + at.tv_nsec / 1000 - wallMinusClockUS);
                }
            uint32_t due = getBE32(buf + 4 + 4);  // the message timestamp, in the clock's base
            late.push_back((int32_t)(now - due));
        }
    });

    const int64_t periodNS = 1000000000LL / state.range(0);
    size_t sent = 0;
    // Messages fall due one period apart, but a source hands them over in
    // bursts, as a network feed does: every 200 µs (or every period, when
    // longer) the producer passes on the messages whose slots have come.
    const int64_t burstNS = std::max<int64_t>(periodNS, 200000);
    for (auto _ : state) {
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        const uint32_t startUS = ddenv::getClockUS(env);
        auto start = std::chrono::steady_clock::now();
        bool first = true;
        int64_t slots = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
            next.tv_nsec += burstNS;
            while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, next.tv_sec++;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const uint32_t now = ddenv::getClockUS(env);
            for (;; slots++) {
                const uint32_t slotUS = startUS + (uint32_t)(slots * periodNS / 1000);
                if ((int32_t)(now - slotUS) < 0) break;
                uint32_t stream = slotUS - t0 + kLeadUS;
                IDD_TAXI_BUFFER* b = benchnet::channelMessage(env, first ? 40 : 36, stream, first);
                first = false;
                idd::process(in, env, b);
                sent++;
            }
        }
        state.SetIterationTime(1.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    receiver.join();
    idd::abandon(in, env);
    clock.fini(env);
    mgr->reset();
    tsrErr_reset(&err);
    TSRManager_destroy(mgr);
    close(device);
    report(state, late);
    state.counters["sent"] = (double)sent;
}
BENCHMARK(BM_IdnClientLateness)->Arg(1000)->Arg(10000)->Arg(50000)->UseManualTime()->Iterations(1);

// ---- throughput -------------------------------------------------------------------------------
//
// A paced sender offers a fixed rate (messages per second) of IDN-RT
// packets, each one channel message of a given size on one of several
// channels, stamped from the sender's own clock as a controller does. The
// device socket counts what arrives and how long each message took from
// its send (the send time rides in the last 8 bytes of the payload, which
// both relays pass on unchanged). The bare loop and the library get the
// same offer in the same run.

using Clock = std::chrono::steady_clock;

int64_t nowNS() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Offer {
    int rate;      // messages per second
    int size;      // bytes of each channel message
    int channels;  // channels (and services) in rotation
};

Offer offerOf(const benchmark::State& state) {
    return Offer{(int)state.range(0), (int)state.range(1), (int)state.range(2)};
}

struct RelayCounts {
    std::atomic<uint64_t> sent{0}, got{0};
    std::vector<int64_t> transitUS;  // receiver thread only
};

// Sends rate messages per second in small bursts (one every 200 µs) until
// stop; each channel's first message carries its configuration and routing.
void pacedSender(uint16_t port, Offer offer, std::atomic<bool>* stop, RelayCounts* counts) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int bufferSize = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    sockaddr_in to = benchnet::loopback(port);
    const size_t payload = (size_t)std::max(offer.size - 8, 16);  // after the 8-byte message header
    std::vector<std::vector<uint8_t>> first, steady;
    for (int c = 0; c < offer.channels; c++) {
        first.push_back(testnet::realtime(0x40, 0, testnet::channelMessage((uint8_t)c, 0, true, 0x01, (uint8_t)(c + 1), 1,
                                                                           testnet::Bytes(payload - 4, 0))));
        steady.push_back(testnet::realtime(0x40, 0, testnet::channelMessage((uint8_t)c, 0, false, 0, 0, 0,
                                                                            testnet::Bytes(payload, 0))));
    }
    std::vector<bool> opened((size_t)offer.channels, false);
    const int64_t start = nowNS();
    uint64_t sent = 0;
    uint16_t seq = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop->load(std::memory_order_relaxed)) {
        int64_t now = nowNS();
        uint64_t due = (uint64_t)((now - start) / 1000) * (uint64_t)offer.rate / 1000000u;
        for (; sent < due; sent++) {
            int c = (int)(sent % (uint64_t)offer.channels);
            std::vector<uint8_t>& p = opened[(size_t)c] ? steady[(size_t)c] : first[(size_t)c];
            opened[(size_t)c] = true;
            int64_t at = nowNS();
            putBE16(p.data() + 2, seq++);
            putBE32(p.data() + 8, (uint32_t)((at - start) / 1000));  // stream time: the sender's clock
            memcpy(p.data() + p.size() - 8, &at, 8);
            if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
                counts->sent.fetch_add(1, std::memory_order_relaxed);
        }
        next.tv_nsec += 200000;
        while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, next.tv_sec++;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    close(fd);
}

// Offers the rate to inPort for the benchmark's iterations and reports what
// reached the device socket of the messages sent in that window: delivered
// rate, share lost, transit times.
void measureRelay(benchmark::State& state, uint16_t inPort, int device) {
    Offer offer = offerOf(state);
    RelayCounts counts;
    counts.transitUS.reserve(4000000);
    std::atomic<int64_t> windowStart{INT64_MAX}, windowEnd{INT64_MAX};
    std::atomic<bool> stop{false}, stopRecv{false};
    std::thread r([&] {
        uint8_t buf[2048];
        while (!stopRecv.load(std::memory_order_relaxed)) {
            ssize_t n = recv(device, buf, sizeof buf, 0);
            if (n < 20) continue;
            int64_t at;
            memcpy(&at, buf + n - 8, 8);
            if (at >= windowStart.load(std::memory_order_relaxed) && at < windowEnd.load(std::memory_order_relaxed)) {
                counts.got.fetch_add(1, std::memory_order_relaxed);
                counts.transitUS.push_back((nowNS() - at) / 1000);
            }
        }
    });
    std::thread s(pacedSender, inPort, offer, &stop, &counts);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // sessions open, pools warm
    uint64_t sent0 = counts.sent.load();
    windowStart = nowNS();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.SetIterationTime(0.2);
    }
    uint64_t sent = counts.sent.load() - sent0;
    windowEnd = nowNS();
    double secs = (double)(windowEnd.load() - windowStart.load()) / 1e9;
    // What was sent in the window may still be on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    s.join();
    stopRecv = true;
    r.join();
    uint64_t got = counts.got.load();
    state.counters["offered_per_s"] = (double)sent / secs;
    state.counters["relayed_per_s"] = (double)got / secs;
    state.counters["lost_pct"] = sent ? 100.0 * (double)(sent > got ? sent - got : 0) / (double)sent : 0.0;
    std::vector<int64_t>& t = counts.transitUS;
    if (!t.empty()) {
        std::sort(t.begin(), t.end());
        state.counters["transit_median_us"] = (double)t[t.size() / 2];
        state.counters["transit_p99_us"] = (double)t[t.size() * 99 / 100];
    }
}

void BM_BareUdpRelayLoop(benchmark::State& state) {
    uint16_t inPort = freeUdpPort(), devicePort = freeUdpPort();
    int in = boundSocket(inPort), device = boundSocket(devicePort);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = benchnet::loopback(devicePort);
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        uint8_t buf[65536];
        while (!stop.load()) {
            ssize_t n = recv(in, buf, sizeof buf, 0);
            if (n > 0) sendto(out, buf, (size_t)n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    });
    measureRelay(state, inPort, device);
    stop = true;
    relay.join();
    close(in);
    close(out);
    close(device);
}

void BM_IdnRelay(benchmark::State& state) {
    Offer offer = offerOf(state);
    StreamManager* mgr = static_cast<StreamManager*>(TSRManager_create(0));
    uint16_t inPort = freeUdpPort(), devicePort = freeUdpPort();
    int device = boundSocket(devicePort);
    std::string jacks, services;
    for (int c = 1; c <= offer.channels; c++) {
        std::string n = std::to_string(c);
        jacks += "<jack name='j" + n + "' style='lapro' setup='serviceID: " + n + "' patch='s" + n + "'/>";
        services += "<service name='s" + n + "' setup='serviceID: " + n + "'/>";
    }
    std::string doc = "<tsrSetup><sourceDriver driverID='IDNServer'><feed name='udp' style='IDN-RT' "
                      "setup='localAddress: 127.0.0.1:" +
                      std::to_string(inPort) + "'><trunk>" + jacks +
                      "</trunk></feed></sourceDriver><sinkDriver driverID='IDNClient'><module name='dac' "
                      "setup='remoteAddress: 127.0.0.1:" +
                      std::to_string(devicePort) + "; oneWay: true'>" + services + "</module></sinkDriver></tsrSetup>";
    TSRErr err;
    tsrErr_init(&err);
    if (!mgr->buildFromXML(&err, doc.c_str()) || mgr->play(&err, nullptr) < 0) {
        state.SkipWithError(tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "build failed");
    } else {
        measureRelay(state, inPort, device);
    }
    mgr->reset();
    tsrErr_reset(&err);
    TSRManager_destroy(mgr);
    close(device);
}

// Rates at 512-byte messages on one channel, then sizes and channel counts
// at 100 000 messages per second; each row beside the bare loop.
void relayOffers(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rate", "size", "channels"});
    for (int rate : {50000, 100000, 200000, 400000}) b->Args({rate, 512, 1});
    for (int size : {64, 1400}) b->Args({100000, size, 1});
    for (int channels : {8, 64}) b->Args({100000, 512, channels});
}

BENCHMARK(BM_BareUdpRelayLoop)->Apply(relayOffers)->UseManualTime()->Iterations(5);
BENCHMARK(BM_IdnRelay)->Apply(relayOffers)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
