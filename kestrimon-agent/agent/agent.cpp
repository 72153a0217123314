/*
 * Assembles the agent and connects the audio backend to the event broadcast. create() obtains the
 * identity, constructs the object and only then registers the change callback. From then on a
 * change reported by the backend is turned into messages with their JSON, which go through emit()
 * to events_ for the subscribers.
 */
#include "agent/agent.hpp"

#include <utility>

namespace kestrimon::agent {

Result<std::shared_ptr<Agent>, std::string> Agent::create(std::shared_ptr<audio::AudioBackend> audio,
                                                          std::unique_ptr<store::Store> store, Endpoint endpoint,
                                                          Clocks clocks, std::chrono::milliseconds audio_bound,
                                                          std::chrono::milliseconds save_retry) {
    if (!audio || !store) return fail("the agent needs an audio backend and a store");
    // The steps that can fail come before construction, because a constructor has no Result to
    // return. This call also has to precede the moves of store and endpoint below.
    auto identity = DeviceRegistry::load_or_generate(*store, endpoint.host);
    if (!identity) return fail(std::move(identity).error());

    std::shared_ptr<Agent> agent(new Agent(std::move(endpoint), std::move(audio), std::move(store), std::move(*identity),
                                           std::move(clocks), audio_bound, save_retry));
    // The backend keeps the callback for as long as it lives; it must not keep
    // the agent alive, so it holds only a weak reference.
    agent->audio_.backend().watch([weak = std::weak_ptr<Agent>(agent)](audio::Changed changed) {
        // The locked pointer keeps the agent alive until the callback returns; once the agent is
        // gone, a change is ignored.
        const std::shared_ptr<Agent> self = weak.lock();
        if (!self) return;
        // Rendered here once for all sessions.
        const auto rendered = [](const protocol::Message& message) {
            return std::make_shared<const std::string>(protocol::to_json(message));
        };
        if (changed.outputs_changed) {
            protocol::Message outputs = self->audio_.outputs_message();
            // Rendered before the emit, which moves the message away.
            auto json = rendered(outputs);
            self->emit(event::Outputs{std::move(outputs), std::move(json)});
        }
        // The state read here is also kept for state requests.
        auto [state, json] = self->audio_.rendered_state();
        // The state may come without its JSON; filling it in here means that each State event
        // carries the text.
        if (!json) json = rendered(state);
        self->emit(event::State{std::move(state), std::move(json)});
    });
    return agent;
}

// Members are initialised in the order of their declaration, so pairing_ receives parts that are
// already built. It takes endpoint_, not the endpoint parameter, which has been moved from by
// then.
Agent::Agent(Endpoint endpoint, std::shared_ptr<audio::AudioBackend> audio, std::unique_ptr<store::Store> store,
             store::Identity identity, Clocks clocks, std::chrono::milliseconds audio_bound,
             std::chrono::milliseconds save_retry)
    : endpoint_(std::move(endpoint)),
      audio_(std::move(audio), audio_bound),
      events_(kEventCapacity),
      registry_(std::move(store), std::move(identity), events_, save_retry),
      pairing_(endpoint_, registry_, events_, std::move(clocks)) {}

// ---- Events ----

void Agent::emit(Event event) { events_.send(std::move(event)); }

EventSubscription Agent::subscribe() { return events_.subscribe(); }

// ---- Messages ----

protocol::Message Agent::hello() const {
    return protocol::message::Hello{
        .server_id = registry_.server_id(),
        .name = endpoint_.name,
        .capabilities = {protocol::Capability::Volume, protocol::Capability::Outputs},
    };
}

}  // namespace kestrimon::agent
