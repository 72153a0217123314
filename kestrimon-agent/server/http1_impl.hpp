// The HTTP/1.1 connection over any stream, as a template for the transport
// and the fuzz targets. Beast's headers are heavy: include this in few places.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/ascii.hpp"
#include "server/router.hpp"
#include "server/session_impl.hpp"

namespace kestrimon::server {

namespace detail {

namespace http = boost::beast::http;
using BeastRequest = http::request<http::string_body>;

// Largest request header block read.
inline constexpr std::uint32_t kMaxRequestHeader = 64 * 1024;
// What is read and thrown away after a refusal, so that the refusal reaches
// the client before the connection closes.
inline constexpr std::size_t kMaxDrain = 2 * kMaxBody;

inline HttpRequest to_http_request(BeastRequest& request) {
    HttpRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (const auto& field : request) {
        out.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(request.body());
    return out;
}

template <class Stream>
boost::asio::awaitable<bool> write_response(Stream& stream, HttpResponse response, unsigned version, bool head,
                                            bool keep_alive) {
    namespace asio = boost::asio;
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    for (auto& [name, value] : response.headers) message.insert(name, value);
    const bool no_content = response.status < 200 || response.status == 204 || response.status == 304;
    if (!no_content) message.content_length(response.body.size());
    // A HEAD answer carries the GET answer's headers and no body.
    if (!head && !no_content) message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    const auto [ec, n] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Ends the sending side, then reads what the client still sends (up to a
// limit), so that the kernel does not reset the connection under an answer
// the client has not read yet.
template <class Stream>
boost::asio::awaitable<void> close_gracefully(Stream& stream, boost::beast::flat_buffer& buffer) {
    namespace asio = boost::asio;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
    buffer.clear();
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
        const auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        drained += n;
    }
}

// The HTTP layer's own answer to a request it cannot read; nothing for a
// client that went away or stopped mid-request.
inline std::optional<HttpResponse> refusal(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return plain_text(413, "request body too large");
    if (ec == http::error::header_limit) return plain_text(431, "request header fields too large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        return plain_text(400, "bad request");
    }
    return std::nullopt;
}

template <class Stream>
boost::asio::awaitable<void> refuse(Stream& stream, boost::beast::flat_buffer& buffer, const boost::system::error_code& ec) {
    auto response = refusal(ec);
    if (!response) co_return;
    if (co_await write_response(stream, std::move(*response), 11, false, false)) {
        co_await close_gracefully(stream, buffer);
    }
}

}  // namespace detail

template <class Stream>
boost::asio::awaitable<void> serve_http1_on(Stream& stream, std::shared_ptr<const Router> router, std::string initial) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));
    initial = {};

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxBody);
        parser.header_limit(detail::kMaxRequestHeader);
        {
            const auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return co_await detail::refuse(stream, buffer, ec);
        }
        const auto expect = parser.get()[http::field::expect];
        if (equals_ignoring_case(expect, "100-continue") && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            const auto [ec, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        if (!parser.is_done()) {
            const auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return co_await detail::refuse(stream, buffer, ec);
        }

        detail::BeastRequest request = parser.release();
        const bool head = request.method() == http::verb::head;
        const bool keep_alive = request.keep_alive();
        const unsigned version = request.version();
        HttpRequest routed_request = detail::to_http_request(request);
        RouteResult routed = co_await router->handle(std::move(routed_request));

        if (routed.websocket_device) {
            buffer = boost::beast::flat_buffer();
            co_await run_websocket(stream, std::move(request), router->agent(), std::move(*routed.websocket_device));
            co_return;
        }
        if (!co_await detail::write_response(stream, std::move(routed.response), version, head, keep_alive)) co_return;
        if (!keep_alive) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace kestrimon::server
