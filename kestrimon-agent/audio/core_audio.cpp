#include "audio/core_audio.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrimon_audio/pulse_hal.hpp"
#include "kestrimon/log.hpp"

namespace kestrimon::audio {

namespace ka = kestrimon_audio;

namespace {

// Device-layer failures as phones read them. No reachable sound server is
// said in Linux terms rather than as the status code behind it.
AudioError other(const ka::Error& error) {
    if (error.status() == ka::kAudioHardwareNotRunningError) return AudioError::other(std::string(kNoSoundServer));
    return AudioError::other(error.text());
}

bool concerns_outputs(ka::Change change) {
    return change == ka::Change::DefaultOutput || change == ka::Change::Devices;
}

// Waits for the HAL to announce a change of the device list, which it does
// when it reaches a sound server.
class DevicesHeard {
public:
    explicit DevicesHeard(std::shared_ptr<ka::Hal> hal) : hal_(std::move(hal)) {
        listening_ = hal_->add_property_listener(ka::kAudioObjectSystemObject, kDevices, heard, this) == ka::kNoErr;
    }
    ~DevicesHeard() {
        if (listening_) hal_->remove_property_listener(ka::kAudioObjectSystemObject, kDevices, heard, this);
    }
    DevicesHeard(const DevicesHeard&) = delete;
    DevicesHeard& operator=(const DevicesHeard&) = delete;

    bool listening() const { return listening_; }
    void wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return heard_; });
        heard_ = false;
    }

private:
    static constexpr ka::PropertyAddress kDevices{ka::kAudioHardwarePropertyDevices, ka::kAudioObjectPropertyScopeGlobal,
                                                  ka::kAudioObjectPropertyElementMain};
    static ka::OSStatus heard(ka::AudioObjectID, std::uint32_t, const ka::PropertyAddress*, void* data) {
        auto* self = static_cast<DevicesHeard*>(data);
        {
            const std::lock_guard lock(self->lock_);
            self->heard_ = true;
        }
        self->changed_.notify_all();
        return ka::kNoErr;
    }

    std::shared_ptr<ka::Hal> hal_;
    bool listening_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    bool heard_ = false;
};

// The watcher, once a sound server is there. With none reachable yet it says
// so once and waits for the HAL to reach one; other failures end the watch.
std::optional<std::pair<ka::Watcher, ka::ChangeReceiver>> create_watcher(const std::shared_ptr<ka::Hal>& hal,
                                                                       bool& waited) {
    std::optional<DevicesHeard> heard;
    for (;;) {
        auto created = ka::Watcher::create(hal);
        if (created) return std::move(*created);
        if (created.error().status() != ka::kAudioHardwareNotRunningError) {
            log::line("audio: cannot watch for changes: " + created.error().text());
            return std::nullopt;
        }
        if (!heard) {
            // Listening first, then trying once more, so that a server that
            // comes in between is not missed.
            heard.emplace(hal);
            if (!heard->listening()) {
                log::line("audio: cannot watch for changes: " + created.error().text());
                return std::nullopt;
            }
            log::line("audio: " + std::string(kNoSoundServer) + "; waiting for one");
            waited = true;
            continue;
        }
        heard->wait();
    }
}

// The body of the "audio-watch" thread.
void run_watcher(const std::shared_ptr<ka::Hal>& hal, std::chrono::milliseconds quiet_window,
                 ChangedCallback callback) {
    bool waited = false;
    auto created = create_watcher(hal, waited);
    if (!created) return;
    auto& [watcher, changes] = *created;
    // A server that has just come counts as a change of the outputs, in one
    // batch with whatever it announces itself while the watcher starts.
    bool arrived = waited;
    for (;;) {
        bool outputs_changed = std::exchange(arrived, false);
        if (!outputs_changed) {
            const auto first = changes.receive();
            if (!first) break;
            outputs_changed = concerns_outputs(*first);
        }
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

namespace {

// The state of a loaded device as it reads now; a value that cannot be read
// is absent, the controls stay.
AudioSnapshot snapshot_of(const ka::Device& device) {
    const auto volume = device.volume();
    const auto muted = device.muted();
    return AudioSnapshot{
        .output = output_of(device),
        .volume = volume ? *volume : std::nullopt,
        .muted = muted ? *muted : std::nullopt,
    };
}

AudioResult<void> write_volume(const ka::Device& device, float volume) {
    if (device.volume_control().kind == ka::VolumeControl::Kind::None) return fail(AudioError::no_control("volume"));
    if (auto set = device.set_volume(volume); !set) return fail(other(set.error()));
    return {};
}

}  // namespace

AudioResult<AudioSnapshot> CoreAudio::snapshot() {
    const auto device = ka::default_output(hal_);
    if (!device) return fail(other(device.error()));
    return snapshot_of(*device);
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
    return write_volume(*device, volume);
}

AudioResult<AudioSnapshot> CoreAudio::set_volume_and_snapshot(float volume) {
    const auto device = ka::default_output(hal_);
    if (!device) return fail(other(device.error()));
    if (auto set = write_volume(*device, volume); !set) return fail(set.error());
    return snapshot_of(*device);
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
        log::internal_fault("spawn audio watcher");
    }
}

}  // namespace kestrimon::audio
