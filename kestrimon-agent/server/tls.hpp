// The server's TLS configuration: TLS 1.3 only, one certificate and its key
// as DER, no client certificates, ALPN "h2" preferred over "http/1.1"; and
// the limit on how often a peer may ask for new keys.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "kestrimon/result.hpp"

namespace kestrimon::server {

// The key may be PKCS#8, PKCS#1 or SEC1; its encoding is recognised from the
// bytes. An unusable certificate or key gives the TLS library's description.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::vector<std::uint8_t>& certificate_der, const std::vector<std::uint8_t>& key_der);

// The protocol that ALPN chose on a finished handshake; empty when none.
std::string_view alpn_protocol(const SSL* ssl);

// A peer may send a TLS 1.3 KeyUpdate now and then; each one costs the agent
// key derivation. More than this many within the window end the connection.
//
// A KeyUpdate that asks for one back ends the connection at once. Its answer
// is written from inside the read that took it, and asio's TLS stream cannot
// do that safely while a write is under way (HTTP/2 and WebSocket write
// while they read): the read waits for the write, then retries without
// writing what it produced, which leaves the answer and the tail of the
// write unsent; or, when another write has started meanwhile, it writes
// beside that one and the peer gets broken records. Phones never ask for
// new keys, and a peer that does would make the agent write for it.
inline constexpr std::size_t kMaxKeyUpdates = 16;
inline constexpr std::chrono::seconds kKeyUpdateWindow{60};

// Counts the KeyUpdate messages that the peer of one TLS connection sends,
// through OpenSSL's message callback, and calls `exceeded` (once) when more
// than kMaxKeyUpdates arrive within kKeyUpdateWindow, or one asks for an
// update back. It is called from inside the read that took the message, on
// the connection's strand, and should close the socket: the read then
// fails. Fixed size whatever the peer sends.
class KeyUpdateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit KeyUpdateLimit(std::function<void()> exceeded);
    KeyUpdateLimit(const KeyUpdateLimit&) = delete;
    KeyUpdateLimit& operator=(const KeyUpdateLimit&) = delete;

    // Counts the messages of this connection from now on. The limit must
    // outlive every read on the connection, since a read runs the count.
    void watch(SSL* ssl);

    // Takes one KeyUpdate that arrived at `now`, asking for one back or not;
    // true (and `exceeded` called the first time) when the connection must
    // end.
    bool arrived(Clock::time_point now, bool answer_wanted);

private:
    bool trip();

    std::function<void()> exceeded_;
    std::array<Clock::time_point, kMaxKeyUpdates> recent_{};  // a ring, oldest at next_ once full
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    bool tripped_ = false;
};

}  // namespace kestrimon::server
