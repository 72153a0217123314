/*
 * Sets up TLS 1.3 connections that rest on a pinned certificate fingerprint instead of a chain of
 * trust. A context from the first step and a socket that has adopted a connected descriptor make
 * up the caller's stream, on which the pinned handshake then runs. The handshake is asynchronous
 * underneath but waits in a helper that drives the io_context up to a deadline, and the WebSocket
 * handshake in watch waits the same way. The verdict on the certificate travels from OpenSSL's
 * callback to the result through a small shared record.
 */
#include "tls.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "store/identity.hpp"
#include "store/openssl_ptr.hpp"

namespace kestrimon::ctl {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The SHA-256 of a certificate's DER, lower-case hex; empty when it cannot
// be encoded.
std::string fingerprint_of(X509* certificate) {
    if (certificate == nullptr) return {};
    // With a null output i2d_X509 only reports the length, which sizes the buffer for the second
    // call.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return {};
    std::string der(static_cast<std::size_t>(size), '\0');
    // The second call moves this pointer past what it wrote, so it has to be a copy and not the
    // buffer's own.
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &cursor) != size) return {};
    return store::sha256_hex(der);
}

// What the verify callback found, kept beside the stream that calls it.
struct PinCheck {
    std::string fingerprint;
    // Both flags stay false when the callback never saw the agent's own certificate.
    bool matched = false;
    bool refused = false;
};

}  // namespace

Outcome<asio::ssl::context> client_tls(std::string_view alpn) {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) return failure(store::openssl::error_text("cannot set up TLS"));
    // The context owns the native handle from here on, so the early returns below free it.
    asio::ssl::context context(native);
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) {
        return failure(store::openssl::error_text("cannot require TLS 1.3"));
    }
    // ALPN names go over the wire behind a length byte: "http/1.1" becomes the byte 8 and then its
    // eight characters. The name must therefore fit in 255 bytes.
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    // Unlike the call above, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
        return failure(store::openssl::error_text("cannot offer " + std::string(alpn)));
    }
    return context;
}

boost::system::error_code adopt(tcp::socket& socket, int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    boost::system::error_code error;
    // The socket must be told its protocol, hence the look at the local address family; until this
    // succeeds the descriptor is not the socket's to close.
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
    if (error) ::close(fd);
    return error;
}

bool finish_before(asio::io_context& io, tcp::socket& socket, const bool& done, Clock::time_point deadline) {
    // An io_context that ran out of work in an earlier call stays stopped until restarted.
    io.restart();
    while (!done && io.run_one_until(deadline) != 0) {
    }
    if (done) return true;
    boost::system::error_code ignored;
    socket.close(ignored);
    // Closing only queues the aborted handler. It is run here because it writes to the caller's
    // locals by reference, which may be gone once the caller returns.
    io.restart();
    io.run();
    return false;
}

Handshake pinned_handshake(TlsStream& stream, asio::io_context& io, const std::string& fingerprint,
                           Clock::time_point deadline) {
    // Shared because the stream keeps the callback, and with it this record, after this function
    // has returned.
    auto pin = std::make_shared<PinCheck>(PinCheck{fingerprint});
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback([pin](bool, asio::ssl::verify_context& context) {
        // Only the agent's own certificate is pinned; whatever else it sends
        // along proves nothing either way.
        X509_STORE_CTX* store = context.native_handle();
        // Depth 0 is the peer's own certificate; higher depths are its issuers.
        if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
        const bool paired = fingerprint_of(X509_STORE_CTX_get_current_cert(store)) == pin->fingerprint;
        (paired ? pin->matched : pin->refused) = true;
        return paired;
    });
    Handshake result;
    bool done = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& error) {
        result.error = error;
        done = true;
    });
    result.timed_out = !finish_before(io, stream.next_layer(), done, deadline);
    // A handshake that never showed the callback a certificate has not
    // shown the paired one either.
    result.pin_refused = pin->refused || (!result.timed_out && !result.error && !pin->matched);
    return result;
}

std::string tls_error_text(const boost::system::error_code& error, std::string_view closed) {
    if (error.category() == asio::error::get_ssl_category()) {
        std::array<char, 256> text{};
        ERR_error_string_n(static_cast<unsigned int>(error.value()), text.data(), text.size());
        return text.data();
    }
    // This comes before the system category below, since a reset or broken pipe belongs to that
    // category too and would get the strerror text.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
        error == asio::error::connection_reset || error == asio::error::broken_pipe) {
        return std::string(closed);
    }
    if (error.category() == boost::system::system_category()) return std::strerror(error.value());
    return error.message();
}

}  // namespace kestrimon::ctl
