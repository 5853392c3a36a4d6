/*
 * Turns setting texts into a parameter set or a fault text. Parameter text arrives one setting at
 * a time, while a remote update is scanned member by member into a set that begins as the
 * defaults; both end in the same setter. All polygons share one corner array, the forbidden ones
 * first and the allowed one behind them, so a change of the former moves the latter. After a fault
 * the set being filled may be half written, and only a complete update is copied to the caller.
 */
#include "fltRaylume/SafetyParams.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fltRaylume/UpdateRequest.h"
#include "platform/console.h"
#include "shared/IDCParser.h"

// The position in this list is also the bit that marks a member as given in an update.
const char* const kSafetySettingNames[] = {"forbid", "allow", "maxBrightness", "maxDwellMS", "dwellRadius", nullptr};

namespace {

const double kMaxDwellMS = 3600000.0;  // an hour

// Returns false in every case, so a reader can write the fault and leave in one statement. Longer
// texts are cut to SAFETY_FAULT_SIZE.
bool fail(char* fault, const char* format, ...) TSR_PRINTF(2, 3);
bool fail(char* fault, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(fault, SAFETY_FAULT_SIZE, format, args);
    va_end(args);
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text as a fault shows it: at most 24 characters, printable ones only.
void quote(const char* s, unsigned n, char* out, size_t size) {
    size_t k = 0;
    for (unsigned i = 0; i < n && k + 4 < size && i < 24; i++) out[k++] = (s[i] >= 0x20 && s[i] < 0x7F) ? s[i] : '?';
    if (n > 24 && k + 4 < size) {
        out[k++] = '.';
        out[k++] = '.';
    }
    out[k] = 0;
}

// A finite decimal number and nothing else (blanks around it allowed).
bool readNumber(const char* s, unsigned n, double* out) {
    // Asks for a digit somewhere, which turns away empty text and words such as nan or inf before
    // the parser sees them.
    bool digit = false;
    for (unsigned i = 0; i < n; i++) {
        if (s[i] >= '0' && s[i] <= '9') digit = true;
        if (s[i] == 0) return false;
    }
    if (!digit) return false;
    IDCParser p(s, (int)n);
    double v;
    if (p.readNumber(&v) < 0 || !std::isfinite(v)) return false;
    unsigned pos = p.getPosition();
    while (pos < n && isBlank(s[pos])) pos++;
    if (pos != n) return false;
    *out = v;
    return true;
}

bool readRanged(const char* name, const char* s, unsigned n, double low, double high, double* out, char* fault) {
    char shown[32];
    if (!readNumber(s, n, out) || *out < low || *out > high) {
        quote(s, n, shown, sizeof shown);
        return fail(fault, "%s: '%s' is not a number from %.10g to %.10g", name, shown, low, high);
    }
    return true;
}

// Polygons of text into corners from *used on; each polygon's corner count
// goes to counts (at most maxPolygons of them). Answers false with the
// fault. An empty text (or only blanks) has no polygon.
bool readPolygons(const char* name, const char* s, unsigned n, SAFETY_PARAMS* p, unsigned* used, uint32_t* counts,
                  unsigned maxPolygons, unsigned* polygons, char* fault) {
    *polygons = 0;
    unsigned blanks = 0;
    while (blanks < n && isBlank(s[blanks])) blanks++;
    if (blanks == n) return true;
    unsigned at = 0;
    for (unsigned polygon = 1;; polygon++) {
        unsigned end = at;
        while (end < n && s[end] != '|') end++;
        // Tested before this polygon is read, which keeps the write to counts below within its
        // array.
        if (polygon > maxPolygons)
            return maxPolygons == 1 ? fail(fault, "%s: one polygon only", name)
                                    : fail(fault, "%s: more than %u polygons", name, maxPolygons);
        unsigned corners = 0;
        for (unsigned i = at; i < end;) {
            while (i < end && isBlank(s[i])) i++;
            if (i == end) break;
            // A corner is a run without blanks, so a blank after the comma splits a pair in two
            // and gets it refused.
            unsigned from = i;
            while (i < end && !isBlank(s[i])) i++;
            corners++;
            const char* c = s + from;
            const unsigned length = i - from;
            unsigned comma = 0;
            while (comma < length && c[comma] != ',') comma++;
            char shown[32];
            quote(c, length, shown, sizeof shown);
            double x, y;
            if (comma == length || !readNumber(c, comma, &x) || !readNumber(c + comma + 1, length - comma - 1, &y))
                return fail(fault, "%s: polygon %u, corner %u: '%s' is not a pair x,y", name, polygon, corners, shown);
            if (x < -1 || x > 1 || y < -1 || y > 1)
                return fail(fault, "%s: polygon %u, corner %u: '%s' lies outside -1 to 1", name, polygon, corners,
                            shown);
            if (*used == SAFETY_MAX_CORNERS)
                return fail(fault, "%s: more than %u corners in all", name, (unsigned)SAFETY_MAX_CORNERS);
            // The range test above bounds the result to -32768 to 32768; -0.5 is stored as -16384.
            p->corners[*used][0] = (int32_t)std::lround(x * SAFETY_CORNER_SCALE);
            p->corners[*used][1] = (int32_t)std::lround(y * SAFETY_CORNER_SCALE);
            ++*used;
        }
        // An empty part fails here: a text that ends in a bar has a last polygon of 0 corners.
        if (corners < 3) return fail(fault, "%s: polygon %u has %u corners", name, polygon, corners);
        counts[polygon - 1] = corners;
        *polygons = polygon;
        if (end == n) return true;
        at = end + 1;
    }
}

// The corners of the forbidden polygons come first: a new "forbid" moves
// the allowed polygon behind them.
unsigned forbiddenCorners(const SAFETY_PARAMS& p) {
    unsigned n = 0;
    for (unsigned i = 0; i < p.forbidCount; i++) n += p.forbidCorners[i];
    return n;
}

bool setForbid(SAFETY_PARAMS* p, const char* s, unsigned n, char* fault) {
    // The allowed corners are set aside, since reading overwrites the array from the start. With 4
    // forbidden corners and 3 allowed ones at 4 to 6, a new text of 6 corners puts the allowed
    // ones at 6 to 8.
    int32_t allow[SAFETY_MAX_CORNERS][2];
    const unsigned allowAt = forbiddenCorners(*p), allowCount = p->allowCorners;
    memcpy(allow, p->corners[allowAt], sizeof allow[0] * allowCount);
    unsigned used = 0, polygons = 0;
    p->forbidCount = 0;
    if (!readPolygons("forbid", s, n, p, &used, p->forbidCorners, SAFETY_MAX_POLYGONS, &polygons, fault)) return false;
    p->forbidCount = polygons;
    // readPolygons limits only the new corners, so the sum is tested before the copy back.
    if (used + allowCount > SAFETY_MAX_CORNERS)
        return fail(fault, "forbid: more than %u corners with those of allow", (unsigned)SAFETY_MAX_CORNERS);
    memcpy(p->corners[used], allow, sizeof allow[0] * allowCount);
    return true;
}

bool setAllow(SAFETY_PARAMS* p, const char* s, unsigned n, char* fault) {
    unsigned used = forbiddenCorners(*p), polygons = 0;
    uint32_t count = 0;
    p->allowCorners = 0;
    if (!readPolygons("allow", s, n, p, &used, &count, 1, &polygons, fault)) return false;
    // Blank text means no allowed zone at all, not an empty one that would blank every lit sample.
    p->allowCorners = polygons ? count : 0;
    return true;
}

}  // namespace

void safetyDefaults(SAFETY_PARAMS* p) {
    memset(p, 0, sizeof *p);
    p->brightness = SAFETY_BRIGHTNESS_ONE;
    // 0.01 * 2^31 is 21474836.48, stored as 21474836.
    p->dwellRadius = (uint32_t)std::lround(0.01 * 2147483648.0);
}

bool setSafetySetting(SAFETY_PARAMS* p, const char* name, const char* value, unsigned length, char* fault) {
    fault[0] = 0;
    double v;
    if (strcmp(name, "forbid") == 0) return setForbid(p, value, length, fault);
    if (strcmp(name, "allow") == 0) return setAllow(p, value, length, fault);
    if (strcmp(name, "maxBrightness") == 0) {
        if (!readRanged(name, value, length, 0, 1, &v, fault)) return false;
        // 0.5 becomes 32768; 1 becomes 65536, which turns the cap off.
        p->brightness = (uint32_t)std::lround(v * SAFETY_BRIGHTNESS_ONE);
        return true;
    }
    if (strcmp(name, "maxDwellMS") == 0) {
        if (!readRanged(name, value, length, 0, kMaxDwellMS, &v, fault)) return false;
        // An hour is about 2.4e14 in this unit, beyond 32 bits but within the exact integers of a
        // double. 100 ms gives 6553600000, split into high 1 and low 2258632704.
        const uint64_t limit = (uint64_t)std::llround(v * 1000.0 * 65536.0);
        p->dwellLimitLow = (uint32_t)limit;
        p->dwellLimitHigh = (uint32_t)(limit >> 32);
        return true;
    }
    if (strcmp(name, "dwellRadius") == 0) {
        if (!readRanged(name, value, length, 0, 1, &v, fault)) return false;
        const double r = std::round(v * 2147483648.0);
        p->dwellRadius = r >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)r;
        return true;
    }
    char shown[32];
    quote(name, (unsigned)strlen(name), shown, sizeof shown);
    return fail(fault, "Unknown setting '%s'", shown);
}

namespace {

struct UpdateScan {
    SAFETY_PARAMS* params;
    char* fault;
    uint32_t given;
};

bool updateMember(void* context, const char* name, unsigned nameLength, const char* value, unsigned valueLength,
                  bool) {
    UpdateScan& u = *static_cast<UpdateScan*>(context);
    char shown[32];
    for (unsigned i = 0; kSafetySettingNames[i]; i++) {
        const char* known = kSafetySettingNames[i];
        // The length is compared too, so a longer name that starts with a known one does not
        // match, and name needs no zero byte.
        if (strlen(known) != nameLength || memcmp(known, name, nameLength) != 0) continue;
        if (u.given & (1u << i)) return fail(u.fault, "params: '%s' given twice", known);
        u.given |= 1u << i;
        // Passes known instead of name, because the setter uses strcmp and needs the ending zero.
        return setSafetySetting(u.params, known, value, valueLength, u.fault);
    }
    quote(name, nameLength, shown, sizeof shown);
    return fail(u.fault, "params: unknown member '%s'", shown);
}

}  // namespace

int parseSafetyUpdate(const char* text, int length, SAFETY_PARAMS* out, char* fault) {
    fault[0] = 0;
    RPC_NOTIFICATION call;
    if (scanRpcNotification(text, length, &call) < 0) {
        fail(fault, "update: not a JSON-RPC 2.0 notification of this filter");
        return -1;
    }
    if (!call.isUpdate || !call.hasParams) return 0;
    SAFETY_PARAMS p;
    // Starts from the defaults, not the set in use: an update that gives only forbid also removes
    // an earlier cap.
    safetyDefaults(&p);
    UpdateScan scan{&p, fault, 0};
    if (scanParamMembers(call.params, call.paramsLength, updateMember, &scan) < 0) {
        // An empty fault means the scan itself failed; one written by updateMember is more exact
        // and is kept.
        if (!fault[0]) fail(fault, "params: malformed member list (strings or numbers expected)");
        return -1;
    }
    *out = p;
    return 1;
}
