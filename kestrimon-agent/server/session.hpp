// The WebSocket side of a paired phone: one reply per request frame.
#pragma once

#include <string_view>

#include "protocol/protocol.hpp"

namespace kestrimon::agent {
class Agent;
}

namespace kestrimon::server {

// The reply to the text of one request frame: the agent's answer to the
// command with the request's id as replyTo, or a badRequest error that
// carries the id when the text still shows a usable one. Always one message.
protocol::Message answer(agent::Agent& agent, std::string_view text);

}  // namespace kestrimon::server
