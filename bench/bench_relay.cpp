// Relay timing and throughput.
//
// Lateness: messages stamped 2 ms ahead on a stream clock go into an
// "IDNClient" service; the terminal sends each when it is due, with its
// timestamp converted to the manager's clock, and a receiving socket notes
// how late it arrived. Beside it, a bare thread sleeping until absolute
// monotonic times at the same rates. Median and 99th percentile in µs.
//
// Throughput: IDN-RT packets from a sender through an "IDNServer" feed and an
// "IDNClient" module to a receiving socket, beside a bare UDP
// receive-and-send loop fed by the same sender.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
    std::thread receiver([&] {
        uint8_t buf[2048];
        while (!stop.load()) {
            ssize_t n = recv(device, buf, sizeof buf, 0);
            if (n < 12) continue;
            uint32_t now = ddenv::getClockUS(env);
            uint32_t due = getBE32(buf + 4 + 4);  // the message timestamp, in the clock's base
            late.push_back((int32_t)(now - due));
        }
    });

    const int64_t periodNS = 1000000000LL / state.range(0);
    for (auto _ : state) {
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        auto start = std::chrono::steady_clock::now();
        bool first = true;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
            next.tv_nsec += periodNS;
            while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, next.tv_sec++;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            uint32_t stream = ddenv::getClockUS(env) - t0 + kLeadUS;
            IDD_TAXI_BUFFER* b = ddenv::allocTaxiBuffer(env, nullptr, first ? 40 : 36);
            uint8_t* m = b->data;
            memset(m, 0, b->length);
            putBE16(m, b->length);
            putBE16(m + 2, (uint16_t)(0x8000 | (first ? 0x4000 : 0) | 0x01));
            putBE32(m + 4, stream);
            if (first) m[9] = 0x01, m[10] = 0, m[11] = 1;  // routing (the sink writes the tracking ID)
            first = false;
            idd::process(in, env, b);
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
}
BENCHMARK(BM_IdnClientLateness)->Arg(1000)->Arg(10000)->Arg(50000)->UseManualTime()->Iterations(1);

// ---- throughput -------------------------------------------------------------------------------

std::vector<uint8_t> rtPacket(uint16_t seq, uint32_t stamp, bool config) {
    return testnet::realtime(0x40, seq, testnet::channelMessage(0, stamp, config, 0x01, 1, 1, testnet::Bytes(100, 0)));
}

void sender(uint16_t port, std::atomic<bool>* stop, std::atomic<uint64_t>* sent) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<uint8_t> first = rtPacket(0, 1000, true);
    sendto(fd, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint16_t seq = 1;
    uint32_t stamp = 1000;
    std::vector<uint8_t> p = rtPacket(seq, stamp, false);
    while (!stop->load(std::memory_order_relaxed)) {
        putBE16(p.data() + 2, seq++);
        putBE32(p.data() + 8, stamp += 5);
        if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
            sent->fetch_add(1, std::memory_order_relaxed);
    }
    close(fd);
}

// Counts what reaches the device port during the benchmark's iterations.
void measureRelay(benchmark::State& state, uint16_t inPort, int device) {
    std::atomic<bool> stop{false}, stopRecv{false};
    std::atomic<uint64_t> sent{0}, got{0};
    std::thread r([&] {
        uint8_t buf[2048];
        while (!stopRecv.load())
            if (recv(device, buf, sizeof buf, 0) > 0) got.fetch_add(1, std::memory_order_relaxed);
    });
    std::thread s(sender, inPort, &stop, &sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t got0 = got.load(), sent0 = sent.load();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.SetIterationTime(0.2);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["relayed_per_s"] = (double)(got.load() - got0) / secs;
    state.counters["sent_per_s"] = (double)(sent.load() - sent0) / secs;
    stop = true;
    s.join();
    stopRecv = true;
    r.join();
}

void BM_BareUdpRelayLoop(benchmark::State& state) {
    uint16_t inPort = freeUdpPort(), devicePort = freeUdpPort();
    int in = boundSocket(inPort), device = boundSocket(devicePort);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(devicePort);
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
BENCHMARK(BM_BareUdpRelayLoop)->UseManualTime()->Iterations(10);

void BM_IdnRelay(benchmark::State& state) {
    StreamManager* mgr = static_cast<StreamManager*>(TSRManager_create(0));
    uint16_t inPort = freeUdpPort(), devicePort = freeUdpPort();
    int device = boundSocket(devicePort);
    std::string doc = "<tsrSetup><sourceDriver driverID='IDNServer'><feed name='udp' style='IDN-RT' "
                      "setup='localAddress: 127.0.0.1:" +
                      std::to_string(inPort) +
                      "'><trunk><jack name='laser' style='lapro' setup='serviceID: 1' patch='dev'/></trunk></feed>"
                      "</sourceDriver><sinkDriver driverID='IDNClient'><module name='dac' "
                      "setup='remoteAddress: 127.0.0.1:" +
                      std::to_string(devicePort) +
                      "; oneWay: true'><service name='dev' setup='serviceID: 1'/></module></sinkDriver></tsrSetup>";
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
BENCHMARK(BM_IdnRelay)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
