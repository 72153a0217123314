// The JSON documents exchanged with phones: messages the agent sends,
// commands and requests it reads, server info and the pairing exchange.
// Both directions live here, so that the agent and kestrimon-ctl (which
// plays a phone's part) write and read the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::protocol {

inline constexpr std::uint32_t kProtocolVersion = 1;

// An output as messages describe it.
struct Output {
    std::string uid;
    std::string name;
    std::string transport;  // one of the nine transport names
    bool can_set_volume = false;
    bool can_mute = false;

    bool operator==(const Output&) const = default;
};

// Numbered 0 to 5 in this order; each has a fixed HTTP status.
enum class ErrorCode : std::uint8_t { BadRequest, Unauthorized, BadCode, UnknownOutput, Unsupported, Audio };

std::string_view error_code_name(ErrorCode code);  // "badRequest", ...
std::uint16_t http_status(ErrorCode code);          // 400, 401, 403, 404, 409, 500

enum class Capability : std::uint8_t { Volume, Outputs };
std::string_view capability_name(Capability capability);  // "volume", "outputs"

namespace message {
struct Hello {
    std::string server_id;
    std::string name;
    std::vector<Capability> capabilities;
    bool operator==(const Hello&) const = default;
};
struct State {
    std::optional<float> volume;
    std::optional<bool> muted;
    Output output;
    std::optional<std::uint64_t> reply_to;
    bool operator==(const State&) const = default;
};
struct Outputs {
    std::vector<Output> outputs;
    std::optional<std::uint64_t> reply_to;
    bool operator==(const Outputs&) const = default;
};
struct Error {
    ErrorCode code = ErrorCode::BadRequest;
    std::string message;
    std::optional<std::uint64_t> reply_to;
    bool operator==(const Error&) const = default;
};
}  // namespace message

// Everything the agent sends to a phone.
using Message = std::variant<message::Hello, message::State, message::Outputs, message::Error>;

// Sets "replyTo" on state, outputs and error messages; a hello is unchanged.
void set_reply_to(Message& message, std::optional<std::uint64_t> reply_to);

namespace command {
struct SetVolume {
    float value = 0;
    bool operator==(const SetVolume&) const = default;
};
struct StepVolume {
    float delta = 0;
    bool operator==(const StepVolume&) const = default;
};
struct SetMuted {
    bool value = false;
    bool operator==(const SetMuted&) const = default;
};
struct ToggleMute {
    bool operator==(const ToggleMute&) const = default;
};
struct SelectOutput {
    std::string uid;
    bool operator==(const SelectOutput&) const = default;
};
struct GetState {
    bool operator==(const GetState&) const = default;
};
struct GetOutputs {
    bool operator==(const GetOutputs&) const = default;
};
}  // namespace command

// One instruction from a phone.
using Command = std::variant<command::SetVolume, command::StepVolume, command::SetMuted, command::ToggleMute,
                             command::SelectOutput, command::GetState, command::GetOutputs>;

// A command as sent in a WebSocket text frame, with the phone's optional id.
struct Request {
    std::optional<std::uint64_t> id;
    Command command;
    bool operator==(const Request&) const = default;
};

struct Info {
    std::string server_id;
    std::uint32_t protocol = kProtocolVersion;
    std::string name;
    bool operator==(const Info&) const = default;
};

struct PairRequest {
    std::string code;
    std::string device_name;
    bool operator==(const PairRequest&) const = default;
};

struct PairResponse {
    std::string token;
    std::string server_id;
    bool operator==(const PairResponse&) const = default;
};

// Compact JSON, keys in the protocol's fixed order.
std::string to_json(const Message& message);
std::string to_json(const Info& info);
std::string to_json(const PairResponse& response);
// What a phone sends: {"type":"setVolume","value":0.4}; a request puts its
// "id" first when it has one; {"code":…,"deviceName":…}.
std::string to_json(const Command& command);
std::string to_json(const Request& request);
std::string to_json(const PairRequest& request);

// Readers. The error text is the JSON reader's description followed by
// " at line {line} column {column}".
Result<Command, std::string> parse_command(std::string_view bytes);       // HTTP body: object or array form
Result<Request, std::string> parse_request(std::string_view text);        // WebSocket frame: object form
Result<PairRequest, std::string> parse_pair_request(std::string_view bytes);  // object or [code, deviceName]

// Readers of what the agent sends. Unknown keys are ignored; a hello's
// capabilities may be absent, and names this version does not know are
// skipped. Errors name their position like the readers above, except an
// unknown message type or error code: "unknown message type `x`",
// "unknown error code `x`".
Result<Message, std::string> parse_message(std::string_view text);
Result<Info, std::string> parse_info(std::string_view bytes);
Result<PairResponse, std::string> parse_pair_response(std::string_view bytes);

// For a frame that failed to parse as a Request: the "id" of the text when it
// is a JSON object whose "id" is a non-negative integer, else nothing.
std::optional<std::uint64_t> salvage_request_id(std::string_view text);

// A volume scalar as the whole percentage shown for it: volume × 100 in
// single precision, to the nearest whole number, an exact half going to the
// even neighbour (0.125 is 12, 0.375 is 38); never -0.
float volume_percent(float volume);

}  // namespace kestrimon::protocol
