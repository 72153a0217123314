/*
 * Tests the UTF-8 helpers on fixed byte strings. A table drives decode, valid and append together:
 * accepted bytes must decode to the expected code point and encode back to the same bytes, while
 * refused ones must fail both decode and valid. Separate tests cover longer text, decoding at an
 * offset and the white space check.
 */
#include "kestrimon/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrimon::utf8 {
namespace {

using namespace std::string_view_literals;

struct Case {
    std::string_view bytes;
    char32_t value;       // what decode gives at 0; 0 with length 0: nothing
    std::size_t length;
};

TEST(Utf8, DecodesWellFormedSequencesOnly) {
    // The sv suffix keeps the length of each literal; without it, the lone NUL would be read as an
    // empty string.
    const Case cases[] = {
        {"A"sv, U'A', 1},
        {"\0"sv, 0, 1},
        {"\xC3\xA9"sv, U'\u00E9', 2},
        {"\xE2\x80\x93"sv, U'\u2013', 3},
        {"\xF0\x9F\x94\x8A"sv, U'\U0001F50A', 4},
        {"\xF4\x8F\xBF\xBF"sv, U'\U0010FFFF', 4},
        {"\xC0\x80"sv, 0, 0},           // overlong NUL
        {"\xE0\x80\x80"sv, 0, 0},       // overlong
        {"\xED\xA0\x80"sv, 0, 0},       // a surrogate
        {"\xF4\x90\x80\x80"sv, 0, 0},   // above U+10FFFF
        {"\xE2\x80"sv, 0, 0},           // cut short
        {"\x80"sv, 0, 0},               // a continuation byte alone
        {"\xFF"sv, 0, 0},
    };
    for (const Case& c : cases) {
        const auto point = decode(c.bytes, 0);
        // The length decides, not the value, because NUL is a valid character with value 0 and
        // length 1.
        if (c.length == 0) {
            EXPECT_FALSE(point) << testing::PrintToString(std::string(c.bytes));
            EXPECT_FALSE(valid(c.bytes));
            continue;
        }
        // ASSERT leaves the test here on failure, so the lines below never dereference an empty
        // result.
        ASSERT_TRUE(point) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(point->value, c.value);
        EXPECT_EQ(point->length, c.length);
        EXPECT_TRUE(valid(c.bytes));
        std::string encoded;
        append(c.value, encoded);
        EXPECT_EQ(encoded, c.bytes);
    }
}

TEST(Utf8, ValidLooksAtEverySequence) {
    EXPECT_TRUE(valid(""));
    EXPECT_TRUE(valid("Kitchen \xE2\x80\x93 50%"));
    // Only the last sequence is broken, so checking just the start would miss it.
    EXPECT_FALSE(valid("Kitchen \xE2\x80"));
    EXPECT_EQ(decode("a\xC3\xA9", 1)->length, 2u);
}

TEST(Utf8, WhiteSpaceIsUnicodesPropertyNotInvisibility) {
    for (const char32_t c : {U' ', U'\t', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) EXPECT_TRUE(is_white_space(c));
    // Zero-width characters show nothing but are not white space.
    for (const char32_t c : {U'\u200B', U'\uFEFF', U'a', U'\u180E'}) EXPECT_FALSE(is_white_space(c));
}

}  // namespace
}  // namespace kestrimon::utf8
