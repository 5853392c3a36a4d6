#include "fltRaylume/UpdateRequest.h"

#include <cmath>
#include <cstring>

#include "shared/IDCParser.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isControl(char c) { return (unsigned char)c < 0x20 || c == 0x7F; }

// A cursor over a text of known length.
struct Scan {
    const char* text;
    unsigned length;
    unsigned pos;

    bool atEnd() const { return pos >= length; }
    char peek() const { return pos < length ? text[pos] : 0; }
    // Skips blanks; false on any other control character.
    bool blanks() {
        while (pos < length && isBlank(text[pos])) pos++;
        return pos >= length || !isControl(text[pos]);
    }
    bool take(char c) {
        if (!blanks() || peek() != c) return false;
        pos++;
        return true;
    }
    // A string between double quotes, without escapes or control characters.
    bool string(const char** start, unsigned* n) {
        if (!take('"')) return false;
        unsigned from = pos;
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

bool same(const char* s, unsigned n, const char* word) { return strlen(word) == n && memcmp(s, word, n) == 0; }

// One array element: the whole text (but blanks) must read as the value.
bool readElement(const char* s, unsigned n, const UPDATE_MEMBER& m, unsigned index) {
    IDCParser p(s, (int)n);
    if (m.boolean) {
        bool b;
        if (p.readBool(&b) < 0) return false;
        if (index < m.count) m.flags[index] = b;
    } else {
        bool digit = false;
        for (unsigned i = 0; i < n; i++)
            if (s[i] >= '0' && s[i] <= '9') digit = true;
        double v;
        if (!digit || p.readNumber(&v) < 0 || !std::isfinite(v)) return false;
        if (index < m.count) m.values[index] = v;
    }
    unsigned pos = p.getPosition();
    while (pos < n && isBlank(s[pos])) pos++;
    return pos == n;
}

}  // namespace

int scanRpcNotification(const char* text, int length, RPC_NOTIFICATION* out) {
    *out = RPC_NOTIFICATION{false, false, nullptr, 0};
    if (!text) return 0;
    Scan s{text, length < 0 ? (unsigned)strlen(text) : (unsigned)length, 0};
    if (s.length == 0) return 0;
    if (s.peek() != '{') return -1;
    s.pos++;
    const char* version = nullptr;
    unsigned versionLength = 0;
    bool haveMethod = false;
    if (!s.blanks()) return -1;
    if (s.peek() == '}') {
        s.pos++;
    } else {
        for (;;) {
            const char* name;
            unsigned n;
            if (!s.string(&name, &n) || !s.take(':')) return -1;
            if (same(name, n, "jsonrpc")) {
                if (version || !s.string(&version, &versionLength)) return -1;
            } else if (same(name, n, "method")) {
                const char* method;
                unsigned methodLength;
                if (haveMethod || !s.string(&method, &methodLength)) return -1;
                haveMethod = true;
                out->isUpdate = same(method, methodLength, "update");
            } else if (same(name, n, "params")) {
                if (out->hasParams || !s.take('{')) return -1;
                unsigned from = s.pos;
                while (s.pos < s.length && text[s.pos] != '}') s.pos++;
                if (s.pos >= s.length) return -1;
                out->hasParams = true;
                out->params = text + from;
                out->paramsLength = s.pos - from;
                s.pos++;
            } else {
                return -1;  // "id" and every unknown member
            }
            if (s.take(',')) continue;
            if (s.take('}')) break;
            return -1;
        }
    }
    if (!s.blanks() || !s.atEnd()) return -1;
    if (!version || !same(version, versionLength, "2.0")) return -1;
    return 0;
}

int scanUpdateParams(const char* text, unsigned length, const UPDATE_MEMBER* table) {
    Scan s{text, text ? length : 0, 0};
    uint32_t given = 0;  // members seen, by table index
    if (!s.blanks()) return -1;
    if (s.atEnd()) return 0;
    for (;;) {
        const char* name;
        unsigned n;
        if (!s.string(&name, &n) || !s.take(':') || !s.take('[')) return -1;
        unsigned index = 0;
        while (table[index].name && !same(name, n, table[index].name)) index++;
        if (!table[index].name || index >= 32 || (given & (1u << index))) return -1;
        given |= 1u << index;
        const UPDATE_MEMBER& m = table[index];
        if (!s.blanks()) return -1;
        if (s.peek() == ']') {
            s.pos++;
        } else {
            for (unsigned element = 0;; element++) {
                unsigned from = s.pos;
                while (s.pos < s.length && text[s.pos] != ',' && text[s.pos] != ']') {
                    if (isControl(text[s.pos]) && !isBlank(text[s.pos])) return -1;
                    s.pos++;
                }
                if (s.atEnd() || !readElement(text + from, s.pos - from, m, element)) return -1;
                if (text[s.pos++] == ']') break;
            }
        }
        if (!s.blanks()) return -1;
        if (s.atEnd()) return 0;
        if (!s.take(',')) return -1;
    }
}

int scanParamMembers(const char* text, unsigned length, PARAM_MEMBER_FUNC each, void* context) {
    Scan s{text, text ? length : 0, 0};
    if (!s.blanks()) return -1;
    if (s.atEnd()) return 0;
    for (;;) {
        const char* name;
        unsigned n;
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
            unsigned end = s.pos;
            while (end > from && text[end - 1] == ' ') end--;
            if (end == from) return -1;
            value = text + from;
            valueLength = end - from;
        }
        if (!each(context, name, n, value, valueLength, quoted)) return -1;
        if (!s.blanks()) return -1;
        if (s.atEnd()) return 0;
        if (!s.take(',')) return -1;
    }
}
