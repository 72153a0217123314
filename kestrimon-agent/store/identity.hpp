// The agent's persistent identity: server id, self-signed certificate and key,
// paired devices; and the hex, digest and entropy helpers built around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::store {

struct PairedDevice {
    std::string id;
    std::string name;
    std::string token_hash;        // sha256_hex of the bearer token; the token itself is never kept
    std::uint64_t paired_at = 0;   // seconds since the Unix epoch

    bool operator==(const PairedDevice&) const = default;
};

struct Identity {
    std::string server_id;  // 16 lower-case hex characters
    std::string cert_der;   // certificate DER as lower-case hex
    std::string key_der;    // PKCS#8 private key DER as lower-case hex
    std::vector<PairedDevice> devices;

    // A fresh ECDSA P-256 key and self-signed certificate (CN "Kestrimon")
    // naming `names` as subject alternative names, and a new server id.
    static Result<Identity, std::string> generate(const std::vector<std::string>& names);

    std::vector<std::uint8_t> cert_der_bytes() const;
    std::vector<std::uint8_t> key_der_bytes() const;
    // SHA-256 of the certificate DER, 64 lower-case hex characters.
    std::string fingerprint() const;

    bool operator==(const Identity&) const = default;
};

// `count` bytes from the system entropy source as 2 x count lower-case hex digits.
std::string random_hex(std::size_t count);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

std::string hex_encode(const std::uint8_t* data, std::size_t size);
// Upper- and lower-case digits accepted; fails on odd length or a non-hex digit.
Result<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

// The stored document.
enum class DocumentForm { Compact, Indented };
std::string identity_to_json(const Identity& identity, DocumentForm form);
// Reader errors are the JSON reader's text with its line and column; malformed
// hex fields give "stored cert is hex" / "stored key is hex".
Result<Identity, std::string> identity_from_json(std::string_view text);

}  // namespace kestrimon::store
