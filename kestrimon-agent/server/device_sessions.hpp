// How many WebSocket sessions each paired device holds at once, across all
// of the server's threads. A phone that lost its network and reconnects
// leaves its old sessions behind until TCP notices; closing the oldest when
// one too many opens keeps that phone working, while one token can never
// hold more than a handful of descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kestrimon::server {

inline constexpr std::size_t kMaxSessionsPerDevice = 8;

class DeviceSessions {
public:
    // Asks a session to close; called from any thread, with no lock held.
    using Close = std::function<void()>;

    // A session's place among its device's; leaving it (destroying the
    // ticket) makes room.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), serial_(other.serial_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class DeviceSessions;
        using Key = std::pair<const void*, std::string>;
        Ticket(DeviceSessions* owner, Key key, std::uint64_t serial)
            : owner_(owner), key_(std::move(key)), serial_(serial) {}
        DeviceSessions* owner_ = nullptr;
        Key key_;
        std::uint64_t serial_ = 0;
    };

    explicit DeviceSessions(std::size_t limit = kMaxSessionsPerDevice) : limit_(limit) {}
    DeviceSessions(const DeviceSessions&) = delete;
    DeviceSessions& operator=(const DeviceSessions&) = delete;

    // The server's: `scope` tells apart the agents of one process (tests
    // run several servers side by side; a program runs one).
    static DeviceSessions& shared();

    // Counts a new session of `device`; when that makes one too many, the
    // device's oldest session is asked to close (by its `close`) and no
    // longer counted.
    Ticket join(const void* scope, std::string_view device, Close close);

    // Sessions counted for the device now.
    std::size_t count(const void* scope, std::string_view device) const;

private:
    struct Entry {
        std::uint64_t serial;
        Close close;
    };
    void leave(const Ticket::Key& key, std::uint64_t serial);

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::uint64_t last_serial_ = 0;
    // Per device, oldest first.
    std::map<Ticket::Key, std::deque<Entry>, std::less<>> devices_;
};

}  // namespace kestrimon::server
