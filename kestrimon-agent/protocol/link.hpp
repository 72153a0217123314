// The pairing link a phone reads from the agent's QR code:
//   kestrimon://pair?v=1&host={host}&port={port}&id={server id}&code={code}[&fp={fingerprint}]
// An fp parameter means the agent speaks HTTPS with that certificate. The
// agent writes it and kestrimon-ctl reads it, both from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrimon/result.hpp"

namespace kestrimon::protocol {

struct PairingLink {
    std::string host;
    std::uint16_t port = 0;
    std::string server_id;                   // 16 lower-case hex digits
    std::string code;                        // 32 lower-case hex digits
    std::optional<std::string> fingerprint;  // 64 lower-case hex digits; absent for a plain-HTTP agent
    bool operator==(const PairingLink&) const = default;
};

// The link, its values as they are: the agent's host is not escaped.
std::string write_link(const PairingLink& link);

// Reads a link as printed or scanned; white space around it is ignored.
// Parameters may come in any order; unknown ones are ignored. The error says
// what is wrong in words for the person who pasted it.
Result<PairingLink, std::string> parse_link(std::string_view text);

// True when `text` is `length` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace kestrimon::protocol
