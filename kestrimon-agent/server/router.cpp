#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "agent/agent.hpp"
#include "protocol/protocol.hpp"
#include "store/identity.hpp"

namespace kestrimon::server {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kBearer = "Bearer ";

// `content_type` is one of the constants above.
HttpResponse response_with(unsigned status, std::string_view content_type, Body body) {
    HttpResponse response;
    response.status = status;
    response.headers.push_back({"content-type", content_type});
    response.body = std::move(body);
    return response;
}

HttpResponse json_response(unsigned status, Body body) { return response_with(status, kJson, std::move(body)); }

// 200 with the message, or the error message (without replyTo) under its
// code's status.
HttpResponse reply(protocol::Message message) {
    if (auto* failure = std::get_if<protocol::message::Error>(&message)) {
        return error(failure->code, failure->message);
    }
    protocol::set_reply_to(message, std::nullopt);
    return json_response(200, protocol::to_json(message));
}

// True when any `name` header lists `token` among its comma-separated items.
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name) && boost::beast::http::token_list(value).exists(token)) return true;
    }
    return false;
}

bool printable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Compares two secrets in a time that does not depend on where they differ:
// every byte is looked at, eight at a time.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::uint64_t difference = 0;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        difference |= x ^ y;
    }
    for (; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Whether an Authorization value is exactly "Bearer " and the known token:
// such a value was found printable when the token was first accepted, so it
// need not be scanned again.
bool presents_known_token(std::string_view value, const KnownToken& known) {
    return value.size() == kBearer.size() + known.token.size() && value.starts_with(kBearer) &&
           same_secret(value.substr(kBearer.size()), known.token);
}

// The token of an Authorization value (the request's first), when it is one.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> value) {
    if (!value || !printable_header_value(*value) || !value->starts_with(kBearer)) return std::nullopt;
    return value->substr(kBearer.size());
}

// The path of a request target: without the query, which is not used, and
// without the scheme and authority of an absolute-form target. Nothing for an
// absolute-form target of a scheme other than http or https.
std::optional<std::string_view> request_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (const std::size_t scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
        const std::string_view name = target.substr(0, scheme);
        if (!boost::beast::iequals(name, "http") && !boost::beast::iequals(name, "https")) return std::nullopt;
        const std::size_t path = target.find('/', scheme + 3);
        return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    return target;
}

// --- handlers

RouteResult http_info(const agent::Agent& agent, const HttpRequest&) {
    const protocol::Info info{.server_id = agent.registry().server_id(),
                              .protocol = protocol::kProtocolVersion,
                              .name = agent.endpoint().name};
    return {json_response(200, protocol::to_json(info)), std::nullopt};
}

RouteResult http_pair(agent::Agent& agent, const HttpRequest& request) {
    auto parsed = protocol::parse_pair_request(request.body);
    if (!parsed) return {error(protocol::ErrorCode::BadRequest, parsed.error()), std::nullopt};
    auto paired = agent.pairing().pair(parsed->code, parsed->device_name, request.peer);
    if (!paired) return {error(paired.error(), "pairing code invalid or expired"), std::nullopt};
    return {json_response(200, protocol::to_json(*paired)), std::nullopt};
}

// The audio routes: the agent's answers come from its audio executor. (GCC
// 12 destroys temporaries twice when a co_await sits inside a braced
// initializer, so every awaited value gets a variable of its own.)
boost::asio::awaitable<RouteResult> http_state(agent::Agent& agent) {
    protocol::Message message = co_await agent.audio().async_state_message();
    co_return RouteResult{reply(std::move(message)), std::nullopt};
}

boost::asio::awaitable<RouteResult> http_outputs(agent::Agent& agent) {
    protocol::Message message = co_await agent.audio().async_outputs_message();
    co_return RouteResult{reply(std::move(message)), std::nullopt};
}

boost::asio::awaitable<RouteResult> http_command(agent::Agent& agent, const HttpRequest& request) {
    auto command = protocol::parse_command(request.body);
    if (!command) co_return RouteResult{error(protocol::ErrorCode::BadRequest, command.error()), std::nullopt};
    protocol::Message message = co_await agent.audio().async_apply(std::move(*command));
    co_return RouteResult{reply(std::move(message)), std::nullopt};
}

// Checks the WebSocket opening handshake (RFC 6455, 4.2.1); an accepted one
// is completed by the HTTP/1.1 transport, which answers 101.
RouteResult ws_upgrade(const HttpRequest& request, const std::string& device) {
    const auto refuse = [](unsigned status, std::string text) {
        return RouteResult{plain_text(status, std::move(text)), std::nullopt};
    };
    if (request.http2) return refuse(400, "WebSocket sessions need HTTP/1.1");
    if (request.method != "GET") return refuse(400, "WebSocket handshake needs the GET method");
    if (!header_has_token(request.headers, "connection", "upgrade")) {
        return refuse(400, "WebSocket handshake needs \"Connection: upgrade\"");
    }
    if (!header_has_token(request.headers, "upgrade", "websocket")) {
        return refuse(400, "WebSocket handshake needs \"Upgrade: websocket\"");
    }
    if (first_header(request.headers, "sec-websocket-version") != "13") {
        RouteResult result = refuse(426, "WebSocket version 13 is required");
        result.response.headers.push_back({"sec-websocket-version", "13"});
        return result;
    }
    const auto key = first_header(request.headers, "sec-websocket-key");
    // The key is 16 random bytes in base64.
    if (!key || key->size() != 24) return refuse(400, "WebSocket handshake needs a valid Sec-WebSocket-Key");
    return {HttpResponse{.status = 101, .headers = {}, .body = {}}, device};
}

enum class Methods { Get, Post };

enum class Handler { Info, Pair, State, Outputs, Command, WebSocket };

struct Route {
    std::string_view path;
    Methods methods;
    bool protected_route;
    Handler handler;
};

constexpr std::array<Route, 6> kRoutes{{
    {"/api/v1/info", Methods::Get, false, Handler::Info},
    {"/api/v1/pair", Methods::Post, false, Handler::Pair},
    {"/api/v1/state", Methods::Get, true, Handler::State},
    {"/api/v1/outputs", Methods::Get, true, Handler::Outputs},
    {"/api/v1/command", Methods::Post, true, Handler::Command},
    {"/api/v1/ws", Methods::Get, true, Handler::WebSocket},
}};

// The request's route, or nothing for an unknown path.
const Route* find_route(std::string_view path) {
    const auto route = std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.path == path; });
    return route == kRoutes.end() ? nullptr : &*route;
}

// The handlers that wait for the agent's audio work.
boost::asio::awaitable<RouteResult> run_audio_handler(AudioWork work, agent::Agent& agent, const HttpRequest& request) {
    RouteResult result;
    if (work == AudioWork::State) {
        result = co_await http_state(agent);
    } else if (work == AudioWork::Outputs) {
        result = co_await http_outputs(agent);
    } else {
        result = co_await http_command(agent, request);
    }
    co_return result;
}

bool method_allowed(Methods methods, std::string_view method) {
    return methods == Methods::Get ? method == "GET" || method == "HEAD" : method == "POST";
}

RouteResult method_not_allowed(Methods methods) {
    HttpResponse response;
    response.status = 405;
    response.headers.push_back({"allow", methods == Methods::Get ? "GET, HEAD" : "POST"});
    return {std::move(response), std::nullopt};
}

RouteStep first_step(agent::Agent& agent, const HttpRequest& request, KnownToken* known) {
    const auto answered = [](RouteResult result) { return RouteStep{std::move(result)}; };
    const auto path = request_path(request.target);
    if (!path) return answered({plain_text(400, "only http and https request targets are served"), std::nullopt});
    const Route* route = find_route(*path);
    if (route == nullptr) return answered({plain_text(404, "not found"), std::nullopt});
    // The device, looked at only by the WebSocket route: the admitted one,
    // or the one whose token is checked here.
    DeviceId checked;
    const std::string* device = nullptr;
    if (route->protected_route) {
        if (request.admitted_device) {
            device = &*request.admitted_device;
        } else {
            auto authenticated = auth(agent, request, known);
            if (!authenticated) return answered({std::move(authenticated).error(), std::nullopt});
            checked = std::move(*authenticated);
            device = &checked.value;
        }
    }
    if (!method_allowed(route->methods, request.method)) return answered(method_not_allowed(route->methods));
    switch (route->handler) {
    case Handler::Info: return answered(http_info(agent, request));
    case Handler::Pair: return answered(http_pair(agent, request));
    case Handler::WebSocket: return answered(ws_upgrade(request, *device));  // a protected route: never null
    case Handler::State:
        // Nothing has changed since the state was last read: answered here,
        // without the audio thread.
        if (auto json = agent.audio().current_state_json()) {
            return answered({json_response(200, Body(std::move(json))), std::nullopt});
        }
        return RouteStep{std::nullopt, AudioWork::State};
    case Handler::Outputs: return RouteStep{std::nullopt, AudioWork::Outputs};
    case Handler::Command: return RouteStep{std::nullopt, AudioWork::Command};
    }
    return answered({plain_text(500, "internal server error"), std::nullopt});
}

}  // namespace

HttpResponse error(protocol::ErrorCode code, std::string_view message) {
    const protocol::Message body =
        protocol::message::Error{.code = code, .message = std::string(message), .reply_to = std::nullopt};
    return json_response(protocol::http_status(code), protocol::to_json(body));
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

HttpResponse plain_text(unsigned status, std::string text) { return response_with(status, kTextPlain, std::move(text)); }

Result<DeviceId, HttpResponse> auth(const agent::Agent& agent, const HttpRequest& request, KnownToken* known) {
    const auto refusal = [] { return error(protocol::ErrorCode::Unauthorized, "missing or unknown token"); };
    const auto value = first_header(request.headers, "authorization");
    // Read before the devices are looked at: a change after this read
    // makes the next request look again.
    const std::uint64_t generation = agent.registry().devices_generation();
    if (known != nullptr && !known->device.empty() && value && presents_known_token(*value, *known)) {
        if (generation == known->generation || agent.registry().still_paired(known->device, known->hash)) {
            known->generation = generation;
            return DeviceId{known->device};
        }
        *known = KnownToken{};
        return fail(refusal());
    }
    const auto token = bearer_token(value);
    if (!token) return fail(refusal());
    std::string hash = store::sha256_hex(*token);
    std::optional<std::string> device = agent.registry().authenticate_hash(hash);
    if (!device) return fail(refusal());
    if (known != nullptr) {
        *known = KnownToken{.token = std::string(*token), .hash = std::move(hash), .device = *device,
                            .generation = generation};
    }
    return DeviceId{std::move(*device)};
}

Router::Router(std::shared_ptr<agent::Agent> agent) : agent_(std::move(agent)) {}

Admission Router::admit(const HttpRequest& head, KnownToken* known) const {
    const auto path = request_path(head.target);
    if (!path) return Admission{plain_text(400, "only http and https request targets are served"), 0, std::nullopt};
    const Route* route = find_route(*path);
    if (route == nullptr || !route->protected_route) return Admission{};
    auto authenticated = auth(*agent_, head, known);
    if (!authenticated) return Admission{std::move(authenticated).error(), 0, std::nullopt};
    return Admission{std::nullopt, kMaxBody, std::move(authenticated->value)};
}

RouteStep Router::route(const HttpRequest& request, KnownToken* known) const {
    return first_step(*agent_, request, known);
}

boost::asio::awaitable<RouteResult> Router::finish(AudioWork work, HttpRequest request) const {
    // Each request works on its own reference to the agent, which it keeps
    // while it waits for audio work.
    const std::shared_ptr<agent::Agent> agent = agent_;
    RouteResult result = co_await run_audio_handler(work, *agent, request);
    co_return result;
}

boost::asio::awaitable<RouteResult> Router::handle(HttpRequest request, KnownToken* known) const {
    RouteStep step = route(request, known);
    if (step.answer) co_return std::move(*step.answer);
    RouteResult result = co_await finish(step.work, std::move(request));
    co_return result;
}

std::shared_ptr<const Router> router(std::shared_ptr<agent::Agent> agent) {
    return std::make_shared<const Router>(std::move(agent));
}

}  // namespace kestrimon::server
