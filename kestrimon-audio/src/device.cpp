/*
 * Turns raw Hal property calls into devices with a volume and a mute, and the Hal's listener calls
 * into a queue of changes. Loading a device probes once which controls can be set; getters and
 * setters then follow the stored kind without probing again. Hal statuses travel up as Error
 * inside Result, except where a fallback exists. For watching, the listener pushes into a Sender,
 * a ChangeReceiver pops from the same locked queue, and the Watcher owns the registrations. The
 * Sender must outlive those registrations, because the Hal is given its raw address.
 */
#include "kestrimon_audio/device.hpp"

#include <algorithm>
#include <cstring>

namespace kestrimon_audio {

namespace {

constexpr PropertyAddress address(PropertySelector selector, PropertyScope scope,
                                  PropertyElement element = kAudioObjectPropertyElementMain) {
    return PropertyAddress{selector, scope, element};
}

constexpr PropertyAddress kDefaultOutputAddress =
    address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
constexpr PropertyAddress kDevicesAddress = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
// The wildcard element lets one registration hear the main element as well as single channels, so
// the watcher need not know which kind of control the device has.
constexpr PropertyAddress kVolumeListenAddress =
    address(kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementWildcard);
constexpr PropertyAddress kMuteListenAddress =
    address(kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementWildcard);

// Lifts a plain status into a Result, so write and listener calls can be returned or tested the
// same way as reads.
Result<void> check(OSStatus status) {
    if (status != kNoErr) return kestrimon::fail(Error(status));
    return {};
}

// Reads a property of exactly sizeof(T) bytes.
template <class T>
Result<T> get_value(Hal& hal, AudioObjectID object, const PropertyAddress& where) {
    T value{};
    std::uint32_t size = sizeof(T);
    if (const OSStatus status = hal.get_property_data(object, where, size, &value); status != kNoErr) {
        return kestrimon::fail(Error(status));
    }
    return value;
}

// The size sent is that of T, so the argument's type must match the property's width: float for a
// volume, 32 bits for a mute flag or an object id.
template <class T>
Result<void> set_value(Hal& hal, AudioObjectID object, const PropertyAddress& where, T value) {
    return check(hal.set_property_data(object, where, sizeof(T), &value));
}

// A control counts as settable only if it exists, the query succeeds and the answer is yes; a
// failed query reads as no, so probing moves on to the next candidate instead of failing.
bool settable(Hal& hal, AudioObjectID object, const PropertyAddress& where) {
    if (!hal.has_property(object, where)) return false;
    bool answer = false;
    return hal.is_property_settable(object, where, answer) == kNoErr && answer;
}

// Same rule as settable, but asked through the service calls, which the virtual main volume is
// reached by.
bool service_settable(Hal& hal, AudioObjectID object, const PropertyAddress& where) {
    if (!hal.service_has_property(object, where)) return false;
    bool answer = false;
    return hal.service_is_property_settable(object, where, answer) == kNoErr && answer;
}

// The preferred stereo pair, channels 1 and 2 when it cannot be read.
std::pair<PropertyElement, PropertyElement> stereo_pair(Hal& hal, AudioObjectID id) {
    std::uint32_t pair[2] = {0, 0};
    std::uint32_t size = sizeof pair;
    const OSStatus status = hal.get_property_data(
        id, address(kAudioDevicePropertyPreferredChannelsForStereo, kAudioDevicePropertyScopeOutput), size, pair);
    // A failed read is no error for the probes: they go on with elements 1 and 2, and still check
    // that both are settable before using them.
    if (status != kNoErr) return {1, 2};
    return {pair[0], pair[1]};
}

// Candidates are tried in order of preference: virtual main volume, main element, then the stereo
// pair. The first settable one wins, so a device that offers several is driven through one control
// for both reading and writing.
VolumeControl probe_volume(Hal& hal, AudioObjectID id) {
    using Kind = VolumeControl::Kind;
    if (service_settable(hal, id,
                         address(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioDevicePropertyScopeOutput))) {
        return {Kind::VirtualMain};
    }
    if (settable(hal, id, address(kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput))) {
        return {Kind::Main};
    }
    const auto [left, right] = stereo_pair(hal, id);
    // Both channels must be settable. If only the left one is, the result is None rather than a
    // control that could move one side alone.
    if (settable(hal, id, address(kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, left)) &&
        settable(hal, id, address(kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, right))) {
        return {Kind::Channels, left, right};
    }
    return {Kind::None};
}

// The order is that of probe_volume without the service step. The mute kind is found
// independently, so a device may have a main mute yet a volume per channel.
MuteControl probe_mute(Hal& hal, AudioObjectID id) {
    using Kind = MuteControl::Kind;
    if (settable(hal, id, address(kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput))) return {Kind::Main};
    const auto [left, right] = stereo_pair(hal, id);
    if (settable(hal, id, address(kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, left)) &&
        settable(hal, id, address(kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, right))) {
        return {Kind::Channels, left, right};
    }
    return {Kind::None};
}

// Plain ASCII range from space to tilde, independent of the locale. It takes an unsigned char so
// that bytes from 0x80 up compare as large values, not negative ones.
bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

// Many statuses are four characters packed into 32 bits, highest byte first: 0x6E6F7065 gives
// 'nope'. If one byte is not printable the number is shown instead, so -1 (all bits set) becomes
// "OSStatus -1".
std::string Error::text() const {
    // Shifting the unsigned form keeps the sign bit of a negative status out of the extracted
    // bytes.
    const auto bits = static_cast<std::uint32_t>(status_);
    const char code[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                          static_cast<char>(bits)};
    std::string text;
    if (std::all_of(std::begin(code), std::end(code), [](char c) { return printable(static_cast<unsigned char>(c)); })) {
        text = "OSStatus '" + std::string(code, 4) + "'";
    } else {
        text = "OSStatus " + std::to_string(status_);
    }
    if (status_ == kAudioHardwareNotRunningError) text += ": no sound server is reachable";
    return text;
}

// The switch has no default label, so compilers that warn about unhandled enumerators can point
// here when a transport is added. Values outside the enumerators end in "other" too.
std::string_view transport_name(Transport transport) {
    switch (transport) {
        case Transport::Builtin: return "builtin";
        case Transport::Usb: return "usb";
        case Transport::Bluetooth: return "bluetooth";
        case Transport::Hdmi: return "hdmi";
        case Transport::DisplayPort: return "displayport";
        case Transport::AirPlay: return "airplay";
        case Transport::Aggregate: return "aggregate";
        case Transport::Virtual: return "virtual";
        case Transport::Other: break;
    }
    return "other";
}

// Several raw types share one result: both Bluetooth types, and both aggregate types. An unknown
// type becomes Other instead of an error.
Transport transport_from_type(std::uint32_t type) {
    switch (type) {
        case kAudioDeviceTransportTypeBuiltIn: return Transport::Builtin;
        case kAudioDeviceTransportTypeUSB: return Transport::Usb;
        case kAudioDeviceTransportTypeBluetooth:
        case kAudioDeviceTransportTypeBluetoothLE: return Transport::Bluetooth;
        case kAudioDeviceTransportTypeHDMI: return Transport::Hdmi;
        case kAudioDeviceTransportTypeDisplayPort: return Transport::DisplayPort;
        case kAudioDeviceTransportTypeAirPlay: return Transport::AirPlay;
        case kAudioDeviceTransportTypeAggregate:
        case kAudioDeviceTransportTypeAutoAggregate: return Transport::Aggregate;
        case kAudioDeviceTransportTypeVirtual: return Transport::Virtual;
        default: return Transport::Other;
    }
}

// Asks for the size first, then reads into a buffer of that size. The value can change between the
// two calls, so the length reported by the second call decides how much is kept.
Result<std::vector<std::uint32_t>> get_vec(Hal& hal, AudioObjectID object, const PropertyAddress& where) {
    std::uint32_t size = 0;
    if (const OSStatus status = hal.get_property_data_size(object, where, size); status != kNoErr) {
        return kestrimon::fail(Error(status));
    }
    // Less than one whole word counts as an empty list, which is a success and not an error.
    if (size < sizeof(std::uint32_t)) return std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> values(size / sizeof(std::uint32_t), 0);
    // Only whole words are requested: a reported size of 10 gives two values and a request for 8
    // bytes.
    std::uint32_t io_size = static_cast<std::uint32_t>(values.size() * sizeof(std::uint32_t));
    if (const OSStatus status = hal.get_property_data(object, where, io_size, values.data()); status != kNoErr) {
        return kestrimon::fail(Error(status));
    }
    // Drops the zero-filled tail when fewer bytes came back: with 8 requested and 4 returned, one
    // value remains. The minimum keeps a larger returned size from growing the list with zeros,
    // which callers would take for ids.
    values.resize(std::min<std::size_t>(values.size(), io_size / sizeof(std::uint32_t)));
    return values;
}

Result<std::string> get_string(Hal& hal, AudioObjectID object, const PropertyAddress& where) {
    StringRef ref = nullptr;
    std::uint32_t size = sizeof ref;
    const OSStatus status = hal.get_property_data(object, where, size, &ref);
    // The Hal hands out a new string that the caller must delete. Taking ownership before the
    // status is checked frees it on every path; a null pointer is fine here.
    const std::unique_ptr<std::string> owned(ref);
    if (status != kNoErr) return kestrimon::fail(Error(status));
    // A successful read may still deliver a null string, which stands for an absent value; it is
    // reported as -1 since there is no Hal status to pass on.
    if (!owned) return kestrimon::fail(Error(-1));
    return std::string(std::move(*owned));
}

// The uid and the name are required and their errors end the load. The transport, volume and mute
// are optional: failing to read them yields Other or None, and the device is still returned.
Result<Device> Device::load(std::shared_ptr<Hal> hal, AudioObjectID id) {
    auto uid = get_string(*hal, id, address(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal));
    if (!uid) return kestrimon::fail(uid.error());
    auto name = get_string(*hal, id, address(kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal));
    if (!name) return kestrimon::fail(name.error());

    Device device;
    device.id_ = id;
    device.uid_ = std::move(*uid);
    device.name_ = std::move(*name);
    const auto type =
        get_value<std::uint32_t>(*hal, id, address(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal));
    device.transport_ = type ? transport_from_type(*type) : Transport::Other;
    device.volume_ = probe_volume(*hal, id);
    device.mute_ = probe_mute(*hal, id);
    // Moved in last, because the reads and probes above still go through this pointer.
    device.hal_ = std::move(hal);
    return device;
}

// Three outcomes: a value, an empty optional when the device has no settable volume, or an error
// when the Hal refuses the read.
Result<std::optional<float>> Device::volume() const {
    const auto scalar = [&](PropertyElement element) {
        return get_value<float>(*hal_, id_,
                                address(kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, element));
    };
    switch (volume_.kind) {
        case VolumeControl::Kind::VirtualMain: {
            float value = 0.0f;
            std::uint32_t size = sizeof value;
            const OSStatus status = hal_->service_get_property_data(
                id_, address(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioDevicePropertyScopeOutput),
                size, &value);
            if (status != kNoErr) return kestrimon::fail(Error(status));
            // A reply of another length cannot be a float, so it is turned into an error rather
            // than returned as a volume.
            if (size != sizeof value) return kestrimon::fail(Error(-1));
            return std::optional<float>(value);
        }
        case VolumeControl::Kind::Main: {
            auto value = scalar(kAudioObjectPropertyElementMain);
            if (!value) return kestrimon::fail(value.error());
            return std::optional<float>(*value);
        }
        case VolumeControl::Kind::Channels: {
            const auto left = scalar(volume_.left);
            if (!left) return kestrimon::fail(left.error());
            const auto right = scalar(volume_.right);
            if (!right) return kestrimon::fail(right.error());
            // The pair is reported as its mean: 0.4 on the left and 0.6 on the right read as 0.5.
            return std::optional<float>((*left + *right) * 0.5f);
        }
        case VolumeControl::Kind::None: break;
    }
    return std::optional<float>();
}

Result<std::optional<bool>> Device::muted() const {
    const auto flag = [&](PropertyElement element) {
        return get_value<std::uint32_t>(*hal_, id_,
                                        address(kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, element));
    };
    switch (mute_.kind) {
        case MuteControl::Kind::Main: {
            const auto value = flag(kAudioObjectPropertyElementMain);
            if (!value) return kestrimon::fail(value.error());
            return std::optional<bool>(*value != 0);
        }
        case MuteControl::Kind::Channels: {
            const auto left = flag(mute_.left);
            if (!left) return kestrimon::fail(left.error());
            // The device is muted only when both channels are. An unmuted left channel settles the
            // answer, so the right one is not read and cannot cause an error.
            if (*left == 0) return std::optional<bool>(false);
            const auto right = flag(mute_.right);
            if (!right) return kestrimon::fail(right.error());
            return std::optional<bool>(*right != 0);
        }
        case MuteControl::Kind::None: break;
    }
    return std::optional<bool>();
}

// Uses the control chosen at load. The value is passed on without a range check, so whether one
// outside 0.0 to 1.0 is accepted is up to the Hal.
Result<void> Device::set_volume(float value) const {
    const auto write = [&](PropertyElement element) {
        return set_value(*hal_, id_, address(kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, element),
                         value);
    };
    switch (volume_.kind) {
        case VolumeControl::Kind::VirtualMain:
            return check(hal_->service_set_property_data(
                id_, address(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioDevicePropertyScopeOutput),
                sizeof value, &value));
        case VolumeControl::Kind::Main: return write(kAudioObjectPropertyElementMain);
        case VolumeControl::Kind::Channels: {
            auto left = write(volume_.left);
            // Stops at the first refusal: the right channel is written only after the left was
            // accepted, and both get the same value.
            if (!left) return left;
            return write(volume_.right);
        }
        case VolumeControl::Kind::None: break;
    }
    // Unlike the getter, which answers with an empty optional, writing without a control is an
    // error, so the caller learns that nothing was changed.
    return kestrimon::fail(Error(kAudioHardwareUnsupportedOperationError));
}

Result<void> Device::set_muted(bool muted) const {
    // Mute is a 32-bit word in the Hal; passing the bool itself would send the wrong size.
    const std::uint32_t value = muted ? 1 : 0;
    const auto write = [&](PropertyElement element) {
        return set_value(*hal_, id_, address(kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, element), value);
    };
    switch (mute_.kind) {
        case MuteControl::Kind::Main: return write(kAudioObjectPropertyElementMain);
        case MuteControl::Kind::Channels: {
            auto left = write(mute_.left);
            if (!left) return left;
            return write(mute_.right);
        }
        case MuteControl::Kind::None: break;
    }
    return kestrimon::fail(Error(kAudioHardwareUnsupportedOperationError));
}

// Fails only if the device list itself cannot be read. No devices, or none with an output stream,
// gives an empty vector.
Result<std::vector<Device>> output_devices(const std::shared_ptr<Hal>& hal) {
    auto ids = get_vec(*hal, kAudioObjectSystemObject, kDevicesAddress);
    if (!ids) return kestrimon::fail(ids.error());
    std::vector<Device> devices;
    for (const AudioObjectID id : *ids) {
        const auto streams =
            get_vec(*hal, id, address(kAudioDevicePropertyStreams, kAudioDevicePropertyScopeOutput));
        // Input-only devices have no stream in the output scope and are skipped. So is a device
        // whose query or load fails, for instance because it vanished after the list was read, so
        // that it does not spoil the whole list.
        if (!streams || streams->empty()) continue;
        auto device = Device::load(hal, id);
        if (device) devices.push_back(std::move(*device));
    }
    return devices;
}

// Returns the id just as the Hal reports it; a Hal without devices may answer 0, and nothing here
// filters that out.
Result<AudioObjectID> default_output_id(Hal& hal) {
    return get_value<AudioObjectID>(hal, kAudioObjectSystemObject, kDefaultOutputAddress);
}

Result<Device> default_output(const std::shared_ptr<Hal>& hal) {
    const auto id = default_output_id(*hal);
    if (!id) return kestrimon::fail(id.error());
    return Device::load(hal, *id);
}

Result<void> set_default_output(Hal& hal, AudioObjectID id) {
    return set_value(hal, kAudioObjectSystemObject, kDefaultOutputAddress, id);
}

// ---- change channel and watcher ----

std::optional<Change> ChangeReceiver::receive() {
    std::unique_lock lock(queue_->lock);
    // The condition is tested under the lock, before sleeping and after each wakeup, so spurious
    // wakeups and changes queued earlier are both handled.
    queue_->ready.wait(lock, [&] { return !queue_->changes.empty() || queue_->closed; });
    // Closing does not discard what is queued: pending changes are still delivered one by one, and
    // nullopt appears only once the queue is both closed and empty.
    if (queue_->changes.empty()) return std::nullopt;
    const Change change = queue_->changes.front();
    queue_->changes.pop_front();
    return change;
}

ChangeReceiver::Received ChangeReceiver::receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_->lock);
    // The condition is tested once more when time runs out, so a change that arrives at the last
    // moment is still delivered. A timeout of zero makes this a poll.
    if (!queue_->ready.wait_for(lock, timeout, [&] { return !queue_->changes.empty() || queue_->closed; })) {
        return {Status::TimedOut};
    }
    if (queue_->changes.empty()) return {Status::Closed};
    const Change change = queue_->changes.front();
    queue_->changes.pop_front();
    return {Status::Received, change};
}

// Ending the sender closes the channel. The flag is set under the lock, so a receiver cannot miss
// it between testing its condition and going to sleep.
Watcher::Sender::~Sender() {
    {
        const std::lock_guard lock(queue_->lock);
        queue_->closed = true;
    }
    // Closing concerns every waiting receiver, whereas a single change can be taken by only one;
    // hence notify_all here and notify_one in send.
    queue_->ready.notify_all();
}

void Watcher::Sender::send(Change change) const {
    {
        const std::lock_guard lock(queue_->lock);
        // Equal changes are not merged: three volume changes make three entries, received in the
        // order they were sent.
        queue_->changes.push_back(change);
    }
    queue_->ready.notify_one();
}

namespace {

// The property listener: one Change per changed address it knows.
OSStatus listener(AudioObjectID, std::uint32_t count, const PropertyAddress* addresses, void* client_data) {
    // Runs on whatever thread the Hal calls it from. It only queues and must not add or remove
    // listeners itself: a Hal such as SimHal holds its listener lock during the call. The object
    // id is ignored, so a Change does not say which device it came from.
    const auto* sender = static_cast<const Watcher::Sender*>(client_data);
    for (std::uint32_t i = 0; i < count; ++i) {
        switch (addresses[i].selector) {
            case kAudioHardwarePropertyDefaultOutputDevice: sender->send(Change::DefaultOutput); break;
            case kAudioHardwarePropertyDevices: sender->send(Change::Devices); break;
            case kAudioDevicePropertyMute: sender->send(Change::Mute); break;
            case kAudioDevicePropertyVolumeScalar:
            case kAudioHardwareServiceDeviceProperty_VirtualMainVolume: sender->send(Change::Volume); break;
            default: break;
        }
    }
    return kNoErr;
}

}  // namespace

// Returns both ends of the channel with the system listeners and those of the current default
// output already registered.
Result<std::pair<Watcher, ChangeReceiver>> Watcher::create(std::shared_ptr<Hal> hal) {
    auto queue = std::make_shared<ChangeQueue>();
    // The sender lives on the heap because its address is the listeners' client data; moving the
    // Watcher moves only the pointer, and the address stays valid.
    Watcher watcher(std::move(hal), std::make_unique<Sender>(queue));
    Hal& h = *watcher.hal_;
    // On any failure below, dropping `watcher` removes what was added.
    if (auto added = check(h.add_property_listener(kAudioObjectSystemObject, kDefaultOutputAddress, listener,
                                                   watcher.sender_.get()));
        !added) {
        return kestrimon::fail(added.error());
    }
    if (auto added =
            check(h.add_property_listener(kAudioObjectSystemObject, kDevicesAddress, listener, watcher.sender_.get()));
        !added) {
        // The flag for the system listeners is not set yet, so the destructor would skip them; the
        // first one has to be taken back by hand.
        h.remove_property_listener(kAudioObjectSystemObject, kDefaultOutputAddress, listener, watcher.sender_.get());
        return kestrimon::fail(added.error());
    }
    watcher.system_listeners_ = true;
    // The default is read after its listener is in place. A switch in between is then queued as a
    // change instead of being lost.
    const auto id = default_output_id(h);
    if (!id) return kestrimon::fail(id.error());
    if (auto followed = watcher.follow(*id); !followed) return kestrimon::fail(followed.error());
    ChangeReceiver receiver(std::move(queue));
    return std::pair<Watcher, ChangeReceiver>(std::move(watcher), std::move(receiver));
}

// Takes over the registrations and leaves the source with none and a null hal_, which its
// destructor uses to tell that nothing is left to remove.
Watcher::Watcher(Watcher&& other) noexcept
    : hal_(std::move(other.hal_)),
      sender_(std::move(other.sender_)),
      system_listeners_(std::exchange(other.system_listeners_, false)),
      followed_(std::exchange(other.followed_, std::nullopt)) {}

Watcher::~Watcher() {
    if (!hal_) return;
    if (followed_) remove_device_listeners(*followed_);
    remove_system_listeners();
    // sender_ is released after this body: the channel closes with no
    // listener left that names it.
}

// Moves the volume and mute listeners to another device. Following the same id again does nothing,
// so it may be called after each DefaultOutput change.
Result<void> Watcher::follow(AudioObjectID id) {
    if (followed_ == id) return {};
    if (followed_) {
        remove_device_listeners(*followed_);
        // Cleared before the new listeners are added. If adding fails, no device is followed, the
        // destructor removes nothing twice, and a later call with either id tries again.
        followed_.reset();
    }
    if (auto added = add_device_listeners(id); !added) return added;
    followed_ = id;
    return {};
}

// Adds both listeners or neither: when the mute listener is refused, the volume listener is taken
// back before the error is returned.
Result<void> Watcher::add_device_listeners(AudioObjectID id) {
    if (auto added = check(hal_->add_property_listener(id, kVolumeListenAddress, listener, sender_.get())); !added) {
        return added;
    }
    if (auto added = check(hal_->add_property_listener(id, kMuteListenAddress, listener, sender_.get())); !added) {
        hal_->remove_property_listener(id, kVolumeListenAddress, listener, sender_.get());
        return added;
    }
    return {};
}

// The statuses are ignored, since the device may already be gone and callers could do nothing
// about it. Address, function and client data must be the same as when adding, as they identify
// the registration.
void Watcher::remove_device_listeners(AudioObjectID id) {
    hal_->remove_property_listener(id, kVolumeListenAddress, listener, sender_.get());
    hal_->remove_property_listener(id, kMuteListenAddress, listener, sender_.get());
}

// The flag is set only when both system listeners were added, and clearing it makes a second call
// harmless.
void Watcher::remove_system_listeners() {
    if (!system_listeners_) return;
    hal_->remove_property_listener(kAudioObjectSystemObject, kDefaultOutputAddress, listener, sender_.get());
    hal_->remove_property_listener(kAudioObjectSystemObject, kDevicesAddress, listener, sender_.get());
    system_listeners_ = false;
}

}  // namespace kestrimon_audio
