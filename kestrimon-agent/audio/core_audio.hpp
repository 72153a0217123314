// The system audio backend: always acts on the current default output of the
// sound system, through the kestrimon_audio device layer, and watches it on
// an "audio-watch" thread that turns a burst of notifications into one
// callback.
#pragma once

#include <chrono>
#include <memory>

#include "audio/audio.hpp"
#include "kestrimon_audio/device.hpp"
#include "kestrimon_audio/hal.hpp"

namespace kestrimon::audio {

// The Output record of a loaded device.
Output output_of(const kestrimon_audio::Device& device);

class CoreAudio final : public AudioBackend {
public:
    // How long the watcher waits for quiet before it reports a burst.
    static constexpr std::chrono::milliseconds kQuietWindow{30};

    explicit CoreAudio(std::shared_ptr<kestrimon_audio::Hal> hal, std::chrono::milliseconds quiet_window = kQuietWindow);

    // The backend over the machine's sound server (PulseAudio or PipeWire).
    static std::shared_ptr<AudioBackend> create_system();

    AudioResult<AudioSnapshot> snapshot() override;
    AudioResult<std::vector<Output>> outputs() override;
    AudioResult<void> set_volume(float volume) override;
    // One load of the default output serves both the write and the state
    // read after it.
    AudioResult<AudioSnapshot> set_volume_and_snapshot(float volume) override;
    AudioResult<void> set_muted(bool muted) override;
    AudioResult<void> select_output(std::string_view uid) override;
    // Starts a detached "audio-watch" thread that owns the callback for the
    // rest of the process. If the watcher cannot be set up it says so on
    // standard error and the agent runs on without notifications.
    void watch(ChangedCallback callback) override;
    // The HAL's own count (PulseHal's mirror keeps one).
    std::optional<std::uint64_t> generation() override { return hal_->generation(); }

private:
    const std::shared_ptr<kestrimon_audio::Hal> hal_;
    const std::chrono::milliseconds quiet_window_;
};

}  // namespace kestrimon::audio
