/*
 * Pins down the JSON reader, the record helpers and the writer by exact text: error messages with
 * their line and column, number kinds, nesting limits and output bytes. The reader tests feed text
 * to parse() and compare either the resulting Value or the error. The writer tests go the other
 * way and, where the output can be read back, parse it again to show that nothing was lost. Most
 * cases sit in tables, so a new case is usually a new row.
 */
#include "kestrimon/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace kestrimon::json {
namespace {

using namespace std::string_view_literals;

// Text that is accepted by mistake comes back as "accepted: " plus its rewritten form, so the
// failed comparison shows what the reader made of it.
std::string error_of(std::string_view text) {
    const auto value = parse(text);
    return value ? "accepted: " + write(*value) : value.error().text();
}

// Refused documents and the exact error. Positions follow serde_json: the
// column counts the bytes of the line up to and including the byte where the
// problem was found; errors found inside a string after consuming bytes (an
// escape, a control character) count those bytes too.
struct Refused {
    std::string_view text;
    std::string_view error;
};

TEST(JsonReader, RefusesMalformedTextWithItsPosition) {
    const Refused cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1]\0"sv, "trailing characters at line 1 column 4"},
        {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nulL", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"NaN", "expected value at line 1 column 1"},
        // Bytes that are not UTF-8: outside strings they are just unexpected,
        // inside a string the string is refused once it has been read.
        {"\xff", "expected value at line 1 column 1"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"ok \xc3\"", "invalid unicode code point at line 1 column 6"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},          // overlong '/'
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // a surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
        {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 5"},
    };
    for (const Refused& c : cases) {
        EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
    }
}

TEST(JsonReader, DecodesEveryEscapeAndPlainUtf8) {
    const auto value = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00 é€😀")");
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*value->as_string(), "\"\\/\b\f\n\r\tAé€😀 é€😀");

    // An escaped NUL becomes a real zero byte inside the string, so the expected text needs the sv
    // suffix to keep its full length of three.
    const auto nul = parse(R"("a\u0000b")");
    ASSERT_TRUE(nul);
    EXPECT_EQ(*nul->as_string(), "a\0b"sv);
}

// The rows sit on both sides of each integer limit. 18446744073709551615 is the largest
// std::uint64_t and stays an integer, while one more becomes a double. On the negative side
// -9223372036854775808 still fits std::int64_t and one less becomes a double. A fraction or an
// exponent makes a double even when the value is whole, as 1e+2 does, and 1e-400 is too small for
// a double and reads as zero instead of failing.
TEST(JsonReader, ClassifiesNumbersAsSerdeJsonDoes) {
    struct Case {
        std::string_view text;
        Value expected;
    };
    const Case cases[] = {
        {"0", Value::number(std::uint64_t{0})},
        {"-5", Value::number(std::int64_t{-5})},
        {"18446744073709551615", Value::number(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Value::number(18446744073709551616.0)},
        {"-9223372036854775808", Value::number(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value::number(-9223372036854775809.0)},
        {"1.5", Value::number(1.5)},
        {"25E-2", Value::number(0.25)},
        {"1e+2", Value::number(100.0)},
        {"1e-400", Value::number(0.0)},
        {"-0", Value::number(-0.0)},  // not an integer
    };
    for (const Case& c : cases) {
        const auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(*value, c.expected) << c.text;
        // Compared separately, so the test does not depend on whether equality tells an integer
        // from a double of the same value.
        EXPECT_EQ(value->kind(), c.expected.kind()) << c.text;
    }
    // Negative zero compares equal to zero, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(*parse("-0")->as_double()));
}

// The column gives the limit away: each bracket is one byte, so an error at column 128 means that
// 127 levels were open and the next bracket was refused.
TEST(JsonReader, LimitsNestingDepth) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    EXPECT_EQ(error_of(nested(kMaxDepth + 1)), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    // The loop runs kMaxDepth + 1 times. Each level takes five bytes, so 127 accepted levels fill
    // 635 columns and the refused brace is at column 636.
    for (std::size_t k = 0; k <= kMaxDepth; ++k) objects += "{\"a\":";
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");

    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// Every prefix of a document is read from a buffer of exactly its size: the
// reader must refuse each one without touching the byte after it (the
// sanitizer build catches a read past the end).
TEST(JsonReader, NeverReadsPastTheInput) {
    // The document mixes literals, numbers with signs, fractions and exponents, a surrogate pair
    // and nested containers, so the cuts fall in the middle of many different tokens.
    const std::string document =
        R"({"serverId":"ab","n":[1,-2,3.5e-1,true,false,null],"s":"\u00e9\ud83d\ude00\n","o":{"k":{}}})";
    ASSERT_TRUE(parse(document));
    // The bound is strict because the full text is valid. A shorter prefix always lacks the
    // closing brace, so it must be refused wherever the cut falls.
    for (std::size_t length = 0; length < document.size(); ++length) {
        const auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
        std::memcpy(buffer.get(), document.data(), length);
        EXPECT_FALSE(parse(std::string_view(buffer.get(), length))) << document.substr(0, length);
    }
}

TEST(JsonReader, RemembersWhereValuesAndKeysEnd) {
    const auto value = parse("{\n  \"a\": [1, \"xy\"],\n  \"b\": true\n}");
    ASSERT_TRUE(value);
    const Object& members = *value->as_object();
    EXPECT_EQ(members[0].key_end, (Position{2, 5}));
    const Array& a = *members[0].value.as_array();
    EXPECT_EQ(a[0].begin(), (Position{2, 9}));
    EXPECT_EQ(a[1].end(), (Position{2, 15}));
    EXPECT_EQ(members[1].value.end(), (Position{3, 11}));
    EXPECT_EQ(value->end(), (Position{4, 1}));
}

// A duplicate is reported at the closing quote of the repeated key, here column 28 for the second
// a. A missing field has no place of its own, so it is reported at the object's closing brace,
// column 31.
TEST(JsonRecords, LookUpMembersAndReportDuplicatesAndAbsence) {
    const auto value = parse(R"({"a":1,"b":2,"x":0,"x":1,"a":3})");
    ASSERT_TRUE(value);

    EXPECT_EQ(*value->find("b"), Value::number(std::uint64_t{2}));
    EXPECT_EQ(value->find("c"), nullptr);

    // member() wraps a pointer in a Result, so the first star unwraps the Result and the second
    // follows the pointer.
    const auto b = value->member("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(**b, Value::number(std::uint64_t{2}));
    EXPECT_EQ(value->member("a").error().text(), "duplicate field `a` at line 1 column 28");
    EXPECT_EQ(value->required("c").error().text(), "missing field `c` at line 1 column 31");

    // Only the named keys count, and the first repetition in the text wins.
    EXPECT_EQ(value->duplicate_among({"a", "x"})->text(), "duplicate field `x` at line 1 column 22");
    // Repeated keys that are not named are ignored: a and x both occur twice here, yet asking
    // about b and c finds nothing.
    EXPECT_FALSE(value->duplicate_among({"b", "c"}));
}

// The wording depends on what was found. Reading -1 as u64 is an "invalid value", since it is an
// integer outside the range, while 1e2 is an "invalid type", since it was read as a double.
// Doubles are shown without an exponent, so 1e2 appears as 100.0. Positions name the last byte of
// the value.
TEST(JsonRecords, TypedReadsNameWhatTheyFoundAndWanted) {
    struct Case {
        std::string_view text;
        std::string_view as_bool;
        std::string_view as_string;
        std::string_view as_u64;
    };
    const Case cases[] = {
        {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1",
         "invalid type: integer `1`, expected a string at line 1 column 1", ""},
        {"-1", "invalid type: integer `-1`, expected a boolean at line 1 column 2",
         "invalid type: integer `-1`, expected a string at line 1 column 2",
         "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"1e2", "invalid type: floating point `100.0`, expected a boolean at line 1 column 3",
         "invalid type: floating point `100.0`, expected a string at line 1 column 3",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
        {"0.5", "invalid type: floating point `0.5`, expected a boolean at line 1 column 3",
         "invalid type: floating point `0.5`, expected a string at line 1 column 3",
         "invalid type: floating point `0.5`, expected u64 at line 1 column 3"},
        {"\"a\\\"\\n\"", "invalid type: string \"a\\\"\\n\", expected a boolean at line 1 column 7", "",
         "invalid type: string \"a\\\"\\n\", expected u64 at line 1 column 7"},
        {"true", "", "invalid type: boolean `true`, expected a string at line 1 column 4",
         "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"null", "invalid type: null, expected a boolean at line 1 column 4",
         "invalid type: null, expected a string at line 1 column 4",
         "invalid type: null, expected u64 at line 1 column 4"},
        {"[]", "invalid type: sequence, expected a boolean at line 1 column 2", "", ""},
        {"{}", "", "invalid type: map, expected a string at line 1 column 2", ""},
    };
    // Gives an empty text for success, so a read that wrongly succeeds shows up as a mismatch with
    // the expected message.
    const auto text_of = [](const auto& result) { return result ? std::string() : result.error().text(); };
    for (const Case& c : cases) {
        const auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text;
        // Only a non-empty expectation is compared, so a row can leave out a read that it does not
        // cover.
        if (!c.as_bool.empty()) {
            EXPECT_EQ(text_of(read_bool(*value)), c.as_bool);
        }
        if (!c.as_string.empty()) {
            EXPECT_EQ(text_of(read_string(*value)), c.as_string);
        }
        if (!c.as_u64.empty()) {
            EXPECT_EQ(text_of(read_u64(*value)), c.as_u64);
        }
    }
    EXPECT_EQ(*read_u64(*parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
    // Integers are accepted as floats too, both the unsigned and the signed kind.
    EXPECT_EQ(*read_f32(*parse("3")), 3.0f);
    EXPECT_EQ(*read_f32(*parse("-2")), -2.0f);
    EXPECT_EQ(*read_f32(*parse("0.1")), 0.1f);
    // Outside the float range: rounded as IEEE does, never undefined.
    EXPECT_EQ(*read_f32(*parse("1e300")), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*read_f32(*parse("-1e39")), -std::numeric_limits<float>::infinity());
    // As doubles, this value and the next lie slightly above the largest float, about
    // 3.40282347e38, but below the halfway point of about 3.40282357e38, so both round down to the
    // largest float and not up to infinity.
    EXPECT_EQ(*read_f32(*parse("3.4028235e38")), std::numeric_limits<float>::max());
    EXPECT_EQ(*read_f32(*parse("3.40282356e38")), std::numeric_limits<float>::max());
    // Far below the smallest subnormal float, so it rounds to zero without an error.
    EXPECT_EQ(*read_f32(*parse("1e-50")), 0.0f);
    EXPECT_EQ(read_f32(*parse("\"x\"")).error().text(), "invalid type: string \"x\", expected f32 at line 1 column 3");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash/", R"("back\\slash/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"a\0b"sv, R"("a\u0000b")"},
        {"Café «Ä» 🎧", "\"Café «Ä» 🎧\""},
        // Bytes that are not UTF-8 become U+FFFD so the text stays valid.
        {"a\xff" "b\xc3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string(c.text, out);
        EXPECT_EQ(out, c.json);
        // The row with \xff is not read back: its bad bytes were replaced by U+FFFD, so the
        // original text cannot return.
        if (c.text.find('\xff') == std::string_view::npos) {
            const auto back = parse(out);
            ASSERT_TRUE(back) << out;
            EXPECT_EQ(*back->as_string(), c.text);
        }
    }
}

// Floats are written as serde_json (ryu) writes an f32: the shortest digits
// that read back as the same float, ".0" on whole numbers, "0.000ddd" down to
// 1e-6, an exponent from 1e13 up and below 1e-6, null when not finite.
TEST(JsonWriter, WritesFloatsInTheirShortestForm) {
    const struct {
        float value;
        std::string_view text;
    } cases[] = {
        {0.25f, "0.25"},  {1.0f, "1.0"},       {0.0f, "0.0"},
        {-0.0f, "-0.0"},  {0.1f, "0.1"},       {1.0f / 3, "0.33333334"},
        {1e-7f, "1e-7"},  {1.5e-7f, "1.5e-7"}, {1e-6f, "0.000001"},
        {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {1e20f, "1e20"},
        {123.456f, "123.456"}, {-2.5f, "-2.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_f32(c.value, out);
        EXPECT_EQ(out, c.text) << c.value;
    }
}

// The bits start at 1, the smallest subnormal, and stop below 0x7F800000, the pattern of infinity.
// A step of 733103 gives about 2,900 values across that range. The sign bit is never set, so
// negative floats are not covered here.
TEST(JsonWriter, FloatTextReadsBackAsTheSameFloat) {
    // A spread of bit patterns over the whole finite range.
    for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 104729u * 7) {
        float f = 0;
        // Copying the bytes reads the pattern as a float without breaking the aliasing rules.
        std::memcpy(&f, &bits, sizeof f);
        std::string out;
        write_f32(f, out);
        float back = 0;
        // Read back straight into a float, not through a double, so the text is rounded once and
        // the comparison can be exact.
        const auto result = std::from_chars(out.data(), out.data() + out.size(), back);
        ASSERT_EQ(result.ec, std::errc()) << out;
        ASSERT_EQ(back, f) << out;
    }
}

// A document shaped like the stored identity, in both forms.
Value sample_identity(bool with_devices) {
    // The second device's time is the largest std::uint64_t, which would lose digits if it passed
    // through a double, and the names contain a quote, a tab and a non-ASCII letter for the writer
    // to handle.
    Value devices = Value::array();
    if (with_devices) {
        devices.push(Value::object()
                         .add("id", Value::string("d1"))
                         .add("name", Value::string("Jo's \"iPhone\" é"))
                         .add("tokenHash", Value::string("ff00"))
                         .add("pairedAt", Value::number(std::uint64_t{5'000'000'000})));
        devices.push(Value::object()
                         .add("id", Value::string("d2"))
                         .add("name", Value::string("Tab\tlet"))
                         .add("tokenHash", Value::string("00ff"))
                         .add("pairedAt", Value::number(std::numeric_limits<std::uint64_t>::max())));
    }
    // The order of these calls matters, because the expected texts list the members in the order
    // they are added.
    return Value::object()
        .add("serverId", Value::string("0123456789abcdef"))
        .add("certDer", Value::string("3082"))
        .add("keyDer", Value::string("3041"))
        .add("devices", std::move(devices));
}

// Both forms are compared byte for byte, so a change in spacing, member order or escaping fails
// here. The indented form uses two spaces per level and ends without a newline, and an empty array
// stays [] on one line in both forms.
TEST(JsonWriter, WritesCompactAndIndentedFormsThatReadBack) {
    const Value full = sample_identity(true);
    const Value empty = sample_identity(false);

    const std::string compact = write(full, Style::Compact);
    EXPECT_EQ(compact,
              R"({"serverId":"0123456789abcdef","certDer":"3082","keyDer":"3041","devices":[)"
              R"({"id":"d1","name":"Jo's \"iPhone\" é","tokenHash":"ff00","pairedAt":5000000000},)"
              R"({"id":"d2","name":"Tab\tlet","tokenHash":"00ff","pairedAt":18446744073709551615}]})");
    EXPECT_EQ(write(empty, Style::Compact),
              R"({"serverId":"0123456789abcdef","certDer":"3082","keyDer":"3041","devices":[]})");

    const std::string indented = write(full, Style::Indented);
    EXPECT_EQ(indented,
              "{\n"
              "  \"serverId\": \"0123456789abcdef\",\n"
              "  \"certDer\": \"3082\",\n"
              "  \"keyDer\": \"3041\",\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"id\": \"d1\",\n"
              "      \"name\": \"Jo's \\\"iPhone\\\" é\",\n"
              "      \"tokenHash\": \"ff00\",\n"
              "      \"pairedAt\": 5000000000\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"d2\",\n"
              "      \"name\": \"Tab\\tlet\",\n"
              "      \"tokenHash\": \"00ff\",\n"
              "      \"pairedAt\": 18446744073709551615\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(write(empty, Style::Indented),
              "{\n"
              "  \"serverId\": \"0123456789abcdef\",\n"
              "  \"certDer\": \"3082\",\n"
              "  \"keyDer\": \"3041\",\n"
              "  \"devices\": []\n"
              "}");

    // Parsed values record positions, and these differ between the two texts, yet both must equal
    // the value built by hand. The comparison therefore has to ignore positions.
    for (const std::string& text : {compact, indented}) {
        const auto back = parse(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, full);
        EXPECT_EQ(write(*back, Style::Compact), compact);
        EXPECT_EQ(write(*back, Style::Indented), indented);
        // 5,000,000,000 does not fit in 32 bits, so this also shows that the full width survives
        // the round trip.
        EXPECT_EQ(*read_u64(*back->find("devices")->as_array()->at(0).find("pairedAt")), 5'000'000'000u);
    }
}

// The element made by number_f32 must come out as 0.1. Written with the digits of a double, the
// same float would be 0.10000000149011612. Empty containers stay on one line even in the indented
// form.
TEST(JsonWriter, WritesEveryKindOfValue) {
    const Value value = Value::array({Value::null(), Value::boolean(true), Value::boolean(false),
                                      Value::number(std::int64_t{-7}), Value::number(std::int64_t{7}),
                                      Value::number(0.5), Value::number(1e100), Value::number_f32(0.1f),
                                      Value::object(), Value::array()});
    EXPECT_EQ(write(value), "[null,true,false,-7,7,0.5,1e100,0.1,{},[]]");
    EXPECT_EQ(write(value, Style::Indented),
              "[\n  null,\n  true,\n  false,\n  -7,\n  7,\n  0.5,\n  1e100,\n  0.1,\n  {},\n  []\n]");
}

}  // namespace
}  // namespace kestrimon::json
