// The agent's messages (read by protocol::parse_message) said in words for
// a person.
#pragma once

#include <optional>
#include <string>

#include "protocol/protocol.hpp"

namespace kestrimon::ctl {

// Words for a person, the agent's names cleaned for the terminal:
// "Speakers – 40%", "Speakers – muted", "Monitor – no volume control".
std::string describe_state(const protocol::message::State& state);
// One line an output, the current one marked with "*".
std::string describe_outputs(const protocol::message::Outputs& outputs, const std::optional<std::string>& current_uid);

}  // namespace kestrimon::ctl
