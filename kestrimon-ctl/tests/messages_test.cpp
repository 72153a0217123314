// The wording of the agent's messages for people.
#include "messages.hpp"

#include <gtest/gtest.h>

namespace kestrimon::ctl {
namespace {

using namespace protocol;

// Its uid, name and transport come back in the expected lines below as "Speakers  (builtin, uid
// speakers)".
const Output kSpeakers{"speakers", "Speakers", "builtin", true, true};

TEST(Messages, StatesInWords) {
    EXPECT_EQ(describe_state({0.4f, false, kSpeakers, {}}), "Speakers \u2013 40%");
    // A mute state that is not known reads like an unmuted one, and 40.4 rounds down to 40.
    EXPECT_EQ(describe_state({0.404f, std::nullopt, kSpeakers, {}}), "Speakers \u2013 40%");
    // Rounded as the tray rounds it: an exact half to the even neighbour.
    EXPECT_EQ(describe_state({0.125f, false, kSpeakers, {}}), "Speakers \u2013 12%");
    // Both values are exact in binary, so 12.5 and 37.5 are true ties: rounding half up would give
    // 13 above, cutting off would give 37 here.
    EXPECT_EQ(describe_state({0.375f, false, kSpeakers, {}}), "Speakers \u2013 38%");
    EXPECT_EQ(describe_state({0.4f, true, kSpeakers, {}}), "Speakers \u2013 muted");
    EXPECT_EQ(describe_state({std::nullopt, std::nullopt, kSpeakers, {}}), "Speakers \u2013 no volume control");
    // The star follows the uid passed as second argument.
    EXPECT_EQ(describe_outputs({{kSpeakers, Output{"dp", "Monitor", "displayport", false, false}}, {}}, "dp"),
              "  Speakers  (builtin, uid speakers)\n* Monitor  (displayport, uid dp)\n");
}

TEST(Messages, NamesFromTheAgentAreCleanedForTheTerminal) {
    const Output evil{"u\x1b[2J", "Evil\x1b]0;pwned\x07\u202e", "usb\n", true, true};
    const std::string r = "\ufffd";
    // Only the control characters themselves go: ESC, BEL and the right-to-left override become
    // one mark each, while "]0;pwned" stays as plain text.
    EXPECT_EQ(describe_state({0.5f, false, evil, {}}), "Evil" + r + "]0;pwned" + r + r + " \u2013 50%");
    EXPECT_EQ(describe_outputs({{evil}, {}}, std::nullopt),
              "  Evil" + r + "]0;pwned" + r + r + "  (usb" + r + ", uid u" + r + "[2J)\n");
}

}  // namespace
}  // namespace kestrimon::ctl
