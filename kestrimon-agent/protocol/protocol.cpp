/*
 * Turns messages, commands and pairing records into JSON text and back. Writing appends straight
 * to one string through ObjectWriter, in a fixed member order. Reading goes through read:
 * json::parse builds a tree of the whole text, a reader function picks the record out of it, and a
 * failure comes back as text. Command names, error codes and capabilities are looked up in the
 * same tables and functions both ways, so changing a name there changes what is written and what
 * is accepted.
 */
#include "protocol/protocol.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kestrimon/json.hpp"

namespace kestrimon::protocol {

namespace {

// The command names in the order of the Command variant.
constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandNames = {
    "setVolume", "stepVolume", "setMuted", "toggleMute", "selectOutput", "getState", "getOutputs"};

// Repeats the entries of kCommandNames for the error text, so a new command has to be added in
// both places.
constexpr std::string_view kExpectedCommand =
    "one of `setVolume`, `stepVolume`, `setMuted`, `toggleMute`, `selectOutput`, `getState`, `getOutputs`";

// Most messages fit without growing the buffer.
constexpr std::size_t kInitialCapacity = 128;

// ---------------------------------------------------------------------------
// Writing

// Writes one object's members in the order they are given: {"key":value,...}.
class ObjectWriter {
public:
    // Opens the object at once and keeps a reference to the string, which must outlive the writer.
    // No destructor closes the object, so the user has to call end() once, after the last member.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    // Writes the key of the next member; the caller writes its value into the result.
    std::string& key(std::string_view key) {
        // The comma goes in front of each member but the first, so an optional member can be left
        // out at any place without leaving a stray comma.
        if (!first_) out_ += ',';
        first_ = false;
        json::write_string(key, out_);
        out_ += ':';
        return out_;
    }
    // The argument this->key(key) is evaluated before write_string runs, so the key and colon
    // stand in the text before the value is added. The this-> is needed because the parameter
    // hides the method of the same name.
    void string(std::string_view key, std::string_view value) { json::write_string(value, this->key(key)); }
    void number(std::string_view key, std::uint64_t value) { json::write_u64(value, this->key(key)); }
    void boolean(std::string_view key, bool value) { this->key(key) += value ? "true" : "false"; }
    void reply_to(const std::optional<std::uint64_t>& reply_to) {
        // Without an id the member is left out, not written as null; reply_to_of accepts either.
        if (reply_to) number("replyTo", *reply_to);
    }
    void end() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

void write_output(const Output& output, std::string& out) {
    ObjectWriter object(out);
    object.string("uid", output.uid);
    object.string("name", output.name);
    object.string("transport", output.transport);
    object.boolean("canSetVolume", output.can_set_volume);
    object.boolean("canMute", output.can_mute);
    object.end();
}

void write_message(const message::Hello& hello, std::string& out) {
    ObjectWriter object(out);
    object.string("type", "hello");
    object.number("protocol", kProtocolVersion);
    object.string("serverId", hello.server_id);
    object.string("name", hello.name);
    // The array is written by hand into the string the writer also holds, so it has to be closed
    // before the next call on object.
    object.key("capabilities") += '[';
    for (std::size_t k = 0; k < hello.capabilities.size(); ++k) {
        if (k != 0) out += ',';
        json::write_string(capability_name(hello.capabilities[k]), out);
    }
    out += ']';
    object.end();
}

void write_message(const message::State& state, std::string& out) {
    ObjectWriter object(out);
    object.string("type", "state");
    // An empty volume or mute state is written as null and not left out, because state_from fails
    // when either member is missing.
    if (state.volume) {
        json::write_f32(*state.volume, object.key("volume"));
    } else {
        object.key("volume") += "null";
    }
    if (state.muted) {
        object.boolean("muted", *state.muted);
    } else {
        object.key("muted") += "null";
    }
    // write_output opens a second ObjectWriter on the same string. Each writer has its own first_
    // flag, so the commas of the inner object do not disturb those of the outer one.
    write_output(state.output, object.key("output"));
    object.reply_to(state.reply_to);
    object.end();
}

void write_message(const message::Outputs& outputs, std::string& out) {
    ObjectWriter object(out);
    object.string("type", "outputs");
    object.key("outputs") += '[';
    for (std::size_t k = 0; k < outputs.outputs.size(); ++k) {
        if (k != 0) out += ',';
        write_output(outputs.outputs[k], out);
    }
    out += ']';
    object.reply_to(outputs.reply_to);
    object.end();
}

void write_message(const message::Error& error, std::string& out) {
    ObjectWriter object(out);
    object.string("type", "error");
    object.string("code", error_code_name(error.code));
    object.string("message", error.message);
    object.reply_to(error.reply_to);
    object.end();
}

// The command's members after "type": its one argument, if it has one.
void write_command(const Command& command, ObjectWriter& object) {
    // The position in the variant picks the name, so Command and kCommandNames must stay in the
    // same order: index 1 gives stepVolume.
    object.string("type", kCommandNames[command.index()]);
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // A command that matches no branch writes its type alone, as getState does. A new
            // command with an argument needs a branch here, one in make_command and a case in
            // command_key, all with the same key.
            if constexpr (std::is_same_v<C, command::SetVolume>) {
                json::write_f32(c.value, object.key("value"));
            } else if constexpr (std::is_same_v<C, command::StepVolume>) {
                json::write_f32(c.delta, object.key("delta"));
            } else if constexpr (std::is_same_v<C, command::SetMuted>) {
                object.boolean("value", c.value);
            } else if constexpr (std::is_same_v<C, command::SelectOutput>) {
                object.string("uid", c.uid);
            }
        },
        command);
}

// ---------------------------------------------------------------------------
// Reading
//
// Each reader first parses the whole text (so a syntax error anywhere wins),
// then reads the record from the tree. Positions of record errors: a repeated
// key at the end of its second occurrence, a wrong value at the end of that
// value, a missing key or element just after the object or array.

// Which command a "type" value names: its index in kCommandNames.
Result<std::size_t, json::Error> read_command_name(const json::Value& tag) {
    // Names are compared exactly, letter case included, so stepVolume gives 1 and StepVolume is
    // unknown.
    const std::string* name = tag.as_string();
    if (!name) return fail(json::invalid_type(tag, "variant identifier"));
    for (std::size_t k = 0; k < kCommandNames.size(); ++k) {
        if (kCommandNames[k] == *name) return k;
    }
    return fail(json::Error{"unknown variant `" + *name + "`, expected " + std::string(kExpectedCommand), tag.end()});
}

// The one key a command takes besides "type", or nothing.
std::optional<std::string_view> command_key(std::size_t index) {
    // The cases are positions in kCommandNames: 0 setVolume, 1 stepVolume, 2 setMuted, 4
    // selectOutput. Reordering the commands means renumbering them, and the keys must equal those
    // write_command uses.
    switch (index) {
        case 0: return "value";
        case 1: return "delta";
        case 2: return "value";
        case 4: return "uid";
        default: return std::nullopt;
    }
}

// Builds the command at one fixed variant position. The commands with an argument dereference the
// pointer without a check, so it must not be null where command_key names a key.
template <std::size_t I>
Result<Command, json::Error> make_command(const json::Value* argument) {
    using C = std::variant_alternative_t<I, Command>;
    // if constexpr compiles only the branch that fits C; with a plain if, C{*number} would also
    // have to compile for commands that hold a string or nothing.
    if constexpr (std::is_same_v<C, command::SetVolume> || std::is_same_v<C, command::StepVolume>) {
        auto number = json::read_f32(*argument);
        if (!number) return fail(std::move(number).error());
        return Command(C{*number});
    } else if constexpr (std::is_same_v<C, command::SetMuted>) {
        auto b = json::read_bool(*argument);
        if (!b) return fail(std::move(b).error());
        return Command(C{*b});
    } else if constexpr (std::is_same_v<C, command::SelectOutput>) {
        auto uid = json::read_string(*argument);
        if (!uid) return fail(std::move(uid).error());
        return Command(C{std::move(*uid)});
    } else {
        return Command(C{});
    }
}

// The command at `index` from its argument (nullptr for commands without one).
Result<Command, json::Error> build_command(std::size_t index, const json::Value* argument) {
    using Builder = Result<Command, json::Error> (*)(const json::Value*);
    // A table made at compile time with one make_command per alternative, which turns the run-time
    // index into a type. The index is not checked here, so it has to come from read_command_name,
    // which returns only valid positions.
    static constexpr auto kBuilders = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Builder, sizeof...(I)>{&make_command<I>...};
    }(std::make_index_sequence<std::variant_size_v<Command>>());
    return kBuilders[index](argument);
}

// The serde name of a command variant with fields, for "invalid length" texts.
std::string struct_variant(std::size_t index) {
    std::string name(kCommandNames[index]);
    // Raises the first letter only, so setVolume gives struct variant Command::SetVolume with 1
    // element. This relies on names that begin with a lower-case ASCII letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return "struct variant Command::" + name + " with 1 element";
}

// {"type": name, key: value, ...}: "type" may stand anywhere, other keys are ignored.
Result<Command, json::Error> command_from_object(const json::Value& object) {
    // The callers have checked that the value is an object, so as_object() is not null. The
    // members are all walked before the argument is looked up, so an unknown or repeated type is
    // reported ahead of a missing argument.
    std::optional<std::size_t> index;
    for (const json::Member& member : *object.as_object()) {
        if (member.key != "type") continue;
        if (index) return fail(json::Error{"duplicate field `type`", member.key_end});
        auto found = read_command_name(member.value);
        if (!found) return fail(std::move(found).error());
        index = *found;
    }
    if (!index) return fail(json::missing_field(object, "type"));
    const auto key = command_key(*index);
    if (!key) return build_command(*index, nullptr);
    auto argument = object.required(*key);
    if (!argument) return fail(std::move(argument).error());
    return build_command(*index, *argument);
}

// [name, argument]: the command's values in the order of its keys.
Result<Command, json::Error> command_from_array(const json::Value& array) {
    const json::Array& elements = *array.as_array();
    if (elements.empty()) return fail(json::missing_field(array, "type"));
    auto index = read_command_name(elements[0]);
    if (!index) return fail(std::move(index).error());
    if (!command_key(*index)) return build_command(*index, nullptr);  // like ignored keys
    // Counts what follows the name: ["setVolume"] has 0 values and fails on the next line,
    // ["setVolume",0.5] has 1 and passes, ["setVolume",0.5,1] has 2 and fails further down.
    const std::size_t values = elements.size() - 1;
    if (values == 0) return fail(json::invalid_length(array, 0, struct_variant(*index)));
    auto command = build_command(*index, &elements[1]);
    // Surplus values are looked at only once the argument has been read well, so for a bad
    // argument in a too long array the argument is the error reported.
    if (command && values > 1) return fail(json::invalid_length(array, values, "1 element in sequence"));
    return command;
}

// Accepts two shapes, while write_command produces the object form only.
Result<Command, json::Error> command_from_value(const json::Value& value) {
    if (value.as_object()) return command_from_object(value);
    if (value.as_array()) return command_from_array(value);
    return fail(json::invalid_type(value, "internally tagged enum Command"));
}

Result<PairRequest, json::Error> pair_request_from_value(const json::Value& value) {
    static constexpr std::string_view kExpectedLength = "struct PairRequest with 2 elements";
    if (const json::Array* elements = value.as_array()) {
        PairRequest request;
        for (std::size_t k = 0; k < 2; ++k) {
            // When the array runs short, k equals the number of elements it has: ["x"] fails at k
            // = 1 and is reported with length 1. An element of the wrong type is reported before a
            // missing one after it.
            if (k >= elements->size()) return fail(json::invalid_length(value, k, kExpectedLength));
            auto text = json::read_string((*elements)[k]);
            if (!text) return fail(std::move(text).error());
            (k == 0 ? request.code : request.device_name) = std::move(*text);
        }
        // The error points at the start of the third element, the first one that does not belong.
        if (elements->size() > 2) return fail(json::Error{"trailing characters", (*elements)[2].begin()});
        return request;
    }
    if (!value.as_object()) return fail(json::invalid_type(value, "struct PairRequest"));
    // Keys in document order, as a record reader meets them.
    std::optional<std::string> code;
    // An optional tells a key not yet seen from one seen with an empty string, which both the
    // duplicate check and the missing check need.
    std::optional<std::string> device_name;
    for (const json::Member& member : *value.as_object()) {
        // Selects where the value goes; null marks an unknown key, whose value is skipped whatever
        // its type.
        std::optional<std::string>* field = member.key == "code"         ? &code
                                            : member.key == "deviceName" ? &device_name
                                                                         : nullptr;
        if (!field) continue;
        // Comes before the value is read, so a second code is refused as a duplicate even if its
        // value is of the wrong type.
        if (*field) return fail(json::Error{"duplicate field `" + member.key + "`", member.key_end});
        auto text = json::read_string(member.value);
        if (!text) return fail(std::move(text).error());
        *field = std::move(*text);
    }
    // Tested in this order, so an empty object is reported as lacking code.
    if (!code) return fail(json::missing_field(value, "code"));
    if (!device_name) return fail(json::missing_field(value, "deviceName"));
    return PairRequest{std::move(*code), std::move(*device_name)};
}

Result<Request, json::Error> request_from_value(const json::Value& value) {
    // Unlike a bare command, a request has no array form.
    if (!value.as_object()) return fail(json::invalid_type(value, "struct Request"));
    Request request;
    auto id = value.member("id");
    if (!id) return fail(std::move(id).error());
    // The outer test is for an absent member, the inner one for null; both leave request.id empty.
    // The id is read ahead of the command, so if both are bad the id is reported.
    if (*id && !(*id)->is_null()) {
        auto number = json::read_u64(**id);
        if (!number) return fail(std::move(number).error());
        request.id = *number;
    }
    // The id stands beside type in one object, and the command reader passes over it as a key it
    // does not know. {"id":7,"type":"setMuted","value":true} gives id 7 and a SetMuted of true.
    auto command = command_from_object(value);
    if (!command) return fail(std::move(command).error());
    request.command = std::move(*command);
    return request;
}

// ---------------------------------------------------------------------------
// Reading what the agent sends
//
// Members are read in a fixed order and the first problem is the error.
// kestrimon-ctl shows these texts, so they keep its wording: a document that
// is not an object is "expected a map", an unknown type is named alone.

template <class T>
Result<T, std::string> in_words(Result<T, json::Error> result) {
    // Changes only the error type, from json::Error to its text. The parameter is taken by value,
    // so a good value can be moved out of it.
    if (!result) return fail(result.error().text());
    return std::move(*result);
}

// Absent or null is nothing; anything else must read with `read`.
template <class T>
Result<std::optional<T>, std::string> nullable(const json::Value* value,
                                               Result<T, json::Error> (*read)(const json::Value&)) {
    // The pointer from find() can be passed in directly, null for an absent member. A caller that
    // insists on the member calls required first, and then only a JSON null counts as nothing.
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto got = read(*value);
    if (!got) return fail(got.error().text());
    return std::optional<T>(std::move(*got));
}

Result<const json::Value*, std::string> required(const json::Value& object, std::string_view key) {
    return in_words(object.required(key));
}

Result<Output, std::string> output_from_value(const json::Value& value) {
    if (!value.as_object()) return fail(json::invalid_type(value, "a map").text());
    Output output;
    // The order of the pairs is the order of the checks: the three strings, then the two flags. An
    // output lacking both name and canMute is reported for name.
    for (auto [key, into] : {std::pair{"uid", &output.uid}, std::pair{"name", &output.name},
                             std::pair{"transport", &output.transport}}) {
        auto text = in_words(json::read_member(value, key, json::read_string));
        if (!text) return fail(std::move(text).error());
        *into = std::move(*text);
    }
    for (auto [key, into] : {std::pair{"canSetVolume", &output.can_set_volume}, std::pair{"canMute", &output.can_mute}}) {
        auto flag = in_words(json::read_member(value, key, json::read_bool));
        if (!flag) return fail(std::move(flag).error());
        *into = *flag;
    }
    return output;
}

// "replyTo" may be absent or null; the first one counts.
Result<std::optional<std::uint64_t>, std::string> reply_to_of(const json::Value& object) {
    return nullable(object.find("replyTo"), json::read_u64);
}

// Capabilities this version knows, in their order; absent is none.
Result<std::vector<Capability>, std::string> capabilities_of(const json::Value& object) {
    std::vector<Capability> capabilities;
    const json::Value* list = object.find("capabilities");
    if (list == nullptr) return capabilities;
    // Only an absent list stands for none; a null list is not an array and fails here.
    if (!list->as_array()) return fail(json::invalid_type(*list, "a sequence").text());
    for (const json::Value& entry : *list->as_array()) {
        auto name = in_words(json::read_string(entry));
        if (!name) return fail(std::move(name).error());
        for (const Capability known : {Capability::Volume, Capability::Outputs}) {
            // A name that matches neither is dropped, while an entry that is not a string has
            // already failed above. ["x","outputs"] gives Outputs alone; order and repeats follow
            // the document.
            if (capability_name(known) == *name) capabilities.push_back(known);
        }
    }
    return capabilities;
}

Result<Message, std::string> hello_from(const json::Value& object) {
    auto server_id = in_words(json::read_member(object, "serverId", json::read_string));
    if (!server_id) return fail(std::move(server_id).error());
    auto name = in_words(json::read_member(object, "name", json::read_string));
    if (!name) return fail(std::move(name).error());
    // Capabilities may be missing from a hello, but the server id and name read before them may
    // not.
    auto capabilities = capabilities_of(object);
    if (!capabilities) return fail(std::move(capabilities).error());
    return Message(message::Hello{std::move(*server_id), std::move(*name), std::move(*capabilities)});
}

Result<Message, std::string> state_from(const json::Value& object) {
    message::State state;
    auto volume = required(object, "volume");
    if (!volume) return fail(std::move(volume).error());
    // required has made absence an error, and nullable now lets null through. So a volume of null
    // is read as no volume, while a state without the member fails.
    auto number = nullable(*volume, json::read_f32);
    if (!number) return fail(std::move(number).error());
    state.volume = *number;
    auto muted = required(object, "muted");
    if (!muted) return fail(std::move(muted).error());
    auto flag = nullable(*muted, json::read_bool);
    if (!flag) return fail(std::move(flag).error());
    state.muted = *flag;
    auto output_value = required(object, "output");
    if (!output_value) return fail(std::move(output_value).error());
    // The first star opens the Result and the second follows the pointer in it, which is there
    // once required has succeeded.
    auto output = output_from_value(**output_value);
    if (!output) return fail(std::move(output).error());
    state.output = std::move(*output);
    auto reply_to = reply_to_of(object);
    if (!reply_to) return fail(std::move(reply_to).error());
    state.reply_to = *reply_to;
    return Message(std::move(state));
}

Result<Message, std::string> outputs_from(const json::Value& object) {
    message::Outputs outputs;
    auto list = required(object, "outputs");
    if (!list) return fail(std::move(list).error());
    if (!(*list)->as_array()) return fail(json::invalid_type(**list, "a sequence").text());
    // One bad entry fails the whole message, so the caller does not get a shortened list. An empty
    // array is accepted.
    for (const json::Value& entry : *(*list)->as_array()) {
        auto output = output_from_value(entry);
        if (!output) return fail(std::move(output).error());
        outputs.outputs.push_back(std::move(*output));
    }
    auto reply_to = reply_to_of(object);
    if (!reply_to) return fail(std::move(reply_to).error());
    outputs.reply_to = *reply_to;
    return Message(std::move(outputs));
}

Result<Message, std::string> error_from(const json::Value& object) {
    message::Error error;
    auto code = in_words(json::read_member(object, "code", json::read_string));
    if (!code) return fail(std::move(code).error());
    bool known = false;
    // Runs error_code_name backwards by trying the codes by number, from 0 to Audio. Audio
    // therefore has to stay the last enumerator: a code added after it could be written but would
    // be unknown here.
    for (int i = 0; i <= static_cast<int>(ErrorCode::Audio); ++i) {
        if (error_code_name(static_cast<ErrorCode>(i)) == *code) {
            error.code = static_cast<ErrorCode>(i);
            known = true;
        }
    }
    // An unknown code fails the message, unlike an unknown capability, which is dropped.
    if (!known) return fail("unknown error code `" + *code + "`");
    auto text = in_words(json::read_member(object, "message", json::read_string));
    if (!text) return fail(std::move(text).error());
    error.message = std::move(*text);
    auto reply_to = reply_to_of(object);
    if (!reply_to) return fail(std::move(reply_to).error());
    error.reply_to = *reply_to;
    return Message(std::move(error));
}

Result<Message, std::string> message_from_value(const json::Value& value) {
    if (!value.as_object()) return fail(json::invalid_type(value, "a map").text());
    // The type is read first and picks the reader, which gets the whole object. The names below
    // are literals of their own and must match those in the write_message functions.
    auto type = in_words(json::read_member(value, "type", json::read_string));
    if (!type) return fail(std::move(type).error());
    if (*type == "hello") return hello_from(value);
    if (*type == "state") return state_from(value);
    if (*type == "outputs") return outputs_from(value);
    if (*type == "error") return error_from(value);
    return fail("unknown message type `" + *type + "`");
}

Result<Info, json::Error> info_from_value(const json::Value& value) {
    if (!value.as_object()) return fail(json::invalid_type(value, "struct Info"));
    auto server_id = json::read_member(value, "serverId", json::read_string);
    if (!server_id) return fail(std::move(server_id).error());
    auto protocol = json::read_member(value, "protocol", json::read_u64);
    if (!protocol) return fail(std::move(protocol).error());
    // The number is read with 64 bits and narrowed at the end, so the range is checked first:
    // 4294967295 passes and 4294967296 fails. Without the check the cast would turn the latter
    // into 0.
    if (*protocol > std::numeric_limits<std::uint32_t>::max()) {
        // The member was read just above, so looking it up again finds it; the value itself is
        // needed for the error.
        return fail(json::invalid_value(**value.required("protocol"), "u32"));
    }
    auto name = json::read_member(value, "name", json::read_string);
    if (!name) return fail(std::move(name).error());
    return Info{std::move(*server_id), static_cast<std::uint32_t>(*protocol), std::move(*name)};
}

Result<PairResponse, json::Error> pair_response_from_value(const json::Value& value) {
    // An object is the only shape taken here, whereas a PairRequest may also be an array.
    if (!value.as_object()) return fail(json::invalid_type(value, "struct PairResponse"));
    auto token = json::read_member(value, "token", json::read_string);
    if (!token) return fail(std::move(token).error());
    auto server_id = json::read_member(value, "serverId", json::read_string);
    if (!server_id) return fail(std::move(server_id).error());
    return PairResponse{std::move(*token), std::move(*server_id)};
}

// Parses the text and reads it with `reader`, turning errors into their text.
template <class T, class Reader>
Result<T, std::string> read(std::string_view text, Reader reader) {
    // Holds the tree for the rest of the function, because the reader works on references into it.
    auto value = json::parse(text);
    if (!value) return fail(value.error().text());
    auto record = reader(*value);
    if (!record) {
        // The message reader fails with finished text, the others with a json::Error. The branch
        // must be chosen at compile time, since std::string has no text() and a plain if would not
        // compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(record.error())>, json::Error>) {
            return fail(record.error().text());
        } else {
            return fail(std::move(record).error());
        }
    }
    return std::move(*record);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
    // The names go out in error messages and are matched again in error_from. Without a default
    // label, a compiler that warns about unhandled enumerators can point here when a code is
    // added.
    switch (code) {
        case ErrorCode::BadRequest: return "badRequest";
        case ErrorCode::Unauthorized: return "unauthorized";
        case ErrorCode::BadCode: return "badCode";
        case ErrorCode::UnknownOutput: return "unknownOutput";
        case ErrorCode::Unsupported: return "unsupported";
        case ErrorCode::Audio: return "audio";
    }
    // Reached only by a value outside the enumerators above, which is treated like Audio;
    // http_status does the same with 500.
    return "audio";
}

std::uint16_t http_status(ErrorCode code) {
    // Each code has a status of its own, so the status alone tells the codes apart.
    switch (code) {
        case ErrorCode::BadRequest: return 400;
        case ErrorCode::Unauthorized: return 401;
        case ErrorCode::BadCode: return 403;
        case ErrorCode::UnknownOutput: return 404;
        case ErrorCode::Unsupported: return 409;
        case ErrorCode::Audio: return 500;
    }
    return 500;
}

std::string_view capability_name(Capability capability) {
    // Serves the hello writer and capabilities_of. The latter has its own list of known
    // capabilities, which must grow together with this switch.
    switch (capability) {
        case Capability::Volume: return "volume";
        case Capability::Outputs: return "outputs";
    }
    return "volume";
}

void set_reply_to(Message& message, std::optional<std::uint64_t> reply_to) {
    std::visit(
        [&](auto& m) {
            // The test is made at compile time, so the assignment is not compiled for Hello and
            // needs no such member there. For the other messages an empty reply_to clears one set
            // before.
            if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, message::Hello>) m.reply_to = reply_to;
        },
        message);
}

std::string to_json(const Message& message) {
    std::string out;
    out.reserve(kInitialCapacity);
    // The type held by the variant selects the write_message overload, so a new message type
    // without one does not compile.
    std::visit([&](const auto& m) { write_message(m, out); }, message);
    return out;
}

std::string to_json(const Info& info) {
    std::string out;
    out.reserve(kInitialCapacity);
    ObjectWriter object(out);
    object.string("serverId", info.server_id);
    object.number("protocol", info.protocol);
    object.string("name", info.name);
    object.end();
    return out;
}

std::string to_json(const PairResponse& response) {
    std::string out;
    out.reserve(kInitialCapacity);
    ObjectWriter object(out);
    object.string("token", response.token);
    object.string("serverId", response.server_id);
    object.end();
    return out;
}

std::string to_json(const Command& command) {
    std::string out;
    out.reserve(kInitialCapacity);
    ObjectWriter object(out);
    // write_command adds members to an object the caller has opened and will close, which lets a
    // Request share it.
    write_command(command, object);
    object.end();
    return out;
}

std::string to_json(const Request& request) {
    std::string out;
    out.reserve(kInitialCapacity);
    ObjectWriter object(out);
    // The id goes in front of the type. Without an id the text is the same as for the bare
    // command.
    if (request.id) object.number("id", *request.id);
    write_command(request.command, object);
    object.end();
    return out;
}

std::string to_json(const PairRequest& request) {
    std::string out;
    out.reserve(kInitialCapacity);
    ObjectWriter object(out);
    // These keys are the ones pair_request_from_value looks for, so they have to change together.
    object.string("code", request.code);
    object.string("deviceName", request.device_name);
    object.end();
    return out;
}

Result<Command, std::string> parse_command(std::string_view bytes) {
    // Only the record type is spelled out, as it cannot be deduced from the arguments; the
    // reader's type can.
    return read<Command>(bytes, command_from_value);
}

Result<Request, std::string> parse_request(std::string_view text) {
    return read<Request>(text, request_from_value);
}

Result<PairRequest, std::string> parse_pair_request(std::string_view bytes) {
    return read<PairRequest>(bytes, pair_request_from_value);
}

Result<Message, std::string> parse_message(std::string_view text) {
    return read<Message>(text, message_from_value);
}

Result<Info, std::string> parse_info(std::string_view bytes) { return read<Info>(bytes, info_from_value); }

Result<PairResponse, std::string> parse_pair_response(std::string_view bytes) {
    return read<PairResponse>(bytes, pair_response_from_value);
}

float volume_percent(float volume) {
    // The result is a whole number of percent but is not clamped: a volume of 1.5 gives 150.
    const float scaled = volume * 100.0f;
    float whole = std::floor(scaled);
    const float fraction = scaled - whole;
    // Rounds to the nearest whole number, and an exact half to the even one. 0.125 gives 12.5, and
    // 12 is even, so it stays 12; 0.375 gives 37.5, and 37 is odd, so it becomes 38.
    if (fraction > 0.5f || (fraction == 0.5f && std::fmod(whole, 2.0f) != 0.0f)) whole += 1.0f;
    // Adding zero turns a negative zero into a plain one, so a volume of -0.0 is not shown with a
    // minus sign.
    return whole + 0.0f;
}

// Needs only a JSON object, not a valid request, so it can find the id in text that parse_request
// refuses: {"id":7,"type":"nope"} gives 7.
std::optional<std::uint64_t> salvage_request_id(std::string_view text) {
    const auto value = json::parse(text);
    if (!value || !value->as_object()) return std::nullopt;
    // A JSON object read as a map keeps the last of repeated keys.
    const std::uint64_t* id = nullptr;
    for (const json::Member& member : *value->as_object()) {
        // Assigned anew for each id, so a later one that is not an unsigned number also wipes out
        // an earlier good one.
        if (member.key == "id") id = member.value.as_unsigned();
    }
    if (!id) return std::nullopt;
    // The pointer leads into the tree, which ends with this function, so the number is copied out.
    return *id;
}

}  // namespace kestrimon::protocol
