// The one shared object of the running agent: how it is reached, its audio
// backend and identity store, its identity with the paired devices, the
// pending pairing offer, and the broadcast of change events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/audio_control.hpp"
#include "agent/broadcast.hpp"
#include "audio/audio.hpp"
#include "kestrimon/result.hpp"
#include "protocol/protocol.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace kestrimon::agent {

// How the server is reached; fixed for the life of the process.
struct Endpoint {
    std::string host;  // local DNS host name, e.g. "studio.local"
    std::string name;  // human-readable computer name
    std::uint16_t port = 47801;
    bool tls = true;
};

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

inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::chrono::seconds kPairingLifetime{300};
inline constexpr std::uint32_t kMaxWrongCodes = 10;

// One pairing offer as handed to whoever shows it.
struct PairingCode {
    std::string code;  // 32 lower-case hex characters
    std::string link;  // kestrimon://pair?v=1&host=...&port=...&id=...&code=...[&fp=...]
    std::chrono::steady_clock::time_point expires;
};

// Clocks, replaceable in tests.
struct Clocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

class Agent : public std::enable_shared_from_this<Agent> {
public:
    // Loads the identity, or generates and saves a new one; registers the
    // change callback with the backend. Errors carry the store's or the
    // certificate builder's text.
    static Result<std::shared_ptr<Agent>, std::string> create(std::shared_ptr<audio::AudioBackend> audio,
                                                              std::unique_ptr<store::Store> store, Endpoint endpoint,
                                                              Clocks clocks = {},
                                                              std::chrono::milliseconds audio_bound = AudioControl::kBound);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const Endpoint& endpoint() const { return endpoint_; }

    // Events.
    void emit(Event event);
    EventSubscription subscribe();

    // Identity.
    std::string server_id() const;
    std::string fingerprint() const;
    // Certificate DER and private-key DER, read under one hold of the lock.
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tls_material() const;

    // Messages (never with replyTo).
    protocol::Message hello() const;
    protocol::Message state_message() const;
    protocol::Message outputs_message() const;
    protocol::Message apply(const protocol::Command& command);

    // The same answers for network code, which must never wait on the sound
    // server: the audio work runs on the audio thread, and the coroutine
    // resumes on the caller's executor with the answer, or with the audio
    // error once the bound has passed (AudioControl). Each completes exactly
    // once.
    boost::asio::awaitable<protocol::Message> async_state_message();
    boost::asio::awaitable<protocol::Message> async_outputs_message();
    boost::asio::awaitable<protocol::Message> async_apply(const protocol::Command& command);
    // The JSON of the current state message if it is known without asking
    // the audio thread (AudioControl::current_state_json), else null.
    std::shared_ptr<const std::string> current_state_json() const { return audio_.current_state_json(); }

    // Pairing and devices.
    PairingCode begin_pairing();
    void cancel_pairing();
    Result<protocol::PairResponse, protocol::ErrorCode> pair(std::string_view code, std::string_view device_name);
    std::optional<std::string> authenticate(std::string_view token) const;
    // The same for a token already hashed (store::sha256_hex).
    std::optional<std::string> authenticate_hash(std::string_view token_hash) const;
    // True while the device is paired with this token hash: what a
    // connection that has already checked the token asks from then on.
    bool still_paired(std::string_view device_id, std::string_view token_hash) const;
    // True while the device is paired at all: what a session, whose token
    // was checked when it opened, asks before each command.
    bool still_paired(std::string_view device_id) const;
    // Changes with every pairing and revocation. A connection that found its
    // token paired while this had some value need not ask again until it
    // changes; reading it takes no lock, so the connections of different
    // threads do not contend for one.
    std::uint64_t devices_generation() const { return identity_generation_.load(); }
    std::vector<store::PairedDevice> devices() const;
    bool revoke(std::string_view device_id);

private:
    struct Pairing {
        PairingCode code;
        std::uint32_t attempts = 0;
    };

    Agent(Endpoint endpoint, std::shared_ptr<audio::AudioBackend> audio, std::unique_ptr<store::Store> store,
          store::Identity identity, Clocks clocks, std::chrono::milliseconds audio_bound);
    // Saves a copy of the identity taken under the identity lock as change
    // number `generation`; on failure reports it and carries on. Called
    // without the identity lock, so that a slow disk never holds up the
    // request handlers; a copy older than one already saved is dropped.
    void persist(const store::Identity& identity, std::uint64_t generation);

    const Endpoint endpoint_;
    AudioControl audio_;
    const std::unique_ptr<store::Store> store_;
    Broadcast<Event> events_;
    mutable std::mutex identity_lock_;
    store::Identity identity_;
    std::atomic<std::uint64_t> identity_generation_{0};  // changes made to identity_, made under identity_lock_
    std::mutex store_lock_;                  // one save at a time
    std::uint64_t saved_generation_ = 0;     // the newest change saved, under store_lock_
    std::mutex pairing_lock_;
    std::optional<Pairing> pairing_;
    const Clocks clocks_;
};

// Cleans a phone's device name: Unicode White_Space trimmed, control
// characters (Cc) dropped, first 64 scalar values kept, "iPhone" when empty.
std::string clean_device_name(std::string_view name);

}  // namespace kestrimon::agent
