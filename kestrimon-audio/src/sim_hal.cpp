/*
 * Simulates an audio HAL in memory: properties are byte blocks or strings in one table, keyed by
 * object and address plus a flag that keeps service properties apart from plain ones. Setup code
 * fills the table with the put calls, which notify nobody. Reads and writes through the HAL
 * interface consult the injected failures first, then the table, and a successful write notifies
 * the listeners. state_lock_ guards the table, the call counts and the failures, while
 * listener_lock_ guards the registrations. A write releases the first before taking the second, so
 * a listener can read properties back.
 */
#include "kestrimon_audio/sim_hal.hpp"

#include <algorithm>
#include <cstring>

#include "hal_support.hpp"

namespace kestrimon_audio {

namespace {

PropertyAddress at(PropertySelector selector, PropertyScope scope,
                   PropertyElement element = kAudioObjectPropertyElementMain) {
    return PropertyAddress{selector, scope, element};
}

// Copies the raw object representation, so T must be trivially copyable; the bytes are in the
// machine's own order, which is how the readers copy them back.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

// The system object starts with an empty device list and an unknown default output. The default is
// settable so that it can be changed through set_property_data, not just by put_default_output.
SimHal::SimHal() {
    put_words(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal), {});
    put_words(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
              {kAudioObjectUnknown}, true);
}

// The service flag is part of the key, so the same object and address can hold one plain and one
// service property with different values.
SimHal::Key SimHal::key(bool service, AudioObjectID object, const PropertyAddress& address) {
    return Key{service, object, address.selector, address.scope, address.element};
}

// Replaces whatever was stored under the key, including its settable flag, and adds the property
// if it was absent. Listeners are not told.
void SimHal::put(bool service, AudioObjectID object, const PropertyAddress& address, Property property) {
    const std::lock_guard lock(state_lock_);
    properties_[key(service, object, address)] = std::move(property);
}

void SimHal::put_words(AudioObjectID object, const PropertyAddress& address, std::vector<std::uint32_t> words,
                       bool settable) {
    std::vector<std::uint8_t> bytes(words.size() * sizeof(std::uint32_t));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes. No words at all still stores a property, of size 0.
    if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
    put(false, object, address, Property{.bytes = std::move(bytes), .settable = settable});
}

void SimHal::put_float(AudioObjectID object, const PropertyAddress& address, float value, bool settable) {
    // The virtual main volume belongs to the service, so it is filed under the service flag:
    // service_has_property finds it and has_property does not.
    const bool service = address.selector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume;
    put(service, object, address, Property{.bytes = bytes_of(value), .settable = settable});
}

void SimHal::put_string(AudioObjectID object, const PropertyAddress& address, std::optional<std::string> value) {
    // A string keeps its text outside bytes, which stay empty. A nullopt value stands for a
    // property that exists but yields a null string.
    put(false, object, address, Property{.bytes = {}, .text = std::move(value), .is_string = true});
}

void SimHal::remove(AudioObjectID object, const PropertyAddress& address) {
    const std::lock_guard lock(state_lock_);
    // The caller does not say which side the property is on, so both keys are erased; erasing an
    // absent key does nothing.
    properties_.erase(key(false, object, address));
    properties_.erase(key(true, object, address));
}

// Stores a property for each trait the device has and leaves the others absent, so that probing
// finds just the controls described. The id joins the system's device list last: whoever finds it
// there can already read its properties.
AudioObjectID SimHal::add_device(const SimDevice& device) {
    AudioObjectID id = 0;
    {
        const std::lock_guard lock(state_lock_);
        // The lock covers just the id, because the put calls below take state_lock_ themselves.
        id = next_id_++;
    }
    const auto glob = [](PropertySelector s) { return at(s, kAudioObjectPropertyScopeGlobal); };
    const auto outp = [](PropertySelector s, PropertyElement e = kAudioObjectPropertyElementMain) {
        return at(s, kAudioDevicePropertyScopeOutput, e);
    };
    put_string(id, glob(kAudioDevicePropertyDeviceUID), device.uid);
    put_string(id, glob(kAudioObjectPropertyName), device.name);
    if (device.transport) put_words(id, glob(kAudioDevicePropertyTransportType), {*device.transport});
    std::vector<std::uint32_t> streams;
    // Stream ids are derived from the device id: device 5 with two output streams gets 500 and
    // 501. With no streams the property exists but is empty.
    for (std::uint32_t i = 0; i < device.output_streams; ++i) streams.push_back(id * 100 + i);
    put_words(id, outp(kAudioDevicePropertyStreams), streams);
    if (device.virtual_main_volume) {
        put_float(id, outp(kAudioHardwareServiceDeviceProperty_VirtualMainVolume), *device.virtual_main_volume);
    }
    if (device.main_volume) put_float(id, outp(kAudioDevicePropertyVolumeScalar), *device.main_volume);
    for (std::size_t i = 0; i < device.channel_volumes.size(); ++i) {
        // Channel elements count from 1, since element 0 is the main one: channel_volumes[0] goes
        // to element 1.
        put_float(id, outp(kAudioDevicePropertyVolumeScalar, static_cast<PropertyElement>(i + 1)),
                  device.channel_volumes[i]);
    }
    if (device.main_mute) put_words(id, outp(kAudioDevicePropertyMute), {*device.main_mute ? 1u : 0u}, true);
    for (std::size_t i = 0; i < device.channel_mutes.size(); ++i) {
        put_words(id, outp(kAudioDevicePropertyMute, static_cast<PropertyElement>(i + 1)),
                  {device.channel_mutes[i] ? 1u : 0u}, true);
    }
    if (device.stereo_pair) {
        put_words(id, outp(kAudioDevicePropertyPreferredChannelsForStereo),
                  {device.stereo_pair->first, device.stereo_pair->second});
    }
    const std::lock_guard lock(state_lock_);
    // The list is extended in place under the lock, so two devices added at once cannot overwrite
    // each other's entry. Each id takes four bytes, in order of adding.
    auto& list = properties_[key(false, kAudioObjectSystemObject, glob(kAudioHardwarePropertyDevices))].bytes;
    const auto appended = bytes_of(id);
    list.insert(list.end(), appended.begin(), appended.end());
    return id;
}

void SimHal::put_default_output(AudioObjectID id) {
    put_words(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
              {id}, true);
}

// Reads the plain table directly, past the injected failures and without raising a call count, so
// a test can check what was stored while failures are in force.
std::optional<float> SimHal::float_value(AudioObjectID object, const PropertyAddress& address) const {
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(false, object, address));
    // Size is the one type check: a string has no bytes and gives nullopt, but a 32-bit word
    // stored here would be read as the bits of a float.
    if (found == properties_.end() || found->second.bytes.size() != sizeof(float)) return std::nullopt;
    float value = 0;
    std::memcpy(&value, found->second.bytes.data(), sizeof value);
    return value;
}

std::optional<float> SimHal::service_float_value(AudioObjectID object, const PropertyAddress& address) const {
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(true, object, address));
    if (found == properties_.end() || found->second.bytes.size() != sizeof(float)) return std::nullopt;
    float value = 0;
    std::memcpy(&value, found->second.bytes.data(), sizeof value);
    return value;
}

std::optional<std::uint32_t> SimHal::word_value(AudioObjectID object, const PropertyAddress& address) const {
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(false, object, address));
    if (found == properties_.end() || found->second.bytes.size() != sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, found->second.bytes.data(), sizeof value);
    return value;
}

// The failure stays in force for each matching call until clear_failures(). Without an element it
// matches any element of the selector; the scope is not compared.
void SimHal::fail(Call call, AudioObjectID object, PropertySelector selector, OSStatus status,
                  std::optional<PropertyElement> element) {
    const std::lock_guard lock(state_lock_);
    failures_.push_back(Failure{call, object, selector, element, status});
}

void SimHal::fail_nth(Call call, int n, OSStatus status) {
    const std::lock_guard lock(state_lock_);
    // The target is counted from now: with 3 calls of this kind made so far, n = 1 stores 4 and so
    // hits the next one. It strikes once, as the count passes each number a single time.
    nth_failures_.emplace_back(call, call_counts_[call] + n, status);
}

// The call counts are kept. That does no harm to later fail_nth calls, which add to the current
// count.
void SimHal::clear_failures() {
    const std::lock_guard lock(state_lock_);
    failures_.clear();
    nth_failures_.clear();
}

// Counts the call and returns the status it should fail with, or kNoErr. It locks state_lock_
// itself, so callers run it before taking that lock.
OSStatus SimHal::injected(Call call, AudioObjectID object, const PropertyAddress& address) {
    const std::lock_guard lock(state_lock_);
    // Counted before any check, so calls that fail also use up a number.
    const int count = ++call_counts_[call];
    // Failures by number come before those by address; within each list the one registered first
    // wins.
    for (const auto& [which, nth, status] : nth_failures_) {
        if (which == call && nth == count) return status;
    }
    for (const Failure& failure : failures_) {
        if (failure.call == call && failure.object == object && failure.selector == address.selector &&
            (!failure.element || *failure.element == address.element)) {
            return failure.status;
        }
    }
    return kNoErr;
}

// Calls each listener on the object at most once, with the addresses it hears gathered in one
// array. A wildcard volume listener told of elements 1 and 2 gets one call with a count of 2. The
// array lives just for that call, so a listener must copy what it keeps.
void SimHal::fire(AudioObjectID object, const std::vector<PropertyAddress>& changed) {
    // Held through the calls as well: a removal on another thread waits until they are done, so
    // client_data is not used after that removal returns.
    const std::lock_guard lock(listener_lock_);
    // Copied first: a registration made while calling is not called this time.
    const std::vector<Listener> registered = listeners_;
    for (const Listener& listener : registered) {
        if (listener.object != object) continue;
        std::vector<PropertyAddress> heard;
        for (const PropertyAddress& address : changed) {
            if (support::listener_hears(listener.address, address)) heard.push_back(address);
        }
        if (!heard.empty()) {
            listener.proc(object, static_cast<std::uint32_t>(heard.size()), heard.data(), listener.client_data);
        }
    }
}

std::vector<SimHal::Registration> SimHal::listeners() const {
    const std::lock_guard lock(listener_lock_);
    std::vector<Registration> list;
    for (const Listener& listener : listeners_) list.push_back(Registration{listener.object, listener.address});
    return list;
}

// Waits until the number of registrations is exactly count and returns false if the timeout passes
// first. The lock is released while waiting, so that adding and removing can go on, and both wake
// this up to look again.
bool SimHal::wait_for_listeners(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(listener_lock_);
    return listeners_changed_.wait_for(lock, timeout, [&] { return listeners_.size() == count; });
}

OSStatus SimHal::read(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                      void* data) {
    // Service and plain calls are counted and failed separately, so a failure set for Get does not
    // touch a service read.
    if (const OSStatus status = injected(service ? Call::ServiceGet : Call::Get, object, address); status != kNoErr) {
        return status;
    }
    // Held while the value is handed out, because property refers into the table and a put or
    // remove would change it.
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(service, object, address));
    if (found == properties_.end()) return kAudioHardwareUnknownPropertyError;
    const Property& property = found->second;
    return support::hand_out(property.is_string, property.text, property.bytes, io_size, data);
}

// Overwrites a value of the same size in place, then notifies. The checks run from unknown
// property to read-only to wrong size, and the first that applies is the status returned.
OSStatus SimHal::write(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                       const void* data) {
    if (const OSStatus status = injected(service ? Call::ServiceSet : Call::Set, object, address); status != kNoErr) {
        return status;
    }
    {
        const std::lock_guard lock(state_lock_);
        const auto found = properties_.find(key(service, object, address));
        if (found == properties_.end()) return kAudioHardwareUnknownPropertyError;
        Property& property = found->second;
        if (!property.settable) return kAudioHardwareIllegalOperationError;
        // Strings cannot be written this way, and a value cannot change its size: a list of two
        // words takes exactly 8 bytes.
        if (property.is_string || size != property.bytes.size()) return kAudioHardwareBadPropertySizeError;
        std::memcpy(property.bytes.data(), data, size);
    }
    // Outside the block, so state_lock_ is free while listeners run. It fires even if the new
    // bytes equal the old ones, and a refused write does not get here.
    fire(object, {address});
    return kNoErr;
}

OSStatus SimHal::get_property_data_size(AudioObjectID object, const PropertyAddress& address, std::uint32_t& size) {
    if (const OSStatus status = injected(Call::GetSize, object, address); status != kNoErr) return status;
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(false, object, address));
    if (found == properties_.end()) return kAudioHardwareUnknownPropertyError;
    // A string is handed out as a reference, so its size is that of the StringRef, whatever the
    // length of the text and even when the text is null.
    size = found->second.is_string ? sizeof(StringRef) : static_cast<std::uint32_t>(found->second.bytes.size());
    return kNoErr;
}

OSStatus SimHal::get_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                                   void* data) {
    return read(false, object, address, io_size, data);
}

OSStatus SimHal::set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                                   const void* data) {
    return write(false, object, address, size, data);
}

// Presence checks skip injected(): they return no status, so they are neither counted nor made to
// fail.
bool SimHal::has_property(AudioObjectID object, const PropertyAddress& address) {
    const std::lock_guard lock(state_lock_);
    return properties_.contains(key(false, object, address));
}

OSStatus SimHal::is_property_settable(AudioObjectID object, const PropertyAddress& address, bool& settable) {
    // A failed query leaves settable as the caller set it, as does an unknown property below.
    if (const OSStatus status = injected(Call::IsSettable, object, address); status != kNoErr) return status;
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(false, object, address));
    if (found == properties_.end()) return kAudioHardwareUnknownPropertyError;
    settable = found->second.settable;
    return kNoErr;
}

OSStatus SimHal::add_property_listener(AudioObjectID object, const PropertyAddress& address,
                                       PropertyListenerProc listener, void* client_data) {
    if (const OSStatus status = injected(Call::AddListener, object, address); status != kNoErr) return status;
    const std::lock_guard lock(listener_lock_);
    // Nothing looks for duplicates: the same registration made twice is called twice and has to be
    // removed twice.
    listeners_.push_back(Listener{object, address, listener, client_data});
    // Wakes wait_for_listeners, which then compares the new count.
    listeners_changed_.notify_all();
    return kNoErr;
}

OSStatus SimHal::remove_property_listener(AudioObjectID object, const PropertyAddress& address,
                                          PropertyListenerProc listener, void* client_data) {
    if (const OSStatus status = injected(Call::RemoveListener, object, address); status != kNoErr) return status;
    const std::lock_guard lock(listener_lock_);
    // All four parts must equal those given at registration. A wildcard address is compared as it
    // stands, so removing element 1 does not remove a wildcard listener.
    const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.proc == listener && l.client_data == client_data;
    });
    if (found == listeners_.end()) return kAudioHardwareUnknownPropertyError;
    // Erasing keeps the order of the rest, which is the order fire() calls them in and listeners()
    // reports.
    listeners_.erase(found);
    listeners_changed_.notify_all();
    return kNoErr;
}

bool SimHal::service_has_property(AudioObjectID object, const PropertyAddress& address) {
    const std::lock_guard lock(state_lock_);
    return properties_.contains(key(true, object, address));
}

// Unlike the plain query, this one does not consult the injected failures.
OSStatus SimHal::service_is_property_settable(AudioObjectID object, const PropertyAddress& address, bool& settable) {
    const std::lock_guard lock(state_lock_);
    const auto found = properties_.find(key(true, object, address));
    if (found == properties_.end()) return kAudioHardwareUnknownPropertyError;
    settable = found->second.settable;
    return kNoErr;
}

OSStatus SimHal::service_get_property_data(AudioObjectID object, const PropertyAddress& address,
                                           std::uint32_t& io_size, void* data) {
    return read(true, object, address, io_size, data);
}

OSStatus SimHal::service_set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                                           const void* data) {
    return write(true, object, address, size, data);
}

}  // namespace kestrimon_audio
