/*
 * Pins down the stored identity document from both sides. Golden strings fix the exact bytes the
 * writer produces in each form, and a round trip shows that the reader restores what the writer
 * wrote. Two tables then feed hand-written documents to identity_from_json, one of variations it
 * must accept and one of faults with their error texts. The sample identities come from the shared
 * test support, so the golden strings have to change together with them.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/identity.hpp"
#include "store/test_support.hpp"

namespace kestrimon::store {
namespace {

using ::testing::HasSubstr;
using testing::sample_identity;
using testing::sample_identity_without_devices;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(IdentityJson, CompactFormGolden) {
    // The second device's name carries a quote, a backslash, a newline and two non-ASCII
    // characters. The first three must come out escaped, the others as raw UTF-8, which is why
    // their bytes sit in ordinary literals between the raw ones. Its pairedAt is 2^32 + 5, so a
    // cut to 32 bits would show up as 5.
    EXPECT_EQ(identity_to_json(sample_identity(), DocumentForm::Compact),
              R"({"serverId":"0123456789abcdef","certDer":"3082a1b2","keyDer":"308100ff","devices":[)"
              R"({"id":"a1b2c3d4e5f60718","name":"Anna's iPhone","tokenHash":")" + kHashA +
                  R"(","pairedAt":1765000000},)"
                  R"({"id":"ffeeddccbbaa9988","name":"Jo\"s \\ ph)" "\xc3\xb6" R"(ne\n)" "\xe2\x98\x83" R"(","tokenHash":")" +
                  kHashB + R"(","pairedAt":4294967301}]})");
    // An empty device list is still written as [], although the reader would accept a document
    // without the key.
    EXPECT_EQ(identity_to_json(sample_identity_without_devices(), DocumentForm::Compact),
              R"({"serverId":"0123456789abcdef","certDer":"3082a1b2","keyDer":"308100ff","devices":[]})");
}

TEST(IdentityJson, IndentedFormGolden) {
    EXPECT_EQ(identity_to_json(sample_identity(), DocumentForm::Indented),
              "{\n"
              "  \"serverId\": \"0123456789abcdef\",\n"
              "  \"certDer\": \"3082a1b2\",\n"
              "  \"keyDer\": \"308100ff\",\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"id\": \"a1b2c3d4e5f60718\",\n"
              "      \"name\": \"Anna's iPhone\",\n"
              "      \"tokenHash\": \"" + kHashA + "\",\n"
              "      \"pairedAt\": 1765000000\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"ffeeddccbbaa9988\",\n"
              "      \"name\": \"Jo\\\"s \\\\ ph\xc3\xb6ne\\n\xe2\x98\x83\",\n"
              "      \"tokenHash\": \"" + kHashB + "\",\n"
              "      \"pairedAt\": 4294967301\n"
              "    }\n"
              "  ]\n"
              "}");
    // The empty array stays on one line even in the indented form.
    EXPECT_EQ(identity_to_json(sample_identity_without_devices(), DocumentForm::Indented),
              "{\n"
              "  \"serverId\": \"0123456789abcdef\",\n"
              "  \"certDer\": \"3082a1b2\",\n"
              "  \"keyDer\": \"308100ff\",\n"
              "  \"devices\": []\n"
              "}");
}

TEST(IdentityJson, BothFormsRoundTrip) {
    Identity extreme = sample_identity();
    // The largest 64-bit value would lose its last digits if it passed through a double. The empty
    // strings show that the reader sets no minimum length on device fields.
    extreme.devices.push_back({"", "", "", std::numeric_limits<std::uint64_t>::max()});
    // JSON requires escapes for 0x01 and 0x1f but not for 0x7f, so the three bytes cover both
    // sides of that rule.
    extreme.devices.push_back({"x", std::string("\x01\x1f\x7f", 3), "y", 0});
    for (const Identity& identity : {sample_identity(), sample_identity_without_devices(), extreme}) {
        for (const DocumentForm form : {DocumentForm::Compact, DocumentForm::Indented}) {
            const auto loaded = identity_from_json(identity_to_json(identity, form));
            // Stops the test on a failed load, since the next line dereferences the result.
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, identity);
        }
    }
}

TEST(IdentityJson, AcceptedDocuments) {
    struct Case {
        const char* name;
        std::string text;
        Identity expected;
    };
    Identity plain;
    plain.server_id = "00";
    // Upper case on purpose: the reader checks that the field decodes but keeps the text as
    // written, so "AB" must not come back as "ab".
    plain.cert_der = "AB";
    plain.key_der = "cd";
    Identity with_device = plain;
    with_device.devices = {{"d1", "\xc3\xa9\xf0\x9f\x98\x80\n\"/", "h", 12}};

    // In the last case, "extra" holds its own "devices" and "serverId" with wrong types. They must
    // neither count as repeats of the top-level keys nor be type-checked, because a skipped value
    // is not looked into.
    const Case cases[] = {
        {"no devices key", R"({"serverId":"00","certDer":"AB","keyDer":"cd"})", plain},
        {"keys in another order, white space around",
         " \n\t{\"devices\":[],\"keyDer\":\"cd\",\"certDer\":\"AB\",\"serverId\":\"00\"}\r\n ", plain},
        {"unknown keys of any type",
         R"({"version":2,"serverId":"00","extra":{"devices":5,"serverId":null},"certDer":"AB","keyDer":"cd",)"
         R"("devices":[{"id":"d1","color":[1,{"a":true}],"name":"\u00e9\ud83d\ude00\n\"\/","tokenHash":"h","pairedAt":12}],"z":null})",
         with_device},
    };
    for (const Case& c : cases) {
        const auto loaded = identity_from_json(c.text);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        EXPECT_EQ(*loaded, c.expected) << c.name;
    }
}

// Errors are the reader's text with the line and column of the first problem
// in document order.
TEST(IdentityJson, RejectedDocuments) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the whole text when it ends with a column, else a part of it
    };
    // Both prefixes end in a comma, so a case only adds the member under test and the closing
    // brackets. The hex in them is valid, which leaves the added part as the only fault.
    const std::string head = R"({"serverId":"00","certDer":"30","keyDer":"30",)";
    const std::string device_head = head + R"("devices":[{"id":"d","name":"n","tokenHash":"h",)";
    // Positions can be counted by hand: in "first problem wins" the 5 is the 13th character, and
    // it is reported ahead of the repeated certDer that follows. In "malformed cert hex" both
    // fields are bad, which fixes that the certificate is checked before the key. "30 82" has five
    // characters, so its odd length already rejects it.
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"missing keyDer",
         "{\n  \"serverId\": \"00\",\n  \"certDer\": \"30\",\n  \"devices\": []\n}",
         "missing field `keyDer` at line 5 column 1"},
        {"missing serverId", R"({"certDer":"30","keyDer":"30"})", "missing field `serverId`"},
        {"missing device field", head + R"("devices":[{"id":"d","name":"n","pairedAt":1}]})",
         "missing field `tokenHash`"},
        {"duplicate top-level key", head + R"("serverId":"11"})", "duplicate field `serverId`"},
        {"duplicate devices", head + R"("devices":[],"devices":[]})", "duplicate field `devices`"},
        {"duplicate device key", device_head + R"("pairedAt":1,"pairedAt":2}]})", "duplicate field `pairedAt`"},
        {"first problem wins", R"({"serverId":5,"certDer":"00","certDer":"00"})",
         "invalid type: integer `5`, expected a string at line 1 column 13"},
        {"number as serverId", R"({"serverId":5})", "invalid type: integer `5`, expected a string"},
        {"null cert", R"({"serverId":"0","certDer":null})", "invalid type: null, expected a string"},
        {"devices as object", head + R"("devices":{}})", "invalid type: map, expected a sequence"},
        {"devices null", head + R"("devices":null})", "invalid type: null, expected a sequence"},
        {"device not an object", head + R"("devices":[5]})",
         "invalid type: integer `5`, expected struct PairedDevice"},
        {"document not an object", R"("text")", "invalid type: string \"text\", expected struct Identity"},
        {"negative pairedAt", device_head + R"("pairedAt":-1}]})", "invalid value: integer `-1`, expected u64"},
        {"fractional pairedAt", device_head + R"("pairedAt":1.5}]})",
         "invalid type: floating point `1.5`, expected u64"},
        {"string pairedAt", device_head + R"("pairedAt":"5"}]})", "invalid type: string \"5\", expected u64"},
        {"pairedAt beyond 64 bits", device_head + R"("pairedAt":18446744073709551616}]})", "expected u64"},
        {"trailing characters", head + R"("devices":[]} x)", "trailing characters"},
        {"two documents", head + R"("devices":[]}{})", "trailing characters"},
        {"syntax", R"({"serverId":"00",})", "line 1 column"},
        {"malformed cert hex", R"({"serverId":"00","certDer":"3g","keyDer":"zz"})", "stored cert is hex"},
        {"odd-length cert hex", R"({"serverId":"00","certDer":"308","keyDer":"30"})", "stored cert is hex"},
        {"malformed key hex", R"({"serverId":"00","certDer":"30","keyDer":"30 82"})", "stored key is hex"},
    };
    for (const Case& c : cases) {
        const auto loaded = identity_from_json(c.text);
        // A success here ends the test, because error() is read next.
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_THAT(loaded.error(), HasSubstr(c.error)) << c.name;
        // An expected text with " column " in it states the full position, so it must match
        // exactly and not merely as a part. The "syntax" case ends in "column" with no space after
        // it and therefore stays a partial match.
        if (c.error.find(" column ") != std::string::npos) {
            EXPECT_EQ(loaded.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrimon::store
