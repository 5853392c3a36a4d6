/*
 * Parses parameter texts, accepting a text only as a whole. Numbers come in two syntaxes: C
 * literals through strtoul, and plain decimals read digit by digit under a limit. The setting
 * readers add the map lookup and raise faults through the cfgParam functions, while the other
 * readers just return false.
 */
#include "shared/ParamValues.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "shared/ParameterMap.h"

bool readIntegerLiteral(const char* text, unsigned long* out) {
    // strtoul itself would skip leading blanks and accept a sign, turning "-1" into a huge value.
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // Overflow shows only in errno, which strtoul does not clear on success.
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    // "010" gives 8, but "08" is refused because octal parsing stops at the 8.
    if (errno != 0 || end == text || *end != 0) return false;
    *out = value;
    return true;
}

int readIntegerSetting(TracePrinter& tp, ParameterMap& map, const char* name, unsigned long min,
                       unsigned long max, unsigned long* out, bool required) {
    const char* value = nullptr;
    // An empty value returns 0 here, not a negative, so it goes on to be raised as invalid rather
    // than treated as absent.
    if (map.getValue(name, value) < 0) return required ? cfgParam_raiseRequired(tp, name) : 0;
    unsigned long v;
    if (!readIntegerLiteral(value, &v) || v < min || v > max) return cfgParam_raiseInvalid(tp, name, value);
    *out = v;
    return 1;
}

int readBooleanSetting(TracePrinter& tp, ParameterMap& map, const char* name, bool* out) {
    const char* value = nullptr;
    if (map.getValue(name, value) < 0) return 0;
    if (value && strcasecmp(value, "true") == 0)
        *out = true;
    else if (value && strcasecmp(value, "false") == 0)
        *out = false;
    else
        return cfgParam_raiseInvalid(tp, name, value ? value : "");
    return 1;
}

namespace {
// Decimal digits up to limit; advances p. False without a digit or above limit.
bool readDecimal(const char*& p, unsigned long limit, unsigned long* out) {
    if (*p < '0' || *p > '9') return false;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (unsigned long)(*p++ - '0');
        // Testing after each digit keeps v within limit before the next multiplication, so long
        // digit strings cannot overflow with the small limits used for addresses.
        if (v > limit) return false;
    }
    *out = v;
    return true;
}
}  // namespace

bool readDecimalNumber(const char* text, unsigned long limit, unsigned long* out) {
    if (!text) return false;
    const char* p = text;
    // With "12x", out is already written when false is returned.
    return readDecimal(p, limit, out) && *p == 0;
}

bool readIPv4Address(const char* text, uint32_t* address, uint16_t* port, bool* hasPort) {
    if (!text) return false;
    const char* p = text;
    uint32_t addr = 0;
    for (int i = 0; i < 4; i++) {
        unsigned long part;
        if (!readDecimal(p, 255, &part)) return false;
        addr = addr << 8 | (uint32_t)part;
        if (i < 3 && *p++ != '.') return false;
    }
    bool withPort = false;
    unsigned long portValue = 0;
    if (*p == ':') {
        p++;
        if (!readDecimal(p, 65535, &portValue)) return false;
        withPort = true;
    }
    if (*p != 0) return false;
    *address = addr;
    if (withPort) *port = (uint16_t)portValue;
    *hasPort = withPort;
    return true;
}

bool readStatsTarget(const char* text, uint16_t* target) {
    if (!text || (text[0] != 'o' && text[0] != 's') || text[1] != '#') return false;
    unsigned long n;
    if (!readIntegerLiteral(text + 2, &n)) return false;
    // Bit 15 separates the two kinds: "o#5" gives 5 and "s#5" gives 0x8005.
    if (text[0] == 'o') {
        if (n < 1 || n > 0x7FFF) return false;
        *target = static_cast<uint16_t>(n);
    } else {
        if (n > 0x3FFF) return false;
        *target = static_cast<uint16_t>(n | 0x8000);
    }
    return true;
}
