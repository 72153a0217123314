// Feeds arbitrary bytes to the JSON reader and to every protocol reader, and
// checks what must hold for any input: the readers never crash, every error
// names a position, and whatever the JSON reader accepts it writes back in
// both forms as text that reads back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = kestrimon::protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check_json(text);

    const auto command = protocol::parse_command(text);
    if (!command) check(has_position(command.error()), "command error without a position");

    const auto request = protocol::parse_request(text);
    if (request) {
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
    if (!pair) check(has_position(pair.error()), "pairing error without a position");
    return 0;
}
