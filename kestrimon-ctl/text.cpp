/*
 * Decodes UTF-8 one code point at a time and encodes it again, putting U+FFFD in place of broken
 * bytes and of characters a terminal would act on. The count looks at single bytes without
 * decoding, so it equals the number of characters only for well-formed text, which the cleaned
 * output is.
 */
#include "text.hpp"

#include <iterator>

#include <boost/locale/utf.hpp>

namespace kestrimon::ctl {
namespace {

namespace utf = boost::locale::utf;
using Utf8 = utf::utf_traits<char>;

constexpr utf::code_point kReplacement = 0xFFFD;

bool acted_on(utf::code_point c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    const bool separator = c == 0x2028 || c == 0x2029;
    return control || bidi || separator;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    // Only a first estimate: a replaced byte grows from one to three.
    out.reserve(text.size());
    auto at = text.begin();
    while (at != text.end()) {
        const auto start = at;
        utf::code_point c = Utf8::decode(at, text.end());
        // Both are marker values, not characters, so they must be caught before encoding.
        if (c == utf::illegal || c == utf::incomplete) {
            // One replacement a byte; decoding resumes right after it, so a
            // well-formed character that follows a broken one is kept.
            at = start + 1;
            c = kReplacement;
        } else if (acted_on(c)) {
            c = kReplacement;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            Utf8::encode(c, std::back_inserter(out));
        }
    }
    return out;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += Utf8::is_trail(c) ? 0 : 1;
    return count;
}

}  // namespace kestrimon::ctl
