// What keeps clients that never finish, or never pair, from holding the
// agent: the time limit of each phase of a connection, the caps on
// connections that have not yet shown a paired device's token, and the
// budget for request bodies held before that. The transports decide which
// phase a connection is in; this module only keeps count and closes.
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
#include <unordered_map>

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
// from one peer address. Past a cap the oldest of them that is not being
// answered is closed to make room, so a paired phone always gets in.
inline constexpr std::size_t kMaxUnauthenticated = 256;
inline constexpr std::size_t kMaxUnauthenticatedPerPeer = 128;

// Request bodies held for unauthenticated requests: per connection, and by
// the whole server.
inline constexpr std::size_t kMaxPublicBodiesPerConnection = 256 * 1024;
inline constexpr std::size_t kMaxPublicBodies = 8 * 1024 * 1024;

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

    // A paired device's token was accepted on this connection: it no longer
    // counts against the caps.
    void authenticated();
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
    std::string peer_;
};

// The unauthenticated connections of one server, oldest first.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    ConnectionRegistry(std::size_t max_total = kMaxUnauthenticated,
                       std::size_t max_per_peer = kMaxUnauthenticatedPerPeer);

    // Counts a new connection in, closing the oldest idle one (of the same
    // peer when that peer is over its cap) when a cap is reached. The ticket
    // names the connection from then on.
    std::uint64_t enter(const std::string& peer, std::function<void()> drop);
    void leave(std::uint64_t ticket);
    void busy(std::uint64_t ticket, bool busy);

    std::size_t unauthenticated() const;
    // Body bytes of unauthenticated requests held by the whole server.
    std::atomic<std::size_t>& public_bodies() { return public_bodies_; }

private:
    struct Entry {
        std::string peer;
        std::function<void()> drop;
        bool busy = false;
    };
    const std::size_t max_total_;
    const std::size_t max_per_peer_;
    mutable std::mutex lock_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // by ticket: oldest first
    std::unordered_map<std::string, std::size_t> per_peer_;
    std::atomic<std::size_t> public_bodies_{0};
};

// Raises the soft limit on open files to the hard limit, so that the caps
// above, not the system's default of 1,024, decide who gets in.
void raise_open_file_limit();

}  // namespace kestrimon::server
