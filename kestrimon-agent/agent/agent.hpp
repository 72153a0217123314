// The one shared object of the running agent: how it is reached and the
// broadcast of change events, and the parts that do the work: the audio
// side (AudioControl), the identity with the paired devices and their
// saving (DeviceRegistry), and the pending pairing offer (PairingOffers).
// Callers reach each part through its accessor; the parts know nothing of
// the Agent.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "agent/audio_control.hpp"
#include "agent/devices.hpp"
#include "agent/endpoint.hpp"
#include "agent/events.hpp"
#include "agent/pairing_offers.hpp"
#include "audio/audio.hpp"
#include "kestrimon/result.hpp"
#include "protocol/protocol.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace kestrimon::agent {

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

    // The audio side: messages and commands, on the caller's thread or
    // awaited from network code (AudioControl).
    AudioControl& audio() { return audio_; }
    const AudioControl& audio() const { return audio_; }

    // The pending pairing offer.
    PairingOffers& pairing() { return pairing_; }

    // The hello message (never with replyTo).
    protocol::Message hello() const;

    // Whether a window (the tray or the main window) runs and answers
    // event::ShowWindow. Set by the tray once it is subscribed to the events.
    void set_window_available(bool available) { window_available_.store(available); }
    bool window_available() const { return window_available_.load(); }

private:
    Agent(Endpoint endpoint, std::shared_ptr<audio::AudioBackend> audio, std::unique_ptr<store::Store> store,
          store::Identity identity, Clocks clocks, std::chrono::milliseconds audio_bound,
          std::chrono::milliseconds save_retry);

    const Endpoint endpoint_;
    AudioControl audio_;
    Events events_;
    DeviceRegistry registry_;  // after events_, which it sends on
    PairingOffers pairing_;    // after registry_, which it adds devices to
    std::atomic<bool> window_available_{false};
};

}  // namespace kestrimon::agent
