/*
 * Pins the wire format byte for byte: what the writers produce, what the readers accept, and the
 * readers' error texts down to line and column. The tests walk local tables of inputs and expected
 * results, and the phone-side ones also feed a writer's output into the matching reader, so that a
 * change to one direction alone shows up. The sample outputs and their JSON are shared at the top
 * and must agree with each other. No mutable state is shared, so the tests can run alone or in any
 * order.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimon::protocol {
namespace {

// The fields are set by position: uid, name, transport, can_set_volume, can_mute. The two flags
// are both bool, so swapping them in the struct would still compile here and show up only in the
// JSON comparisons.
Output speakers() { return Output{"builtin-speakers", "MacBook Pro Speakers", "builtin", true, true}; }
// The quotes in the name must come out escaped and the É as plain UTF-8, so this one name covers
// both string rules. can_set_volume is false, which makes it the fitting output for states without
// a volume.
Output hdmi() { return Output{"hdmi-1", "LG \"UltraFine\" Écran", "hdmi", false, true}; }

// Must stay the exact serialization of speakers(). Its length also counts: at 113 bytes it places
// the bad replyTo at column 178 in the malformed message table below, so changing the name or uid
// moves that column.
constexpr std::string_view kSpeakersJson =
    R"({"uid":"builtin-speakers","name":"MacBook Pro Speakers","transport":"builtin","canSetVolume":true,"canMute":true})";
// Inside a raw string the backslash before a quote is a real character, so this expects the two
// bytes \" in the output, while É is expected unescaped.
constexpr std::string_view kHdmiJson =
    R"({"uid":"hdmi-1","name":"LG \"UltraFine\" Écran","transport":"hdmi","canSetVolume":false,"canMute":true})";

// Absent values follow two rules here: volume and muted are written as null, whereas replyTo is
// left out altogether. A replyTo of 0 counts as present and is written, and the largest 64-bit id
// must keep its 20 digits, which a detour through double would lose.
TEST(ProtocolWriter, WritesEachMessageCompactlyWithKeysInOrder) {
    const struct {
        Message message;
        // An owning string, because several rows are joined at run time from the shared output
        // JSON.
        std::string json;
    } cases[] = {
        {message::Hello{"0123456789abcdef", "Jo’s MacBook", {Capability::Volume, Capability::Outputs}},
         R"({"type":"hello","protocol":1,"serverId":"0123456789abcdef","name":"Jo’s MacBook",)"
         R"("capabilities":["volume","outputs"]})"},
        // Pushed, output without volume control: volume null, no replyTo.
        {message::State{std::nullopt, false, hdmi(), std::nullopt},
         R"({"type":"state","volume":null,"muted":false,"output":)" + std::string(kHdmiJson) + "}"},
        {message::State{0.25f, std::nullopt, speakers(), 7},
         R"({"type":"state","volume":0.25,"muted":null,"output":)" + std::string(kSpeakersJson) + R"(,"replyTo":7})"},
        {message::Outputs{{speakers(), hdmi()}, std::nullopt},
         R"({"type":"outputs","outputs":[)" + std::string(kSpeakersJson) + "," + std::string(kHdmiJson) + "]}"},
        {message::Outputs{{}, 0}, R"({"type":"outputs","outputs":[],"replyTo":0})"},
        {message::Error{ErrorCode::UnknownOutput, "no output with uid \"x\"\n", std::numeric_limits<std::uint64_t>::max()},
         R"({"type":"error","code":"unknownOutput","message":"no output with uid \"x\"\n","replyTo":18446744073709551615})"},
        {message::Error{ErrorCode::BadRequest, "expected value at line 1 column 1", std::nullopt},
         R"({"type":"error","code":"badRequest","message":"expected value at line 1 column 1"})"},
    };
    // Compares text and not parsed documents, so a changed key order or an added space fails even
    // though the JSON would mean the same.
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.message), c.json);
    }
}

// Numbers are written in the shortest form that identifies the float, so 0.1f gives 0.1 and not
// the longer digits of its double value. Whole numbers keep a fraction (1.0), small ones use an
// exponent (1e-7), and NaN and infinity, which JSON cannot express, become null.
TEST(ProtocolWriter, WritesVolumesAsFloatingPointNumbers) {
    const struct {
        float volume;
        std::string_view text;
    } cases[] = {
        {0.25f, "0.25"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {0.1f, "0.1"}, {1e-7f, "1e-7"}, {0.7f, "0.7"},
        {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        // Keeps only the text before the muted key, so that the rest of the state does not matter.
        // For 0.25 that is the first 29 characters, ending in "volume":0.25. If the key were not
        // found, substr would return the whole text and the comparison would fail.
        const std::string json = to_json(Message(message::State{c.volume, true, speakers(), std::nullopt}));
        EXPECT_EQ(json.substr(0, json.find(",\"muted\"")), R"({"type":"state","volume":)" + std::string(c.text));
    }
}

// The protocol number stands between serverId and name. The names here go through the same
// escaping as in messages: ü stays as it is and quotes get a backslash.
TEST(ProtocolWriter, WritesInfoAndPairResponse) {
    EXPECT_EQ(to_json(Info{"0123456789abcdef", kProtocolVersion, "Küche \"Mac\""}),
              R"({"serverId":"0123456789abcdef","protocol":1,"name":"Küche \"Mac\""})");
    EXPECT_EQ(to_json(PairResponse{std::string(64, 'a'), "0123456789abcdef"}),
              R"({"token":")" + std::string(64, 'a') + R"(","serverId":"0123456789abcdef"})");
}

TEST(ProtocolWriter, SetsReplyToExceptOnHello) {
    Message state = message::State{0.5f, false, speakers(), std::nullopt};
    set_reply_to(state, 9);
    EXPECT_EQ(std::get<message::State>(state).reply_to, 9u);
    // Passing nothing clears an id set earlier, so the call overwrites and does not merely fill in
    // an empty field.
    set_reply_to(state, std::nullopt);
    EXPECT_EQ(std::get<message::State>(state).reply_to, std::nullopt);

    Message outputs = message::Outputs{};
    // Zero is a valid id and must not be mistaken for having none.
    set_reply_to(outputs, 0);
    EXPECT_EQ(std::get<message::Outputs>(outputs).reply_to, 0u);

    Message error = message::Error{};
    set_reply_to(error, 3);
    EXPECT_EQ(std::get<message::Error>(error).reply_to, 3u);

    // Hello has no reply_to field, so the check is that the whole message still equals the
    // original and that the variant still holds a Hello; std::get would throw if it held something
    // else.
    const message::Hello hello{"id", "name", {Capability::Volume}};
    Message m = hello;
    set_reply_to(m, 4);
    EXPECT_EQ(std::get<message::Hello>(m), hello);
}

TEST(ProtocolCodes, NamesAndStatuses) {
    const struct {
        ErrorCode code;
        std::string_view name;
        std::uint16_t status;
    } cases[] = {
        {ErrorCode::BadRequest, "badRequest", 400},   {ErrorCode::Unauthorized, "unauthorized", 401},
        {ErrorCode::BadCode, "badCode", 403},         {ErrorCode::UnknownOutput, "unknownOutput", 404},
        {ErrorCode::Unsupported, "unsupported", 409}, {ErrorCode::Audio, "audio", 500},
    };
    // The rows must stand in enum order, because the index k is compared with the numeric value of
    // the code. UnknownOutput, for example, is the fourth row and must have the value 3.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(static_cast<std::size_t>(cases[k].code), k);
        EXPECT_EQ(error_code_name(cases[k].code), cases[k].name);
        EXPECT_EQ(http_status(cases[k].code), cases[k].status);
    }
    EXPECT_EQ(capability_name(Capability::Volume), "volume");
    EXPECT_EQ(capability_name(Capability::Outputs), "outputs");
}

// Folds success and failure into one string, so that a command wrongly let through shows up in the
// refusal table as "accepted" against the expected error, without a separate check before reading
// error().
std::string command_error(std::string_view text) {
    const auto command = parse_command(text);
    return command ? "accepted" : command.error();
}

// In array form the first element is the type and the second the command's single value, so
// ["setVolume",0.25] equals the object with "value":0.25. The reader checks types but not ranges:
// 2 and -0.5 are accepted as volumes. Commands without a value ignore further elements, as objects
// ignore unknown keys.
TEST(ProtocolReader, ReadsCommandsInObjectAndArrayForm) {
    const struct {
        std::string_view text;
        Command command;
    } cases[] = {
        {R"({"type":"setVolume","value":0.25})", command::SetVolume{0.25f}},
        {R"({"value":2,"type":"setVolume"})", command::SetVolume{2.0f}},  // clamped later by the agent
        {R"({"type":"setVolume","value":-0.5})", command::SetVolume{-0.5f}},
        {R"({"type":"setVolume","value":25E-2})", command::SetVolume{0.25f}},
        {R"({"type":"stepVolume","delta":-0.1})", command::StepVolume{-0.1f}},
        {R"({"type":"stepVolume","delta":1e-1})", command::StepVolume{0.1f}},
        {R"({"type":"setMuted","value":true})", command::SetMuted{true}},
        {R"({"type":"toggleMute","extra":true})", command::ToggleMute{}},
        {R"({"type":"selectOutput","uid":"hdmi-\u00e9 \"2\""})", command::SelectOutput{"hdmi-é \"2\""}},
        {R"({"type":"getState"})", command::GetState{}},
        {R"({"id":5,"type":"getOutputs"})", command::GetOutputs{}},  // an id means nothing here
        {R"({"type":"getState","x":1,"x":2})", command::GetState{}},  // unknown keys, even repeated
        {" \r\n\t{\"type\":\"getState\"} \n", command::GetState{}},
        {R"(["setVolume",0.25])", command::SetVolume{0.25f}},
        {R"(["stepVolume",-1])", command::StepVolume{-1.0f}},
        {R"(["setMuted",false])", command::SetMuted{false}},
        {R"(["selectOutput","speakers"])", command::SelectOutput{"speakers"}},
        {R"(["getState"])", command::GetState{}},
        {R"(["toggleMute",1,2])", command::ToggleMute{}},  // like ignored keys
    };
    for (const auto& c : cases) {
        const auto command = parse_command(c.text);
        // Ends the test at the first refusal, because the next line dereferences the result and
        // that needs a command to be there.
        ASSERT_TRUE(command) << c.text << ": " << command.error();
        EXPECT_EQ(*command, c.command) << c.text;
    }
}

// Refused commands with the exact text. Position rules: syntax errors where
// the reader stopped (serde_json's convention); a repeated key at the end of
// its second occurrence; a wrong "type" or a wrong value at the end of that
// value; a missing key or element just after the closing brace or bracket.
TEST(ProtocolReader, RefusesBadCommandsWithTheReadersText) {
    // The list of known names follows the order of the Command variant and is part of the error
    // text, so a new command changes it here and in the spelled-out copy in the request test.
    // Names are case-sensitive: SetVolume is refused.
    const std::string expected_names =
        ", expected one of `setVolume`, `stepVolume`, `setMuted`, `toggleMute`, `selectOutput`, `getState`, "
        "`getOutputs`";
    const struct {
        // Strings report faults at two different places: a raw tab is named at its own column, but
        // a bad UTF-8 byte only where the string closes, one column after the byte. Nesting is
        // limited as well: of 200 opening brackets, the 128th is refused.
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"type":"setMuted","value":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
        {R"({"type":"volume"})", "unknown variant `volume`" + expected_names + " at line 1 column 16"},
        {R"({"type":"SetVolume","value":0.5})", "unknown variant `SetVolume`" + expected_names + " at line 1 column 19"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"value":0.5})", "missing field `type` at line 1 column 13"},
        {R"({"type":"setVolume"})", "missing field `value` at line 1 column 20"},
        {R"({"type":"stepVolume","value":1})", "missing field `delta` at line 1 column 31"},
        {R"({"type":"selectOutput"})", "missing field `uid` at line 1 column 23"},
        {R"({"type":"selectOutput","uid":5})", "invalid type: integer `5`, expected a string at line 1 column 30"},
        {R"({"type":"setVolume","value":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 31"},
        {R"({"type":"setVolume","value":null})", "invalid type: null, expected f32 at line 1 column 32"},
        {R"({"type":"getState","type":"getState"})", "duplicate field `type` at line 1 column 25"},
        {R"({"type":"setVolume","value":1,"value":2})", "duplicate field `value` at line 1 column 37"},
        {"{\n  \"type\": \"setMuted\",\n  \"value\": 1\n}",
         "invalid type: integer `1`, expected a boolean at line 3 column 12"},
        {"{\n  \"type\": \"setVolume\"\n}", "missing field `value` at line 3 column 1"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Command at line 1 column 1"},
        {R"("getState")",
         "invalid type: string \"getState\", expected internally tagged enum Command at line 1 column 10"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"(["nope"])", "unknown variant `nope`" + expected_names + " at line 1 column 7"},
        {R"(["setVolume"])", "invalid length 0, expected struct variant Command::SetVolume with 1 element at line 1 column 13"},
        {R"(["setVolume",0.5,1])", "invalid length 2, expected 1 element in sequence at line 1 column 19"},
        {R"(["setMuted",1])", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {R"({"type":"getState"} x)", "trailing characters at line 1 column 21"},
        {R"({"type":"getState"}{})", "trailing characters at line 1 column 20"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"not json", "expected ident at line 1 column 2"},  // "n" starts null
        {"hello", "expected value at line 1 column 1"},
        {R"({"type":"getState")", "EOF while parsing an object at line 1 column 18"},
        {R"({"type":"setVolume","value":-})", "invalid number at line 1 column 30"},
        {R"({"type":"setVolume","value":1e999})", "number out of range at line 1 column 33"},
        {R"({"type":"selectOutput","uid":")" "\xff" R"("})", "invalid unicode code point at line 1 column 32"},
        {R"({"type":"selectOutput","uid":"a)" "\t" R"(b"})",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 32"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_error(c.text), c.error) << c.text;
    }
}

// An id may stand anywhere in the object, and null means the same as leaving it out. The full
// unsigned 64-bit range is accepted, zero included.
TEST(ProtocolReader, ReadsTheRequestIdFirst) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> id;
        Command command;
    } cases[] = {
        {R"({"id":7,"type":"setVolume","value":0.25})", 7, command::SetVolume{0.25f}},
        {R"({"type":"getState"})", std::nullopt, command::GetState{}},
        {R"({"id":0,"type":"getState"})", 0, command::GetState{}},
        {R"({"id":null,"type":"getState"})", std::nullopt, command::GetState{}},
        {R"({"type":"getState","id":18446744073709551615})", std::numeric_limits<std::uint64_t>::max(),
         command::GetState{}},
    };
    for (const auto& c : cases) {
        const auto request = parse_request(c.text);
        ASSERT_TRUE(request) << c.text << ": " << request.error();
        // The extra parentheses are needed because the preprocessor does not treat braces as
        // grouping and would split the macro's arguments at the comma inside Request{...}.
        EXPECT_EQ(*request, (Request{c.id, c.command})) << c.text;
    }

    // Only plain non-negative integers count as ids. -0, 1e2 and one more than the 64-bit maximum
    // are read as floating point and refused by that type, even where the value is whole. The
    // array form, which parse_command accepts, is refused here because a frame must be an object.
    const struct {
        std::string_view text;
        std::string_view error;
    } refused[] = {
        {R"({"id":-1,"type":"getState"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {R"({"id":-0,"type":"getState"})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
        {R"({"id":1.5,"type":"getState"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        {R"({"id":1e2,"type":"getState"})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
        {R"({"id":"7","type":"getState"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
        {R"({"id":true,"type":"getState"})", "invalid type: boolean `true`, expected u64 at line 1 column 10"},
        {R"({"id":18446744073709551616,"type":"getState"})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 26"},
        {R"({"id":1,"id":2,"type":"getState"})", "duplicate field `id` at line 1 column 12"},
        // The id is read before the command, wherever it stands.
        {R"({"type":"nope","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {R"({"id":7,"type":"volume"})",
         "unknown variant `volume`, expected one of `setVolume`, `stepVolume`, `setMuted`, `toggleMute`, "
         "`selectOutput`, `getState`, `getOutputs` at line 1 column 23"},
        {R"(["getState"])", "invalid type: sequence, expected struct Request at line 1 column 12"},
        {"{\"id\":7", "EOF while parsing an object at line 1 column 7"},
    };
    for (const auto& c : refused) {
        const auto request = parse_request(c.text);
        // error() is read next, so an accepted request has to stop the test here.
        ASSERT_FALSE(request) << c.text;
        EXPECT_EQ(request.error(), c.error) << c.text;
    }
}

// Salvaging looks only at the id and ignores the command, so a wrong or absent type does no harm.
// The text must still be one complete JSON object: a lost closing brace or trailing characters
// give nothing. With a repeated id the last one wins, 4 in the row below, whereas parse_request
// refuses the repetition.
TEST(ProtocolReader, SalvagesOnlyUsableIds) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {R"({"id":7,"type":"volume"})", 7},
        {R"({"id":0})", 0},
        {R"({"id":18446744073709551615,"type":5})", std::numeric_limits<std::uint64_t>::max()},
        {R"({"id":3,"id":4})", 4},  // a map keeps the last of repeated keys
        {R"({"id":-1,"type":"getState"})", std::nullopt},
        {R"({"id":1.5})", std::nullopt},
        {R"({"id":1e0})", std::nullopt},
        {R"({"id":"7"})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"type":"volume"})", std::nullopt},
        {R"([7])", std::nullopt},
        {R"({"id":7)", std::nullopt},
        {R"({"id":7} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(salvage_request_id(c.text), c.id) << c.text;
    }
}

// Both forms are read: objects with keys in any order and extras ignored, or an array holding code
// and then device name.
TEST(ProtocolReader, ReadsPairRequests) {
    const struct {
        std::string_view text;
        PairRequest request;
    } accepted[] = {
        {R"({"code":"abc123","deviceName":"Jo's iPhone"})", {"abc123", "Jo's iPhone"}},
        {R"({"deviceName":"Zoë","extra":[1],"code":"c"})", {"c", "Zoë"}},
        {R"(["abc123","Phone"])", {"abc123", "Phone"}},
    };
    for (const auto& c : accepted) {
        const auto request = parse_pair_request(c.text);
        ASSERT_TRUE(request) << c.text << ": " << request.error();
        EXPECT_EQ(*request, c.request);
    }

    // With several fields absent, the first in struct order is named, so {} reports code. Arrays
    // differ from commands: [] is a length error and not an absent type, and a third element is
    // reported as trailing characters where it begins, at column 10, not at the closing bracket.
    const struct {
        std::string_view text;
        std::string_view error;
    } refused[] = {
        {"{}", "missing field `code` at line 1 column 2"},
        {R"({"code":"abc"})", "missing field `deviceName` at line 1 column 14"},
        {R"({"deviceName":"x"})", "missing field `code` at line 1 column 18"},
        {R"({"code":5,"deviceName":"x"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"code":"a","deviceName":null})", "invalid type: null, expected a string at line 1 column 29"},
        {R"({"code":"a","code":"b","deviceName":"x"})", "duplicate field `code` at line 1 column 18"},
        {"[]", "invalid length 0, expected struct PairRequest with 2 elements at line 1 column 2"},
        {R"(["abc"])", "invalid length 1, expected struct PairRequest with 2 elements at line 1 column 7"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"("x")", "invalid type: string \"x\", expected struct PairRequest at line 1 column 3"},
        {"null", "invalid type: null, expected struct PairRequest at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : refused) {
        const auto request = parse_pair_request(c.text);
        ASSERT_FALSE(request) << c.text;
        EXPECT_EQ(request.error(), c.error) << c.text;
    }
}

// ---- The phone's side: what kestrimon-ctl writes and reads ----

TEST(ProtocolPhoneSide, WritesCommandsAsTheAgentReadsThem) {
    // These texts are what the agent has to understand. 0.4f and -0.05f have no exact binary form,
    // so they also check that the float's short text is used and not its longer double value.
    const struct {
        Command command;
        std::string_view json;
    } cases[] = {
        {command::SetVolume{0.4f}, R"({"type":"setVolume","value":0.4})"},
        {command::StepVolume{-0.05f}, R"({"type":"stepVolume","delta":-0.05})"},
        {command::SetMuted{true}, R"({"type":"setMuted","value":true})"},
        {command::ToggleMute{}, R"({"type":"toggleMute"})"},
        {command::SelectOutput{"u\"1\n"}, R"({"type":"selectOutput","uid":"u\"1\n"})"},
        {command::GetState{}, R"({"type":"getState"})"},
        {command::GetOutputs{}, R"({"type":"getOutputs"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.command), c.json);
        // Reads the written text back with the agent's own reader. The comparison is exact, floats
        // included, so the number text must lead back to the very same float.
        const auto read = parse_command(to_json(c.command));
        ASSERT_TRUE(read) << c.json << ": " << read.error();
        EXPECT_EQ(*read, c.command) << c.json;
        // The same command goes through the frame reader without an id and with one, since the two
        // differ in whether an "id" key is written at all.
        for (const std::optional<std::uint64_t> id : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(9)}) {
            const Request request{id, c.command};
            const auto again = parse_request(to_json(request));
            ASSERT_TRUE(again) << to_json(request) << ": " << again.error();
            EXPECT_EQ(*again, request);
        }
    }
    // Pins the place of the id, which the round trips above cannot see because the reader takes
    // keys in any order.
    EXPECT_EQ(to_json(Request{3, command::SetMuted{false}}), R"({"id":3,"type":"setMuted","value":false})");
}

// The phone writes the object form, although the agent also reads the two-element array.
TEST(ProtocolPhoneSide, WritesPairRequestsAsTheAgentReadsThem) {
    const PairRequest request{std::string(32, 'a'), "Jo’s \"Pixel\""};
    EXPECT_EQ(to_json(request), R"({"code":")" + std::string(32, 'a') + R"(","deviceName":"Jo’s \"Pixel\""})");
    const auto read = parse_pair_request(to_json(request));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, request);
}

TEST(ProtocolPhoneSide, ReadsBackWhatTheAgentWrites) {
    // Chosen for the edges of the round trip: an empty name, no capabilities, no volume, an empty
    // output list, and reply ids of 0 and the 64-bit maximum. A NaN volume could not be listed, as
    // it is written as null and would come back as no volume.
    const std::vector<Message> messages = {
        message::Hello{"0123456789abcdef", "Jo’s MacBook", {Capability::Volume, Capability::Outputs}},
        message::Hello{"0123456789abcdef", "", {}},
        message::State{0.25f, false, speakers(), std::nullopt},
        message::State{0.4f, false, speakers(), std::nullopt},
        message::State{std::nullopt, std::nullopt, hdmi(), 0},
        message::State{1e-7f, true, speakers(), std::numeric_limits<std::uint64_t>::max()},
        message::Outputs{{speakers(), hdmi()}, 4},
        message::Outputs{{}, std::nullopt},
        message::Error{ErrorCode::Unsupported, "output has no volume control", 3},
        message::Error{ErrorCode::Audio, "", std::nullopt},
    };
    for (const Message& message : messages) {
        const std::string text = to_json(message);
        const auto read = parse_message(text);
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(*read, message) << text;
    }
    // Covers the codes by number, which relies on them running without gaps from 0 and on Audio
    // being the last. A code added after Audio needs a new upper bound here.
    for (int code = 0; code <= static_cast<int>(ErrorCode::Audio); ++code) {
        const Message error = message::Error{static_cast<ErrorCode>(code), "m", std::nullopt};
        EXPECT_EQ(parse_message(to_json(error)).value(), error);
    }

    // Uses kProtocolVersion and not a literal, so this check goes on holding when the version
    // changes; the writer test above spells out the 1.
    const Info info{"0123456789abcdef", kProtocolVersion, "Jo’s MacBook"};
    EXPECT_EQ(parse_info(to_json(info)).value(), info);
    const PairResponse response{std::string(64, 'f'), "0123456789abcdef"};
    EXPECT_EQ(parse_pair_response(to_json(response)).value(), response);
}

TEST(ProtocolPhoneSide, ReadsMessagesLeniently) {
    // Unknown keys anywhere, keys in any order, a newer agent's capability.
    const auto hello = parse_message(
        R"({"name":"Studio","capabilities":["volume","lasers","outputs"],"serverId":"s","type":"hello","protocol":2,"x":1})");
    ASSERT_TRUE(hello) << hello.error();
    // The unknown capability "lasers" is dropped and the other two keep their order. The protocol
    // number 2 does not cause a refusal, and it leaves no trace because Hello has no field for it.
    EXPECT_EQ(*hello, Message(message::Hello{"s", "Studio", {Capability::Volume, Capability::Outputs}}));
    const auto bare = parse_message(R"({"type":"hello","serverId":"s","name":"n"})");
    ASSERT_TRUE(bare) << bare.error();
    // An absent capabilities key yields an empty list, the same as an empty array would.
    EXPECT_EQ(*bare, Message(message::Hello{"s", "n", {}}));
    // Integers are volumes too; a null replyTo is none, and the first of two counts.
    const auto state = parse_message(R"({"type":"state","volume":1,"muted":null,"replyTo":null,"output":)" +
                                     std::string(kSpeakersJson) + "}");
    ASSERT_TRUE(state) << state.error();
    // The integer 1 becomes 1.0f, and null for muted and for replyTo both become empty optionals.
    EXPECT_EQ(*state, Message(message::State{1.0f, std::nullopt, speakers(), std::nullopt}));
    const auto twice = parse_message(R"({"type":"outputs","outputs":[],"replyTo":1,"replyTo":2})");
    ASSERT_TRUE(twice) << twice.error();
    // Repeated keys are not treated alike: the first replyTo is kept here, a repeated type is
    // refused in the next test, and salvage_request_id takes the last id.
    EXPECT_EQ(*twice, Message(message::Outputs{{}, 1}));
}

// When a message has several faults, the one reported depends on the order in which fields are
// checked: a bare state names volume, though muted and output are absent too.
TEST(ProtocolPhoneSide, RefusesMalformedMessagesWithTheFirstProblem) {
    // A std::string copy, because the rows join it to literals with +, which a string_view does
    // not offer.
    const std::string speakers_json(kSpeakersJson);
    // Columns count through the nested output. For the bad replyTo, 52 bytes come before the
    // output, 113 belong to it and 13 reach the end of -1, giving 178. A field absent from the
    // output is reported at the output's own closing brace, column 107, not at the end of the
    // message one byte later.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"nope", "expected ident at line 1 column 2"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"({"type":"party"})", "unknown message type `party`"},
        {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
        {R"({"type":"hello","name":"n"})", "missing field `serverId` at line 1 column 27"},
        {R"({"type":"hello","serverId":"s","name":"n","capabilities":"volume"})",
         "invalid type: string \"volume\", expected a sequence at line 1 column 65"},
        {R"({"type":"hello","serverId":"s","name":"n","capabilities":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 59"},
        {R"({"type":"state"})", "missing field `volume` at line 1 column 16"},
        {R"({"type":"state","volume":"loud","muted":false,"output":)" + speakers_json + "}",
         "invalid type: string \"loud\", expected f32 at line 1 column 31"},
        {R"({"type":"state","volume":0.5,"muted":0,"output":)" + speakers_json + "}",
         "invalid type: integer `0`, expected a boolean at line 1 column 38"},
        {R"({"type":"state","volume":0.5,"muted":false})", "missing field `output` at line 1 column 43"},
        {R"({"type":"state","volume":0.5,"muted":false,"output":[]})",
         "invalid type: sequence, expected a map at line 1 column 54"},
        {R"({"type":"state","volume":0.5,"muted":false,"output":{"uid":"u","name":"n","transport":"usb","canMute":true}})",
         "missing field `canSetVolume` at line 1 column 107"},
        {R"({"type":"state","volume":0.5,"muted":false,"output":)" + speakers_json + R"(,"replyTo":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 178"},
        {R"({"type":"outputs","outputs":{}})", "invalid type: map, expected a sequence at line 1 column 30"},
        {R"({"type":"outputs","outputs":[7]})", "invalid type: integer `7`, expected a map at line 1 column 30"},
        {R"({"type":"error","code":"oops","message":"m"})", "unknown error code `oops`"},
        {R"({"type":"error","message":"m"})", "missing field `code` at line 1 column 30"},
        {R"({"type":"error","code":"audio"})", "missing field `message` at line 1 column 31"},
    };
    for (const auto& c : cases) {
        const auto read = parse_message(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(ProtocolPhoneSide, RefusesMalformedInfoAndPairResponses) {
    // Unlike a hello, the server info must carry its protocol number, and it has to fit 32 bits:
    // 4294967296 is one more than the largest value and is refused. Arrays are not accepted here,
    // although pair requests may use them.
    const struct {
        std::string text;
        std::string error;
    } infos[] = {
        {"[]", "invalid type: sequence, expected struct Info at line 1 column 2"},
        {R"({"protocol":1,"name":"n"})", "missing field `serverId` at line 1 column 25"},
        {R"({"serverId":"s","name":"n"})", "missing field `protocol` at line 1 column 27"},
        {R"({"serverId":"s","protocol":4294967296,"name":"n"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
        {R"({"serverId":"s","protocol":1})", "missing field `name` at line 1 column 29"},
        {R"({"serverId":5,"protocol":1,"name":"n"})", "invalid type: integer `5`, expected a string at line 1 column 13"},
    };
    for (const auto& c : infos) {
        const auto read = parse_info(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // Both fields are required and null does not pass for a string. Text after the closing brace
    // is an error as well, reported where it begins: the x at column 30, not the space before it.
    const struct {
        std::string text;
        std::string error;
    } responses[] = {
        {"\"token\"", "invalid type: string \"token\", expected struct PairResponse at line 1 column 7"},
        {R"({"serverId":"s"})", "missing field `token` at line 1 column 16"},
        {R"({"token":"t"})", "missing field `serverId` at line 1 column 13"},
        {R"({"token":null,"serverId":"s"})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"token":"t","serverId":"s"} x)", "trailing characters at line 1 column 30"},
    };
    for (const auto& c : responses) {
        const auto read = parse_pair_response(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(ProtocolVolume, RoundsPercentagesHalfToEven) {
    const struct {
        float volume;
        float percent;
    } cases[] = {
        {0.0f, 0.0f},   {1.0f, 100.0f}, {0.4f, 40.0f},  {0.404f, 40.0f}, {0.994f, 99.0f}, {0.995f, 100.0f},
        {0.125f, 12.0f}, {0.375f, 38.0f}, {0.625f, 62.0f}, {0.875f, 88.0f}, {0.45f, 45.0f},
        {-0.004f, 0.0f}, {-0.0f, 0.0f},   {1.5f, 150.0f},
    };
    for (const auto& c : cases) {
        const float percent = volume_percent(c.volume);
        EXPECT_EQ(percent, c.percent) << c.volume;
        // Needed besides the comparison above, because -0.0 equals 0.0 there. -0.004 gives -0.4,
        // which rounds to negative zero unless the sign is removed, and that would be shown as -0.
        EXPECT_FALSE(std::signbit(percent)) << c.volume;
    }
    // Infinity passes through the scaling and rounding unchanged.
    EXPECT_EQ(volume_percent(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace kestrimon::protocol
