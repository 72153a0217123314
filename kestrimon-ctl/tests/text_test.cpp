// Cleaning text from the network for the terminal: what is replaced, what
// stays, and that the result is always well-formed UTF-8 on one line.
#include "text.hpp"

#include <gtest/gtest.h>

namespace kestrimon::ctl {
namespace {

using namespace std::string_literals;

const std::string kR = "\ufffd";

TEST(Printable, ReplacesWhatATerminalActsOn) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Studio", "Studio"},
        {"", ""},
        {"Stüdio \U0001F3B5 Küche", "Stüdio \U0001F3B5 Küche"},
        // Clear the screen, then set the title (OSC ended by BEL, then by ST).
        {"Evil\x1b[2J\x1b]0;pwned\x07", "Evil" + kR + "[2J" + kR + "]0;pwned" + kR},
        {"a\x1b]52;c;Zm9v\x1b\\b", "a" + kR + "]52;c;Zm9v" + kR + "\\b"},
        // Every C0 control, line breaks and tab included, and DEL.
        {"a\nb\r\tc\0d\x7f"s, "a" + kR + "b" + kR + kR + "c" + kR + "d" + kR},
        // C1 controls as characters: CSI, OSC, NEL.
        {"x\u009b31my\u009d0;t\u0085", "x" + kR + "31my" + kR + "0;t" + kR},
        // Bidi_Control: overrides, embeddings, isolates and marks.
        {"\u202eevil.exe\u202c", kR + "evil.exe" + kR},
        {"\u2066a\u2067b\u2068c\u2069", kR + "a" + kR + "b" + kR + "c" + kR},
        {"\u200e\u200f\u061c\u202a\u202b\u202d", kR + kR + kR + kR + kR + kR},
        // Line and paragraph separators break lines in some terminals.
        {"a\u2028b\u2029c", "a" + kR + "b" + kR + "c"},
        // Neighbours of the replaced ranges stay.
        {"\u00a0\u200d\u2030\u2065\u206a ~", "\u00a0\u200d\u2030\u2065\u206a ~"},
        // Bytes that are not UTF-8: one replacement each, a lone C1 byte too.
        {"\x9b" "31m", kR + "31m"},
        {"Jo\xff", "Jo" + kR},
        {"\xc0\xaf" "x", kR + kR + "x"},                   // overlong
        {"\xed\xa0\x80", kR + kR + kR},                   // surrogate
        {"\xe2\x82", kR + kR},                            // cut short
        {"\xe2\x82" "a", kR + kR + "a"},                   // cut short, then ASCII
        {"\xf4\x90\x80\x80", kR + kR + kR + kR},          // above U+10FFFF
        {"\xc2\x9b" "1m", kR + "1m"},                      // C1 CSI, well formed
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Printable, CountsCharactersForColumns) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0}, {"abc", 3}, {"Stüdio", 6}, {kR + kR, 2}, {"\U0001F3B5", 1},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(character_count(text), count) << text;
}

}  // namespace
}  // namespace kestrimon::ctl
