// HTTP/1.1 on one connection, plain or TLS, through Beast, with the upgrade
// to a WebSocket session on /api/v1/ws.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http2.hpp"
#include "server/router.hpp"

namespace kestrimon::server {

// Serves requests on the stream until the client goes away, asks to close,
// breaks the protocol, or the connection becomes a WebSocket session (which
// then runs to its end here). `initial` holds bytes already read from the
// stream. The guard keeps the connection's time limits and standing.
boost::asio::awaitable<void> serve_http1(TcpSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard);
boost::asio::awaitable<void> serve_http1(TlsSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard);

}  // namespace kestrimon::server
