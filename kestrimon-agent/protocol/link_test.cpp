// Pairing links as the agent writes them read back, and the ways a pasted
// link goes wrong.
#include "protocol/link.hpp"

#include <gtest/gtest.h>

namespace kestrimon::protocol {
namespace {

// The three constants have exactly the lengths parse_link demands: 16, 32 and 64 digits.
const std::string kId = "0123456789abcdef";
const std::string kCode = "00112233445566778899aabbccddeeff";
const std::string kFp = std::string(32, 'a') + std::string(32, '9');

TEST(PairingLink, ReadsTheAgentsLinksWithAndWithoutTls) {
    const auto tls = parse_link("kestrimon://pair?v=1&host=studio.local&port=47801&id=" + kId + "&code=" + kCode +
                                "&fp=" + kFp);
    // ASSERT stops the test here on failure, as the next line dereferences the result.
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_EQ(*tls, (PairingLink{"studio.local", 47801, kId, kCode, kFp}));

    // The spaces in front and the newline behind must be trimmed. Without fp the fingerprint has
    // to be absent, not an empty string.
    const auto plain = parse_link("  kestrimon://pair?v=1&host=studio.local&port=8080&id=" + kId + "&code=" + kCode +
                                  "\n");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (PairingLink{"studio.local", 8080, kId, kCode, std::nullopt}));

    // Another order, and a parameter from a later format revision.
    const auto shuffled = parse_link("kestrimon://pair?code=" + kCode + "&x=y&id=" + kId +
                                     "&port=1&host=10.0.0.2&v=1");
    ASSERT_TRUE(shuffled) << shuffled.error();
    // The id and code need no check of their own here, since parse_link fails unless both are well
    // formed.
    EXPECT_EQ(shuffled->host, "10.0.0.2");
    EXPECT_EQ(shuffled->port, 1);
}

TEST(PairingLink, WritesWhatItReads) {
    // The ports 65535 and 1 are the two ends of the accepted range, and the bracketed address
    // shows that colons and brackets go through unescaped.
    const struct {
        PairingLink link;
        std::string text;
    } cases[] = {
        {{"studio.local", 47801, kId, kCode, kFp},
         "kestrimon://pair?v=1&host=studio.local&port=47801&id=" + kId + "&code=" + kCode + "&fp=" + kFp},
        {{"10.0.0.2", 65535, kId, kCode, std::nullopt},
         "kestrimon://pair?v=1&host=10.0.0.2&port=65535&id=" + kId + "&code=" + kCode},
        {{"[fe80::1]", 1, kId, kCode, std::nullopt},
         "kestrimon://pair?v=1&host=[fe80::1]&port=1&id=" + kId + "&code=" + kCode},
    };
    for (const auto& c : cases) {
        // Comparing the text pins the order of the parameters, which the round trip below would
        // not notice, because parse_link takes them in any order.
        EXPECT_EQ(write_link(c.link), c.text);
        const auto read = parse_link(write_link(c.link));
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.link);
    }
    // The agent's host goes out as it is, even one a reader refuses.
    EXPECT_EQ(write_link({"odd host&x=1", 8080, "i", "c", std::nullopt}),
              "kestrimon://pair?v=1&host=odd host&x=1&port=8080&id=i&code=c");
}

TEST(PairingLink, RefusesWhatIsNotALinkOfOurs) {
    // A valid id and code, so that parse_link gets past its check for missing names and reaches
    // the fault a case is about.
    const std::string good_tail = "&id=" + kId + "&code=" + kCode;
    struct Case {
        std::string text;
        std::string error_part;
    };
    // parse_link reports only the first problem, so a case must fail at the check it names. An
    // empty port counts as present and gives the port message, 65536 is one past the range, and
    // the code of 32 capital A has the right length but the wrong letter case.
    const std::vector<Case> cases = {
        {"", "not a kestrimon pairing link"},
        {"https://pair?v=1", "not a kestrimon pairing link"},
        {"kestrimon://pair?v=2&host=h&port=1" + good_tail, "format version 2"},
        {"kestrimon://pair?host=h&port=1" + good_tail, "has no v"},
        {"kestrimon://pair?v=1&port=1" + good_tail, "has no host"},
        {"kestrimon://pair?v=1&host=h&port=1&id=" + kId, "has no code"},
        {"kestrimon://pair?v=1&host=h&host=g&port=1" + good_tail, "names host twice"},
        {"kestrimon://pair?v=1&host=h&port=0" + good_tail, "port is not a number from 1 to 65535"},
        {"kestrimon://pair?v=1&host=h&port=65536" + good_tail, "port is not"},
        {"kestrimon://pair?v=1&host=h&port=+80" + good_tail, "port is not"},
        {"kestrimon://pair?v=1&host=h&port=80x" + good_tail, "port is not"},
        {"kestrimon://pair?v=1&host=h&port=" + good_tail, "port is not"},
        {"kestrimon://pair?v=1&host=a b&port=1" + good_tail, "host is not"},
        {"kestrimon://pair?v=1&host=&port=1" + good_tail, "host is not"},
        {"kestrimon://pair?v=1&host=h&port=1&id=0123&code=" + kCode, "server id is not 16"},
        {"kestrimon://pair?v=1&host=h&port=1&id=" + kId + "&code=" + std::string(32, 'A'), "code is not 32"},
        {"kestrimon://pair?v=1&host=h&port=1" + good_tail + "&fp=abc", "fingerprint is not 64"},
    };
    for (const Case& c : cases) {
        const auto read = parse_link(c.text);
        ASSERT_FALSE(read) << c.text;
        // Only a part of the message is compared, so the words around it may change without
        // breaking the test.
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
    }
}

}  // namespace
}  // namespace kestrimon::protocol
