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
#include "agent/devices.hpp"
#include "agent/endpoint.hpp"
#include "agent/events.hpp"
#include "audio/audio.hpp"
#include "kestrimon/result.hpp"
#include "protocol/protocol.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace kestrimon::agent {

inline constexpr std::chrono::seconds kPairingLifetime{300};
// Wrong codes one peer address may present against one offer; after that
// the address is refused until the offer ends, and the offer stays open for
// everyone else.
inline constexpr std::uint32_t kMaxWrongCodes = 10;
// Peer addresses whose wrong codes one offer keeps count of. Beyond that the
// ones not yet refused are forgotten (they start again at nothing), so that
// a peer with many addresses cannot grow the table without bound.
inline constexpr std::size_t kMaxCountedPeers = 4096;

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
                                                              std::chrono::milliseconds audio_bound = AudioControl::kBound,
                                                              std::chrono::milliseconds save_retry = kSaveRetry);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const Endpoint& endpoint() const { return endpoint_; }

    // Events.
    void emit(Event event);
    EventSubscription subscribe();

    // The identity and the paired devices.
    DeviceRegistry& registry() { return registry_; }
    const DeviceRegistry& registry() const { return registry_; }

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
private:
    struct Pairing {
        PairingCode code;
        std::unordered_map<std::string, std::uint32_t> wrong_codes;  // per peer address
        std::function<void()> on_replaced;
    };

    Agent(Endpoint endpoint, std::shared_ptr<audio::AudioBackend> audio, std::unique_ptr<store::Store> store,
          store::Identity identity, Clocks clocks, std::chrono::milliseconds audio_bound,
          std::chrono::milliseconds save_retry);
    // Counts a wrong code from `peer` against the offer; the count reached,
    // or 0 when the table of peers is full of refused ones.
    static std::uint32_t count_wrong_code(Pairing& pairing, std::string_view peer);

    const Endpoint endpoint_;
    AudioControl audio_;
    Events events_;
    DeviceRegistry registry_;  // after events_, which it sends on
    std::mutex pairing_lock_;
    std::optional<Pairing> pairing_;
    const Clocks clocks_;
    std::atomic<bool> window_available_{false};
};

// Cleans a phone's device name: Unicode White_Space trimmed; control
// characters (Cc), bidirectional formatting controls, zero-width characters
// and line and paragraph separators dropped, so that no name can pose as
// another; first 64 scalar values kept; "iPhone" when empty.
std::string clean_device_name(std::string_view name);

}  // namespace kestrimon::agent
