/*
 * Turns a parameter text into one heap block of entries and strings and answers lookups on it. The
 * constructor runs parse twice over the same text: the first pass checks the syntax and adds up
 * sizes, the second fills a block of that size. Failures leave a message through setFault, and
 * from then on getValue and getFirstUnclaimed find nothing. getValue marks the entry it returns,
 * and the cfgParam functions turn a kept message or an unmarked entry into a raised fault, so the
 * check for unclaimed names belongs after the last lookup.
 */
#include "shared/ParameterMap.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/memsan.h"
#include "platform/textformat.h"
#include "platform/trace.h"

namespace {

const unsigned kMaxNameLength = 50;
// Characters shown on each side of a syntax error.
const unsigned kErrorContext = 15;

// The cast is needed because isspace is undefined for negative values, which a plain char from
// 0x80 up can be.
bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

ParameterMap::ParameterMap(const IDD_SETUP_PARAM* setup)
    : label_("(N/A)"), objectID_(0), table_(nullptr), errorMessage_(nullptr), ownsMessage_(false) {
    if (!setup) return;
    objectID_ = setup->objectID;
    // The object ID is already stored here, so it is kept even when no table follows.
    if (setup->noParameters) return;

    // The text ends at its length or at an earlier zero byte.
    const char* text = setup->paramText;
    unsigned length = 0;
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    if (text && setup->paramLength > 0) {
        length = static_cast<unsigned>(setup->paramLength);
        const void* zero = memchr(text, 0, length);
        if (zero) length = static_cast<unsigned>(static_cast<const char*>(zero) - text);
    }

    unsigned pairs = 0;
    size_t stringBytes = 0;
    // An empty text passes with 0 pairs and still gets a table, holding just the zero entry.
    if (!parse(text, length, nullptr, nullptr, &pairs, &stringBytes)) return;

    // One block: the entries and a zero entry, the pair strings, the label.
    const char* name = setup->name ? setup->name : "";
    size_t nameSize = strlen(name) + 1;
    // For "gain: 0.5; mode: 'a b'" this is 3 * 32 = 96 bytes of entries, followed by 9 + 9 bytes
    // of strings and then the label.
    size_t entryBytes = (static_cast<size_t>(pairs) + 1) * sizeof(Entry);
    Entry* table = static_cast<Entry*>(MEM_MALLOC(entryBytes + stringBytes + nameSize, "paramTable"));
    if (!table) {
        setFault("Failed to allocate parameter memory");
        return;
    }
    // Zeroing leaves the extra entry with a null name, where the lookup loops stop, and every
    // other entry unclaimed.
    memset(table, 0, entryBytes);
    char* strings = reinterpret_cast<char*>(table) + entryBytes;
    // This pass repeats a text that has already parsed, so its result is not tested. It moves
    // strings past the last pair, which is where the label goes.
    parse(text, length, table, &strings, &pairs, &stringBytes);
    memcpy(strings, name, nameSize);
    label_ = strings;
    table_ = table;
}

ParameterMap::~ParameterMap() {
    if (table_) MEM_FREE(table_);
    // Some messages are string literals, which must not be freed.
    if (ownsMessage_) MEM_FREE(const_cast<char*>(errorMessage_));
}

// Each turn of the loop reads one pair and its semicolon. Every access is bounded by length,
// because the text need not end in a zero byte.
bool ParameterMap::parse(const char* text, unsigned length, Entry* table, char** strings, unsigned* pairs,
                         size_t* bytes) {
    unsigned count = 0;
    size_t total = 0;
    unsigned pos = 0;
    for (;;) {
        while (pos < length && isBlank(text[pos])) pos++;
        // This is the only way to success, so a blank text and a trailing semicolon are both
        // accepted.
        if (pos >= length) break;

        unsigned nameStart = pos;
        while (pos < length && isNameChar(text[pos])) {
            // A name of 50 characters passes; a 51st name character is the fault.
            if (pos - nameStart == kMaxNameLength) {
                setSyntaxFault(SyntaxError::Name, text, length, pos);
                return false;
            }
            pos++;
        }
        unsigned nameEnd = pos;
        if (pos >= length) {
            setSyntaxFault(SyntaxError::Name, text, length, pos);
            return false;
        }
        // The kind of fault depends on what follows the name: "gain=0.5" is an invalid name, while
        // "gain 0.5" is an invalid assignment.
        if (text[pos] != ':') {
            // Blanks before the colon need a name before them; they always
            // have one, since blanks before a name are skipped above.
            if (!isBlank(text[pos])) {
                setSyntaxFault(SyntaxError::Name, text, length, pos);
                return false;
            }
            while (pos < length && isBlank(text[pos])) pos++;
            if (pos >= length || text[pos] != ':') {
                setSyntaxFault(SyntaxError::Assignment, text, length, pos);
                return false;
            }
        }
        pos++;  // the colon

        while (pos < length && isBlank(text[pos])) pos++;
        if (pos >= length) {
            setSyntaxFault(SyntaxError::Value, text, length, pos);
            return false;
        }
        unsigned valueStart;
        unsigned valueEnd;
        char quote = text[pos];
        // A quoted value ends at the next quote of the same kind. There is no escape, but blanks,
        // semicolons and the other quote may stand inside.
        if (quote == '\'' || quote == '"') {
            valueStart = pos + 1;
            const void* close = memchr(text + valueStart, quote, length - valueStart);
            if (!close) {
                setSyntaxFault(SyntaxError::Value, text, length, length);
                return false;
            }
            valueEnd = static_cast<unsigned>(static_cast<const char*>(close) - text);
            pos = valueEnd + 1;
        } else {
            // An unquoted value may be empty: "a: ;" stores "", for which getValue returns 0.
            valueStart = pos;
            while (pos < length && !isBlank(text[pos]) && text[pos] != ';') pos++;
            valueEnd = pos;
        }

        while (pos < length && isBlank(text[pos])) pos++;
        if (pos < length) {
            // An unquoted value cannot contain blanks: "a: b c" fails here at the c.
            if (text[pos] != ';') {
                setSyntaxFault(SyntaxError::Separator, text, length, pos);
                return false;
            }
            pos++;
        }

        unsigned nameLength = nameEnd - nameStart;
        unsigned valueLength = valueEnd - valueStart;
        if (table) {
            Entry& e = table[count];
            char* s = *strings;
            memcpy(s, text + nameStart, nameLength);
            s[nameLength] = 0;
            e.name = s;
            e.nameLength = nameLength;
            s += nameLength + 1;
            memcpy(s, text + valueStart, valueLength);
            s[valueLength] = 0;
            e.value = s;
            e.valueLength = valueLength;
            *strings = s + valueLength + 1;
        }
        count++;
        // The 2 counts both terminators. This sum must match what the branch above writes, or the
        // second pass would overrun the block.
        total += static_cast<size_t>(nameLength) + valueLength + 2;
    }
    *pairs = count;
    *bytes = total;
    return true;
}

// Position is at most length, so the subtraction cannot wrap. With length 100 and position 20 the
// message shows characters 5 to 34. The precision in the format is needed because the excerpt has
// no terminator of its own.
void ParameterMap::setSyntaxFault(SyntaxError error, const char* text, unsigned length, unsigned position) {
    unsigned start = position > kErrorContext ? position - kErrorContext : 0;
    unsigned end = length - position > kErrorContext ? position + kErrorContext : length;
    const char* what = "Invalid separator syntax";
    switch (error) {
        case SyntaxError::Name: what = "Invalid name"; break;
        case SyntaxError::Assignment: what = "Invalid assignment syntax"; break;
        case SyntaxError::Value: what = "Invalid value syntax"; break;
        case SyntaxError::Separator: break;
    }
    setFault("%s: <..%.*s..>", what, static_cast<int>(end - start), text + start);
}

int ParameterMap::getValue(const char* name, const char*& value) {
    value = nullptr;
    if (errorMessage_ || !table_ || !name) return -1;
    size_t length = strlen(name);
    for (Entry* e = table_; e->name; e++) {
        // The first of several equal names wins and the later ones stay unclaimed, so after a
        // lookup of "a" in "a: 1; a: 2" the second entry is reported as invalid.
        if (e->nameLength == length && memcmp(e->name, name, length) == 0) {
            e->claimed = 1;
            value = e->value;
            return e->valueLength ? 1 : 0;
        }
    }
    return -1;
}

const char* ParameterMap::getFirstUnclaimed() const {
    if (errorMessage_ || !table_) return nullptr;
    for (const Entry* e = table_; e->name; e++)
        if (!e->claimed) return e->name;
    return nullptr;
}

void ParameterMap::setFault(const char* format, ...) {
    if (errorMessage_) {
        if (ownsMessage_) MEM_FREE(const_cast<char*>(errorMessage_));
        ownsMessage_ = false;
        errorMessage_ = "Duplicate memory chunk use";
        return;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    // Formatting uses up an argument list, so the measuring call gets a copy and args stays fresh
    // for the call that writes.
    va_copy(measure, args);
    int n = format ? textFormat(nullptr, 0, format, measure) : -1;
    va_end(measure);
    if (n < 0) {
        // The fallback messages are literals, so ownsMessage_ stays false for them.
        errorMessage_ = "Failed to print error message";
    } else {
        char* block = static_cast<char*>(MEM_MALLOC(static_cast<size_t>(n) + 1, "paramError"));
        if (!block) {
            errorMessage_ = "Failed to allocate error message memory";
        } else if (textFormat(block, static_cast<size_t>(n) + 1, format, args) < 0) {
            MEM_FREE(block);
            errorMessage_ = "Failed to print error message";
        } else {
            errorMessage_ = block;
            ownsMessage_ = true;
        }
    }
    va_end(args);
}

int cfgParam_checkConsistency(TracePrinter& tp, ParameterMap& map) {
    const char* message = map.getErrorMessage();
    if (!message) return 0;
    // The message quotes parameter text, so it is passed as an argument; used as the format, a
    // percent sign in it would be interpreted.
    tp.raiseFault("Setup - %s", message);
    return -1;
}

int cfgParam_checkSetup(TracePrinter& tp, ParameterMap& map) {
    // A map with a parse error also gives null here and so returns 0; only
    // cfgParam_checkConsistency reports that error.
    const char* name = map.getFirstUnclaimed();
    if (!name) return 0;
    tp.raiseFault("Setup - Invalid parameter: %s", name);
    return -1;
}

// Null texts are replaced in both raise functions, since printing null with %s is undefined.
int cfgParam_raiseRequired(TracePrinter& tp, const char* name) {
    return tp.raiseFault("Missing setup parameter: %s", name ? name : "");
}

int cfgParam_raiseInvalid(TracePrinter& tp, const char* name, const char* value) {
    return tp.raiseFault("Invalid setup value <%s=%s>", name ? name : "", value ? value : "");
}
