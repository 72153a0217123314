// The HTTP/1.1 connection over any stream, as a template for the transport
// and the fuzz targets. Beast's headers are heavy: include this in few places.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/limits.hpp"
#include "server/router.hpp"
#include "server/session_impl.hpp"

namespace kestrimon::server {

namespace http1_steps {

namespace http = boost::beast::http;

template <class T>
inline constexpr bool kIsStreamSocket = false;
template <class Protocol, class Executor>
inline constexpr bool kIsStreamSocket<boost::asio::basic_stream_socket<Protocol, Executor>> = true;

// Largest request header block read.
inline constexpr std::uint32_t kMaxRequestHeader = 64 * 1024;
// What is read and thrown away after a refusal of a request the client was
// entitled to send (413, 431, 400), so that the refusal reaches the client
// before the connection closes.
inline constexpr std::size_t kMaxDrain = 2 * kMaxBody;
// The same after a refusal given on the head alone (401 before the body):
// only what may already be on its way, never the body the client wants to
// send.
inline constexpr std::size_t kMaxEarlyDrain = 64 * 1024;
inline constexpr std::chrono::seconds kDrainLimit{2};
// Bytes asked of the stream at once.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// Beast's request parser writing straight into the connection's
// HttpRequest: the request line, the fields (names in lower case, in arrival
// order) and the body. A keep-alive connection keeps one HttpRequest, whose
// strings and header list keep their storage from one request to the next;
// Beast's own parser would put every field in a node of its own first.
class RequestReader final : public http::basic_parser<true> {
public:
    explicit RequestReader(HttpRequest& out) : out_(out) {}

    http::verb method() const { return method_; }
    unsigned version() const { return version_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(http::verb method, string_view method_string, string_view target, int version,
                         error_code&) override {
        method_ = method;
        version_ = static_cast<unsigned>(version);
        out_.method.assign(method_string.data(), method_string.size());
        out_.target.assign(target.data(), target.size());
        out_.body.clear();
        out_.admitted_device.reset();
        count_ = 0;
    }

    // Never called on a request parser.
    void on_response_impl(int, string_view, int, error_code&) override {}

    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
        if (count_ == out_.headers.size()) out_.headers.emplace_back();
        auto& [to_name, to_value] = out_.headers[count_++];
        to_name.resize(name.size());
        // Names are kept in lower case, as HTTP/2 sends them.
        std::transform(name.begin(), name.end(), to_name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
        to_value.assign(value.data(), value.size());
    }

    void on_header_impl(error_code&) override { out_.headers.resize(count_); }

    // The transport has checked a declared length against the route's limit
    // before the body is read; the parser enforces the limit as it reads.
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) out_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxBody)));
    }

    std::size_t on_body_impl(string_view body, error_code&) override {
        out_.body.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        out_.body.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(error_code&) override {}

    HttpRequest& out_;
    http::verb method_ = http::verb::unknown;
    unsigned version_ = 11;
    std::size_t count_ = 0;
};

// The upgrade request as Beast's WebSocket handshake takes it.
inline http::request<http::empty_body> beast_request(const HttpRequest& request, unsigned version) {
    http::request<http::empty_body> out;
    out.method_string(request.method);
    out.target(request.target);
    out.version(version);
    for (const auto& [name, value] : request.headers) out.insert(name, value);
    return out;
}

// Parses as much of the request head as the buffer holds: success once the
// head is complete, need_more when it is not yet, or the parser's error.
template <class Parser>
boost::system::error_code parse_buffered_head(Parser& parser, boost::beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
        if (buffer.size() == 0) return http::error::need_more;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) return ec;
    }
    return {};
}

// A refusal of the request's framing: a transfer coding other than exactly
// "chunked" would let the body be read as the next request.
inline std::optional<HttpResponse> framing_refusal(const HttpRequest& head) {
    std::size_t codings = 0;
    std::string_view value;
    for (const auto& [name, field] : head.headers) {
        if (name != "transfer-encoding") continue;
        ++codings;
        value = field;
    }
    if (codings == 0) return std::nullopt;
    const std::size_t begin = value.find_first_not_of(" \t");
    value = begin == std::string_view::npos ? std::string_view() : value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
    if (codings == 1 && boost::beast::iequals(value, "chunked")) return std::nullopt;
    return plain_text(501, "only the chunked transfer coding is accepted");
}

// A response as HTTP/1.1 sends it: status line, fields, Content-Length (or
// "Connection: close" when the connection ends) and body, in one buffer, so
// that it goes out in one write. Written over `out`, which a connection
// keeps for its responses.
inline void format_response(const HttpResponse& response, unsigned version, bool head, bool keep_alive,
                            std::string& out) {
    const bool no_content = response.status < 200 || response.status == 204 || response.status == 304;
    // A HEAD answer carries the GET answer's headers and no body.
    const bool with_body = !head && !no_content;
    const std::string_view reason = http::obsolete_reason(http::int_to_status(response.status));
    std::array<char, 24> status{};
    const std::string_view status_text(status.data(),
                                       std::to_chars(status.begin(), status.end(), response.status).ptr - status.data());
    std::array<char, 24> length{};
    const std::string_view length_text(
        length.data(), std::to_chars(length.begin(), length.end(), response.body.size()).ptr - length.data());
    // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
    std::string_view connection;
    if (version >= 11 && !keep_alive) connection = "Connection: close\r\n";
    if (version < 11 && keep_alive) connection = "Connection: keep-alive\r\n";
    const std::string_view start = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    constexpr std::string_view content_length = "Content-Length: ";
    const std::string_view body = with_body ? response.body.view() : std::string_view();

    // Sized first and then filled in: one allocation at most, and none for a
    // connection whose buffer already holds a response of this size.
    std::size_t size = start.size() + status_text.size() + 1 + reason.size() + 2 + connection.size() + 2 + body.size();
    for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
    if (!no_content) size += content_length.size() + length_text.size() + 2;
    out.resize(size);
    char* at = out.data();
    const auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
    put(start);
    put(status_text);
    put(" ");
    put(reason);
    put("\r\n");
    for (const auto& [name, value] : response.headers) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    if (!no_content) {
        put(content_length);
        put(length_text);
        put("\r\n");
    }
    put(connection);
    put("\r\n");
    put(body);
}

// A plain TCP socket: the one stream a response can be handed to without
// an asynchronous operation.
template <class Stream>
inline constexpr bool kIsTcpSocket = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

// Hands a plain socket at once what it takes of `bytes`, through the
// socket's own non-blocking write: a response that fits the send buffer, as
// nearly all do, then costs one system call and no trip through the
// executor. How many bytes went: 0 when the socket takes nothing now or has
// failed (the asynchronous write that follows meets the same error and
// reports it), and always for other streams, which write asynchronously.
template <class Stream>
std::size_t send_at_once(Stream& stream, std::string_view bytes) {
    if constexpr (kIsTcpSocket<Stream>) {
        boost::system::error_code ignored;
        return stream.write_some(boost::asio::buffer(bytes), ignored);
    } else {
        static_cast<void>(stream);
        static_cast<void>(bytes);
        return 0;
    }
}

// Heap bytes a request keeps for the next one on its connection: the
// header list and the strings of its fields, method, target and body.
inline std::size_t request_storage(const HttpRequest& request) {
    std::size_t bytes = request.method.capacity() + request.target.capacity() + request.body.capacity() +
                        request.headers.capacity() * sizeof(Headers::value_type);
    for (const auto& [name, value] : request.headers) bytes += name.capacity() + value.capacity();
    return bytes;
}

// What an idle connection may keep of its last request for the next one;
// a request with many or long fields gives its storage back instead.
inline constexpr std::size_t kKeptRequestStorage = 8 * 1024;

// Keeps an idle connection small after a large request: the read buffer
// (when it holds nothing of the next request), the response bytes and the
// request's storage go back unless they are small.
// (Taken out with std::exchange: a string assigned an empty one keeps its
// allocation.)
inline void release_large_storage(HttpRequest& request, boost::beast::flat_buffer& buffer, std::string& response) {
    if (buffer.size() == 0 && buffer.capacity() > kReadChunk) buffer = boost::beast::flat_buffer();
    if (response.capacity() > kReadChunk) static_cast<void>(std::exchange(response, std::string()));
    if (request_storage(request) > kKeptRequestStorage) static_cast<void>(std::exchange(request, HttpRequest()));
}

// Requests a connection answers from bytes it has already read, one after
// another without waiting, before it lets the other connections of its
// thread run: a client that pipelines requests gets its answers in slices.
inline constexpr unsigned kRequestsPerSlice = 32;

// Sends a response formatted into `bytes`, which must outlive the wait.
template <class Stream>
auto write_response(Stream& stream, const HttpResponse& response, unsigned version, bool head, bool keep_alive,
                    std::string& bytes) {
    namespace asio = boost::asio;
    format_response(response, version, head, keep_alive, bytes);
    return asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// Ends the sending side, then reads what the client still sends (up to a
// limit), so that the kernel does not reset the connection under an answer
// the client has not read yet.
template <class Stream>
boost::asio::awaitable<void> close_gracefully(Stream& stream, boost::beast::flat_buffer& buffer, std::size_t limit,
                                              ConnectionGuard& guard) {
    namespace asio = boost::asio;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
    buffer = boost::beast::flat_buffer();
    guard.expire_after(kDrainLimit);
    std::array<char, kReadChunk> sink{};
    std::size_t drained = 0;
    while (drained < limit) {
        const auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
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

// Answers and closes.
template <class Stream>
boost::asio::awaitable<void> answer_and_close(Stream& stream, boost::beast::flat_buffer& buffer, HttpResponse response,
                                              std::size_t drain, ConnectionGuard& guard) {
    guard.expire_after(kStallLimit);
    std::string bytes;
    // The result gets a variable of its own: GCC 12 miscompiles a co_await
    // in the condition of an if whose body awaits again.
    const auto [ec, n] = co_await write_response(stream, response, 11, false, false, bytes);
    if (!ec) co_await close_gracefully(stream, buffer, drain, guard);
}

template <class Stream>
boost::asio::awaitable<void> refuse(Stream& stream, boost::beast::flat_buffer& buffer, const boost::system::error_code& ec,
                                    ConnectionGuard& guard) {
    std::optional<HttpResponse> response = refusal(ec);
    if (!response || guard.expired()) co_return;
    HttpResponse answer = std::move(*response);
    co_await answer_and_close(stream, buffer, std::move(answer), kMaxDrain, guard);
}

}  // namespace http1_steps

// Serves HTTP/1.1 requests on the stream under the guard's time limits. The
// token of a protected route is checked on the request head, before any of
// the body is read (and before "100 Continue" is sent).
template <class Stream>
boost::asio::awaitable<void> serve_http1_on(Stream& stream, std::shared_ptr<const Router> router, std::string initial,
                                            ConnectionGuard& guard) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));
    initial = {};
    KnownToken known;
    // Kept from one request to the next for their storage.
    HttpRequest routed_request;
    std::string response_bytes;
    // A plain socket takes responses at once through its non-blocking
    // write; a socket that cannot be made non-blocking writes them
    // asynchronously like any other stream.
    bool at_once = false;
    if constexpr (http1_steps::kIsTcpSocket<Stream>) {
        boost::system::error_code ec;
        stream.non_blocking(true, ec);
        at_once = !ec;
    }
    unsigned answered_at_once = 0;

    for (bool first = true;; first = false) {
        // Waiting for a request: a connection that sends nothing, or keeps
        // an idle connection open, is closed after its limit.
        if (buffer.size() == 0) {
            guard.expire_after(first ? kFirstRequestLimit : kIdleLimit);
            const auto [ec, n] = co_await stream.async_read_some(buffer.prepare(http1_steps::kReadChunk),
                                                                 asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buffer.commit(n);
            answered_at_once = 0;
        }
        guard.expire_after(kHeadLimit);
        http1_steps::RequestReader parser(routed_request);
        parser.body_limit(boost::none);  // decided from the head below
        parser.header_limit(http1_steps::kMaxRequestHeader);
        {
            // A head already in the buffer (the usual case: it came in one
            // read) is parsed here, without a trip through the executor;
            // Beast's read carries on from wherever this stops.
            boost::system::error_code ec = http1_steps::parse_buffered_head(parser, buffer);
            if (ec == http::error::need_more) {
                const auto [read_ec, n] =
                    co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                ec = read_ec;
            }
            if (ec) {
                co_await http1_steps::refuse(stream, buffer, ec, guard);
                co_return;
            }
        }
        // Refused from the head alone: answered, and the connection closed
        // without reading the body.
        // The head is in routed_request now; the body joins it once read.
        std::optional<HttpResponse> early = http1_steps::framing_refusal(routed_request);
        Admission admission;
        if (!early) {
            admission = router->admit(routed_request, &known);
            // Past the cap on paired devices' connections the request is
            // answered 503 and the connection ends, leaving descriptors for
            // new phones and the public routes.
            if (admission.authenticated() && !guard.authenticated(*admission.device)) {
                admission.refusal = devices_full_response();
            }
            early = std::move(admission.refusal);
            routed_request.admitted_device = std::move(admission.device);
        }
        if (const auto length = parser.content_length(); !early && length && *length > admission.body_limit) {
            early = plain_text(413, "request body too large");
        }
        if (early) {
            HttpResponse answer = std::move(*early);
            co_await http1_steps::answer_and_close(stream, buffer, std::move(answer), http1_steps::kMaxEarlyDrain, guard);
            co_return;
        }
        parser.body_limit(admission.body_limit);

        const auto expect = first_header(routed_request.headers, "expect");
        if (expect && boost::beast::iequals(*expect, "100-continue") && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.version()};
            guard.expire_after(kStallLimit);
            const auto [ec, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        while (!parser.is_done()) {
            // Each read that brings something moves the deadline on.
            guard.expire_after(kStallLimit);
            const auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_await http1_steps::refuse(stream, buffer, ec, guard);
                co_return;
            }
        }

        const bool head = parser.method() == http::verb::head;
        const bool keep_alive = parser.keep_alive();
        const unsigned version = parser.version();
        guard.no_deadline();
        guard.busy(true);
        // Most requests are answered at once; only audio work is awaited.
        routed_request.peer = guard.peer();
        RouteStep step = router->route(routed_request, &known);
        RouteResult routed;
        if (step.answer) {
            routed = std::move(*step.answer);
        } else {
            RouteResult answered = co_await router->finish(step.work, std::move(routed_request));
            routed = std::move(answered);
        }
        guard.busy(false);

        if (routed.websocket_device) {
            // A paired phone's session: no time limit of ours from here on,
            // and none of the request storage kept for the next request.
            auto upgrade = http1_steps::beast_request(routed_request, version);
            buffer = boost::beast::flat_buffer();
            static_cast<void>(std::exchange(routed_request, HttpRequest()));
            static_cast<void>(std::exchange(response_bytes, std::string()));
            if constexpr (http1_steps::kIsTcpSocket<Stream>) {
                // The session writes only asynchronously; the socket goes
                // back to the mode it came in.
                boost::system::error_code ignored;
                if (at_once) stream.non_blocking(false, ignored);
            }
            co_await run_websocket(stream, std::move(upgrade), router->agent(), std::move(*routed.websocket_device));
            co_return;
        }
        http1_steps::format_response(routed.response, version, head, keep_alive, response_bytes);
        if (const std::size_t sent = at_once ? http1_steps::send_at_once(stream, response_bytes) : 0;
            sent < response_bytes.size()) {
            guard.expire_after(kStallLimit);
            const auto [write_ec, n] = co_await asio::async_write(
                stream, asio::buffer(response_bytes) + sent, asio::as_tuple(asio::use_awaitable));
            if (write_ec) co_return;
            answered_at_once = 0;
        } else if (++answered_at_once >= http1_steps::kRequestsPerSlice) {
            co_await asio::post(asio::use_awaitable);
            answered_at_once = 0;
        }
        if (!keep_alive) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        http1_steps::release_large_storage(routed_request, buffer, response_bytes);
    }
}

// The same under a guard of its own that only closes the stream, for the
// fuzz targets.
template <class Stream>
boost::asio::awaitable<void> serve_http1_on(Stream& stream, std::shared_ptr<const Router> router, std::string initial) {
    ConnectionGuard guard(stream.get_executor(), [&stream] {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream).close(ignored);
    });
    co_await serve_http1_on(stream, std::move(router), std::move(initial), guard);
}

}  // namespace kestrimon::server
