// HTTP/2 on one connection, plain or TLS, through nghttp2.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "server/router.hpp"

namespace kestrimon::server {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Serves HTTP/2 on the stream until the client goes away or breaks the
// protocol. `initial` holds bytes already read from the stream (the client
// preface the caller looked at to choose HTTP/2).
boost::asio::awaitable<void> serve_http2(TcpSocket& stream, std::shared_ptr<const Router> router, std::string initial);
boost::asio::awaitable<void> serve_http2(TlsSocket& stream, std::shared_ptr<const Router> router, std::string initial);

}  // namespace kestrimon::server
