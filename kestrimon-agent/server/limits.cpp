#include "server/limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "server/router.hpp"

namespace kestrimon::server {

namespace asio = boost::asio;

// Shared with the timer's wait and with drops posted by the registry, which
// may outlive the guard: `close` is cleared when the guard goes away.
struct ConnectionGuard::State {
    explicit State(asio::any_io_executor executor) : timer(executor, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    // The deadline itself. The timer runs to it or to an earlier one: a
    // deadline moved later (which every request does, several times) only
    // changes this, and the timer, when it fires, waits on for the rest.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<void()> close;
    std::function<void()> expiry;  // what the deadline does; `close` unless replaced
    bool expired = false;
    bool waiting = false;  // the timer has a wait outstanding

    void move_deadline(std::chrono::steady_clock::time_point when) {
        deadline = when;
        // Only an earlier deadline needs the timer (its wait is cancelled and
        // waits again for this one).
        if (when < timer.expiry()) timer.expires_at(when);
    }

    // One wait for the life of the guard: the timer is re-armed for a
    // deadline that has moved since it was set, and waited on again.
    static void wait(const std::shared_ptr<State>& state) {
        state->waiting = true;
        state->timer.async_wait([state](const boost::system::error_code&) {
            state->waiting = false;
            if (!state->close) return;  // the guard is gone
            const auto now = std::chrono::steady_clock::now();
            if (state->deadline > now) {
                // Early: the deadline has moved on since the timer was set,
                // or the wait was cancelled for an earlier deadline, which the
                // timer already has. Only a timer that has run out is set
                // again; moving a running timer later would make the next
                // earlier deadline (the head limit of every request on a
                // busy connection) cancel and re-arm it once more.
                if (state->timer.expiry() <= now) state->timer.expires_at(state->deadline);
                wait(state);
                return;
            }
            state->expired = true;
            if (state->expiry) {
                state->expiry();
            } else {
                state->close();
            }
            // An expiry that gave the connection a last deadline (an HTTP/2
            // GOAWAY that must be written in time) is waited for as well.
            arm(state);
        });
    }

    // Waits for the deadline when nothing waits for it yet: after an expiry,
    // the timer has no wait left.
    static void arm(const std::shared_ptr<State>& state) {
        if (state->waiting || !state->close) return;
        // A deadline already past has had its expiry; none at all needs no wait.
        if (state->deadline == std::chrono::steady_clock::time_point::max()) return;
        if (state->deadline <= std::chrono::steady_clock::now()) return;
        state->timer.expires_at(state->deadline);
        wait(state);
    }
};

ConnectionGuard::ConnectionGuard(asio::any_io_executor executor, std::function<void()> close,
                                 std::shared_ptr<ConnectionRegistry> registry, std::string peer)
    : state_(std::make_shared<State>(std::move(executor))), registry_(std::move(registry)), peer_(std::move(peer)) {
    state_->close = std::move(close);
    State::wait(state_);
    if (registry_) {
        // The registry closes the connection on its strand, and only while
        // the guard still lives.
        ticket_ = registry_->enter(peer_, [weak = std::weak_ptr<State>(state_)] {
            const auto state = weak.lock();
            if (!state) return;
            asio::post(state->timer.get_executor(), [weak] {
                if (const auto s = weak.lock(); s && s->close) s->close();
            });
        });
    }
}

ConnectionGuard::~ConnectionGuard() {
    if (registry_) {
        if (authenticated_) {
            registry_->leave_authenticated(device_);
        } else {
            registry_->leave(ticket_);
        }
    }
    state_->close = nullptr;
    state_->expiry = nullptr;
    state_->timer.cancel();
}

void ConnectionGuard::expire_after(std::chrono::steady_clock::duration limit) {
    state_->move_deadline(std::chrono::steady_clock::now() + limit);
    State::arm(state_);
}

void ConnectionGuard::no_deadline() { state_->move_deadline(std::chrono::steady_clock::time_point::max()); }

bool ConnectionGuard::expired() const { return state_->expired; }

void ConnectionGuard::on_expiry(std::function<void()> action) { state_->expiry = std::move(action); }

bool ConnectionGuard::authenticated(const std::string& device) {
    if (authenticated_) return true;
    if (registry_ && !registry_->authenticate(ticket_, device)) return false;
    authenticated_ = true;
    device_ = device;
    return true;
}

void ConnectionGuard::busy(bool busy) {
    if (registry_ && !authenticated_) registry_->busy(ticket_, busy);
}

std::atomic<std::size_t>* ConnectionGuard::public_bodies() const {
    return registry_ ? &registry_->public_bodies() : nullptr;
}

ConnectionRegistry::ConnectionRegistry(std::size_t max_total, std::size_t max_per_peer, std::size_t max_authenticated,
                                       std::size_t max_per_device)
    : max_total_(max_total), max_per_peer_(max_per_peer),
      max_authenticated_(max_authenticated != 0 ? max_authenticated : authenticated_cap(open_file_limit())),
      max_per_device_(max_per_device) {}

// The idle connection to close for room (of `of_peer` only, when given):
// among those past the grace period if there are any, one of the address
// holding the most connections, the oldest of them. A flood from one
// address loses its own connections first, and a phone that has just
// connected keeps its connection while older ones can go.
ConnectionRegistry::Entries::iterator ConnectionRegistry::victim(const std::string* of_peer, Clock::time_point now) {
    const auto candidate = [&](const Entry& entry) { return !entry.busy && (of_peer == nullptr || entry.peer == *of_peer); };
    const bool any_old = std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
        return candidate(item.second) && now - item.second.since >= kEvictionGrace;
    });
    auto best = entries_.end();
    std::size_t best_count = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!candidate(it->second) || (any_old && now - it->second.since < kEvictionGrace)) continue;
        // In ticket order, so the first of an address is its oldest.
        const std::size_t count = per_peer_[it->second.peer];
        if (count > best_count) {
            best = it;
            best_count = count;
        }
    }
    return best;
}

void ConnectionRegistry::erase(Entries::iterator it) {
    if (--per_peer_[it->second.peer] == 0) per_peer_.erase(it->second.peer);
    entries_.erase(it);
}

void ConnectionRegistry::drop(Entries::iterator it, std::vector<std::function<void()>>& dropped) {
    if (it == entries_.end()) return;
    dropped.push_back(std::move(it->second.drop));
    erase(it);
}

std::uint64_t ConnectionRegistry::enter(const std::string& peer, std::function<void()> drop,
                                        Clock::time_point now) {
    std::vector<std::function<void()>> dropped;
    std::uint64_t ticket = 0;
    {
        const std::lock_guard hold(lock_);
        if (const auto it = per_peer_.find(peer); it != per_peer_.end() && it->second >= max_per_peer_) {
            this->drop(victim(&peer, now), dropped);
        }
        if (entries_.size() >= max_total_) this->drop(victim(nullptr, now), dropped);
        ticket = next_++;
        entries_.emplace(ticket, Entry{peer, std::move(drop), now, false});
        ++per_peer_[peer];
        peak_ = std::max(peak_, entries_.size() + authenticated_);
    }
    // Outside the lock: a drop only posts to the other connection's strand.
    for (auto& close : dropped) close();
    return ticket;
}

void ConnectionRegistry::leave(std::uint64_t ticket) {
    bool trim = false;
    {
        const std::lock_guard hold(lock_);
        const auto it = entries_.find(ticket);
        if (it == entries_.end()) return;  // dropped already
        erase(it);
        trim = load_fell();
    }
    if (trim) ::malloc_trim(0);
}

void ConnectionRegistry::leave_authenticated(const std::string& device) {
    bool trim = false;
    {
        const std::lock_guard hold(lock_);
        if (authenticated_ > 0) --authenticated_;
        if (const auto it = per_device_.find(device); it != per_device_.end() && --it->second == 0) {
            per_device_.erase(it);
        }
        trim = load_fell();
    }
    if (trim) ::malloc_trim(0);
}

// The memory of a flood (request heads, sessions, buffers) is freed when its
// connections end, but the allocator keeps it for later unless told. Trimmed
// once the load has fallen well below its peak, not per connection.
bool ConnectionRegistry::load_fell() {
    const std::size_t now_open = entries_.size() + authenticated_;
    if (peak_ < kTrimAfterLoad || now_open > peak_ / 4) return false;
    const auto now = Clock::now();
    if (now - last_trim_ < kTrimInterval) return false;  // the next connection to end tries again
    last_trim_ = now;
    peak_ = now_open;
    trims_.fetch_add(1);
    return true;
}

void ConnectionRegistry::busy(std::uint64_t ticket, bool busy) {
    const std::lock_guard hold(lock_);
    if (const auto it = entries_.find(ticket); it != entries_.end()) it->second.busy = busy;
}

bool ConnectionRegistry::authenticate(std::uint64_t ticket, const std::string& device) {
    const std::lock_guard hold(lock_);
    if (authenticated_ >= max_authenticated_) return false;
    const auto held = per_device_.find(device);
    if ((held == per_device_.end() ? 0 : held->second) >= max_per_device_) return false;
    ++per_device_[device];
    ++authenticated_;
    // A connection dropped meanwhile is on its way out; it still counts
    // until its guard goes.
    if (const auto it = entries_.find(ticket); it != entries_.end()) erase(it);
    return true;
}

std::size_t ConnectionRegistry::unauthenticated() const {
    const std::lock_guard hold(lock_);
    return entries_.size();
}

std::size_t ConnectionRegistry::authenticated() const {
    const std::lock_guard hold(lock_);
    return authenticated_;
}

HeldBytes::HeldBytes(std::atomic<std::size_t>* shared, std::size_t per_connection, std::size_t server,
                     std::size_t reserve)
    : shared_(shared), per_connection_(per_connection), server_(server), reserve_(reserve) {}

HeldBytes::~HeldBytes() { give(held_); }

bool HeldBytes::take(std::size_t n) {
    if (held_ + n > per_connection_) return false;
    if (shared_ != nullptr && shared_->fetch_add(n) + n > server_ && held_ + n > reserve_) {
        shared_->fetch_sub(n);
        return false;
    }
    held_ += n;
    return true;
}

void HeldBytes::give(std::size_t n) {
    n = std::min(n, held_);
    held_ -= n;
    if (shared_ != nullptr) shared_->fetch_sub(n);
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Failing leaves the old limit, which the caps already live with.
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t authenticated_cap(std::size_t open_files) {
    if (open_files == SIZE_MAX) return SIZE_MAX;
    return open_files >= 2 * kDescriptorReserve ? open_files - kDescriptorReserve : open_files / 2;
}

HttpResponse devices_full_response() {
    HttpResponse busy = plain_text(503, "too many connections from paired devices; try again shortly");
    busy.headers.push_back({"retry-after", kRetryAfterFull});
    return busy;
}

}  // namespace kestrimon::server
