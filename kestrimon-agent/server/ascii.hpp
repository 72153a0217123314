// ASCII case rules of HTTP names and tokens.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrimon::server {

// Works on the ASCII range alone, whatever the locale; bytes of UTF-8 sequences pass unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The lambda picks the char overload; the bare name would be ambiguous here.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

// Sizes are compared first, so std::equal never reads past the end of b.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace kestrimon::server
