/*
 * Compiles the HTTP/1.1 connection template for the plain and the TLS stream, so that callers need
 * only the light header.
 */
#include "server/http1.hpp"

#include "server/http1_impl.hpp"

namespace kestrimon::server {

boost::asio::awaitable<void> serve_http1(TcpSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard) {
    // No coroutine itself: the returned awaitable owns `router` and `initial` but only refers to
    // `stream` and `guard`, which must outlive it.
    return serve_http1_on(stream, std::move(router), std::move(initial), guard);
}

boost::asio::awaitable<void> serve_http1(TlsSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard) {
    return serve_http1_on(stream, std::move(router), std::move(initial), guard);
}

}  // namespace kestrimon::server
