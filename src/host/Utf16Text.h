// UTF-8 text from the library (fault texts, notifications, replies) as the
// UTF-16 code units that a Java string holds. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes count bytes of text into out, which holds at least count units
// (no input byte yields more than one unit, a 4-byte sequence two).
// Accepts what Java's modified UTF-8 produces besides standard UTF-8: C0 80
// for U+0000 and surrogates encoded one by one, so a Java string that went
// into the library comes back unchanged. Every other malformed sequence
// (stray continuation byte, overlong form, truncated sequence, value above
// U+10FFFF) becomes one U+FFFD per offending byte run. Returns the number of
// units written.
size_t utf8ToUtf16(const char* text, size_t count, uint16_t* out);
