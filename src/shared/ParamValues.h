// Value syntaxes that several drivers read from their parameter texts.
#pragma once

#include <cstdint>

// A C integer literal (decimal, 0x hexadecimal, 0 octal) and nothing after
// it; no blanks, no sign.
bool readIntegerLiteral(const char* text, unsigned long* out);

// Exactly four dot-separated decimal numbers 0-255, optionally ":" and a
// decimal port 0-65535; nothing may follow. hasPort tells whether a port was
// given (port is left alone when not).
bool readIPv4Address(const char* text, uint32_t* address, uint16_t* port, bool* hasPort);
