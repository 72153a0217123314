/*
 * Keeps a queue of close functions per scope and device, and evicts the front one when a join
 * exceeds the limit. The ticket from join calls leave when destroyed, so the registry must outlive
 * its tickets. One mutex guards the map and the serial counter; close functions run after it is
 * released.
 */
#include "server/device_sessions.hpp"

#include <algorithm>

namespace kestrimon::server {

DeviceSessions::Ticket::~Ticket() {
    // A default-constructed or moved-from ticket has no owner, so a session leaves once however
    // often its ticket moved.
    if (owner_ != nullptr) owner_->leave(key_, serial_);
}

DeviceSessions& DeviceSessions::shared() {
    static DeviceSessions sessions;
    return sessions;
}

DeviceSessions::Ticket DeviceSessions::join(const void* scope, std::string_view device, Close close) {
    Ticket::Key key(scope, std::string(device));
    Close evicted;
    std::uint64_t serial = 0;
    {
        const std::lock_guard guard(lock_);
        // Sessions of one device share a key; the serial tells leave which entry is meant.
        serial = ++last_serial_;
        std::deque<Entry>& sessions = devices_[key];
        sessions.push_back(Entry{serial, std::move(close)});
        if (sessions.size() > limit_) {
            evicted = std::move(sessions.front().close);
            sessions.pop_front();
        }
    }
    // Outside the lock: the session may be this thread's own.
    if (evicted) evicted();
    return Ticket(this, std::move(key), serial);
}

std::size_t DeviceSessions::count(const void* scope, std::string_view device) const {
    const std::lock_guard guard(lock_);
    const auto found = devices_.find(Ticket::Key(scope, std::string(device)));
    return found == devices_.end() ? 0 : found->second.size();
}

void DeviceSessions::leave(const Ticket::Key& key, std::uint64_t serial) {
    Close dropped;
    {
        const std::lock_guard guard(lock_);
        const auto found = devices_.find(key);
        if (found == devices_.end()) return;
        std::deque<Entry>& sessions = found->second;
        const auto entry = std::find_if(sessions.begin(), sessions.end(),
                                        [serial](const Entry& e) { return e.serial == serial; });
        if (entry == sessions.end()) return;  // closed as one too many
        dropped = std::move(entry->close);
        sessions.erase(entry);
        // Devices without sessions keep no entry, so the map does not grow with every device ever
        // seen.
        if (sessions.empty()) devices_.erase(found);
    }
    // The function is released outside the lock.
}

}  // namespace kestrimon::server
