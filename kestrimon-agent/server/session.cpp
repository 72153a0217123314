/*
 * Turns the text of one request frame into its reply: parse it, have the agent's audio side apply
 * the command, then stamp the request's id on the result; text that does not parse never reaches
 * the agent.
 */
#include "server/session.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/agent.hpp"

namespace kestrimon::server {
namespace {

// A failed parse leaves no request to take the id from, so it is looked for in the raw text.
protocol::Message unreadable(std::string error, std::string_view text) {
    return protocol::message::Error{.code = protocol::ErrorCode::BadRequest,
                                    .message = std::move(error),
                                    .reply_to = protocol::salvage_request_id(text)};
}

}  // namespace

boost::asio::awaitable<protocol::Message> async_answer(agent::Agent& agent, std::string_view text) {
    auto request = protocol::parse_request(text);
    if (!request) co_return unreadable(std::move(request).error(), text);
    const std::optional<std::uint64_t> id = request->id;
    // The request is a local of the coroutine, so the command stays alive across this suspension.
    protocol::Message reply = co_await agent.audio().async_apply(request->command);
    protocol::set_reply_to(reply, id);
    co_return reply;
}

protocol::Message answer(agent::Agent& agent, std::string_view text) {
    auto request = protocol::parse_request(text);
    if (!request) return unreadable(std::move(request).error(), text);
    protocol::Message reply = agent.audio().apply(request->command);
    protocol::set_reply_to(reply, request->id);
    return reply;
}

}  // namespace kestrimon::server
