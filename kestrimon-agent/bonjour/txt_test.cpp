/*
 * Checks, against literals that bytes() turns into vectors, that txt_record makes of each key and
 * value pair one length byte followed by key=value, in the order given and cut at 255 bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bonjour/bonjour.hpp"

namespace bonjour = kestrimon::bonjour;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TxtRecord, StartUpEntriesInOrder) {
    const auto record = bonjour::txt_record(
        {{"id", "0123456789abcdef"}, {"proto", "1"}, {"tls", "1"}, {"fp", "9f86d081884c7d65"}});
    // Four length bytes plus 19 + 7 + 5 + 19 bytes of text.
    EXPECT_EQ(record.size(), 54u);
    // The last literal is split after \x13 because a hex escape takes in the hex digits that
    // follow it, and f is one.
    EXPECT_EQ(record, bytes("\x13id=0123456789abcdef"
                            "\x07proto=1"
                            "\x05tls=1"
                            "\x13" "fp=9f86d081884c7d65"));
}

TEST(TxtRecord, PlainServerSaysTlsZero) {
    const auto record = bonjour::txt_record({{"proto", "1"}, {"tls", "0"}});
    EXPECT_EQ(record, bytes("\x07proto=1\x05tls=0"));
}

TEST(TxtRecord, LongEntriesAreCutTo255Bytes) {
    struct Case {
        std::size_t value_length;
        std::size_t encoded_length;
    };
    // "k=" takes two bytes of each entry.
    for (const Case c : {Case{252, 254}, Case{253, 255}, Case{254, 255}, Case{1000, 255}}) {
        const std::string value(c.value_length, 'v');
        const auto record = bonjour::txt_record({{"k", value}, {"after", "x"}});
        // With 253 letters the entry is 2 + 253 = 255 bytes and just fits; with 254 the last
        // letter is dropped.
        ASSERT_EQ(record.at(0), c.encoded_length) << c.value_length;
        const std::string entry(record.begin() + 1, record.begin() + 1 + static_cast<std::ptrdiff_t>(c.encoded_length));
        EXPECT_EQ(entry, ("k=" + value).substr(0, c.encoded_length));
        // The next entry follows right after the cut one.
        EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 1 + static_cast<std::ptrdiff_t>(c.encoded_length), record.end()),
                  bytes("\x07" "after=x"));
    }
}

TEST(TxtRecord, EdgeEntries) {
    EXPECT_TRUE(bonjour::txt_record({}).empty());
    EXPECT_EQ(bonjour::txt_record({{"", ""}}), bytes("\x01="));
    EXPECT_EQ(bonjour::txt_record({{"note", "a b=c"}}), bytes("\x0anote=a b=c"));
}

}  // namespace
