// The one shared object of the running agent: how it is reached, its audio
// backend and identity store, its identity with the paired devices, the
// pending pairing offer, and the broadcast of change events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
// Wrong codes one peer address may present against one offer; after that
// the address is refused until the offer ends, and the offer stays open for
// everyone else.
inline constexpr std::uint32_t kMaxWrongCodes = 10;
// Peer addresses whose wrong codes one offer keeps count of. Beyond that the
// ones not yet refused are forgotten (they start again at nothing), so that
// a peer with many addresses cannot grow the table without bound.
inline constexpr std::size_t kMaxCountedPeers = 4096;
// How long a change the store could not save waits before it is tried again.
inline constexpr std::chrono::milliseconds kSaveRetry{5000};

// One pairing offer as handed to whoever shows it.
struct PairingCode {
    std::string code;  // 32 lower-case hex characters
    std::string link;  // kestrimon://pair?v=1&host=...&port=...&id=...&code=...[&fp=...]
    std::chrono::steady_clock::time_point expires;
};

// What a revocation did.
struct Revocation {
    bool removed = false;    // a paired device had this id, and is no longer paired
    std::string save_error;  // why the store could not save it: it then holds only until the
                             // agent stops, and is saved as soon as the store allows; empty once saved
    explicit operator bool() const { return removed; }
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
                                                              std::chrono::milliseconds audio_bound = AudioControl::kBound,
                                                              std::chrono::milliseconds save_retry = kSaveRetry);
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

    // Whether a window (the tray or the main window) runs and answers
    // event::ShowWindow. Set by the tray once it is subscribed to the events.
    void set_window_available(bool available) { window_available_.store(available); }
    bool window_available() const { return window_available_.load(); }

    // Pairing and devices.
    // Makes a new offer, replacing any pending one. `on_replaced`, when
    // given, is called once if a later begin_pairing replaces this offer (on
    // that caller's thread, holding no lock of the agent's); never when the
    // offer is used, withdrawn or runs out.
    PairingCode begin_pairing(std::function<void()> on_replaced = {});
    // Withdraws the pending offer, whichever it is.
    void cancel_pairing();
    // Withdraws this offer if it is still the pending one; a newer offer stays.
    void cancel_pairing(const PairingCode& offer);
    // `peer` is the address the code came from: each address may present
    // kMaxWrongCodes wrong codes against one offer and is then refused (the
    // answer stays "badCode") until the offer ends.
    Result<protocol::PairResponse, protocol::ErrorCode> pair(std::string_view code, std::string_view device_name,
                                                             std::string_view peer = {});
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
    // Removes the device; a revocation the store could not save says why
    // (and is saved as soon as the store allows).
    Revocation revoke(std::string_view device_id);
    // Saves a change that could not be saved yet, at once instead of at the
    // next retry (for an agent about to stop). Succeeds when nothing waits.
    Status save_pending();

private:
    struct Pairing {
        PairingCode code;
        std::unordered_map<std::string, std::uint32_t> wrong_codes;  // per peer address
        std::function<void()> on_replaced;
    };

    Agent(Endpoint endpoint, std::shared_ptr<audio::AudioBackend> audio, std::unique_ptr<store::Store> store,
          store::Identity identity, Clocks clocks, std::chrono::milliseconds audio_bound,
          std::chrono::milliseconds save_retry);
    // Saves a copy of the identity taken under the identity lock as change
    // number `generation`; a failure is reported once, retried in the
    // background with the newest identity until a save succeeds, and its
    // text returned. Called without the identity lock, so that a slow disk
    // never holds up the request handlers; a copy older than one already
    // saved is dropped.
    Status persist(const store::Identity& identity, std::uint64_t generation);
    // The newest identity, saved; false while the store still refuses.
    bool save_latest();
    // The background thread that retries failed saves.
    void retry_saves();
    // Counts a wrong code from `peer` against the offer; the count reached,
    // or 0 when the table of peers is full of refused ones.
    static std::uint32_t count_wrong_code(Pairing& pairing, std::string_view peer);

    const Endpoint endpoint_;
    AudioControl audio_;
    const std::unique_ptr<store::Store> store_;
    Broadcast<Event> events_;
    mutable std::mutex identity_lock_;
    store::Identity identity_;
    std::atomic<std::uint64_t> identity_generation_{0};  // changes made to identity_, made under identity_lock_
    std::mutex store_lock_;                  // one save at a time
    std::uint64_t saved_generation_ = 0;     // the newest change saved, under store_lock_
    std::uint64_t unsaved_generation_ = 0;   // the newest change whose save failed, 0 once saved; under store_lock_
    std::string save_error_;                 // why it failed; under store_lock_
    std::mutex pairing_lock_;
    std::optional<Pairing> pairing_;
    const Clocks clocks_;
    std::atomic<bool> window_available_{false};
    // The retry of failed saves: a thread started at the first failure.
    const std::chrono::milliseconds save_retry_;
    std::mutex retry_lock_;
    std::condition_variable retry_wake_;
    bool retry_wanted_ = false;  // under retry_lock_
    bool stopping_ = false;      // under retry_lock_
    std::thread retrier_;        // under retry_lock_
};

// Cleans a phone's device name: Unicode White_Space trimmed; control
// characters (Cc), bidirectional formatting controls, zero-width characters
// and line and paragraph separators dropped, so that no name can pose as
// another; first 64 scalar values kept; "iPhone" when empty.
std::string clean_device_name(std::string_view name);

}  // namespace kestrimon::agent
