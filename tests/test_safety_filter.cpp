// The "safety" filter: its settings and their fault texts, and every output
// sample against a reference written here from the filter's rules (plain
// point-in-polygon and dwell arithmetic on decoded samples, in double
// precision), over random frames in the layouts of the other filter tests;
// the alert counts.
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fltRaylume/SafetyFilter.h"
#include "fltRaylume/SafetyParams.h"
#include "support/FilterGraphTest.h"
#include "support/LaserMessages.h"
#include "support/RecordingWriter.h"
#include "support/TestDrivers.h"
#include "support/TestSupport.h"

using laser::Bytes;
using laser::Tags;

namespace {

// ---- the reference ---------------------------------------------------------------------

typedef std::vector<std::pair<double, double>> Polygon;

// One set of settings in plain doubles. The same object feeds the reference directly and the
// filter through members() or update(), so both sides work from the same numbers.
struct RefParams {
    std::vector<Polygon> forbid;
    Polygon allow;
    // 65536 stands for full brightness and switches the dimming step of the reference off.
    uint32_t brightness = 65536;  // 1/65536
    // Zero switches the dwell rule off; a positive value is compared in microseconds, after
    // multiplying by 1000.
    double dwellMS = 0;
    // Compared with the X distance and the Y distance separately, so the guarded area is a square
    // with sides of twice this value, not a circle.
    double radius = 0.01;

    // Writes the text form the filter parses: corners "x,y" parted by a blank, polygons parted by
    // "|". Seventeen significant digits bring a double back unchanged, so the filter reads the
    // very corners the reference uses.
    static std::string polygons(const std::vector<Polygon>& list) {
        std::string s;
        char t[64];
        for (const Polygon& p : list) {
            if (!s.empty()) s += "|";
            for (size_t i = 0; i < p.size(); i++) {
                snprintf(t, sizeof t, "%s%.17g,%.17g", i ? " " : "", p[i].first, p[i].second);
                s += t;
            }
        }
        return s;
    }
    // As the members of "params" or the setup text.
    std::string members(bool json) const {
        // The buffer holds one number at a time; polygon texts go through std::string because
        // their length is open.
        char t[200];
        std::string s;
        // The JSON form puts a comma before all but the first member and quotes the polygon texts,
        // leaving numbers bare. The setup form wraps each value in single quotes, because build()
        // places the whole text inside a double-quoted XML attribute.
        auto add = [&](const char* name, const std::string& value, bool quoted) {
            if (json)
                s += std::string(s.empty() ? "" : ",") + "\"" + name + "\":" + (quoted ? "\"" + value + "\"" : value);
            else
                s += std::string(name) + ": '" + value + "'; ";
        };
        // An empty list is left out rather than written as an empty text, so the filter keeps its
        // default for that member.
        if (!forbid.empty()) add("forbid", polygons(forbid), true);
        if (!allow.empty()) add("allow", polygons({allow}), true);
        // Dividing by a power of two is exact in a double, and 17 digits preserve it, so the text
        // stands for exactly brightness/65536.
        snprintf(t, sizeof t, "%.17g", brightness / 65536.0);
        add("maxBrightness", t, false);
        snprintf(t, sizeof t, "%.17g", dwellMS);
        add("maxDwellMS", t, false);
        snprintf(t, sizeof t, "%.17g", radius);
        add("dwellRadius", t, false);
        return s;
    }
    // A notification without an id, holding the full set of members.
    std::string update() const { return "{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{" + members(true) + "}}"; }
};

// Even-odd test with the border counted as inside. Edges run from corner j to corner i, starting
// with the closing edge from the last corner to the first; self-crossing polygons are covered by
// the same parity rule.
bool refInPolygon(const Polygon& p, double x, double y) {
    bool odd = false;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        const double xi = p[i].first, yi = p[i].second, xj = p[j].first, yj = p[j].second;
        // Zero means that the point lies on the line through both corners. The exact comparison
        // holds for the random frames: corners sit on a grid of 1/1024 and samples on one of
        // 2^-31, so the products need about 46 bits, within the 53 of a double.
        const double cross = (xj - xi) * (y - yi) - (x - xi) * (yj - yi);
        // The line goes on beyond the edge, so the bounding box of the two corners limits the hit
        // to the edge itself.
        if (cross == 0 && x >= std::min(xi, xj) && x <= std::max(xi, xj) && y >= std::min(yi, yj) &&
            y <= std::max(yi, yj))
            return true;
        // Counts the edges crossed by a ray towards larger x. Comparing both ends with the same
        // strict ">" makes a corner shared by two edges count for one side, and it skips
        // horizontal edges, where the division would be by zero. In the unit square the point
        // (0.25, 0.5) crosses the right edge and not the left one: odd, so inside.
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) odd = !odd;
    }
    return odd;
}

// The state of the dwell rule between samples. The caller keeps it across messages, since a run of
// light on one spot may span several chunks.
struct RefDwell {
    // "run" says that ax and ay hold the spot of a lit sample; "blanking" stays set until the beam
    // leaves that spot.
    bool run = false, blanking = false;
    double ax = 0, ay = 0, elapsedUS = 0;
};

// Numbers of samples, not of fields or messages. A sample darkened by one rule counts as dark for
// the rules after it, so it adds to at most one of the three.
struct RefCounts {
    uint64_t zone = 0, dimmed = 0, dwell = 0;
};

// Aligns a big-endian field of any width to the top of 32 bits and reads it as signed, so all
// widths share the range -1 to just under 1. One byte 0x40 becomes 0x40000000, which is 0.5; 0x80
// becomes -1. Bytes past the fourth are ignored.
double coordinate(const uint8_t* f, unsigned width) {
    uint32_t v = 0;
    for (unsigned k = 0; k < 4; k++) v = v << 8 | (k < width ? f[k] : 0);
    return (int32_t)v / 2147483648.0;
}

// The samples of one chunk, each lasting periodUS.
void reference(const RefParams& p, const SAMPLE_LAYOUT& l, uint8_t* s, unsigned count, double periodUS, RefDwell* d,
               RefCounts* c) {
    // The order of the rules matters: zone first, then dwell, then brightness. Swapping them would
    // change both the bytes and which counter a sample goes to.
    for (unsigned n = 0; n < count; n++, s += l.sampleSize) {
        const double x = coordinate(s + l.x.offset, l.x.width), y = coordinate(s + l.y.offset, l.y.width);
        bool lit = false;
        // One non-zero byte in any colour field makes the sample lit.
        for (unsigned i = 0; i < l.colourCount; i++)
            for (unsigned k = 0; k < l.colours[i].width; k++) lit = lit || s[l.colours[i].offset + k];
        // Clearing "lit" along with the bytes keeps the later rules from acting on this sample or
        // counting it.
        auto darken = [&] {
            for (unsigned i = 0; i < l.colourCount; i++) memset(s + l.colours[i].offset, 0, l.colours[i].width);
            lit = false;
        };
        bool zone = false;
        for (const Polygon& f : p.forbid) zone = zone || refInPolygon(f, x, y);
        // Leaving the allowed polygon works like entering a forbidden one. A point on its border
        // is inside and stays allowed.
        if (!p.allow.empty() && !refInPolygon(p.allow, x, y)) zone = true;
        if (lit && zone) {
            darken();
            c->zone++;
        }
        if (p.dwellMS > 0) {
            // The distance is taken from the sample that began the run, not from the one before
            // it, so a slow drift still leaves the square in the end.
            if (d->run && std::fabs(x - d->ax) <= p.radius && std::fabs(y - d->ay) <= p.radius) {
                // A dark sample on the spot neither adds time nor ends the run, so a flickering
                // beam still reaches the limit. A sample blanked by the zone rule is dark here
                // too.
                if (lit) d->elapsedUS += periodUS;
            } else {
                *d = RefDwell();
                // A new spot begins a run only with a lit sample. After a dark one "run" stays
                // false, so the next sample sets a fresh spot wherever it lies.
                d->run = lit;
                d->ax = x;
                d->ay = y;
                d->elapsedUS = lit ? periodUS : 0;
            }
            // The sample's own time is already included and the limit itself is still allowed.
            // With 1 ms and 40 us per sample, the 25th sample reaches 1000 us and passes; the 26th
            // reaches 1040 us and is blanked.
            if (lit && d->elapsedUS > p.dwellMS * 1000) d->blanking = true;
            if (lit && d->blanking) {
                darken();
                c->dwell++;
            }
        }
        if (lit && p.brightness < 65536) {
            bool changed = false;
            for (unsigned i = 0; i < l.colourCount; i++) {
                uint8_t* f = s + l.colours[i].offset;
                const unsigned w = l.colours[i].width;
                // 128 bits hold the product of a field of up to 14 bytes and a factor below 65536
                // without overflow, so the division rounds down exactly.
                unsigned __int128 v = 0;
                for (unsigned k = 0; k < w; k++) v = v << 8 | f[k];
                const unsigned __int128 r = v * p.brightness / 65536;
                // With a factor under 65536 the rounded-down product of a non-zero field is below
                // the field's value, so a lit sample that gets here counts as dimmed.
                changed = changed || r != v;
                for (unsigned k = 0; k < w; k++) f[k] = (uint8_t)(r >> (8 * (w - 1 - k)));
            }
            if (changed) c->dimmed++;
        }
    }
}

// ---- random frames and settings -----------------------------------------------------------

struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        // A linear step modulo 2^64. The low bits of such a state repeat after short periods, so
        // the result is taken from the upper 31 bits.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(state >> 33);
    }
    // Gives 0 to n - 1; n must not be zero.
    unsigned below(unsigned n) { return next() % n; }
    // A corner coordinate: often on the 1/64 grid, where samples of every
    // width meet edges and corners exactly.
    double corner() { return below(3) ? ((int)below(129) - 64) / 64.0 : ((int)below(2049) - 1024) / 1024.0; }
};

// Every draw advances the generator, so adding or moving one changes all later settings and
// samples of that seed.
RefParams randomParams(Random& r) {
    RefParams p;
    // Up to four polygons of 3 to 9 corners; with the rectangle below and the allowed polygon that
    // makes at most 44 corners, well under the limits of 16 polygons and 256 corners.
    const unsigned polygons = r.below(5);
    for (unsigned i = 0; i < polygons; i++) {
        Polygon poly(3 + r.below(7));
        for (auto& c : poly) c = {r.corner(), r.corner()};
        p.forbid.push_back(poly);
    }
    if (r.below(2)) {
        // A rectangle on the 1/64 grid: samples of every width meet its
        // vertical and horizontal edges.
        const double x0 = ((int)r.below(64) - 64) / 64.0, y0 = ((int)r.below(64) - 64) / 64.0;
        // The right and top edges end at 63/64 at most: x0 is no more than -1/64 and the width no
        // more than 1. All corners therefore stay in the accepted range.
        const double x1 = x0 + (1 + r.below(64)) / 64.0, y1 = y0 + (1 + r.below(64)) / 64.0;
        p.forbid.push_back({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
    }
    if (r.below(3) == 0) {
        p.allow = {{-0.75, -0.75}, {0.75, -0.75}, {0.75, 0.75}, {-0.75, 0.75}};
        if (r.below(2)) p.allow = {{-1, -1}, {1, -1}, {0, 1}};
    }
    // Covers the whole range, with 0 (all dark) and 65536 (no cap) among the possible values.
    p.brightness = r.below(3) ? 65536 - r.below(65537) : 65536;
    p.dwellMS = r.below(3) ? (1 + r.below(20)) / 20.0 : 0;  // 0.05 to 1 ms
    // Half of the sets use radius 0, where a change of one unit already ends a run. The others are
    // multiples of 1/32768, up to 699/32768 or about 0.021.
    p.radius = r.below(2) ? r.below(700) / 32768.0 : 0;
    return p;
}

// Random samples in stretches that stay on one spot (now and then moved
// by a unit of the field's last byte) for up to 150 samples, dark ones
// among them.
Bytes randomSamples(Random& r, const SAMPLE_LAYOUT& l, unsigned count) {
    Bytes s(count * l.sampleSize);
    // Fills all bytes at random first, including those outside the position and colour fields, so
    // a filter that touches other bytes is noticed too.
    for (uint8_t& b : s) b = (uint8_t)r.next();
    Bytes spot;
    unsigned left = 0;
    for (unsigned n = 0; n < count; n++) {
        uint8_t* p = &s[n * l.sampleSize];
        if (left) {
            left--;
            memcpy(p + l.x.offset, &spot[0], l.x.width);
            memcpy(p + l.y.offset, &spot[l.x.width], l.y.width);
            // Flips up to two low bits of X. Because "spot" is taken again after each sample,
            // these shifts add up and a stretch can wander out of a small radius.
            if (r.below(4) == 0) p[l.x.offset + l.x.width - 1] ^= (uint8_t)r.below(4);
        } else if (r.below(3) == 0) {
            // The sample that starts a stretch keeps its own random position; the samples after it
            // copy that position.
            left = r.below(150);
        }
        if (r.below(5) == 0)
            for (unsigned i = 0; i < l.colourCount; i++) memset(p + l.colours[i].offset, 0, l.colours[i].width);
        spot.assign(p + l.x.offset, p + l.x.offset + l.x.width);
        spot.insert(spot.end(), p + l.y.offset, p + l.y.offset + l.y.width);
    }
    return s;
}

// The layouts: 16-bit X/Y with 8-bit and 16-bit colours, 8-bit X/Y, and
// 24/32-bit X/Y with a 40-bit colour and a 16-bit intensity.
const std::vector<Tags> kLayouts = {
    laser::xy16rgb8(),
    laser::xy16shutterRgb16(),
    {0x4200, 0x4210, 0x527E, 0x5214, 0x51CC, 0x0000},
    {0x4200, 0x4010, 0x4010, 0x4210, 0x4010, 0x4010, 0x4010, 0x527E, 0x4010, 0x4010, 0x4010, 0x4010, 0x5C10, 0x4010,
     0x0000, 0x0000},
    {0x4100, 0x51CC, 0x4200, 0x4010, 0x4210, 0x4010, 0x5214, 0x527E},
};

// Tags go in as big-endian pairs of bytes, and the length is handed over as half their number, so
// a tag list must have an even length.
SAMPLE_LAYOUT layoutOf(const Tags& tags) {
    Bytes w;
    for (uint16_t t : tags) w.insert(w.end(), {(uint8_t)(t >> 8), (uint8_t)t});
    SAMPLE_LAYOUT l;
    EXPECT_TRUE(buildSampleLayout(w.data(), (unsigned)tags.size() / 2, &l));
    return l;
}

// A message whose chunk lasts durationUS.
Bytes chunk(uint8_t chunkType, const Tags* tags, uint8_t mode, const Bytes& samples, uint32_t durationUS,
            uint32_t stamp = 1) {
    Bytes m = laser::message(0, stamp, chunkType, tags, 0x01, 1, mode, samples);
    // The chunk header follows the 8-byte message header and, when tags are given, 4 configuration
    // bytes and 2 for each tag. With four tags it starts at 8 + 4 + 8 = 20.
    const size_t at = 8 + (tags ? 4 + 2 * tags->size() : 0);
    // The duration takes the lower 24 bits, big-endian; the byte before it is left as message()
    // wrote it.
    m[at + 1] = (uint8_t)(durationUS >> 16);
    m[at + 2] = (uint8_t)(durationUS >> 8);
    m[at + 3] = (uint8_t)durationUS;
    return m;
}

// ---- through a graph ---------------------------------------------------------------------

const uint16_t kEntityID = 30, kServiceID = 31;

class SafetyGraphTest : public FilterGraphTest {
protected:
    // Builds source, filter and sink in one line: jack to "flt", "flt" to "out". The two texts
    // reach the filter at different levels, entitySetup for the driver entity and setup for its
    // service, and must not contain double quotes.
    bool build(const std::string& setup = "", const std::string& entitySetup = "") {
        return buildGraph(
            "<tsrSetup><sourceDriver driverID='TestSource' name='src'><feed name='f'><trunk name='t'>"
            "<jack name='j' patch='flt'/></trunk></feed></sourceDriver>"
            "<filterDriver driverID='Raylume' name='fx' objID='" +
            std::to_string(kEntityID) + "' setup=\"" + entitySetup +
            "\" style='safety'><service name='flt' style='lapro' patch='out' objID='" + std::to_string(kServiceID) +
            "' setup=\"" + setup +
            "\"/></filterDriver>"
            "<sinkDriver driverID='TestSink' name='snk'><module name='m'><service name='out'/></module></sinkDriver>"
            "</tsrSetup>");
    }
    // Addresses the service, not the entity, and asks for no reply text; a refusal shows in the
    // return value and in the error state.
    int update(const std::string& json) { return mgr()->remoteCall(&err, kServiceID, json.c_str(), nullptr, nullptr); }
    // The safety alerts posted since the last call.
    std::vector<std::string> alerts() {
        std::vector<std::string> texts;
        mgr()->runDispatch(
            [](void* to, unsigned code, void* data, short) {
                // The upper half of the code selects the kind of message and the lower half names
                // the object that posted it. Safety alerts arrive under the entity's ID although
                // they tell of a service.
                if ((code >> 16) == 0xF000 && (code & 0xFFFF) == kEntityID)
                    static_cast<std::vector<std::string>*>(to)->push_back(static_cast<const char*>(data));
            },
            &texts);
        return texts;
    }

};

// Finds the number after "name": in the alert text; the 3 skips two quotes and the colon. A
// missing member gives the largest value, so that a comparison with the expected count fails
// instead of passing as 0.
uint64_t member(const std::string& text, const char* name) {
    const size_t at = text.find(std::string("\"") + name + "\":");
    return at == std::string::npos ? ~0ull : strtoull(text.c_str() + at + strlen(name) + 3, nullptr, 10);
}

}  // namespace

// ---- settings ----------------------------------------------------------------------------

TEST(SafetyParams, FaultTextsNameTheMemberAndThePlace) {
    struct Case {
        const char* name;
        const char* value;
        const char* fault;  // null: accepted
    };
    const Case cases[] = {
        {"forbid", "0,0 1,0 1,1|0,0 1,1", "forbid: polygon 2 has 2 corners"},
        {"forbid", "0,0 1,0", "forbid: polygon 1 has 2 corners"},
        {"forbid", "0,0 1,0 1,1||0,0 1,0 1,1", "forbid: polygon 2 has 0 corners"},
        {"forbid", "0,0 1,0 x,1", "forbid: polygon 1, corner 3: 'x,1' is not a pair x,y"},
        {"forbid", "0,0 1;0 1,1", "forbid: polygon 1, corner 2: '1;0' is not a pair x,y"},
        {"forbid", "0,0 1,0 1,1,1", "forbid: polygon 1, corner 3: '1,1,1' is not a pair x,y"},
        {"forbid", "0,0 1.5,0 1,1", "forbid: polygon 1, corner 2: '1.5,0' lies outside -1 to 1"},
        {"forbid", "0,0 1,0 nan,1", "forbid: polygon 1, corner 3"},
        {"allow", "0,0 1,0 1,1|0,0 1,0 1,1", "allow: one polygon only"},
        {"allow", "0,0", "allow: polygon 1 has 1 corners"},
        {"maxBrightness", "1.5", "maxBrightness: '1.5' is not a number from 0 to 1"},
        {"maxBrightness", "half", "maxBrightness: 'half' is not a number"},
        {"maxBrightness", "", "maxBrightness: '' is not a number"},
        {"maxDwellMS", "-1", "maxDwellMS: '-1' is not a number from 0 to 3600000"},
        {"dwellRadius", "0.5x", "dwellRadius: '0.5x' is not a number"},
        {"gain", "1", "Unknown setting 'gain'"},
        {"forbid", "", nullptr},
        {"forbid", " -1,-1  1,-1 0,1 | 0,0 0.5,0 0.5,0.5 ", nullptr},
        {"allow", "-1,-1 1,-1 1,1 -1,1", nullptr},
        {"maxBrightness", "0", nullptr},
        {"maxDwellMS", "2.5", nullptr},
        {"dwellRadius", "1", nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from the defaults, so an accepted value cannot influence the next case.
        SAFETY_PARAMS p;
        safetyDefaults(&p);
        char fault[SAFETY_FAULT_SIZE];
        const bool ok = setSafetySetting(&p, c.name, c.value, (unsigned)strlen(c.value), fault);
        EXPECT_EQ(ok, c.fault == nullptr) << c.name << " " << c.value << ": " << fault;
        if (c.fault) {
            // Looks for a part of the text, so a case may give just the beginning of a fault, as
            // the one with "nan" does.
            EXPECT_NE(std::string(fault).find(c.fault), std::string::npos) << fault;
        }
    }
    // Seventeen polygons, and more corners than the set holds.
    std::string many;
    // Seventeen triangles have 51 corners, so the limit on polygons is met and not the one on
    // corners. The list of 300 corners below does the opposite with a single polygon.
    for (int i = 0; i < 17; i++) many += std::string(i ? "|" : "") + "0,0 1,0 1,1";
    std::string corners;
    for (int i = 0; i < 300; i++) corners += "0,0 ";
    SAFETY_PARAMS p;
    safetyDefaults(&p);
    char fault[SAFETY_FAULT_SIZE];
    EXPECT_FALSE(setSafetySetting(&p, "forbid", many.c_str(), (unsigned)many.size(), fault));
    EXPECT_STREQ(fault, "forbid: more than 16 polygons");
    EXPECT_FALSE(setSafetySetting(&p, "forbid", corners.c_str(), (unsigned)corners.size(), fault));
    EXPECT_STREQ(fault, "forbid: more than 256 corners in all");
}

TEST(SafetyParams, UpdateReplacesTheWholeSet) {
    SAFETY_PARAMS p;
    char fault[SAFETY_FAULT_SIZE];
    // "allow" comes before "forbid" here although the corners are stored the other way round, and
    // the dwell time is given as a string to show that this form is accepted as well.
    ASSERT_EQ(parseSafetyUpdate(R"({"jsonrpc":"2.0","method":"update","params":{"allow":"-1,-1 1,-1 0,1",)"
                                R"("forbid":"0,0 0.5,0 0.5,0.5","maxBrightness":0.5,"maxDwellMS":"20"}})",
                                -1, &p, fault),
              1)
        << fault;
    EXPECT_EQ(p.forbidCount, 1u);
    EXPECT_EQ(p.forbidCorners[0], 3u);
    EXPECT_EQ(p.allowCorners, 3u);
    EXPECT_EQ(p.corners[1][0], 16384) << "corners in 1/32768";
    EXPECT_EQ(p.corners[3][0], -32768) << "the allowed polygon after the forbidden ones";
    // 1.0 becomes 32768, one more than a signed 16-bit value can hold.
    EXPECT_EQ(p.corners[5][1], 32768);
    EXPECT_EQ(p.brightness, 32768u);
    // 20 ms are 20000 us, kept with 16 fraction bits.
    EXPECT_EQ(safetyDwellLimit(p), 20000ull << 16);
    // Parses into the same set again, so polygons left over from the first call would show.
    ASSERT_EQ(parseSafetyUpdate(R"({"jsonrpc":"2.0","method":"update","params":{"maxDwellMS":1}})", -1, &p, fault), 1);
    SAFETY_PARAMS defaults;
    safetyDefaults(&defaults);
    EXPECT_EQ(p.forbidCount, 0u) << "members not given take their defaults";
    EXPECT_EQ(p.brightness, 65536u);
    EXPECT_EQ(p.dwellRadius, defaults.dwellRadius);

    struct Case {
        const char* text;
        int rc;
        const char* fault;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"update","params":{"forbid":"0,0 1,1"}})", -1, "forbid: polygon 1 has 2 corners"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"glow":1}})", -1, "params: unknown member 'glow'"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"maxDwellMS":1,"maxDwellMS":2}})", -1,
         "params: 'maxDwellMS' given twice"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"forbid":["0,0 1,0 1,1"]}})", -1, "params: malformed"},
        {R"({"jsonrpc":"2.0","method":"update","id":1})", -1, "update: not a JSON-RPC 2.0 notification"},
        {R"({"jsonrpc":"1.0","method":"update","params":{}})", -1, "update: not a JSON-RPC 2.0 notification"},
        {R"({"jsonrpc":"2.0","method":"reset"})", 0, ""},
        {R"({"jsonrpc":"2.0","method":"update"})", 0, ""},
        {R"({"jsonrpc":"2.0","method":"update","params":{}})", 1, ""},
    };
    for (const Case& c : cases) {
        SAFETY_PARAMS q;
        // A pattern in place of valid settings makes any write to the set visible when a call is
        // refused or not meant for it.
        memset(&q, 0x5A, sizeof q);
        const int rc = parseSafetyUpdate(c.text, -1, &q, fault);
        EXPECT_EQ(rc, c.rc) << c.text;
        // An empty expected text is found in any string, so cases without a fault check nothing
        // here.
        EXPECT_NE(std::string(fault).find(c.fault), std::string::npos) << c.text << ": " << fault;
        if (rc <= 0) {
            EXPECT_EQ(q.forbidCount, 0x5A5A5A5Au) << "a refused call leaves the set alone";
        }
    }
}

// ---- the sample rules --------------------------------------------------------------------

TEST(SafetyKernel, PointsOnEdgesAndCornersAreInside) {
    RefParams r;
    r.forbid = {{{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}},  // a square
                {{0, 0.25}, {0.25, 0.75}, {-0.25, 0.75}}};              // a triangle with a slanted edge
    SAFETY_PARAMS p;
    char fault[SAFETY_FAULT_SIZE];
    ASSERT_EQ(parseSafetyUpdate(r.update().c_str(), -1, &p, fault), 1) << fault;
    SAFETY_KERNEL k;
    buildSafetyKernel(p, &k);
    // Positions are passed at 32-bit full scale, where 2^31 is 1.0. Thus pt.x * 2 * half turns 0.5
    // into 2^30; 1.0 itself would need more than 32 signed bits.
    const double half = 1073741824.0;  // 0.5
    struct Point {
        double x, y;
        bool inSquare;
    };
    // The near misses are close: 0.50000001 lies 21 units beyond the edge at 0.5, which a test on
    // rounded 16-bit positions could not tell apart.
    const Point points[] = {{0, 0, true},           {0.5, 0, true},        {0.5, 0.5, true},  {-0.5, -0.5, true},
                            {0.5, 0.5000001, false}, {0.50000001, 0, false}, {0, -0.5, true},  {-1, 0, false},
                            {0, 0.9, false}};
    for (const Point& pt : points)
        EXPECT_EQ(safetyInPolygon(k, 0, (int64_t)(pt.x * 2 * half), (int64_t)(pt.y * 2 * half)), pt.inSquare)
            << pt.x << "," << pt.y;
    // On the slanted edge from (0, 0.25) to (0.25, 0.75): (0.125, 0.5).
    EXPECT_TRUE(safetyInPolygon(k, 1, (int64_t)(0.125 * 2 * half), (int64_t)half));
    // One unit to the right is outside and one to the left inside, so the slanted edge is placed
    // exactly.
    EXPECT_FALSE(safetyInPolygon(k, 1, (int64_t)(0.125 * 2 * half) + 1, (int64_t)half));
    EXPECT_TRUE(safetyInPolygon(k, 1, (int64_t)(0.125 * 2 * half) - 1, (int64_t)half));
}

TEST(SafetyKernel, BrightnessRoundsDownInFieldsOfEveryWidth) {
    // One sample: X, Y 8 bits; colours of 1, 2, 5 and 9 bytes.
    SAMPLE_LAYOUT l{};
    // Two position bytes and 1 + 2 + 5 + 9 colour bytes, without gaps. The 9-byte field is wider
    // than a 64-bit integer.
    l.sampleSize = 19;
    l.x = {0, 1};
    l.y = {1, 1};
    l.colourCount = 4;
    l.colours[0] = {2, 1};
    l.colours[1] = {3, 2};
    l.colours[2] = {5, 5};
    l.colours[3] = {10, 9};
    SAFETY_PARAMS p;
    safetyDefaults(&p);
    p.brightness = 65536 / 3;  // 21845
    SAFETY_KERNEL k;
    buildSafetyKernel(p, &k);
    Bytes s(19, 0xFF);
    SAFETY_DWELL d;
    SAFETY_COUNTS c;
    safetySamples(k, l, s.data(), 1, 0, &d, &c);
    EXPECT_EQ(s[2], 0x54) << "255 x 21845 / 65536 = 84.99..";
    EXPECT_EQ(laser::get16(&s[3]), 0x5554u);
    EXPECT_EQ(Bytes(s.begin() + 5, s.begin() + 10), (Bytes{0x55, 0x54, 0xFF, 0xFF, 0xFF}))
        << "floor((2^40 - 1) x 21845 / 65536)";
    EXPECT_EQ(Bytes(s.begin() + 10, s.end()), (Bytes{0x55, 0x54, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Four fields changed in one sample, which counts once.
    EXPECT_EQ(c.dimmed, 1u);
    EXPECT_EQ(s[0], 0xFF) << "positions stay";
}

// Every layout, random settings and frames, whole frames and wave chunks:
// each output sample equals the reference's, and the dwell guard's run goes
// on from message to message.
TEST_F(SafetyGraphTest, EveryOutputSampleEqualsTheReference) {
    unsigned checked = 0;
    RefCounts all;
    for (unsigned round = 0; round < 30; round++) {
        Random r(round);
        // Layouts repeat after 5 rounds and the chunk kind after 3, so 15 rounds meet every
        // pairing and 30 rounds meet each twice.
        const Tags& tags = kLayouts[round % kLayouts.size()];
        const SAMPLE_LAYOUT l = layoutOf(tags);
        const RefParams p = randomParams(r);
        const bool frames = round % 3 != 2;
        ASSERT_TRUE(build(p.members(false))) << fault();
        // Declared outside the message loop, so the reference carries a run from one chunk into
        // the next just as the filter has to.
        RefDwell dwell;
        RefCounts counts;
        for (unsigned message = 0; message < 6; message++) {
            const unsigned count = 50u << r.below(4);  // 50 to 400 samples
            // Whole microseconds make the duration an exact multiple of the count, so the filter's
            // time per sample equals the reference's without rounding.
            const unsigned periodUS = 1 + r.below(30);
            Bytes samples = randomSamples(r, l, count);
            Bytes expected = samples;
            reference(p, l, expected.data(), count, periodUS, &dwell, &counts);
            const size_t before = received().size();
            // The tags go with the first message only; later chunks rely on the layout it
            // announced.
            pass(chunk(frames ? 0x02 : 0x01, message == 0 ? &tags : nullptr, frames ? 2 : 1, samples,
                       count * periodUS));
            std::vector<Bytes> got = received();
            ASSERT_EQ(got.size(), before + 1);
            const Bytes out = laser::samplesOf(got.back());
            ASSERT_EQ(out.size(), expected.size());
            for (unsigned n = 0; n < count; n++) {
                const size_t at = n * l.sampleSize;
                ASSERT_TRUE(std::equal(out.begin() + at, out.begin() + at + l.sampleSize, expected.begin() + at))
                    << "round " << round << " message " << message << " sample " << n << " of " << p.update();
            }
            checked += count;
        }
        EXPECT_EQ(received().size(), 6u);
        all.zone += counts.zone;
        all.dimmed += counts.dimmed;
        all.dwell += counts.dwell;
        // The input has to be given back before the manager drops its graph. The drivers are
        // registered anew because the next round builds on the same manager after its reset.
        releaseInput();
        mgr()->reset();
        testdrv::record().clear();
        testdrv::registerTestDrivers(mgr());
    }
    EXPECT_GT(checked, 10000u);
    // Lower bounds on the events: they show that the random settings made all three rules act,
    // since equal output alone could also come from rules that were hardly used.
    EXPECT_GT(all.zone, 1000u);
    EXPECT_GT(all.dimmed, 1000u);
    EXPECT_GT(all.dwell, 1000u);
}

// A fragmented frame takes the time per sample of the channel's last whole
// frame; the first one, its duration over its first fragment.
TEST_F(SafetyGraphTest, FragmentsTakeTheTimePerSampleOfTheLastFrame) {
    ASSERT_TRUE(build("maxDwellMS: 1; dwellRadius: 0")) << fault();
    Tags tags = {0x4200, 0x4210, 0x5214, 0x0000};  // X, Y, one colour: 3 bytes
    auto dots = [](unsigned n) {
        Bytes s;
        for (unsigned i = 0; i < n; i++) s.insert(s.end(), {0x10, 0x10, 0xFF});
        return s;
    };
    // Index of the first sample whose colour byte is zero, or -1 if all are lit.
    auto darkFrom = [&](const Bytes& m) {
        const Bytes s = laser::samplesOf(m);
        for (unsigned i = 0; i < s.size() / 3; i++)
            if (s[i * 3 + 2] == 0) return (int)i;
        return -1;
    };
    // First fragment of 50 samples over 2000 us: 40 us each (the frame's
    // real period is unknown yet), so the limit passes at sample 25.
    pass(chunk(0x03, &tags, 2, dots(50), 2000));
    // The second fragment has no chunk header of its own, so it tells nothing about time and goes
    // on with the period and the blanking of the first.
    pass(laser::message(0, 2, 0xC0, nullptr, 0, 0, 0, dots(50)));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(darkFrom(got[0]), 25);
    EXPECT_EQ(darkFrom(got[1]), 0) << "blanked until the beam leaves";
    // A move ends the run; then a whole frame of 10 us per sample sets the
    // period that the next fragmented frame uses.
    Bytes away = {0x70, 0x70, 0xFF};
    // One sample elsewhere ends the run, as the radius is 0.
    pass(chunk(0x02, nullptr, 2, away, 10));
    pass(chunk(0x02, nullptr, 2, dots(50), 500));
    // Its 60000 us over 60 samples would mean 1000 us each and blank the second sample. With the
    // earlier 10 us the run stands at 500 us and reaches 1000 us at the 50th sample, so index 50
    // is the first dark one.
    pass(chunk(0x03, nullptr, 2, dots(60), 60000));
    got = received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(darkFrom(got[3]), -1) << "500 us of light";
    EXPECT_EQ(darkFrom(got[4]), 50) << "then 10 us each: the limit passes at the 51st sample of the run";
}

TEST_F(SafetyGraphTest, LayoutWithoutXAndYPassesWithOneWarning) {
    ASSERT_TRUE(build("maxBrightness: 0")) << fault();
    RecordingWriter log;
    WriterSwap swap(env(), &log, 26);
    Tags tags = {0x5214, 0x51CC};
    // A cap of 0 would darken these samples, so unchanged bytes show that no rule was applied.
    for (uint32_t i = 0; i < 3; i++) pass(chunk(0x02, i == 0 ? &tags : nullptr, 2, Bytes{0xFF, 0xFF}, 100));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 3u);
    for (const Bytes& m : got) EXPECT_EQ(laser::samplesOf(m), (Bytes{0xFF, 0xFF}));
    const std::string text = log.joined();
    const std::string line = "SafetyFilterInput<flt>|Process: No X and Y fields, samples pass unchecked, channelID=0";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "once per channel";
}

TEST_F(SafetyGraphTest, BadSettingsAtSetupAndInTheReplyToUpdate) {
    EXPECT_FALSE(build("forbid: '0,0 1,0 1,1|0,0 1,1'"));
    EXPECT_NE(fault().find("SafetyFilterService<flt>: forbid: polygon 2 has 2 corners"), std::string::npos) << fault();
    mgr()->reset();
    EXPECT_FALSE(build("glow: 1"));
    EXPECT_NE(fault().find("Invalid parameter: glow"), std::string::npos) << fault();
    mgr()->reset();
    // Clears the faults of the failed builds, so that later checks see just those of the calls
    // below.
    tsrErr_reset(&err);
    ASSERT_TRUE(build("maxBrightness: 0.5")) << fault();
    std::string reply;
    auto keep = [](void* to, const char* text) { *static_cast<std::string*>(to) = text; };
    EXPECT_LT(mgr()->remoteCall(&err, kServiceID,
                                R"({"jsonrpc":"2.0","method":"update","params":{"forbid":"0,0 1,0 1,1|0,0 1,1"}})", keep,
                                &reply),
              0);
    EXPECT_NE(fault().find("forbid: polygon 2 has 2 corners"), std::string::npos) << fault();
    EXPECT_EQ(reply,
              R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"forbid: polygon 2 has 2 corners"},"id":null})");
    // The refused call changed nothing: the cap still halves.
    Tags tags = {0x4200, 0x4210, 0x5214, 0x0000};
    pass(chunk(0x02, &tags, 2, Bytes{0, 0, 0xFF}, 100));
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(laser::samplesOf(received()[0]), (Bytes{0, 0, 0x7F}));
    tsrErr_reset(&err);
    // Only "forbid" is given, so the cap returns to its default; the square covers the whole
    // range.
    EXPECT_EQ(update(R"({"jsonrpc":"2.0","method":"update","params":{"forbid":"-1,-1 1,-1 1,1 -1,1"}})"), 0);
    pass(chunk(0x02, nullptr, 2, Bytes{0, 0, 0xFF}, 100));
    EXPECT_EQ(laser::samplesOf(received()[1]), (Bytes{0, 0, 0})) << "the update took the cap away and set a zone";
}

// The entity's settings are where every service starts; a service's own
// replace those it gives.
TEST_F(SafetyGraphTest, ServicesStartFromTheEntitysSettings) {
    EXPECT_FALSE(build("", "maxBrightness: 2"));
    EXPECT_NE(fault().find("SafetyFilterDriver<fx>: maxBrightness: '2' is not a number from 0 to 1"), std::string::npos)
        << fault();
    mgr()->reset();
    tsrErr_reset(&err);
    ASSERT_TRUE(build("maxBrightness: 0.25", "forbid: '0,-1 1,-1 1,1 0,1'; maxBrightness: 0.5")) << fault();
    Tags tags = {0x4200, 0x4210, 0x5214, 0x0000};
    // The first sample has X = 0.5, inside the entity's zone. The second has X = -0.5 and gets 255
    // x 0.25 = 63.75, rounded down to 0x3F; both caps applied in turn would give 0x1F.
    pass(chunk(0x02, &tags, 2, Bytes{0x40, 0, 0xFF, 0xC0, 0, 0xFF}, 100));
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(laser::samplesOf(received()[0]), (Bytes{0x40, 0, 0, 0xC0, 0, 0x3F}))
        << "the entity's zone, the service's cap";
}

// The counts of the alerts add up to the reference's; one alert at once,
// the rest after a second.
TEST_F(SafetyGraphTest, AlertCountsMatchAndComeAtMostOnceASecond) {
    Random r(77);
    RefParams p;
    p.forbid = {{{-1, -1}, {0, -1}, {0, 1}, {-1, 1}}};
    p.brightness = 40000;
    p.dwellMS = 0.05;
    p.radius = 0.02;
    ASSERT_TRUE(build(p.members(false))) << fault();
    const Tags& tags = kLayouts[0];
    const SAMPLE_LAYOUT l = layoutOf(tags);
    RefDwell dwell;
    RefCounts counts;
    for (unsigned message = 0; message < 20; message++) {
        Bytes samples = randomSamples(r, l, 200);
        Bytes expected = samples;
        reference(p, l, expected.data(), 200, 10, &dwell, &counts);
        pass(chunk(0x02, message == 0 ? &tags : nullptr, 2, samples, 2000));
    }
    // The product is zero if any count is, so this one check demands events of all three kinds.
    ASSERT_GT(counts.zone * counts.dimmed * counts.dwell, 0u);
    std::vector<std::string> first = alerts();
    ASSERT_EQ(first.size(), 1u) << "one alert for the first chunk, the others wait";
    EXPECT_NE(first[0].find(R"("refName":"flt","info":"safety")"), std::string::npos) << first[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // Ten samples of 7 bytes, all dark, add no events. They just give the filter a chunk on which
    // to send the counts it held back.
    Bytes dark(7 * 10, 0);
    pass(chunk(0x02, nullptr, 2, dark, 100));
    std::vector<std::string> second = alerts();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(member(first[0], "zone") + member(second[0], "zone"), counts.zone);
    EXPECT_EQ(member(first[0], "dimmed") + member(second[0], "dimmed"), counts.dimmed);
    EXPECT_EQ(member(first[0], "dwell") + member(second[0], "dwell"), counts.dwell);
    pass(chunk(0x02, nullptr, 2, dark, 100));
    EXPECT_TRUE(alerts().empty()) << "nothing to report";
}
