/*
 * Reads parameter calls in two stages without copying the text. scanRpcNotification checks the
 * envelope and returns pointers to the inside of "params"; scanUpdateParams or scanParamMembers
 * then reads that piece, the first into a caller's table, the second through a callback. They
 * share the Scan cursor, whose position also supplies the offsets in fault messages. A refusal
 * fills the optional fault record, which formatRpcError can turn into an answer together with the
 * "id" found in the envelope. The pointers handed out refer to the caller's text, so it must
 * outlive them.
 */
#include "fltRaylume/UpdateRequest.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shared/IDCParser.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise be
// negative and count as control characters. Tab, line feed and carriage return count as control
// here, so callers that allow them test isBlank too.
bool isControl(char c) { return (unsigned char)c < 0x20 || c == 0x7F; }

// A cursor over a text of known length.
struct Scan {
    const char* text;
    unsigned length;
    unsigned pos;

    bool atEnd() const { return pos >= length; }
    // Gives 0 at the end, which equals none of the punctuation the callers look for, so they can
    // compare without a length check.
    char peek() const { return pos < length ? text[pos] : 0; }
    // Skips blanks; false on any other control character.
    bool blanks() {
        while (pos < length && isBlank(text[pos])) pos++;
        // True at the end of the text as well; callers that need more input must test for it
        // themselves.
        return pos >= length || !isControl(text[pos]);
    }
    bool take(char c) {
        // Blanks stay skipped even when the character does not match, so the offset in a fault
        // points at the offending character.
        if (!blanks() || peek() != c) return false;
        pos++;
        return true;
    }
    // A string between double quotes, without escapes or control characters.
    bool string(const char** start, unsigned* n) {
        if (!take('"')) return false;
        unsigned from = pos;
        // A backslash is an ordinary character here, so the string ends at the next quote even
        // right after one.
        while (pos < length && text[pos] != '"') {
            if (isControl(text[pos])) return false;
            pos++;
        }
        if (pos >= length) return false;
        *start = text + from;
        *n = pos - from;
        pos++;
        return true;
    }
};

// Records the reason (when a fault record is given) and answers -1.
int refuse(UPDATE_FAULT* fault, const char* format, ...) __attribute__((format(printf, 2, 3)));
int refuse(UPDATE_FAULT* fault, const char* format, ...) {
    if (!fault) return -1;
    va_list ap;
    va_start(ap, format);
    // Cuts a long reason to the record and ends it with a zero byte, so member names of any length
    // may be quoted in it.
    vsnprintf(fault->text, sizeof fault->text, format, ap);
    va_end(ap);
    return -1;
}

// The lengths are compared first, so "up" or "updates" does not pass for "update" and memcmp stays
// within both texts.
bool same(const char* s, unsigned n, const char* word) { return strlen(word) == n && memcmp(s, word, n) == 0; }

// One array element: the whole text (but blanks) must read as the value.
bool readElement(const char* s, unsigned n, const UPDATE_MEMBER& m, unsigned index) {
    IDCParser p(s, (int)n);
    if (m.boolean) {
        bool b;
        if (p.readBool(&b) < 0) return false;
        // Elements beyond the count must still be valid; they are just not stored.
        if (index < m.count) m.flags[index] = b;
    } else {
        // An element without a decimal digit, such as an empty one or a bare word, fails whatever
        // the parser would make of it.
        bool digit = false;
        for (unsigned i = 0; i < n; i++)
            if (s[i] >= '0' && s[i] <= '9') digit = true;
        double v;
        if (!digit || p.readNumber(&v) < 0 || !std::isfinite(v)) return false;
        // Stored before the check for trailing text, so a refused call may already have changed
        // some targets. Callers that must keep old values on failure scan into locals, as
        // parseTransformUpdate does.
        if (index < m.count) m.values[index] = v;
    }
    unsigned pos = p.getPosition();
    while (pos < n && isBlank(s[pos])) pos++;
    return pos == n;
}

}  // namespace

int scanRpcNotification(const char* text, int length, RPC_NOTIFICATION* out, UPDATE_FAULT* fault) {
    *out = RPC_NOTIFICATION{false, false, nullptr, 0, nullptr, 0};
    if (!text) return 0;
    Scan s{text, length < 0 ? (unsigned)strlen(text) : (unsigned)length, 0};
    if (s.length == 0) return 0;
    // The brace must be the very first byte; leading blanks are refused.
    if (s.peek() != '{') return refuse(fault, "not a JSON object: the call must start with '{'");
    s.pos++;
    // Null means not seen yet. An empty string still gives a non-null pointer, so a repeat is
    // noticed even then.
    const char* version = nullptr;
    unsigned versionLength = 0;
    bool haveMethod = false;
    const char* unknown = nullptr;
    unsigned unknownLength = 0;
    if (!s.blanks()) return refuse(fault, "control character at offset %u", s.pos);
    // An empty object reads correctly but is refused below for its missing "jsonrpc".
    if (s.peek() == '}') {
        s.pos++;
    } else {
        for (;;) {
            const char* name;
            unsigned n;
            if (!s.string(&name, &n) || !s.take(':'))
                return refuse(fault, "a member name in double quotes and ':' expected at offset %u", s.pos);
            if (same(name, n, "jsonrpc")) {
                if (version) return refuse(fault, "member 'jsonrpc' given twice");
                if (!s.string(&version, &versionLength)) return refuse(fault, "member 'jsonrpc': a string expected");
            } else if (same(name, n, "method")) {
                const char* method;
                unsigned methodLength;
                if (haveMethod) return refuse(fault, "member 'method' given twice");
                if (!s.string(&method, &methodLength)) return refuse(fault, "member 'method': a string expected");
                haveMethod = true;
                // Another method name is no error: the scan can still answer 0, and the filters
                // ignore the call because isUpdate is false.
                out->isUpdate = same(method, methodLength, "update");
            } else if (same(name, n, "params")) {
                if (out->hasParams) return refuse(fault, "member 'params' given twice");
                if (!s.take('{')) return refuse(fault, "member 'params': an object expected");
                // The text runs to the first '}' wherever it stands, even inside a string. For
                // {"scaling":[0.5,0.5]} the caller gets "scaling":[0.5,0.5] without the braces;
                // its contents are not checked here.
                unsigned from = s.pos;
                while (s.pos < s.length && text[s.pos] != '}') s.pos++;
                if (s.pos >= s.length) return refuse(fault, "member 'params': the object does not end");
                out->hasParams = true;
                out->params = text + from;
                out->paramsLength = s.pos - from;
                s.pos++;
            } else if (same(name, n, "id") && !out->id) {
                // Kept for the error answer; the call itself is refused below.
                if (!s.blanks()) return refuse(fault, "control character at offset %u", s.pos);
                unsigned from = s.pos;
                if (s.peek() == '"') {
                    const char* v;
                    unsigned vn;
                    if (!s.string(&v, &vn)) return refuse(fault, "member 'id': the string does not end");
                } else {
                    while (s.pos < s.length && text[s.pos] != ',' && text[s.pos] != '}' && !isBlank(text[s.pos])) s.pos++;
                }
                // A string id keeps its quotes, so formatRpcError can put it back into the answer
                // unchanged.
                out->id = text + from;
                out->idLength = s.pos - from;
            } else {
                // Only the first unknown name is kept for the message. The refusal waits until the
                // object has been read, so an "id" further on is still found. A second "id" also
                // lands here, since the first one is held.
                if (!unknown) unknown = name, unknownLength = n;
                // Skip a simple value so that the rest is still read.
                if (!s.blanks()) return refuse(fault, "control character at offset %u", s.pos);
                if (s.peek() == '"') {
                    const char* v;
                    unsigned vn;
                    if (!s.string(&v, &vn)) return refuse(fault, "member '%.*s': the string does not end", (int)n, name);
                } else {
                    while (s.pos < s.length && text[s.pos] != ',' && text[s.pos] != '}') s.pos++;
                }
            }
            // After a comma the loop insists on another member name, so a comma before the closing
            // brace is refused.
            if (s.take(',')) continue;
            if (s.take('}')) break;
            return refuse(fault, "',' or '}' expected at offset %u", s.pos);
        }
    }
    if (!s.blanks() || !s.atEnd()) return refuse(fault, "text after the object at offset %u", s.pos);
    // The order of these checks decides which reason is reported when several apply: version, then
    // unknown member, then "id".
    if (!version) return refuse(fault, "member 'jsonrpc' missing: \"2.0\" expected");
    if (!same(version, versionLength, "2.0"))
        return refuse(fault, "member 'jsonrpc' is \"%.*s\": \"2.0\" expected", (int)versionLength, version);
    if (unknown) return refuse(fault, "unknown member '%.*s'", (int)unknownLength, unknown);
    if (out->id) return refuse(fault, "member 'id' not allowed: the filter takes notifications, which have no id");
    return 0;
}

int scanUpdateParams(const char* text, unsigned length, const UPDATE_MEMBER* table, UPDATE_FAULT* fault) {
    // A null text counts as empty and changes nothing.
    Scan s{text, text ? length : 0, 0};
    uint32_t given = 0;  // members seen, by table index
    if (!s.blanks()) return refuse(fault, "params: control character at offset %u", s.pos);
    if (s.atEnd()) return 0;
    for (;;) {
        const char* name;
        unsigned n;
        if (!s.string(&name, &n) || !s.take(':'))
            return refuse(fault, "params: a member name in double quotes and ':' expected at offset %u", s.pos);
        if (!s.take('[')) return refuse(fault, "params: member '%.*s': an array expected", (int)n, name);
        unsigned index = 0;
        while (table[index].name && !same(name, n, table[index].name)) index++;
        // The limit of 32 keeps the shift below within the bits of given; a longer table would
        // need a wider type.
        if (!table[index].name || index >= 32) return refuse(fault, "params: unknown member '%.*s'", (int)n, name);
        if (given & (1u << index)) return refuse(fault, "params: member '%.*s' given twice", (int)n, name);
        given |= 1u << index;
        const UPDATE_MEMBER& m = table[index];
        if (!s.blanks()) return refuse(fault, "params: control character at offset %u", s.pos);
        // An empty array is accepted and leaves the member's values as the caller set them.
        if (s.peek() == ']') {
            s.pos++;
        } else {
            // For [0.5,0.25] the first pass reads "0.5" and steps over the comma; the second reads
            // "0.25" and stops at the bracket. In a number array, [0.5,] fails because its second
            // element is empty.
            for (unsigned element = 0;; element++) {
                unsigned from = s.pos;
                while (s.pos < s.length && text[s.pos] != ',' && text[s.pos] != ']') {
                    if (isControl(text[s.pos]) && !isBlank(text[s.pos]))
                        return refuse(fault, "params: control character at offset %u", s.pos);
                    s.pos++;
                }
                // Must come before the read of text[s.pos] below, which would otherwise go past
                // the end.
                if (s.atEnd()) return refuse(fault, "params: member '%s': the array does not end", m.name);
                if (!readElement(text + from, s.pos - from, m, element))
                    return refuse(fault, "params: member '%s' element %u: '%.*s' is not %s", m.name, element,
                                  (int)(s.pos - from), text + from, m.boolean ? "a boolean" : "a finite number");
                if (text[s.pos++] == ']') break;
            }
        }
        if (!s.blanks()) return refuse(fault, "params: control character at offset %u", s.pos);
        // The text may end only after a whole member; a trailing comma leads back to the name
        // check and fails there.
        if (s.atEnd()) return 0;
        if (!s.take(',')) return refuse(fault, "params: ',' expected at offset %u", s.pos);
    }
}

int scanParamMembers(const char* text, unsigned length, PARAM_MEMBER_FUNC each, void* context) {
    Scan s{text, text ? length : 0, 0};
    if (!s.blanks()) return -1;
    if (s.atEnd()) return 0;
    for (;;) {
        const char* name;
        unsigned n;
        // The final blanks call moves the cursor to the first character of the value, so that peek
        // can tell its kind.
        if (!s.string(&name, &n) || !s.take(':') || !s.blanks()) return -1;
        const char* value;
        unsigned valueLength;
        const bool quoted = s.peek() == '"';
        if (quoted) {
            if (!s.string(&value, &valueLength)) return -1;
        } else {
            if (s.peek() == '[' || s.peek() == '{') return -1;
            const unsigned from = s.pos;
            while (s.pos < s.length && text[s.pos] != ',' && !isControl(text[s.pos])) s.pos++;
            // The value stopped at a comma, a control character or the end, and trailing spaces
            // are cut here: "1.5 ," gives "1.5". A tab or line break after it is skipped by the
            // blanks call further down.
            unsigned end = s.pos;
            while (end > from && text[end - 1] == ' ') end--;
            // A bare value must not be empty, whereas a quoted one may be and arrives with length
            // 0.
            if (end == from) return -1;
            value = text + from;
            valueLength = end - from;
        }
        // Members are delivered as they are read, so those before a later fault have already
        // reached the callback when -1 is returned. Name and value are not zero-terminated; only
        // their lengths bound them.
        if (!each(context, name, n, value, valueLength, quoted)) return -1;
        if (!s.blanks()) return -1;
        if (s.atEnd()) return 0;
        if (!s.take(',')) return -1;
    }
}

void formatRpcError(const RPC_NOTIFICATION& call, const UPDATE_FAULT& fault, char* out, unsigned size) {
    // The reason as a JSON string: quotes and backslashes escaped, control
    // characters dropped.
    char message[2 * sizeof fault.text];
    unsigned n = 0;
    // One pass adds up to two characters, so this leaves room for an escaped pair and the closing
    // zero.
    for (const char* p = fault.text; *p && n + 2 < sizeof message; p++) {
        if (*p == '"' || *p == '\\') message[n++] = '\\';
        if (!isControl(*p)) message[n++] = *p;
    }
    message[n] = 0;
    // The code is chosen by the wording: the reasons from scanUpdateParams begin with "params:",
    // those of the envelope do not. Rewording that prefix would change the code sent.
    int code = strncmp(fault.text, "params:", 7) == 0 ? -32602 : -32600;
    // Without an id the answer carries null, whose 4 characters are the length given below.
    snprintf(out, size, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":%d,\"message\":\"%s\"},\"id\":%.*s}", code, message,
             (int)(call.id ? call.idLength : 4), call.id ? call.id : "null");
}
