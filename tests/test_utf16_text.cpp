// Library text to Java's UTF-16: valid UTF-8, what modified UTF-8 adds, and
// malformed input from peers and documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Utf16Text.h"

namespace {

std::vector<uint16_t> decode(const std::string& text) {
    std::vector<uint16_t> out(text.size() + 1, 0xEEEE);
    size_t n = utf8ToUtf16(text.data(), text.size(), out.data());
    EXPECT_LE(n, text.size());
    out.resize(n);
    return out;
}

}  // namespace

TEST(Utf16Text, DecodesEachFormAndReplacesMalformedRuns) {
    struct Case {
        const char* what;
        std::string in;
        std::vector<uint16_t> out;
    } cases[] = {
        {"ascii", "a{}", {'a', '{', '}'}},
        {"two bytes", "\xC3\xA9", {0xE9}},
        {"three bytes", "\xE2\x82\xAC", {0x20AC}},
        {"four bytes: a pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"modified zero", "a\xC0\x80z", {'a', 0, 'z'}},
        {"surrogates one by one", "\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},
        {"lone surrogate", "\xED\xA0\x80!", {0xD800, '!'}},
        {"stray continuation", "a\x80z", {'a', 0xFFFD, 'z'}},
        {"overlong slash", "\xC0\xAF", {0xFFFD}},
        {"overlong three", "\xE0\x80\xAF", {0xFFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD}},
        {"lead byte F5", "\xF5\x80", {0xFFFD, 0xFFFD}},
        {"truncated at end", "ab\xE2\x82", {'a', 'b', 0xFFFD}},
        {"truncated before ascii", "\xF0\x9F" "x", {0xFFFD, 'x'}},
        {"FF byte", "\xFF", {0xFFFD}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.what;
}

TEST(Utf16Text, ReadsNoByteBeyondTheCount) {
    // A lead byte at the end of the counted bytes must not look at what follows.
    const char text[] = "\xE2\x82\xAC";
    uint16_t out[4];
    EXPECT_EQ(utf8ToUtf16(text, 1, out), 1u);
    EXPECT_EQ(out[0], 0xFFFD);
}
