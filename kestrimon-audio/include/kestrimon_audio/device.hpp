// Output devices over a Hal: list them, load one device's description and
// controls, read and set volume and mute, read and set the default output,
// and watch for changes through property listeners that feed a channel.
// Every call asks the HAL afresh; only a loaded Device record holds values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrimon/result.hpp"
#include "kestrimon_audio/hal.hpp"

namespace kestrimon_audio {

// A failed HAL call, holding its status.
class Error {
public:
    explicit Error(OSStatus status) : status_(status) {}

    OSStatus status() const noexcept { return status_; }
    // "OSStatus 'unop'" when all four bytes are printable ASCII, else
    // "OSStatus -50". A sound system that is not running also says so:
    // "OSStatus 'stop': no sound server is reachable".
    std::string text() const;

    bool operator==(const Error&) const = default;

private:
    OSStatus status_;
};

template <class T>
using Result = kestrimon::Result<T, Error>;

// How a device is attached, in the protocol's order.
enum class Transport { Builtin, Usb, Bluetooth, Hdmi, DisplayPort, AirPlay, Aggregate, Virtual, Other };

// "builtin", "usb", "bluetooth", "hdmi", "displayport", "airplay",
// "aggregate", "virtual" or "other".
std::string_view transport_name(Transport transport);
// Maps a 'tran' value; unknown values are Other.
Transport transport_from_type(std::uint32_t transport_type);

struct VolumeControl {
    enum class Kind { VirtualMain, Main, Channels, None };
    Kind kind = Kind::None;
    PropertyElement left = 0;  // Channels only
    PropertyElement right = 0;

    bool operator==(const VolumeControl&) const = default;
};

struct MuteControl {
    enum class Kind { Main, Channels, None };
    Kind kind = Kind::None;
    PropertyElement left = 0;  // Channels only
    PropertyElement right = 0;

    bool operator==(const MuteControl&) const = default;
};

// One output device as loaded at a moment. The control kinds are decided at
// load; later reads and writes go straight to the properties they name.
class Device {
public:
    static Result<Device> load(std::shared_ptr<Hal> hal, AudioObjectID id);

    AudioObjectID id() const noexcept { return id_; }
    const std::string& uid() const noexcept { return uid_; }
    const std::string& name() const noexcept { return name_; }
    Transport transport() const noexcept { return transport_; }
    const VolumeControl& volume_control() const noexcept { return volume_; }
    const MuteControl& mute_control() const noexcept { return mute_; }

    // nullopt: the device has no volume control.
    Result<std::optional<float>> volume() const;
    // nullopt: the device has no mute control. With per-channel mute the
    // device counts as muted only when both channels are.
    Result<std::optional<bool>> muted() const;
    // volume: 0.0 ... 1.0, limited by the caller and written as it is (a
    // HAL may refuse anything else: PulseHal says kParamErr). Without a
    // volume control: 'unop'.
    Result<void> set_volume(float volume) const;
    // Without a mute control: 'unop'.
    Result<void> set_muted(bool muted) const;

private:
    Device() = default;

    std::shared_ptr<Hal> hal_;
    AudioObjectID id_ = kAudioObjectUnknown;
    std::string uid_;
    std::string name_;
    Transport transport_ = Transport::Other;
    VolumeControl volume_;
    MuteControl mute_;
};

// The devices with output streams, in the HAL's order; devices that cannot
// be loaded are left out.
Result<std::vector<Device>> output_devices(const std::shared_ptr<Hal>& hal);
Result<AudioObjectID> default_output_id(Hal& hal);
Result<Device> default_output(const std::shared_ptr<Hal>& hal);
Result<void> set_default_output(Hal& hal, AudioObjectID id);

// Building blocks of the calls above, for callers that need a raw property.
Result<std::vector<std::uint32_t>> get_vec(Hal& hal, AudioObjectID object, const PropertyAddress& address);
Result<std::string> get_string(Hal& hal, AudioObjectID object, const PropertyAddress& address);

enum class Change { DefaultOutput, Devices, Volume, Mute };

// What a Watcher and its ChangeReceiver share.
struct ChangeQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Change> changes;
    bool closed = false;
};

// The receiving end of a Watcher's change channel. The channel is unbounded;
// it closes when the Watcher is dropped, after the changes already sent have
// been received.
class ChangeReceiver {
public:
    enum class Status { Received, TimedOut, Closed };
    struct Received {
        Status status;
        Change change = Change::Devices;  // valid when status is Received
    };

    // Waits without a time limit; nullopt when the channel is closed.
    std::optional<Change> receive();
    Received receive_for(std::chrono::milliseconds timeout);

private:
    friend class Watcher;
    explicit ChangeReceiver(std::shared_ptr<ChangeQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ChangeQueue> queue_;
};

// Listeners for default-output and device-list changes on the system object
// and for volume and mute changes of one followed device. Dropping it removes
// every listener before the channel's sending end is released.
class Watcher {
public:
    static Result<std::pair<Watcher, ChangeReceiver>> create(std::shared_ptr<Hal> hal);

    Watcher(Watcher&& other) noexcept;
    Watcher& operator=(Watcher&&) = delete;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher();

    // Moves the volume and mute listeners to this device; nothing happens if
    // it is the one already followed. On failure no device is followed.
    Result<void> follow(AudioObjectID id);
    std::optional<AudioObjectID> followed() const noexcept { return followed_; }

    // The sending end; its address is the listeners' client data.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<ChangeQueue> queue) : queue_(std::move(queue)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        void send(Change change) const;

    private:
        std::shared_ptr<ChangeQueue> queue_;
    };

private:
    Watcher(std::shared_ptr<Hal> hal, std::unique_ptr<Sender> sender)
        : hal_(std::move(hal)), sender_(std::move(sender)) {}

    Result<void> add_device_listeners(AudioObjectID id);
    void remove_device_listeners(AudioObjectID id);
    void remove_system_listeners();

    std::shared_ptr<Hal> hal_;
    std::unique_ptr<Sender> sender_;  // null once moved from
    bool system_listeners_ = false;
    std::optional<AudioObjectID> followed_;
};

}  // namespace kestrimon_audio
