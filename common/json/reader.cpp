// The reader: text to a Value tree with serde_json's error texts and
// positions, and the typed reads records are built from.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "json/number.hpp"
#include "kestrimon/json.hpp"
#include "kestrimon/utf8.hpp"

namespace kestrimon::json {

namespace {

// Accepts both letter cases and gives -1 for anything else, which parse_hex4 takes as the sign of
// a bad digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string as Rust's Debug formatting shows it inside serde's messages.
std::string debug_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass for
        // a control character below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (u >= 0x10) out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                    out += '}';
                } else {
                    // Bytes of 0x80 and above also land here, so multi-byte UTF-8 sequences are
                    // copied through unchanged.
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Recursive descent over the input, one value deep per nesting level (at
// most kMaxDepth levels). Each step that fails records its error and returns
// false; positions follow serde_json: error() names the bytes consumed so
// far, peek_error() includes the byte being looked at.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Meant to run once per Parser, since nothing resets the position. A step that returns false
    // has set error_ first, which is why it can be dereferenced here without a check.
    Result<Value, Error> run() {
        Value value;
        if (!parse_value(value)) return fail(std::move(*error_));
        skip_whitespace();
        if (i_ < s_.size()) {
            peek_error("trailing characters");
            return fail(std::move(*error_));
        }
        return value;
    }

private:
    Position position_of(std::size_t index) const {
        const std::string_view before = s_.substr(0, index);
        const std::size_t newline = before.rfind('\n');
        const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
        return {1 + lines, index - line_start};
    }
    // The same for an index on the line being read, without rescanning.
    Position here(std::size_t index) const { return {line_, index - line_start_}; }

    bool error(const char* description) {
        error_ = Error{description, position_of(i_)};
        return false;
    }
    bool peek_error(const char* description) {
        // At the end of the text there is no byte to include, so the index is held at the size:
        // for "{" alone the column is 1, not 2.
        error_ = Error{description, position_of(std::min(s_.size(), i_ + 1))};
        return false;
    }

    bool at_end() const { return i_ >= s_.size(); }

    void skip_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++i_;
        }
    }

    bool parse_value(Value& out) {
        skip_whitespace();
        if (at_end()) return peek_error("EOF while parsing a value");
        // One past the first byte, because columns count from 1.
        const Position begin = here(i_ + 1);
        bool ok = false;
        switch (s_[i_]) {
            case 'n':
                // The first letter has already chosen the case, so only the rest of the word
                // remains to be compared.
                ++i_;
                ok = parse_ident("ull");
                out.data_ = std::monostate{};
                break;
            case 't':
                ++i_;
                ok = parse_ident("rue");
                out.data_ = true;
                break;
            case 'f':
                ++i_;
                ok = parse_ident("alse");
                out.data_ = false;
                break;
            case '-':
                ++i_;
                ok = parse_number(false, out);
                break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                ok = parse_number(true, out);
                break;
            case '"': {
                ++i_;
                std::string text;
                ok = parse_string(text);
                out.data_ = std::move(text);
                break;
            }
            case '[':
                // depth_ counts the containers already open, so kMaxDepth of them are allowed and
                // the next one is refused before any recursion happens.
                if (depth_ == kMaxDepth) return peek_error("recursion limit exceeded");
                ++depth_;
                ++i_;
                ok = parse_array(out);
                --depth_;
                break;
            case '{':
                if (depth_ == kMaxDepth) return peek_error("recursion limit exceeded");
                ++depth_;
                ++i_;
                ok = parse_object(out);
                --depth_;
                break;
            default:
                return peek_error("expected value");
        }
        if (!ok) return false;
        out.begin_ = begin;
        // i_ is now one past the value, which is also the 1-based column of its last byte.
        out.end_ = here(i_);
        return true;
    }

    bool parse_ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) return error("EOF while parsing a value");
            // The wrong byte is consumed before the error, so the column includes it: "trux" fails
            // at column 4.
            if (s_[i_++] != expected) return error("expected ident");
        }
        return true;
    }

    // At the first digit; a minus sign, if any, was consumed.
    bool parse_number(bool positive, Value& out) {
        // Steps back over the minus sign so that the text given to from_chars below includes it.
        const std::size_t start = positive ? i_ : i_ - 1;
        if (at_end()) return error("EOF while parsing a value");
        const char first = s_[i_++];
        std::uint64_t significand = 0;
        bool overflow = false;
        if (first == '0') {
            // A leading zero must stand alone, so 01 is refused at its second digit.
            if (!at_end() && is_digit(s_[i_])) return peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            while (!at_end() && is_digit(s_[i_])) {
                const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
                // Tests whether significand * 10 + digit would pass the maximum, without computing
                // it. For 18446744073709551616 the last step compares 1844674407370955161 with
                // 1844674407370955160 and overflows, while a final 5 raises the limit by one and
                // fits. After an overflow the digits are only skipped, and the number is converted
                // from its text as a double.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
                if (!overflow) significand = significand * 10 + digit;
                ++i_;
            }
        } else {
            return error("invalid number");
        }
        bool is_float = overflow;
        if (!at_end() && s_[i_] == '.') {
            ++i_;
            if (at_end()) return peek_error("EOF while parsing a value");
            // At least one digit must follow the point, so 1.e5 is refused at the e.
            if (!is_digit(s_[i_])) return peek_error("invalid number");
            while (!at_end() && is_digit(s_[i_])) ++i_;
            is_float = true;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end()) return error("EOF while parsing a value");
            // The byte is consumed either way, so the error column counts it.
            if (!is_digit(s_[i_++])) return error("invalid number");
            while (!at_end() && is_digit(s_[i_])) ++i_;
            is_float = true;
        }
        if (!is_float) {
            if (positive) {
                out.data_ = significand;
            } else if (significand == 0) {
                out.data_ = -0.0;  // "-0" is not an integer to serde_json either
            } else if (significand <= (std::uint64_t{1} << 63)) {
                // Subtracting from zero in unsigned arithmetic wraps instead of overflowing, so
                // 2^63 turns into the smallest std::int64_t.
                out.data_ = static_cast<std::int64_t>(0 - significand);
            } else {
                // Too negative for std::int64_t, so the value becomes a double and may be rounded:
                // -9223372036854775809 is stored as -9223372036854775808.0.
                out.data_ = -static_cast<double>(significand);
            }
            return true;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        double value = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars reports the same code for too large and too small and leaves value alone, so
        // the size is worked out from the text. 1e400 gives 401 and is an error; 1e-400 gives -399
        // and becomes a zero with the sign of the number.
        if (result.ec == std::errc::result_out_of_range) {
            if (magnitude_exponent(text) > 0) return error("number out of range");
            value = positive ? 0.0 : -0.0;
        }
        out.data_ = value;
        return true;
    }

    // For a number too large or too small for a double: the power of ten of
    // its first significant digit, positive when it overflowed.
    static long long magnitude_exponent(std::string_view text) {
        long long exponent = 0;
        const std::size_t e = text.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::size_t k = e + 1;
            const bool negative = k < text.size() && text[k] == '-';
            if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
            // Capped at a billion so that an exponent with very many digits cannot overflow the
            // sum.
            for (; k < text.size(); ++k) exponent = std::min<long long>(exponent * 10 + (text[k] - '0'), 1'000'000'000);
            if (negative) exponent = -exponent;
        }
        const std::string_view mantissa = text.substr(0, e);
        const std::size_t dot = mantissa.find('.');
        const std::string_view integer = mantissa.substr(0, dot);
        const std::size_t first = integer.find_first_of("123456789");
        // Each digit from the first non-zero one onwards adds a power of ten: 12e400 gives 402. A
        // minus sign and leading zeros come before that digit and do not count.
        if (first != std::string_view::npos) return exponent + static_cast<long long>(integer.size() - first);
        if (dot == std::string_view::npos) return exponent;  // zero: never out of range
        const std::string_view fraction = mantissa.substr(dot + 1);
        const std::size_t nonzero = fraction.find_first_of("123456789");
        // Zeros right after the point lower the power: 0.05e500 gives 499.
        return exponent - static_cast<long long>(nonzero == std::string_view::npos ? 0 : nonzero);
    }

    // After the opening quote.
    bool parse_string(std::string& out) {
        // Marks the first byte not yet copied. Plain runs are appended in one piece when a quote
        // or a backslash ends them, and start then moves past the escape.
        std::size_t start = i_;
        bool ascii = true;
        while (true) {
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c >= 0x80) ascii = false;
                ++i_;
            }
            if (at_end()) return error("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                out.append(s_, start, i_ - start);
                ++i_;
                // The check waits for the closing quote, so its error column includes that quote.
                // It is skipped when no raw byte of 0x80 or more was seen, since decoded escapes
                // are well-formed already.
                if (!ascii && !utf8::valid(out)) return error("invalid unicode code point");
                return true;
            }
            if (c == '\\') {
                out.append(s_, start, i_ - start);
                ++i_;
                if (!parse_escape(out)) return false;
                start = i_;
                continue;
            }
            // Consuming the control character makes the position count it. A raw newline therefore
            // reports column 0 of the following line.
            ++i_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    bool parse_escape(std::string& out) {
        if (at_end()) return error("EOF while parsing a string");
        switch (s_[i_++]) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return error("invalid escape");
        }
        std::uint32_t first = 0;
        if (!parse_hex4(first)) return false;
        // The second half of a surrogate pair cannot come first.
        if (first >= 0xDC00 && first <= 0xDFFF) return error("lone leading surrogate in hex escape");
        // Outside the surrogate range, the four digits are a complete code point by themselves.
        if (first < 0xD800 || first > 0xDBFF) {
            utf8::append(first, out);
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) return error("EOF while parsing a string");
            if (s_[i_++] != expected) return error("unexpected end of hex escape");
        }
        std::uint32_t second = 0;
        if (!parse_hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
        // Each half carries ten bits. For D83D and DE00 these are 0x3D and 0x200, which join to
        // 0xF600, and adding 0x10000 gives U+1F600.
        utf8::append((((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000, out);
        return true;
    }

    bool parse_hex4(std::uint32_t& out) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error("EOF while parsing a string");
        }
        out = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(s_[i_ + static_cast<std::size_t>(k)]);
            if (d < 0) ok = false;
            // A bad digit counts as zero and the loop goes on, so the error is raised only after
            // all four bytes are consumed and its column covers the whole escape.
            out = out * 16 + static_cast<std::uint32_t>(std::max(d, 0));
        }
        i_ += 4;
        return ok ? true : error("invalid escape");
    }

    // After the opening bracket.
    bool parse_array(Value& out) {
        Array elements;
        bool first = true;
        while (true) {
            skip_whitespace();
            if (at_end()) return peek_error("EOF while parsing a list");
            const char c = s_[i_];
            if (c == ']') {
                ++i_;
                break;
            }
            // A comma before the first element is not taken here. It falls through to parse_value,
            // which reports "expected value".
            if (c == ',' && !first) {
                ++i_;
                skip_whitespace();
                if (at_end()) return peek_error("EOF while parsing a value");
                // Checked here because parse_value would refuse the bracket with a less exact
                // message.
                if (s_[i_] == ']') return peek_error("trailing comma");
            } else if (first) {
                first = false;
            } else {
                return peek_error("expected `,` or `]`");
            }
            // The element is parsed directly into its slot. Nested arrays fill vectors of their
            // own, so the reference stays valid during the recursion.
            elements.emplace_back();
            if (!parse_value(elements.back())) return false;
        }
        out.data_ = std::move(elements);
        return true;
    }

    // After the opening brace.
    bool parse_object(Value& out) {
        Object members;
        bool first = true;
        while (true) {
            skip_whitespace();
            if (at_end()) return peek_error("EOF while parsing an object");
            const char c = s_[i_];
            if (c == '}') {
                ++i_;
                break;
            }
            if (c == ',' && !first) {
                ++i_;
                skip_whitespace();
            } else if (first) {
                first = false;
            } else {
                return peek_error("expected `,` or `}`");
            }
            if (at_end()) return peek_error("EOF while parsing a value");
            // Reached only after a comma, since a brace that closes an empty object or follows a
            // member was handled above.
            if (s_[i_] == '}') return peek_error("trailing comma");
            if (s_[i_] != '"') return peek_error("key must be a string");
            ++i_;
            Member member;
            if (!parse_string(member.key)) return false;
            // Taken before the whitespace and the colon, so it names the key's closing quote, the
            // place where a duplicate field is reported.
            member.key_end = here(i_);
            skip_whitespace();
            if (at_end()) return peek_error("EOF while parsing an object");
            if (s_[i_] != ':') return peek_error("expected `:`");
            ++i_;
            if (!parse_value(member.value)) return false;
            // Repeated keys are all kept, in the order of the text, which leaves it to the record
            // helpers to find duplicates.
            members.push_back(std::move(member));
        }
        out.data_ = std::move(members);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    // Updated only by skip_whitespace. That is enough because a raw newline anywhere else is an
    // error, and errors get their line from position_of instead.
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t depth_ = 0;
    // Set by the step that fails. Its callers return false straight away without writing another
    // error, so the first one is what run() hands back.
    std::optional<Error> error_;
};

Result<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

// Record helpers

std::string unexpected(const Value& value) {
    // Words the value as serde does: scalars show their content, containers only their kind.
    switch (value.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return std::string("boolean `") + (*value.as_bool() ? "true" : "false") + "`";
        case Value::Kind::Unsigned: return "integer `" + std::to_string(*value.as_unsigned()) + "`";
        case Value::Kind::Signed: return "integer `" + std::to_string(*value.as_signed()) + "`";
        case Value::Kind::Double:
        case Value::Kind::Float: return "floating point `" + display_double(*value.as_double()) + "`";
        case Value::Kind::String: return "string " + debug_string(*value.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
    // The position is the last byte of the offending value, not its first.
    return Error{"invalid type: " + unexpected(value) + ", expected " + std::string(expected), value.end()};
}

Error invalid_value(const Value& value, std::string_view expected) {
    // For a value of an acceptable type whose content does not fit, unlike invalid_type.
    return Error{"invalid value: " + unexpected(value) + ", expected " + std::string(expected), value.end()};
}

Error missing_field(const Value& object, std::string_view key) {
    // An absent key has no position, so the object's closing brace stands in for it.
    return Error{"missing field `" + std::string(key) + "`", object.end()};
}

Error invalid_length(const Value& container, std::size_t length, std::string_view expected) {
    return Error{"invalid length " + std::to_string(length) + ", expected " + std::string(expected), container.end()};
}

Result<bool, Error> read_bool(const Value& value) {
    // Nothing is converted: a number or the string "true" is refused.
    if (const bool* b = value.as_bool()) return *b;
    return fail(invalid_type(value, "a boolean"));
}

Result<std::string, Error> read_string(const Value& value) {
    if (const std::string* s = value.as_string()) return *s;
    return fail(invalid_type(value, "a string"));
}

Result<std::uint64_t, Error> read_u64(const Value& value) {
    if (const auto* u = value.as_unsigned()) return *u;
    // The parser stores non-negative integers as unsigned, so a signed one read from text is below
    // zero: the right type but out of range.
    if (value.as_signed()) return fail(invalid_value(value, "u64"));
    return fail(invalid_type(value, "u64"));
}

Result<float, Error> read_f32(const Value& value) {
    // Integers go to float in one step, since passing through a double could round twice.
    if (const auto* u = value.as_unsigned()) return static_cast<float>(*u);
    if (const auto* i = value.as_signed()) return static_cast<float>(*i);
    // Must come before as_double() is dereferenced below. Both integer kinds have returned by now,
    // so what passes is a floating-point number.
    if (!value.is_number()) return fail(invalid_type(value, "f32"));
    const double d = *value.as_double();
    // Beyond the float range the conversion is undefined in C++; round as
    // IEEE does: to the largest float, or to infinity from half an ulp above it.
    constexpr double kLargest = std::numeric_limits<float>::max();
    constexpr double kOverflow = 0x1.ffffffp127;  // largest float + half an ulp
    // A NaN fails this comparison and reaches the plain cast below, which keeps it a NaN.
    if (std::fabs(d) > kLargest) {
        // The strict comparison sends the exact halfway value to infinity, as rounding ties to
        // even does. 3.40282356e38 lies below it and gives the largest float, while 1e39 gives
        // infinity. The sign is put back afterwards.
        return std::copysign(std::fabs(d) < kOverflow ? std::numeric_limits<float>::max()
                                                      : std::numeric_limits<float>::infinity(),
                             static_cast<float>(d < 0 ? -1 : 1));
    }
    return static_cast<float>(d);
}

}  // namespace kestrimon::json
