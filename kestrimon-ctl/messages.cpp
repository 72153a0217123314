/*
 * Turns the agent's state and output list into lines for the terminal, passing names through
 * printable.
 */
#include "messages.hpp"

#include <cstdio>

#include "text.hpp"

namespace kestrimon::ctl {
namespace {

using namespace protocol;

// Printed as a float: a number from the network may be far beyond an int.
std::string percent(float volume) {
    // The largest float has 39 digits before the point, so it fits here with its sign and percent
    // sign.
    char text[64];
    std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(volume_percent(volume)));
    return text;
}

}  // namespace

// Muted wins over any volume, and an unset muted counts as not muted.
std::string describe_state(const message::State& state) {
    std::string line = printable(state.output.name) + " \u2013 ";
    if (state.muted.value_or(false)) return line + "muted";
    if (!state.volume) return line + "no volume control";
    return line + percent(*state.volume);
}

std::string describe_outputs(const message::Outputs& outputs, const std::optional<std::string>& current_uid) {
    std::string text;
    for (const Output& output : outputs.outputs) {
        // Without a current uid no line is marked; the two spaces keep the names aligned.
        text += current_uid && *current_uid == output.uid ? "* " : "  ";
        text += printable(output.name) + "  (" + printable(output.transport) + ", uid " + printable(output.uid) + ")\n";
    }
    return text;
}

}  // namespace kestrimon::ctl
