// The request router, independent of the transport: HTTP/1.1 and HTTP/2
// connections both turn a request into an HttpRequest, ask the router, and
// write the HttpResponse back. The WebSocket route answers with the device id
// of the authenticated request; the HTTP/1.1 transport then completes the
// handshake and runs the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "kestrimon/result.hpp"

namespace kestrimon::agent {
class Agent;
}

namespace kestrimon::server {

// Largest request body read into memory for an authenticated request to a
// protected route; a longer one is refused with 413 by the transport before
// it is read.
inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;
// Largest body of any other request: a pair request is well under 1 KiB,
// and nothing anyone can send before pairing may cost more than this.
inline constexpr std::size_t kMaxPublicBody = 16 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case, in arrival order

struct HttpRequest {
    std::string method;   // "GET", "HEAD", "POST", ...
    std::string target;   // path, with any query
    Headers headers;
    std::string body;
    bool http2 = false;   // no protocol upgrade on HTTP/2
    // The paired device whose token admit() accepted on this request's head,
    // set by the transport from the Admission; the request is then routed as
    // this device's without its token being looked at again. Nothing the
    // client sends sets it.
    std::optional<std::string> admitted_device;
    // The address the request came from, set by the transport; wrong
    // pairing codes are counted per address.
    std::string peer = {};
};

// A response field. The router sets only fields of its own, whose names and
// values are constants: views of static text.
struct ResponseField {
    std::string_view name;
    std::string_view value;
    friend bool operator==(const ResponseField&, const ResponseField&) = default;
};
// Room for the most a response carries (content-type and one more) without
// an allocation.
using ResponseFields = boost::container::small_vector<ResponseField, 2>;

// A response body: text of its own, or text shared with whoever keeps it,
// such as the current state's JSON, which is then answered without a copy.
class Body {
public:
    Body() = default;
    // Not explicit: most bodies are made from text.
    Body(std::string text) : own_(std::move(text)) {}
    Body(const char* text) : own_(text) {}
    explicit Body(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

    const std::string& str() const { return shared_ ? *shared_ : own_; }
    std::string_view view() const { return str(); }
    std::size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }
    friend bool operator==(const Body& body, std::string_view text) { return body.view() == text; }

private:
    std::string own_;
    std::shared_ptr<const std::string> shared_;  // when set, the body; own_ is empty
};

struct HttpResponse {
    unsigned status = 200;
    ResponseFields headers;  // content-type, allow, ...; content-length is the transport's
    Body body;               // a HEAD answer carries the GET body here; the transport sends none
};

// What the router makes of a request from its head alone, before any of its
// body is read. The transport reads the body only when `refusal` is empty,
// and then no more than `body_limit` bytes of it.
struct Admission {
    std::optional<HttpResponse> refusal;  // the answer, given without reading the body
    std::size_t body_limit = kMaxPublicBody;
    std::optional<std::string> device;    // the paired device whose token was presented

    bool authenticated() const { return device.has_value(); }
};

struct RouteResult {
    HttpResponse response;
    // Set when the request is an accepted WebSocket upgrade on /api/v1/ws:
    // the transport answers 101 and runs the session for this device.
    std::optional<std::string> websocket_device;
};

// The audio work a request waits for when the router cannot answer it at once.
enum class AudioWork : std::uint8_t { State, Outputs, Command };

// What the router makes of a complete request without waiting: the answer,
// or the audio work that finish() then awaits.
struct RouteStep {
    std::optional<RouteResult> answer;
    AudioWork work = AudioWork::State;  // meaningful only without an answer
};

// The token a connection presented last and the device it was found to
// belong to. A connection keeps one, so that the token is hashed once: its
// later requests with the same token are only checked against the device's
// pairing, which a revocation ends at once. That check is made again only
// once the agent's devices have changed since it last passed.
struct KnownToken {
    std::string token;
    std::string hash;    // store::sha256_hex of the token
    std::string device;  // empty until a token has been accepted
    std::uint64_t generation = 0;  // DeviceRegistry::devices_generation() when last found paired
};

class Router {
public:
    explicit Router(std::shared_ptr<agent::Agent> agent);
    // Looks at a request head (`body` unused): refuses a protected route
    // without a valid token, or a target that is not ours to serve, at once.
    // The device of an accepted token goes into the Admission, for the
    // transport to carry into routing as the request's `admitted_device`.
    Admission admit(const HttpRequest& head, KnownToken* known = nullptr) const;
    // Routes one complete request as far as it goes here and now: most
    // requests are answered at once (the state too, while nothing has
    // changed since it was last read); the rest wait for audio work, which
    // the transport then awaits with finish(). The token of a protected
    // route is checked here only when the request has no admitted device.
    // `known`, when given, is the connection's own.
    RouteStep route(const HttpRequest& request, KnownToken* known = nullptr) const;
    // The audio work route() left: waits for the agent's audio thread
    // without holding the caller's, and resumes on the caller's executor.
    boost::asio::awaitable<RouteResult> finish(AudioWork work, HttpRequest request) const;
    // route() and, when needed, finish() in one; `known` outlives the call.
    boost::asio::awaitable<RouteResult> handle(HttpRequest request, KnownToken* known = nullptr) const;
    const std::shared_ptr<agent::Agent>& agent() const { return agent_; }

private:
    std::shared_ptr<agent::Agent> agent_;
};

}  // namespace kestrimon::server

namespace kestrimon::protocol {
enum class ErrorCode : std::uint8_t;
}

namespace kestrimon::server {

// The device whose bearer token a request presented, attached by auth().
struct DeviceId {
    std::string value;
};

// The router of a server start, sharing the agent.
std::shared_ptr<const Router> router(std::shared_ptr<agent::Agent> agent);

// An error message {code, message} without replyTo as a JSON response with
// the code's HTTP status.
HttpResponse error(protocol::ErrorCode code, std::string_view message);

// A text/plain response, the form of the HTTP layer's own refusals.
HttpResponse plain_text(unsigned status, std::string text);

// The value of the first header of that name (compared ignoring case), or
// nothing.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// The bearer-token gate of the protected routes: the device of the presented
// token, or the single 401 refusal.
Result<DeviceId, HttpResponse> auth(const agent::Agent& agent, const HttpRequest& request,
                                   KnownToken* known = nullptr);

}  // namespace kestrimon::server
