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

namespace kestrimon::agent {
class Agent;
}

namespace kestrimon::server {

// Largest request body read into memory; a longer one is refused with 413
// by the transport before it is read.
inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case, in arrival order

struct HttpRequest {
    std::string method;   // "GET", "HEAD", "POST", ...
    std::string target;   // path, with any query
    Headers headers;
    std::string body;
    bool http2 = false;   // no protocol upgrade on HTTP/2
};

struct HttpResponse {
    unsigned status = 200;
    Headers headers;      // content-type, allow, ...; content-length is the transport's
    std::string body;     // a HEAD answer carries the GET body here; the transport sends none
};

struct RouteResult {
    HttpResponse response;
    // Set when the request is an accepted WebSocket upgrade on /api/v1/ws:
    // the transport answers 101 and runs the session for this device.
    std::optional<std::string> websocket_device;
};

class Router {
public:
    explicit Router(std::shared_ptr<agent::Agent> agent);
    RouteResult handle(const HttpRequest& request) const;
    const std::shared_ptr<agent::Agent>& agent() const { return agent_; }

private:
    std::shared_ptr<agent::Agent> agent_;
};

}  // namespace kestrimon::server
