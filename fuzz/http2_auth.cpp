// Drives the HTTP/2 server side of one connection with a real nghttp2 client
// whose requests the input chooses: route, method, with or without the
// paired device's token (or a wrong one), declared and actual body sizes,
// early resets and window updates. Reaches the token check on the request
// head, the refusals that give no flow-control credit, the body budgets and
// the answers handed back by the driver, against the real router and agent.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "server/http2.hpp"
#include "server_fixture.hpp"

namespace {

using kestrimon::server::Http2Connection;

// The input, read a byte at a time; zeros once it runs out.
struct Input {
    std::string_view rest;
    std::uint8_t next() {
        if (rest.empty()) return 0;
        const auto byte = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return byte;
    }
};

// The body a request sends: `left` bytes of 'x'.
struct Body {
    std::size_t left = 0;
};

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
    auto* body = static_cast<Body*>(source->ptr);
    const std::size_t n = std::min(length, body->left);
    std::fill_n(buf, n, 'x');
    body->left -= n;
    if (body->left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrimon::fuzz::ServerFixture fixture;
    static const std::array<std::string_view, 7> kPaths = {"/api/v1/command", "/api/v1/pair", "/api/v1/state",
                                                           "/api/v1/info",    "/api/v1/ws",   "/nothing",
                                                           "x://y/api/v1/info"};
    static const std::array<std::string_view, 3> kMethods = {"POST", "GET", "HEAD"};
    Input input{std::string_view(reinterpret_cast<const char*>(data), size)};

    auto created = Http2Connection::create(fixture.router);
    if (!created) std::abort();
    Http2Connection& server = *created;

    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) std::abort();
    nghttp2_session* client = nullptr;
    if (nghttp2_session_client_new(&client, callbacks, nullptr) != 0) std::abort();
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);

    std::vector<Body> bodies(16);
    const std::string wrong_token = "Bearer " + std::string(64, '0');
    const std::string right_token = "Bearer " + fixture.token;
    std::string to_server = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string to_client;
    bool healthy = true;
    for (int round = 0; round < 32 && healthy && !input.rest.empty(); ++round) {
        const std::uint8_t op = input.next();
        if (op % 4 != 3 && round < 16) {
            // A request: path, method, token, declared and sent body sizes.
            const std::string_view path = kPaths[input.next() % kPaths.size()];
            const std::string_view method = kMethods[input.next() % kMethods.size()];
            const std::uint8_t token = input.next() % 3;
            const std::size_t sent = std::size_t{input.next()} << (input.next() % 16);
            const std::uint8_t declared = input.next() % 3;
            const std::string length = std::to_string(declared == 1 ? sent : sent * 2 + 1);
            std::vector<nghttp2_nv> fields = {field(":method", method), field(":path", path),
                                              field(":scheme", "https"), field(":authority", "fuzz.local")};
            if (token == 1) fields.push_back(field("authorization", right_token));
            if (token == 2) fields.push_back(field("authorization", wrong_token));
            if (declared != 0) fields.push_back(field("content-length", length));
            Body& body = bodies[static_cast<std::size_t>(round)];
            body.left = sent;
            nghttp2_data_provider provider{};
            provider.source.ptr = &body;
            provider.read_callback = &read_body;
            nghttp2_submit_request(client, nullptr, fields.data(), fields.size(), sent > 0 ? &provider : nullptr,
                                   nullptr);
        } else if (op % 4 == 3) {
            // A reset of some stream, or more window for the connection.
            if (input.next() & 1) {
                nghttp2_submit_rst_stream(client, NGHTTP2_FLAG_NONE, 1 + 2 * (input.next() % 16), NGHTTP2_CANCEL);
            } else {
                nghttp2_submit_window_update(client, NGHTTP2_FLAG_NONE, 0, 1 + input.next() * 1024);
            }
        }
        // Both sides say what they have, a bounded number of times.
        for (int turn = 0; turn < 8 && healthy; ++turn) {
            const std::uint8_t* out = nullptr;
            for (ssize_t n; (n = nghttp2_session_mem_send(client, &out)) > 0;) {
                to_server.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
            }
            healthy = static_cast<bool>(server.receive(to_server));
            to_server.clear();
            kestrimon::fuzz::answer_requests(*fixture.router, server);
            to_client.clear();
            while (server.take_output(to_client, 1 << 16)) {
            }
            if (to_client.empty()) break;
            if (nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(to_client.data()),
                                         to_client.size()) < 0) {
                break;
            }
        }
    }
    nghttp2_session_del(client);
    return 0;
}
