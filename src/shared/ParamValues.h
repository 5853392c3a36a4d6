// Value syntaxes that several drivers read from their parameter texts, and
// the readers of whole settings that drivers call from their init.
#pragma once

#include <cstdint>

class ParameterMap;
class TracePrinter;

// A C integer literal (decimal, 0x hexadecimal, 0 octal) and nothing after
// it; no blanks, no sign.
bool readIntegerLiteral(const char* text, unsigned long* out);

// A statistics target ("rla-stats"): o#N object ID N (1 to 0x7FFF), s#N
// host receiver N | 0x8000 (N from 0 to 0x3FFF), N as readIntegerLiteral
// takes it. false for any other text.
bool readStatsTarget(const char* text, uint16_t* target);

// Decimal digits only (at least one), value at most limit; the whole text.
bool readDecimalNumber(const char* text, unsigned long limit, unsigned long* out);

// The integer setting name of the map, written as readIntegerLiteral takes
// it, from min to max. Returns 1 with *out set when it is given and valid;
// 0 when it is absent (*out untouched, or the fault "Missing setup
// parameter: <name>" and -1 when required); -1 after raising "Invalid setup
// value <name=value>" for any other text.
int readIntegerSetting(TracePrinter& tp, ParameterMap& map, const char* name, unsigned long min,
                       unsigned long max, unsigned long* out, bool required = false);

// The boolean setting name of the map: "true" or "false" in either case.
// Returns 1 with *out set when it is given and valid; 0 when it is absent
// (*out untouched); -1 after raising "Invalid setup value <name=value>" for
// any other text.
int readBooleanSetting(TracePrinter& tp, ParameterMap& map, const char* name, bool* out);

// Exactly four dot-separated decimal numbers 0-255, optionally ":" and a
// decimal port 0-65535; nothing may follow. hasPort tells whether a port was
// given (port is left alone when not).
bool readIPv4Address(const char* text, uint32_t* address, uint16_t* port, bool* hasPort);
