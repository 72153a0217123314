// Reaching an agent: a TCP connection to its stored address, its host, or
// wherever DNS-SD finds its server id now; then TLS whose certificate must
// match the fingerprint taken at pairing (the pin stands in for a CA and a
// host-name check), or plain TCP for an agent run with --plain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "problem.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace kestrimon::ctl {

inline constexpr std::chrono::milliseconds kConnectLimit{3000};
inline constexpr std::chrono::milliseconds kReplyLimit{10000};

// Where and how to reach one agent.
struct Destination {
    std::string name;                    // for messages: the agent's name, or its host
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> address;  // tried first when known
    std::string server_id;               // for finding it again through DNS-SD; empty: do not
    bool tls = true;
    std::string fingerprint;             // the pin, with TLS
};

// Where a TCP connection ended up.
struct Reached {
    int fd = -1;
    std::string host;     // the host it was reached under
    std::uint16_t port = 0;
    std::string address;  // numeric
    bool rediscovered = false;  // found again through DNS-SD
};

// Connects, trying the stored address, then the host (every address it
// resolves to), then DNS-SD by server id. Each attempt waits kConnectLimit.
Outcome<Reached> connect_tcp(const Destination& destination);

// "host:port", with brackets around an IPv6 address.
std::string host_port(std::string_view host, std::uint16_t port);

// The SHA-256 of the peer certificate's DER, lower-case hex; empty without one.
std::string peer_fingerprint(SSL* ssl);
// The one line for a certificate that is not the paired one.
std::string pin_refusal(std::string_view host, std::uint16_t port);

// A client TLS configuration: TLS 1.3, the given ALPN protocol, no CA or host
// checks (the caller compares the pin after the handshake).
Outcome<std::shared_ptr<SSL_CTX>> client_tls(std::string_view alpn);

// One connection for request-and-answer use, blocking with time limits.
class Connection {
public:
    // Reaches the agent and, with TLS, completes the handshake (ALPN h2) and
    // checks the pin: a mismatch is a failure with pin_refusal's line.
    static Outcome<Connection> open(const Destination& destination);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    const Reached& reached() const { return reached_; }
    // Everything, or an error text.
    Result<void, std::string> write(std::string_view bytes);
    // Some bytes (0 at the end of the stream), or an error text.
    Result<std::size_t, std::string> read(char* into, std::size_t size);

private:
    Connection(Reached reached, std::shared_ptr<SSL_CTX> context, SSL* ssl)
        : reached_(std::move(reached)), context_(std::move(context)), ssl_(ssl) {}
    Reached reached_;
    std::shared_ptr<SSL_CTX> context_;
    SSL* ssl_ = nullptr;
};

}  // namespace kestrimon::ctl
