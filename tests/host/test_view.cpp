// tessara view and render: the laser decoder as a unit, the command's PNG
// files against an independent rasterisation, its page in headless
// Chromium, and render of a recording against view of the same show played.
#ifdef TSR_HAVE_VIEW

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "idnproto.h"
#include "support/ShowFile.h"
#include "support/ToolProcess.h"
#include "view/BeamDecoder.h"

namespace {

using idntool::Bytes;
using idntool::LaserPoint;

// ---- the decoder -----------------------------------------------------------------------

// A channel message with a routing configuration of the given tags, service
// mode and chunk type; samples are raw bytes.
Bytes configured(const std::vector<uint16_t>& tags, uint8_t mode, uint8_t chunkType, const Bytes& samples,
                 bool config = true, uint32_t timestamp = 1000) {
    // The message is built front to back: an 8-byte header, the optional configuration, the
    // duration where the chunk type has one, then the samples. The header's size, identification
    // word and timestamp are patched in by offset, so later tests can change the same offsets in a
    // finished message.
    std::vector<uint16_t> t = tags;
    // The configuration counts its tags in pairs, so an odd list gets a zero (void) tag at the
    // end. Seven tags become eight and the count byte reads 4.
    if (t.size() % 2) t.push_back(0);
    Bytes m(8);
    // Bit 0x8000 is set in every message, 0x4000 says that a configuration follows and the low
    // byte is the chunk type. A configured wave chunk gives 0xC001, a sequel fragment without
    // configuration 0x80C0.
    uint16_t contentID = (uint16_t)(0x8000 | (config ? 0x4000 : 0) | chunkType);
    idntool::putBE16(m.data() + 2, contentID);
    idntool::putBE32(m.data() + 4, timestamp);
    if (config) {
        m.push_back((uint8_t)(t.size() / 2));
        m.push_back(0x01);
        m.push_back(1);
        m.push_back(mode);
        for (uint16_t tag : t) m.push_back((uint8_t)(tag >> 8)), m.push_back((uint8_t)tag);
    }
    // A sequel fragment (0xC0) has no duration of its own: its sample bytes follow the header
    // directly and continue the chunk begun before it.
    if (chunkType != 0xC0) m.insert(m.end(), {0, 0, 0x27, 0x10});  // duration 10000 us
    m.insert(m.end(), samples.begin(), samples.end());
    // The size goes in last because it is known only now. It counts the whole message, its own two
    // bytes included.
    idntool::putBE16(m.data(), (uint16_t)m.size());
    return m;
}

// One row of the layout table: the tags and one raw sample, then what must come out of them.
// Positions are in -1 to 1 and colours in 0 to 255; the expected values are not looked at when
// valid is false.
struct LayoutCase {
    const char* what;
    std::vector<uint16_t> tags;
    Bytes sample;
    bool valid;
    float x, y;
    uint8_t r, g, b;
};

// Each row sends one sample through the decoder as a wave chunk. A colour tag holds its wavelength
// in the low ten bits: 0x527E is 638, 0x5214 is 532, 0x51CC is 460 and 0x5244 is 580. Positions
// are signed fractions of full scale: 0x4000 of 16 bits is 16384 / 32768 = 0.5, and 0xE0 of 8 bits
// is -32 / 128 = -0.25. In the second row the byte 0x55 belongs to the Z field and has to be
// stepped over, while the void tag takes no byte.
TEST(BeamDecoder, LayoutsFromTheConfigurationInAnyOrderWithExtraFields) {
    const LayoutCase cases[] = {
        {"16-bit X and Y, red 638, green 532, blue 460",
         {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC},
         {0x40, 0x00, 0xC0, 0x00, 255, 128, 0},
         true, 0.5f, -0.5f, 255, 128, 0},
        {"8-bit Y before 8-bit X, a Z field and a void tag between",
         {0x4210, 0x4200, 0x4201, 0x0000, 0x51CC},
         {0x20, 0xE0, 0x55, 200},
         true, -0.25f, 0.25f, 0, 0, 200},
        {"intensity at half scales every colour",
         {0x4200, 0x4210, 0x527E, 0x5214, 0x5C10},
         {0, 0, 200, 100, 0x80},
         true, 0, 0, 100, 50, 0},
        {"yellow 580 nm lights red and green",
         {0x4200, 0x4210, 0x5244},
         {0, 0, 255},
         true, 0, 0, 255, 255, 0},
        {"a precision tag after a colour widens it",
         {0x4200, 0x4210, 0x527E, 0x4010},
         {0, 0, 0x80, 0x00},
         true, 0, 0, 128, 0, 0},
        {"no Y field", {0x4200, 0x527E}, {0, 0}, false, 0, 0, 0, 0, 0},
        {"unsupported category 6", {0x4200, 0x4210, 0x6101}, {0, 0, 0}, false, 0, 0, 0, 0, 0},
        {"void tag skipping past the end", {0x4200, 0x4210, 0x0003}, {0, 0}, false, 0, 0, 0, 0, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A decoder remembers the last configuration, so each row gets a fresh one and no layout
        // can leak into the next row.
        beamview::ChannelDecoder d;
        std::vector<beamview::TimedPoint> out;
        beamview::ChunkInfo info;
        std::string fault;
        Bytes m = configured(c.tags, 1, 0x01, c.sample);
        bool ok = d.message(m.data(), m.size(), &out, &info, &fault);
        EXPECT_EQ(ok, c.valid) << fault;
        // A layout that cannot be drawn must fail with a reason and add no points, so that a
        // caller never draws half-understood samples.
        if (!c.valid) {
            EXPECT_NE(fault.find("not drawable"), std::string::npos) << fault;
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0].p.x, c.x, 1e-3);
        EXPECT_NEAR(out[0].p.y, c.y, 1e-3);
        // Colours may be off by one for rounding: intensity 0x80 of 255 is 0.502, which takes 200
        // to 100.4.
        EXPECT_NEAR(out[0].p.r, c.r, 1);
        EXPECT_NEAR(out[0].p.g, c.g, 1);
        EXPECT_NEAR(out[0].p.b, c.b, 1);
    }
}

// A sample is 7 bytes here (two 16-bit positions, three colours), so 20 samples are 140 bytes.
// Cutting them at byte 100 falls inside the fifteenth sample, whose 2 leading bytes the decoder
// must hold until the sequel brings the other 5. The second half checks timing with wave chunks on
// a decoder of its own.
TEST(BeamDecoder, FramesAcrossFragmentsKeepSamplesWholeAndWavesSpreadOverTheirDuration) {
    std::vector<uint16_t> tags = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC};
    auto sample = [](int16_t x, int16_t y, uint8_t r) {
        return Bytes{(uint8_t)((uint16_t)x >> 8), (uint8_t)x, (uint8_t)((uint16_t)y >> 8), (uint8_t)y, r, 0, 0};
    };
    Bytes frame;
    for (int i = 0; i < 20; i++) {
        // Red is i + 1, so every sample has its own mark. A lost, doubled or shifted sample shows
        // up in the colour as well as in the position.
        Bytes s = sample((int16_t)(i * 1000), (int16_t)(-i * 1000), (uint8_t)(i + 1));
        frame.insert(frame.end(), s.begin(), s.end());
    }
    // First fragment of 100 sample bytes (14 samples and 2 bytes), sequel of 40.
    beamview::ChannelDecoder d;
    std::vector<beamview::TimedPoint> out;
    beamview::ChunkInfo info;
    std::string fault;
    Bytes first = configured(tags, 2, 0x03, Bytes(frame.begin(), frame.begin() + 100));
    // The sequel has no configuration, so it can be decoded only with what the decoder kept from
    // the first fragment.
    Bytes sequel = configured(tags, 2, 0xC0, Bytes(frame.begin() + 100, frame.end()), false, 1000);
    ASSERT_TRUE(d.message(first.data(), first.size(), &out, &info, &fault)) << fault;
    EXPECT_EQ(info.kind, beamview::ChunkInfo::FRAME);
    EXPECT_EQ(out.size(), 14u);
    ASSERT_TRUE(d.message(sequel.data(), sequel.size(), &out, &info, &fault)) << fault;
    EXPECT_EQ(info.kind, beamview::ChunkInfo::FRAGMENT);
    // The decoder appends to out: 14 points of the first fragment and 6 of the sequel, the first
    // of which was put together from both messages.
    ASSERT_EQ(out.size(), 20u);
    for (int i = 0; i < 20; i++) {
        EXPECT_NEAR(out[i].p.x, i * 1000 / 32768.0, 1e-4) << i;
        EXPECT_EQ(out[i].p.r, i + 1) << i;
        EXPECT_EQ(out[i].t, 0) << "a frame's samples share its time";
    }
    // Waves: samples spread over the chunk's duration, stream time unwrapped
    // across the 32-bit wrap of the timestamps.
    beamview::ChannelDecoder w;
    // Points are appended, so those of the frame have to go before the waves are counted.
    out.clear();
    Bytes a = configured(tags, 1, 0x01, Bytes(frame.begin(), frame.begin() + 70), true, 0xFFFFD8F0);
    // The first stamp, 0xFFFFD8F0, is 10000 below the 32-bit wrap, so a stamp of 0 is 10000 us
    // later and not far in the past. Each chunk has 70 / 7 = 10 samples over 10000 us, 1000 us
    // apart. Sample 10 opens the second chunk at 10000 and sample 19 lies at 10000 + 9 * 1000 =
    // 19000.
    Bytes b = configured(tags, 1, 0x01, Bytes(frame.begin(), frame.begin() + 70), false, 0x00000000);
    ASSERT_TRUE(w.message(a.data(), a.size(), &out, &info, &fault)) << fault;
    ASSERT_TRUE(w.message(b.data(), b.size(), &out, &info, &fault)) << fault;
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[1].t, 1000);
    EXPECT_EQ(out[10].t, 10000);
    EXPECT_EQ(out[19].t, 19000);
}

// ---- running the command -----------------------------------------------------------------

std::string readFile(const std::string& path) {
    // A file that does not exist yet reads as an empty string. portIn relies on this while a
    // command is still starting and has written no log.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using tooltest::spawn;

// Exit status, or -1 when the process has not ended within ms (it is then killed).
int finish(pid_t pid, unsigned ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    // Polling with WNOHANG every 10 ms lets the deadline be checked, where a plain waitpid would
    // hang the test along with a stuck command.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, so no zombie is left behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    // Death by a signal also gives -1, so a crash can't be taken for any exit status a test
    // expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The port that the log's line matching pattern (one group) names, waiting for it.
uint16_t portIn(const std::string& log, const std::string& pattern) {
    std::regex re(pattern);
    // The log is read afresh every 10 ms, 300 times, which is about 3 s. The result 0 means that
    // the line never came; no command reports that as its port, so callers test for it.
    for (int i = 0; i < 300; i++) {
        std::smatch m;
        std::string text = readFile(log);
        if (std::regex_search(text, m, re)) return (uint16_t)std::stoi(m[1]);
        usleep(10000);
    }
    return 0;
}

// A decoded picture: rows from top to bottom, three bytes a pixel, without padding between rows.
// at() does not check its arguments, so callers keep x and y inside width and height.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(unsigned x, unsigned y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

bool decodePng(const void* memory, size_t size, const std::string& path, Picture* out) {
    // Reads from memory when it is given, otherwise from path. libpng's simplified interface wants
    // the structure zeroed and its version set before either begin call.
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    bool ok = memory ? png_image_begin_read_from_memory(&png, memory, size)
                     : png_image_begin_read_from_file(&png, path.c_str());
    if (!ok) return false;
    // Asking for plain RGB makes libpng convert whatever the file holds to 8 bits a channel. This
    // has to come before PNG_IMAGE_SIZE, which works out the buffer from the format. The row
    // stride of 0 in the last call means rows without gaps, as at() expects.
    png.format = PNG_FORMAT_RGB;
    out->width = png.width, out->height = png.height;
    out->rgb.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

std::vector<std::string> pngsIn(const std::string& dir) {
    // Gives bare names, not paths, and an empty list when the directory is missing.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strstr(e->d_name, ".png")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no particular order. The pictures of a channel have numbers of fixed width, so
    // sorting by name also sorts by number, and files[size / 2] is the middle one.
    std::sort(names.begin(), names.end());
    return names;
}

// The pattern's colour at angle theta: tessara pattern gives the sample at
// phase p the position (cos p, sin p) and red, green and blue of
// 127 + 127 sin(p + 0, 2.1, 4.2).
void patternColour(double theta, double* rgb) {
    // Each channel runs from 0 to 254, shifted by 2.1 rad (about a third of a turn) against the
    // one before. At theta 0 this is red 127, green 127 + 127 sin 2.1 = 237 and blue 127 + 127 sin
    // 4.2 = 16.
    for (int i = 0; i < 3; i++) rgb[i] = 127 + 127 * sin(theta + 2.1 * i);
}

// Compares the mix of colours and leaves brightness out: a pixel at half the wanted light still
// scores 1. Black has no direction and scores 0, which also avoids dividing by zero.
double cosine(const double* a, const uint8_t* b) {
    double ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < 3; i++) ab += a[i] * b[i], aa += a[i] * a[i], bb += (double)b[i] * b[i];
    return aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
}

// What an independent rasterisation of the circle of radius r (pixels)
// about (cx, cy) gives against a picture region: lit pixels off the
// circle by more than tolerance, the share of the circle's pixels that
// are lit, and the share of lit pixels whose colour is the pattern's.
struct CircleCheck {
    unsigned offCircle = 0, lit = 0;
    double covered = 0, inColour = 0;
};

// Two passes in opposite directions. The first goes from every lit pixel to the circle and finds
// stray light, the second from the circle to the pixels and finds gaps; either alone would pass a
// wrong picture, such as an empty one or one lit all over. The centre is given in coordinates of
// the whole picture, not of the region.
CircleCheck checkCircle(const Picture& p, unsigned x0, unsigned y0, unsigned w, unsigned h, double cx, double cy,
                        double r, double tolerance, unsigned threshold) {
    CircleCheck c;
    unsigned good = 0;
    for (unsigned y = y0; y < y0 + h; y++)
        for (unsigned x = x0; x < x0 + w; x++) {
            const uint8_t* px = p.at(x, y);
            // A pixel is lit when its brightest channel reaches threshold. A threshold of 1 counts
            // the faintest light.
            if (std::max({px[0], px[1], px[2]}) < threshold) continue;
            c.lit++;
            // The distance is taken from the pixel's centre, hence the 0.5. Rows count downwards
            // while the pattern's angle turns upwards, so y is flipped; otherwise the colours
            // would be compared with those of the mirrored angle.
            double dx = x + 0.5 - cx, dy = cy - (y + 0.5);
            if (fabs(hypot(dx, dy) - r) > tolerance) {
                c.offCircle++;
                continue;
            }
            double want[3];
            patternColour(atan2(dy, dx), want);
            // A cosine of 0.93 allows about 21 degrees between the two colours, enough for a pixel
            // crossed by neighbouring colours.
            if (cosine(want, px) > 0.93) good++;
        }
    // The share is of all lit pixels, so light off the circle lowers it too. A picture with
    // nothing lit gives 0 and not a division by zero.
    c.inColour = c.lit ? (double)good / c.lit : 0;
    unsigned on = 0, total = 0;
    // Steps of 0.1 degree. For the 256-pixel pictures the radius is 78 pixels and the
    // circumference 491, so each pixel of the circle is tried about seven times and none is
    // skipped.
    for (int i = 0; i < 3600; i++) {
        double a = i * M_PI / 1800;
        unsigned x = (unsigned)floor(cx + r * cos(a)), y = (unsigned)floor(cy - r * sin(a));
        total++;
        bool lit = false;
        // A point counts as covered when any pixel of the 3 by 3 block around it is lit, which
        // forgives a rounding difference of one pixel between two rasterisers. The block is read
        // unchecked, so the circle must lie at least a pixel inside the picture.
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
                const uint8_t* px = p.at(x + dx, y + dy);
                lit |= std::max({px[0], px[1], px[2]}) >= threshold;
            }
        on += lit;
    }
    c.covered = (double)on / total;
    return c;
}

// Gives every test a new directory of its own for logs, pictures and shows, so that tests running
// side by side do not touch each other's files.
class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/tsr-view-XXXXXX";
        // mkdtemp replaces the X characters in the array itself, which is why the template is a
        // local array and not a literal.
        dir = mkdtemp(t);
    }
    void TearDown() override {
        // After a failure the directory stays, so that the logs and pictures can be looked at.
        if (!HasFailure()) system(("rm -rf " + dir).c_str());
    }
    std::string dir;
};

// The circle of tessara pattern: radius 20000 of 32767 about the centre.
const double kPatternRadius = 20000.0 / 32768.0;

// Three views are fed in turn: one by the pattern command, one with --blanked by a stream made
// here, and one without it by a similar stream with a loss and a late message. Each view listens
// on port 0, so the system picks a free port, which is then read from the log.
TEST_F(ViewTest, PatternPngLiesOnItsCircleInItsColoursAndBlankedMovesStayDarkUnlessAsked) {
    const unsigned size = 256;
    std::string png = dir + "/png", blankedPng = dir + "/blanked";
    pid_t view = spawn({"view", "127.0.0.1:0", "--png", png, "--every", "250", "--size", "256", "--for", "3"},
                       dir + "/view.log");
    pid_t view2 = spawn({"view", "127.0.0.1:0", "--png", blankedPng, "--every", "250", "--size", "256", "--blanked",
                         "--for", "3"},
                        dir + "/view2.log");
    uint16_t port = portIn(dir + "/view.log", "at 127\\.0\\.0\\.1:([0-9]+)");
    uint16_t port2 = portIn(dir + "/view2.log", "at 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_NE(port, 0) << readFile(dir + "/view.log");
    ASSERT_NE(port2, 0) << readFile(dir + "/view2.log");
    // The pattern plays for 1.2 s and the view runs for 3 s, so the view is there for the whole
    // stream.
    pid_t pattern = spawn({"pattern", "127.0.0.1:" + std::to_string(port), "--for", "1.2"}, dir + "/pattern.log");
    // Exit status: a port in use 3, usage errors 2.
    struct {
        std::vector<std::string> args;
        int status;
    } const exits[] = {{{"view", "127.0.0.1:" + std::to_string(port2), "--for", "1"}, 3},
                       {{"view"}, 2},
                       {{"view", "7256", "--size", "huge"}, 2},
                       {{"view", "7256", "--http", "127.0.0.1:99999"}, 2}};
    for (const auto& e : exits) {
        // The first case needs view2 still holding its port, so these commands run one after
        // another within its 3 s.
        pid_t p = spawn(e.args, dir + "/exit.log");
        EXPECT_EQ(finish(p, 5000), e.status) << e.args.back() << ": " << readFile(dir + "/exit.log");
    }
    // A controller finds the device and its laser service.
    pid_t scan = spawn({"scan", "127.0.0.1:" + std::to_string(port2)}, dir + "/scan.log");
    EXPECT_EQ(finish(scan, 5000), 0) << readFile(dir + "/scan.log");
    EXPECT_NE(readFile(dir + "/scan.log").find("host name  tessara-view\nstatus     0x01 (online)\nservices   1\n"),
              std::string::npos)
        << readFile(dir + "/scan.log");
    EXPECT_NE(readFile(dir + "/scan.log").find("  1    0x80 laser     tessara-view\n"), std::string::npos)
        << readFile(dir + "/scan.log");

    // The second view gets the pattern's circle with a blanked jump to the
    // top right corner and back in every message.
    idntool::Udp udp;
    uint16_t seq = 0;
    uint32_t ts = 0;
    double phase = 0;
    for (int n = 0; n < 120; n++, ts += 10000) {
        std::vector<LaserPoint> pts;
        // A message advances the phase by 300 * 2 pi / 600, half a turn. The whole circle thus
        // takes two messages, 20 ms, and shows only if the view keeps earlier light on the
        // picture.
        for (int i = 0; i < 300; i++, phase += 2 * M_PI / 600) {
            LaserPoint p{(int16_t)(20000 * cos(phase)), (int16_t)(20000 * sin(phase)), 0, 0, 0};
            double c[3];
            patternColour(phase, c);
            p.r = (uint8_t)c[0], p.g = (uint8_t)c[1], p.b = (uint8_t)c[2];
            // Three points are sent at each stop so that the beam is dark before it leaves, rests
            // in the corner and is dark until it is back. The lit point p follows them, so the
            // circle goes on without a gap.
            if (i == 150) {
                for (int k = 0; k < 3; k++) pts.push_back(LaserPoint{p.x, p.y, 0, 0, 0});
                for (int k = 0; k < 3; k++) pts.push_back(LaserPoint{30000, 30000, 0, 0, 0});
                for (int k = 0; k < 3; k++) pts.push_back(LaserPoint{p.x, p.y, 0, 0, 0});
            }
            pts.push_back(p);
        }
        Bytes packet = idntool::helloHeader(0x40, 0, seq++);
        Bytes m = idntool::laserMessage(0, ts, n % 50 == 0, 1, pts, 10000);
        packet.insert(packet.end(), m.begin(), m.end());
        udp.sendTo(0x7F000001, port2, packet);
        // The pause matches both the 10000 us duration and the step of the timestamps, so the
        // stream arrives at about the pace it claims.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pictures are looked at only after the commands have ended, when no file can still be in
    // the middle of being written.
    EXPECT_EQ(finish(pattern, 10000), 0) << readFile(dir + "/pattern.log");
    EXPECT_EQ(finish(view, 10000), 0) << readFile(dir + "/view.log");
    EXPECT_EQ(finish(view2, 10000), 0) << readFile(dir + "/view2.log");

    std::vector<std::string> files = pngsIn(png);
    ASSERT_GE(files.size(), 3u) << readFile(dir + "/view.log");
    EXPECT_TRUE(std::regex_match(files[0], std::regex("ch0-[0-9]{9}\\.png"))) << files[0];
    // 20000 / 32768 of half the picture: 0.6104 * 128 = 78.1 pixels.
    double r = kPatternRadius * size / 2;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Picture p;
        ASSERT_TRUE(decodePng(nullptr, 0, png + "/" + f, &p));
        ASSERT_EQ(p.width, size);
        CircleCheck c = checkCircle(p, 0, 0, size, size, size / 2.0, size / 2.0, r, 1.0, 1);
        EXPECT_EQ(c.offCircle, 0u) << "lit pixels off the circle, of " << c.lit;
        EXPECT_GT(c.covered, 0.98) << "the whole circle is drawn within the persistence";
        EXPECT_GT(c.inColour, 0.95) << "in the pattern's colours";
    }

    // Blanked moves: dark unless asked; asked, a faint dotted line to the corner.
    files = pngsIn(blankedPng);
    ASSERT_GE(files.size(), 3u) << readFile(dir + "/view2.log");
    Picture p;
    // The middle picture is the one furthest from the start and the end of the stream.
    ASSERT_TRUE(decodePng(nullptr, 0, blankedPng + "/" + files[files.size() / 2], &p));
    CircleCheck c = checkCircle(p, 0, 0, size, size, size / 2.0, size / 2.0, r, 1.0, 1);
    EXPECT_GT(c.offCircle, 20u) << "the blanked moves are drawn when asked";
    unsigned grey = 0, corner = 0;
    for (unsigned y = 0; y < size; y++)
        for (unsigned x = 0; x < size; x++) {
            const uint8_t* px = p.at(x, y);
            double dx = x + 0.5 - size / 2.0, dy = size / 2.0 - (y + 0.5);
            // The margin of 1.5 pixels is wider than the 1.0 of checkCircle, so the coloured rim
            // of the circle is not mistaken for a blanked move.
            if (fabs(hypot(dx, dy) - r) > 1.5 && (px[0] | px[1] | px[2])) {
                EXPECT_TRUE(px[0] == px[1] && px[1] == px[2] && px[0] < 100) << "faint grey at " << x << "," << y;
                grey++;
                // The corner the moves go to: (30000, 30000).
                if (hypot(x + 0.5 - (30000 / 32768.0 + 1) * size / 2, y + 0.5 - (1 - 30000 / 32768.0) * size / 2) < 3)
                    corner++;
            }
        }
    EXPECT_GT(grey, 20u);
    // 30000 / 32768 is 0.9155, which puts the corner at x = 1.9155 * 128 = 245.2 and y = 0.0845 *
    // 128 = 10.8. Lit pixels within 3 of that point were counted.
    EXPECT_GT(corner, 0u) << "the moves reach the corner";
    // The same stream without --blanked: nothing lit off the circle.
    pid_t again = spawn({"view", "127.0.0.1:0", "--png", dir + "/dark", "--every", "200", "--size", "256", "--for",
                         "2"},
                        dir + "/view3.log");
    uint16_t port3 = portIn(dir + "/view3.log", "at 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_NE(port3, 0);
    // seq, ts and phase go on from the stream before. The new view must take its first message as
    // the start, whatever its number and stamp are, and not count what came before as lost.
    for (int n = 0; n < 60; n++, ts += 10000) {
        std::vector<LaserPoint> pts;
        for (int i = 0; i < 300; i++, phase += 2 * M_PI / 600) {
            double c3[3];
            patternColour(phase, c3);
            pts.push_back(LaserPoint{(int16_t)(20000 * cos(phase)), (int16_t)(20000 * sin(phase)), (uint8_t)c3[0],
                                     (uint8_t)c3[1], (uint8_t)c3[2]});
            if (i == 150)
                for (int k = 0; k < 3; k++) pts.push_back(LaserPoint{30000, 30000, 0, 0, 0});
        }
        // One sequence number left out (lost), and an empty message stamped
        // 300 ms before its turn (late).
        if (n == 30) seq++;
        // The late message takes a sequence number of its own, so it is not counted as a loss as
        // well. It holds no points and leaves the point count alone.
        if (n == 40) {
            Bytes late = idntool::helloHeader(0x40, 0, seq++);
            Bytes m = idntool::laserMessage(0, ts - 300000, false, 1, {}, 0);
            late.insert(late.end(), m.begin(), m.end());
            udp.sendTo(0x7F000001, port3, late);
        }
        Bytes packet = idntool::helloHeader(0x40, 0, seq++);
        Bytes m = idntool::laserMessage(0, ts, n == 0, 1, pts, 10000);
        packet.insert(packet.end(), m.begin(), m.end());
        udp.sendTo(0x7F000001, port3, packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(finish(again, 10000), 0) << readFile(dir + "/view3.log");
    // 60 messages of 300 + 3 points are 18180, and the empty late one makes 61 messages. The
    // number left out was never sent, so it shows up in the loss count below and not here.
    EXPECT_NE(readFile(dir + "/view3.log").find("channel 0, service 1: 61 messages, 18180 points"), std::string::npos)
        << readFile(dir + "/view3.log");
    EXPECT_NE(readFile(dir + "/view3.log").find(", 1 late, 1 lost\n"), std::string::npos) << readFile(dir + "/view3.log");
    files = pngsIn(dir + "/dark");
    ASSERT_GE(files.size(), 2u);
    for (const std::string& f : files) {
        ASSERT_TRUE(decodePng(nullptr, 0, dir + "/dark/" + f, &p));
        c = checkCircle(p, 0, 0, size, size, size / 2.0, size / 2.0, r, 1.0, 1);
        EXPECT_EQ(c.offCircle, 0u) << f;
        EXPECT_GT(c.covered, 0.98) << f;
    }
}

// ---- the page in a real browser ----------------------------------------------------------

// Headless Chromium driven over the DevTools protocol on a pipe (file
// descriptors 3 and 4, messages ending in a zero byte).
class Browser {
public:
    // Starts Chromium on url with a profile directory of its own, then finds the page and attaches
    // to it. On failure it returns false with the reason in why; the destructor still ends a child
    // that was already started.
    bool start(const std::string& url, const std::string& profile, std::string* why) {
        int toChrome[2], fromChrome[2];
        if (pipe(toChrome) || pipe(fromChrome)) return *why = "pipe", false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChrome[0], 3);
            dup2(fromChrome[1], 4);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            // Closes the inherited descriptors, among them this process's ends of the pipes. If
            // Chromium kept a copy of the writing end, closing out_ would never reach it as the
            // end of its input.
            for (int fd = 5; fd < 256; fd++) close(fd);
            std::vector<std::string> args = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic",
                                             "--no-first-run", "--disable-background-networking",
                                             "--disable-component-update", "--disable-sync",
                                             "--user-data-dir=" + profile, "--remote-debugging-pipe",
                                             "--window-size=1100,800", "--hide-scrollbars"};
            // Chromium refuses to start with its sandbox when run as root.
            if (geteuid() == 0) args.push_back("--no-sandbox");
            args.push_back(url);
            std::vector<char*> argv;
            // argv points into the strings of args, so args must be complete before this loop;
            // growing it later could move the strings.
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and buffered output
            // that the child inherited from the test process.
            _exit(127);
        }
        // The parent gives up the child's ends. With its own copy of the writing end gone, a read
        // from in_ reports the end of the stream when Chromium dies, and call returns at once.
        close(toChrome[0]), close(fromChrome[1]);
        out_ = toChrome[1], in_ = fromChrome[0];
        // These two calls go to the browser itself, so their session is empty. With flatten set,
        // later commands reach the page on the same pipe by carrying the session's id.
        std::string targets = call("Target.getTargets", "{}", "", 10000);
        std::smatch m;
        if (!std::regex_search(targets, m, std::regex("\"targetId\":\"([0-9A-F]+)\",\"type\":\"page\"")))
            return *why = "no page target: " + targets.substr(0, 300), false;
        std::string attached =
            call("Target.attachToTarget", "{\"targetId\":\"" + m[1].str() + "\",\"flatten\":true}", "", 5000);
        if (!std::regex_search(attached, m, std::regex("\"sessionId\":\"([0-9A-F]+)\"")))
            return *why = "not attached: " + attached.substr(0, 300), false;
        session_ = m[1];
        return true;
    }
    // The order matters: ask Chromium to close while the pipe is still whole, then close its
    // input, then wait 5 s and kill it if it is still there. The reading end goes last, so
    // Chromium can write until it has ended.
    ~Browser() {
        if (pid_ <= 0) return;
        call("Browser.close", "{}", "", 3000);
        if (out_ >= 0) close(out_);
        if (finishChild(5000) < 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
        if (in_ >= 0) close(in_);
    }
    // The value of a JavaScript expression that gives a string.
    std::string evaluate(const std::string& expression) {
        // Double quotes are the one thing escaped for the JSON string, so expressions must be
        // written without backslashes and line breaks.
        std::string quoted;
        for (char c : expression) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        std::string r = call("Runtime.evaluate", "{\"expression\":\"" + quoted + "\",\"returnByValue\":true}", session_, 5000);
        std::smatch m;
        // Matches a value that is a string, with any escapes in it left as they are. Numbers don't
        // match, which is why the callers join theirs into text. An empty result can mean no
        // answer, an error or an empty string.
        if (std::regex_search(r, m, std::regex("\"value\":\"((?:[^\"\\\\]|\\\\.)*)\""))) return m[1];
        return "";
    }
    std::string screenshotBase64() {
        std::string r = call("Page.captureScreenshot", "{\"format\":\"png\"}", session_, 10000);
        size_t at = r.find("\"data\":\"");
        if (at == std::string::npos) return "";
        // Skips the 8 characters of the key and its opening quote. Base64 has no quote character,
        // so the next one ends the data.
        at += 8;
        return r.substr(at, r.find('"', at) - at);
    }

private:
    int finishChild(unsigned ms) {
        for (unsigned i = 0; i < ms / 10; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return 0;
            usleep(10000);
        }
        return -1;
    }
    // Sends a command and waits up to ms for its answer (events are skipped).
    std::string call(const std::string& method, const std::string& params, const std::string& session, unsigned ms) {
        // Every command gets a new number, and its answer is known by that number alone. A failed
        // write, a closed pipe and a timeout all give an empty string, in which the callers'
        // searches then find nothing.
        int id = ++id_;
        std::string m = "{\"id\":" + std::to_string(id) + (session.empty() ? "" : ",\"sessionId\":\"" + session + "\"") +
                        ",\"method\":\"" + method + "\",\"params\":" + params + "}";
        m.push_back('\0');
        if (write(out_, m.data(), m.size()) != (ssize_t)m.size()) return "";
        // The comma belongs to the prefix: without it, number 1 would also match an answer to
        // number 12.
        std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t end;
            // All whole messages in the buffer are taken before reading more. Those that are not
            // the answer are dropped, including late answers to earlier commands that timed out.
            while ((end = buffer_.find('\0')) != std::string::npos) {
                std::string message = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (message.compare(0, prefix.size(), prefix) == 0) return message;
            }
            pollfd p{in_, POLLIN, 0};
            // Waiting in slices of 100 ms brings the loop back to its deadline even when Chromium
            // says nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            char b[65536];
            ssize_t n = read(in_, b, sizeof b);
            if (n <= 0) return "";
            // A message can arrive in many pieces, a screenshot above all. The unfinished rest
            // stays in buffer_, also across calls, until its zero byte arrives.
            buffer_.append(b, (size_t)n);
        }
        return "";
    }
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int id_ = 0;
    std::string session_, buffer_;
};

// Collects 6 bits a character and hands out a byte whenever 8 are there. For "TWFu", T is 19 and W
// is 22: v = 19 * 64 + 22 = 1238 with 12 bits, which gives 1238 >> 4 = 77, the letter M, and keeps
// 4 bits for the next byte. Old bits run off the top of v and do no harm, since the cast keeps
// just the low 8.
std::string unbase64(const std::string& s) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = strchr(k, c);
        // Padding and anything else outside the alphabet is skipped. The test for a zero character
        // is needed because strchr would find it at the end of the alphabet.
        if (!c || !at) continue;
        v = v << 6 | (unsigned)(at - k);
        bits += 6;
        if (bits >= 8) out.push_back((char)(v >> (bits - 8))), bits -= 8;
    }
    return out;
}

// The view serves its page while the pattern command feeds it, and Chromium is asked for the
// readout and for screenshots. The steps share the pattern's 8 s and the view's 12 s, so the
// waiting loop ends as soon as the rates agree.
TEST_F(ViewTest, PageInHeadlessChromiumShowsTheCircleInItsColoursAndThePatternsRates) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    pid_t view = spawn({"view", "127.0.0.1:0", "--http", "127.0.0.1:0", "--for", "12"}, dir + "/view.log");
    uint16_t port = portIn(dir + "/view.log", "at 127\\.0\\.0\\.1:([0-9]+)");
    uint16_t http = portIn(dir + "/view.log", "page at http://127\\.0\\.0\\.1:([0-9]+)/");
    ASSERT_TRUE(port && http) << readFile(dir + "/view.log");
    pid_t pattern = spawn({"pattern", "127.0.0.1:" + std::to_string(port), "--for", "8"}, dir + "/pattern.log");
    {
        // Lives in a block of its own, so Chromium is closed before the test waits for the two
        // commands.
        Browser browser;
        std::string why;
        ASSERT_TRUE(browser.start("http://127.0.0.1:" + std::to_string(http) + "/", dir + "/profile", &why)) << why;
        // The readout after two whole seconds of the page's own counting.
        std::string readout;
        double pps = 0, fps = 0, pageFps = 0;
        int steady = 0;
        for (int i = 0; i < 40 && steady < 2; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // Missing elements read as 0, so that the text has three numbers even before the page
            // has a channel; the conditions below then reject it and the loop tries again.
            readout = browser.evaluate(
                "['pps-0','fps-0','pagefps-0'].map(i => { const e = document.getElementById(i); "
                "return e ? e.textContent : '0'; }).join(' ')");
            // Two readings in a row that agree: the page's and the stream's
            // rates are measured over windows of their own, which a loaded
            // machine can shift against each other for a moment.
            if (sscanf(readout.c_str(), "%lf %lf %lf", &pps, &fps, &pageFps) == 3 && pageFps > 0 && fps > 0 &&
                fabs(pps - 30000) < 1500 && fabs(pageFps - fps) <= fps * 0.05)
                steady++;
            else
                steady = 0;
        }
        // 100 messages a second of 300 points are 30000, with 5 percent allowed. The values are
        // those of the last reading, so if the rates never settle, these lines say which one was
        // off.
        EXPECT_NEAR(pps, 30000, 1500) << readout;
        EXPECT_NEAR(fps, 100, 5) << "one 10 ms message of 300 points per frame: " << readout;
        EXPECT_NEAR(pageFps, fps, fps * 0.05) << "the page keeps up: " << readout;

        // The canvas is found by asking the page. Its rectangle is used directly as pixels of the
        // screenshot, which takes a page pixel to be a screen pixel.
        std::string rect = browser.evaluate(
            "(() => { const r = document.querySelector('canvas').getBoundingClientRect(); "
            "return [r.left, r.top, r.width, r.height].join(' '); })()");
        double left, top, width, height;
        ASSERT_EQ(sscanf(rect.c_str(), "%lf %lf %lf %lf", &left, &top, &width, &height), 4) << rect;
        std::string shot = unbase64(browser.screenshotBase64());
        Picture p;
        ASSERT_TRUE(decodePng(shot.data(), shot.size(), "", &p)) << "screenshot of " << shot.size() << " bytes";
        ASSERT_GE(p.width, (unsigned)(left + width));
        // Antialiased lines 1.5 pixels wide: lit within 2 pixels of the circle.
        CircleCheck c = checkCircle(p, (unsigned)left, (unsigned)top, (unsigned)width, (unsigned)height,
                                    left + width / 2, top + height / 2, kPatternRadius * width / 2, 2.0, 40);
        EXPECT_EQ(c.offCircle, 0u) << "of " << c.lit << " lit pixels";
        EXPECT_GT(c.covered, 0.97);
        EXPECT_GT(c.inColour, 0.9);

        // The toggle: blanked moves of a second channel (a jump to the top
        // right corner in every message) dark until it is set, then faint
        // dotted grey lines.
        std::atomic<bool> sending{true};
        // The sender uses sending and port by reference and must be joined before they go away.
        // For the same reason nothing up to the join may leave the test early, as a failed ASSERT
        // would: destroying a running thread ends the whole process.
        std::thread sender([&] {
            idntool::Udp udp;
            double phase = 0;
            for (uint16_t n = 0; sending.load(); n++) {
                std::vector<LaserPoint> pts;
                for (int i = 0; i < 300; i++, phase += 2 * M_PI / 600) {
                    if (i == 150)
                        for (int k = 0; k < 3; k++) pts.push_back(LaserPoint{30000, 30000, 0, 0, 0});
                    // The circle is plain red, so any light of the beam that strays off it is told
                    // apart from the grey of a blanked move.
                    pts.push_back(LaserPoint{(int16_t)(20000 * cos(phase)), (int16_t)(20000 * sin(phase)), 255, 0, 0});
                }
                Bytes packet = idntool::helloHeader(0x40, 1, n);
                Bytes m = idntool::laserMessage(1, n * 10000u, n % 50 == 0, 1, pts, 10000);
                packet.insert(packet.end(), m.begin(), m.end());
                udp.sendTo(0x7F000001, port, packet);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // Counts the grey pixels off the circle of channel 1 and puts the coloured ones in red. It
        // gives -1, leaving red as it was, when the canvas isn't there yet or the screenshot
        // doesn't hold it whole.
        auto greyOffCircle = [&](unsigned* red) {
            std::string r = browser.evaluate(
                "(() => { const e = document.querySelector('#channel-1 canvas'); if (!e) return ''; "
                "const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(' '); })()");
            double l, t, w, h;
            if (sscanf(r.c_str(), "%lf %lf %lf %lf", &l, &t, &w, &h) != 4) return -1;
            std::string png = unbase64(browser.screenshotBase64());
            Picture q;
            if (!decodePng(png.data(), png.size(), "", &q) || q.width < l + w || q.height < t + h) return -1;
            int grey = 0;
            *red = 0;
            for (unsigned y = (unsigned)t; y < t + h; y++)
                for (unsigned x = (unsigned)l; x < l + w; x++) {
                    const uint8_t* px = q.at(x, y);
                    double dx = x + 0.5 - (l + w / 2), dy = (t + h / 2) - (y + 0.5);
                    // Leaves out a band of 2.5 pixels on both sides of the circle, for its
                    // smoothed edges, and whatever is darker than 24.
                    if (fabs(hypot(dx, dy) - kPatternRadius * w / 2) <= 2.5 || std::max({px[0], px[1], px[2]}) < 24) continue;
                    // Grey means neighbouring channels less than 8 apart; everything else off the
                    // circle counts as light of the beam.
                    if (abs(px[0] - px[1]) < 8 && abs(px[1] - px[2]) < 8) grey++;
                    else (*red)++;
                }
            return grey;
        };
        unsigned red = 0;
        int grey = -1;
        // The canvas of channel 1 appears some time after its first message, so -1 is tried again,
        // up to 20 times.
        for (int i = 0; i < 20 && grey < 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            grey = greyOffCircle(&red);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few events drawn
        grey = greyOffCircle(&red);
        // A count of exactly 0 is asked for, so a canvas that never appeared, with its -1, does
        // not pass as dark.
        EXPECT_EQ(grey, 0) << "blanked moves are dark unless asked";
        EXPECT_EQ(red, 0u);
        browser.evaluate("(() => { document.getElementById('blanked').click(); return ''; })()");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        grey = greyOffCircle(&red);
        EXPECT_GT(grey, 20) << "the toggle shows them";
        EXPECT_EQ(red, 0u) << "and no light";
        sending = false;
        sender.join();
    }
    EXPECT_EQ(finish(pattern, 15000), 0);
    // The view would run for 12 s; the interrupt ends it early and must still give a regular exit
    // with status 0.
    kill(view, SIGINT);
    EXPECT_EQ(finish(view, 5000), 0) << readFile(dir + "/view.log");
}

// ---- render of a recording against view of the show played ------------------------------

// An IDN stream file of one anchor whose one laser track (serviceID 1)
// holds messages.
bool writeLaserShow(const std::string& path, const std::string& name, const std::vector<Bytes>& messages) {
    // The track's service ID 1 is the one the play document below asks for in its jack's setup,
    // and 0x80 is the laser type that scan lists.
    showfile::Anchor anchor;
    anchor.name = name;
    anchor.tracks = {{1, 0x80, "laser"}};
    anchor.messages = messages;
    return showfile::writeFile(path, showfile::build(name, {anchor}));
}

// play --preview: the show goes to a virtual projector inside the command,
// whose page is served while it plays; every message and point arrives and
// the command ends with the show.
TEST_F(ViewTest, PlayPreviewShowsTheShowOnItsOwnProjector) {
    // The show has 100 messages of 10 ms, which is 1.0 s, and 100 * 300 = 30000 points. The
    // command gets no time limit, so it must end by itself when the show does.
    std::vector<Bytes> messages;
    for (int n = 0; n < 100; n++) {
        std::vector<LaserPoint> pts(300);
        for (int i = 0; i < 300; i++) {
            double a = 2 * M_PI * i / 300;
            pts[i] = LaserPoint{(int16_t)(16000 * cos(a)), (int16_t)(16000 * sin(a)), 255, 64, 0};
        }
        messages.push_back(idntool::laserMessage(0, 1000000 + n * 10000u, n == 0, 1, pts, 10000, n == 99));
    }
    std::string show = dir + "/circle.idn";
    ASSERT_TRUE(writeLaserShow(show, "circle", messages));

    pid_t play = spawn({"play", show, "--preview", "--http", "127.0.0.1:0"}, dir + "/play.log");
    // The port comes from the log while the command is playing. The request has to follow at once,
    // since the page is there for about as long as the show.
    uint16_t http = portIn(dir + "/play.log", "preview: page at http://127\\.0\\.0\\.1:([0-9]+)/");
    ASSERT_NE(http, 0) << readFile(dir + "/play.log");
    httplib::Client client("127.0.0.1", http);
    auto page = client.Get("/");
    ASSERT_TRUE(page) << "the page is served while the show plays";
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    ASSERT_EQ(finish(play, 15000), 0) << readFile(dir + "/play.log");
    std::string log = readFile(dir + "/play.log");
    EXPECT_NE(log.find("view: channel 0, service 1: 100 messages, 30000 points"), std::string::npos) << log;
    EXPECT_NE(log.find("played 1.0 s of 1.0 s"), std::string::npos) << log;

    // --http without --preview, and --preview with --to, are usage errors.
    EXPECT_EQ(finish(spawn({"play", show, "--http", "127.0.0.1:0", "--to", "127.0.0.1:9"}, dir + "/bad.log"), 5000), 2);
    EXPECT_EQ(finish(spawn({"play", show, "--preview", "--to", "127.0.0.1:9"}, dir + "/bad.log"), 5000), 2);
}

// One square goes three ways: rendered from a file of waves, rendered from a file of frames, and
// played over the network into a view. The view's picture is the reference for all the rendered
// ones, so both paths have to draw alike.
TEST_F(ViewTest, RenderedContactSheetMatchesViewOfTheSameShowPlayed) {
    // A show of 3 s: a square with one colour per side and a blanked jump
    // to its centre, 10 ms messages of 400 points.
    std::vector<Bytes> messages;
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    for (int n = 0; n < 300; n++) {
        std::vector<LaserPoint> pts;
        for (int side = 0; side < 4; side++)
            for (int i = 0; i < 100; i++) {
                // f runs from -1 to 0.98 and stops short of 1, because the corner is the first
                // point of the next side. The sides go round clockwise from the top left: top,
                // right, bottom, left.
                double f = i / 100.0 * 2 - 1;
                int16_t a = (int16_t)(16000 * f), s = 16000;
                LaserPoint p = side == 0 ? LaserPoint{a, s, 0, 0, 0}
                               : side == 1 ? LaserPoint{s, (int16_t)-a, 0, 0, 0}
                               : side == 2 ? LaserPoint{(int16_t)-a, (int16_t)-s, 0, 0, 0}
                                           : LaserPoint{(int16_t)-s, a, 0, 0, 0};
                p.r = colours[side][0], p.g = colours[side][1], p.b = colours[side][2];
                // The last 9 points of the left side, i from 91 to 99, are dark and sit in the
                // centre. The lit part ends at f = 0.8, so a piece of that side below the top left
                // corner stays dark unless the jump is wrongly drawn.
                if (side == 3 && i > 90) p.r = p.g = p.b = 0, p.x = p.y = 0;
                pts.push_back(p);
            }
        messages.push_back(idntool::laserMessage(0, 5000000 + n * 10000u, n % 100 == 0, 1, pts, 10000, n == 299));
    }
    std::string show = dir + "/square.idn";
    ASSERT_TRUE(writeLaserShow(show, "square", messages));
    // The same square as frames of discrete graphics, a frame every 33 ms.
    for (size_t n = 0; n < messages.size(); n++) {
        Bytes& m = messages[n];
        // The messages are changed in place at fixed offsets, which is possible because the show
        // of waves has already been written. The timestamp is at offset 4.
        idntool::putBE32(m.data() + 4, 5000000 + (uint32_t)n * 33333);
        m[3] = 0x02;                  // chunk type: whole frame
        // The service mode exists only in messages that have a configuration, which bit 0x40 of
        // byte 2 tells. In the others, byte 11 is not a mode and must stay as it is.
        if (m[2] & 0x40) m[11] = 2;   // service mode: discrete graphics
    }
    // 90 frames of 33.3 ms last 3 s, as long as the show of waves.
    messages.resize(90);
    std::string frames = dir + "/frames.idn";
    ASSERT_TRUE(writeLaserShow(frames, "frames", messages));

    std::string sheet = dir + "/sheet.png";
    pid_t render = spawn({"render", show, "--sheet", "3x2", "--size", "128", "-o", sheet}, dir + "/render.log");
    ASSERT_EQ(finish(render, 10000), 0) << readFile(dir + "/render.log");
    Picture sheetPicture;
    ASSERT_TRUE(decodePng(nullptr, 0, sheet, &sheetPicture));
    ASSERT_EQ(sheetPicture.width, 3u * 128);
    // Each cell is the 128-pixel picture with a caption strip of 20 rows below it.
    ASSERT_EQ(sheetPicture.height, 2u * (128 + 20));

    // Faults: a file that is no show names the file and the reader's reason; usage errors exit 2.
    std::ofstream(dir + "/not.idn") << "not a show file at all, but long enough to hold the signature block of a show "
                                       "file that is not there";
    pid_t bad = spawn({"render", dir + "/not.idn", "-o", dir + "/bad.png"}, dir + "/bad.log");
    EXPECT_EQ(finish(bad, 10000), 1);
    EXPECT_NE(readFile(dir + "/bad.log").find(dir + "/not.idn: File signature mismatch"), std::string::npos)
        << readFile(dir + "/bad.log");
    pid_t usage = spawn({"render", show, "--sheet", "3by2", "-o", dir + "/bad.png"}, dir + "/bad.log");
    EXPECT_EQ(finish(usage, 10000), 2);

    // The view has to start first, because its port goes into the play document. Its 4.5 s outlast
    // the 3.8 s of the player, which in turn leave room around the 3 s show.
    pid_t view = spawn({"view", "127.0.0.1:0", "--png", dir + "/png", "--every", "300", "--size", "128", "--for", "4.5"},
                       dir + "/view.log");
    uint16_t port = portIn(dir + "/view.log", "at 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_NE(port, 0) << readFile(dir + "/view.log");
    std::string doc = dir + "/play.xml";
    // The stream is a temporary that closes at the end of the statement, so the document is whole
    // on disk before the player is started.
    std::ofstream(doc) << "<tsrSetup><sourceDriver driverID='FileReader' name='player'><feed name='show' style='IDN' "
                          "setup='path: "
                       << show
                       << "'><trunk name='t' setup='anchorNum: 1'><jack name='laser' setup='serviceID: 1' "
                          "patch='device'/></trunk></feed></sourceDriver><sinkDriver driverID='IDNClient' name='out'>"
                          "<module name='dac' setup='remoteAddress: 127.0.0.1:"
                       << port << "'><service name='device' style='lapro' setup='serviceID: 1'/></module></sinkDriver>"
                                  "</tsrSetup>";
    pid_t play = spawn({"run", doc, "--play", "--for", "3.8"}, dir + "/play.log");
    EXPECT_EQ(finish(play, 15000), 0) << readFile(dir + "/play.log");
    EXPECT_EQ(finish(view, 15000), 0) << readFile(dir + "/view.log");
    std::vector<std::string> files = pngsIn(dir + "/png");
    ASSERT_GE(files.size(), 4u) << readFile(dir + "/view.log");

    // Every picture of the sheet against a picture view wrote while the
    // show played: the same lit pixels in the same colours; and the same
    // square as frames, rendered at two times.
    Picture v;
    // A single picture is enough as reference because the square doesn't move: every time in the
    // show has to look the same.
    ASSERT_TRUE(decodePng(nullptr, 0, dir + "/png/" + files[files.size() / 2], &v));
    std::string framesPng = dir + "/frames.png";
    render = spawn({"render", frames, "--at", "1", "--at", "2.5", "--size", "128", "-o", framesPng}, dir + "/render.log");
    ASSERT_EQ(finish(render, 10000), 0) << readFile(dir + "/render.log");
    Picture f;
    ASSERT_TRUE(decodePng(nullptr, 0, framesPng, &f));
    ASSERT_EQ(f.width, 2u * 128);
    // Pictures 0 to 5 are the cells of the sheet, three in a row; picture 4 starts at x = 128, y =
    // 148. Pictures 6 and 7 are the two times of the frames, side by side in one row.
    for (unsigned cell = 0; cell < 8; cell++) {
        SCOPED_TRACE("picture " + std::to_string(cell));
        const Picture& s = cell < 6 ? sheetPicture : f;
        unsigned x0 = cell % 3 * 128, y0 = cell / 3 * (128 + 20);
        if (cell >= 6) x0 = (cell - 6) * 128, y0 = 0;
        unsigned both = 0, either = 0, sameColour = 0;
        for (unsigned y = 0; y < 128; y++)
            for (unsigned x = 0; x < 128; x++) {
                const uint8_t* a = s.at(x0 + x, y0 + y);
                const uint8_t* b = v.at(x, y);
                bool la = a[0] | a[1] | a[2], lb = b[0] | b[1] | b[2];
                // both and either count pixels lit in both pictures and in at least one. Their
                // ratio falls when one picture has light the other lacks, whichever of the two it
                // is.
                either += la || lb;
                if (!(la && lb)) continue;
                both++;
                bool same = true;
                // Colours agree when the same channels are lit; how bright they are is not
                // compared.
                for (int k = 0; k < 3; k++) same &= (a[k] > 0) == (b[k] > 0);
                sameColour += same;
            }
        // A side is 2 * 16000 / 32768 * 64 = 62.5 pixels, so four make 250. Without this check two
        // black pictures would agree, and the ratio below would divide by zero.
        ASSERT_GT(either, 200u) << "the square's 250 pixels";
        EXPECT_GT((double)both / either, 0.95) << both << " of " << either;
        EXPECT_EQ(sameColour, both);
        // The caption under the picture: its time, in light grey.
        unsigned caption = 0;
        // The caption is recognised by its red value of 200 in the 20 rows under the picture. More
        // than 50 such pixels mean that text was drawn; what it says is not checked.
        for (unsigned y = 128; y < 148; y++)
            for (unsigned x = 0; x < 128; x++) caption += s.at(x0 + x, y0 + y)[0] == 200;
        EXPECT_GT(caption, 50u);
    }
}

}  // namespace

#endif  // TSR_HAVE_VIEW
