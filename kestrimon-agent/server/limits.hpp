// What keeps clients that never finish, or never pair, from holding the
// agent: the time limit of each phase of a connection, the caps on
// connections that have not yet shown a paired device's token and on those
// that have, and the budget for request bodies and heads held for them. The
// transports decide which phase a connection is in; this module only keeps
// count, closes, and gives memory back to the system after a flood.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrimon::server {

// A TLS connection (or a plain one) that has not sent the first byte of a
// request by then is closed.
inline constexpr std::chrono::seconds kFirstRequestLimit{30};
// A kept-alive connection waiting for its next request.
inline constexpr std::chrono::seconds kIdleLimit{60};
// From the first byte of a request head to its end.
inline constexpr std::chrono::seconds kHeadLimit{10};
// A body read, or an answer written, that makes no progress for this long.
inline constexpr std::chrono::seconds kStallLimit{30};

// Connections that have not presented a paired device's token, in total and
// from one peer address. Past a cap one of them that is not being answered
// is closed to make room, so a paired phone always gets in: one of the
// address that holds the most, the oldest of those, and never one younger
// than kEvictionGrace while an older one can go (a phone may take a moment
// between its handshake and its request; a flood churns).
inline constexpr std::size_t kMaxUnauthenticated = 256;
inline constexpr std::size_t kMaxUnauthenticatedPerPeer = 128;
inline constexpr std::chrono::seconds kEvictionGrace{2};

// Connections one paired device may hold at once, of any kind (its
// WebSocket sessions past their own cap close but may linger in their
// closing handshake): a token that opens connections without end uses up
// its own share, not the room other phones need.
inline constexpr std::size_t kMaxConnectionsPerDevice = 64;

// Descriptors that connections of paired devices leave to everything else:
// the unauthenticated connections and the agent's own files and sockets.
inline constexpr std::size_t kDescriptorReserve = kMaxUnauthenticated + 256;
// How long a device refused for want of descriptors is asked to wait.
inline constexpr std::string_view kRetryAfterFull = "5";

struct HttpResponse;
// The answer to a paired device's request past that cap, the same on both
// HTTP versions: 503 with Retry-After (kRetryAfterFull).
HttpResponse devices_full_response();

// Request bodies and heads held for unauthenticated requests that have not
// ended: per connection, and by the whole server.
inline constexpr std::size_t kMaxPublicBodiesPerConnection = 256 * 1024;
inline constexpr std::size_t kMaxPublicBodies = 8 * 1024 * 1024;
// Of those, header bytes held for one unauthenticated connection: one full
// request head.
inline constexpr std::size_t kMaxPublicHeadersPerConnection = 64 * 1024;
// What each connection may hold without asking the server-wide budget, so a
// phone's ordinary request gets in while strangers have spent the budget.
// The cap on unauthenticated connections bounds the sum.
inline constexpr std::size_t kPublicReserve = 16 * 1024;

// After a load of at least this many connections has fallen to a quarter,
// freed memory is handed back to the system, at most once per kTrimInterval.
inline constexpr std::size_t kTrimAfterLoad = 64;
inline constexpr std::chrono::seconds kTrimInterval{1};

class ConnectionRegistry;

// One connection's deadline and standing. Lives on the connection's strand;
// every member is called there, except that the registry may ask it to close
// from anywhere (which posts to the strand).
class ConnectionGuard {
public:
    // `close` ends the connection's socket; it runs on the strand of
    // `executor` when the deadline passes or the registry needs the room.
    ConnectionGuard(boost::asio::any_io_executor executor, std::function<void()> close,
                    std::shared_ptr<ConnectionRegistry> registry = nullptr, std::string peer = {});
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard();

    // Closes the connection unless the deadline is moved again within `limit`.
    void expire_after(std::chrono::steady_clock::duration limit);
    // No deadline, for a phase that has no limit.
    void no_deadline();
    // True once the deadline has closed the connection.
    bool expired() const;
    // Replaces what expiry does, e.g. a GOAWAY instead of closing at once.
    void on_expiry(std::function<void()> action);

    // The token of paired device `device` was accepted on this connection:
    // it no longer counts against the caps on unauthenticated connections
    // but among the authenticated ones, and that device's. False when either
    // is at its cap: the connection stays unauthenticated, and the transport
    // answers 503 with Retry-After (kRetryAfterFull) and ends it.
    bool authenticated(const std::string& device);
    bool is_authenticated() const { return authenticated_; }
    // While busy (a request is being answered) the connection is never
    // closed to make room.
    void busy(bool busy);
    // The server's count of body bytes held for unauthenticated requests;
    // null without a registry.
    std::atomic<std::size_t>* public_bodies() const;
    // The peer's address, as given; empty when unknown.
    const std::string& peer() const { return peer_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<ConnectionRegistry> registry_;
    std::uint64_t ticket_ = 0;
    bool authenticated_ = false;
    std::string device_;  // once authenticated
    std::string peer_;
};

// The connections of one server: the unauthenticated ones, oldest first,
// and the count of authenticated ones.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    using Clock = std::chrono::steady_clock;

    // Without `max_authenticated`, the cap follows from the open-file limit
    // at the time (authenticated_cap).
    explicit ConnectionRegistry(std::size_t max_total = kMaxUnauthenticated,
                                std::size_t max_per_peer = kMaxUnauthenticatedPerPeer,
                                std::size_t max_authenticated = 0,
                                std::size_t max_per_device = kMaxConnectionsPerDevice);

    // Counts a new connection in, closing an idle one when a cap is reached
    // (one of the same peer when that peer is over its cap). The ticket
    // names the connection from then on.
    std::uint64_t enter(const std::string& peer, std::function<void()> drop, Clock::time_point now = Clock::now());
    void leave(std::uint64_t ticket);
    void busy(std::uint64_t ticket, bool busy);
    // Moves the connection among the authenticated ones, as `device`'s;
    // false (and nothing changed) when they, or that device's, are at
    // their cap.
    bool authenticate(std::uint64_t ticket, const std::string& device);
    // An authenticated connection of `device` has ended.
    void leave_authenticated(const std::string& device);

    std::size_t unauthenticated() const;
    std::size_t authenticated() const;
    std::size_t max_authenticated() const { return max_authenticated_; }
    std::size_t max_per_device() const { return max_per_device_; }
    // Body and head bytes of unauthenticated requests held by the whole server.
    std::atomic<std::size_t>& public_bodies() { return public_bodies_; }
    // Times freed memory has been handed back to the system.
    std::size_t trims() const { return trims_.load(); }

private:
    struct Entry {
        std::string peer;
        std::function<void()> drop;
        Clock::time_point since;
        bool busy = false;
    };
    using Entries = std::map<std::uint64_t, Entry>;

    Entries::iterator victim(const std::string* of_peer, Clock::time_point now);
    void drop(Entries::iterator it, std::vector<std::function<void()>>& dropped);
    void erase(Entries::iterator it);
    // Called with the lock held after a connection has gone; true when the
    // caller should trim (outside the lock).
    bool load_fell();

    const std::size_t max_total_;
    const std::size_t max_per_peer_;
    const std::size_t max_authenticated_;
    const std::size_t max_per_device_;
    mutable std::mutex lock_;
    std::uint64_t next_ = 1;
    Entries entries_;  // by ticket: oldest first
    std::unordered_map<std::string, std::size_t> per_peer_;
    std::size_t authenticated_ = 0;
    std::unordered_map<std::string, std::size_t> per_device_;
    std::size_t peak_ = 0;  // connections at most since the last trim
    Clock::time_point last_trim_{};
    std::atomic<std::size_t> trims_{0};
    std::atomic<std::size_t> public_bodies_{0};
};

// The bytes one connection holds for unauthenticated requests that have not
// ended, against its own budget and the server's (shared by all
// connections). Lives on the connection's strand; the shared count is atomic.
class HeldBytes {
public:
    explicit HeldBytes(std::atomic<std::size_t>* shared, std::size_t per_connection = kMaxPublicBodiesPerConnection,
                       std::size_t server = kMaxPublicBodies, std::size_t reserve = kPublicReserve);
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes();

    // Counts `n` more bytes; false, counting nothing, when the connection's
    // budget or the server's is spent. The first `reserve` bytes of a
    // connection never fail for the server's budget.
    bool take(std::size_t n);
    // Gives back bytes taken earlier.
    void give(std::size_t n);
    std::size_t held() const { return held_; }

private:
    std::atomic<std::size_t>* shared_;
    const std::size_t per_connection_;
    const std::size_t server_;
    const std::size_t reserve_;
    std::size_t held_ = 0;
};

// Raises the soft limit on open files to the hard limit, so that the caps
// above, not the system's default of 1,024, decide who gets in.
void raise_open_file_limit();
// The soft limit on open files now.
std::size_t open_file_limit();
// Connections of paired devices allowed under an open-file limit: all but
// kDescriptorReserve, or half when the limit is too low for that.
std::size_t authenticated_cap(std::size_t open_files);

}  // namespace kestrimon::server
