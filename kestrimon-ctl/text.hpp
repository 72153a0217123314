// Text from the network made safe to print on a terminal: names and messages
// that agents, DNS-SD records or agents.json hand us may carry escape
// sequences (clearing the screen, setting the title, writing to the
// clipboard) or bidirectional overrides that show one text as another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrimon::ctl {

// `text` with every character a terminal would act on or reorder by replaced
// with U+FFFD: C0 controls (line feed and tab included), DEL, C1 controls,
// the Bidi_Control characters and the line and paragraph separators; each
// byte that is not part of well-formed UTF-8 is replaced too. What is left
// prints as itself, on one line.
std::string printable(std::string_view text);

// How many characters (Unicode scalar values) `text` holds, for lining up
// columns: every byte that does not continue a UTF-8 sequence counts one.
std::size_t character_count(std::string_view text);

}  // namespace kestrimon::ctl
