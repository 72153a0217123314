/*
 * Writes and reads the text form of a pairing link. write_link joins the fields in a fixed order
 * behind the prefix. parse_link strips white space and the prefix, collects the known parameters
 * by name, checks that the required ones are there, and only then checks each value and copies it
 * into the result. The first problem found ends the reading with a message.
 */
#include "protocol/link.hpp"

#include <array>
#include <charconv>

namespace kestrimon::protocol {
namespace {

constexpr std::string_view kPrefix = "kestrimon://pair?";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only moves the ends of the view, so the result points into the caller's text. Text of nothing
// but white space becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A host as the agent writes it: a DNS name or an address, nothing that could
// change what is connected to or shown.
bool plausible_host(std::string_view host) {
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return false;
    for (const char c : host) {
        // Colon and brackets let an address such as [fe80::1] through. Characters that separate
        // parts of a link, such as & = / and @, are refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t length) {
    // The length must match exactly, so a value that is cut short or too long fails before any
    // digit is looked at.
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string write_link(const PairingLink& link) {
    std::string text = std::string(kPrefix) + "v=1&host=" + link.host + "&port=" + std::to_string(link.port) +
                       "&id=" + link.server_id + "&code=" + link.code;
    if (link.fingerprint) text += "&fp=" + *link.fingerprint;
    return text;
}

Result<PairingLink, std::string> parse_link(std::string_view text) {
    text = trim(text);
    if (!text.starts_with(kPrefix)) return fail(std::string("not a kestrimon pairing link (it starts with ") +
                                                std::string(kPrefix) + ")");
    text.remove_prefix(kPrefix.size());

    // v, host, port, id, code, fp: each at most once.
    constexpr std::array<std::string_view, 6> names = {"v", "host", "port", "id", "code", "fp"};
    std::array<std::optional<std::string_view>, 6> values;
    while (!text.empty()) {
        const std::size_t end = text.find('&');
        const std::string_view pair = text.substr(0, end);
        // With no & left, the rest becomes empty and the loop ends after this pair.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        // A name without = counts as present with an empty value, so it fails the later value
        // check and not the one for missing names.
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (name != names[i]) continue;
            if (values[i]) return fail("the link names " + std::string(name) + " twice");
            values[i] = value;
        }
    }
    // The first five names are required; fp, at index 5, may be absent.
    for (std::size_t i = 0; i < 5; ++i) {
        if (!values[i]) return fail("the link has no " + std::string(names[i]) + " (is it cut short?)");
    }
    if (*values[0] != "1") {
        return fail("the link is of format version " + std::string(*values[0]) +
                    "; this kestrimon-ctl reads version 1 only");
    }

    PairingLink link;
    if (!plausible_host(*values[1])) return fail("the link's host is not a host name or address");
    link.host = std::string(*values[1]);

    const std::string_view port = *values[2];
    unsigned number = 0;
    const auto [rest, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is not a digit, so for 80x rest points at the x
    // and the port is refused. An unsigned can hold 65536, which the range check then catches
    // before the cast to 16 bits.
    if (port.empty() || error != std::errc{} || rest != port.data() + port.size() || number == 0 || number > 65535 ||
        port.front() == '+') {
        return fail("the link's port is not a number from 1 to 65535");
    }
    link.port = static_cast<std::uint16_t>(number);

    if (!is_lower_hex(*values[3], 16)) return fail("the link's server id is not 16 hexadecimal digits");
    link.server_id = std::string(*values[3]);
    if (!is_lower_hex(*values[4], 32)) return fail("the link's code is not 32 hexadecimal digits");
    link.code = std::string(*values[4]);
    if (values[5]) {
        if (!is_lower_hex(*values[5], 64)) return fail("the link's fingerprint is not 64 hexadecimal digits");
        link.fingerprint = std::string(*values[5]);
    }
    return link;
}

}  // namespace kestrimon::protocol
