// Laser filters end to end on loopback: a controller streams frames with
// known samples into an "IDNServer" feed, a "Raylume" filter changes them,
// an "IDNClient" module sends them to a socket that plays the device. Every
// sample that arrives is compared with a reference computed here from the
// filters' formulas.
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "platform/byteorder.h"
#include "support/IdnController.h"
#include "support/LaserMessages.h"
#include "support/TestSupport.h"

using laser::Bytes;
using laser::Tags;

namespace {

// Streams repeatable pseudo-random frames through a relay built from XML and compares what the
// receiving socket gets with references computed here. SetUp fixes the ports, build loads the
// document and starts the manager, and relayFrame then sends one message and waits for one answer,
// so input and output stay paired. update changes the filter's parameters by JSON-RPC, and
// dispatch collects the texts posted to the host. The id below ties these together: it is the
// objID in the XML, the address of remote calls and the key by which dispatch picks its texts.
const uint16_t kFilterID = 40;

// A deterministic stream of sample bytes.
struct SampleMaker {
    // Every test gets a new fixture and so starts from this seed; a failing run can be repeated
    // with the same bytes.
    uint32_t state = 12345;
    uint8_t next() {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The byte is taken
        // from bits 16 to 23 because the lowest bits of such a generator repeat after very few
        // steps.
        state = state * 1103515245u + 12345u;
        return (uint8_t)(state >> 16);
    }
    Bytes samples(unsigned count, unsigned size) {
        Bytes b(count * size);
        for (uint8_t& v : b) v = next();
        return b;
    }
};

// ---- references, written from the filters' formulas ----------------------------------

// Left-aligned 16-bit field value as a signed 32-bit number.
double field16(const uint8_t* p) { return (double)(int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16); }

// Pins a coordinate result; true when it was clipped. The 16-bit field gets
// the top 16 bits.
bool putPinned16(uint8_t* p, double v) {
    int64_t r;
    bool clipped = false;
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. For example 0x60000000 plus half of full scale is 2684354559.5, which is pinned
    // to 0x7FFFFFFF and stored as 7F FF.
    if (v > 2147483647.0) {
        r = 2147483647;
        clipped = true;
    } else if (v < -2147483648.0) {
        r = -2147483648LL;
        clipped = true;
    } else {
        r = (int64_t)std::trunc(v);
    }
    // Keeps the two's complement bits, so a result of -1 is stored as FF FF. The low 16 bits are
    // dropped, not rounded.
    uint32_t u = (uint32_t)(int32_t)r;
    p[0] = (uint8_t)(u >> 24);
    p[1] = (uint8_t)(u >> 16);
    return clipped;
}

// The defaults are the identity transform. tx and ty are fractions of full scale, so 0.5 moves a
// point by a quarter of the whole range.
struct Params {
    bool mirrorX = false, mirrorY = false;
    double sx = 1, sy = 1, tx = 0, ty = 0, degrees = 0;
};

// Colour field offsets and widths of the two layouts.
struct ColourFields {
    // Pairs of byte offset and width in bytes, counted from the start of a sample.
    std::vector<std::pair<unsigned, unsigned>> fields;
    unsigned size;
};
// Tags other than xy16rgb8 are taken as the 11-byte layout. Its byte 4, the shutter, is not listed
// as a colour, so darkening a sample leaves it unchanged.
ColourFields coloursOf(const Tags& tags) {
    if (tags == laser::xy16rgb8()) return {{{4, 1}, {5, 1}, {6, 1}}, 7};
    return {{{5, 2}, {7, 2}, {9, 2}}, 11};
}

// Expected samples after the transform; counts the clipped samples.
Bytes transformReference(const Params& p, const Tags& tags, Bytes s, unsigned* clipped = nullptr) {
    ColourFields cf = coloursOf(tags);
    // Mirroring is only a sign on the scale. Scaling comes first, then rotation, then translation;
    // another order gives different points as soon as sx and sy differ.
    double sx = p.mirrorX ? -p.sx : p.sx, sy = p.mirrorY ? -p.sy : p.sy;
    double th = p.degrees * M_PI / 180.0;
    for (size_t at = 0; at + cf.size <= s.size(); at += cf.size) {
        uint8_t* q = &s[at];
        // Both inputs are read before either output is written, because the samples are changed in
        // place.
        double x = field16(q), y = field16(q + 2);
        double nx = (sx * std::cos(th) * x + -std::sin(th) * sy * y) + 2147483647.0 * p.tx;
        double ny = (sx * std::sin(th) * x + std::cos(th) * sy * y) + 2147483647.0 * p.ty;
        bool c = putPinned16(q, nx);
        // The call stands left of the || so that it runs even when X was clipped; the other way
        // round, Y would keep its old value.
        c = putPinned16(q + 2, ny) || c;
        // Clipping on one axis is enough to darken the whole sample. The pinned coordinates stay,
        // and a sample clipped on both axes counts once.
        if (c) {
            for (auto f : cf.fields)
                for (unsigned k = 0; k < f.second; k++) q[f.first + k] = 0;
            if (clipped) ++*clipped;
        }
    }
    return s;
}

// Writes all the parameters, so each text describes a complete transform whatever was set before.
// Seventeen significant digits bring a double back exactly, so filter and reference start from
// equal numbers.
std::string updateText(const Params& p) {
    char t[400];
    snprintf(t, sizeof t,
             "{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"mirror\":[%s,%s],\"scaling\":[%.17g,%.17g],"
             "\"translation\":[%.17g,%.17g],\"rotation\":[%.17g]}}",
             p.mirrorX ? "true" : "false", p.mirrorY ? "true" : "false", p.sx, p.sy, p.tx, p.ty, p.degrees);
    return t;
}

class FilterRelayTest : public ManagerTest {
protected:
    FilterRelayTest() : ManagerTest(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(22)) {}
    void SetUp() override {
        ManagerTest::SetUp();
        tsrErr_init(&err);
        serverPort = testnet::freeUdpPort();
        device.reset(new testnet::Controller(1));  // only receives
    }
    void TearDown() override {
        controller.reset();
        mgr()->reset();
        dispatch();
        device.reset();
        tsrErr_reset(&err);
        ManagerTest::TearDown();
    }
    std::string document(const std::string& style, const std::string& filterExtra = "",
                         const std::string& serviceExtra = "") {
        return "<tsrSetup><sourceDriver driverID='IDNServer' name='net'>"
               "<feed name='udp' style='IDN-RT' setup='localAddress: 127.0.0.1:" +
               std::to_string(serverPort) +
               "'><trunk name='all'><jack name='laser' style='lapro' setup='serviceID: 1' patch='flt'/>"
               "</trunk></feed></sourceDriver>"
               "<filterDriver driverID='Raylume' name='fx' objID='" +
               std::to_string(kFilterID) + "' style='" + style + "'" + filterExtra +
               "><service name='flt' style='lapro' patch='device'" +
               serviceExtra + "/></filterDriver>"
               "<sinkDriver driverID='IDNClient' name='out'>"
               "<module name='dac' setup='oneWay: true; remoteAddress: 127.0.0.1:" +
               std::to_string(device->localPort()) +
               "'><service name='device' style='lapro' setup='serviceID: 7'/></module></sinkDriver></tsrSetup>";
    }
    bool build(const std::string& xml) {
        if (!mgr()->buildFromXML(&err, xml.c_str())) return false;
        controller.reset(new testnet::Controller(serverPort));
        return mgr()->play(&err, nullptr) == 0;
    }
    void send(const Bytes& message) { controller->send(testnet::realtime(0x40, sequence++, message)); }
    // The next channel message at the device; empty after a timeout.
    Bytes next(unsigned ms = 2000) {
        Bytes b = device->receive(ms);
        return b.size() < 4 ? Bytes() : Bytes(b.begin() + 4, b.end());
    }
    // Sends a frame of samples and answers the samples that arrive. The
    // first frame of a channel carries the configuration.
    Bytes relayFrame(uint8_t channel, const Tags& tags, const Bytes& samples, bool configure) {
        stamp += 1000;
        send(laser::message(channel, stamp, 0x02, configure ? &tags : nullptr, 0x01, 1, 2, samples));
        return laser::samplesOf(next());
    }
    // Texts posted to the host receiver 0xF000 since the last call.
    std::vector<std::string> dispatch() {
        std::vector<std::string> texts;
        auto cb = [](void* ctx, unsigned code, void* data, short) {
            if ((code >> 16) == 0xF000 && (code & 0xFFFF) == kFilterID)
                static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(data));
        };
        mgr()->runDispatch(cb, &texts);
        return texts;
    }
    // Relays the same frame again and again: once pools, caches and queues
    // reach their working size, the path makes no heap call.
    void expectSteadyRelayAllocatesNothing(const Bytes& in) {
        Tags tags = laser::xy16rgb8();
        ASSERT_EQ(relayFrame(0, tags, in, true).size(), in.size());
        auto stream = [&](int frames) {
            for (int i = 0; i < frames; i++) ASSERT_EQ(relayFrame(0, tags, in, false).size(), in.size()) << i;
        };
        stream(300);
        // A heap call made for each message shows in every window; a rare one
        // made elsewhere under load (a log ring growing) in one at most.
        MemSanStats before, after;
        for (int window = 0; window < 3; window++) {
            ms_getStats(&before);
            stream(200);
            ms_getStats(&after);
            if (after.heapCalls == before.heapCalls) break;
        }
        EXPECT_EQ(after.heapCalls, before.heapCalls) << "the steady filtered path allocates nothing";
    }
    int update(const std::string& json) { return mgr()->remoteCall(&err, kFilterID, json.c_str(), nullptr, nullptr); }
    std::string fault() const { return tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : ""; }

    uint16_t serverPort = 0;
    uint16_t sequence = 1;
    uint32_t stamp = 10000000;
    TSRErr err;
    std::unique_ptr<testnet::Controller> controller, device;
    SampleMaker maker;
};

// Correction reference in double precision: the filter computes in single
// precision, so coordinates may differ by one unit of a 16-bit field.
struct Correction {
    // The defaults leave a point where it is. Index 0 belongs to X and index 1 to Y.
    double preScale[2] = {1, 1}, preOffset[2] = {0, 0}, shear[2] = {0, 0}, keystone[2] = {0, 0},
           linearity[2] = {0, 0}, bow[2] = {0, 0}, pincushion[2] = {0, 0}, rotation[2] = {0, 0},
           radLinearity[2] = {0, 0}, radSymmetry[2] = {0, 0}, postScale[2] = {1, 1}, postOffset[2] = {0, 0};
};

void correctionReference(const Correction& k, const uint8_t* in, int32_t* x16, int32_t* y16) {
    // Works on coordinates scaled to -1..1, so the field 0x4000 becomes 0.5.
    double X = field16(in) / 2147483648.0, Y = field16(in + 2) / 2147483648.0;
    double x = X * k.preScale[0] + k.preOffset[0];
    double y = Y * k.preScale[1] + k.preOffset[1];
    // Both polynomials read the prescaled x and y, never each other's result. The one for Y is the
    // one for X with x and y exchanged.
    double nx = x + k.shear[0] * y + k.keystone[0] * x * y + k.linearity[0] * x * x + k.bow[0] * y * y +
                k.pincushion[0] * x * y * y + k.rotation[0] * x * x * y + k.radLinearity[0] * x * x * x +
                k.radSymmetry[0] * y * y * y;
    double ny = y + k.shear[1] * x + k.keystone[1] * x * y + k.linearity[1] * y * y + k.bow[1] * x * x +
                k.pincushion[1] * x * x * y + k.rotation[1] * x * y * y + k.radLinearity[1] * y * y * y +
                k.radSymmetry[1] * x * x * x;
    // There is no pinning here: the caller must choose samples and coefficients whose result stays
    // inside the 32-bit range, or the casts below are undefined.
    nx = (nx * k.postScale[0] + k.postOffset[0]) * 2147483648.0;
    ny = (ny * k.postScale[1] + k.postOffset[1]) * 2147483648.0;
    *x16 = (int32_t)std::trunc(nx) >> 16;
    *y16 = (int32_t)std::trunc(ny) >> 16;
}

// Compared as a whole string, so key order and spacing matter. "flt" is the service name from
// document().
const char* kAlert = "{\"jsonrpc\":\"2.0\",\"method\":\"alert\",\"params\":{\"refName\":\"flt\",\"info\":\"clip\"}}";

}  // namespace

TEST_F(FilterRelayTest, ShutterOpensEverySampleOfALayoutWithAShutterFieldAndLeavesOthersAlone) {
    ASSERT_TRUE(build(document("shutter"))) << fault();
    for (const Tags& tags : {laser::xy16rgb8(), laser::xy16shutterRgb16()}) {
        // The number of tags tells the layouts apart. Each layout has a channel of its own, whose
        // frame 0 carries the configuration.
        uint8_t channel = tags.size() == 8 ? 0 : 1;
        unsigned size = tags.size() == 8 ? 7 : 11;
        for (int frame = 0; frame < 4; frame++) {
            Bytes in = maker.samples(30, size);
            Bytes expected = in;
            // Only bit 0 of the shutter byte is set and the other bits must survive: 0xA4 becomes
            // 0xA5. The 7-byte layout has no such byte and is expected back unchanged.
            if (size == 11)
                for (size_t at = 4; at < expected.size(); at += 11) expected[at] |= 0x01;
            EXPECT_EQ(relayFrame(channel, tags, in, frame == 0), expected) << "channel " << (int)channel << " frame " << frame;
        }
    }
}

TEST_F(FilterRelayTest, TransformMatchesTheReferenceForBothLayouts) {
    ASSERT_TRUE(build(document("transform"))) << fault();
    // The two axes get different values, so an exchange of X and Y would show. With these numbers
    // X can reach 0.693 + 0.3 + 0.1 = 1.093 of full scale, so random samples near a corner also
    // exercise the clipping.
    Params p;
    p.sx = 0.8;
    p.sy = 0.6;
    p.degrees = 30;
    p.tx = 0.1;
    p.ty = -0.05;
    p.mirrorY = true;
    ASSERT_EQ(update(updateText(p)), 0) << fault();
    for (const Tags& tags : {laser::xy16rgb8(), laser::xy16shutterRgb16()}) {
        uint8_t channel = tags.size() == 8 ? 0 : 1;
        unsigned size = tags.size() == 8 ? 7 : 11;
        for (int frame = 0; frame < 3; frame++) {
            Bytes in = maker.samples(40, size);
            EXPECT_EQ(relayFrame(channel, tags, in, frame == 0), transformReference(p, tags, in)) << frame;
        }
    }
}

TEST_F(FilterRelayTest, ClippedSamplesAreDarkenedAndAlertTheHostOncePerFrame) {
    ASSERT_TRUE(build(document("transform"))) << fault();
    ASSERT_EQ(update("{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"translation\":[0.5,0]}}"), 0);
    // Discards whatever was posted so far, so that the count below covers this frame alone.
    dispatch();
    Tags tags = laser::xy16rgb8();
    // X = 0.75 of full scale moves past the edge; X = 0.25 stays inside.
    Bytes in = {0x60, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x20, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF};
    Bytes out = relayFrame(0, tags, in, true);
    // The second sample gives 536870912 + 1073741823.5 = 1610612735.5, which truncates to
    // 0x5FFFFFFF. That is why its X reads 5F FF and not 60 00.
    Bytes expected = {0x7F, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x5F, 0xFF, 0x10, 0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(out, expected);
    std::vector<std::string> alerts = dispatch();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], kAlert);
    // A frame without clipped samples alerts nobody.
    Bytes calm = {0x10, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03};
    // Waiting for the answer first proves that the frame has passed the filter before the host
    // queue is found empty.
    ASSERT_EQ(relayFrame(0, tags, calm, false).size(), 7u);
    EXPECT_TRUE(dispatch().empty());
}

TEST_F(FilterRelayTest, SentPacketsDecodeCleanlyInAnIndependentDissector) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(build(document("shutter"))) << fault();
    // The process id keeps runs at the same time from writing to one file.
    std::string pcap = "/tmp/tsr-filter-relay-" + std::to_string(getpid()) + ".pcap";
    device->startCapture(pcap);
    for (int frame = 0; frame < 3; frame++)
        ASSERT_EQ(relayFrame(0, laser::xy16shutterRgb16(), maker.samples(20, 11), frame == 0).size(), 220u);
    // A frame in two fragments, the first ending inside a sample.
    Tags tags = laser::xy16shutterRgb16();
    // Advanced once, because both fragments belong to one frame and carry the same stamp.
    stamp += 1000;
    Bytes all = maker.samples(20, 11);
    send(laser::message(0, stamp, 0x03, &tags, 0x01, 1, 2, Bytes(all.begin(), all.begin() + 100)));
    send(laser::message(0, stamp, 0xC0, nullptr, 0, 0, 0, Bytes(all.begin() + 100, all.end())));
    // The first 100 bytes hold nine whole samples, 99 bytes. The byte left over is held back and
    // leaves with the other 120, giving 121 bytes or eleven samples.
    EXPECT_EQ(laser::samplesOf(next()).size(), 99u);
    EXPECT_EQ(laser::samplesOf(next()).size(), 121u);
    device->stopCapture();
    std::string full;
    EXPECT_EQ(testnet::dissectorComplaints(pcap, &full), "") << full;
    unlink(pcap.c_str());
}

namespace {
class FilterUpdateConcurrency : public FilterRelayTest {
protected:
    // Sends the two texts by turns to rla from another thread until the
    // returned function is called, which checks that every call succeeded.
    std::function<void()> updateByTurns(uint16_t rla, const std::string& first, const std::string& second) {
        stop = false;
        writer = std::thread([=] {
            TSRErr e;
            tsrErr_init(&e);
            const std::string texts[2] = {first, second};
            for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
                if (mgr()->remoteCall(&e, rla, texts[i & 1].c_str(), nullptr, nullptr) != 0) failures++;
                updates++;
            }
            tsrErr_reset(&e);
        });
        return [this] {
            stop = true;
            writer.join();
            EXPECT_EQ(failures.load(), 0);
            EXPECT_GT(updates.load(), 300);
        };
    }

    std::thread writer;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, updates{0};
};
}  // namespace

// Updates from another thread at a high rate while frames stream: every
// frame leaves with one transform, the old or the new, never a mix.
TEST_F(FilterUpdateConcurrency, EveryFrameLeavesWithOneWholeTransform) {
    ASSERT_TRUE(build(document("transform"))) << fault();
    Params one, two;
    one.sx = 0.5;
    one.degrees = 10;
    two.sy = -0.75;
    two.tx = 0.2;
    two.mirrorX = true;
    ASSERT_EQ(update(updateText(one)), 0);
    auto finish = updateByTurns(kFilterID, updateText(two), updateText(one));
    Tags tags = laser::xy16rgb8();
    int sawOne = 0, sawTwo = 0, mixed = 0;
    for (int frame = 0; frame < 300; frame++) {
        Bytes in = maker.samples(60, 7);
        Bytes out = relayFrame(0, tags, in, frame == 0);
        if (out == transformReference(one, tags, in))
            sawOne++;
        else if (out == transformReference(two, tags, in))
            sawTwo++;
        else
            mixed++;
    }
    finish();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(sawOne, 0);
    EXPECT_GT(sawTwo, 0);
}

// The safety filter's settings from another thread at a high rate: every
// frame leaves under one whole set. One set blanks the right half, the
// other dims everything to a quarter.
TEST_F(FilterUpdateConcurrency, EverySafetyFrameLeavesUnderOneWholeSet) {
    const uint16_t service = 41;
    ASSERT_TRUE(build(document("safety", "", " objID='41' setup=\"forbid: '0,-1 1,-1 1,1 0,1'\""))) << fault();
    auto finish = updateByTurns(service, R"({"jsonrpc":"2.0","method":"update","params":{"maxBrightness":0.25}})",
                                R"({"jsonrpc":"2.0","method":"update","params":{"forbid":"0,-1 1,-1 1,1 0,1"}})");
    Tags tags = laser::xy16rgb8();
    int halved = 0, dimmed = 0, mixed = 0;
    for (int frame = 0; frame < 300; frame++) {
        Bytes in = maker.samples(60, 7);
        Bytes zone = in, dim = in;
        for (size_t at = 0; at < in.size(); at += 7) {
            const bool lit = in[at + 4] | in[at + 5] | in[at + 6];
            for (size_t k = at + 4; k < at + 7; k++) {
                if (lit && !(in[at] & 0x80)) zone[k] = 0;  // X >= 0, the boundary included
                dim[k] = (uint8_t)(in[k] * 16384 / 65536);
            }
        }
        Bytes out = relayFrame(0, tags, in, frame == 0);
        if (out == zone)
            halved++;
        else if (out == dim)
            dimmed++;
        else
            mixed++;
    }
    finish();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(halved, 0);
    EXPECT_GT(dimmed, 0);
}

TEST_F(FilterRelayTest, SteadyFilteredRelayMakesNoHeapCalls) {
    ASSERT_TRUE(build(document("transform"))) << fault();
    ASSERT_EQ(update("{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"rotation\":[45]}}"), 0);
    Bytes in = maker.samples(50, 7);
    for (Bytes::size_type at = 0; at < in.size(); at += 7) in[at] &= 0x3F, in[at + 2] &= 0x3F;  // nothing clips
    expectSteadyRelayAllocatesNothing(in);
}

// Four polygons of eight corners, the dwell guard and the cap, with samples
// that are blanked and dimmed (and alerts posted) all along.
TEST_F(FilterRelayTest, SteadySafetyRelayMakesNoHeapCalls) {
    std::string zones;
    for (int p = 0; p < 4; p++) {
        char corner[64];
        for (int c = 0; c < 8; c++) {
            const double a = c * M_PI / 4, cx = p % 2 ? 0.5 : -0.5, cy = p / 2 ? 0.5 : -0.5;
            snprintf(corner, sizeof corner, "%s%.4f,%.4f", c ? " " : p ? "|" : "", cx + 0.3 * cos(a), cy + 0.3 * sin(a));
            zones += corner;
        }
    }
    ASSERT_TRUE(build(document("safety", "", " setup=\"forbid: '" + zones + "'; maxDwellMS: 1; maxBrightness: 0.8\"")))
        << fault();
    expectSteadyRelayAllocatesNothing(maker.samples(50, 7));
}

TEST_F(FilterRelayTest, CorrectionMatchesTheReferenceForBothLayouts) {
    ASSERT_TRUE(build(document("UGC"))) << fault();
    // Each parameter departs from its default on one axis only, so a coefficient applied to the
    // wrong axis shows up. The values must agree with the JSON below, where preOffset gives X
    // alone and Y stays at 0 here.
    Correction k;
    k.preScale[1] = 0.95;
    k.preOffset[0] = 0.01;
    k.shear[0] = 0.05;
    k.keystone[1] = -0.03;
    k.linearity[0] = 0.02;
    k.bow[1] = 0.04;
    k.pincushion[0] = -0.06;
    k.rotation[1] = 0.03;
    k.radLinearity[0] = 0.01;
    k.radSymmetry[1] = -0.02;
    k.postScale[0] = 0.9;
    k.postOffset[1] = -0.01;
    ASSERT_EQ(update("{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"preScale\":[1,0.95],"
                     "\"preOffset\":[0.01],\"shear\":[0.05,0],\"keystone\":[0,-0.03],\"linearity\":[0.02,0],"
                     "\"bow\":[0,0.04],\"pincushion\":[-0.06,0],\"rotation\":[0,0.03],\"radLinearity\":[0.01,0],"
                     "\"radSymmetry\":[0,-0.02],\"postScale\":[0.9,1],\"postOffset\":[0,-0.01]}}"),
              0)
        << fault();
    for (const Tags& tags : {laser::xy16rgb8(), laser::xy16shutterRgb16()}) {
        uint8_t channel = tags.size() == 8 ? 0 : 1;
        unsigned size = tags.size() == 8 ? 7 : 11;
        for (int frame = 0; frame < 3; frame++) {
            Bytes in = maker.samples(40, size);
            for (size_t at = 0; at < in.size(); at += size) in[at] &= 0xBF, in[at + 2] &= 0xBF;  // within 0.75
            Bytes out = relayFrame(channel, tags, in, frame == 0);
            ASSERT_EQ(out.size(), in.size());
            for (size_t at = 0; at < in.size(); at += size) {
                int32_t ex, ey;
                correctionReference(k, &in[at], &ex, &ey);
                // The cast restores the sign: FF FF must count as -1, not 65535, for the
                // difference to mean anything.
                int32_t gx = (int16_t)laser::get16(&out[at]), gy = (int16_t)laser::get16(&out[at + 2]);
                EXPECT_LE(std::abs(gx - ex), 1) << "sample " << at / size << " x " << gx << " expected " << ex;
                EXPECT_LE(std::abs(gy - ey), 1) << "sample " << at / size << " y " << gy << " expected " << ey;
                // Everything after the four coordinate bytes must match exactly, with no
                // tolerance: three bytes in one layout, seven in the other.
                EXPECT_EQ(Bytes(out.begin() + (long)at + 4, out.begin() + (long)(at + size)),
                          Bytes(in.begin() + (long)at + 4, in.begin() + (long)(at + size)))
                    << "colours and shutter untouched";
            }
        }
    }
}
