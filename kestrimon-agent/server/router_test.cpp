// The route table, the bearer-token gate and the WebSocket reply rule,
// through Router::handle and answer() with a real agent on mock audio.
#include "server/router.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "protocol/protocol.hpp"
#include "server/session.hpp"
#include "server/test_support.hpp"

namespace kestrimon::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as a whole string, so the wording and the field order of the refusal are part of what
// the tests pin down, not just the status.
const std::string kUnauthorized = R"({"type":"error","code":"unauthorized","message":"missing or unknown token"})";

// Compares names exactly, so callers pass them in the lower case the responses use. The first
// match wins and is returned as a copy; an absent field gives nullopt, which differs from a field
// that is present but empty.
std::optional<std::string> header(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return std::string(value);
    }
    return std::nullopt;
}

// The arguments go into HttpRequest by position, so they must keep the order it expects. Tests
// that need HTTP/2, a peer address or an already admitted device set those on the returned value.
HttpRequest request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    return HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body), false, std::nullopt};
}

// The capital B and the single space are what the token gate demands; AuthorizationHeaderRefusals
// shows that other spellings are refused.
Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

// Audio that fails every operation, as a vanished device would.
class FailingAudio final : public audio::AudioBackend {
public:
    audio::AudioResult<audio::AudioSnapshot> snapshot() override { return fail(failure()); }
    audio::AudioResult<std::vector<audio::Output>> outputs() override { return fail(failure()); }
    audio::AudioResult<void> set_volume(float) override { return fail(failure()); }
    audio::AudioResult<void> set_muted(bool) override { return fail(failure()); }
    audio::AudioResult<void> select_output(std::string_view) override { return fail(failure()); }
    // Drops the callback, so this backend never reports a change.
    void watch(audio::ChangedCallback) override {}

private:
    // The text comes back to the client: StateAnswersTheErrorsStatus expects it as the message of
    // an error with the code "audio".
    static audio::AudioError failure() { return audio::AudioError::other("device vanished"); }
};

// Mock audio that counts the reads of its state.
class CountingAudio final : public audio::AudioBackend {
public:
    // Counts before forwarding, so a read is counted whatever the mock returns.
    audio::AudioResult<audio::AudioSnapshot> snapshot() override {
        ++snapshots;
        return mock.snapshot();
    }
    audio::AudioResult<std::vector<audio::Output>> outputs() override { return mock.outputs(); }
    audio::AudioResult<void> set_volume(float volume) override { return mock.set_volume(volume); }
    audio::AudioResult<void> set_muted(bool muted) override { return mock.set_muted(muted); }
    audio::AudioResult<void> select_output(std::string_view uid) override { return mock.select_output(uid); }
    void watch(audio::ChangedCallback callback) override { mock.watch(std::move(callback)); }
    // The base class has a default for this, which FailingAudio relies on. It is forwarded here so
    // that the agent sees the mock's own value and not that default.
    std::optional<std::uint64_t> generation() override { return mock.generation(); }

    // Public so that a test can change the audio behind the wrapper's back. The agent's callback
    // was passed on to the mock by watch, so the mock holds it.
    audio::MockAudio mock;
    // Atomic, so a read made on a thread other than the test's is still counted without a data
    // race.
    std::atomic<int> snapshots{0};
};

// GoogleTest builds a new fixture for each test, so pairings, revocations and audio changes do not
// carry over. The members depend on their order: the reference, the router and the device are all
// made from test_agent, which must come first and is destroyed last.
class RouterTest : public ::testing::Test {
protected:
    testing::TestAgent test_agent;
    agent::Agent& agent = *test_agent.agent;
    const std::shared_ptr<const Router> routes = router(test_agent.agent);
    // Paired after the router was built, so the router has to find tokens in the agent as it
    // stands at the request, not in a list taken at construction.
    const testing::Device phone = testing::pair_device(agent);

    // Gives a finished response for audio routes too, where Router::route may only name the work
    // still to be done.
    RouteResult handle(const HttpRequest& r) const { return testing::handle(*routes, r); }
};

TEST_F(RouterTest, InfoIsPublicAndExact) {
    const std::string expected = R"({"serverId":")" + agent.registry().server_id() + R"(","protocol":1,"name":"Studio"})";
    // No token, a valid one and an unknown one must give the same answer: a public route does not
    // turn a bad token into a 401.
    for (const Headers& headers : {Headers{}, bearer(phone.token), bearer("nonsense")}) {
        const RouteResult result = handle(request("GET", "/api/v1/info", headers));
        EXPECT_EQ(result.response.status, 200u);
        EXPECT_EQ(result.response.body, expected);
        EXPECT_EQ(header(result.response, "content-type"), "application/json");
    }
    // A query is not part of the path; an absolute-form target names it too.
    EXPECT_EQ(handle(request("GET", "/api/v1/info?verbose=1")).response.body, expected);
    EXPECT_EQ(handle(request("GET", "http://studio.local:47801/api/v1/info")).response.body, expected);
    // With nothing after the authority there is no path that names a route, so the answer is 404
    // and not a complaint about the form of the target.
    EXPECT_EQ(handle(request("GET", "http://studio.local:47801")).response.status, 404u);
}

TEST_F(RouterTest, UnknownPathsAnswerPlainNotFoundWithoutToken) {
    // Near misses of real routes: a trailing slash, a missing last segment, upper case. Paths
    // match exactly, with no normalising.
    for (const char* target : {"/api/v1/nothing", "/api/v1/state/", "/api/v1", "/", "/API/V1/INFO", "/api/v1/info/"}) {
        // The path is looked up before the method and the token, so an unknown one gives 404 for
        // each of these methods, never 405 or 401.
        for (const char* method : {"GET", "POST", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            const RouteResult result = handle(request(method, target));
            EXPECT_EQ(result.response.status, 404u);
            EXPECT_EQ(result.response.body, "not found");
            EXPECT_EQ(header(result.response, "content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(RouterTest, AuthorizationHeaderRefusals) {
    const std::string& token = phone.token;
    // Where a case uses the real token, only its form or its place is wrong, so a refusal cannot
    // be put down to the token itself. The unknown token has the shape of a real one, 64 hex
    // digits. The case with two authorization fields fixes that the first one decides and a valid
    // second one does not rescue the request.
    const std::vector<std::pair<const char*, Headers>> cases = {
        {"no header", {}},
        {"lower-case scheme", {{"authorization", "bearer " + token}}},
        {"no space", {{"authorization", "Bearer" + token}}},
        {"shorter than the scheme", {{"authorization", "Bear"}}},
        {"two spaces", {{"authorization", "Bearer  " + token}}},
        {"trailing space", {{"authorization", "Bearer " + token + " "}}},
        {"byte above 0x7E", {{"authorization", "Bearer " + token + "\xC3\xA9"}}},
        {"byte below 0x20", {{"authorization", "Bearer " + token + "\x01"}}},
        {"empty token", {{"authorization", "Bearer "}}},
        {"unknown token", {{"authorization", "Bearer " + std::string(64, 'a')}}},
        {"first header invalid, second valid", {{"authorization", "Basic abc"}, {"authorization", "Bearer " + token}}},
        {"token in another header", {{"x-authorization", "Bearer " + token}}},
    };
    for (const auto& [name, headers] : cases) {
        SCOPED_TRACE(name);
        // GET on /api/v1/command would be a 405 with a valid token, and the WebSocket route lacks
        // its handshake fields here. Both still answer 401, because the token is checked before
        // either.
        for (const char* target : {"/api/v1/state", "/api/v1/outputs", "/api/v1/command", "/api/v1/ws"}) {
            const RouteResult result = handle(request("GET", target, headers, R"({"type":"getState"})"));
            EXPECT_EQ(result.response.status, 401u) << target;
            EXPECT_EQ(result.response.body, kUnauthorized);
            // The whole list is compared, so an additional response field would fail the test as
            // well.
            EXPECT_EQ(result.response.headers, (ResponseFields{{"content-type", "application/json"}}));
            // A device in websocket_device is what marks a request as accepted for the upgrade, so
            // a refusal must leave it unset.
            EXPECT_FALSE(result.websocket_device);
        }
    }
    // Token in the query string: not consulted.
    EXPECT_EQ(handle(request("GET", "/api/v1/state?token=" + token)).response.status, 401u);
}

TEST_F(RouterTest, HeaderNameIsCaseInsensitiveAndTabsAreAllowedInTheValue) {
    EXPECT_EQ(handle(request("GET", "/api/v1/state", {{"Authorization", "Bearer " + phone.token}})).response.status,
              200u);
    // A tab is printable here, but it becomes part of the token.
    EXPECT_EQ(handle(request("GET", "/api/v1/state", {{"authorization", "Bearer " + phone.token + "\t"}}))
                  .response.status,
              401u);
}

TEST_F(RouterTest, RevokedDeviceIsRefusedFromItsNextRequest) {
    // Shows that the token was good, so the refusal below can only come from the revocation.
    EXPECT_EQ(handle(request("GET", "/api/v1/state", bearer(phone.token))).response.status, 200u);
    ASSERT_TRUE(agent.registry().revoke(phone.id));
    EXPECT_EQ(handle(request("GET", "/api/v1/state", bearer(phone.token))).response.body, kUnauthorized);
}

// A connection's known token spares the hash of a token it has already
// presented; anything else it sends is checked in full, and a revocation
// ends the token at once.
TEST_F(RouterTest, AConnectionsKnownTokenIsTakenOnlyAsItWasPresented) {
    // Stands for the memory of one connection: it starts empty and is handed to each auth call,
    // which reads and updates it.
    KnownToken known;
    // Calls auth directly, since the fixture's handle has no way to pass a KnownToken in.
    const auto check = [&](const std::string& value) {
        return auth(agent, request("GET", "/api/v1/state", {{"authorization", value}}), &known);
    };
    ASSERT_TRUE(check("Bearer " + phone.token));
    EXPECT_EQ(known.device, phone.id);

    // Swaps one character for another hex digit while keeping the length: a token ending in 7 now
    // ends in a, one ending in a now ends in b. Changing the last and then the first character
    // catches a comparison that stops early or skips the start.
    std::string last_changed = phone.token;
    last_changed.back() = last_changed.back() == 'a' ? 'b' : 'a';
    std::string first_changed = phone.token;
    first_changed.front() = first_changed.front() == 'a' ? 'b' : 'a';
    for (const std::string& value : {"Bearer " + last_changed, "Bearer " + first_changed, "bearer " + phone.token,
                                     "Bearer " + phone.token + "\t", "Bearer " + phone.token + "\x01",
                                     "Bearer " + phone.token.substr(1), phone.token, "Bearer  " + phone.token}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(check(value));
        // A refused value must not displace what the connection remembers; otherwise one bad
        // request would cost the next good one its shortcut.
        EXPECT_EQ(known.device, phone.id);
    }
    EXPECT_TRUE(check("Bearer " + phone.token));

    ASSERT_TRUE(agent.registry().revoke(phone.id));
    EXPECT_FALSE(check("Bearer " + phone.token));
    // Unlike the mismatches above, a revocation empties the memory, so the token cannot pass again
    // on the strength of its earlier success.
    EXPECT_TRUE(known.device.empty());
}

TEST_F(RouterTest, AConnectionsKnownTokenOutlivesOtherDevicesChangesButNotItsRevocation) {
    KnownToken known;
    const auto check = [&] { return auth(agent, request("GET", "/api/v1/state", bearer(phone.token)), &known); };
    ASSERT_TRUE(check());
    // Pairing changes the set of devices after the token was remembered. The phone is not
    // concerned by it and must still pass, as it must after the tablet is revoked.
    const testing::Device tablet = testing::pair_device(agent);
    EXPECT_TRUE(check());
    ASSERT_TRUE(agent.registry().revoke(tablet.id));
    EXPECT_TRUE(check());
    // No device changed since the previous check, so this covers the unchanged case next to the
    // two checks that follow a change.
    EXPECT_TRUE(check());

    // Revoked while another device pairs: the devices changed twice since
    // the token last passed, and it is looked up again.
    ASSERT_TRUE(agent.registry().revoke(phone.id));
    const testing::Device laptop = testing::pair_device(agent);
    EXPECT_FALSE(check());
    EXPECT_TRUE(known.device.empty());
    // The emptied memory can take up another device: the laptop's token passes through the same
    // KnownToken.
    EXPECT_TRUE(auth(agent, request("GET", "/api/v1/state", bearer(laptop.token)), &known));
}

TEST_F(RouterTest, AStateRequestSeesEveryChangeMadeBeforeIt) {
    // Commands, and changes the audio layer sees from elsewhere (here made
    // on the backend itself, as another program would).
    const auto state = [&] { return handle(request("GET", "/api/v1/state", bearer(phone.token))).response.body.str(); };
    // Asks the agent directly, bypassing the route, to have something to hold the route's answer
    // against.
    const auto current = [&] { return protocol::to_json(agent.audio().state_message()); };
    EXPECT_EQ(state(), current());
    // The order matters, because each step must leave a state that differs from the one before.
    // The mute toggle switches muting on so that set_muted(false) has something to undo, the
    // volume goes to 0.25 and then 0.75, and the output moves to DisplayPort-1 before it moves
    // back to the built-in speaker. Reordered, a step could change nothing and fail the EXPECT_NE
    // below.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"setVolume", [&] { agent.audio().apply(protocol::command::SetVolume{0.25f}); }},
        {"toggleMute", [&] { agent.audio().apply(protocol::command::ToggleMute{}); }},
        {"volume from elsewhere", [&] { ASSERT_TRUE(test_agent.audio->set_volume(0.75f)); }},
        {"mute from elsewhere", [&] { ASSERT_TRUE(test_agent.audio->set_muted(false)); }},
        {"output from elsewhere", [&] { ASSERT_TRUE(test_agent.audio->select_output("DisplayPort-1")); }},
        {"selectOutput", [&] { agent.audio().apply(protocol::command::SelectOutput{"BuiltInSpeakerDevice"}); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const std::string before = state();
        // An ASSERT_TRUE that fails inside one of these lambdas leaves only the lambda; the loop
        // carries on with the checks below.
        change();
        const std::string after = state();
        EXPECT_NE(after, before);
        EXPECT_EQ(after, current());
        EXPECT_EQ(state(), after);
    }
}

TEST(RouterState, AnUnchangedStateIsAnsweredWithoutReadingTheAudioAgain) {
    // The test keeps its own shared pointer, to reach the counter and the mock after the agent has
    // been given the backend.
    auto audio = std::make_shared<CountingAudio>();
    testing::TestAgent test_agent(true, audio);
    const auto routes = router(test_agent.agent);
    const testing::Device phone = testing::pair_device(*test_agent.agent);
    const auto state = [&] {
        return testing::handle(*routes, request("GET", "/api/v1/state", bearer(phone.token))).response.body.str();
    };
    const std::string first = state();
    // Taken after the first answer, so reads made while starting or pairing do not matter; only
    // growth from here on counts.
    const int reads = audio->snapshots;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state(), first);
    EXPECT_EQ(audio->snapshots, reads);

    // A change is read once, then kept again.
    ASSERT_TRUE(audio->mock.set_volume(0.125f));
    const std::string changed = state();
    EXPECT_THAT(changed, HasSubstr(R"("volume":0.125)"));
    const int after_change = audio->snapshots;
    // Only asks for growth and leaves open how many reads a change costs. The equality at the end
    // then shows that the new answer is reused.
    EXPECT_GT(after_change, reads);
    EXPECT_EQ(state(), changed);
    EXPECT_EQ(audio->snapshots, after_change);
}

TEST_F(RouterTest, StateAndOutputsAnswerTheAgentsMessages) {
    const RouteResult state = handle(request("GET", "/api/v1/state", bearer(phone.token)));
    EXPECT_EQ(state.response.status, 200u);
    EXPECT_EQ(state.response.body, protocol::to_json(agent.audio().state_message()));
    // The comparison above would still hold if the message itself changed its shape; this prefix
    // pins the type and the first field.
    EXPECT_THAT(state.response.body.str(), StartsWith(R"({"type":"state","volume":)"));
    EXPECT_EQ(header(state.response, "content-type"), "application/json");

    const RouteResult outputs = handle(request("GET", "/api/v1/outputs", bearer(phone.token)));
    EXPECT_EQ(outputs.response.status, 200u);
    EXPECT_EQ(outputs.response.body, protocol::to_json(agent.audio().outputs_message()));
}

TEST_F(RouterTest, HeadAnswersLikeGet) {
    for (const char* target : {"/api/v1/info", "/api/v1/state", "/api/v1/outputs"}) {
        const RouteResult get = handle(request("GET", target, bearer(phone.token)));
        // The token is sent to the public info route as well, where it makes no difference.
        const RouteResult head = handle(request("HEAD", target, bearer(phone.token)));
        EXPECT_EQ(head.response.status, get.response.status) << target;
        EXPECT_EQ(head.response.headers, get.response.headers) << target;
        // The transport drops the body but sends its length.
        EXPECT_EQ(head.response.body.size(), get.response.body.size()) << target;
    }
}

TEST_F(RouterTest, WrongMethodOnKnownPath) {
    struct Case {
        const char* method;
        const char* target;
        // The exact value of the allow field. Routes that take GET list HEAD beside it.
        const char* allow;
    };
    for (const Case& c : {Case{"POST", "/api/v1/info", "GET, HEAD"}, Case{"GET", "/api/v1/pair", "POST"},
                          Case{"HEAD", "/api/v1/pair", "POST"}, Case{"POST", "/api/v1/state", "GET, HEAD"},
                          Case{"DELETE", "/api/v1/outputs", "GET, HEAD"}, Case{"GET", "/api/v1/command", "POST"},
                          Case{"PUT", "/api/v1/ws", "GET, HEAD"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const RouteResult result = handle(request(c.method, c.target, bearer(phone.token)));
        EXPECT_EQ(result.response.status, 405u);
        // Comparing the full list also shows that the empty body comes without a content-type.
        EXPECT_EQ(result.response.headers, (ResponseFields{{"allow", c.allow}}));
        EXPECT_EQ(result.response.body, "");
    }
    // On protected paths the token is checked first.
    EXPECT_EQ(handle(request("POST", "/api/v1/state")).response.status, 401u);
    EXPECT_EQ(handle(request("GET", "/api/v1/command")).response.status, 401u);
}

TEST_F(RouterTest, CommandIgnoresContentTypeAndAnswersWithoutReplyTo) {
    Headers headers = bearer(phone.token);
    // The body is parsed as JSON although the field declares plain text.
    headers.emplace_back("content-type", "text/plain");
    // The id is accepted but not echoed. Over HTTP the response already belongs to its request;
    // answer(), used for WebSocket text, is where an id turns into replyTo.
    const RouteResult result = handle(request("POST", "/api/v1/command", headers, R"({"id":4,"type":"getState"})"));
    EXPECT_EQ(result.response.status, 200u);
    EXPECT_EQ(result.response.body, protocol::to_json(agent.audio().state_message()));
    EXPECT_THAT(result.response.body.str(), ::testing::Not(HasSubstr("replyTo")));
}

TEST_F(RouterTest, CommandFailuresMapToStatuses) {
    struct Case {
        const char* body;
        unsigned status;
        // Null marks a command that succeeds, which skips the check of the error body.
        const char* code;
    };
    // The first row is a valid command followed by stray text, which must spoil the whole body and
    // not be ignored. The last row shows that a command without fields may also be written as an
    // array holding just its name.
    for (const Case& c : {
             Case{R"({"type":"getState"} x)", 400, "badRequest"},
             Case{R"({"type":"volume"})", 400, "badRequest"},
             Case{"", 400, "badRequest"},
             Case{R"({"type":"selectOutput","uid":"no-such-output"})", 404, "unknownOutput"},
             Case{R"({"type":"setVolume","value":0.25})", 200, nullptr},
             Case{R"(["getOutputs"])", 200, nullptr},
         }) {
        SCOPED_TRACE(c.body);
        const RouteResult result = handle(request("POST", "/api/v1/command", bearer(phone.token), c.body));
        EXPECT_EQ(result.response.status, c.status);
        EXPECT_EQ(header(result.response, "content-type"), "application/json");
        if (c.code != nullptr) {
            EXPECT_THAT(result.response.body.str(),
                        StartsWith(std::string(R"({"type":"error","code":")") + c.code + R"(","message":")"));
        }
    }
    // The loop stops at the start of the message; this one is checked in full because it repeats
    // the uid the client sent.
    EXPECT_EQ(handle(request("POST", "/api/v1/command", bearer(phone.token),
                             R"({"type":"selectOutput","uid":"no-such-output"})"))
                  .response.body,
              R"({"type":"error","code":"unknownOutput","message":"no output with uid no-such-output"})");
}

TEST_F(RouterTest, PairRoute) {
    // A body without the code names the missing field and is no pairing
    // attempt: ten of them (as many as discard an offer when they are wrong
    // codes) leave the offer usable.
    const agent::PairingCode offer = agent.pairing().begin();
    for (int i = 0; i < 10; ++i) {
        const RouteResult missing = handle(request("POST", "/api/v1/pair", {}, "{}"));
        EXPECT_EQ(missing.response.status, 400u);
        // Both fields are missing from the empty object, and the match ends before the name, so
        // which one is reported first is left open.
        EXPECT_THAT(missing.response.body.str(),
                    StartsWith(R"({"type":"error","code":"badRequest","message":"missing field `)"));
    }

    // Shared by a wrong code and a used-up offer, so the reply does not tell a client which of the
    // two it met.
    const std::string refused = R"({"type":"error","code":"badCode","message":"pairing code invalid or expired"})";
    const RouteResult wrong = handle(request("POST", "/api/v1/pair", {}, R"({"code":"00","deviceName":"Eve"})"));
    EXPECT_EQ(wrong.response.status, 403u);
    EXPECT_EQ(wrong.response.body, refused);

    const RouteResult paired = handle(
        request("POST", "/api/v1/pair", {}, R"({"code":")" + offer.code + R"(","deviceName":"Anna's iPhone"})"));
    // An ASSERT, because the token is cut out of this body below and an error body would yield
    // nonsense.
    ASSERT_EQ(paired.response.status, 200u);
    EXPECT_THAT(paired.response.body.str(), ::testing::MatchesRegex(R"(\{"token":"[0-9a-f]{64}","serverId":")" +
                                                                 agent.registry().server_id() + R"("\})"));
    // The opening {"token":" is ten characters long, so the token starts at offset 10 and runs for
    // its 64 hex digits.
    const std::string token = paired.response.body.str().substr(10, 64);
    EXPECT_EQ(handle(request("GET", "/api/v1/state", bearer(token))).response.status, 200u);

    // The offer is used up.
    const RouteResult again = handle(
        request("POST", "/api/v1/pair", {}, R"({"code":")" + offer.code + R"(","deviceName":"Again"})"));
    EXPECT_EQ(again.response.status, 403u);
    EXPECT_EQ(again.response.body, refused);
}

// Wrong codes count against the address the transport names, and only that
// one is refused.
TEST_F(RouterTest, PairRouteCountsWrongCodesPerPeer) {
    const agent::PairingCode offer = agent.pairing().begin();
    // Sets the peer as a transport would and returns only the status, so the calls below differ
    // just in address and code.
    const auto from = [&](std::string peer, const std::string& code) {
        HttpRequest pair = request("POST", "/api/v1/pair", {{"content-type", "text/plain"}},
                                   R"({"code":")" + code + R"(","deviceName":"Phone"})");
        pair.peer = std::move(peer);
        return handle(pair).response.status;
    };
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(from("192.0.2.7", "00"), 403u);
    // The captured output must equal this one line, so ten wrong codes log once and not ten times.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "pairing: too many wrong codes from 192.0.2.7; that address is refused until this offer ends, which "
              "stays open for others\n");
    // The right code from the refused address still fails. This has to run before the success
    // below, which uses up the offer; after that a 403 would prove nothing about the address.
    EXPECT_EQ(from("192.0.2.7", offer.code), 403u);
    EXPECT_EQ(from("192.0.2.8", offer.code), 200u);
}

TEST_F(RouterTest, WebSocketHandshakeChecks) {
    // Written to test the parsing as well: Upgrade is the second entry of a list, and WebSocket is
    // in mixed case.
    const Headers valid = {{"authorization", "Bearer " + phone.token},
                           {"connection", "keep-alive, Upgrade"},
                           {"upgrade", "WebSocket"},
                           {"sec-websocket-version", "13"},
                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    const RouteResult accepted = handle(request("GET", "/api/v1/ws", valid));
    // Acceptance shows in the device id, which tells the transport whose session to open.
    EXPECT_EQ(accepted.websocket_device, phone.id);

    // Copies the valid fields in order except the named one, which must be given in lower case to
    // match.
    const auto without = [&](std::string_view name) {
        Headers headers;
        for (const auto& field : valid) {
            if (field.first != name) headers.push_back(field);
        }
        return headers;
    };
    // The authorization field is left out of this list because its absence is a 401 with a JSON
    // body, not a handshake error in plain text.
    for (const char* name : {"connection", "upgrade", "sec-websocket-key", "sec-websocket-version"}) {
        const RouteResult refused = handle(request("GET", "/api/v1/ws", without(name)));
        EXPECT_FALSE(refused.websocket_device) << name;
        // Accepts any client error, leaving open which status goes with which missing field.
        EXPECT_GE(refused.response.status, 400u) << name;
        EXPECT_LT(refused.response.status, 500u) << name;
        EXPECT_EQ(header(refused.response, "content-type"), "text/plain; charset=utf-8") << name;
    }
    // The valid version is removed first, so the request carries a single version field with an
    // unsupported value.
    Headers old_version = without("sec-websocket-version");
    old_version.emplace_back("sec-websocket-version", "8");
    const RouteResult version = handle(request("GET", "/api/v1/ws", old_version));
    EXPECT_EQ(version.response.status, 426u);
    // The refusal names the version the server does speak, so a client can try again with it.
    EXPECT_EQ(header(version.response, "sec-websocket-version"), "13");

    HttpRequest over_http2 = request("GET", "/api/v1/ws", valid);
    // The Upgrade mechanism belongs to HTTP/1.1, so the same fields that were accepted above are
    // refused once the request came over HTTP/2.
    over_http2.http2 = true;
    EXPECT_FALSE(handle(over_http2).websocket_device);
    EXPECT_EQ(handle(over_http2).response.status, 400u);
}

TEST(RouterAudioFailure, StateAnswersTheErrorsStatus) {
    testing::TestAgent test_agent(true, std::make_shared<FailingAudio>());
    // Pairing does not depend on the audio, so a valid token can be had even though every
    // operation of this backend fails.
    const auto phone = testing::pair_device(*test_agent.agent);
    const auto routes = router(test_agent.agent);
    const std::string body = R"({"type":"error","code":"audio","message":"device vanished"})";
    for (const char* target : {"/api/v1/state", "/api/v1/outputs"}) {
        const RouteResult result = testing::handle(*routes, request("GET", target, bearer(phone.token)));
        EXPECT_EQ(result.response.status, 500u) << target;
        EXPECT_EQ(result.response.body, body) << target;
    }
}

// The look at a request head that decides whether its body is read at all.
TEST_F(RouterTest, AdmissionFromTheHeadAlone) {
    struct Case {
        const char* method;
        const char* target;
        bool token;
        unsigned refusal;  // 0: none
        // Compared only when the request is admitted; the zeros in the refused rows are fillers.
        std::size_t body_limit;
        bool authenticated;
    };
    // The pair route with a token stays unauthenticated and keeps the small limit: on a public
    // path the token is not looked at. An unknown path is admitted too, since its 404 is left to
    // routing. PUT on the state route gives 401 because the token comes before the method, and of
    // the absolute-form targets the unknown scheme is refused while https passes.
    for (const Case& c : {
             Case{"POST", "/api/v1/command", true, 0, kMaxBody, true},
             Case{"POST", "/api/v1/command", false, 401, 0, false},
             Case{"GET", "/api/v1/state", false, 401, 0, false},
             Case{"PUT", "/api/v1/state", false, 401, 0, false},
             Case{"GET", "/api/v1/ws", true, 0, kMaxBody, true},
             Case{"POST", "/api/v1/pair", false, 0, kMaxPublicBody, false},
             Case{"POST", "/api/v1/pair", true, 0, kMaxPublicBody, false},
             Case{"GET", "/api/v1/info", false, 0, kMaxPublicBody, false},
             Case{"POST", "/nothing", false, 0, kMaxPublicBody, false},
             Case{"GET", "x://y/api/v1/state", true, 400, 0, false},
             Case{"GET", "https://y/api/v1/state", true, 0, kMaxBody, true},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.token ? " with token" : ""));
        const Admission admission =
            routes->admit(request(c.method, c.target, c.token ? bearer(phone.token) : Headers{}, "ignored"));
        // Folds "no refusal" into 0, to match the table.
        EXPECT_EQ(admission.refusal ? admission.refusal->status : 0u, c.refusal);
        if (!admission.refusal) {
            EXPECT_EQ(admission.body_limit, c.body_limit);
        }
        EXPECT_EQ(admission.authenticated(), c.authenticated);
        if (c.authenticated) {
            EXPECT_EQ(admission.device, phone.id);
        }
    }
}

// A transport carries the device admitted on the head into routing, and the
// token is not looked at again; a request without one is checked in full.
TEST_F(RouterTest, RoutingTakesTheAdmittedDeviceAndChecksTheRest) {
    HttpRequest admitted = request("GET", "/api/v1/state", bearer(phone.token));
    admitted.admitted_device = routes->admit(admitted).device;
    // Without an admitted device the request would be checked in full after its headers are
    // cleared, and the 200 below would fail for the wrong reason.
    ASSERT_EQ(admitted.admitted_device, phone.id);
    admitted.headers.clear();  // what routing sees of the token no longer matters
    const RouteStep step = routes->route(admitted);
    // The state may be answered at once or named as work; both are allowed here. In the second
    // case the test helper finishes the same request, admitted device included.
    const RouteResult result = step.answer ? *step.answer : testing::handle(*routes, admitted);
    EXPECT_EQ(result.response.status, 200u);
    EXPECT_THAT(result.response.body.str(), StartsWith(R"({"type":"state")"));

    for (const Headers& headers : {Headers{}, bearer("not-a-token")}) {
        const RouteStep refused = routes->route(request("GET", "/api/v1/state", headers));
        ASSERT_TRUE(refused.answer);
        EXPECT_EQ(refused.answer->response.status, 401u);
    }
    // An audio route that cannot be answered at once names its work.
    HttpRequest outputs = request("GET", "/api/v1/outputs", bearer(phone.token));
    const RouteStep pending = routes->route(outputs);
    // Without an answer the caller has to look at work, which is why this is an ASSERT.
    ASSERT_FALSE(pending.answer);
    EXPECT_EQ(pending.work, AudioWork::Outputs);
}

TEST_F(RouterTest, AnswerMatchesRepliesToRequests) {
    struct Case {
        const char* text;
        const char* starts_with;
        std::optional<std::uint64_t> reply_to;
    };
    // A null id counts as none. The largest id is 2^64 - 1 and must come back digit for digit; a
    // detour through a double would round it up to 2^64. A command that fails keeps its id, as 7
    // and 5 show, but -1 does not fit the unsigned type, so that error goes out without replyTo.
    for (const Case& c : {
             Case{R"({"id":3,"type":"getOutputs"})", R"({"type":"outputs")", 3},
             Case{R"({"type":"getState"})", R"({"type":"state")", std::nullopt},
             Case{R"({"id":null,"type":"getState"})", R"({"type":"state")", std::nullopt},
             Case{R"({"id":18446744073709551615,"type":"getState"})", R"({"type":"state")", 18446744073709551615u},
             Case{R"({"id":7,"type":"volume"})", R"({"type":"error","code":"badRequest","message":"unknown variant `volume`)", 7},
             Case{R"({"id":-1,"type":"getState"})", R"({"type":"error","code":"badRequest")", std::nullopt},
             Case{"hello", R"({"type":"error","code":"badRequest")", std::nullopt},
             Case{R"({"id":5,"type":"selectOutput","uid":"nope"})", R"({"type":"error","code":"unknownOutput")", 5},
         }) {
        SCOPED_TRACE(c.text);
        // Failures come back as messages too, so text that is not JSON at all, like hello, still
        // gets a reply.
        const protocol::Message reply = answer(agent, c.text);
        const std::string json = protocol::to_json(reply);
        EXPECT_THAT(json, StartsWith(c.starts_with));
        if (c.reply_to) {
            // replyTo is the last field of the reply: for id 3 the text ends in ,"replyTo":3 and
            // the closing brace.
            EXPECT_THAT(json, ::testing::EndsWith(R"(,"replyTo":)" + std::to_string(*c.reply_to) + "}"));
        } else {
            EXPECT_THAT(json, ::testing::Not(HasSubstr("replyTo")));
        }
    }
}

}  // namespace
}  // namespace kestrimon::server
