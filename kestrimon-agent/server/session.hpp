// The WebSocket side of a paired phone: what the reply to one request frame
// is. The session itself (greeting, replies, pushes, revocation) is in
// session_impl.hpp; the upgrade check is the router's.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/protocol.hpp"

namespace kestrimon::agent {
class Agent;
}

namespace kestrimon::server {

// The reply to the text of one request frame: the agent's answer to the
// command with the request's id as replyTo, or a badRequest error that
// carries the id when the text still shows a usable one. Always one message.
// The text is read before the first suspension, so it need only live until
// the coroutine is first awaited.
boost::asio::awaitable<protocol::Message> async_answer(agent::Agent& agent, std::string_view text);

// The same on the calling thread, for callers that may wait on the sound
// server.
protocol::Message answer(agent::Agent& agent, std::string_view text);

}  // namespace kestrimon::server
