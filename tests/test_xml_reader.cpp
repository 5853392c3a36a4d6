/*
 * Tests the pull parser XMLParse by itself, then the functions built on it: readTag,
 * readAttributes and readNested. The parser reports through small integer codes and leaves its
 * position where it stopped. The reading functions return -1 and raise a fault that carries the
 * line and column. Most tests run a table of texts against expected codes, places and faults, and
 * takeFault() collects the fault after each read. The readNested tests use a small vocabulary
 * whose handlers log events to a Recorder, so that the order of calls and the point where reading
 * stopped can be compared.
 */
#include <cstring>
#include <string>
#include <vector>

#include "Tessara/XMLParse.h"
#include "support/TestSupport.h"

namespace {

// Maps a null pointer to a visible "<null>", so the tables can tell a value that was never found
// from one that is present but empty.
std::string textOf(const char* p, size_t n) { return p ? std::string(p, n) : "<null>"; }

// Builds the whole expected text of a fault raised with no frame but the document place around it:
// fault(1, 4, "Empty name") gives "{CR(-1)|xmlDoc(1,4)} Empty name".
std::string fault(unsigned line, unsigned column, const std::string& message) {
    return "{CR(-1)|xmlDoc(" + std::to_string(line) + "," + std::to_string(column) + ")} " + message;
}

// The reader points into the text, which must outlive it.
XMLParse parserOf(const std::string& text) { return XMLParse(text.data(), static_cast<uint32_t>(text.size())); }
// Deleted so that a temporary string does not compile: it would be destroyed at the end of the
// statement while the parser still pointed into it. Literals take the const char* overload below
// and live as long as the program.
XMLParse parserOf(std::string&& text) = delete;
XMLParse parserOf(const char* text) { return XMLParse(text, static_cast<uint32_t>(strlen(text))); }

// These two names sit on either side of the length limit: 50 characters are accepted, 51 fail with
// the code for an invalid name.
const std::string name50(50, 'n');
const std::string name51(51, 'n');

class XMLParseTest : public ::testing::Test {};
class XMLReaderTest : public ManagerTest {};

}  // namespace

TEST_F(XMLParseTest, CountsLinesAndColumnsFromOne) {
    struct Case {
        std::string text;
        uint32_t length;  // 0: the whole text
        int steps;
        uint32_t position;
        uint16_t line, column;
    } cases[] = {
        {"abc", 0, 0, 0, 1, 1},
        {"abc", 0, 2, 2, 1, 3},
        {"a\nb", 0, 2, 2, 2, 1},
        {"\t\tx", 0, 2, 2, 1, 3},
        {"a\r\nb\n\nc", 0, 6, 6, 4, 1},  // a carriage return is an ordinary column
        {"ab", 0, 5, 2, 1, 3},            // stops at the end
        {std::string("a\0b", 3), 0, 3, 1, 1, 2},
        {"abc", 1, 3, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        XMLParse p(c.text.data(), c.length ? c.length : static_cast<uint32_t>(c.text.size()));
        // Some cases ask for more steps than there is text. The surplus calls must change nothing:
        // five steps through "ab" leave position 2 and column 3.
        for (int i = 0; i < c.steps; i++) p.skipChar();
        EXPECT_EQ(p.getPosition(), c.position);
        EXPECT_EQ(p.getLine(), c.line);
        EXPECT_EQ(p.getColumn(), c.column);
    }
}

// Both counts have to be wider than 16 bits. A 16-bit counter would wrap and show 4465 in place of
// 70001.
TEST_F(XMLParseTest, LinesAndColumnsAbove65535AreCountedAsTheyAre) {
    std::string text(70000, '\n');
    text += std::string(70000, 'x');
    XMLParse p = parserOf(text);
    for (int i = 0; i < 70000; i++) p.skipChar();
    EXPECT_EQ(p.getLine(), 70001u);
    EXPECT_EQ(p.getColumn(), 1u);
    for (int i = 0; i < 70000; i++) p.skipChar();
    EXPECT_EQ(p.getColumn(), 70001u);
    EXPECT_EQ(p.getPosition(), 140000u);
}

TEST_F(XMLParseTest, TextEndsAtLengthOrZeroByte) {
    const char text[] = "ab\0cd";
    XMLParse p(text, 5);
    EXPECT_EQ(p.charAt(0), 'a');
    EXPECT_EQ(p.charAt(1), 'b');
    // Index 3 lies within the given length and holds 'c', yet it must read as the end because a
    // zero byte comes before it. The largest index checks that a far offset also gives -1.
    for (uint32_t index : {2u, 3u, 4u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(p.charAt(index), -1) << index;

    // With UNLIMITED no length stops the parser, so the terminating zero of the text has to.
    XMLParse unlimited("xy", XMLParse::UNLIMITED);
    EXPECT_EQ(unlimited.charAt(1), 'y');
    EXPECT_EQ(unlimited.charAt(2), -1);
    unlimited.skipChar();
    unlimited.skipChar();
    EXPECT_TRUE(unlimited.isDocEnd());

    // A null text counts as empty whatever length is passed with it, so neither call may touch the
    // pointer.
    XMLParse none(nullptr, 100);
    EXPECT_TRUE(none.isDocEnd());
    XML_TAG tag;
    EXPECT_EQ(none.nextTag(&tag), -1);

    // Characters come back as 0 to 255, apart from -1 for the end. Where char is signed, a plain
    // conversion would turn 0xE9 into -23, and the byte 0xFF into the end marker itself.
    const char high[] = "\xE9";
    EXPECT_EQ(XMLParse(high, 1).charAt(0), 0xE9);
}

TEST_F(XMLParseTest, PrimitivesSkipWhitespaceAndNames) {
    XMLParse p = parserOf(" \t\r\n Ab_z9 \f");
    p.skipWhitespace();
    EXPECT_EQ(p.getPosition(), 5u);
    // A name takes letters and underscores but no digits: "Ab_z" is four long and the 9 stops it.
    // The second call finds no name character, returns 0 and stays where it is.
    EXPECT_EQ(p.skipName(), 4u);
    EXPECT_EQ(p.charAt(0), '9');
    EXPECT_EQ(p.skipName(), 0u);
    p.skipChar();
    p.skipWhitespace();
    EXPECT_EQ(p.charAt(0), '\f');  // not white space here
}

// The codes are 0 for a tag, -1 for the end of input, -2 for an empty name, -3 for an invalid one
// and -5 for a closing tag with something other than white space before its ">". Comments and
// processing instructions are skipped whole, including tags inside them. "<!-->" counts as an open
// comment, since its two dashes cannot also close it.
TEST_F(XMLParseTest, NextTagFindsTagsAndSkipsTheRest) {
    struct Case {
        std::string text;
        int rc;
        std::string name;
        uint16_t line, column;
        // After an opening tag the parser stands right behind the name, ready for nextAttribute. A
        // good closing tag is consumed up to and including its ">".
        std::string rest;  // text left after the call
    } cases[] = {
        {"<feed>", 0, "feed", 1, 2, ">"},
        {"<feed name='a'/>", 0, "feed", 1, 2, " name='a'/>"},
        {"<jack/>", 0, "jack", 1, 2, "/>"},
        {"<_A_z\n>", 0, "_A_z", 1, 2, "\n>"},
        {"</feed>x", 0, "/feed", 1, 2, "x"},
        {"</feed \r\n\t>x", 0, "/feed", 1, 2, "x"},
        {"stray text\n  <a>", 0, "a", 2, 4, ">"},
        {"<?xml version='1.0'?>\n<a>", 0, "a", 2, 2, ">"},
        {"<? <b> ?><!----><a >", 0, "a", 1, 18, " >"},
        {"<!-- <b> -- -><b> -->\t<a>", 0, "a", 1, 24, ">"},
        {"<" + name50 + ">", 0, name50, 1, 2, ">"},
        // End of input, also inside a tag.
        {"", -1, "", 1, 1, ""},
        {"no tags at all", -1, "", 1, 1, ""},
        {"<", -1, "", 1, 2, ""},
        {"<feed", -1, "feed", 1, 2, ""},
        {"</feed", -1, "/feed", 1, 2, ""},
        {"</feed  ", -1, "/feed", 1, 2, ""},
        {"<!-- open", -1, "", 1, 1, ""},
        {"<!-->", -1, "", 1, 1, ""},
        {"<?pi", -1, "", 1, 1, ""},
        {std::string("<a\0>", 4), -1, "a", 1, 2, std::string("\0>", 2)},
        // Empty and invalid names, malformed closing tags.
        {"<>", -2, "", 1, 2, ">"},
        {"< a>", -2, "", 1, 2, " a>"},
        {"</>", -2, "/", 1, 2, ">"},
        {"<feed2>", -3, "feed", 1, 2, "2>"},
        {"<a-b>", -3, "a", 1, 2, "-b>"},
        {"<!DOCTYPE a>", -3, "", 1, 2, "!DOCTYPE a>"},
        {"<!-x-->", -3, "", 1, 2, "!-x-->"},
        {"<" + name51 + ">", -3, name51, 1, 2, ">"},
        {"</feed x>", -5, "/feed", 1, 2, "x>"},
        {"</feed/>", -5, "/feed", 1, 2, "/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        XMLParse p = parserOf(c.text);
        XML_TAG tag;
        EXPECT_EQ(p.nextTag(&tag), c.rc);
        // The name is compared for failed calls too, so nextTag must leave the tag readable on
        // every path, with the part of the name it got through: "<feed2>" gives "feed".
        EXPECT_EQ(textOf(tag.name, tag.nameLength), c.name);
        EXPECT_EQ(tag.line, c.line);
        EXPECT_EQ(tag.column, c.column);
        EXPECT_EQ(c.text.substr(p.getPosition()), c.rest);
    }
}

// Code 0 is an attribute, 1 the ">" of an open tag and 2 the "/>" of an empty one. Failures are -1
// for the end of input, -2 for an empty name, -3 for an invalid one and -4 for a missing "=", a
// missing quote or a forbidden character in the value. A value may hold ">", line feeds and the
// other kind of quote, but not "&" or "<".
TEST_F(XMLParseTest, NextAttributeReadsOneAttributeOrTheTagEnd) {
    struct Case {
        std::string text;  // as it follows a tag name
        int rc;
        std::string name, value;
        uint16_t line, column;
    } cases[] = {
        {" name=\"x y\"", 0, "name", "x y", 1, 2},
        {"\n\ta = 'v' ", 0, "a", "v", 2, 2},
        {" a=\"it's\"", 0, "a", "it's", 1, 2},
        {" a='say \"hi\"'", 0, "a", "say \"hi\"", 1, 2},
        {" a=''", 0, "a", "", 1, 2},
        {" a='x\n>y'", 0, "a", "x\n>y", 1, 2},
        {" " + name50 + "='1'", 0, name50, "1", 1, 2},
        {" >", 1, "", "<null>", 1, 2},
        {"/>", 2, "", "<null>", 1, 1},
        {"", -1, "", "<null>", 1, 1},
        {" \n", -1, "", "<null>", 2, 1},
        {" /", -1, "", "<null>", 1, 2},
        {" a", -1, "a", "<null>", 1, 2},
        {" a =", -1, "a", "<null>", 1, 2},
        {" a= 'x", -1, "a", "x", 1, 2},
        {std::string(" a='x\0'", 7), -1, "a", "x", 1, 2},
        {" =x", -2, "", "<null>", 1, 2},
        {" /x", -2, "", "<null>", 1, 2},
        {" a2='x'", -3, "a", "<null>", 1, 2},
        {" a-b='x'", -3, "a", "<null>", 1, 2},
        {" " + name51 + "='1'", -3, name51, "<null>", 1, 2},
        {" a x='1'", -4, "a", "<null>", 1, 2},
        {" a=x", -4, "a", "<null>", 1, 2},
        {" a='x&amp;'", -4, "a", "x", 1, 2},
        {" a=\"<b>\"", -4, "a", "", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        XMLParse p = parserOf(c.text);
        XML_ATTRIBUTE attr;
        EXPECT_EQ(p.nextAttribute(&attr), c.rc);
        EXPECT_EQ(textOf(attr.name, attr.nameLength), c.name);
        // A failed read shows the value up to where it stopped.
        const char* stop = c.text.data() + p.getPosition();
        // After a failure the length is not relied on. The value is measured from its start to the
        // parser's position: " a='x&amp;'" stops at the "&" and so shows "x".
        std::string value = !attr.value ? "<null>"
                            : c.rc == 0 ? textOf(attr.value, attr.valueLength)
                                        : std::string(attr.value, stop);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(attr.line, c.line);
        EXPECT_EQ(attr.column, c.column);
    }
}

TEST_F(XMLParseTest, AttributeValuesHoldAtMost32767Characters) {
    // One length on each side of the limit. After the longest accepted value the next call must
    // return 2, which shows that the closing quote was consumed along with it.
    for (size_t length : {32767u, 32768u}) {
        std::string text = " a='" + std::string(length, 'v') + "'/>";
        XMLParse p = parserOf(text);
        XML_ATTRIBUTE attr;
        if (length == 32767) {
            ASSERT_EQ(p.nextAttribute(&attr), 0);
            EXPECT_EQ(attr.valueLength, 32767);
            EXPECT_EQ(p.nextAttribute(&attr), 2);
        } else {
            EXPECT_EQ(p.nextAttribute(&attr), -4);
        }
    }
}

// The usual calling pattern: nextTag once, then nextAttribute until it returns something other
// than 0, then nextTag again. The columns keep counting across tags, so "f" is in column 18 of the
// same line.
TEST_F(XMLParseTest, WalksATagWithItsAttributes) {
    XMLParse p = parserOf("<e a='1' b=\"2\"/><f\n>");
    XML_TAG tag;
    XML_ATTRIBUTE attr;
    ASSERT_EQ(p.nextTag(&tag), 0);
    ASSERT_EQ(p.nextAttribute(&attr), 0);
    EXPECT_EQ(textOf(attr.value, attr.valueLength), "1");
    ASSERT_EQ(p.nextAttribute(&attr), 0);
    EXPECT_EQ(textOf(attr.name, attr.nameLength), "b");
    EXPECT_EQ(attr.column, 10);
    EXPECT_EQ(p.nextAttribute(&attr), 2);
    ASSERT_EQ(p.nextTag(&tag), 0);
    EXPECT_EQ(textOf(tag.name, tag.nameLength), "f");
    EXPECT_EQ(tag.column, 18);
    EXPECT_EQ(p.nextAttribute(&attr), 1);
    EXPECT_EQ(p.nextTag(&tag), -1);
}

TEST_F(XMLReaderTest, ReadAttributesFillsDescriptors) {
    // The second field is the longest value allowed, with 0 for no limit beyond the parser's own.
    // A null name ends the table. The other fields are filled in by the read.
    DOC_ATTR_DESC desc[] = {
        {"name", 100, 0, 0, 0, nullptr},
        {"setup", 0, 0, 0, 0, nullptr},
        {"style", 10, 0, 0, 0, nullptr},
        {nullptr, 0, 0, 0, 0, nullptr},
    };
    XMLParse p = parserOf("<e name='a'\n  setup=\"x: 1\">\n<f name=''/>");
    XML_TAG tag;
    ASSERT_EQ(readTag(env(), p, tag), 0);
    // The result tells how the tag ended: 1 means it is open and content follows, 2 means it
    // closed itself.
    EXPECT_EQ(readAttributes(env(), p, desc), 1);
    EXPECT_EQ(textOf(desc[0].value, desc[0].valueLength), "a");
    EXPECT_EQ(desc[0].line, 1u);
    EXPECT_EQ(desc[0].column, 4u);
    EXPECT_EQ(textOf(desc[1].value, desc[1].valueLength), "x: 1");
    EXPECT_EQ(desc[1].line, 2u);
    EXPECT_EQ(desc[1].column, 3u);
    // A null value is the sign that the attribute did not occur. Its absence is no fault, so a
    // caller that requires it must check.
    EXPECT_EQ(desc[2].value, nullptr);

    // The same table for the next element starts from scratch.
    ASSERT_EQ(readTag(env(), p, tag), 0);
    EXPECT_EQ(readAttributes(env(), p, desc), 2);
    // An empty value is not null but has length 0, which keeps name='' apart from a missing name.
    ASSERT_NE(desc[0].value, nullptr);
    EXPECT_EQ(desc[0].valueLength, 0);
    // This entry still held "x: 1" from the first element. If it were not cleared, the second
    // element would seem to have a setup of its own.
    EXPECT_EQ(desc[1].value, nullptr);
    EXPECT_EQ(desc[1].valueLength, 0);
    EXPECT_EQ(takeFault(), "");
}

TEST_F(XMLReaderTest, RepeatedAttributeIsRefusedAtItsPlaceEvenPastLine65535) {
    // XML allows an attribute once per element; the later one must not
    // silently win. Far down a document the place is still exact.
    DOC_ATTR_DESC desc[] = {{"name", 0, 0, 0, 0, nullptr}, {"setup", 0, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
    for (size_t blank : {0u, 70000u}) {
        std::string text = std::string(blank, '\n') + "<e name='a'\n  setup='x: 1' name='second'/>";
        XMLParse p = parserOf(text);
        XML_TAG tag;
        ASSERT_EQ(readTag(env(), p, tag), 0);
        EXPECT_EQ(readAttributes(env(), p, desc), -1);
        EXPECT_EQ(takeFault(), fault((unsigned)blank + 2, 16, "Duplicate attribute 'name'"));
    }
}

// Two limits meet here. A value over the table's maximum gets a message that names the limit. With
// a maximum of 0 only the parser's limit is left, so 32768 characters are reported as a malformed
// attribute instead.
TEST_F(XMLReaderTest, ReadAttributesChecksTheMaximumLength) {
    struct Case {
        uint16_t maxLength;
        size_t valueLength;
        std::string fault;
    } cases[] = {
        {5, 5, ""},
        {5, 6, fault(1, 4, "Attribute 'objID' value, maxLen=5")},
        {1, 0, ""},
        {32767, 32767, ""},
        {0, 32767, ""},
        {0, 32768, fault(1, 4, "Malformed attribute 'objID'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("max " + std::to_string(c.maxLength) + " length " + std::to_string(c.valueLength));
        DOC_ATTR_DESC desc[] = {{"objID", c.maxLength, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
        std::string text = "<e objID='" + std::string(c.valueLength, '7') + "'/>";
        XMLParse p = parserOf(text);
        XML_TAG tag;
        ASSERT_EQ(readTag(env(), p, tag), 0);
        EXPECT_EQ(readAttributes(env(), p, desc), c.fault.empty() ? 2 : -1);
        EXPECT_EQ(takeFault(), c.fault);
        if (c.fault.empty()) {
            EXPECT_EQ(desc[0].valueLength, c.valueLength);
        }
    }
}

// "<e name>" and "<e name='1' name >" fail differently: ">" directly after a name makes the name
// invalid, while after a space it stands where "=" was expected. A malformed value is reported
// before the name is looked up, so setup, which is not in the table, still gives "Malformed
// attribute".
TEST_F(XMLReaderTest, ErrorsAreRaisedAtTheirPlace) {
    struct Case {
        std::string text, fault;
    } cases[] = {
        // Tags: at the character after "<"; the end of input where it came.
        {"\n  <feed2>", fault(2, 4, "Invalid name")},
        {"<!DOCTYPE x>", fault(1, 2, "Invalid name")},
        {"<" + name51 + ">", fault(1, 2, "Invalid name")},
        {"x <>", fault(1, 4, "Empty name")},
        {"<a>\n</feed x>", fault(2, 2, "Malformed tag '/feed'")},
        {"<!-- x -->\n<a", fault(2, 3, "Premature end of input")},
        {"<?xml?>\n\n", fault(3, 1, "Premature end of input")},
        {"", fault(1, 1, "Premature end of input")},
        // Attributes: at the first character of the name.
        {"<e setup='a&amp;b'>", fault(1, 4, "Malformed attribute 'setup'")},
        {"<e\n  name = x>", fault(2, 3, "Malformed attribute 'name'")},
        {"<e name='1' name >", fault(1, 13, "Malformed attribute 'name'")},
        {"<e name>", fault(1, 4, "Invalid name")},
        {"<e name2='1'>", fault(1, 4, "Invalid name")},
        {"<e ='1'>", fault(1, 4, "Empty name")},
        {"<e other='1'>", fault(1, 4, "Unknown attribute name 'other'")},
        {"<e Name='1'>", fault(1, 4, "Unknown attribute name 'Name'")},
        {"<e nam='1'>", fault(1, 4, "Unknown attribute name 'nam'")},
        {"<e names='1'>", fault(1, 4, "Unknown attribute name 'names'")},
        {"<e name='x'", fault(1, 12, "Premature end of input")},
        {"<e\nname='x", fault(2, 8, "Premature end of input")},
        {"<e name", fault(1, 8, "Premature end of input")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        // Only "name" is known here. The comparison covers the whole name and its case, so "nam",
        // "names" and "Name" are all unknown.
        DOC_ATTR_DESC desc[] = {{"name", 0, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
        XMLParse p = parserOf(c.text);
        int rc;
        // Reads tag after tag until something fails. Each text ends in a fault, since running out
        // of input is one too, so the loop ends. Closing tags are skipped because they have no
        // attributes, and the results 1 and 2 are folded into 0 to keep going.
        do {
            XML_TAG tag;
            rc = readTag(env(), p, tag);
            if (rc == 0 && tag.name[0] != '/') rc = readAttributes(env(), p, desc) < 0 ? -1 : 0;
        } while (rc == 0);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(takeFault(), c.fault);
    }
}

// ---- readNested with a two-level vocabulary --------------------------------
//
//   <doc>  children: group, note
//   <group name>  children: item
//   <item id>  no children allowed
//   <note text>  text "fail" makes the handler fail
namespace {

// Passed through the reader as the owner pointer. Handlers append to it in the order they are
// called.
struct Recorder {
    std::vector<std::string> events;
};
int buildContext;  // its address is the build context

std::string where(const XML_TAG& tag) {
    return "@" + std::to_string(tag.line) + "," + std::to_string(tag.column);
}

// A wrong context is logged as an event instead of being asserted, so it shows up as a difference
// when the test compares the list.
Recorder* recorderOf(void* owner, void* context) {
    Recorder* recorder = static_cast<Recorder*>(owner);
    if (context != &buildContext) recorder->events.push_back("wrong context");
    return recorder;
}

// Holds nothing but the terminator, so within such an element the only tag accepted is its own
// closing tag.
const DOC_TAG_DESC noChildren[] = {{nullptr, nullptr}};

int onItem(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    Recorder* r = recorderOf(owner, context);
    DOC_ATTR_DESC desc[] = {{"id", 5, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
    int rc = readAttributes(env, parser, desc);
    if (rc < 0) return rc;
    r->events.push_back("item " + textOf(desc[0].value, desc[0].valueLength) + " " + where(tag));
    // An open item must still go through readNested, which consumes its closing tag. Otherwise
    // "</item>" would reach the parent, which does not know it. A self-closed item has nothing
    // left to read.
    return rc == 1 ? readNested(env, tag, noChildren, owner, parser, context) : 0;
}

const DOC_TAG_DESC groupChildren[] = {{"item", onItem}, {nullptr, nullptr}};

// Logs "{" before the children and "}" only once they have been read without error. A group that
// fails part way therefore stays open in the events, and a self-closed one gets "/".
int onGroup(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    Recorder* r = recorderOf(owner, context);
    DOC_ATTR_DESC desc[] = {{"name", 0, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
    int rc = readAttributes(env, parser, desc);
    if (rc < 0) return rc;
    std::string name = textOf(desc[0].value, desc[0].valueLength);
    r->events.push_back("group " + name + " " + where(tag) + (rc == 1 ? " {" : " /"));
    if (rc == 2) return 0;
    rc = readNested(env, tag, groupChildren, owner, parser, context);
    if (rc == 0) r->events.push_back("} " + name);
    return rc;
}

int onNote(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context) {
    Recorder* r = recorderOf(owner, context);
    DOC_ATTR_DESC desc[] = {{"text", 0, 0, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, nullptr}};
    int rc = readAttributes(env, parser, desc);
    if (rc < 0) return rc;
    std::string text = textOf(desc[0].value, desc[0].valueLength);
    r->events.push_back("note " + text + " " + where(tag));
    if (text == "fail") {
        // Puts the fault at the attribute instead of the tag: in "<doc><note text='fail'/>" that
        // is column 12, while the note itself is at column 7.
        XMLDocFrame at(env, desc[0].line, desc[0].column);
        // The result of raiseFault becomes the handler's own result. readNested stops on it, so
        // the note "later" is not reached.
        return at.raiseFault("Note refused");
    }
    return rc == 1 ? readNested(env, tag, noChildren, owner, parser, context) : 0;
}

const DOC_TAG_DESC docChildren[] = {{"group", onGroup}, {"note", onNote}, {nullptr, nullptr}};

// Reads the root element "doc" and its children; returns the result of the
// whole read.
int readDocument(IDD_ENV* env, XMLParse& p, Recorder& r) {
    XML_TAG root;
    if (readTag(env, p, root) < 0) return -1;
    // A wrong root gets a code of its own, which cannot be mistaken for the -1 of a raised fault.
    if (textOf(root.name, root.nameLength) != "doc") return -100;
    DOC_ATTR_DESC none[] = {{nullptr, 0, 0, 0, 0, nullptr}};
    int rc = readAttributes(env, p, none);
    // Only an open root has children to read. Failures go back as they are, and a self-closed root
    // would return 2 rather than 0.
    if (rc != 1) return rc;
    return readNested(env, root, docChildren, &r, p, &buildContext);
}

}  // namespace

TEST_F(XMLReaderTest, ReadNestedCallsHandlersInDocumentOrder) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<!-- setup -->\n"
        "<doc>\n"
        "  stray text\n"
        "  <group name=\"a\">\n"
        "    <item id=\"1\"/>\n"
        "    <!-- <item id=\"x\"/> -->\n"
        "\t<item id='2'><?pi?></item >\n"
        "  </group>\n"
        "  <note text=\"n\"/>\n"
        "  <group name=\"b\"/>\n"
        "</doc>\n"
        "<never read";
    XMLParse p = parserOf(text);
    Recorder r;
    EXPECT_EQ(readDocument(env(), p, r), 0);
    EXPECT_EQ(takeFault(), "");
    // Tags inside comments leave no event. The tab before the second item counts as one column,
    // which puts that item at 8,3.
    const std::vector<std::string> expected = {
        "group a @5,4 {", "item 1 @6,6", "item 2 @8,3", "} a", "note n @10,4", "group b @11,4 /",
    };
    EXPECT_EQ(r.events, expected);
    // Reading ends right after "</doc>". The broken tag behind it is not looked at and raises
    // nothing.
    EXPECT_EQ(text.substr(p.getPosition()), "\n<never read");
}

// The events show how far the handlers got before the fault. Each level knows only its own
// children and its own closing tag, so a misplaced "</group>" inside an item is reported as an
// unknown tag, and so is an item directly under doc. An element whose attributes fail leaves no
// event, because its handler returns before logging.
TEST_F(XMLReaderTest, ReadNestedStopsAtTheFirstError) {
    struct Case {
        std::string text, fault;
        std::vector<std::string> events;
    } cases[] = {
        {"<doc><group name='a'></doc>", fault(1, 23, "Unknown tag name '/doc'"), {"group a @1,7 {"}},
        {"<doc><group name='a'>\n<item id='1'/>\n<item id='2'>\n</group>",
         fault(4, 2, "Unknown tag name '/group'"),
         {"group a @1,7 {", "item 1 @2,2", "item 2 @3,2"}},
        {"<doc></docs>", fault(1, 7, "Unknown tag name '/docs'"), {}},
        {"<doc><unknown/></doc>", fault(1, 7, "Unknown tag name 'unknown'"), {}},
        {"<doc><item id='1'/></doc>", fault(1, 7, "Unknown tag name 'item'"), {}},
        {"<doc><groups/></doc>", fault(1, 7, "Unknown tag name 'groups'"), {}},
        {"<doc><grou/></doc>", fault(1, 7, "Unknown tag name 'grou'"), {}},
        {"<doc><note text='a&amp;b'/></doc>", fault(1, 12, "Malformed attribute 'text'"), {}},
        {"<doc><group name='a'><item id='123456'/>", fault(1, 28, "Attribute 'id' value, maxLen=5"),
         {"group a @1,7 {"}},
        {"<doc><group name='a'><item id='1'>", fault(1, 35, "Premature end of input"),
         {"group a @1,7 {", "item 1 @1,23"}},
        {"<doc>\n<group name='a'>", fault(2, 17, "Premature end of input"), {"group a @2,2 {"}},
        {"<doc><group name='a", fault(1, 20, "Premature end of input"), {}},
        {"<doc><note text='fail'/><note text='later'/></doc>", fault(1, 12, "Note refused"), {"note fail @1,7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        XMLParse p = parserOf(c.text);
        Recorder r;
        EXPECT_EQ(readDocument(env(), p, r), -1);
        EXPECT_EQ(takeFault(), c.fault);
        EXPECT_EQ(r.events, c.events);
    }
}

// The document place is the innermost frame and comes before the caller's. The text is spelled out
// because fault() has no room for an outer frame.
TEST_F(XMLReaderTest, FaultFrameSitsInsideTheCallersFrames) {
    TracePrinter outer(env(), "StreamManager~parseSourceFeed");
    XMLParse p = parserOf("<feed2>");
    XML_TAG tag;
    EXPECT_EQ(readTag(env(), p, tag), -1);
    EXPECT_EQ(takeFault(), "{CR(-1)|xmlDoc(1,2)|StreamManager~parseSourceFeed} Invalid name");
}
