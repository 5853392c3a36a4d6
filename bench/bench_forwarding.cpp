// Forwarding throughput: channel messages through an "IDNClient" push
// module, TCP on loopback, and an "IDNServer" pull feed in a second manager
// (which relays them to a receiving UDP socket), beside a bare loop that
// sends the same framed messages over one TCP connection, one send per
// message, and reads them back. Both are run flat out with at most 1000
// messages in flight, and at fixed paced rates; delivered messages per
// second, losses and order faults are counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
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
using testnet::freeTcpPort;
using testnet::freeUdpPort;

// 120 bytes in all. The sequence number lies in the samples, 100 bytes before the end of the
// message.
const size_t kMessageSize = 8 + 112;  // channel message header and samples
const uint64_t kWindow = 1000;        // messages in flight at most

// Shared by two threads: the sender raises sent, while the receiving thread calls note. expect is
// touched by the receiving side alone and needs no atomic.
struct Counts {
    std::atomic<uint64_t> sent{0}, got{0}, disorder{0};
    uint32_t expect = 0;
    void note(uint32_t n) {
        if (n != expect) disorder.fetch_add(1, std::memory_order_relaxed);
        // Follows the number just received, so one gap counts once: 0, 1, 5, 6 gives one fault. A
        // swap such as 0, 2, 1, 3 gives three.
        expect = n + 1;
        got.fetch_add(1, std::memory_order_relaxed);
    }
};

// Runs the sender until a second of iterations is over; paces it when rate > 0.
void drive(benchmark::State& state, Counts& c, const std::function<void(uint32_t)>& sendOne) {
    int64_t rate = state.range(0);
    // 20000 messages per second give 50000 ns and 100000 give 10000 ns. Zero means no pacing, and
    // the window limits the sender instead.
    int64_t periodNS = rate > 0 ? 1000000000LL / rate : 0;
    auto start = std::chrono::steady_clock::now();
    timespec next;
    // The schedule starts here and advances by whole periods, not from the last send. A late
    // sender therefore catches up without waiting, and the average rate holds.
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint32_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // One iteration is a batch of 200 ms, so the five registered iterations make the second.
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
            if (periodNS) {
                // Spins: sleeps of a few microseconds are far too coarse.
                next.tv_nsec += periodNS;
                while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, next.tv_sec++;
                timespec now;
                do clock_gettime(CLOCK_MONOTONIC, &now);
                while (now.tv_sec < next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec < next.tv_nsec));
            } else {
                // sent is raised by this same thread after each send, so it is current here. The
                // loop waits until fewer than 1000 messages are outstanding.
                while (c.sent.load(std::memory_order_relaxed) - c.got.load(std::memory_order_relaxed) >= kWindow)
                    std::this_thread::yield();
            }
            // n runs on across iterations, so the receiver sees one unbroken sequence for the
            // whole run.
            sendOne(n++);
            c.sent.fetch_add(1, std::memory_order_relaxed);
        }
        // Manual timing needs a value for each iteration. This is the nominal batch length; the
        // delivery rate below uses the measured time.
        state.SetIterationTime(0.2);
    }
    // Taken before the wait, which lets messages still under way arrive and be counted without
    // lengthening the measured time.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["delivered_per_s"] = (double)c.got.load() / secs;
    state.counters["lost"] = (double)(c.sent.load() - c.got.load());
    state.counters["disorder"] = (double)c.disorder.load();
}

// ---- bare loop ---------------------------------------------------------------------------------

void BM_BareTcpFramedLoop(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port; getsockname below reads it back into the address
    // that connect uses.
    sockaddr_in a = benchnet::loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int out = socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes in the listener's backlog, so one thread can connect first and
    // accept afterwards.
    connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int in = accept(listener, nullptr, nullptr);
    int on = 1;
    // Without this, small sends could be held back and merged while earlier data is
    // unacknowledged.
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval tv{0, 100000};
    // recv returns after at most 100 ms without data, so the reader gets to check stop.
    setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Counts c;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        size_t have = 0;
        while (!stop.load()) {
            ssize_t n = recv(in, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) continue;
            have += (size_t)n;
            size_t at = 0;
            // TCP keeps no message boundaries, so frames are cut by the length in their first two
            // bytes. With 300 bytes buffered and frames of 128, two are taken and the remaining 44
            // move to the front for the next recv to complete.
            while (have - at >= 4 && have - at >= getBE16(buf.data() + at)) {
                c.note(getBE32(buf.data() + at + 8 + 12));
                at += getBE16(buf.data() + at);
            }
            memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    });
    // An 8-byte frame header and the 120-byte message: 128 bytes. The buffer is built once, and
    // just the two fields holding n change per send.
    std::vector<uint8_t> m(8 + kMessageSize, 0);
    // The length includes the frame header itself, as the reader steps by it from frame to frame.
    putBE16(m.data(), (uint16_t)m.size());
    putBE16(m.data() + 2, 0x2210);
    m[4] = 0x10;
    putBE16(m.data() + 6, 1);
    putBE16(m.data() + 8, (uint16_t)kMessageSize);
    putBE16(m.data() + 10, 0x8001);
    drive(state, c, [&](uint32_t n) {
        putBE32(m.data() + 12, n);
        // Offset 20 in the frame, where the reader looks for the sequence number.
        putBE32(m.data() + 8 + 12, n);
        send(out, m.data(), m.size(), MSG_NOSIGNAL);
    });
    stop = true;
    // The reader uses the socket and the locals captured by reference, so it must end before the
    // sockets are closed.
    reader.join();
    close(in);
    close(out);
    close(listener);
}
BENCHMARK(BM_BareTcpFramedLoop)->Arg(0)->Arg(20000)->Arg(100000)->UseManualTime()->Iterations(5);

// ---- push module -> TCP -> pull feed ------------------------------------------------------------

void BM_PushToPullForwarding(benchmark::State& state) {
    // Chosen up front because the push port goes into both setup documents, which is how the two
    // ends meet.
    uint16_t pushPort = freeTcpPort(), devicePort = freeUdpPort();
    int device = boundSocket(devicePort);
    StreamManager* a = static_cast<StreamManager*>(TSRManager_create(0));
    StreamManager* b = static_cast<StreamManager*>(TSRManager_create(0));
    IDD_ENV* env = a->env();
    std::string docA = "<tsrSetup><sinkDriver driverID='IDNClient'><module name='push' style='push' "
                       "setup='pushAddress: 127.0.0.1:" +
                       std::to_string(pushPort) +
                       "'><service name='fwd' setup='serviceID: 1'/></module></sinkDriver></tsrSetup>";
    // The feed's jack is patched to 'dev', the service of this manager's own sink module, which
    // sends to the device socket.
    std::string docB = "<tsrSetup><sourceDriver driverID='IDNServer'><feed name='tcp' style='pull' "
                       "setup='pullAddress: 127.0.0.1:" +
                       std::to_string(pushPort) +
                       "'><trunk><jack name='laser' style='lapro' setup='serviceID: 1' patch='dev'/></trunk></feed>"
                       "</sourceDriver><sinkDriver driverID='IDNClient'><module name='dac' "
                       "setup='remoteAddress: 127.0.0.1:" +
                       std::to_string(devicePort) +
                       "; oneWay: true'><service name='dev' setup='serviceID: 1'/></module></sinkDriver></tsrSetup>";
    TSRErr err;
    tsrErr_init(&err);
    // Stops at the first failure, so err holds that step's message.
    if (!a->buildFromXML(&err, docA.c_str()) || !b->buildFromXML(&err, docB.c_str()) || b->play(&err, nullptr) < 0) {
        state.SkipWithError(tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "build failed");
        a->reset();
        b->reset();
        TSRManager_destroy(a);
        TSRManager_destroy(b);
        close(device);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connected and subscribed
    StreamDomainTime clock;
    ClockDomain domain(clock);
    clock.init(env);
    uint32_t t0 = ddenv::getClockUS(env);
    // Starts the stream clock at t0, so message stamps are microseconds since t0.
    clock.enableStream(t0);
    IDD_SERVICE* service = a->proxyTray().findService(env, "fwd")->service();
    IDD_INPUT* in = idd::requestInput(service, env, domain.iface());
    // The input is set running before the first message is passed to it.
    idd::changeState(in, env, t0, STREAM_STATE_RUNNING);

    Counts c;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        uint8_t buf[2048];
        while (!stop.load()) {
            ssize_t n = recv(device, buf, sizeof buf, 0);
            // The number is found from the end of the datagram, so the length of what precedes the
            // message does not matter. Datagrams under 124 bytes are not counted.
            if (n >= (ssize_t)(4 + kMessageSize)) c.note(getBE32(buf + (size_t)n - 100));
        }
    });
    bool first = true;
    uint32_t lastStamp = 0;
    drive(state, c, [&](uint32_t n) {
        // Due now on the stream clock: the sink drains it at once.
        uint32_t stamp = ddenv::getClockUS(env) - t0;
        // Several messages can fall into one microsecond: a second reading of 500 becomes 501. The
        // signed difference keeps the comparison right when the 32-bit stamp wraps.
        if ((int32_t)(stamp - lastStamp) <= 0) stamp = lastStamp + 1;  // strictly increasing
        lastStamp = stamp;
        // The first message is 4 bytes longer, 124 instead of 120. Writing the number relative to
        // the end puts it at offset 24 there and at 20 in the others.
        IDD_TAXI_BUFFER* buf = benchnet::channelMessage(env, (unsigned)(kMessageSize + (first ? 4 : 0)), stamp, first);
        putBE32(buf->data + buf->length - 100, n);
        first = false;
        idd::process(in, env, buf);
    });
    stop = true;
    receiver.join();
    // The input was requested with this clock's domain, so it is given up before the clock is
    // finished, and both go before the managers.
    idd::abandon(in, env);
    clock.fini(env);
    b->reset();
    a->reset();
    tsrErr_reset(&err);
    TSRManager_destroy(b);
    TSRManager_destroy(a);
    close(device);
}
BENCHMARK(BM_PushToPullForwarding)->Arg(0)->Arg(20000)->Arg(100000)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
