// An in-memory Hal for tests: devices with any mix of controls and channels,
// calls that fail with a chosen status, listeners fired on demand, and a
// view of which listeners are registered. Writes through the Hal calls fire
// the listeners of the written address, as a real sound system would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrimon_audio/hal.hpp"

namespace kestrimon_audio {

// A device to simulate; each present control is settable.
struct SimDevice {
    std::string uid = {};
    std::string name = {};
    std::optional<std::uint32_t> transport = kAudioDeviceTransportTypeBuiltIn;  // nullopt: unreadable
    std::uint32_t output_streams = 1;                                           // 0: an input-only device
    std::optional<float> virtual_main_volume = {};                                   // 'vmvc'
    std::optional<float> main_volume = {};                                           // 'volm' on the main element
    std::vector<float> channel_volumes = {};                                         // 'volm' on elements 1..n
    std::optional<bool> main_mute = {};                                              // 'mute' on the main element
    std::vector<bool> channel_mutes = {};                                            // 'mute' on elements 1..n
    std::optional<std::pair<std::uint32_t, std::uint32_t>> stereo_pair = {};        // 'dch2'; nullopt: unreadable
};

class SimHal final : public Hal {
public:
    // Which call a failure applies to.
    enum class Call { GetSize, Get, Set, IsSettable, AddListener, RemoveListener, ServiceGet, ServiceSet };

    struct Registration {
        AudioObjectID object;
        PropertyAddress address;
        bool operator==(const Registration&) const = default;
    };

    SimHal();  // only the system object: no devices, default output 0

    AudioObjectID add_device(const SimDevice& device);
    // Sets the default output without firing listeners.
    void put_default_output(AudioObjectID id);

    // Raw property values; settable says whether the Hal may write them.
    void put_words(AudioObjectID object, const PropertyAddress& address, std::vector<std::uint32_t> words,
                   bool settable = false);
    void put_float(AudioObjectID object, const PropertyAddress& address, float value, bool settable = true);
    void put_string(AudioObjectID object, const PropertyAddress& address, std::optional<std::string> value);
    void remove(AudioObjectID object, const PropertyAddress& address);

    std::optional<float> float_value(AudioObjectID object, const PropertyAddress& address) const;
    std::optional<float> service_float_value(AudioObjectID object, const PropertyAddress& address) const;
    std::optional<std::uint32_t> word_value(AudioObjectID object, const PropertyAddress& address) const;

    // Makes every later `call` on this object and selector fail with status
    // (any element, unless one is given), until clear_failures.
    void fail(Call call, AudioObjectID object, PropertySelector selector, OSStatus status,
              std::optional<PropertyElement> element = std::nullopt);
    // Makes only the n-th later `call` (counting from 1, any object) fail.
    void fail_nth(Call call, int n, OSStatus status);
    void clear_failures();

    // Calls the listeners matching these changed addresses, on this thread.
    void fire(AudioObjectID object, const std::vector<PropertyAddress>& changed);
    std::vector<Registration> listeners() const;
    // Waits until exactly `count` listeners are registered; false on timeout.
    bool wait_for_listeners(std::size_t count, std::chrono::milliseconds timeout) const;

    OSStatus get_property_data_size(AudioObjectID object, const PropertyAddress& address,
                                    std::uint32_t& size) override;
    OSStatus get_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                               void* data) override;
    OSStatus set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                               const void* data) override;
    bool has_property(AudioObjectID object, const PropertyAddress& address) override;
    OSStatus is_property_settable(AudioObjectID object, const PropertyAddress& address, bool& settable) override;
    OSStatus add_property_listener(AudioObjectID object, const PropertyAddress& address,
                                   PropertyListenerProc listener, void* client_data) override;
    OSStatus remove_property_listener(AudioObjectID object, const PropertyAddress& address,
                                      PropertyListenerProc listener, void* client_data) override;
    bool service_has_property(AudioObjectID object, const PropertyAddress& address) override;
    OSStatus service_is_property_settable(AudioObjectID object, const PropertyAddress& address,
                                          bool& settable) override;
    OSStatus service_get_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                                       void* data) override;
    OSStatus service_set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                                       const void* data) override;

private:
    using Key = std::tuple<bool /*service*/, AudioObjectID, PropertySelector, PropertyScope, PropertyElement>;
    struct Property {
        std::vector<std::uint8_t> bytes = {};
        std::optional<std::string> text = std::nullopt;  // string properties; nullopt with is_string: a null string
        bool is_string = false;
        bool settable = false;
    };
    struct Failure {
        Call call;
        AudioObjectID object;
        PropertySelector selector;
        std::optional<PropertyElement> element;
        OSStatus status;
    };
    struct Listener {
        AudioObjectID object;
        PropertyAddress address;
        PropertyListenerProc proc;
        void* client_data;
    };

    static Key key(bool service, AudioObjectID object, const PropertyAddress& address);
    // Counts the call and returns the status it must fail with, or kNoErr.
    OSStatus injected(Call call, AudioObjectID object, const PropertyAddress& address);
    OSStatus read(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                  void* data);
    OSStatus write(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                   const void* data);
    void put(bool service, AudioObjectID object, const PropertyAddress& address, Property property);

    mutable std::mutex state_lock_;
    std::map<Key, Property> properties_;
    std::vector<Failure> failures_;
    std::map<Call, int> call_counts_;
    std::vector<std::tuple<Call, int, OSStatus>> nth_failures_;
    AudioObjectID next_id_ = 2;

    // Held while listeners are added, removed or called, so a removed
    // listener is never running or called afterwards.
    mutable std::mutex listener_lock_;
    mutable std::condition_variable listeners_changed_;
    std::vector<Listener> listeners_;
};

}  // namespace kestrimon_audio
