// The change events the agent broadcasts to sessions, the admin socket and
// the tray, and the broadcast that carries them. The agent's parts send
// theirs on the one broadcast the Agent owns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "agent/broadcast.hpp"
#include "protocol/protocol.hpp"

namespace kestrimon::agent {

namespace event {
// `json`, when set, is protocol::to_json(message), rendered once by the agent
// so that every session sends the same text instead of rendering its own.
struct State {
    protocol::Message message;  // a state message, or the error that replaced it
    std::shared_ptr<const std::string> json = nullptr;
};
struct Outputs {
    protocol::Message message;  // an outputs message, or an error message
    std::shared_ptr<const std::string> json = nullptr;
};
struct DevicesChanged {};
struct Paired {
    std::string device_id;
};
struct Revoked {
    std::string device_id;
};
// The agent is stopping: sessions close with 1001 "going away".
struct GoingAway {};
// Somebody asked for the main window (a second launch of the program).
struct ShowWindow {};
// A change to the paired devices could not be saved; `error` says why. It
// holds until the agent restarts and is saved as soon as the store allows.
struct Unsaved {
    std::string error;
};
// A peer address sent too many wrong pairing codes and is refused for the
// rest of the offer.
struct CodesRefused {
    std::string peer;
};
}  // namespace event

using Event = std::variant<event::State, event::Outputs, event::DevicesChanged, event::Paired, event::Revoked,
                           event::GoingAway, event::ShowWindow, event::Unsaved, event::CodesRefused>;
using EventSubscription = Subscription<Event>;
using Events = Broadcast<Event>;

inline constexpr std::size_t kEventCapacity = 256;

}  // namespace kestrimon::agent
