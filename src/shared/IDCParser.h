// Scanner for numbers and booleans inside a parameter value or a remote-call
// argument. It reads from a current position that starts at 0 and never
// reads past the given length. The filters read the numbers of their
// remote "update" calls with it.
//
// Thread: one parser per thread; it references the caller's text, which must
// stay unchanged while the parser is used.
#pragma once

#include <cstdint>

class IDCParser {
public:
    // A negative length means the text runs up to its terminating zero.
    // A null text is an empty text.
    IDCParser(const char* text, int length);

    // Reads a decimal number: optional blanks (tab, line feed, carriage
    // return, space), an optional sign, digits with at most one point and an
    // optional exponent after them ("e" or "E", optional sign, digits). Up to 18
    // significant digits are used. The first character that does not belong
    // to the number ends it and is not consumed. A text without digits (or
    // at its end) reads as 0. Returns 1 and stores the value when out is
    // given; -1 on a second point (nothing stored).
    int readNumber(double* out);

    // After optional blanks, reads "true" or "false" (lower case only),
    // moves past the word, stores it when out is given and returns 1.
    // Otherwise returns -1 with the position on the first non-blank.
    int readBool(bool* out);

    uint32_t getPosition() const { return position_; }

private:
    void skipBlanks();

    const char* text_;
    uint32_t length_;
    uint32_t position_;
};
