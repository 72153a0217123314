#include "connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "discover.hpp"
#include "store/identity.hpp"
#include "store/openssl_ptr.hpp"

namespace kestrimon::ctl {
namespace {

// How long the DNS-SD search for a moved agent may take.
constexpr std::chrono::milliseconds kRediscoverLimit{3000};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds{0});
}

// One connection attempt to one address, waiting kConnectLimit at most and
// not past `deadline`; the descriptor stays non-blocking. The error is the
// system's text.
Result<int, std::string> connect_address(const sockaddr* address, socklen_t size, Clock::time_point deadline) {
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    int error = 0;
    if (::connect(fd, address, size) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            const auto limit = std::min(kConnectLimit, left_until(deadline));
            const int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = errno;
            } else {
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        return fail(std::string(std::strerror(error)));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::string numeric(const sockaddr* address, socklen_t size) {
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(address, size, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text.data();
}

// Every address of `host` in turn; the error of the last attempt, or why the
// host does not resolve.
Result<Reached, std::string> connect_host(const std::string& host, std::uint16_t port, bool numeric_only,
                                          Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        return fail(host + ": " + ::gai_strerror(error));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    std::string last = host + ": no address";
    for (const addrinfo* at = found; at != nullptr && Clock::now() < deadline; at = at->ai_next) {
        auto fd = connect_address(at->ai_addr, at->ai_addrlen, deadline);
        if (fd) return Reached{*fd, host, port, numeric(at->ai_addr, at->ai_addrlen), false};
        last = host_port(numeric(at->ai_addr, at->ai_addrlen), port) + ": " + fd.error();
    }
    return fail(std::move(last));
}

}  // namespace

std::string host_port(std::string_view host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::string no_answer(const Destination& destination) {
    const std::string where = host_port(destination.host, destination.port);
    const std::string who = destination.name == destination.host ? where : "\"" + destination.name + "\" at " + where;
    return "no answer from " + who + " in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCommandLimit).count()) + " s";
}

Outcome<Reached> connect_tcp(const Destination& destination, Clock::time_point deadline) {
    std::string why;
    if (destination.address) {
        auto reached = connect_host(*destination.address, destination.port, true, deadline);
        if (reached) {
            reached->host = destination.host;
            return std::move(*reached);
        }
        why = reached.error();
    }
    if (Clock::now() >= deadline) return failure(no_answer(destination));
    if (!destination.address || *destination.address != destination.host) {
        auto reached = connect_host(destination.host, destination.port, false, deadline);
        if (reached) return std::move(*reached);
        why = reached.error();
    }
    if (Clock::now() >= deadline) return failure(no_answer(destination));
    std::string line = "cannot reach \"" + destination.name + "\" at " + host_port(destination.host, destination.port) +
                       " (" + why + ")";
    if (destination.server_id.empty()) return failure(line + "; is the agent running?");
    const bool unproven = !destination.tls && destination.carries_token;

    // The first answer usually settles it. When it does not (a record of the
    // agent's previous start still in the cache), a whole browse follows
    // and every place it names is tried.
    std::vector<std::string> tried;
    std::string last;
    for (const bool whole : {false, true}) {
        const auto limit = std::min(kRediscoverLimit, left_until(deadline));
        auto found = browse(limit, whole ? std::nullopt : std::optional(destination.server_id));
        if (!found) return failure(line + ", and cannot look for it through DNS-SD: " + found.error().line);
        for (const Found& service : *found) {
            const std::string place = host_port(service.address, service.port);
            if (service.server_id != destination.server_id ||
                std::find(tried.begin(), tried.end(), place) != tried.end()) {
                continue;
            }
            if (unproven) {
                // Anyone can announce any server id; only a certificate
                // would show that this is the agent the token belongs to.
                return failure("\"" + destination.name + "\" is no longer at " +
                               host_port(destination.host, destination.port) + "; DNS-SD names " + place +
                               " for it, but an agent run with --plain cannot prove who it is there, so its token is "
                               "not sent; if it moved, pair again: kestrimon-ctl pair-code on its computer, then "
                               "kestrimon-ctl pair LINK here");
            }
            if (Clock::now() >= deadline) return failure(no_answer(destination));
            tried.push_back(place);
            auto reached = connect_host(service.address, service.port, true, deadline);
            if (!reached) {
                last = reached.error();
                continue;
            }
            reached->host = service.host.empty() ? service.address : service.host;
            reached->rediscovered = true;
            return std::move(*reached);
        }
        if (Clock::now() >= deadline) return failure(no_answer(destination));
    }
    if (!tried.empty()) {
        return failure(line + ", nor where DNS-SD finds it (" + last + "); is the agent running?");
    }
    return failure(line + ", and DNS-SD does not find it on the network; is the agent running?");
}

std::string peer_fingerprint(SSL* ssl) {
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) return {};
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return {};
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &cursor) != size) return {};
    return store::sha256_hex(der);
}

std::string pin_refusal(std::string_view host, std::uint16_t port) {
    return "the agent at " + host_port(host, port) +
           " presents a certificate that does not match the one paired with; refusing";
}

Outcome<std::shared_ptr<SSL_CTX>> client_tls(std::string_view alpn) {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) return failure(store::openssl::error_text("cannot set up TLS"));
    std::shared_ptr<SSL_CTX> context(native, SSL_CTX_free);
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) return failure(store::openssl::error_text("cannot require TLS 1.3"));
    // No CA and no host name stand behind an agent's certificate: it is
    // self-signed, and the pin compared after the handshake replaces both.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    if (SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
        return failure(store::openssl::error_text("cannot offer " + std::string(alpn)));
    }
    return context;
}

Outcome<Connection> Connection::open(const Destination& destination, Clock::time_point deadline) {
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    };
    const auto started = Clock::now();
    auto reached = connect_tcp(destination, deadline);
    if (!reached) return fail(std::move(reached).error());
    Connection connection(std::move(*reached), deadline);
    connection.connect_time_ = since(started);
    if (!destination.tls) return connection;

    const auto handshake = Clock::now();
    const Reached& at = connection.reached_;
    auto context = client_tls("h2");
    if (!context) return fail(std::move(context).error());
    connection.context_ = std::move(*context);
    connection.ssl_ = SSL_new(connection.context_.get());
    if (connection.ssl_ == nullptr || SSL_set_fd(connection.ssl_, at.fd) != 1) {
        return failure(store::openssl::error_text("cannot set up TLS"));
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(connection.ssl_);
        auto again = connection.retry_tls(result, "the connection was closed");
        if (!again && connection.timed_out_) return failure(no_answer(destination));
        if (!again) {
            return failure("TLS handshake with " + host_port(at.host, at.port) + " failed: " + again.error() +
                           "; is it an agent run with --plain?");
        }
        if (!*again) break;
    }
    if (peer_fingerprint(connection.ssl_) != destination.fingerprint) return failure(pin_refusal(at.host, at.port));
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(connection.ssl_, &protocol, &length);
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocol == nullptr ? 0 : length) != "h2") {
        return failure("the agent at " + host_port(at.host, at.port) + " does not offer HTTP/2");
    }
    connection.tls_time_ = since(handshake);
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : reached_(std::exchange(other.reached_, Reached{})),
      deadline_(other.deadline_),
      timed_out_(other.timed_out_),
      context_(std::move(other.context_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      connect_time_(other.connect_time_),
      tls_time_(other.tls_time_) {}

Connection::~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (reached_.fd >= 0) ::close(reached_.fd);
}

bool Connection::wait_for(short events) {
    for (;;) {
        pollfd ready{reached_.fd, events, 0};
        const auto left = left_until(deadline_);
        const int n = left.count() == 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // An error or a hang-up is ready too: the call that follows reports it.
        if (n != 0) return true;
        timed_out_ = true;
        return false;
    }
}

Result<bool, std::string> Connection::retry_tls(int result, std::string_view broke) {
    if (result > 0) return false;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return fail(std::string("timed out"));
        return true;
    }
    if (error == SSL_ERROR_SYSCALL && errno != 0 && errno != EPIPE && errno != ECONNRESET) {
        return fail(std::string(std::strerror(errno)));
    }
    return fail(store::openssl::error_text(std::string(broke)));
}

Result<void, std::string> Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            auto again = retry_tls(n, "the connection was closed");
            if (!again) return fail(std::move(again).error());
        } else {
            const ssize_t n = ::send(reached_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return fail(std::string(std::strerror(errno)));
            if (!wait_for(POLLOUT)) return fail(std::string("timed out"));
        }
    }
    return {};
}

Result<std::size_t, std::string> Connection::read(char* into, std::size_t size) {
    for (;;) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(ssl_, into, static_cast<int>(size));
            if (n > 0) return static_cast<std::size_t>(n);
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (error == SSL_ERROR_SYSCALL && errno == 0) return std::size_t{0};
            auto again = retry_tls(n, "the connection broke");
            if (!again) return fail(std::move(again).error());
            continue;
        }
        const ssize_t n = ::recv(reached_.fd, into, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return fail(std::string(std::strerror(errno)));
        if (!wait_for(POLLIN)) return fail(std::string("timed out"));
    }
}

}  // namespace kestrimon::ctl
