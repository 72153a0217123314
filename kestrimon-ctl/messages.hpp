// Reading the agent's messages (hello, state, outputs, error) back into the
// protocol's records, and saying them in words for a person.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace kestrimon::ctl {

// One message as the agent writes it; unknown keys are ignored.
Result<protocol::Message, std::string> parse_message(std::string_view text);

// Words for a person, the agent's names cleaned for the terminal:
// "Speakers – 40%", "Speakers – muted", "Monitor – no volume control".
std::string describe_state(const protocol::message::State& state);
// One line an output, the current one marked with "*".
std::string describe_outputs(const protocol::message::Outputs& outputs, const std::optional<std::string>& current_uid);

}  // namespace kestrimon::ctl
