#include "shared/IDCParser.h"

#include <cmath>
#include <cstring>

namespace {

// Significant digits that fit a 64-bit integer with room to spare.
const unsigned kMaxSignificantDigits = 18;
// The exponent field stops growing once it is above this.
const int64_t kExponentCap = 4095;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// integer x 10^exponent. A negative exponent divides by the power, which is
// exact for small powers; below the double range the division happens in two
// steps so that subnormal results survive. Out of range gives inf or 0.
double scale(uint64_t integer, int64_t exponent) {
    double value = static_cast<double>(integer);
    if (integer == 0 || exponent == 0) return value;
    if (exponent > 0) return value * std::pow(10.0, static_cast<double>(exponent));
    if (exponent < -308) {
        value /= 1e308;
        exponent += 308;
    }
    return value / std::pow(10.0, static_cast<double>(-exponent));
}

}  // namespace

IDCParser::IDCParser(const char* text, int length) : text_(text), length_(0), position_(0) {
    if (!text_) return;
    length_ = length < 0 ? static_cast<uint32_t>(strlen(text_)) : static_cast<uint32_t>(length);
}

void IDCParser::skipBlanks() {
    while (position_ < length_) {
        char c = text_[position_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        position_++;
    }
}

int IDCParser::readNumber(double* out) {
    skipBlanks();
    bool negative = false;
    if (position_ < length_ && (text_[position_] == '-' || text_[position_] == '+')) {
        negative = text_[position_] == '-';
        position_++;
    }

    uint64_t integer = 0;
    unsigned digits = 0;
    unsigned significant = 0;
    int64_t exponent = 0;
    bool afterPoint = false;
    while (position_ < length_) {
        char c = text_[position_];
        if (c == '.') {
            if (afterPoint) return -1;
            afterPoint = true;
        } else if (isDigit(c)) {
            digits++;
            if (significant < kMaxSignificantDigits) {
                // Leading zeros accumulate as nothing and do not count, but
                // after the point they still shift the value.
                integer = integer * 10 + static_cast<unsigned>(c - '0');
                if (integer != 0) significant++;
                if (afterPoint) exponent--;
            } else if (!afterPoint) {
                exponent++;
            }
        } else {
            break;
        }
        position_++;
    }

    // An exponent belongs to a number only after its digits.
    if (digits && position_ < length_ && (text_[position_] == 'e' || text_[position_] == 'E')) {
        position_++;
        bool negativeExponent = false;
        if (position_ < length_ && (text_[position_] == '-' || text_[position_] == '+')) {
            negativeExponent = text_[position_] == '-';
            position_++;
        }
        int64_t field = 0;
        while (position_ < length_ && isDigit(text_[position_])) {
            if (field <= kExponentCap) field = field * 10 + (text_[position_] - '0');
            position_++;
        }
        exponent += negativeExponent ? -field : field;
    }

    double value = scale(integer, exponent);
    if (out) *out = negative ? -value : value;
    return 1;
}

int IDCParser::readBool(bool* out) {
    skipBlanks();
    uint32_t left = length_ - position_;
    if (left >= 4 && memcmp(text_ + position_, "true", 4) == 0) {
        position_ += 4;
        if (out) *out = true;
        return 1;
    }
    if (left >= 5 && memcmp(text_ + position_, "false", 5) == 0) {
        position_ += 5;
        if (out) *out = false;
        return 1;
    }
    return -1;
}
