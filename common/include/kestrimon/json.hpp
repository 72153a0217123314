// A small JSON reader and writer.
//
// The reader turns text into a Value tree that keeps object members in their
// order (duplicates included) and remembers where each value and key ended, so
// that the records built on top of it can report problems with the exact
// wording and position that phones and stored documents expect:
// "missing field `code` at line 1 column 2". Errors follow serde_json's texts
// and position rule: lines count from 1, the column counts the bytes of the
// current line up to and including the byte where the problem was found.
//
// The writer produces compact text or the two-space indented form, escapes
// only what JSON requires and writes everything else as plain UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::json {

// Nesting deeper than this many arrays and objects is refused with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// A place in the input. column 0 means "before the first byte of the line".
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

struct Error {
    std::string description;  // "missing field `value`", "trailing characters", ...
    Position position;

    // "{description} at line {line} column {column}".
    std::string text() const;
    bool operator==(const Error&) const = default;
};

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in document order; duplicate keys are kept

class Value {
public:
    enum class Kind { Null, Bool, Unsigned, Signed, Double, Float, String, Array, Object };

    Value() = default;  // null

    static Value null();
    static Value boolean(bool b);
    static Value number(std::uint64_t n);
    static Value number(std::int64_t n);  // stored as unsigned when not negative
    static Value number(double d);
    static Value number_f32(float f);  // written in the shortest form of a 32-bit float
    static Value string(std::string s);
    static Value array();  // empty
    static Value array(Array elements);
    static Value object();  // empty
    static Value object(Object members);

    Kind kind() const noexcept;
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_number() const noexcept;

    // nullptr unless the value has that kind.
    const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
    const std::uint64_t* as_unsigned() const noexcept { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* as_signed() const noexcept { return std::get_if<std::int64_t>(&data_); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
    Array* as_array() noexcept { return std::get_if<Array>(&data_); }
    Object* as_object() noexcept { return std::get_if<Object>(&data_); }
    // Any number as a double (integers rounded to the nearest double).
    std::optional<double> as_double() const noexcept;

    // Builders: append to an array or object value (no effect on other kinds).
    Value& push(Value element);
    Value& add(std::string key, Value value);

    // Object lookup. find: the first member with the key, or nullptr (also for
    // non-objects). member: nullptr when absent, "duplicate field `key`" when
    // the key occurs more than once. required: like member, but absence is
    // "missing field `key`" reported just after the object.
    const Value* find(std::string_view key) const noexcept;
    Result<const Value*, Error> member(std::string_view key) const;
    Result<const Value*, Error> required(std::string_view key) const;
    // The first repeated key among `keys`, in document order, as a
    // "duplicate field" error; nothing when each occurs at most once.
    std::optional<Error> duplicate_among(std::initializer_list<std::string_view> keys) const;

    // Where a parsed value started (the column includes its first byte) and
    // ended (the column includes its last byte). Built values have {0, 0}.
    Position begin() const noexcept { return begin_; }
    Position end() const noexcept { return end_; }

    // Structural equality; positions are not compared.
    bool operator==(const Value& other) const;

private:
    friend class Parser;
    using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, float, std::string, Array,
                              Object>;
    explicit Value(Data data);

    Data data_;
    Position begin_;
    Position end_;
};

struct Member {
    std::string key;
    Value value;
    Position key_end;  // just after the key's closing quote
    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Reads exactly one JSON value, optionally surrounded by white space. Any
// bytes may be given: invalid UTF-8 inside strings is refused, and nothing is
// read past the end of the input.
Result<Value, Error> parse(std::string_view text);

// serde_json's description of a value in "invalid type" messages:
// "integer `5`", "floating point `0.5`", "string \"x\"", "boolean `true`",
// "null", "sequence", "map".
std::string unexpected(const Value& value);

// Errors in the wording records use, placed where serde_json places them.
Error invalid_type(const Value& value, std::string_view expected);   // at the value's end
Error invalid_value(const Value& value, std::string_view expected);  // at the value's end
Error missing_field(const Value& object, std::string_view key);      // just after the object
Error invalid_length(const Value& container, std::size_t length, std::string_view expected);

// Typed reads with serde's expectations ("a boolean", "a string", "u64", "f32").
Result<bool, Error> read_bool(const Value& value);
Result<std::string, Error> read_string(const Value& value);
// A non-negative integer: a negative one is an "invalid value", a number with
// a fraction or exponent an "invalid type".
Result<std::uint64_t, Error> read_u64(const Value& value);
// Any number, converted to the nearest 32-bit float.
Result<float, Error> read_f32(const Value& value);

// A member that must be there, read with one of the reads above:
// read_member(object, "port", read_u64). Errors as required() and the read
// give them.
template <class T>
Result<T, Error> read_member(const Value& object, std::string_view key, Result<T, Error> (*read)(const Value&)) {
    auto member = object.required(key);
    if (!member) return fail(std::move(member).error());
    return read(**member);
}

enum class Style { Compact, Indented };

// The text of a value. Indented: two spaces per level, ": " after keys, each
// member and element on its own line, "[]" / "{}" for empty containers, no
// line break at the end.
std::string write(const Value& value, Style style = Style::Compact);
void write(const Value& value, Style style, std::string& out);

// Pieces for writing documents directly into a buffer.
// A quoted string; ", \ and control characters escaped, invalid UTF-8 bytes
// written as U+FFFD so the output is always valid JSON text.
void write_string(std::string_view text, std::string& out);
void write_u64(std::uint64_t n, std::string& out);
void write_i64(std::int64_t n, std::string& out);
// The shortest digits that read back as the same number, laid out as
// serde_json (ryu) does: whole numbers keep ".0" (1.0, 0.0, -0.0), plain
// decimals down to 1e-6 (0.000001), an exponent without "+" from 1e13 up
// and below 1e-6 (1e20, 1e-7, 1.5e-7); null when not finite. For doubles the
// limits are 1e16 and 1e-5.
void write_f32(float f, std::string& out);
void write_f64(double d, std::string& out);

}  // namespace kestrimon::json
