// The "Raylume" filter kit unit by unit: sample layouts from configuration
// tags, field access, the inputs' channel and layout handling and fragment
// re-alignment (through a small graph of test source, filter and test sink),
// the "update" request rules, and the filter framework's edge cases.
#include <cstring>
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>

#include "Tessara/Patch.h"
#include "fltRaylume/DoubleCopy.h"
#include "fltRaylume/RaylumeDriver.h"
#include "shared/SampleLayout.h"
#include "fltRaylume/ShutterFilter.h"
#include "fltRaylume/TransformFilter.h"
#include "fltRaylume/UGCFilter.h"
#include "support/LaserMessages.h"
#include "support/RecordingWriter.h"
#include "support/TestDrivers.h"
#include "support/DriverGraphTest.h"
#include "support/FilterGraphTest.h"
#include "support/TestSupport.h"

using laser::Bytes;
using laser::Tags;

namespace {

// Each tag is written high byte first, two bytes per tag, so 0x4210 becomes 0x42, 0x10. The layout
// builder gets its tags as bytes in this order, whatever the byte order of the machine.
Bytes words(const Tags& tags) {
    Bytes b;
    for (uint16_t t : tags) {
        b.push_back((uint8_t)(t >> 8));
        b.push_back((uint8_t)t);
    }
    return b;
}

// The count passed on is in units of two tags: four tags give 2. With an odd number of tags the
// division drops the last one, which is why the lists below are padded to an even length, mostly
// with 0x0000. The tag bytes live in a local buffer for the duration of the call only.
bool layoutOf(const Tags& tags, SAMPLE_LAYOUT* l) {
    Bytes w = words(tags);
    return buildSampleLayout(w.data(), (unsigned)tags.size() / 2, l);
}

}  // namespace

// ---- layouts ---------------------------------------------------------------------------

TEST(SampleLayout, SixteenBitCoordinatesAndThreeColours) {
    SAMPLE_LAYOUT l;
    ASSERT_TRUE(layoutOf(laser::xy16rgb8(), &l));
    // Two bytes of X, two of Y and three single colour bytes: 2 + 2 + 3 = 7.
    EXPECT_EQ(l.sampleSize, 7);
    EXPECT_EQ(l.x.offset, 0);
    EXPECT_EQ(l.x.width, 2);
    EXPECT_EQ(l.y.offset, 2);
    EXPECT_EQ(l.y.width, 2);
    ASSERT_EQ(l.colourCount, 3);
    for (unsigned i = 0; i < 3; i++) {
        // The colours follow the coordinates directly, at offsets 4, 5 and 6, in the order of
        // their tags.
        EXPECT_EQ(l.colours[i].offset, 4 + i);
        EXPECT_EQ(l.colours[i].width, 1);
    }
    EXPECT_EQ(l.shutterPresent, 0);
}

TEST(SampleLayout, TableOfTagSequences) {
    struct Case {
        const char* what;
        Tags tags;
        bool valid;
        // Here shutter is the expected byte offset, with -1 for a layout that has none; offset 0
        // is a real position. In rows with valid = false the numbers are fillers and are not
        // compared.
        int size, xOffset, xWidth, shutter, colours;
    };
    // The first row traced: 0x4200 opens X with one byte, the two 0x4010 tags widen it to three,
    // and the closing 0x0000 adds nothing, hence size 3 and X width 3. In the row with 0x0002,
    // that tag and the two after it are passed over, so only the last 0x4200 counts and the size
    // is 1.
    const Case cases[] = {
        {"precision tags widen X", {0x4200, 0x4010, 0x4010, 0x0000}, true, 3, 0, 3, -1, 0},
        {"a second X adds a byte, X stays", {0x4200, 0x4210, 0x4200, 0x4010}, true, 4, 0, 1, -1, 0},
        {"precision does not widen the shutter", {0x4100, 0x4010, 0x4200, 0x0000}, true, 3, 2, 1, 0, 0},
        {"first shutter tag only", {0x4200, 0x4101, 0x4100, 0x0000}, true, 3, 0, 1, 1, 0},
        {"0x0002 skips itself and two tags", {0x0002, 0x4200, 0x4210, 0x4200}, true, 1, 0, 1, -1, 0},
        {"0x0003 as second-to-last fails", {0x4200, 0x4210, 0x0003, 0x0000}, false, 0, 0, 0, 0, 0},
        {"category 1 is no field", {0x1000, 0x4200, 0x4010, 0x0000}, true, 2, 0, 2, -1, 0},
        {"category 6 fails", {0x4200, 0x6000}, false, 0, 0, 0, 0, 0},
        {"category 2 fails", {0x2000, 0x4200}, false, 0, 0, 0, 0, 0},
        {"other category 4 and 5 tags are plain bytes", {0x4300, 0x5400, 0x5C11, 0x5C20}, true, 4, 0, 0, -1, 1},
        {"eleven colours fail",
         {0x5000, 0x5100, 0x5200, 0x5300, 0x5C10, 0x5000, 0x5100, 0x5200, 0x5300, 0x5C10, 0x5000, 0x0000},
         false, 0, 0, 0, 0, 0},
        {"ten colours and a 16-bit one", {0x5000, 0x4010, 0x5100, 0x5200, 0x5300, 0x5C10, 0x5000, 0x5100, 0x5200,
                                          0x5300, 0x5C10, 0x0000},
         true, 11, 0, 0, -1, 10},
    };
    for (const Case& c : cases) {
        SAMPLE_LAYOUT l;
        bool ok = layoutOf(c.tags, &l);
        EXPECT_EQ(ok, c.valid) << c.what;
        // After a refusal the contents of the layout are not looked at. If the verdict itself was
        // unexpected, that has been reported above and the numbers of the row would mean nothing.
        if (!ok || !c.valid) continue;
        EXPECT_EQ(l.sampleSize, c.size) << c.what;
        EXPECT_EQ(l.x.offset, c.xOffset) << c.what;
        EXPECT_EQ(l.x.width, c.xWidth) << c.what;
        // The flag is turned into -1 when it is clear, so that a shutter at offset 0 and a missing
        // shutter stay apart.
        EXPECT_EQ(l.shutterPresent ? (int)l.shutterOffset : -1, c.shutter) << c.what;
        EXPECT_EQ(l.colourCount, c.colours) << c.what;
    }
    SAMPLE_LAYOUT l;
    // No tags at all is a valid configuration: a null pointer is accepted with a count of 0 and
    // gives samples of zero bytes. Code that divides by the sample size has to expect that.
    EXPECT_TRUE(buildSampleLayout(nullptr, 0, &l));
    EXPECT_EQ(l.sampleSize, 0);
}

TEST(SampleLayout, FieldsReadAndWriteLeftAligned) {
    uint8_t b8[1] = {0x40};
    // A field lands in the top bits of the 32-bit value, whatever its width, so the 8-bit 0x40 and
    // the 16-bit 0x4000 both read as 0x40000000. The arithmetic on coordinates can then ignore the
    // width.
    EXPECT_EQ(readInt32At(b8, 1), 0x40000000u);
    writeInt32At(b8, 0x20000000u, 1);
    EXPECT_EQ(b8[0], 0x20);
    uint8_t b[6] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05};
    // Left alignment puts the field's sign bit into bit 31, so the cast to int32_t is enough to
    // get a signed coordinate: 0x8001 reads as a negative number.
    EXPECT_EQ((int32_t)readInt32At(b, 2), (int32_t)0x80010000);
    EXPECT_EQ(readInt32At(b, 3), 0x80010200u);
    EXPECT_EQ(readInt32At(b, 6), 0x80010203u) << "at most four bytes";
    // Writing a 6-byte field touches its four leading bytes only; 0x04 and 0x05 keep their values,
    // just as the read above ignored them.
    writeInt32At(b, 0xA1B2C3D4u, 6);
    EXPECT_EQ(Bytes(b, b + 6), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0x04, 0x05}));
    // A narrower write keeps the top bytes of the value and drops the rest: 0x44 is lost, and the
    // byte behind the field is still 0xD4 from the previous write.
    writeInt32At(b, 0x11223344u, 3);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x11, 0x22, 0x33, 0xD4}));
}

// ---- converters, without the graph --------------------------------------------------------

TEST(TransformConversion, EdgeCasesOfTheParameters) {
    SAMPLE_LAYOUT l;
    ASSERT_TRUE(layoutOf({0x4200, 0x4010, 0x4210, 0x4010}, &l));
    // Parses the request into fresh parameters, converts one sample of two 16-bit coordinates and
    // returns both as raw 16-bit words. As p is new in each call, no request can profit from what
    // an earlier one has set.
    auto run = [&](const char* json, uint16_t x, uint16_t y) {
        TRANSFORM_PARAMS p;
        EXPECT_EQ(parseTransformUpdate(json, -1, &p), 1) << json;
        Bytes s = {(uint8_t)(x >> 8), (uint8_t)x, (uint8_t)(y >> 8), (uint8_t)y};
        transformSamples(makeAffineTransform(p), l, s.data(), 1);
        return std::make_pair(laser::get16(s.data()), laser::get16(s.data() + 2));
    };
    // Mirror X maps (X, Y) to (-X, Y).
    auto r = run(R"({"jsonrpc":"2.0","method":"update","params":{"mirror":[true,false]}})", 0x2000, 0x1234);
    // 0x2000 is a quarter of full scale; its negative in 16-bit two's complement is 0x10000 -
    // 0x2000 = 0xE000.
    EXPECT_EQ(r.first, 0xE000u);
    EXPECT_EQ(r.second, 0x1234u);
    // 90 degrees turns the positive X axis into the positive Y axis.
    r = run(R"({"jsonrpc":"2.0","method":"update","params":{"rotation":[90]}})", 0x4000, 0x0000);
    EXPECT_LE(r.first, 0x0001u);
    EXPECT_TRUE(r.first == 0 || r.first == 0xFFFF);
    EXPECT_EQ(r.second, 0x4000u);
    // Scaling only: rotation and translation are back to their defaults.
    r = run(R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[0.5,2]}})", 0x4000, 0x1000);
    // X is halved from 0x4000 to 0x2000, and Y is doubled from 0x1000 to 0x2000. A rotation left
    // over from the previous request would have swapped the axes.
    EXPECT_EQ(r.first, 0x2000u);
    EXPECT_EQ(r.second, 0x2000u);
    // A layout with X but no Y passes unchanged.
    SAMPLE_LAYOUT xOnly;
    ASSERT_TRUE(layoutOf({0x4200, 0x4010, 0x5214, 0x0000}, &xOnly));
    Bytes s = {0x40, 0x00, 0xFF};
    TRANSFORM_PARAMS p;
    // A large shift, so that X would visibly move if the layout were converted in spite of its
    // missing Y.
    p.translationX = 0.9;
    EXPECT_FALSE(transformSamples(makeAffineTransform(p), xOnly, s.data(), 1));
    EXPECT_EQ(s, (Bytes{0x40, 0x00, 0xFF}));
}

TEST(UpdateRequest, RefusalsNameTheMemberAndWhatIsWrong) {
    struct Case {
        const char* text;
        // A piece of the expected message, searched for within the fault text, so the wording
        // around it may change without breaking the row.
        const char* reason;
    };
    // In the last row the object takes up positions 0 to 34 and a space follows at 35, so the
    // stray x sits at offset 36: offsets count from 0 and name the first character that is not
    // white space.
    const Case cases[] = {
        {"[1]", "not a JSON object"},
        {R"({"method":"update","params":{"scaling":[2]}})", "member 'jsonrpc' missing"},
        {R"({"jsonrpc":"1.0","method":"update"})", "member 'jsonrpc' is \"1.0\": \"2.0\" expected"},
        {R"({"jsonrpc":"2.0","method":"update","extra":1})", "unknown member 'extra'"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[2]},"id":7})", "member 'id' not allowed"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"shear":[2]}})", "params: unknown member 'shear'"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":2}})", "params: member 'scaling': an array expected"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1,x]}})",
         "params: member 'scaling' element 1: 'x' is not a finite number"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"mirror":[1,0]}})",
         "params: member 'mirror' element 0: '1' is not a boolean"},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1],"scaling":[2]}})",
         "params: member 'scaling' given twice"},
        {R"({"jsonrpc":"2.0","method":"update"} x)", "text after the object at offset 36"},
    };
    for (const Case& c : cases) {
        TRANSFORM_PARAMS p;
        UPDATE_FAULT fault{};
        RPC_NOTIFICATION call;
        // The length -1 means that the text runs to its terminating zero. The two extra arguments
        // receive the fault and what is known of the call, which an answer needs later.
        EXPECT_EQ(parseTransformUpdate(c.text, -1, &p, &fault, &call), -1) << c.text;
        EXPECT_NE(std::string(fault.text).find(c.reason), std::string::npos) << c.text << " gave: " << fault.text;
    }
    // A request with an "id" is refused (the filters take notifications)
    // and answered with a JSON-RPC 2.0 error object.
    TRANSFORM_PARAMS p;
    UPDATE_FAULT fault{};
    RPC_NOTIFICATION call;
    // This request has two faults, and the unknown member comes first in the text. The "id" is the
    // one reported, so its refusal takes precedence over what is wrong inside "params".
    ASSERT_EQ(parseTransformUpdate(R"({"jsonrpc":"2.0","method":"update","params":{"shear":[1]},"id":"a1"})", -1, &p,
                                   &fault, &call),
              -1);
    char answer[512];
    // The answer is built from both results of the parser: the message comes from the fault, the
    // id from the call. The id goes back as it was written, quotes included. In JSON-RPC 2.0 the
    // code -32600 stands for an invalid request.
    formatRpcError(call, fault, answer, sizeof answer);
    EXPECT_STREQ(answer, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"member 'id' not allowed: the filter takes )"
                         R"(notifications, which have no id"},"id":"a1"})");
    UGC_TRANSFORM t;
    // The correction's parser reports in the same form, into the same fault object, whose earlier
    // text is replaced. The offending element is quoted as written, so the string "x" shows up
    // with its own quotes.
    EXPECT_EQ(parseUGCUpdate(R"({"jsonrpc":"2.0","method":"update","params":{"bow":[1,"x"]}})", -1, &t, &fault), -1);
    EXPECT_STREQ(fault.text, "params: member 'bow' element 1: '\"x\"' is not a finite number");
}

TEST(UpdateRequest, TableOfAcceptanceRules) {
    struct Case {
        const char* text;
        int result;  // of parseTransformUpdate: 1 update, 0 nothing, -1 rejected
    };
    // Some neighbouring rows differ in small ways: empty "params" is an update to the defaults
    // (1), while absent "params" is nothing to do (0). More array elements than axes are accepted.
    // White space is allowed within and after the object but not before it, and a line break
    // inside a string is refused.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[0.5,0.5],"rotation":[90]}})", 1},
        {R"({ "jsonrpc" : "2.0" ,	"method":"update", "params" : { "mirror" : [ true , false ] } }
)", 1},
        {R"({"jsonrpc":"2.0","method":"update","params":{}})", 1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"rotation":[]}})", 1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[2,3,4,5]}})", 1},
        {R"({"jsonrpc":"2.0","method":"update"})", 0},
        {R"({"jsonrpc":"2.0","method":"reset","params":{"scaling":[2]}})", 0},
        {R"({"jsonrpc":"2.0"})", 0},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[2]},"id":1})", -1},
        {R"({"method":"update","params":{"scaling":[2]}})", -1},
        {R"({"jsonrpc":"1.0","method":"update","params":{"scaling":[2]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"shear":[2]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":2}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1,x]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1.2.3]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1,]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1e999]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"mirror":[1,0]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"mirror":[TRUE]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1],"scaling":[2]}})", -1},
        {R"({"jsonrpc":"2.0","method":"update","extra":1})", -1},
        {R"({"jsonrpc":"2.0","method":"update",})", -1},
        {R"({"jsonrpc":"2.0","method":"update"} x)", -1},
        {R"({"jsonrpc":"2.0","method":"upd
ate"})", -1},
        {R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[1])", -1},
        {R"( {"jsonrpc":"2.0"})", -1},
        {"[1]", -1},
        {"", 0},
    };
    for (const Case& c : cases) {
        TRANSFORM_PARAMS p;
        // A value that differs from the default 0, so that both an overwrite and a reset to the
        // defaults would be noticed.
        p.rotation = 7;
        EXPECT_EQ(parseTransformUpdate(c.text, -1, &p), c.result) << c.text;
        // Only an accepted update may change the parameters. A fault can come late in the text, as
        // with the second "scaling" after a good first one, so nothing may reach p before the
        // whole request has passed.
        if (c.result <= 0) {
            EXPECT_EQ(p.rotation, 7) << "unchanged: " << c.text;
        }
    }
    TRANSFORM_PARAMS p;
    // A null text counts as empty even when the length claims ten characters.
    EXPECT_EQ(parseTransformUpdate(nullptr, 10, &p), 0);
    // An explicit length ends the text there.
    const char* text = R"({"jsonrpc":"2.0"}garbage)";
    // The object is exactly 17 characters long, so the parser must stop before "garbage". What is
    // left is well formed but names no method, hence 0; read to its end, the same text is
    // rejected.
    EXPECT_EQ(parseTransformUpdate(text, 17, &p), 0);
    EXPECT_EQ(parseTransformUpdate(text, -1, &p), -1);
    // Members not given take their defaults, not earlier values.
    ASSERT_EQ(parseTransformUpdate(R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[3]}})", -1, &p), 1);
    EXPECT_EQ(p.scalingX, 3);
    // A one-element array sets X only; Y gets the default 1, not a copy of the 3.
    EXPECT_EQ(p.scalingY, 1);
    EXPECT_EQ(p.rotation, 0);
    EXPECT_FALSE(p.mirrorX);
}

// ---- inputs in a graph ----------------------------------------------------------------------

namespace {

// Puts a filter of the given style between a test source and a test sink, so that a message handed
// to pass() can be compared with what received() returns after it went through the filter.
class RaylumeGraphTest : public FilterGraphTest {
protected:
    // The patch names tie the chain together: the source's jack leads to the service 'flt', and
    // that one to the sink's 'out'. The filter has objID 20, the address for remote calls. The
    // text in filterExtra is inserted inside the filter's tag, so it must start with a space and
    // hold complete attributes.
    bool build(const std::string& style, const std::string& filterExtra = "") {
        return buildGraph(
            "<tsrSetup><sourceDriver driverID='TestSource' name='src'><feed name='f'><trunk name='t'>"
            "<jack name='j' patch='flt'/></trunk></feed></sourceDriver>"
            "<filterDriver driverID='Raylume' name='fx' objID='20' style='" +
            style + "'" + filterExtra +
            "><service name='flt' style='lapro' patch='out'/></filterDriver>"
            "<sinkDriver driverID='TestSink' name='snk'><module name='m'><service name='out'/></module></sinkDriver>"
            "</tsrSetup>");
    }
};

}  // namespace

TEST_F(RaylumeGraphTest, FragmentsThatSplitSamplesLeaveWithWholeSamples) {
    ASSERT_TRUE(build("shutter")) << fault();
    Tags tags = {0x4200, 0x4010, 0x4210, 0x4010, 0x4100, 0x5214, 0x51CC, 0x0000};  // 7 bytes, shutter at 4
    // 140 bytes are 20 samples of 7 bytes.
    Bytes all(140, 0);
    for (size_t i = 0; i < all.size(); i++) all[i] = (uint8_t)(i * 2);  // even: shutter bits clear
    // The cut at 100 falls inside the fifteenth sample: 14 samples make 98 bytes, and 2 bytes are
    // left over. The sequel brings no tags, so the filter has to remember both the layout and
    // these 2 bytes.
    pass(laser::message(3, 100, 0x03, &tags, 0x01, 1, 2, Bytes(all.begin(), all.begin() + 100)));
    pass(laser::message(3, 100, 0xC0, nullptr, 0, 0, 0, Bytes(all.begin() + 100, all.end())));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 2u);
    Bytes first = laser::samplesOf(got[0]), second = laser::samplesOf(got[1]);
    // The 2 left-over bytes are held back here and lead the next message: 2 + 40 = 42 bytes, or 6
    // samples.
    EXPECT_EQ(first.size(), 98u);
    EXPECT_EQ(second.size(), 42u);
    EXPECT_EQ(laser::get16(got[0].data()), got[0].size()) << "totalSize follows the new length";
    EXPECT_EQ(laser::get16(got[1].data()), got[1].size());
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    Bytes expected = all;
    // The shutter bytes are at 4, 11, 18 and so on, counted over the joined frame. Counting from
    // the start of the second fragment instead would hit the wrong bytes, since it begins 2 bytes
    // into a sample.
    for (size_t at = 4; at < expected.size(); at += 7) expected[at] |= 1;
    EXPECT_EQ(joined, expected) << "every sample whole, every shutter byte set once";
}

TEST_F(RaylumeGraphTest, AnyFragmentSizesGiveWholeSamples) {
    ASSERT_TRUE(build("shutter")) << fault();
    Tags tags = laser::xy16shutterRgb16();  // 11 bytes, shutter at 4
    // A fixed seed makes each run use the same frames and cuts, so a failure can be repeated.
    uint32_t seed = 7;
    auto rnd = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The upper half of the state is used because the low bits of such a generator repeat
        // after short periods.
        return (seed >> 16) % n;
    };
    // All frames go through one filter, so bytes wrongly kept from one frame would spoil the next.
    for (int frame = 0; frame < 20; frame++) {
        // received() returns everything since the graph was built; this mark tells where the
        // messages of the current frame begin.
        const size_t before = received().size();
        // Between 5 and 34 whole samples, which is 55 to 374 bytes.
        Bytes all(11 * (5 + rnd(30)));
        for (uint8_t& b : all) b = (uint8_t)(rnd(128) * 2);
        size_t at = 0;
        bool first = true;
        while (at < all.size()) {
            // The first ten frames use pieces of 1 to 12 bytes. Many are shorter than the 11-byte
            // sample, so that the carried bytes have to build up over several messages before one
            // sample is complete. Later pieces have up to 60 bytes and can hold several samples.
            // The last piece takes what remains.
            size_t n = std::min(all.size() - at, (size_t)(1 + rnd(frame < 10 ? 12 : 60)));
            Bytes piece(all.begin() + (long)at, all.begin() + (long)(at + n));
            // The first piece alone carries the tags and the chunk type 0x03; the others are
            // sequels of type 0xC0.
            pass(first ? laser::message(0, (uint32_t)frame, 0x03, &tags, 0x01, 1, 2, piece)
                       : laser::message(0, (uint32_t)frame, 0xC0, nullptr, 0, 0, 0, piece));
            first = false;
            at += n;
        }
        Bytes joined;
        std::vector<Bytes> got = received();
        for (size_t i = before; i < got.size(); i++) {
            const Bytes& m = got[i];
            Bytes s = laser::samplesOf(m);
            // A message without sample bytes also satisfies this. Whether any bytes went missing
            // is settled by the comparison of the joined frame below.
            EXPECT_EQ(s.size() % 11, 0u) << "frame " << frame;
            EXPECT_EQ(laser::get16(m.data()), m.size());
            joined.insert(joined.end(), s.begin(), s.end());
        }
        Bytes expected = all;
        for (size_t k = 4; k < expected.size(); k += 11) expected[k] |= 1;
        EXPECT_EQ(joined, expected) << "frame " << frame;
    }
}

TEST_F(RaylumeGraphTest, CarryOverOfTheLongestSampleStaysWhole) {
    ASSERT_TRUE(build("shutter")) << fault();
    // 255 words of colour and precision tags: 510-byte samples, the shutter last.
    Tags tags(510, 0x4010);
    // The layout traced: the colour has one byte plus 507 from the precision tags at 1 to 507, so
    // it fills offsets 0 to 507. The shutter follows at 508 and one more plain byte at 509, which
    // gives 510.
    tags[0] = 0x5000;
    tags[508] = 0x4100;
    tags[509] = 0x4300;
    Bytes sample(510, 0x10);
    Bytes two = sample;
    two.insert(two.end(), sample.begin(), sample.end());
    // 1019 bytes: two samples but the last byte, then that byte in a sequel.
    pass(laser::message(0, 1, 0x03, &tags, 0x01, 1, 2, Bytes(two.begin(), two.begin() + 1019)));
    pass(laser::message(0, 1, 0xC0, nullptr, 0, 0, 0, Bytes(two.begin() + 1019, two.end())));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 2u);
    // Of the 1019 bytes, 510 leave at once and 509 wait for the sequel, the largest remainder a
    // sample of this size can leave.
    EXPECT_EQ(laser::samplesOf(got[0]).size(), 510u);
    Bytes tail = laser::samplesOf(got[1]);
    ASSERT_EQ(tail.size(), 510u) << "509 carried bytes and the last one";
    // The shutter at 508 was the last of the carried bytes. 0x10 turning into 0x11 shows that it
    // was converted after the sample had been put together.
    EXPECT_EQ(tail[508], 0x11);
}

TEST_F(RaylumeGraphTest, UndecodableConfigurationDropsGraphicsUntilOneBuilds) {
    ASSERT_TRUE(build("shutter")) << fault();
    // The tag 0x6000 belongs to a category that the layout builder refuses, so no layout comes
    // from this list.
    Tags bad = {0x4200, 0x6000};
    Tags good = {0x4100, 0x0000};
    pass(laser::message(2, 1, 0x02, &bad, 0x01, 1, 2, Bytes{0, 0}));
    // Without tags this message relies on the current configuration, which is the refused one, so
    // it is dropped as well.
    pass(laser::message(2, 2, 0x02, nullptr, 0, 0, 0, Bytes{0, 0}));
    pass(laser::message(2, 3, 0x00, &bad, 0x01, 1, 2, Bytes{}));  // configuration only: passes
    // The one message received is the third: there are no samples in it that could leave
    // unconverted.
    EXPECT_EQ(received().size(), 1u);
    // A usable configuration ends the dropping at once, within the message that brings it. A
    // sample is a single shutter byte here, so the two bytes are two samples.
    pass(laser::message(2, 4, 0x02, &good, 0x01, 1, 2, Bytes{0x00, 0x80}));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(laser::samplesOf(got[1]), (Bytes{0x01, 0x81}));
}

TEST_F(RaylumeGraphTest, OneChannelPerInputAndCloseReleasesIt) {
    ASSERT_TRUE(build("shutter")) << fault();
    RecordingWriter log;
    // The log is declared before the swap and is therefore destroyed after it, so the writer
    // exists for as long as the swap object does.
    WriterSwap swap(env(), &log, 26);
    Tags tags = {0x4100, 0x0000};
    // The first channel with a configuration takes the input; from here on, channel 3 owns it.
    pass(laser::message(3, 1, 0x02, &tags, 0x01, 1, 2, Bytes{0x00}));
    pass(laser::message(5, 2, 0x02, &tags, 0x01, 1, 2, Bytes{0x00}));  // routed: warned
    pass(laser::message(5, 3, 0x02, nullptr, 0, 0, 0, Bytes{0x00}));   // dropped quietly
    // Only the message of channel 3 came through; both of channel 5 were held back, with or
    // without a configuration.
    EXPECT_EQ(received().size(), 1u);
    EXPECT_NE(log.joined().find("ShutterFilterInput<flt>|Process: Further channels ignored, channelID=5"),
              std::string::npos)
        << log.joined();
    // The closing message is itself still delivered, and the input becomes free after it.
    pass(laser::message(3, 4, 0x02, &tags, 0x03, 1, 2, Bytes{0x00}));  // routing and close
    pass(laser::message(5, 5, 0x02, &tags, 0x01, 1, 2, Bytes{0x02}));  // now adopted
    std::vector<Bytes> got = received();
    // The three are both messages of channel 3 and the last one of channel 5.
    ASSERT_EQ(got.size(), 3u);
    // The input byte was 0x02 while the others were 0x00, so 0x03 identifies the message sent
    // after the change of channel.
    EXPECT_EQ(laser::samplesOf(got[2]), (Bytes{0x03}));
}

TEST_F(RaylumeGraphTest, ChangedServiceModeRebuildsTheLayout) {
    ASSERT_TRUE(build("shutter")) << fault();
    Tags tags = {0x4100, 0x0000};
    pass(laser::message(0, 1, 0x02, &tags, 0x01, 1, 2, Bytes{0x00}));
    pass(laser::message(0, 2, 0x01, nullptr, 0, 0, 0, Bytes{0x00}));  // a wave chunk in frame mode: dropped
    // The tags equal those of the first message, and only the service mode differs. Comparing the
    // tags alone would miss the change and leave the filter in frame mode, where chunk type 0x01
    // is dropped, as the message before has shown.
    pass(laser::message(0, 3, 0x01, &tags, 0x01, 1, 1, Bytes{0x00}));  // same words, continuous mode
    pass(laser::message(0, 4, 0x05, nullptr, 0, 0, 0, Bytes{0x00}));  // unknown chunk type: dropped
    std::vector<Bytes> got = received();
    // The first and the third message; the wave chunk sent in frame mode and the unknown type are
    // missing.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(laser::samplesOf(got[1]), (Bytes{0x01}));
}

TEST_F(RaylumeGraphTest, UpdatesThroughTheEntityAndItsBadRequests) {
    ASSERT_TRUE(build("transform")) << fault();
    // The call addresses the entity by its objID 20, while the samples run through an input of its
    // service. The update therefore has to travel from the entity to the input.
    EXPECT_EQ(mgr()->remoteCall(&err, 20, R"({"jsonrpc":"2.0","method":"update","params":{"scaling":[0.5,0.5]}})",
                                nullptr, nullptr),
              0);
    // The "id" makes this a request that expects an answer, which is refused with a negative
    // result, even though no method is named.
    EXPECT_LT(mgr()->remoteCall(&err, 20, R"({"jsonrpc":"2.0","id":3})", nullptr, nullptr), 0);
    Tags tags = {0x4200, 0x4210};
    pass(laser::message(0, 1, 0x02, &tags, 0x01, 1, 2, Bytes{0x40, 0x20}));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 1u);
    // With 8-bit coordinates, 0x40 is halved to 0x20 and 0x20 to 0x10.
    EXPECT_EQ(laser::samplesOf(got[0]), (Bytes{0x20, 0x10})) << "the failed call changed nothing";
}

TEST_F(RaylumeGraphTest, TheRpcAttributeSetsTheTransformBeforeTheFirstFrame) {
    // The attribute is enclosed in single quotes because the JSON text needs the double ones. It
    // holds the same kind of request as a remote call.
    ASSERT_TRUE(build("transform", " rpc='{\"jsonrpc\":\"2.0\",\"method\":\"update\",\"params\":{\"mirror\":[true]}}'"))
        << fault();
    Tags tags = {0x4200, 0x4210};
    pass(laser::message(0, 1, 0x02, &tags, 0x01, 1, 2, Bytes{0x40, 0x20}));
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 1u);
    // The one-element array mirrors X only: 0x40 becomes its negative 0xC0, and Y stays 0x20.
    EXPECT_EQ(laser::samplesOf(got[0]), (Bytes{0xC0, 0x20}));
}

TEST_F(RaylumeGraphTest, CreationFaults) {
    struct Case {
        // These are the attributes of the filter's tag; service is the XML placed inside it, empty
        // when the filter alone is to fail.
        const char* filter;
        const char* service;
        const char* text;
    };
    // A missing and an empty style give the same message. In the rows with 'Shutter' and 'UGC' the
    // filter's own style is accepted, and it is the service inside that is refused.
    const Case cases[] = {
        {"driverID='Raylume' name='a'", "", "No style provided"},
        {"driverID='Raylume' name='a' style=''", "", "No style provided"},
        // A misspelt filter names itself, before the manager's line.
        {"driverID='Raylume' name='a' style='transfrom'", "", "Unknown style: transfrom"},
        {"driverID='Raylume' name='a' style='prism'", "", "Driver 'Raylume' createEntity() failed"},
        {"driverID='Raylume' name='a' style='Shutter'", "<service name='s'/>", "No style provided"},
        {"driverID='Raylume' name='a' style='UGC'", "<service name='s' style='dmx'/>", "Unknown style: dmx"},
        {"driverID='Raylume' name='a' style='transform' setup='gain: 2'", "", "Setup - Invalid parameter: gain"},
        {"driverID='Raylume' name='a' style='transform' rpc='{\"jsonrpc\":\"1.0\"}'", "", "Object invocation failed"},
    };
    for (const Case& c : cases) {
        std::string xml = std::string("<tsrSetup><filterDriver ") + c.filter + ">" + c.service + "</filterDriver></tsrSetup>";
        // A fault anywhere in the setup makes the whole build return null.
        EXPECT_EQ(mgr()->buildFromXML(&err, xml.c_str()), nullptr) << c.text;
        EXPECT_NE(fault().find(c.text), std::string::npos) << fault();
    }
    // Style names are matched without regard to case, for the filter as well as for its service.
    // The service gets an objID of its own so that the call below can reach it.
    std::string ok = "<tsrSetup><filterDriver driverID='Raylume' name='a' style='TRANSFORM' objID='9'>"
                     "<service name='s' style='LAPRO' objID='8'/></filterDriver></tsrSetup>";
    ASSERT_NE(mgr()->buildFromXML(&err, ok.c_str()), nullptr) << fault();
    // The shutter's and the services' remote calls answer -1.
    EXPECT_LT(mgr()->remoteCall(&err, 8, R"({"jsonrpc":"2.0","method":"update"})", nullptr, nullptr), 0);
}

// The framework on its own: a driver from the kit's table with an empty
// output patch, its service and inputs let go of in every order.
class FilterFrameworkTest : public ManagerTest {};

TEST_F(FilterFrameworkTest, LastInputOfAnAbandonedServiceTakesItAlongAndTheDriverStays) {
    // The patch has to be initialised before its interface is handed to the entity and the
    // service.
    Patch* patch = MEM_NEW(Patch, "Patch");
    ASSERT_EQ(patch->init(env()), 0);
    // One parameter block serves both creations; the fields not set here stay zero. Name and style
    // are overwritten before the service is made.
    IDD_SETUP_PARAM setup{};
    setup.name = "fx";
    setup.style = "transform";
    IDDHND_FILTER_ENTITY entity = laproFilter_driver.createEntity(env(), nullptr, patch->iface(), &setup);
    ASSERT_NE(entity, nullptr);
    setup.name = "flt";
    setup.style = "lapro";
    IDD_SERVICE* service = laproFilter_driver.createService(env(), entity, patch->iface(), &setup);
    ASSERT_NE(service, nullptr);
    EXPECT_STREQ(idd::diagString(service), "TransformFilterService<flt>");
    int replies = 0;
    // A lambda without captures converts to the plain function pointer that the call expects, so
    // the counter has to travel through the context pointer.
    auto reply = [](void* ctx, const char*) { ++*static_cast<int*>(ctx); };
    // The service refuses remote calls and does so without calling reply, so a caller waiting for
    // an answer has only the return value to go by.
    EXPECT_EQ(idd::rpcInvoke(service, env(), "{}", 2, reply, &replies), -1);
    EXPECT_EQ(replies, 0);
    // Two inputs of one service, so that letting go of the first can be told from letting go of
    // the last.
    IDD_INPUT* a = idd::requestInput(service, env(), nullptr);
    IDD_INPUT* b = idd::requestInput(service, env(), nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(idd::diagString(a), "TransformFilterInput<flt>");
    EXPECT_EQ(idd::getStatus(a, env()), 0u);
    EXPECT_EQ(idd::changeState(a, env(), 0, STREAM_STATE_RUNNING), STREAM_STATE_RUNNING);
    // The clone is a further hold that has to be given back with an abandon of its own. It goes
    // first, which must leave a and b usable.
    IDD_INPUT* c = idd::clone(a, env());
    ASSERT_NE(c, nullptr);
    idd::abandon(c, env());
    // After this call the service pointer must not be used any more, although the object is still
    // there for a and b.
    idd::abandon(service, env());  // kept: two inputs hold it
    idd::abandon(a, env());
    idd::abandon(b, env());        // the last: the service goes with it
    // A null input tolerates every slot and frees what it is given.
    EXPECT_EQ(filterInputFuncTable.changeState(nullptr, env(), 0, 9), 9);
    EXPECT_EQ(filterInputFuncTable.getStatus(nullptr, env()), 0u);
    filterInputFuncTable.process(nullptr, env(), ddenv::allocTaxiBuffer(env(), nullptr, 8));
    EXPECT_EQ(filterServiceFuncTable.requestInput(nullptr, env(), nullptr), nullptr);
    // The entity outlives the service that went with the last input and has to be destroyed
    // explicitly. It goes before the patch whose interface it was given.
    laproFilter_driver.destroyEntity(env(), entity);
    patch->fini(env());
    MEM_DELETE(patch);
}

TEST(ShutterConversion, MaskRunsAndSampleLoopAgree) {
    // The range crosses 32, the largest sample size for which a mask is built; sizes 33 and 34
    // have to take the plain loop.
    for (unsigned size = 1; size <= 34; size++) {
        SAMPLE_LAYOUT l{};
        l.sampleSize = (uint16_t)size;
        l.shutterPresent = 1;
        // Moves the shutter through the sample as the size grows: offset 0 for size 1, 5 for size
        // 7, 24 for size 34. The result stays below the size.
        l.shutterOffset = (uint16_t)(size * 5 / 7);
        SHUTTER_MASK mask;
        buildShutterMask(l, &mask);
        // The smallest multiple of 64 that the sample size divides, after which the pattern of
        // shutter positions repeats in step with 64-byte blocks. For size 7 that is 448, for size
        // 3 it is 192, and for 32 it stays 64.
        unsigned period = 64;
        while (period % size) period += 64;
        EXPECT_EQ(mask.length, size <= 32 ? period : 0u) << size;
        // The counts lie around 16 and 64, and include 0, so that runs end both on and beside
        // block boundaries.
        for (unsigned count : {0u, 1u, 15u, 16u, 17u, 40u, 63u, 64u, 65u, 129u, 200u}) {
            Bytes a(count * size + 3);
            // As 37 is odd, the lowest bit alternates from byte to byte. A bit set in a byte next
            // to the shutter would therefore show.
            for (size_t i = 0; i < a.size(); i++) a[i] = (uint8_t)(i * 37 + size);
            Bytes b = a;
            openShutters(l, &mask, a.data(), count);
            // A null mask selects the sample loop, which serves as the reference for the masked
            // result.
            openShutters(l, nullptr, b.data(), count);
            EXPECT_EQ(a, b) << size << " " << count;
            for (unsigned i = 0; i < count; i++) EXPECT_EQ(a[i * size + l.shutterOffset] & 1, 1);
            // Converting whole blocks could reach beyond the last sample. This checks the first of
            // the three extra bytes against its original value; the other two are covered by the
            // comparison with the loop.
            EXPECT_EQ(a[count * size], (uint8_t)(count * size * 37 + size)) << "the trailing bytes stay";
        }
    }
}

// ---- correction -------------------------------------------------------------------------------

namespace {

// One 16-bit X/Y sample with one colour byte through the correction of json.
struct Corrected {
    // The coordinates are the raw 16-bit words, so negative positions appear as 0x8000 and above.
    unsigned x, y, colour;
    bool clipped;
};
// Runs one request and one sample through the correction. The colour starts at 0xAA so that
// darkening, which sets it to 0, can be seen. A refused request is reported here and leaves the
// identity in place.
Corrected correct(const char* json, unsigned x, unsigned y) {
    SAMPLE_LAYOUT l;
    EXPECT_TRUE(layoutOf({0x4200, 0x4010, 0x4210, 0x4010, 0x5214, 0x0000}, &l));
    UGC_TRANSFORM t = ugcIdentity();
    EXPECT_EQ(parseUGCUpdate(json, -1, &t), 1) << json;
    Bytes s = {(uint8_t)(x >> 8), (uint8_t)x, (uint8_t)(y >> 8), (uint8_t)y, 0xAA};
    bool clipped = correctSamples(t, l, s.data(), 1);
    return Corrected{laser::get16(s.data()), laser::get16(s.data() + 2), s[4], clipped};
}

// Wraps the members of "params" into a complete update request. Callers take c_str() of the
// returned temporary, which is valid until the end of the statement and so must not be kept.
std::string ugc(const std::string& params) { return R"({"jsonrpc":"2.0","method":"update","params":{)" + params + "}}"; }

}  // namespace

// One rounding: a product exactly halfway between two floats, nudged by a
// term far below double precision's reach, rounds the way the nudge says
// (a second rounding of the double sum would tie to even both times).
TEST(UGCConversion, FusedMultiplyAddRoundsOnce) {
    const float a = 1.0f + 0x1p-12f;  // a a = 1 + 2^-11 + 2^-24
    for (auto fma : {fusedMultiplyAdd, fusedMultiplyAddByOddRounding}) {
        // Floats just above 1 are 2^-23 apart, so the 2^-24 in the product is exactly half a step.
        // The nudge of 2^-60 is too small for a double at this magnitude, and a sum rounded there
        // first would end as 1 + 2^-11. This check and the last of the four tell the two ways
        // apart.
        EXPECT_EQ(fma(a, a, 0x1p-60f), 1.0f + 0x1p-11f + 0x1p-23f);
        EXPECT_EQ(fma(a, a, -0x1p-60f), 1.0f + 0x1p-11f);
        EXPECT_EQ(fma(-a, a, 0x1p-60f), -(1.0f + 0x1p-11f));
        EXPECT_EQ(fma(-a, a, -0x1p-60f), -(1.0f + 0x1p-11f + 0x1p-23f));
        // An exact cancellation, 1.5 - 1.5, has to give zero.
        EXPECT_EQ(fma(3.0f, 0.5f, -1.5f), 0.0f);
        // The product 3e39 is beyond the largest float, about 3.4e38, and becomes infinity.
        EXPECT_EQ(fma(3e38f, 10.0f, 0.0f), INFINITY);
        EXPECT_TRUE(std::isnan(fma(NAN, 1.0f, 1.0f)));
    }
#if defined(__GLIBC__)
    // The rounding to odd agrees with glibc's correctly rounded fmaf on
    // random operands, cancelling ones among them.
    uint32_t r = 12345;
    auto next = [&r] {
        r = r * 1664525u + 1013904223u;
        return r;
    };
    for (int i = 0; i < 200000; i++) {
        // 24 random bits fit a float exactly, so x is not rounded on the way in; its exponent
        // shift lies between -44 and -5. The order in which the two next() calls run is up to the
        // compiler, which does no harm, since both functions get the same operands.
        const float x = std::ldexp((float)(next() >> 8), (int)(next() % 40) - 44);
        const float y = std::ldexp((float)(next() >> 8) * ((next() & 1) ? -1.0f : 1.0f), (int)(next() % 40) - 44);
        // In every third round z is the negative of the rounded product, off by at most 63 x 2^-24
        // of it. The leading bits cancel then, and the result hangs on the low bits that rounding
        // the product too early would lose.
        const float z = (i % 3 == 0) ? -(x * y) * (1.0f + std::ldexp((float)(next() % 64), -24))
                                     : std::ldexp((float)(next() >> 8), (int)(next() % 80) - 60);
        ASSERT_EQ(fusedMultiplyAddByOddRounding(x, y, z), std::fmaf(x, y, z)) << x << " " << y << " " << z;
    }
#endif
}

TEST(UGCConversion, EdgeCasesOfTheCorrection) {
    // Shear moves (0, 0.5) to X = 0.25 and leaves Y.
    Corrected c = correct(ugc(R"("shear":[0.5,0])").c_str(), 0x0000, 0x4000);
    // Y is 0x4000, or 0.5, and adds 0.5 x 0.5 = 0.25 to X, which is 0x2000.
    EXPECT_EQ(c.x, 0x2000u);
    EXPECT_EQ(c.y, 0x4000u);
    EXPECT_FALSE(c.clipped);
    // Pre-offset moves right by half of full scale; right of the middle clips.
    c = correct(ugc(R"("preOffset":[0.5,0])").c_str(), 0x1000, 0x1000);
    // 0x1000 is 0.125; with 0.5 added it is 0.625, or 0x5000. The position is within range, so the
    // colour is kept.
    EXPECT_EQ(c.x, 0x5000u);
    EXPECT_EQ(c.colour, 0xAA);
    c = correct(ugc(R"("preOffset":[0.5,0])").c_str(), 0x6000, 0x1000);
    // 0x6000 is 0.75 and would move to 1.25. It is pinned to the largest positive value, and the
    // sample's colour is cleared along with it.
    EXPECT_EQ(c.x, 0x7FFFu);
    EXPECT_EQ(c.colour, 0) << "darkened";
    EXPECT_TRUE(c.clipped);
    // Linearity bends Y only: Y' = y + 0.2 y^2.
    c = correct(ugc(R"("linearity":[0,0.2])").c_str(), 0x4000, 0x4000);
    EXPECT_EQ(c.x, 0x4000u);
    // 0.55 x 32768 is 18022.4, and the fraction is cut off, which leaves 0x4666. X is unchanged
    // because its own coefficient is 0.
    EXPECT_EQ(c.y, 0x4666u) << "0.5 + 0.2 x 0.25";
    // Exactly +1.0 of full scale is pinned and counts as clipped.
    c = correct(ugc(R"("postOffset":[0.5,0])").c_str(), 0x4000, 0);
    // 0.5 + 0.5 gives 1.0, which would be 0x8000, and as a signed 16-bit value that is -1.0.
    // Without the pinning the beam position would jump to the opposite edge.
    EXPECT_EQ(c.x, 0x7FFFu);
    EXPECT_TRUE(c.clipped);
    // A one-element array sets only X.
    c = correct(ugc(R"("postScale":[0.5])").c_str(), 0x4000, 0x4000);
    EXPECT_EQ(c.x, 0x2000u);
    EXPECT_EQ(c.y, 0x4000u);
    // Values beyond single precision, unknown members, the transform's members: rejected.
    UGC_TRANSFORM t = ugcIdentity();
    // 1e39 is a finite double but exceeds the largest float, about 3.4e38, so it would turn into
    // infinity when stored.
    EXPECT_EQ(parseUGCUpdate(ugc(R"("bow":[1e39])").c_str(), -1, &t), -1);
    EXPECT_EQ(parseUGCUpdate(ugc(R"("scaling":[1])").c_str(), -1, &t), -1);
    // The mere presence of an "id" is what counts; null does not turn the request into a
    // notification.
    EXPECT_EQ(parseUGCUpdate(R"({"jsonrpc":"2.0","method":"update","id":null})", -1, &t), -1);
    // None of the three refused requests has touched the correction, which still is the identity.
    EXPECT_EQ(t.c[0], 1.0f);
}

// ---- vector blocks against the sample loop ----------------------------------------------

namespace {

// Layouts by hand: sample size, X offset/width, Y offset/width, one colour
// byte at the end (when there is room).
SAMPLE_LAYOUT handLayout(unsigned size, unsigned xo, unsigned xw, unsigned yo, unsigned yw) {
    SAMPLE_LAYOUT l{};
    // Clears everything first, so that these layouts have no shutter and, unless set below, no
    // colours.
    l.sampleSize = (uint16_t)size;
    l.x = SAMPLE_FIELD{(uint16_t)xo, (uint16_t)xw};
    l.y = SAMPLE_FIELD{(uint16_t)yo, (uint16_t)yw};
    // The last byte becomes the colour only if both coordinates end before it. With size 7 and
    // fields ending at 2 and 4 it is byte 6; with size 4 and a field ending at 4 there is no room.
    if (xo + xw < size && yo + yw < size) {
        l.colourCount = 1;
        l.colours[0] = SAMPLE_FIELD{(uint16_t)(size - 1), 1};
    }
    return l;
}

// The sizes lie on both sides of 8 and 16, where the number of windows changes, and several
// layouts put Y before X. Field widths run from 1 to 6 bytes, beyond the four that are read. The
// first layout is also the one used by throughOneTableSet().
const SAMPLE_LAYOUT kBlockLayouts[] = {
    handLayout(7, 0, 2, 2, 2),  handLayout(11, 0, 2, 2, 2), handLayout(2, 0, 1, 1, 1),  handLayout(3, 1, 1, 0, 1),
    handLayout(8, 0, 3, 4, 3),  handLayout(9, 0, 4, 4, 4),  handLayout(16, 3, 5, 9, 6), handLayout(13, 6, 2, 0, 2),
    handLayout(17, 0, 2, 2, 2), handLayout(4, 0, 2, 2, 2),  handLayout(4, 2, 2, 0, 2),  handLayout(6, 4, 2, 0, 2),
    handLayout(14, 10, 2, 12, 2),
};

// Random bytes; with `wide` the coordinates reach the edges of the range,
// so that some samples clip.
Bytes blockFrame(const SAMPLE_LAYOUT& l, unsigned count, uint32_t seed, bool wide) {
    // Five bytes more than the samples need, so that a conversion writing past the end can be
    // detected. The seed is passed by value, so equal arguments give equal frames.
    Bytes f(count * l.sampleSize + 5);
    for (uint8_t& v : f) {
        seed = seed * 1103515245u + 12345u;
        v = (uint8_t)(seed >> 16);
    }
    if (!wide)
        for (unsigned i = 0; i < count; i++) {
            // Clearing the top two bits of the leading byte keeps a coordinate between 0 and just
            // under half of full scale, which leaves room for moderate transforms.
            f[i * l.sampleSize + l.x.offset] &= 0x3F;
            f[i * l.sampleSize + l.y.offset] &= 0x3F;
        }
    return f;
}

// Converts two copies of each frame, one with the block tables and one with a null pointer, which
// selects the sample loop. Bytes and clip verdict have to agree. The path is only named in the
// messages here; the caller has to force it beforehand.
template <typename Convert>
void compareOnePath(Convert convert, const char* what, int path) {
    for (const SAMPLE_LAYOUT& l : kBlockLayouts) {
        COORD_BLOCKS blocks;
        // The tables are built once per layout and then used for all its frames, so whatever a
        // conversion leaves in them must not affect the next.
        buildCoordBlocks(l, &blocks);
        ASSERT_TRUE(coordBlocksFit(blocks, l));
        // One window serves samples of up to 8 bytes and two serve up to 16; at 17 there are none.
        EXPECT_EQ(blocks.windows, l.sampleSize <= 8 ? 1u : l.sampleSize <= 16 ? 2u : 0u) << l.sampleSize;
        // Counts just below, at and above 8 and 16 exercise full blocks and remainders; the large
        // ones run through many blocks.
        for (unsigned count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 250u, 1000u, 1020u, 2045u})
            for (bool wide : {false, true}) {
                const Bytes original = blockFrame(l, count, count * 31 + l.sampleSize, wide);
                Bytes a = original, b = original;
                const bool clipA = convert(l, a.data(), count, &blocks);
                const bool clipB = convert(l, b.data(), count, nullptr);
                EXPECT_EQ(clipA, clipB) << what << " path " << path << " size " << l.sampleSize << " count " << count;
                EXPECT_EQ(a, b) << what << " path " << path << " size " << l.sampleSize << " count " << count << " wide " << wide;
                EXPECT_TRUE(std::equal(a.end() - 5, a.end(), original.end() - 5)) << "trailing bytes stay";
            }
    }
}

// Every vector path the machine runs, each against the sample loop.
template <typename Convert>
void compareBlocksWithLoop(Convert convert, const char* what) {
    // The paths are tried in ascending order up to the best one of this machine. If the best one
    // ranks below WIDE_PATH_AVX2, the loop has no rounds and nothing is compared.
    for (int path = WIDE_PATH_AVX2; path <= bestWidePath(); path++) {
        ASSERT_TRUE(forceWidePath((WIDE_PATH)path));
        compareOnePath(convert, what, path);
    }
    // The forced path stays in effect beyond this function, so the machine's own choice is put
    // back for whatever runs next.
    forceWidePath(bestWidePath());
}

// One set of tables through parameter sets in turn, each against the
// sample loop: the tables keep what they worked out for the last set, and
// another set must replace it.
template <typename T>
void throughOneTableSet(std::initializer_list<const T*> sets,
                        bool (*convert)(const T&, const SAMPLE_LAYOUT&, uint8_t*, unsigned, const COORD_BLOCKS*),
                        uint32_t seed, bool wide) {
    const SAMPLE_LAYOUT& l = kBlockLayouts[0];
    COORD_BLOCKS blocks;
    // The tables are made once, outside both loops, so they are also carried over from one path to
    // the next.
    buildCoordBlocks(l, &blocks);
    for (int path = WIDE_PATH_AVX2; path <= bestWidePath(); path++) {
        ASSERT_TRUE(forceWidePath((WIDE_PATH)path));
        for (const T* t : sets) {
            // Each set gets the same frame, because the seed does not change. A difference can
            // then only come from the parameters or from what the tables have kept.
            const Bytes original = blockFrame(l, 100, seed, wide);
            Bytes a = original, b = original;
            convert(*t, l, a.data(), 100, &blocks);
            convert(*t, l, b.data(), 100, nullptr);
            EXPECT_EQ(a, b) << "path " << path;
        }
    }
    forceWidePath(bestWidePath());
}

}  // namespace

TEST(VectorBlocks, TransformGivesTheSampleLoopsResults) {
    TRANSFORM_PARAMS p;
    p.rotation = 33.3;
    p.scalingX = 1.7;
    // The negative factor flips Y, so that the results cover both signs.
    p.scalingY = -0.9;
    p.translationX = 0.1;
    const AFFINE_TRANSFORM_2x3 t = makeAffineTransform(p);
    compareBlocksWithLoop(
        [&](const SAMPLE_LAYOUT& l, uint8_t* s, unsigned n, const COORD_BLOCKS* b) {
            return transformSamples(t, l, s, n, b);
        },
        "transform");
    // Results on the truncation edges: exact halves and the range's ends.
    const AFFINE_TRANSFORM_2x3 half{0.5, 0.0, 0.0, 0.0, -1.0, 0.0};
    compareBlocksWithLoop(
        [&](const SAMPLE_LAYOUT& l, uint8_t* s, unsigned n, const COORD_BLOCKS* b) {
            return transformSamples(half, l, s, n, b);
        },
        "half");
    // The tables keep the fixed-point form of the last transform.
    throughOneTableSet<AFFINE_TRANSFORM_2x3>({&t, &half, &t}, transformSamples, 7, false);
}

// The fixed-point path decides most lanes from a bound on its own error:
// every X value against random Y, through transforms whose coefficients sit
// on the edges of that form (powers of two, the largest coefficient of a
// scale, translations that push results over the range's ends).
TEST(VectorBlocks, TransformAgreesOverEveryCoordinate) {
    const SAMPLE_LAYOUT l = handLayout(4, 0, 2, 2, 2);
    // As many samples as a 16-bit X has values.
    const unsigned count = 65536;
    Bytes original(count * 4);
    uint32_t seed = 99;
    for (unsigned i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        // The low byte of i goes first, so X is i with its bytes swapped. Each value still occurs
        // exactly once, but neighbouring samples lie far apart: i = 0, 1, 2 gives 0x0000, 0x0100,
        // 0x0200.
        original[i * 4] = (uint8_t)i;
        original[i * 4 + 1] = (uint8_t)(i >> 8);
        original[i * 4 + 2] = (uint8_t)(seed >> 8);
        original[i * 4 + 3] = (uint8_t)(seed >> 16);
    }
    // Each entry lists the X row and then the Y row, with the translation last in each. The value
    // 0.999969482421875 is 32767/32768, one 16-bit step below 1.
    std::vector<AFFINE_TRANSFORM_2x3> transforms = {
        {1.0, 0.0, 0.0, 0.0, 1.0, 0.0},         {0.5, 0.5, 0.0, -0.25, 0.75, 0.0},
        {2.0, 0.0, -0.5, 0.0, -2.0, 0.5},       {0.99999, 0.00001, 0.3, 0.0, 1.0, -0.7},
        {-1.0, 0.0, 0.0, 0.0, -1.0, 0.0},       {0.123456789, -0.987654321, 0.001, 0.7, 0.3, -0.002},
        {15.999, 0.0, 0.0, 0.0, 0.001, 0.0},    {1.0, 1.0, 1.0, -1.0, 1.0, -1.0},
        // Whole coefficients moved off whole results (otherwise every lane
        // is too close to a step to be decided by the fixed point).
        {1.0, 0.0, 0.3, 0.0, -1.0, 0.1},        {2.0, 0.0, -0.3, 0.0, 2.0, 0.2},
        // The largest coefficients and translations of the finest form,
        // where its 32-bit sums come closest to wrapping.
        {0.999969482421875, -0.999969482421875, 0.5, 0.999969482421875, 0.999969482421875, -0.5},
        {-0.999969482421875, -0.999969482421875, -0.4999, 0.999969482421875, -0.999969482421875, 0.4999},
    };
    for (unsigned i = 0; i < 24; i++) {
        TRANSFORM_PARAMS p;
        seed = seed * 1103515245u + 12345u;
        // The shift leaves 24 bits, and dividing by 2^24 gives a value from 0 to just under 1. The
        // rotation thus covers the full circle, the scales run from 0.25 to 1.75, and the X
        // translation from -0.25 to 0.25.
        p.rotation = (double)(seed >> 8) / (1 << 24) * 360.0;
        seed = seed * 1103515245u + 12345u;
        p.scalingX = 0.25 + (double)(seed >> 8) / (1 << 24) * 1.5;
        seed = seed * 1103515245u + 12345u;
        p.scalingY = 0.25 + (double)(seed >> 8) / (1 << 24) * 1.5;
        seed = seed * 1103515245u + 12345u;
        p.translationX = ((double)(seed >> 8) / (1 << 24) - 0.5) * 0.5;
        p.mirrorY = (i & 1) != 0;
        transforms.push_back(makeAffineTransform(p));
    }
    COORD_BLOCKS blocks;
    // One set of tables serves all transforms on all paths, so each transform also has to displace
    // the form kept from the one before.
    buildCoordBlocks(l, &blocks);
    for (int path = WIDE_PATH_AVX2; path <= bestWidePath(); path++) {
        ASSERT_TRUE(forceWidePath((WIDE_PATH)path));
        for (size_t i = 0; i < transforms.size(); i++) {
            Bytes a = original, b = original;
            const bool clipA = transformSamples(transforms[i], l, a.data(), count, &blocks);
            const bool clipB = transformSamples(transforms[i], l, b.data(), count, nullptr);
            EXPECT_EQ(clipA, clipB) << "path " << path << " transform " << i;
            ASSERT_EQ(a, b) << "path " << path << " transform " << i;
        }
    }
    forceWidePath(bestWidePath());
}

TEST(VectorBlocks, CorrectionGivesTheSampleLoopsResults) {
    UGC_TRANSFORM u = ugcIdentity();
    // These loops give many coefficients of both axes small values, different from one another, so
    // that a mix-up of two coefficients would change the result.
    for (unsigned i = 2; i < 10; i++) u.c[i] = 0.01f * (float)i;
    for (unsigned i = 14; i < 22; i++) u.c[i] = -0.013f * (float)i;
    u.c[1] = 0.05f;
    u.c[22] = 0.93f;
    // Also constants the vector path cannot scale by 2^-31 / 2^31 without
    // changing a result: a pre-scale that would lose bits below the normal
    // range, a post-scale that would overflow (and with it, every lane).
    // X's cubic is X's coordinate times a factor, so that X's post-scale
    // brings the tiny values back into the output.
    UGC_TRANSFORM tiny = u, huge = u;
    for (UGC_TRANSFORM* t : {&tiny, &huge}) t->c[2] = t->c[5] = t->c[9] = 0.0f;
    // Worked out: 1.23e-30 x 2^-31 is about 5.7e-40, below the smallest normal float of about
    // 1.2e-38, so low bits would be lost. The post-scale of 1e29 brings the product back to about
    // 0.12, where an error can show in the output.
    tiny.c[0] = 1.2345679e-30f;  // its last bits would go
    tiny.c[1] = 0.0f;
    tiny.c[10] = 1e29f;
    tiny.c[11] = 0.0f;
    huge.c[0] = 0.0f;
    huge.c[1] = 1e-31f;
    // 3e29 x 2^31 is about 6.4e38, more than a float can hold, whereas 3e29 itself is fine. With
    // c[0] at 0 and c[1] at 1e-31 the product is about 0.03, so the results stay in range.
    huge.c[10] = 3e29f;
    huge.c[11] = 0.01f;
    for (const UGC_TRANSFORM* t : {&u, &tiny, &huge})
        compareBlocksWithLoop(
            [&](const SAMPLE_LAYOUT& l, uint8_t* s, unsigned n, const COORD_BLOCKS* b) {
                return correctSamples(*t, l, s, n, b);
            },
            "correction");
    // The tables keep the constants of the last correction.
    throughOneTableSet<UGC_TRANSFORM>({&u, &tiny, &huge, &u}, correctSamples, 11, true);
}

// ---- publication ------------------------------------------------------------------------------

namespace {
// Writers fill all twelve words with one value, so a record pieced together from two publications
// is recognised by unequal words.
struct Record12 {
    uint32_t w[12];
};
}  // namespace

TEST(DoubleCopyConcurrency, ReadersNeverSeeAMixedRecord) {
    // Equal words from the start: a reader that runs before the first publication must not count
    // the initial record as mixed.
    Record12 initial;
    for (uint32_t& w : initial.w) w = 0;
    DoubleCopy<Record12> copy(initial);
    std::atomic<bool> stop{false};
    // All three readers count into these two, hence the atomics.
    std::atomic<unsigned> mixed{0}, reads{0};
    std::vector<std::thread> threads;
    // Reader 0 keeps its copy and takes up changes only (as a filter input).
    Record12 kept = initial;
    uint32_t seen = 0;
    for (int r = 0; r < 3; r++)
        threads.emplace_back([&, r] {
            while (!stop.load(std::memory_order_relaxed)) {
                Record12 fresh;
                if (r > 0) copy.read(fresh);
                // For reader 0 this is a reference to kept, so the comparison below sees what
                // readChanged() brings in on the next line. The uninitialised fresh is not looked
                // at in that case.
                const Record12& got = r > 0 ? fresh : kept;
                if (r == 0) copy.readChanged(kept, seen);
                for (uint32_t w : got.w)
                    if (w != got.w[0]) mixed++;
                reads++;
            }
        });
    for (int wr = 0; wr < 2; wr++)
        threads.emplace_back([&, wr] {
            for (uint32_t k = 1; k <= 3000; k++) {
                Record12 next;
                // Writer 0 publishes even values from 2 to 6000, writer 1 odd ones from 3 to 6001.
                // No value occurs twice, so a mixture of records from both writers also stands
                // out.
                for (uint32_t& w : next.w) w = k * 2 + (uint32_t)wr;
                // The two writers take no lock here; keeping their publications apart is left to
                // DoubleCopy.
                copy.publish(next);
            }
        });
    // Readers have the indexes 0 to 2, writers 3 and 4. The writers are awaited first and stop is
    // set afterwards, so the readers go on reading until the last of the 6000 publications is
    // done.
    threads[3].join();
    threads[4].join();
    stop = true;
    for (int r = 0; r < 3; r++) threads[r].join();
    EXPECT_EQ(mixed.load(), 0u);
    // Without a single read, the zero above would prove nothing.
    EXPECT_GT(reads.load(), 0u);
    // The mask leaves out bits 15 and 31, which may have either value at rest. The remaining bits
    // have to be back at zero once no reader is active.
    EXPECT_EQ(copy.stateWord() & 0x7FFF7FFFu, 0u) << "every reader counted out";
    // The kept copy catches up with the last publication, and then stays.
    Record12 last;
    copy.read(last);
    // The result is not checked, because reader 0 may already have taken up the last record before
    // it stopped.
    copy.readChanged(kept, seen);
    EXPECT_EQ(memcmp(&kept, &last, sizeof last), 0);
    // A marker larger than any published value: had the next call copied the record again, it
    // would be gone.
    kept.w[0] = 12345;
    EXPECT_FALSE(copy.readChanged(kept, seen));
    EXPECT_EQ(kept.w[0], 12345u);
    // A counter of 0 stands for a reader without a copy. It is served the current record, though
    // nothing has been published since, and this overwrites the marker.
    uint32_t none = 0;
    EXPECT_TRUE(copy.readChanged(kept, none)) << "a reader that has read nothing reads";
    EXPECT_EQ(memcmp(&kept, &last, sizeof last), 0);
}
