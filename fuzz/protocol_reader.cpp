// Feeds arbitrary bytes to the JSON reader and to every protocol reader, on
// the agent's side and on the phone's, and checks what must hold for any
// input: the readers never crash, every error names a position (but an
// unknown message type or error code, named alone), whatever the JSON reader
// accepts it writes back in both forms as text that reads back to the same
// tree, and whatever a protocol reader accepts the other side writes back as
// text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrimon/json.hpp"
#include "protocol/protocol.hpp"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "protocol_reader: %s\n", what);
        std::abort();
    }
}

bool has_position(const std::string& error) {
    const auto at = error.rfind(" at line ");
    return at != std::string::npos && error.find(" column ", at) != std::string::npos;
}

void check_json(std::string_view text) {
    namespace json = kestrimon::json;
    const auto value = json::parse(text);
    if (!value) {
        check(value.error().position.line >= 1, "error without a line");
        return;
    }
    for (const auto style : {json::Style::Compact, json::Style::Indented}) {
        const std::string written = json::write(*value, style);
        const auto again = json::parse(written);
        check(again.has_value(), "written text does not read back");
        check(*again == *value, "written text reads back as another value");
        check(json::write(*again, style) == written, "writing is not stable");
    }
}

// Numbers beyond the float range read as infinity, which is written as
// null: such a record cannot come back the same.
bool finite(const kestrimon::protocol::Command& command) {
    namespace command_ = kestrimon::protocol::command;
    if (const auto* set = std::get_if<command_::SetVolume>(&command)) return std::isfinite(set->value);
    if (const auto* step = std::get_if<command_::StepVolume>(&command)) return std::isfinite(step->delta);
    return true;
}

bool finite(const kestrimon::protocol::Message& message) {
    const auto* state = std::get_if<kestrimon::protocol::message::State>(&message);
    return state == nullptr || !state->volume || std::isfinite(*state->volume);
}

// What the agent sends, as kestrimon-ctl reads it.
void check_agent_documents(std::string_view text) {
    namespace protocol = kestrimon::protocol;
    const auto message = protocol::parse_message(text);
    if (message) {
        const auto again = protocol::parse_message(protocol::to_json(*message));
        check(again.has_value(), "a message does not read back");
        check(!finite(*message) || *again == *message, "a message reads back as another");
    } else {
        const bool named = message.error().starts_with("unknown message type `") ||
                           message.error().starts_with("unknown error code `");
        check(named || has_position(message.error()), "message error without a position");
    }

    const auto info = protocol::parse_info(text);
    if (info) {
        const auto again = protocol::parse_info(protocol::to_json(*info));
        check(again.has_value() && *again == *info, "info does not read back");
    } else {
        check(has_position(info.error()), "info error without a position");
    }

    const auto response = protocol::parse_pair_response(text);
    if (response) {
        const auto again = protocol::parse_pair_response(protocol::to_json(*response));
        check(again.has_value() && *again == *response, "pairing response does not read back");
    } else {
        check(has_position(response.error()), "pairing response error without a position");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = kestrimon::protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check_json(text);

    const auto command = protocol::parse_command(text);
    if (!command) check(has_position(command.error()), "command error without a position");
    if (command && finite(*command)) {
        const auto again = protocol::parse_command(protocol::to_json(*command));
        check(again.has_value() && *again == *command, "command does not read back");
    }

    const auto request = protocol::parse_request(text);
    if (request) {
        if (finite(request->command)) {
            const auto again = protocol::parse_request(protocol::to_json(*request));
            check(again.has_value() && *again == *request, "request does not read back");
        }
        // A request is a command object with an id the command route ignores.
        check(command.has_value() && *command == request->command, "request accepted but command refused");
        check(protocol::salvage_request_id(text) == request->id || !request->id, "id differs from salvage");
    } else {
        check(has_position(request.error()), "request error without a position");
        // What the session sends back must itself be valid JSON.
        protocol::Message reply = protocol::message::Error{protocol::ErrorCode::BadRequest, request.error(), {}};
        protocol::set_reply_to(reply, protocol::salvage_request_id(text));
        check(kestrimon::json::parse(protocol::to_json(reply)).has_value(), "error reply is not JSON");
    }

    const auto pair = protocol::parse_pair_request(text);
    if (pair) {
        const auto again = protocol::parse_pair_request(protocol::to_json(*pair));
        check(again.has_value() && *again == *pair, "pairing request does not read back");
    } else {
        check(has_position(pair.error()), "pairing error without a position");
    }

    check_agent_documents(text);
    return 0;
}
