#include "Tessara/XMLParse.h"

#include <cstdio>
#include <cstring>

namespace {

bool isWhitespace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the text, -1, is neither a name character nor white space, so loops over these two
// tests stop there by themselves.
bool isNameChar(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

uint16_t clamp16(uint32_t value) { return static_cast<uint16_t>(value > 0xFFFFu ? 0xFFFFu : value); }

// True when the zero-terminated name equals the length characters at text.
bool nameEquals(const char* name, const char* text, uint32_t length) {
    // For "feed" against the three characters "fee" strncmp finds no difference, and only name[3]
    // being 'd' rejects the match. name[length] is read only after the first length characters
    // agreed; none of those is a zero byte, so name reaches at least that far.
    return strncmp(name, text, length) == 0 && name[length] == 0;
}

}  // namespace

XMLParse::XMLParse(const char* text, uint32_t length)
    : text_(text ? text : ""), length_(text ? length : 0), position_(0), line_(1), column_(1) {}

// position_ never exceeds length_, because skipChar moves only over a character that charAt has
// found, so the subtraction below cannot wrap. A sum of position_ and index could.
int XMLParse::charAt(uint32_t index) const {
    // Every character up to the wanted one must be inside the text: a zero
    // byte before it ends the text, and the memory after that zero may not
    // belong to the text at all.
    if (index >= length_ - position_) return -1;
    for (uint32_t i = 0; i <= index; i++)
        if (text_[position_ + i] == 0) return -1;
    return static_cast<unsigned char>(text_[position_ + index]);
}

void XMLParse::skipChar() {
    int c = charAt(0);
    if (c < 0) return;
    position_++;
    if (c == '\n') {
        line_++;
        column_ = 1;
    } else {
        column_++;
    }
}

void XMLParse::skipWhitespace() {
    while (isWhitespace(charAt(0))) skipChar();
}

uint32_t XMLParse::skipName() {
    uint32_t count = 0;
    while (isNameChar(charAt(0))) {
        skipChar();
        count++;
    }
    return count;
}

int XMLParse::nextTag(XML_TAG* tag) {
    tag->line = line_;
    tag->column = column_;
    tag->nameLength = 0;
    tag->name = text_ + position_;
    for (;;) {
        int c;
        while ((c = charAt(0)) >= 0 && c != '<') skipChar();
        if (c < 0) return -1;

        // Near the end charAt(1) is -1 and matches nothing, so a "<" as the last character leaves
        // the loop and gives -1 below.
        if (charAt(1) == '?') {
            // Processing instruction: up to and including the next ">".
            skipChar();
            skipChar();
            while ((c = charAt(0)) >= 0 && c != '>') skipChar();
            // Does nothing when the text ended inside the instruction; the next round then finds
            // the end and returns -1.
            skipChar();
            continue;
        }
        if (charAt(1) == '!' && charAt(2) == '-' && charAt(3) == '-') {
            // Comment: up to and including the next "-->".
            for (int i = 0; i < 4; i++) skipChar();
            while (!isDocEnd() && !(charAt(0) == '-' && charAt(1) == '-' && charAt(2) == '>')) skipChar();
            // The four characters of the opening were skipped before the search, so its dashes
            // cannot serve as the closing ones: "<!-->" leaves the comment open.
            for (int i = 0; i < 3; i++) skipChar();
            continue;
        }
        break;
    }

    skipChar();  // "<"
    tag->line = line_;
    tag->column = column_;
    tag->name = text_ + position_;
    int first = charAt(0);
    if (first < 0) return -1;
    if (first == '!') return -3;
    bool closing = first == '/';
    if (closing) skipChar();

    uint32_t length = skipName();
    // For "</feed>" length is 4 and nameLength 5, as tag->name starts at the slash; readNested
    // relies on that extra character to recognize the parent's closing tag.
    tag->nameLength = clamp16(length + (closing ? 1 : 0));
    int after = charAt(0);
    if (length == 0) return after < 0 ? -1 : -2;
    if (after < 0) return -1;
    // "feed2" ends up here: skipName stops at the digit, which is none of the allowed followers.
    if (length > XML_NAME_MAX || !(isWhitespace(after) || after == '/' || after == '>')) return -3;
    if (!closing) return 0;

    skipWhitespace();
    after = charAt(0);
    if (after < 0) return -1;
    if (after != '>') return -5;
    skipChar();
    return 0;
}

int XMLParse::nextAttribute(XML_ATTRIBUTE* attr) {
    skipWhitespace();
    attr->line = line_;
    attr->column = column_;
    attr->name = text_ + position_;
    attr->nameLength = 0;
    attr->value = nullptr;
    attr->valueLength = 0;

    int c = charAt(0);
    if (c < 0) return -1;
    if (c == '>') {
        skipChar();
        return 1;
    }
    // A "/" without ">" behind it is not consumed; skipName then counts 0 and the result is -2.
    if (c == '/') {
        int next = charAt(1);
        if (next < 0) return -1;
        if (next == '>') {
            skipChar();
            skipChar();
            return 2;
        }
    }

    uint32_t length = skipName();
    attr->nameLength = clamp16(length);
    c = charAt(0);
    if (c < 0) return -1;
    if (length == 0) return -2;
    // A name that runs straight into ">" gives -3 here, while one with a blank before the ">"
    // passes and fails with -4 at the missing "=".
    if (length > XML_NAME_MAX || !(isWhitespace(c) || c == '=')) return -3;

    skipWhitespace();
    c = charAt(0);
    if (c != '=') return c < 0 ? -1 : -4;
    skipChar();
    skipWhitespace();
    int quote = charAt(0);
    if (quote != '"' && quote != '\'') return quote < 0 ? -1 : -4;
    skipChar();

    attr->value = text_ + position_;
    uint32_t count = 0;
    // The other kind of quote is an ordinary character here. The closing quote is tested before
    // the count, so a value of exactly 32767 characters is accepted and one more gives -4; the
    // count therefore fits the 16-bit valueLength.
    while ((c = charAt(0)) != quote) {
        if (c < 0) return -1;
        if (c == '&' || c == '<' || count == XML_VALUE_MAX) return -4;
        skipChar();
        count++;
    }
    attr->valueLength = static_cast<uint16_t>(count);
    skipChar();  // closing quote
    return 0;
}

XMLDocFrame::XMLDocFrame(IDD_ENV* env, unsigned line, unsigned column) {
    // The longest name, "xmlDoc(65535,65535)", takes 19 characters and the zero, as callers pass
    // 16-bit positions. text sits in the first base class, so it is constructed before
    // TracePrinter and destroyed after it.
    snprintf(text, sizeof text, "xmlDoc(%u,%u)", line, column);
    attach(env, text);
}

int readTag(IDD_ENV* env, XMLParse& parser, XML_TAG& tag) {
    int rc = parser.nextTag(&tag);
    if (rc >= 0) return 0;
    if (rc == -1) {
        // tag still holds the place where the search or the tag began, so the reader's own
        // position is used to point at the end.
        XMLDocFrame at(env, parser.getLine(), parser.getColumn());
        at.raiseFault("Premature end of input");
        return -1;
    }
    XMLDocFrame at(env, tag.line, tag.column);
    switch (rc) {
        case -2:
            at.raiseFault("Empty name");
            break;
        case -3:
            at.raiseFault("Invalid name");
            break;
        case -5:
            at.raiseFault("Malformed tag '%.*s'", static_cast<int>(tag.nameLength), tag.name);
            break;
        default:
            at.raiseFault("Parse error");
            break;
    }
    return -1;
}

int readAttributes(IDD_ENV* env, XMLParse& parser, DOC_ATTR_DESC* descriptors) {
    for (DOC_ATTR_DESC* d = descriptors; d->name; d++) {
        d->line = 0;
        d->column = 0;
        d->valueLength = 0;
        d->value = nullptr;
    }
    for (;;) {
        XML_ATTRIBUTE attr;
        int rc = parser.nextAttribute(&attr);
        if (rc == 1 || rc == 2) return rc;
        if (rc == -1) {
            XMLDocFrame at(env, parser.getLine(), parser.getColumn());
            at.raiseFault("Premature end of input");
            return -1;
        }
        XMLDocFrame at(env, attr.line, attr.column);
        int nameLength = static_cast<int>(attr.nameLength);
        switch (rc) {
            case 0:
                break;
            case -2:
                at.raiseFault("Empty name");
                return -1;
            case -3:
                at.raiseFault("Invalid name");
                return -1;
            case -4:
                at.raiseFault("Malformed attribute '%.*s'", nameLength, attr.name);
                return -1;
            default:
                at.raiseFault("Parse error");
                return -1;
        }

        DOC_ATTR_DESC* d = descriptors;
        while (d->name && !nameEquals(d->name, attr.name, attr.nameLength)) d++;
        if (!d->name) {
            at.raiseFault("Unknown attribute name '%.*s'", nameLength, attr.name);
            return -1;
        }
        if (d->value) {
            at.raiseFault("Duplicate attribute '%.*s'", nameLength, attr.name);
            return -1;
        }
        if (d->maxLength != 0 && d->maxLength < attr.valueLength) {
            at.raiseFault("Attribute '%.*s' value, maxLen=%u", nameLength, attr.name,
                          static_cast<unsigned>(d->maxLength));
            return -1;
        }
        d->line = attr.line;
        d->column = attr.column;
        d->valueLength = attr.valueLength;
        d->value = attr.value;
    }
}

int readNested(IDD_ENV* env, const XML_TAG& parentTag, const DOC_TAG_DESC* table, void* owner, XMLParse& parser,
               void* context) {
    for (;;) {
        XML_TAG tag;
        // Each handler is expected to consume its own element's closing tag, so a closing tag met
        // at this level is the parent's or a mismatch.
        if (readTag(env, parser, tag) < 0) return -1;
        // The parent's closing tag: "/" followed by the parent's name.
        if (tag.nameLength == parentTag.nameLength + 1 && tag.name[0] == '/' &&
            memcmp(tag.name + 1, parentTag.name, parentTag.nameLength) == 0)
            return 0;

        const DOC_TAG_DESC* entry = table;
        while (entry->name && !nameEquals(entry->name, tag.name, tag.nameLength)) entry++;
        if (!entry->name) {
            XMLDocFrame at(env, tag.line, tag.column);
            at.raiseFault("Unknown tag name '%.*s'", static_cast<int>(tag.nameLength), tag.name);
            return -1;
        }
        if (entry->handler(owner, env, tag, parser, context) < 0) return -1;
    }
}
