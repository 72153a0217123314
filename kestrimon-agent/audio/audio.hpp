// The audio backend interface: the records every other module sees, the error
// kinds, the change notification, and the in-memory backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::audio {

// One output device as phones see it (also the protocol's output record).
struct Output {
    std::string uid;
    std::string name;
    std::string transport;  // one of the nine transport names
    bool can_set_volume = false;
    bool can_mute = false;

    bool operator==(const Output&) const = default;
};

// The state of the current default output at one moment.
struct AudioSnapshot {
    Output output;
    std::optional<float> volume;
    std::optional<bool> muted;

    bool operator==(const AudioSnapshot&) const = default;
};

// Delivered after audio state changed. outputs_changed: the device list or the
// default output changed, not only volume or mute.
struct Changed {
    bool outputs_changed = false;
};

using ChangedCallback = std::function<void(Changed)>;

// What an audio failure says when no sound server answers, whether it is not
// running or has stopped answering.
inline constexpr std::string_view kNoSoundServer = "no sound server is reachable (PulseAudio or PipeWire)";

class AudioError {
public:
    enum class Kind { NoControl, UnknownOutput, Other };

    // what: "volume" or "mute".
    static AudioError no_control(std::string_view what) { return {Kind::NoControl, std::string(what)}; }
    static AudioError unknown_output(std::string_view uid) { return {Kind::UnknownOutput, std::string(uid)}; }
    static AudioError other(std::string message) { return {Kind::Other, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    // The missing control, the unknown uid, or the message.
    const std::string& payload() const noexcept { return payload_; }
    // "output has no {what} control", "no output with uid {uid}", or the message itself.
    std::string message() const;

    bool operator==(const AudioError&) const = default;

private:
    AudioError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

template <class T>
using AudioResult = Result<T, AudioError>;

// Everything the agent asks of the audio system. Implementations are
// thread-safe: every operation may be called from several threads at once.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    virtual AudioResult<AudioSnapshot> snapshot() = 0;
    virtual AudioResult<std::vector<Output>> outputs() = 0;
    // volume is already limited to 0.0 ... 1.0 by the caller.
    virtual AudioResult<void> set_volume(float volume) = 0;
    // set_volume, then the state right after it: what a command answers
    // with. A backend that can do both with one look at the output does so;
    // by default it is set_volume followed by snapshot.
    virtual AudioResult<AudioSnapshot> set_volume_and_snapshot(float volume);
    virtual AudioResult<void> set_muted(bool muted) = 0;
    virtual AudioResult<void> select_output(std::string_view uid) = 0;
    // The backend keeps the callback and calls it, from any thread, after
    // every later change it detects.
    virtual void watch(ChangedCallback callback) = 0;
    // A count that moves with every change of what snapshot() and outputs()
    // report, before any read can see the change: what was read between two
    // looks at the same count is still the state while the count stays.
    // Nothing when the backend keeps no such count; then every read asks it.
    virtual std::optional<std::uint64_t> generation() { return std::nullopt; }
};

// One simulated output of MockAudio.
struct MockOutput {
    Output output;
    std::optional<float> volume;
    std::optional<bool> muted;

    static MockOutput make(std::string uid, std::string name, std::string transport, std::optional<float> volume,
                           std::optional<bool> muted);
};

// An in-memory backend with two fixed outputs, for running without touching
// the machine's sound settings. Each output keeps its own volume and mute.
class MockAudio final : public AudioBackend {
public:
    MockAudio();  // the fixed initial state: built-in speakers (current) and a monitor

    AudioResult<AudioSnapshot> snapshot() override;
    AudioResult<std::vector<Output>> outputs() override;
    AudioResult<void> set_volume(float volume) override;
    AudioResult<void> set_muted(bool muted) override;
    AudioResult<void> select_output(std::string_view uid) override;
    void watch(ChangedCallback callback) override;
    std::optional<std::uint64_t> generation() override { return generation_.load(); }

private:
    void notify(Changed changed);

    std::mutex listener_lock_;
    ChangedCallback listener_;
    std::mutex state_lock_;
    std::vector<MockOutput> outputs_;
    std::size_t current_ = 0;
    std::atomic<std::uint64_t> generation_{0};  // moved under state_lock_ with every change
};

}  // namespace kestrimon::audio
