// HTTP/2 on one connection, plain or TLS, through nghttp2.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "kestrimon/result.hpp"
#include "server/limits.hpp"
#include "server/router.hpp"

namespace kestrimon::server {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;

// Serves HTTP/2 on the stream until the client goes away or breaks the
// protocol. `initial` holds bytes already read from the stream (the client
// preface the caller looked at to choose HTTP/2). The guard keeps the
// connection's time limits and standing; an idle connection is ended with a
// GOAWAY.
boost::asio::awaitable<void> serve_http2(TcpSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard);
boost::asio::awaitable<void> serve_http2(TlsSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard);

// Largest header block (names, values and 32 bytes a field, as HTTP/2 counts
// them) accepted for one request; a larger one is answered 431.
inline constexpr std::size_t kMaxHeaderListSize = 64 * 1024;
// Streams a client may have open at once, announced in the first SETTINGS.
inline constexpr unsigned kMaxConcurrentStreams = 100;

// A complete request of one stream, waiting for its answer.
struct Http2Request {
    std::int32_t stream_id = 0;
    HttpRequest request;
};

// The HTTP/2 server side of one connection without any I/O: bytes read from
// the client go in through receive(), frames to write come out of
// take_output(). Complete requests come out of take_requests(); the driver
// answers each through the router, as slowly as the route needs, and hands
// the answer back through respond() while the other streams carry on.
// serve_http2 drives one of these; tests and the fuzzer drive it directly.
class Http2Connection {
public:
    // A session with the server SETTINGS already queued for sending.
    // `public_bodies` counts the body and head bytes of unauthenticated
    // requests held by the whole server (none when null). `admit_device` is
    // asked, with the device's id, when a paired device's token first comes
    // on the connection;
    // when it says no, that request is answered 503 and the connection
    // takes no new streams (null: always yes).
    static Result<Http2Connection, std::string> create(std::shared_ptr<const Router> router,
                                                       std::atomic<std::size_t>* public_bodies = nullptr,
                                                       std::function<bool(const std::string& device)> admit_device = nullptr);

    Http2Connection(Http2Connection&&) noexcept;
    Http2Connection& operator=(Http2Connection&&) noexcept;
    ~Http2Connection();

    // Feeds bytes from the client. Fails when the connection cannot go on
    // (bad preface, flooding, internal failure); a GOAWAY is then queued,
    // and the caller writes the remaining output and closes.
    Status receive(std::string_view bytes);

    // The requests completed since the last call, in order of completion.
    std::vector<Http2Request> take_requests();

    // Queues the answer to a request taken earlier. An answer for a stream
    // the client has reset meanwhile is dropped.
    void respond(std::int32_t stream_id, RouteResult routed);

    // Appends frames waiting to be sent to `out`, stopping once `out` holds
    // at least `limit` bytes. Returns false when nothing more is waiting.
    bool take_output(std::string& out, std::size_t limit);

    // True once some request has shown a paired device's token.
    bool authenticated() const;
    // True while no stream is open.
    bool idle() const;
    // Moves on whenever a stream is opened, fed, answered or ended; control
    // frames leave it.
    std::uint64_t progress() const;
    // Bytes of the stored heads of streams that have not ended, and of those
    // and the bodies, what counts against the unauthenticated budgets.
    std::size_t held_headers() const;
    std::size_t held_public() const;
    // Ends the connection politely: a GOAWAY that lets the open streams finish.
    void go_away();

    // True while the peer may still send something we would read.
    bool wants_read() const;
    // True while frames wait to be sent.
    bool wants_write() const;

private:
    struct Impl;
    explicit Http2Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrimon::server
