// The virtual projector's cost: one core's share that `tessara view` takes
// to receive, decode and draw a stream of 100 000 points/s in 30 frames/s
// (every tick a page event and the beam drawn into a picture, as the page
// and the PNG files need), beside the bare receive loop of the same stream.
// The goal is 5 % of one core.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "idnproto.h"
#include "view/PageEvent.h"
#include "view/ViewDevice.h"

namespace {

using idntool::Bytes;

const unsigned kPointsPerSecond = 100000, kFramesPerSecond = 30;
const double kSeconds = 2.0;

// Frames of discrete graphics: a circle of 3333 points, a new frame every 1/30 s.
std::vector<Bytes> framePackets() {
    unsigned n = kPointsPerSecond / kFramesPerSecond;
    std::vector<Bytes> packets;
    for (unsigned f = 0; f < kSeconds * kFramesPerSecond; f++) {
        std::vector<idntool::LaserPoint> pts(n);
        for (unsigned i = 0; i < n; i++) {
            double a = 2 * M_PI * i / n + f * 0.05;
            pts[i] = idntool::LaserPoint{(int16_t)(20000 * cos(a)), (int16_t)(20000 * sin(a)), 255,
                                         (uint8_t)(128 + 127 * sin(a)), 64};
        }
        bool config = f % kFramesPerSecond == 0;
        Bytes m = idntool::laserMessage(0, f * (1000000 / kFramesPerSecond), config, 1, pts, 1000000 / kFramesPerSecond);
        m[3] = 0x02;             // chunk type: whole frame
        if (config) m[11] = 2;   // service mode: discrete graphics
        Bytes p = idntool::helloHeader(0x40, 0, (uint16_t)f);
        p.insert(p.end(), m.begin(), m.end());
        packets.push_back(p);
    }
    return packets;
}

void send(uint16_t port, const std::vector<Bytes>& packets) {
    idntool::Udp udp;
    auto next = std::chrono::steady_clock::now();
    for (const Bytes& p : packets) {
        udp.sendTo(0x7F000001, port, p);
        next += std::chrono::microseconds(1000000 / kFramesPerSecond);
        std::this_thread::sleep_until(next);
    }
}

double threadCPU() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// One run: the receiver thread's CPU time over the stream's wall time.
template <typename Receiver>
void measure(benchmark::State& state, Receiver receive) {
    std::vector<Bytes> packets = framePackets();
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint16_t> port{0};
        double cpu = 0, wall = 0;
        uint64_t points = 0;
        std::thread receiver([&] {
            double c0 = threadCPU();
            auto w0 = std::chrono::steady_clock::now();
            points = receive(stop, port);
            cpu = threadCPU() - c0;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        });
        while (!port.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send(port.load(), packets);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        receiver.join();
        state.SetIterationTime(wall);
        state.counters["core_percent"] = 100 * cpu / wall;
        state.counters["points_per_s"] = points / wall;
    }
}

void BM_BareReceiveLoop(benchmark::State& state) {
    measure(state, [](std::atomic<bool>& stop, std::atomic<uint16_t>& port) {
        idntool::Udp udp;
        udp.bind(0x7F000001, 0);
        port = udp.localPort();
        std::vector<uint8_t> buffer(65536);
        uint64_t points = 0;
        while (!stop.load()) {
            long n = udp.receiveInto(buffer.data(), buffer.size(), 33, nullptr, nullptr);
            if (n > 20) points += (uint64_t)(n - 20) / 7;
        }
        return points;
    });
}
BENCHMARK(BM_BareReceiveLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ViewDecodeAndDraw(benchmark::State& state) {
    measure(state, [](std::atomic<bool>& stop, std::atomic<uint16_t>& port) {
        beamview::ViewDevice view{beamview::ViewSettings()};
        std::string why;
        view.open(0x7F000001, 0, &why);
        port = view.port();
        beamview::BeamRaster raster(512);
        size_t eventBytes = 0;
        view.run(stop, [&](beamview::ViewDevice& v) {
            eventBytes += beamview::pageEvent(v).size();
            for (beamview::BeamChannel& c : v.channels)
                if (c.active) raster.clear(), c.draw(&raster, false);
        });
        benchmark::DoNotOptimize(eventBytes);
        return view.channels[0].points;
    });
}
BENCHMARK(BM_ViewDecodeAndDraw)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
