// kestrimon-ctl's one TLS client: a Beast/Asio ssl::stream over a connection
// connect_tcp reached, TLS 1.3 with one ALPN protocol, and the agent's
// self-signed certificate pinned. No CA and no host name stand behind it;
// OpenSSL's verify callback accepts it only when its SHA-256 is the
// fingerprint taken at pairing. The commands (HTTP/2) and `watch`
// (WebSocket) both use it.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "connection.hpp"

namespace kestrimon::ctl {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A client configuration: TLS 1.3 and the given ALPN protocol.
Outcome<boost::asio::ssl::context> client_tls(std::string_view alpn);

// Takes over a connected descriptor (closed on failure).
boost::system::error_code adopt(boost::asio::ip::tcp::socket& socket, int fd);

// Runs `io` until the operation started on it has set `done` or `deadline`
// has passed; then `socket` is closed, which ends the operation at once.
// False when the deadline came first.
bool finish_before(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, const bool& done,
                   Clock::time_point deadline);

// How a pinned handshake ended.
struct Handshake {
    boost::system::error_code error;
    bool timed_out = false;    // the deadline came first; the socket is closed
    bool pin_refused = false;  // the certificate is not the paired one
};

// The client handshake on `stream`, run on `io` by `deadline`, accepting
// only the certificate whose SHA-256 is `fingerprint`.
Handshake pinned_handshake(TlsStream& stream, boost::asio::io_context& io, const std::string& fingerprint,
                           Clock::time_point deadline);

// The text of a failed TLS operation as OpenSSL words it; `closed` when the
// peer just went away.
std::string tls_error_text(const boost::system::error_code& error, std::string_view closed);

}  // namespace kestrimon::ctl
