// HTTP/2 requests over one open connection (nghttp2): every request is sent
// at once on streams of its own, and the answers are collected in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection.hpp"

namespace kestrimon::ctl {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;   // sent as application/json when not empty
    bool token = true;  // send the bearer token
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// One HTTP/2 session on an open connection; several rounds of requests may
// follow one another on it.
class H2Client {
public:
    H2Client(Connection& connection, std::string authority, bool tls, std::string token);
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // The answers in the order of the requests, or why the exchange broke
    // off (the session is unusable then).
    Result<std::vector<HttpAnswer>, std::string> exchange(const std::vector<HttpRequest>& requests);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrimon::ctl
