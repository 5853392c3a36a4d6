/*
 * Checks how a setup record's "name: value;" text becomes a table of parameters, how errors and
 * leftover parameters become faults, and how numbers and booleans are scanned from text. Many
 * tests loop over a table of cases: setupOf() makes a record, a ParameterMap is built from it, and
 * lookups, label and error text are compared. A successful lookup also claims an entry, and
 * cfgParam_checkSetup() reports what is still unclaimed, so the order of lookups matters. Fault
 * tests collect a raised fault with takeFault() before raising the next. Scanner tests also
 * compare the read position, which carries over from one read to the next.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace.h"
#include "shared/IDCParser.h"
#include "shared/ParamValues.h"
#include "shared/ParameterMap.h"
#include "support/TestSupport.h"

namespace {

// A vector rather than a map, so that comparing two of them also checks the order of the pairs.
typedef std::vector<std::pair<std::string, std::string>> Pairs;


// All pairs in order of appearance (claims each one on the way). Only for
// maps without duplicate names, since a lookup claims the first of a name.
Pairs pairsOf(ParameterMap& map) {
    // The loop ends because getValue() claims the name just reported, which makes
    // getFirstUnclaimed() move on. With "a:1;a:2" the second "a" would stay unclaimed and be
    // reported forever.
    Pairs pairs;
    while (const char* name = map.getFirstUnclaimed()) {
        const char* value = nullptr;
        map.getValue(name, value);
        pairs.emplace_back(name, value ? value : "<null>");
    }
    return pairs;
}

// Takes a snapshot of the number of accounted memory blocks. Only the difference between two
// snapshots means anything, as other blocks may be alive.
uint64_t accountedBlocks() {
    MemSanStats s;
    ms_getStats(&s);
    return s.blocks;
}

class ParameterMapTest : public LeakCheckedTest {};
class ParameterMapFaultTest : public ManagerTest {};
class IDCParserTest : public ::testing::Test {};

}  // namespace

TEST_F(ParameterMapTest, ParsesPairsInOrder) {
    // Fifty characters is the longest name accepted; the syntax error test holds the matching
    // failure with 51.
    const std::string name50(50, 'n');
    struct Case {
        // A std::string built with an explicit length can carry a zero byte. In the 7-byte case
        // "a:1", zero, "b:2", parsing stops at the zero although the length covers "b:2", so one
        // pair comes out.
        std::string text;
        Pairs pairs;
    } cases[] = {
        {"a:1;b:2;", {{"a", "1"}, {"b", "2"}}},
        {"gain: 0.5; mode: 'a b'", {{"gain", "0.5"}, {"mode", "a b"}}},
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"a: ''", {{"a", ""}}},
        {"a: ;", {{"a", ""}}},
        {"a:;b:2", {{"a", ""}, {"b", "2"}}},
        {": x", {{"", "x"}}},
        {"\n a \t: \"x;y 'z'\" ;\n b:1 ", {{"a", "x;y 'z'"}, {"b", "1"}}},
        {"a:'say \"hi\"'", {{"a", "say \"hi\""}}},
        {"a:x=y:z", {{"a", "x=y:z"}}},
        {"Az09-_:v", {{"Az09-_", "v"}}},
        {name50 + ":1", {{name50, "1"}}},
        {std::string("a:1\0b:2", 7), {{"a", "1"}}},
        {std::string("a:1;\0junk", 9), {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        IDD_SETUP_PARAM setup = setupOf("obj", c.text);
        ParameterMap map(&setup);
        EXPECT_EQ(map.getErrorMessage(), nullptr);
        EXPECT_EQ(pairsOf(map), c.pairs);
    }
}

TEST_F(ParameterMapTest, SyntaxErrorsShowTheTextAroundThem) {
    const std::string name51(51, 'n');
    struct Case {
        std::string text;
        // The text shown starts up to 15 characters before the error position and is cut short at
        // the ends of the text. In the "delta" case the error is at index 28, so it runs from
        // index 13, the colon of "beta:22", to index 42, the "s" of "eps".
        const char* message;
    } cases[] = {
        {"a", "Invalid name: <..a..>"},
        {"a=1", "Invalid name: <..a=1..>"},
        {"a:1;;", "Invalid name: <..a:1;;..>"},
        {"\xC3\xA4:1", "Invalid name: <..\xC3\xA4:1..>"},
        {std::string("a\0:1", 4), "Invalid name: <..a..>"},
        // The 51st name character is the error position: 15 before it.
        {name51 + ":1", "Invalid name: <..nnnnnnnnnnnnnnnn:1..>"},
        {"a b: 1", "Invalid assignment syntax: <..a b: 1..>"},
        {"a ", "Invalid assignment syntax: <..a ..>"},
        {"a:", "Invalid value syntax: <..a:..>"},
        {"a:  ", "Invalid value syntax: <..a:  ..>"},
        {"a:'abc", "Invalid value syntax: <..a:'abc..>"},
        {"a:\"abc'", "Invalid value syntax: <..a:\"abc'..>"},
        {std::string("a:'x\0'", 6), "Invalid value syntax: <..a:'x..>"},
        {"a:1 b:2", "Invalid separator syntax: <..a:1 b:2..>"},
        {"a:'x'y", "Invalid separator syntax: <..a:'x'y..>"},
        // 15 characters on either side of the "d" of delta.
        {"alpha:1; beta:22; gamma:333 delta:4444; epsilon:5",
         "Invalid separator syntax: <..:22; gamma:333 delta:4444; eps..>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        IDD_SETUP_PARAM setup = setupOf("broken", c.text);
        ParameterMap map(&setup);
        ASSERT_NE(map.getErrorMessage(), nullptr);
        EXPECT_STREQ(map.getErrorMessage(), c.message);
        // A map with an error answers no lookups and has no table.
        const char* value = "untouched";
        // The output must be reset to null even when the lookup fails, which is why it starts as a
        // non-null string.
        EXPECT_EQ(map.getValue("a", value), -1);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(map.getFirstUnclaimed(), nullptr);
        // The record is named "broken", yet the label falls back to the placeholder because the
        // name would have been kept in the table.
        EXPECT_STREQ(map.getLabel(), "(N/A)");
    }
}

TEST_F(ParameterMapTest, LookupsClaimExactNames) {
    IDD_SETUP_PARAM setup = setupOf("obj", "ab: x; a: ''; B: 3");
    ParameterMap map(&setup);
    const char* value = "untouched";
    struct Case {
        const char* name;
        // A lookup returns 1 for a value with text, 0 for an empty value and -1 when the name is
        // not found. It is not an index: "ab" and "B" both give 1.
        int result;
        const char* value;  // null: none
    } cases[] = {
        {"b", -1, nullptr},   // case-sensitive
        {"abc", -1, nullptr}, // no prefix matches either way
        {"", -1, nullptr},
        {nullptr, -1, nullptr},
        {"a", 0, ""},
        {"ab", 1, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(map.getValue(c.name, value), c.result);
        if (c.value) {
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
    }
    // "B" is last in the text but the first one left, since the loop claimed "a" and "ab". The
    // failed lookup of "b" claimed nothing.
    EXPECT_STREQ(map.getFirstUnclaimed(), "B");
    EXPECT_EQ(map.getValue("B", value), 1);
    EXPECT_EQ(map.getFirstUnclaimed(), nullptr);
    // Claimed entries stay readable.
    EXPECT_EQ(map.getValue("ab", value), 1);
    EXPECT_STREQ(value, "x");
}

TEST_F(ParameterMapTest, TableIsOneBlockWithItsOwnCopies) {
    std::string text = "a: 1; b: 'two words'; c: 3";
    char name[] = "jack1";
    uint64_t before = accountedBlocks();
    {
        IDD_SETUP_PARAM setup = setupOf(name, text, nullptr, 42);
        ParameterMap map(&setup);
        // Label, names and values share a single allocation, so building the map adds exactly one
        // block.
        EXPECT_EQ(accountedBlocks(), before + 1);
        // Overwrites the source text and the name after parsing. If the map still pointed into
        // either, the label and pairs below would show "#" characters. The new text has the old
        // length, so it fits the string's existing storage.
        text.assign(text.size(), '#');
        name[0] = '#';
        EXPECT_STREQ(map.getLabel(), "jack1");
        EXPECT_EQ(map.getObjectID(), 42);
        EXPECT_EQ(pairsOf(map), (Pairs{{"a", "1"}, {"b", "two words"}, {"c", "3"}}));
    }
    // The inner scope has ended, so the map's destructor has run and must have given its block
    // back.
    EXPECT_EQ(accountedBlocks(), before);
}

TEST_F(ParameterMapTest, TextEndsAtItsLength) {
    std::string text = "a:1;b:2";
    IDD_SETUP_PARAM setup = setupOf("obj", text);
    // Three characters cover "a:1". The text goes on with ";b:2" and has no terminator at that
    // point, so the length alone has to stop the parser.
    setup.paramLength = 3;
    ParameterMap map(&setup);
    EXPECT_EQ(pairsOf(map), (Pairs{{"a", "1"}}));
}

TEST_F(ParameterMapTest, RecordsWithoutParametersGiveEmptyMaps) {
    struct Case {
        const char* what;
        bool nullRecord;
        uint8_t noParameters;
        const char* name;
        const char* text;
        // A negative length here means no parameters, even with "a:1" present. IDCParser differs:
        // it takes -1 as "read up to the terminator".
        int16_t length;
        // The label is the placeholder when the record is null or flagged as having no parameters,
        // even if it has a name. Otherwise it is the record's name, or an empty string when that
        // is null.
        const char* label;
    } cases[] = {
        {"null record", true, 0, nullptr, nullptr, 0, "(N/A)"},
        {"no-parameters flag", false, 1, "svc", "a:1", 3, "(N/A)"},
        {"null text", false, 0, "svc", nullptr, 5, "svc"},
        {"negative length", false, 0, "svc", "a:1", -1, "svc"},
        {"no name", false, 0, nullptr, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IDD_SETUP_PARAM setup = {};
        setup.name = c.name;
        setup.objectID = 7;
        setup.noParameters = c.noParameters;
        setup.paramText = c.text;
        setup.paramLength = c.length;
        ParameterMap map(c.nullRecord ? nullptr : &setup);
        const char* value = "untouched";
        EXPECT_EQ(map.getValue("a", value), -1);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(map.getFirstUnclaimed(), nullptr);
        EXPECT_EQ(map.getErrorMessage(), nullptr);
        EXPECT_STREQ(map.getLabel(), c.label);
        // The object ID is copied from the record even when the no-parameters flag leaves the
        // label at its placeholder.
        EXPECT_EQ(map.getObjectID(), c.nullRecord ? 0 : 7);
    }
}

TEST_F(ParameterMapTest, SetFaultKeepsOneMessage) {
    IDD_SETUP_PARAM setup = setupOf("obj", "a:1");
    ParameterMap map(&setup);
    // Formats its arguments in printf style. From here on the map counts as broken: the lookup of
    // "a", which parsed correctly, now fails.
    map.setFault("Bad value %d for <%s>", 5, "a");
    EXPECT_STREQ(map.getErrorMessage(), "Bad value 5 for <a>");
    const char* value = nullptr;
    EXPECT_EQ(map.getValue("a", value), -1);
    EXPECT_EQ(map.getFirstUnclaimed(), nullptr);
    // A second fault does not replace the first message with its own text; a fixed message takes
    // over and stays for further calls.
    map.setFault("second");
    EXPECT_STREQ(map.getErrorMessage(), "Duplicate memory chunk use");
    map.setFault("third");
    EXPECT_STREQ(map.getErrorMessage(), "Duplicate memory chunk use");

    // A map that failed to parse holds its message the same way.
    IDD_SETUP_PARAM broken = setupOf("obj", "a");
    ParameterMap other(&broken);
    // The parse error already occupies the message, so this first explicit call behaves like a
    // second one.
    other.setFault("more");
    EXPECT_STREQ(other.getErrorMessage(), "Duplicate memory chunk use");
}

TEST_F(ParameterMapFaultTest, ConsistencyCheckRaisesTheParseError) {
    IDD_SETUP_PARAM bad = setupOf("obj", "a");
    ParameterMap broken(&bad);
    IDD_SETUP_PARAM good = setupOf("obj", "a:1");
    ParameterMap sound(&good);
    TracePrinter tp(env(), "Jack~init");
    // A map without an error returns 0 and raises nothing. For a broken one the map's message is
    // put behind the trace context and "Setup - ".
    EXPECT_EQ(cfgParam_checkConsistency(tp, sound), 0);
    EXPECT_EQ(takeFault(), "");
    EXPECT_EQ(cfgParam_checkConsistency(tp, broken), -1);
    EXPECT_EQ(takeFault(), "{CR(-1)|Jack~init} Setup - Invalid name: <..a..>");
}

TEST_F(ParameterMapFaultTest, SetupCheckReportsTheFirstUnclaimedName) {
    IDD_SETUP_PARAM setup = setupOf("obj", "a: 1; b: 2; a: 3");
    ParameterMap map(&setup);
    TracePrinter tp(env(), "Jack~deploy");
    const char* value = nullptr;
    // Claims the first "a", with value "1". Repeating the lookup below finds that same entry
    // again, so the "a" with value "3" is what the setup check reports.
    EXPECT_EQ(map.getValue("a", value), 1);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(map.getValue("b", value), 1);
    // The second "a" is never found, so it stays unclaimed.
    EXPECT_EQ(map.getValue("a", value), 1);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(cfgParam_checkSetup(tp, map), -1);
    EXPECT_EQ(takeFault(), "{CR(-1)|Jack~deploy} Setup - Invalid parameter: a");

    IDD_SETUP_PARAM misspelt = setupOf("obj", "gain: 1; mdoe: x");
    ParameterMap other(&misspelt);
    other.getValue("gain", value);
    // This lookup fails and claims nothing, so the entry "mdoe" is left over and the check names
    // it.
    other.getValue("mode", value);
    EXPECT_EQ(cfgParam_checkSetup(tp, other), -1);
    EXPECT_EQ(takeFault(), "{CR(-1)|Jack~deploy} Setup - Invalid parameter: mdoe");
    // Claiming the last entry is enough to make the same check pass on the same map.
    other.getValue("mdoe", value);
    EXPECT_EQ(cfgParam_checkSetup(tp, other), 0);
    EXPECT_EQ(takeFault(), "");
}

TEST_F(ParameterMapFaultTest, ChecksPassOnEmptyMaps) {
    // The text holds a valid pair that nobody claims. The check still passes because the flag
    // keeps the text from being parsed.
    IDD_SETUP_PARAM flagged = setupOf("obj", "a:1");
    flagged.noParameters = 1;
    ParameterMap none(nullptr);
    ParameterMap skipped(&flagged);
    TracePrinter tp(env(), "Feed~deploy");
    for (ParameterMap* map : {&none, &skipped}) {
        EXPECT_EQ(cfgParam_checkConsistency(tp, *map), 0);
        EXPECT_EQ(cfgParam_checkSetup(tp, *map), 0);
    }
    EXPECT_EQ(takeFault(), "");
}

TEST_F(ParameterMapFaultTest, RaiseHelpersFormatTheirMessages) {
    TracePrinter tp(env(), "Filter~init");
    // The helpers return a negative result, so a caller can raise and return in one step. Unlike
    // the consistency and setup checks, their messages have no "Setup - " prefix.
    EXPECT_LT(cfgParam_raiseRequired(tp, "gain"), 0);
    EXPECT_EQ(takeFault(), "{CR(-1)|Filter~init} Missing setup parameter: gain");
    EXPECT_LT(cfgParam_raiseInvalid(tp, "mode", "a b"), 0);
    EXPECT_EQ(takeFault(), "{CR(-1)|Filter~init} Invalid setup value <mode=a b>");
}

TEST_F(IDCParserTest, ReadsNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        // Absence of digits is not an error: "x", "-" and an empty text give 1 with value 0. The
        // failing case is a second decimal point, as in "1.2.3", which stops at index 3.
        int result;
        // Extreme exponents must saturate: "1e99999999" gives infinity and "1e-99999" gives 0.
        // "0e99999" has to stay 0, though zero times an infinite power of ten would be NaN.
        // "2.5e-310" lies below the normal range of a double and must not be flushed to 0.
        double value;       // when the result is 1
        // Counts skipped blanks and whatever was consumed, even without a number: "-" ends at 1,
        // and "1e" at 2 because the "e" is taken without exponent digits. "e5" stays at 0.
        uint32_t position;  // after the call
    } cases[] = {
        {"1.5e3", 1, 1500, 5},
        {"-.25", 1, -0.25, 4},
        {"1.2.3", -1, 0, 3},
        {"x", 1, 0, 0},
        {"", 1, 0, 0},
        {" \t\r\n", 1, 0, 4},
        {" \t\r\n42;", 1, 42, 6},
        {"+7", 1, 7, 2},
        {"-", 1, 0, 1},
        {".", 1, 0, 1},
        {"0.05", 1, 0.05, 4},
        {"1e-3", 1, 0.001, 4},
        {"2E+2", 1, 200, 4},
        {"12abc", 1, 12, 2},
        {"1e", 1, 1, 2},
        {"e5", 1, 0, 0},
        {"12.", 1, 12, 3},
        {"0000000000000000000000000001", 1, 1, 28},
        {"123456789012345678901", 1, 123456789012345678e3, 21},
        {"1.23456789012345678999", 1, 1.23456789012345678, 22},
        {"1e99999999", 1, inf, 10},
        {"-1e400", 1, -inf, 6},
        {"1e-99999", 1, 0, 8},
        {"0e99999", 1, 0, 7},
        {"1e308", 1, 1e308, 5},
        {"2.5e-310", 1, 2.5e-310, 8},
        {"\v1", 1, 0, 0},  // only tab, line feed, carriage return and blank are skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        IDCParser parser(c.text.data(), static_cast<int>(c.text.size()));
        // A start value that no case expects, so a result of 0 can be told from an output that was
        // not written.
        double value = -123;
        EXPECT_EQ(parser.readNumber(&value), c.result);
        if (c.result == 1) {
            EXPECT_DOUBLE_EQ(value, c.value);
        } else {
            EXPECT_EQ(value, -123);
        }
        EXPECT_EQ(parser.getPosition(), c.position);
    }
}

TEST_F(IDCParserTest, NumbersStopAtTheLength) {
    std::string text = "123e45";
    struct Case {
        int length;
        // Length 4 cuts the text to "123e", which reads as 123, and length 0 reads as 0. Length -1
        // reads up to the terminator and gets the full 123e45.
        double value;
    } cases[] = {{3, 123}, {2, 12}, {4, 123}, {0, 0}, {-1, 123e45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        IDCParser parser(text.c_str(), c.length);
        double value = -1;
        EXPECT_EQ(parser.readNumber(&value), 1);
        EXPECT_DOUBLE_EQ(value, c.value);
    }
}

TEST_F(IDCParserTest, ReadsOneValueAfterAnother) {
    // Each read skips the blank or tab that the one before left behind. "-2e1" gives -20 and stops
    // at the tab, then readBool() skips it and reads "false".
    IDCParser parser("0.5 -2e1\tfalse true", -1);
    double a = 0;
    double b = 0;
    // Both flags start as the opposite of what is expected, so a read that writes nothing would
    // show.
    bool f = true;
    bool t = false;
    EXPECT_EQ(parser.readNumber(&a), 1);
    EXPECT_EQ(parser.readNumber(&b), 1);
    EXPECT_EQ(parser.readBool(&f), 1);
    EXPECT_EQ(parser.readBool(&t), 1);
    EXPECT_EQ(a, 0.5);
    EXPECT_EQ(b, -20);
    EXPECT_FALSE(f);
    EXPECT_TRUE(t);
    // At the end of the text a number still reads as 0 with result 1, while a boolean fails. Both
    // accept a null output pointer.
    EXPECT_EQ(parser.readNumber(nullptr), 1);  // at the end
    EXPECT_EQ(parser.readBool(nullptr), -1);
}

TEST_F(IDCParserTest, LongRunsOfDigitsStayFinite) {
    // The value would be 1e-100001, far below the smallest double, so 0 is expected; the 100000
    // nines are far above the largest and give infinity.
    std::string tiny = "0." + std::string(100000, '0') + "1";
    std::string huge = std::string(100000, '9');
    double value = -1;
    IDCParser a(tiny.data(), static_cast<int>(tiny.size()));
    EXPECT_EQ(a.readNumber(&value), 1);
    EXPECT_EQ(value, 0);
    IDCParser b(huge.data(), static_cast<int>(huge.size()));
    EXPECT_EQ(b.readNumber(&value), 1);
    EXPECT_TRUE(std::isinf(value));
    // Digits that no longer matter to the result must still be consumed, or the next read would
    // start in the middle of the number.
    EXPECT_EQ(b.getPosition(), huge.size());
}

TEST_F(IDCParserTest, ReadsBooleans) {
    struct Case {
        std::string text;
        // The -2 is this table's own marker and is replaced by the text size before the parser
        // sees it. The -1 is passed on and means up to the terminator.
        int length;  // -2: the whole text
        int result;
        bool value;
        // A failed read still skips leading blanks but takes nothing of the word, so "  tru" stops
        // at 2. A match needs no word end: "truex" succeeds and leaves the "x" unread.
        uint32_t position;
    } cases[] = {
        {"true", -2, 1, true, 4},
        {" \tfalse", -2, 1, false, 7},
        {"truex", -2, 1, true, 4},
        {"True", -2, -1, false, 0},
        {"FALSE", -2, -1, false, 0},
        {"  tru", -2, -1, false, 2},
        {"fals", -2, -1, false, 0},
        {"", -2, -1, false, 0},
        {"1", -2, -1, false, 0},
        {"true", 3, -1, false, 0},
        {"false", -1, 1, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        IDCParser parser(c.text.c_str(), c.length == -2 ? static_cast<int>(c.text.size()) : c.length);
        bool value = !c.value;
        EXPECT_EQ(parser.readBool(&value), c.result);
        if (c.result == 1) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(parser.getPosition(), c.position);
    }
}

TEST_F(ParameterMapFaultTest, IntegerSettingsAreCLiteralsWithinTheirRange) {
    struct Case {
        const char* text;
        bool required;
        // 1 means found and valid, 0 means absent but optional, and -1 means a fault was raised.
        int result;
        // Stays at the preset 99 unless the result is 1, so a caller can put its default there
        // first. The prefix picks the base: "0x10" is 16 and "010" is 8.
        unsigned long value;
        const char* fault;
    } cases[] = {
        {"n: 7", false, 1, 7, ""},
        {"n: 0x10", false, 1, 16, ""},
        {"n: 010", false, 1, 8, ""},
        {"n: 1", false, 1, 1, ""},
        {"n: 255", false, 1, 255, ""},
        {"m: 3", false, 0, 99, ""},
        {"m: 3", true, -1, 99, "Missing setup parameter: n"},
        {"n: 0", false, -1, 99, "Invalid setup value <n=0>"},
        {"n: 256", false, -1, 99, "Invalid setup value <n=256>"},
        {"n: ' 5'", false, -1, 99, "Invalid setup value <n= 5>"},
        {"n: '+5'", false, -1, 99, "Invalid setup value <n=+5>"},
        {"n: '-1'", false, -1, 99, "Invalid setup value <n=-1>"},
        {"n: 5x", false, -1, 99, "Invalid setup value <n=5x>"},
        {"n: 0x", false, -1, 99, "Invalid setup value <n=0x>"},
        {"n: ''", false, -1, 99, "Invalid setup value <n=>"},
    };
    for (const Case& c : cases) {
        IDD_SETUP_PARAM setup = setupOf("obj", c.text);
        ParameterMap map(&setup);
        TracePrinter tp(env(), "Test~integer");
        unsigned long value = 99;
        // The limits 1 and 255 are inclusive: both are accepted, while 0 and 256 are refused. A
        // leading blank or sign is refused too, although strtoul() would accept it.
        EXPECT_EQ(readIntegerSetting(tp, map, "n", 1, 255, &value, c.required), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        std::string fault = takeFault();
        // An empty expectation needs its own comparison, because find("") succeeds in any string
        // and would let an unexpected fault pass.
        if (*c.fault)
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.text << ": " << fault;
        else
            EXPECT_EQ(fault, "") << c.text;
    }
}
