// Reaching an agent: a TCP connection to its stored address, its host, or
// wherever DNS-SD finds its server id now; then TLS whose certificate must
// match the fingerprint taken at pairing (the pin stands in for a CA and a
// host-name check), or plain TCP for an agent run with --plain. Everything a
// command does on the network happens before one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "problem.hpp"

namespace kestrimon::ctl {

using Clock = std::chrono::steady_clock;

// One address may take this long to accept a connection.
inline constexpr std::chrono::milliseconds kConnectLimit{3000};
// Reaching an agent, the TLS handshake and its answer all happen within this
// (`watch`: each attempt to connect).
inline constexpr std::chrono::milliseconds kCommandLimit{10000};

// Where and how to reach one agent.
struct Destination {
    std::string name;                    // for messages: the agent's name, or its host
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> address;  // tried first when known
    std::string server_id;               // for finding it again through DNS-SD; empty: do not
    bool tls = true;
    std::string fingerprint;             // the pin, with TLS
    // A bearer token will be sent. Without TLS nothing proves who answers at
    // an address DNS-SD names, so such an agent is then not looked for there.
    bool carries_token = true;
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
// resolves to), then DNS-SD by server id. Each attempt waits kConnectLimit at
// most, and none starts after `deadline`. A --plain agent that carries a
// token and is found only elsewhere through DNS-SD is a failure saying that
// it moved and how to pair again.
Outcome<Reached> connect_tcp(const Destination& destination, Clock::time_point deadline);

// The line for a deadline that passed: "no answer from "Studio" at
// studio.local:47801 in 10 s".
std::string no_answer(const Destination& destination);

// "host:port", with brackets around an IPv6 address.
std::string host_port(std::string_view host, std::uint16_t port);

// The one line for a certificate that is not the paired one.
std::string pin_refusal(std::string_view host, std::uint16_t port);

// One connection for request-and-answer use, blocking with time limits.
class Connection {
public:
    // Reaches the agent and, with TLS (tls.hpp), completes the handshake
    // (ALPN h2) with the pin: a mismatch is a failure with pin_refusal's line. Reads
    // and writes on the connection end at `deadline` too.
    static Outcome<Connection> open(const Destination& destination, Clock::time_point deadline);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    const Reached& reached() const { return reached_; }
    // How long reaching the agent and the TLS handshake (with the pin check) took.
    std::chrono::microseconds connect_time() const { return connect_time_; }
    std::chrono::microseconds tls_time() const { return tls_time_; }
    // Everything, or an error text.
    Result<void, std::string> write(std::string_view bytes);
    // Some bytes (0 at the end of the stream), or an error text.
    Result<std::size_t, std::string> read(char* into, std::size_t size);
    // The deadline passed during a read or a write: the error to report is
    // no_answer's line.
    bool timed_out() const { return timed_out_; }

private:
    struct Io;
    Connection(Reached reached, Clock::time_point deadline);
    Reached reached_;
    Clock::time_point deadline_;
    bool timed_out_ = false;
    std::unique_ptr<Io> io_;
    std::chrono::microseconds connect_time_{0};
    std::chrono::microseconds tls_time_{0};
};

}  // namespace kestrimon::ctl
