#include "messages.hpp"

#include <cmath>

#include "kestrimon/json.hpp"
#include "text.hpp"

namespace kestrimon::ctl {
namespace {

using json::Value;
using namespace protocol;

// Reads fields of one object, keeping the first problem.
class Fields {
public:
    explicit Fields(const Value& object) : object_(object) {}

    std::string text(std::string_view key) {
        const Value* value = get(key);
        if (value == nullptr) return {};
        auto read = json::read_string(*value);
        if (!read) return note(read.error().text()), std::string();
        return *read;
    }
    bool flag(std::string_view key) {
        const Value* value = get(key);
        if (value == nullptr) return false;
        auto read = json::read_bool(*value);
        if (!read) return note(read.error().text()), false;
        return *read;
    }
    std::optional<std::uint64_t> reply_to() {
        const Value* value = object_.find("replyTo");
        if (value == nullptr || value->is_null()) return std::nullopt;
        auto read = json::read_u64(*value);
        if (!read) return note(read.error().text()), std::nullopt;
        return *read;
    }
    // Present as a number or null.
    std::optional<float> volume() {
        const Value* value = get("volume");
        if (value == nullptr || value->is_null()) return std::nullopt;
        auto read = json::read_f32(*value);
        if (!read) return note(read.error().text()), std::nullopt;
        return *read;
    }
    std::optional<bool> muted() {
        const Value* value = get("muted");
        if (value == nullptr || value->is_null()) return std::nullopt;
        auto read = json::read_bool(*value);
        if (!read) return note(read.error().text()), std::nullopt;
        return *read;
    }
    Output output(const Value& value) {
        if (value.as_object() == nullptr) return note(json::invalid_type(value, "a map").text()), Output{};
        Fields inner(value);
        Output output{inner.text("uid"), inner.text("name"), inner.text("transport"), inner.flag("canSetVolume"),
                      inner.flag("canMute")};
        if (inner.problem && !problem) problem = inner.problem;
        return output;
    }
    const Value* get(std::string_view key) {
        auto member = object_.required(key);
        if (!member) return note(member.error().text()), nullptr;
        return *member;
    }
    void note(std::string text) {
        if (!problem) problem = std::move(text);
    }

    std::optional<std::string> problem;

private:
    const Value& object_;
};

std::string percent(float volume) { return std::to_string(static_cast<int>(std::lround(volume * 100.0f))) + "%"; }

}  // namespace

Result<Message, std::string> parse_message(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error().text());
    if (value->as_object() == nullptr) return fail(json::invalid_type(*value, "a map").text());
    Fields fields(*value);
    const std::string type = fields.text("type");
    Message message;
    if (type == "hello") {
        message::Hello hello{fields.text("serverId"), fields.text("name"), {}};
        message = std::move(hello);
    } else if (type == "state") {
        message::State state;
        state.volume = fields.volume();
        state.muted = fields.muted();
        if (const Value* output = fields.get("output")) state.output = fields.output(*output);
        state.reply_to = fields.reply_to();
        message = std::move(state);
    } else if (type == "outputs") {
        message::Outputs outputs;
        if (const Value* list = fields.get("outputs")) {
            if (const json::Array* entries = list->as_array()) {
                for (const Value& entry : *entries) outputs.outputs.push_back(fields.output(entry));
            } else {
                fields.note(json::invalid_type(*list, "a sequence").text());
            }
        }
        outputs.reply_to = fields.reply_to();
        message = std::move(outputs);
    } else if (type == "error") {
        message::Error error;
        const std::string code = fields.text("code");
        bool known = false;
        for (int i = 0; i <= static_cast<int>(ErrorCode::Audio); ++i) {
            if (error_code_name(static_cast<ErrorCode>(i)) == code) {
                error.code = static_cast<ErrorCode>(i);
                known = true;
            }
        }
        if (!known && !fields.problem) fields.note("unknown error code `" + code + "`");
        error.message = fields.text("message");
        error.reply_to = fields.reply_to();
        message = std::move(error);
    } else if (!fields.problem) {
        fields.note("unknown message type `" + type + "`");
    }
    if (fields.problem) return fail(*fields.problem);
    return message;
}

std::string describe_state(const message::State& state) {
    std::string line = printable(state.output.name) + " \u2013 ";
    if (state.muted.value_or(false)) return line + "muted";
    if (!state.volume) return line + "no volume control";
    return line + percent(*state.volume);
}

std::string describe_outputs(const message::Outputs& outputs, const std::optional<std::string>& current_uid) {
    std::string text;
    for (const Output& output : outputs.outputs) {
        text += current_uid && *current_uid == output.uid ? "* " : "  ";
        text += printable(output.name) + "  (" + printable(output.transport) + ", uid " + printable(output.uid) + ")\n";
    }
    return text;
}

}  // namespace kestrimon::ctl
