/*
 * Makes a new identity in memory and turns its stored hex back into bytes. Identity::generate
 * creates a key, has build_certificate sign a certificate with that same key, then encodes both as
 * DER and keeps them as hex text, so no libcrypto object stays in the Identity. Failures while
 * building travel up as error strings, whereas a failing RNG, a failing digest or undecodable
 * stored hex goes to log::internal_fault. The functions share no mutable state.
 */
#include "store/identity.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "store/openssl_ptr.hpp"
#include "kestrimon/log.hpp"

namespace kestrimon::store {
namespace {

using namespace openssl;

constexpr char kHexDigits[] = "0123456789abcdef";
// getentropy refuses requests above this size.
constexpr std::size_t kEntropyChunk = 256;

void fill_random(std::uint8_t* data, std::size_t size) {
    // A request for 600 bytes goes out as 256, 256 and 88; a size of zero makes no call.
    while (size > 0) {
        const std::size_t chunk = std::min(size, kEntropyChunk);
        if (::getentropy(data, chunk) != 0) {
            log::internal_fault("system RNG");
        }
        data += chunk;
        size -= chunk;
    }
}

// The certificate builder's failure: what it was doing and libcrypto's reason.
std::string crypto_error(std::string_view what) {
    const std::string reason = openssl::error_text("");
    return "certificate: cannot " + std::string(what) + (reason.empty() ? "" : ": " + reason);
}

// The certificate's validity: UTCTime up to 2049, GeneralizedTime after, as
// RFC 5280 requires.
Asn1Time make_time(const char* generalized) {
    Asn1Time time{ASN1_TIME_new()};
    // The library picks the encoding from the year: 19750101000000Z is stored as UTCTime,
    // 40960101000000Z as GeneralizedTime. A failed allocation and a rejected string both come back
    // as null.
    if (!time || ASN1_TIME_set_string_X509(time.get(), generalized) != 1) {
        return nullptr;
    }
    return time;
}

// A positive serial number of 16 random octets (top bit clear, never zero).
Asn1Integer make_serial() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    // The lowest bit is set because BN_bin2bn would drop a zero first octet and shorten the
    // serial. 0x80 becomes 0x01 and 0xfe becomes 0x7f, so the encoded integer is 16 octets every
    // time, with no padding octet.
    bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0x7f) | 0x01);
    BigNum number{BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)};
    if (!number) {
        return nullptr;
    }
    return Asn1Integer{BN_to_ASN1_INTEGER(number.get(), nullptr)};
}

// The raw address bytes if `name` is an IPv4 or IPv6 address, else empty.
std::vector<std::uint8_t> parse_ip(const std::string& name) {
    // Sixteen bytes hold either family; an IPv4 address fills just the first four, so only those
    // are returned.
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, name.c_str(), bytes.data()) == 1) {
        return {bytes.begin(), bytes.begin() + 4};
    }
    if (::inet_pton(AF_INET6, name.c_str(), bytes.data()) == 1) {
        return {bytes.begin(), bytes.end()};
    }
    return {};
}

// One subject alternative name per entry of `names`, in order.
Result<GeneralNames, std::string> make_alt_names(const std::vector<std::string>& names) {
    GeneralNames list{GENERAL_NAMES_new()};
    if (!list) {
        return fail(crypto_error("allocate the alternative names"));
    }
    for (const std::string& name : names) {
        GeneralName entry{GENERAL_NAME_new()};
        if (!entry) {
            return fail(crypto_error("allocate an alternative name"));
        }
        if (const std::vector<std::uint8_t> ip = parse_ip(name); !ip.empty()) {
            OctetString octets{ASN1_OCTET_STRING_new()};
            if (!octets || ASN1_OCTET_STRING_set(octets.get(), ip.data(), static_cast<int>(ip.size())) != 1) {
                return fail(crypto_error("encode an IP address"));
            }
            // The entry owns the string from here on, so release() gives up the local ownership;
            // otherwise it would be freed twice.
            GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, octets.release());
        } else {
            // IA5String holds 7-bit characters only. The cast matters where char is signed: bytes
            // from 0x80 up would be negative there and pass the comparison.
            const bool ascii = std::all_of(name.begin(), name.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!ascii) {
                return fail("certificate: host name \"" + name + "\" is not plain ASCII");
            }
            Ia5String text{ASN1_IA5STRING_new()};
            if (!text || ASN1_STRING_set(text.get(), name.data(), static_cast<int>(name.size())) != 1) {
                return fail(crypto_error("encode a host name"));
            }
            GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text.release());
        }
        // A failed push returns 0 and leaves the entry with its local owner, which frees it on
        // return. Ownership is given up only once the list holds the pointer.
        if (sk_GENERAL_NAME_push(list.get(), entry.get()) == 0) {
            return fail(crypto_error("add an alternative name"));
        }
        entry.release();
    }
    return list;
}

// Fills in the fields and signs with the key whose public half the certificate carries. The
// setters copy or encode what they are given, so the serial, name, times and extensions stay with
// their local owners, and the key stays the caller's.
Result<X509Ptr, std::string> build_certificate(EVP_PKEY* key, const std::vector<std::string>& names) {
    X509Ptr cert{X509_new()};
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        return fail(crypto_error("start a certificate"));
    }
    const Asn1Integer serial = make_serial();
    if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) {
        return fail(crypto_error("set the serial number"));
    }

    X509NamePtr subject{X509_NAME_new()};
    // Subject and issuer are the same name, as in any self-signed certificate. The two -1
    // arguments take the length from the terminator and append the entry at the end.
    if (!subject ||
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Kestrimon"), -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 ||
        X509_set_issuer_name(cert.get(), subject.get()) != 1) {
        return fail(crypto_error("set the subject"));
    }

    const Asn1Time not_before = make_time("19750101000000Z");
    const Asn1Time not_after = make_time("40960101000000Z");
    if (!not_before || !not_after || X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
        X509_set1_notAfter(cert.get(), not_after.get()) != 1) {
        return fail(crypto_error("set the validity"));
    }

    if (X509_set_pubkey(cert.get(), key) != 1) {
        return fail(crypto_error("set the public key"));
    }

    // An end-entity certificate: it can never sign another.
    BasicConstraints constraints{BASIC_CONSTRAINTS_new()};
    // A new BASIC_CONSTRAINTS has its CA flag false, so it is encoded as allocated. The 1 marks
    // the extension critical.
    if (!constraints || X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) {
        return fail(crypto_error("mark the certificate as not a CA"));
    }

    // The extension must hold at least one name, so an empty list leaves it out altogether.
    if (!names.empty()) {
        Result<GeneralNames, std::string> alt_names = make_alt_names(names);
        if (!alt_names) {
            return fail(std::move(alt_names).error());
        }
        if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
            return fail(crypto_error("add the alternative names"));
        }
    }

    // The signature covers everything set above, so it has to come last. X509_sign returns the
    // signature's length, which is why zero counts as failure.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
        return fail(crypto_error("sign the certificate"));
    }
    return cert;
}

// Calls the encoder twice: with a null output it only reports the length, then it writes that many
// bytes. An empty result means failure, which is unambiguous because DER has at least a tag and a
// length.
template <class T, class Encode>
std::string der_hex(const T* object, Encode encode) {
    const int size = encode(object, nullptr);
    if (size <= 0) {
        return {};
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    // The encoder advances this pointer past what it wrote, so the start is taken from der.data()
    // afterwards.
    std::uint8_t* out = der.data();
    if (encode(object, &out) != size) {
        return {};
    }
    return hex_encode(der.data(), der.size());
}

std::vector<std::uint8_t> decode_stored(const std::string& hex, const char* what) {
    Result<std::vector<std::uint8_t>, std::string> bytes = hex_decode(hex);
    if (!bytes) {
        // Loading checks both fields, so only a hand-built Identity gets here.
        log::internal_fault(what);
    }
    return std::move(bytes).value();
}

}  // namespace

std::string hex_encode(const std::uint8_t* data, std::size_t size) {
    std::string text(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high digit comes first: 0xa1 gives "a1".
        text[2 * i] = kHexDigits[data[i] >> 4];
        text[2 * i + 1] = kHexDigits[data[i] & 0x0f];
    }
    return text;
}

Result<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail("odd number of hex digits");
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // The offset counts characters, and a bad high digit is reported before a bad low one:
            // "3g" fails at offset 1.
            return fail("invalid hex digit at offset " + std::to_string(high < 0 ? 2 * i : 2 * i + 1));
        }
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::string random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fill_random(bytes.data(), bytes.size());
    return hex_encode(bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        log::internal_fault("SHA-256 digest");
    }
    return hex_encode(digest.data(), digest.size());
}

// Each failing step returns its own message, so a caller gets a complete identity or an error,
// never a half-filled one. The device list starts empty.
Result<Identity, std::string> Identity::generate(const std::vector<std::string>& names) {
    const EvpPkey key{EVP_EC_gen("P-256")};
    if (!key) {
        return fail(crypto_error("generate a P-256 key"));
    }
    Result<X509Ptr, std::string> cert = build_certificate(key.get(), names);
    if (!cert) {
        return fail(std::move(cert).error());
    }
    const Pkcs8 pkcs8{EVP_PKEY2PKCS8(key.get())};
    if (!pkcs8) {
        return fail(crypto_error("encode the private key"));
    }

    Identity identity;
    identity.server_id = random_hex(8);
    identity.cert_der = der_hex(cert->get(), [](const X509* x, std::uint8_t** out) { return i2d_X509(x, out); });
    identity.key_der = der_hex(pkcs8.get(), [](const PKCS8_PRIV_KEY_INFO* p, std::uint8_t** out) {
        return i2d_PKCS8_PRIV_KEY_INFO(p, out);
    });
    // der_hex signals failure by an empty string; it becomes an error here, before the identity is
    // handed out.
    if (identity.cert_der.empty()) {
        return fail(crypto_error("encode the certificate"));
    }
    if (identity.key_der.empty()) {
        return fail(crypto_error("encode the private key"));
    }
    return identity;
}

std::vector<std::uint8_t> Identity::cert_der_bytes() const { return decode_stored(cert_der, "stored cert is hex"); }

std::vector<std::uint8_t> Identity::key_der_bytes() const { return decode_stored(key_der, "stored key is hex"); }

// Hashes the decoded bytes rather than the hex text, so a stored "AB" and "ab" give the same
// fingerprint.
std::string Identity::fingerprint() const {
    const std::vector<std::uint8_t> der = cert_der_bytes();
    return sha256_hex(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

}  // namespace kestrimon::store
