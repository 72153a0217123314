/*
 * Checks the hex, random and SHA-256 helpers, then the self-signed certificate and private key
 * that Identity::generate makes. The GeneratedIdentity tests share one identity, made once for the
 * suite; they decode its stored hex to DER and read that back through OpenSSL, so names, dates,
 * key and signature are judged by a parser other than the code under test. The last tests make or
 * fill identities of their own to cover fresh values, an empty name list, a refused host name and
 * the decoding accessors.
 */
#include "store/identity.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/openssl_ptr.hpp"
#include "kestrimon/testkit/files.hpp"

namespace kestrimon::store {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Copies byte for byte, zero bytes included, so that DER can be passed to sha256_hex as text.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RandomHex, LengthAndAlphabet) {
    // 256 is the largest single entropy request; 257 and 300 need a second one.
    for (const std::size_t count : {0u, 1u, 8u, 16u, 32u, 256u, 257u, 300u}) {
        const std::string hex = random_hex(count);
        // Two digits per byte: 257 bytes must give 514 digits, and a count of 0 gives an empty
        // string.
        EXPECT_EQ(hex.size(), 2 * count) << count;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
}

TEST(RandomHex, CallsDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        seen.insert(random_hex(8));
    }
    // The set drops duplicates, so 16 entries mean that no two calls agreed. With 8 random bytes
    // per call a chance repeat is out of practical reach.
    EXPECT_EQ(seen.size(), 16u);
    // Both halves of a long request are filled, not only the first chunk.
    const std::string long_hex = random_hex(300);
    // 300 bytes make 600 digits. The first 256 bytes fill digits 0 to 511, so the remaining 44
    // bytes are the 88 digits from 512 on; a chunk left at zero would show up as 88 '0'
    // characters.
    EXPECT_NE(long_hex.substr(512), std::string(88, '0'));
}

TEST(Sha256Hex, Fips180Vectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The lengths matter as much as the contents. 56 bytes plus the padding byte and the 8-byte
    // length need 65 bytes, so that input spills into a second 64-byte block. One million bytes
    // are exactly 15625 blocks, which leaves the padding a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Binary input: an embedded zero byte is data, not the end.
        {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const Case& c : cases) {
        // The label is cut to 20 characters so that a failure does not print the million-byte
        // input.
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
    }
}

TEST(Hex, EncodeIsLowerCaseHighNibbleFirst) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    const std::string hex = hex_encode(all.data(), all.size());
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    // Byte i takes digits 2i and 2i + 1, so 0xa5 starts at digit 330. Its two nibbles differ, so
    // swapped nibbles would read "5a" and fail.
    EXPECT_EQ(hex.substr(2 * 0xa5, 2), "a5");
    EXPECT_EQ(hex.substr(510), "ff");
    EXPECT_EQ(hex_decode(hex).value(), all);
}

TEST(Hex, DecodeAcceptsBothCasesAndRejectsMalformed) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::uint8_t> bytes;
    };
    // The bad inputs fail in different ways: "abc" has an odd length, while "0g", " 0" and "0x00"
    // have an even length and can only be refused by looking at the characters, the second one of
    // a pair as well as the first.
    const Case cases[] = {
        {"", true, {}},
        {"00ff", true, {0x00, 0xff}},
        {"ABcd", true, {0xab, 0xcd}},
        {"abc", false, {}},
        {"zz", false, {}},
        {"0g", false, {}},
        {" 0", false, {}},
        {"00 ", false, {}},
        {"0x00", false, {}},
    };
    for (const Case& c : cases) {
        const auto decoded = hex_decode(c.text);
        EXPECT_EQ(decoded.has_value(), c.ok) << '"' << c.text << '"';
        // value() and error() are read only when the result is of the matching kind. A wrong kind
        // has already been reported by the check above, and the loop goes on to the next case.
        if (c.ok && decoded) {
            EXPECT_EQ(decoded.value(), c.bytes) << c.text;
        }
        if (!c.ok && !decoded) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

using openssl::Deleter;
using openssl::EvpPkey;
using openssl::GeneralNames;
using openssl::Pkcs8;
using openssl::X509Ptr;

// d2i_X509 moves p past the bytes it consumed, so p reaching the end of the buffer shows that the
// DER holds one certificate and nothing more. The result is null when parsing fails.
X509Ptr parse_certificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
    EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the certificate";
    return cert;
}

// The subject alternative names as "DNS:name" / "IP:bytes-as-hex", in order.
std::vector<std::string> alt_names(X509* cert) {
    std::vector<std::string> out;
    // The decoded list is a new object that the caller owns, hence the owning pointer. Null, as
    // for a certificate without the extension, becomes an empty list.
    const GeneralNames names{
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))};
    if (!names) {
        return out;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* s = name->d.dNSName;
            // The length is passed explicitly, so a zero byte inside the name would appear in the
            // result instead of cutting it short.
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                               static_cast<std::size_t>(ASN1_STRING_length(s))));
        } else if (name->type == GEN_IPADD) {
            const ASN1_STRING* s = name->d.iPAddress;
            out.push_back("IP:" + hex_encode(ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))));
        } else {
            // Other kinds are kept in the list, so an unexpected entry makes a comparison fail
            // instead of going unnoticed.
            out.push_back("other:" + std::to_string(name->type));
        }
    }
    return out;
}

struct Date {
    int year, month, day, hour, minute, second;
    bool operator==(const Date&) const = default;
};
// Lets GoogleTest print both dates in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Date& d) {
    return out << d.year << '-' << d.month << '-' << d.day << 'T' << d.hour << ':' << d.minute << ':' << d.second;
}
Date to_date(const ASN1_TIME* time) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    // std::tm counts years from 1900 and months from 0, so January 1975 arrives as 75 and 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Holds one generated identity for all tests of the suite. They get it as const because a change
// would leak into the others; a test that needs to alter it works on a copy. The reference is
// valid only between suite set-up and tear-down.
class GeneratedIdentity : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto generated = Identity::generate({"studio.local", "localhost", "127.0.0.1", "fe80::1"});
        ASSERT_TRUE(generated) << generated.error();
        identity_ = new Identity(std::move(generated).value());
    }
    static void TearDownTestSuite() {
        delete identity_;
        identity_ = nullptr;
    }
    static const Identity& identity() { return *identity_; }

private:
    static inline Identity* identity_ = nullptr;
};

TEST_F(GeneratedIdentity, RecordFields) {
    // MatchesRegex has to match the whole string, so this fixes the length at 16 digits, which is
    // 8 bytes. The two "+" patterns below rule out empty text and upper-case digits.
    EXPECT_THAT(identity().server_id, MatchesRegex("[0-9a-f]{16}"));
    EXPECT_TRUE(identity().devices.empty());
    EXPECT_THAT(identity().cert_der, MatchesRegex("[0-9a-f]+"));
    EXPECT_THAT(identity().key_der, MatchesRegex("[0-9a-f]+"));
}

TEST_F(GeneratedIdentity, CertificateNamesAndAttributes) {
    const X509Ptr cert = parse_certificate(identity().cert_der_bytes());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    // Subject exactly CN=Kestrimon, issued by itself.
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Stops the test on a mismatch because entry 0 is read next. A count of 1 also rules out
    // further subject fields.
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
              "Kestrimon");
    // Equal names show only that the certificate names itself as issuer; the signature is checked
    // in SignedWithItsOwnP256Key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject), 0);

    // The entries keep the order given to generate(). Names that are IP addresses become address
    // entries, with fe80::1 written out to its full 16 bytes.
    EXPECT_EQ(alt_names(cert.get()), (std::vector<std::string>{"DNS:studio.local", "DNS:localhost", "IP:7f000001",
                                                               "IP:fe800000000000000000000000000001"}));

    // 1975 is written as UTCTime, 4096 as GeneralizedTime (RFC 5280).
    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    EXPECT_EQ(to_date(not_before), (Date{1975, 1, 1, 0, 0, 0}));
    EXPECT_EQ(to_date(not_after), (Date{4096, 1, 1, 0, 0, 0}));
    // UTCTime has a two-digit year, which cannot express 4096, so the two ends need different
    // types.
    EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);

    // Not a CA; no key usage or extended key usage.
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    // The usage bits are set when the extension is present, whatever it allows, so zero means that
    // it is absent.
    const std::uint32_t flags = X509_get_extension_flags(cert.get());
    EXPECT_EQ(flags & EXFLAG_KUSAGE, 0u);
    EXPECT_EQ(flags & EXFLAG_XKUSAGE, 0u);
    // This bit is derived from the names and extensions, without verifying the signature.
    EXPECT_NE(flags & EXFLAG_SS, 0u) << "self-signed";

    // Positive serial of at most 20 octets.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    openssl::BigNum number{ASN1_INTEGER_to_BN(serial, nullptr)};
    ASSERT_TRUE(number);
    EXPECT_FALSE(BN_is_negative(number.get()));
    EXPECT_FALSE(BN_is_zero(number.get()));
    EXPECT_LE(BN_num_bytes(number.get()), 20);
}

TEST_F(GeneratedIdentity, SignedWithItsOwnP256Key) {
    const X509Ptr cert = parse_certificate(identity().cert_der_bytes());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    // Borrowed from the certificate, so it must not be freed and is valid only while cert lives.
    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    ASSERT_NE(public_key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
    char curve[64] = {};
    size_t curve_len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(public_key, "group", curve, sizeof curve, &curve_len), 1);
    EXPECT_STREQ(curve, "prime256v1");
    // Verifying with the certificate's own public key is what proves that it is self-signed.
    EXPECT_EQ(X509_verify(cert.get(), public_key), 1);

    // The key is PKCS#8 and is the private half of the certificate's key.
    const std::vector<std::uint8_t> key_der = identity().key_der_bytes();
    const unsigned char* p = key_der.data();
    // d2i_AutoPrivateKey below also accepts other private key encodings, so only this stricter
    // parse proves the PKCS#8 form.
    const Pkcs8 info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size()))};
    ASSERT_TRUE(info) << "key is not PKCS#8";
    EXPECT_EQ(p, key_der.data() + key_der.size());
    // The first parse moved p to the end of the buffer, so it has to go back before the same bytes
    // are read again.
    p = key_der.data();
    const EvpPkey key{d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()))};
    ASSERT_TRUE(key);
    // Compares the public parts. Only 1 means equal; a mismatch gives 0 and an error can be
    // negative, so a plain truth test would not do.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), public_key), 1);
}

TEST_F(GeneratedIdentity, FingerprintIsSha256OfCertificate) {
    const std::vector<std::uint8_t> der = identity().cert_der_bytes();
    const std::string fingerprint = identity().fingerprint();
    EXPECT_THAT(fingerprint, MatchesRegex("[0-9a-f]{64}"));
    // The hash covers the decoded DER bytes, not the hex text they are stored as.
    EXPECT_EQ(fingerprint, sha256_hex(as_text(der)));

    // libcrypto's own certificate digest agrees.
    const X509Ptr cert = parse_certificate(der);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &md_len), 1);
    EXPECT_EQ(fingerprint, hex_encode(md, md_len));

    // Stable, and unaffected by upper-case digits in the stored text.
    Identity copy = identity();
    // Upper-case digits decode to the same bytes. A fingerprint taken over the text would change
    // here.
    for (char& c : copy.cert_der) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(copy.fingerprint(), fingerprint);
    EXPECT_EQ(identity().fingerprint(), fingerprint);
}

// What a TLS client does with the pinned certificate: trust it as its own
// anchor and check the host name or address it connected to.
TEST_F(GeneratedIdentity, OpensslVerifiesItAsItsOwnAnchor) {
    const testkit::TempDir dir;
    const std::string pem = (dir / "cert.pem").string();
    {
        const X509Ptr cert = parse_certificate(identity().cert_der_bytes());
        // The inner scope closes the file, which flushes it, before the openssl commands read it.
        std::unique_ptr<FILE, Deleter<std::fclose>> file{std::fopen(pem.c_str(), "w")};
        ASSERT_TRUE(file);
        ASSERT_EQ(PEM_write_X509(file.get(), cert.get()), 1);
    }
    // The same file serves as trust anchor here and as the certificate to check at the end of each
    // command.
    const std::string base = "openssl verify -CAfile " + pem + " ";
    EXPECT_EQ(std::system((base + "-verify_hostname localhost " + pem + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((base + "-verify_hostname studio.local " + pem + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((base + "-verify_ip 127.0.0.1 " + pem + " >/dev/null").c_str()), 0);
    // A name the certificate lacks must fail, which shows that the successes above depend on the
    // name check. The error output is dropped because this failure is expected.
    EXPECT_NE(std::system((base + "-verify_hostname other.local " + pem + " >/dev/null 2>&1").c_str()), 0);
}

TEST(IdentityGenerate, EachIdentityIsNew) {
    const auto a = Identity::generate({"localhost"});
    const auto b = Identity::generate({"localhost"});
    ASSERT_TRUE(a && b);
    // Both calls get the same names, so the differences can only come from generation itself.
    EXPECT_NE(a->server_id, b->server_id);
    EXPECT_NE(a->key_der, b->key_der);
    EXPECT_NE(a->fingerprint(), b->fingerprint());
}

TEST(IdentityGenerate, NoNamesGivesNoAltNameExtension) {
    const auto identity = Identity::generate({});
    ASSERT_TRUE(identity) << identity.error();
    const X509Ptr cert = parse_certificate(identity->cert_der_bytes());
    ASSERT_TRUE(cert);
    // The last argument starts the search at the first extension, and a result of -1 means none
    // was found: the extension is left out, not written empty.
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
}

TEST(IdentityGenerate, NonAsciiHostNameIsAnError) {
    // The literal is split because 'c' is a hex digit: unsplit, the escape would run on as \xbcc.
    // The valid first name shows that one bad name fails the whole call.
    const auto identity = Identity::generate({"localhost", "k\xc3\xbc" "che.local"});
    ASSERT_FALSE(identity);
    EXPECT_THAT(identity.error(), HasSubstr("k\xc3\xbc" "che.local"));
    EXPECT_THAT(identity.error(), HasSubstr("ASCII"));
}

TEST(IdentityAccessors, DecodeStoredHex) {
    Identity identity;
    // Mixed case is deliberate: the accessor has to decode both, and empty text has to give no
    // bytes.
    identity.cert_der = "00A1ff";
    identity.key_der = "";
    EXPECT_EQ(identity.cert_der_bytes(), (std::vector<std::uint8_t>{0x00, 0xa1, 0xff}));
    EXPECT_TRUE(identity.key_der_bytes().empty());
}

}  // namespace
}  // namespace kestrimon::store
