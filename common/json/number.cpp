// Numbers in JSON text: integers as to_chars writes them, floats in the
// shortest digits that read back as the same value.
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "kestrimon/json.hpp"

namespace kestrimon::json {

namespace {

// The shortest decimal digits of a finite, non-zero value and the exponent of
// its first digit: value = 0.d1d2d3... x 10^point.
struct Shortest {
    std::string digits;
    int point = 0;
};

template <class F>
Shortest shortest_digits(F value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    Shortest s;
    for (const char c : text.substr(0, e)) {
        if (c != '.') s.digits += c;
    }
    int exponent = 0;
    const std::string_view exp_text = text.substr(e + 1);
    const bool negative = exp_text.front() == '-';
    std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
    s.point = (negative ? -exponent : exponent) + 1;
    return s;
}

// The layout serde_json's float writer (ryu) uses: plain decimals with ".0"
// for whole numbers up to `max_point` digits, "0.000ddd" down to
// `min_point`, else "de{exp}" or "d.ddde{exp}" with no "+" in the exponent.
// So 1.0, 0.25, 0.1, 1e20, 1e-7, 1.5e-7.
template <class F>
void write_float(F value, int max_point, int min_point, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (value == 0) {
        out += "0.0";
        return;
    }
    const Shortest s = shortest_digits(value);
    const int length = static_cast<int>(s.digits.size());
    const int kk = s.point;
    const int k = kk - length;
    if (k >= 0 && kk <= max_point) {
        out += s.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_point) {
        out.append(s.digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(s.digits, static_cast<std::size_t>(kk));
    } else if (kk > min_point && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += s.digits;
    } else {
        out += s.digits[0];
        if (length > 1) {
            out += '.';
            out.append(s.digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

}  // namespace

std::string display_double(double value) {
    std::string out;
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (std::signbit(value)) out += '-';
    if (value == 0) return out + "0.0";
    const Shortest s = shortest_digits(value);
    const int length = static_cast<int>(s.digits.size());
    if (s.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-s.point), '0');
        out += s.digits;
    } else if (s.point >= length) {
        out += s.digits;
        out.append(static_cast<std::size_t>(s.point - length), '0');
        out += ".0";
    } else {
        out.append(s.digits, 0, static_cast<std::size_t>(s.point));
        out += '.';
        out.append(s.digits, static_cast<std::size_t>(s.point));
    }
    return out;
}

void write_u64(std::uint64_t n, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}

void write_i64(std::int64_t n, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}

void write_f32(float f, std::string& out) { write_float(f, 13, -6, out); }
void write_f64(double d, std::string& out) { write_float(d, 16, -5, out); }

}  // namespace kestrimon::json
