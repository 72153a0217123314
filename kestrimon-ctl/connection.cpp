/*
 * Opens a connection to an agent and moves bytes over it, with or without TLS, under one deadline
 * set when it is opened. Connection::open first has connect_tcp find a reachable address: the one
 * last reached, then the host name, then whatever DNS-SD announces for the server id. For a TLS
 * agent it then does the handshake against the pinned fingerprint and insists on HTTP/2. After
 * that, write and read each start one asynchronous operation and run the connection's own
 * io_context until it completes or the deadline passes, so callers see plain blocking calls.
 */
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

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "discover.hpp"
#include "tls.hpp"

namespace kestrimon::ctl {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long the DNS-SD search for a moved agent may take.
constexpr std::chrono::milliseconds kRediscoverLimit{3000};

// Rounds up, so that 0.3 ms left becomes 1 ms and not a zero wait, and stops at zero once the
// deadline is past: a negative timeout would make poll wait without limit.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds{0});
}

// One connection attempt to one address, waiting kConnectLimit at most and
// not past `deadline`; the descriptor stays non-blocking. The error is the
// system's text.
Result<int, std::string> connect_address(const sockaddr* address, socklen_t size, Clock::time_point deadline) {
    // Non-blocking from the start, so that connect returns at once and poll can bound the wait;
    // SOCK_CLOEXEC keeps the descriptor from programs this process may execute.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    // Holds the outcome of the attempt, 0 for connected. It is a copy of errno because the close
    // further down may change errno before the text is made.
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
                // Becoming ready only means that the attempt has ended. SO_ERROR says how, and
                // overwrites the EINPROGRESS in `error`: 0 when connected, or a code such as
                // ECONNREFUSED.
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        return fail(std::string(std::strerror(error)));
    }
    // Sends small writes at once instead of holding them back to be merged. The result is ignored
    // because the connection works without it.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The address as text without any name lookup; empty when it cannot be written out.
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
    // The port is passed as digits, so no service name is looked up. With numeric_only the host
    // must be an address literal too, which keeps the resolver from asking the network.
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        return fail(host + ": " + ::gai_strerror(error));
    }
    // Frees the whole result list on every way out, including the return from inside the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    std::string last = host + ": no address";
    // The deadline is checked before each address, so a host with many dead addresses does not
    // start new attempts after it. The first address that connects wins, and its numeric form is
    // recorded in the result.
    for (const addrinfo* at = found; at != nullptr && Clock::now() < deadline; at = at->ai_next) {
        auto fd = connect_address(at->ai_addr, at->ai_addrlen, deadline);
        if (fd) return Reached{*fd, host, port, numeric(at->ai_addr, at->ai_addrlen), false};
        last = host_port(numeric(at->ai_addr, at->ai_addrlen), port) + ": " + fd.error();
    }
    return fail(std::move(last));
}

}  // namespace

std::string host_port(std::string_view host, std::uint16_t port) {
    // A colon can only come from an IPv6 address here, and brackets keep it apart from the port:
    // "::1" with 8443 gives "[::1]:8443", "box" gives "box:8443".
    const bool v6 = host.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::string no_answer(const Destination& destination) {
    const std::string where = host_port(destination.host, destination.port);
    // An agent without a name of its own, where name and host are equal, is shown by its place
    // alone instead of twice.
    const std::string who = destination.name == destination.host ? where : "\"" + destination.name + "\" at " + where;
    return "no answer from " + who + " in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCommandLimit).count()) + " s";
}

// Tries places from the cheapest to the most costly and returns the first that accepts a TCP
// connection. It proves nothing about who answered; for a TLS agent that is left to the handshake
// in Connection::open. Running out of time gives the "no answer" failure, not the last connection
// error.
Outcome<Reached> connect_tcp(const Destination& destination, Clock::time_point deadline) {
    std::string why;
    if (destination.address) {
        auto reached = connect_host(*destination.address, destination.port, true, deadline);
        if (reached) {
            // connect_host put the numeric address here as the host; the name from the destination
            // is restored, while the address stays in its own field.
            reached->host = destination.host;
            return std::move(*reached);
        }
        why = reached.error();
    }
    if (Clock::now() >= deadline) return failure(no_answer(destination));
    // Skipped when the host is the very address that just failed, as it would only repeat the
    // attempt.
    if (!destination.address || *destination.address != destination.host) {
        auto reached = connect_host(destination.host, destination.port, false, deadline);
        if (reached) return std::move(*reached);
        why = reached.error();
    }
    if (Clock::now() >= deadline) return failure(no_answer(destination));
    std::string line = "cannot reach \"" + destination.name + "\" at " + host_port(destination.host, destination.port) +
                       " (" + why + ")";
    // DNS-SD results are matched by server id, so without one there is nothing to search for.
    if (destination.server_id.empty()) return failure(line + "; is the agent running?");
    // True when a token would be sent to a peer that shows no certificate. A place learned from
    // DNS-SD is then only reported, never connected to.
    const bool unproven = !destination.tls && destination.carries_token;

    // The first answer usually settles it. When it does not (a record of the
    // agent's previous start still in the cache), a whole browse follows
    // and every place it names is tried.
    std::vector<std::string> tried;
    std::string last;
    for (const bool whole : {false, true}) {
        // Worked out anew for each round, so the second browse gets only the time the first one
        // left, and at most kRediscoverLimit.
        const auto limit = std::min(kRediscoverLimit, left_until(deadline));
        auto found = browse(limit, whole ? std::nullopt : std::optional(destination.server_id));
        if (!found) return failure(line + ", and cannot look for it through DNS-SD: " + found.error().line);
        for (const Found& service : *found) {
            const std::string place = host_port(service.address, service.port);
            // Passes over other agents and places already tried; the whole browse usually names
            // again what the first one found.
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
            // A service announced without a host name is known by its address, so the host is not
            // left empty.
            reached->host = service.host.empty() ? service.address : service.host;
            // Tells the caller that the agent answered at a place found through DNS-SD, not at the
            // one in the destination.
            reached->rediscovered = true;
            return std::move(*reached);
        }
        if (Clock::now() >= deadline) return failure(no_answer(destination));
    }
    // Tells an agent that was announced but did not accept a connection from one that was not
    // announced at all; `last` has a text only in the first case.
    if (!tried.empty()) {
        return failure(line + ", nor where DNS-SD finds it (" + last + "); is the agent running?");
    }
    return failure(line + ", and DNS-SD does not find it on the network; is the agent running?");
}

std::string pin_refusal(std::string_view host, std::uint16_t port) {
    return "the agent at " + host_port(host, port) +
           " presents a certificate that does not match the one paired with; refusing";
}

// The socket, and the TLS stream over it when the agent speaks TLS; every
// operation runs on `io` until it completes or the deadline passes.
struct Connection::Io {
    // Declared first, so destroyed last: the socket and the TLS stream need the io_context while
    // they exist. For the same reason `context` stands before `tls`.
    asio::io_context io;
    tcp::socket socket{io};
    std::optional<asio::ssl::context> context;
    std::optional<TlsStream> tls;

    // Once TLS is set up, `socket` has been moved into the stream and no longer holds the
    // connection, so code that needs the TCP socket has to ask here.
    tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
};

Connection::Connection(Reached reached, Clock::time_point deadline)
    : reached_(std::move(reached)), deadline_(deadline), io_(std::make_unique<Io>()) {}

// Either returns a connection ready for HTTP/2 bytes or a failure. The deadline covers connecting
// and the handshake, and stays in force for each later read and write.
Outcome<Connection> Connection::open(const Destination& destination, Clock::time_point deadline) {
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    };
    const auto started = Clock::now();
    auto reached = connect_tcp(destination, deadline);
    if (!reached) return fail(std::move(reached).error());
    // Takes the descriptor out of the Reached that the connection keeps, leaving -1 there, so that
    // only the socket refers to it from now on.
    const int fd = std::exchange(reached->fd, -1);
    Connection connection(std::move(*reached), deadline);
    if (const auto error = adopt(connection.io_->socket, fd)) {
        return failure("cannot use the connection: " + error.message());
    }
    // Includes name resolution, failed attempts and any DNS-SD search, not just the final TCP
    // connect.
    connection.connect_time_ = since(started);
    // Without TLS there is no ALPN, so the protocol is not checked here.
    if (!destination.tls) return connection;

    const auto handshake = Clock::now();
    const Reached& at = connection.reached_;
    Io& io = *connection.io_;
    auto context = client_tls("h2");
    if (!context) return fail(std::move(context).error());
    // The context must be in its final place before the stream is made from it, and the socket is
    // moved into the stream.
    io.context.emplace(std::move(*context));
    io.tls.emplace(std::move(io.socket), *io.context);
    const Handshake shaken = pinned_handshake(*io.tls, io.io, destination.fingerprint, deadline);
    // Asked first, so that a wrong certificate is reported as such and not as a general handshake
    // error.
    if (shaken.pin_refused) return failure(pin_refusal(at.host, at.port));
    if (shaken.timed_out) return failure(no_answer(destination));
    if (shaken.error) {
        return failure("TLS handshake with " + host_port(at.host, at.port) +
                       " failed: " + tls_error_text(shaken.error, "the connection was closed") +
                       "; is it an agent run with --plain?");
    }
    // OpenSSL leaves the pointer null and the length 0 when no protocol was agreed. That becomes
    // an empty view, which differs from "h2" and is refused like a wrong protocol.
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(io.tls->native_handle(), &protocol, &length);
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocol == nullptr ? 0 : length) != "h2") {
        return failure("the agent at " + host_port(at.host, at.port) + " does not offer HTTP/2");
    }
    connection.tls_time_ = since(handshake);
    return connection;
}

// Moves only the pointer to Io, so the io_context, socket and TLS stream keep their addresses and
// their references to each other stay valid. The connection moved from has no Io left and must not
// be read from or written to.
Connection::Connection(Connection&& other) noexcept
    : reached_(std::exchange(other.reached_, Reached{})),
      deadline_(other.deadline_),
      timed_out_(other.timed_out_),
      io_(std::move(other.io_)),
      connect_time_(other.connect_time_),
      tls_time_(other.tls_time_) {}

// Defined here because Io is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
Connection::~Connection() = default;

// Returns success only when all bytes were written. `bytes` must stay valid during the call, as
// the buffer only refers to them.
Result<void, std::string> Connection::write(std::string_view bytes) {
    boost::system::error_code error;
    bool done = false;
    // Writes into locals by reference, so it must not run after this function has returned.
    const auto finished = [&](const boost::system::error_code& result, std::size_t) {
        error = result;
        done = true;
    };
    const asio::const_buffer buffer(bytes.data(), bytes.size());
    if (io_->tls) {
        asio::async_write(*io_->tls, buffer, finished);
    } else {
        asio::async_write(io_->socket, buffer, finished);
    }
    if (!finish_before(io_->io, io_->lowest(), done, deadline_)) {
        // Remembered so that the caller can tell a missed deadline from a broken connection; the
        // error text alone would not be a sound test.
        timed_out_ = true;
        return fail(std::string("timed out"));
    }
    if (!error) return {};
    if (io_->tls) return fail(tls_error_text(error, "the connection was closed"));
    // A plain socket reports system error numbers, which strerror can name; errors of the TLS
    // stream can come from other categories and need tls_error_text.
    return fail(std::string(std::strerror(error.value())));
}

// Hands over whatever arrives first, which may be fewer than `size` bytes, so callers loop. A
// result of 0 means the end of the stream.
Result<std::size_t, std::string> Connection::read(char* into, std::size_t size) {
    boost::system::error_code error;
    std::size_t got = 0;
    bool done = false;
    const auto finished = [&](const boost::system::error_code& result, std::size_t count) {
        error = result;
        got = count;
        done = true;
    };
    const asio::mutable_buffer buffer(into, size);
    if (io_->tls) {
        io_->tls->async_read_some(buffer, finished);
    } else {
        io_->socket.async_read_some(buffer, finished);
    }
    if (!finish_before(io_->io, io_->lowest(), done, deadline_)) {
        timed_out_ = true;
        return fail(std::string("timed out"));
    }
    // The end of the stream, with or without the agent's close_notify.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return std::size_t{0};
    if (!error) return got;
    if (io_->tls) return fail(tls_error_text(error, "the connection broke"));
    return fail(std::string(std::strerror(error.value())));
}

}  // namespace kestrimon::ctl
