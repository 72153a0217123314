// UTF-8 as every part of the program reads it: well-formed sequences only
// (no overlong forms, no surrogates, nothing above U+10FFFF), decoded and
// encoded by Boost.Locale's own codec.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/locale/utf.hpp>

namespace kestrimon::utf8 {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // in bytes
};

// The code point that starts at text[at], or nothing when the bytes there
// are not a well-formed sequence (cut short by the end of the text included).
inline std::optional<CodePoint> decode(std::string_view text, std::size_t at) {
    using Traits = boost::locale::utf::utf_traits<char>;
    const char* const first = text.data() + at;
    const char* next = first;
    const boost::locale::utf::code_point c = Traits::decode(next, text.data() + text.size());
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return std::nullopt;
    return CodePoint{static_cast<char32_t>(c), static_cast<std::size_t>(next - first)};
}

inline bool valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto point = decode(text, at);
        if (!point) return false;
        at += point->length;
    }
    return true;
}

// Appends a code point (a Unicode scalar value) to `out`.
inline void append(char32_t c, std::string& out) {
    boost::locale::utf::utf_traits<char>::encode(static_cast<boost::locale::utf::code_point>(c),
                                                 std::back_inserter(out));
}

// Unicode's White_Space property, which trimming names goes by.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kestrimon::utf8
