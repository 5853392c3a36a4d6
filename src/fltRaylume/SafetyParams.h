// Settings of the "safety" filter and their reader: forbidden zones, one
// allowed zone, a brightness cap and the dwell guard. The same reader takes
// a service's parameter text (one setting at a time, as the parameter map
// gives them) and the members of an "update" remote call:
//     {"jsonrpc":"2.0","method":"update","params":{"forbid":"-1,-1 0,-1 0,0","maxBrightness":0.5}}
// An update replaces the whole set: a member that is not given takes its
// default.
//
// Polygon text: corners "x,y" in normalised coordinates (-1 to 1 over the
// sample's X and Y range, +Y up) separated by blanks, at least three per
// polygon; polygons separated by "|". Corners are kept to 1/32768.
//
// Thread: any; the functions read only their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

enum : unsigned {
    SAFETY_MAX_POLYGONS = 16,  // forbidden polygons
    SAFETY_MAX_CORNERS = 256,  // all polygons together, the allowed one included
    SAFETY_CORNER_SCALE = 32768,
    SAFETY_BRIGHTNESS_ONE = 65536,
    SAFETY_FAULT_SIZE = 160,
};

// The parameter set as published to the inputs: 32-bit words only (it goes
// through a double copy).
struct SAFETY_PARAMS {
    uint32_t forbidCount;                            // forbidden polygons
    uint32_t allowCorners;                           // corners of the allowed polygon; 0: none
    uint32_t forbidCorners[SAFETY_MAX_POLYGONS];     // corners of each forbidden polygon
    int32_t corners[SAFETY_MAX_CORNERS][2];          // x, y in 1/32768: the forbidden polygons in order, then the allowed one
    uint32_t brightness;                             // colour factor in 1/65536 (65536: no cap)
    uint32_t dwellRadius;                            // in left-aligned 32-bit units (2^31 = 1.0)
    uint32_t dwellLimitLow, dwellLimitHigh;          // dwell limit in 1/65536 us; 0: guard off
};

// Defaults: no zones, no cap, no dwell guard, radius 0.01.
void safetyDefaults(SAFETY_PARAMS* p);

// The dwell limit as one number (1/65536 us; 0: off).
inline uint64_t safetyDwellLimit(const SAFETY_PARAMS& p) {
    return (uint64_t)p.dwellLimitHigh << 32 | p.dwellLimitLow;
}

// The names of the settings, ended by a null pointer.
extern const char* const kSafetySettingNames[];

// Sets the setting name from its text (length bytes). false, with the fault
// text naming the setting and the place ("forbid: polygon 2 has 2 corners")
// in fault (SAFETY_FAULT_SIZE bytes), for a malformed value or an unknown
// name; p is then incomplete for that setting.
bool setSafetySetting(SAFETY_PARAMS* p, const char* name, const char* value, unsigned length, char* fault);

// Reads a remote call. 1: an "update" with "params", the whole set in out;
// 0: a call that changes nothing; -1: rejected, with the fault text (out
// unchanged). A negative length: the text ends at its zero byte.
int parseSafetyUpdate(const char* text, int length, SAFETY_PARAMS* out, char* fault);
