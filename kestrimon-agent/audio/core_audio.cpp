#include "audio/core_audio.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrimon_audio/pulse_hal.hpp"

namespace kestrimon::audio {

namespace ka = kestrimon_audio;

namespace {

AudioError other(const ka::Error& error) { return AudioError::other(error.text()); }

[[noreturn]] void internal_error(const char* expected) {
    std::fprintf(stderr, "internal error: %s\n", expected);
    std::abort();
}

bool concerns_outputs(ka::Change change) {
    return change == ka::Change::DefaultOutput || change == ka::Change::Devices;
}

// The body of the "audio-watch" thread.
void run_watcher(const std::shared_ptr<ka::Hal>& hal, std::chrono::milliseconds quiet_window,
                 ChangedCallback callback) {
    auto created = ka::Watcher::create(hal);
    if (!created) {
        std::fprintf(stderr, "audio: cannot watch for changes: %s\n", created.error().text().c_str());
        return;
    }
    auto& [watcher, changes] = *created;
    while (const auto first = changes.receive()) {
        bool outputs_changed = concerns_outputs(*first);
        for (;;) {
            const auto next = changes.receive_for(quiet_window);
            if (next.status != ka::ChangeReceiver::Status::Received) break;
            outputs_changed = outputs_changed || concerns_outputs(next.change);
        }
        if (const auto id = ka::default_output_id(*hal)) {
            (void)watcher.follow(*id);  // a failure only means no volume notifications until the next burst
        }
        callback(Changed{.outputs_changed = outputs_changed});
    }
}

}  // namespace

Output output_of(const ka::Device& device) {
    return Output{
        .uid = device.uid(),
        .name = device.name(),
        .transport = std::string(ka::transport_name(device.transport())),
        .can_set_volume = device.volume_control().kind != ka::VolumeControl::Kind::None,
        .can_mute = device.mute_control().kind != ka::MuteControl::Kind::None,
    };
}

CoreAudio::CoreAudio(std::shared_ptr<ka::Hal> hal, std::chrono::milliseconds quiet_window)
    : hal_(std::move(hal)), quiet_window_(quiet_window) {}

std::shared_ptr<AudioBackend> CoreAudio::create_system() {
    return std::make_shared<CoreAudio>(std::make_shared<ka::PulseHal>());
}

AudioResult<AudioSnapshot> CoreAudio::snapshot() {
    const auto device = ka::default_output(hal_);
    if (!device) return fail(other(device.error()));
    const auto volume = device->volume();
    const auto muted = device->muted();
    return AudioSnapshot{
        .output = output_of(*device),
        .volume = volume ? *volume : std::nullopt,
        .muted = muted ? *muted : std::nullopt,
    };
}

AudioResult<std::vector<Output>> CoreAudio::outputs() {
    const auto devices = ka::output_devices(hal_);
    if (!devices) return fail(other(devices.error()));
    std::vector<Output> list;
    list.reserve(devices->size());
    for (const ka::Device& device : *devices) list.push_back(output_of(device));
    return list;
}

AudioResult<void> CoreAudio::set_volume(float volume) {
    const auto device = ka::default_output(hal_);
    if (!device) return fail(other(device.error()));
    if (device->volume_control().kind == ka::VolumeControl::Kind::None) return fail(AudioError::no_control("volume"));
    if (auto set = device->set_volume(volume); !set) return fail(other(set.error()));
    return {};
}

AudioResult<void> CoreAudio::set_muted(bool muted) {
    const auto device = ka::default_output(hal_);
    if (!device) return fail(other(device.error()));
    if (device->mute_control().kind == ka::MuteControl::Kind::None) return fail(AudioError::no_control("mute"));
    if (auto set = device->set_muted(muted); !set) return fail(other(set.error()));
    return {};
}

AudioResult<void> CoreAudio::select_output(std::string_view uid) {
    const auto devices = ka::output_devices(hal_);
    if (!devices) return fail(other(devices.error()));
    for (const ka::Device& device : *devices) {
        if (device.uid() != uid) continue;
        if (auto set = ka::set_default_output(*hal_, device.id()); !set) return fail(other(set.error()));
        return {};
    }
    return fail(AudioError::unknown_output(uid));
}

void CoreAudio::watch(ChangedCallback callback) {
    try {
        std::thread([hal = hal_, quiet_window = quiet_window_, callback = std::move(callback)]() mutable {
            pthread_setname_np(pthread_self(), "audio-watch");
            run_watcher(hal, quiet_window, std::move(callback));
        }).detach();
    } catch (const std::system_error&) {
        internal_error("spawn audio watcher");
    }
}

}  // namespace kestrimon::audio
