/*
 * Walks the entries of an XSETTINGS property in order until it meets the theme's name. Entries
 * vary in length, so each one has to be measured to find the next, and `at` is checked against the
 * size before bytes are read.
 */
#include "menubar/xsettings.hpp"

#include <cstdint>

namespace kestrimon::menubar {
namespace {

// The caller must have checked that four bytes exist at `at`. The bytes 01 00 00 00 give 1 in
// little-endian order and 16777216 in big-endian.
std::uint32_t card32(std::string_view bytes, std::size_t at, bool big_endian) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(big_endian ? i : 3 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::uint16_t card16(std::string_view bytes, std::size_t at, bool big_endian) {
    const auto a = static_cast<std::uint8_t>(bytes[at]);
    const auto b = static_cast<std::uint8_t>(bytes[at + 1]);
    return static_cast<std::uint16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
}

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays 16.
std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

}  // namespace

std::optional<std::string> xsettings_theme_name(std::string_view bytes) {
    if (bytes.size() < 12) {
        return std::nullopt;
    }
    const bool big = bytes[0] == 1;  // MSBFirst
    const std::uint32_t count = card32(bytes, 8, big);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + 4 > bytes.size()) {
            return std::nullopt;
        }
        const auto type = static_cast<std::uint8_t>(bytes[at]);
        const std::size_t name_length = card16(bytes, at + 2, big);
        const std::size_t name_at = at + 4;
        // For a first entry named "Net/ThemeName" (13 bytes), name_at is 16 and `at` becomes 16 +
        // 16 + 4 = 36, where the value starts.
        at = name_at + padded(name_length) + 4;  // the name, then the last-change serial
        if (at > bytes.size()) {
            return std::nullopt;
        }
        const std::string_view name = bytes.substr(name_at, name_length);
        if (type == 0) {  // integer
            at += 4;
        } else if (type == 1) {  // string
            if (at + 4 > bytes.size()) {
                return std::nullopt;
            }
            const std::size_t length = card32(bytes, at, big);
            // Written as a subtraction, which cannot wrap after the check above, while adding a
            // huge length to `at` could where size_t has 32 bits.
            if (length > bytes.size() - at - 4) {
                return std::nullopt;
            }
            if (name == "Net/ThemeName") {
                return std::string(bytes.substr(at + 4, length));
            }
            // This may step past the end when padding is cut short; the check at the top of the
            // loop catches it.
            at += 4 + padded(length);
        } else if (type == 2) {  // colour: four CARD16
            at += 8;
        } else {
            // The size of an unknown type's value is not known, so the next entry cannot be found.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace kestrimon::menubar
