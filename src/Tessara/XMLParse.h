// Pull reader for setup documents.
//
// Setup documents use a small subset of XML: elements with attributes,
// nested elements, comments ("<!-- ... -->") and processing instructions
// ("<? ... >"). There is no character data (text between tags is skipped),
// no entity references, no escapes and no document type. Names consist of
// the letters A-Z, a-z and "_" only (no digits), at most XML_NAME_MAX
// characters; attribute values are quoted with " or ' and hold at most
// XML_VALUE_MAX characters, none of them "&" or "<".
//
// XMLParse is the low-level reader: it walks the text and reports tags and
// attributes by return code without raising anything. readTag,
// readAttributes and readNested drive it and turn every failure into a fault
// raised inside a trace frame named "xmlDoc(line,column)", so the fault text
// names the place in the document. The graph builder describes each element
// by tables: DOC_ATTR_DESC for the attributes an element may carry and
// DOC_TAG_DESC for the child elements it may contain, each with a handler.
//
// The reader never reads past the given length nor past a zero byte, never
// changes the text and allocates nothing; all pointers it hands out point
// into the text, which must stay unchanged while they are used.
//
// Thread: a reader and its tables belong to the thread that reads the
// document.
#pragma once

#include <cstdint>

#include "platform/ddenv.h"
#include "platform/trace.h"

enum : uint32_t {
    XML_NAME_MAX = 50,      // characters of a tag or attribute name
    XML_VALUE_MAX = 32767,  // characters of an attribute value
};

class XMLParse;

// One tag as found by nextTag. line and column are those of the character
// after "<". For a closing tag the name includes its leading "/" ("/feed").
// The name is not zero-terminated.
struct XML_TAG {
    uint32_t line;
    uint32_t column;
    uint16_t nameLength;
    const char* name;
};

// One attribute as found by nextAttribute. line and column are those of the
// first character of the name. The value excludes the quotes. Neither name
// nor value is zero-terminated.
struct XML_ATTRIBUTE {
    uint32_t line;
    uint32_t column;
    uint16_t nameLength;
    uint16_t valueLength;
    const char* name;
    const char* value;
};

// One allowed attribute of an element; an array of them ends with an entry
// whose name is null. The caller sets name and maxLength (0: no limit beyond
// XML_VALUE_MAX); readAttributes fills the rest. value stays null when the
// attribute does not occur.
struct DOC_ATTR_DESC {
    const char* name;
    uint16_t maxLength;
    uint32_t line;         // position of the attribute's name
    uint32_t column;
    uint16_t valueLength;  // characters of value
    const char* value;     // into the document, not zero-terminated; null: absent
};

// Handler of one child element, called by readNested right after the
// element's start tag (name read, attributes not yet). It reads the
// attributes with readAttributes and, when that returned 1, the children
// with readNested; with 2 the element has no children and it must not call
// readNested. owner and context are those given to readNested. Returns a
// negative value after raising a fault, else 0 or more.
typedef int (*DOC_TAG_HANDLER)(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);

// One allowed child element; an array of them ends with an entry whose name
// is null.
struct DOC_TAG_DESC {
    const char* name;
    DOC_TAG_HANDLER handler;
};

class XMLParse {
public:
    // Length without limit: the text ends at its zero byte only.
    static constexpr uint32_t UNLIMITED = 0xFFFFFFFFu;

    // The text ends after length bytes or at its first zero byte, whichever
    // comes first. A null text is empty. Starts at position 0, line 1,
    // column 1.
    XMLParse(const char* text, uint32_t length);

    bool isDocEnd() const { return charAt(0) < 0; }
    // Character (0..255) at position + index, or -1 when that lies at or
    // beyond the end of the text (length or an earlier zero byte).
    int charAt(uint32_t index) const;
    // Moves one character on (nothing at the end). A line feed advances the
    // line and sets the column to 1; any other character advances the
    // column. Both count in 32 bits: a document of any size the reader takes
    // (lengths are 32-bit) is numbered as it is.
    void skipChar();
    // Skips tab, line feed, carriage return and blank.
    void skipWhitespace();
    // Skips the name characters (A-Z, a-z, "_") at the position; returns how
    // many (possibly more than XML_NAME_MAX).
    uint32_t skipName();

    // Finds the next tag, skipping text, comments and processing
    // instructions. For a start tag the position stays after the name, where
    // the attributes begin; a closing tag is consumed up to its ">".
    // Returns 0 for a tag; -1 end of input (also when the text ends inside
    // the tag); -2 empty name; -3 invalid name ("<!" other than a comment, a
    // name not followed by white space, "/" or ">", a name longer than
    // XML_NAME_MAX); -5 malformed closing tag (anything but white space
    // between its name and ">"). tag is filled as far as read.
    int nextTag(XML_TAG* tag);

    // Reads the next attribute of the current start tag.
    // Returns 0 an attribute was read; 1 the tag ended with ">" (children
    // follow); 2 it ended with "/>" (no children); -1 end of input; -2 empty
    // name; -3 invalid name (not followed by white space or "=", or longer
    // than XML_NAME_MAX); -4 malformed attribute (no "=", no quote, "&" or
    // "<" in the value, a value longer than XML_VALUE_MAX). attr is filled as
    // far as read.
    int nextAttribute(XML_ATTRIBUTE* attr);

    uint32_t getPosition() const { return position_; }
    uint32_t getLine() const { return line_; }
    uint32_t getColumn() const { return column_; }

private:
    const char* text_;
    uint32_t length_;
    uint32_t position_;
    uint32_t line_;
    uint32_t column_;
};

// Trace frame named "xmlDoc(line,column)" for faults about one place in a
// document: open it, raise or follow up through it, let it close at the end
// of the scope.
struct XMLDocFrameName {
    char text[24];
};
class XMLDocFrame : private XMLDocFrameName, public TracePrinter {
public:
    XMLDocFrame(IDD_ENV* env, unsigned line, unsigned column);
};

// Reads the next tag with nextTag. Returns 0, or -1 after raising
// "Premature end of input" (at the reader's position), "Empty name",
// "Invalid name", "Malformed tag '<name>'" or "Parse error" (at the tag's
// position).
int readTag(IDD_ENV* env, XMLParse& parser, XML_TAG& tag);

// Reads the attributes of the current start tag into descriptors, whose
// found fields (position, length, value) are cleared first. XML allows an
// attribute once per element: a repeated one is refused. Returns 1 (">",
// children follow) or 2 ("/>", no children), or -1 after raising one of
// "Duplicate attribute '<name>'", "Unknown attribute name '<name>'", "Attribute '<name>' value, maxLen=<max>", "Premature end of
// input" (at the reader's position), "Empty name", "Invalid name",
// "Malformed attribute '<name>'" or "Parse error" (at the attribute's
// position).
int readAttributes(IDD_ENV* env, XMLParse& parser, DOC_ATTR_DESC* descriptors);

// Reads the children of parentTag (a start tag whose attributes ended with
// ">") up to and including its closing tag: each child's tag is looked up in
// table by exact name and its handler called with (owner, env, tag, parser,
// context). Returns 0 once the closing tag was read; -1 when reading a tag
// failed, a tag is not in the table ("Unknown tag name '<name>'", a wrong
// closing tag named with its "/") or a handler returned a negative value.
int readNested(IDD_ENV* env, const XML_TAG& parentTag, const DOC_TAG_DESC* table, void* owner, XMLParse& parser,
               void* context);
