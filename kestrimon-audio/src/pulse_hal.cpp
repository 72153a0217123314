#include "kestrimon_audio/pulse_hal.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hal_support.hpp"
#include "pulse_transport.hpp"
#include "kestrimon/result.hpp"

namespace kestrimon_audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr PropertyScope kInputScope = fourcc("inpt");
// Stream ids are never objects of their own here; they only have to exist.
constexpr std::uint32_t kStreamIdBase = 0x40000000u;

std::string text_or(const char* text, std::string fallback = {}) { return text != nullptr ? text : fallback; }

std::string property(const pa_proplist* list, const char* key) {
    return list != nullptr ? text_or(pa_proplist_gets(list, key)) : std::string();
}

float fraction(pa_volume_t volume) {
    return std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
}

pa_volume_t to_volume(float value) {
    return static_cast<pa_volume_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(PA_VOLUME_NORM)));
}

// Whichever kind of node a device is.
enum class Kind { Sink, Source };

// What the HAL needs of one sink or source, copied out of libpulse's record.
struct Node {
    Kind kind = Kind::Sink;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_cvolume volume{};
    pa_channel_map map{};
    bool mute = false;
    detail::NodeTraits traits;
};

template <class Info>
Node node_of(Kind kind, const Info& info, bool hardware) {
    Node node;
    node.kind = kind;
    node.index = info.index;
    node.name = text_or(info.name);
    node.description = text_or(info.description, node.name);
    node.volume = info.volume;
    node.map = info.channel_map;
    node.mute = info.mute != 0;
    node.traits.name = node.name;
    node.traits.hardware = hardware;
    node.traits.driver = text_or(info.driver);
    node.traits.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
    node.traits.form_factor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    node.traits.api = property(info.proplist, PA_PROP_DEVICE_API);
    if (info.active_port != nullptr) {
        node.traits.port = text_or(info.active_port->name) + " " + text_or(info.active_port->description);
    }
    return node;
}

// A property's value as the HAL hands it out.
struct Value {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;  // string properties
    bool settable = false;

    static Value words(const std::vector<std::uint32_t>& words, bool settable = false) {
        Value value;
        value.bytes.resize(words.size() * sizeof(std::uint32_t));
        if (!words.empty()) std::memcpy(value.bytes.data(), words.data(), value.bytes.size());
        value.settable = settable;
        return value;
    }
    static Value scalar(float number, bool settable) {
        Value value;
        value.bytes.resize(sizeof number);
        std::memcpy(value.bytes.data(), &number, sizeof number);
        value.settable = settable;
        return value;
    }
    static Value string(std::string text) {
        Value value;
        value.text = std::move(text);
        return value;
    }
    std::uint32_t size() const { return text ? sizeof(StringRef) : static_cast<std::uint32_t>(bytes.size()); }
};

// Collects the nodes a list or lookup request returns.
struct Collect {
    pa_threaded_mainloop* loop;
    std::vector<Node> nodes;
    bool failed = false;
};

void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* collect = static_cast<Collect*>(data);
    if (eol < 0) collect->failed = true;
    if (info != nullptr) {
        collect->nodes.push_back(node_of(Kind::Sink, *info, (info->flags & PA_SINK_HARDWARE) != 0));
    }
    if (eol != 0) pa_threaded_mainloop_signal(collect->loop, 0);
}

void collect_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* collect = static_cast<Collect*>(data);
    if (eol < 0) collect->failed = true;
    if (info != nullptr) {
        collect->nodes.push_back(node_of(Kind::Source, *info, (info->flags & PA_SOURCE_HARDWARE) != 0));
    }
    if (eol != 0) pa_threaded_mainloop_signal(collect->loop, 0);
}

struct ServerInfo {
    pa_threaded_mainloop* loop;
    std::optional<std::string> default_sink;
};

void collect_server(pa_context*, const pa_server_info* info, void* data) {
    auto* server = static_cast<ServerInfo*>(data);
    if (info != nullptr) server->default_sink = text_or(info->default_sink_name);
    pa_threaded_mainloop_signal(server->loop, 0);
}

struct Success {
    pa_threaded_mainloop* loop;
    bool ok = false;
};

void collect_success(pa_context*, int success, void* data) {
    auto* result = static_cast<Success*>(data);
    result->ok = success != 0;
    pa_threaded_mainloop_signal(result->loop, 0);
}

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace

class PulseHal::Impl {
public:
    explicit Impl(std::chrono::milliseconds timeout) : timeout_(timeout), loop_(pa_threaded_mainloop_new()) {
        if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
        if (loop_ != nullptr) pa_threaded_mainloop_set_name(loop_, "audio-pulse");
    }

    ~Impl() {
        if (loop_ == nullptr) return;
        {
            const LoopLock lock(loop_);
            drop_context();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Looks a property up: its value, or the status saying why there is none.
    OSStatus lookup(bool service, AudioObjectID object, const PropertyAddress& address, Value& out) {
        if (loop_ == nullptr) return kAudioHardwareNotRunningError;
        const auto deadline = Clock::now() + timeout_;
        const LoopLock lock(loop_);
        if (const OSStatus status = ensure_connected(deadline); status != kNoErr) return status;
        if (object == kAudioObjectSystemObject) return system_property(address, deadline, out);
        const auto node = node_of_object(object, deadline);
        if (!node) return node.error();
        return device_property(service, object, *node, address, out);
    }

    OSStatus store(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                   const void* data) {
        if (loop_ == nullptr) return kAudioHardwareNotRunningError;
        const auto deadline = Clock::now() + timeout_;
        const LoopLock lock(loop_);
        if (const OSStatus status = ensure_connected(deadline); status != kNoErr) return status;
        if (object == kAudioObjectSystemObject) return set_system_property(address, size, data, deadline);
        const auto node = node_of_object(object, deadline);
        if (!node) return node.error();
        return set_device_property(service, object, *node, address, size, data, deadline);
    }

    OSStatus add_listener(AudioObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                          void* client_data) {
        const std::lock_guard lock(listener_lock_);
        listeners_.push_back(Listener{object, address, proc, client_data});
        return kNoErr;
    }

    OSStatus remove_listener(AudioObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                             void* client_data) {
        const std::lock_guard lock(listener_lock_);
        const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
            return l.object == object && l.address == address && l.proc == proc && l.client_data == client_data;
        });
        if (found == listeners_.end()) return kAudioHardwareUnknownPropertyError;
        listeners_.erase(found);
        return kNoErr;
    }

private:
    struct Listener {
        AudioObjectID object;
        PropertyAddress address;
        PropertyListenerProc proc;
        void* client_data;
    };
    // What the change subscription last saw of one sink.
    struct Seen {
        pa_cvolume volume{};
        bool mute = false;
    };
    using Key = std::pair<Kind, std::string>;

    // ---- connection (all with the loop lock held) ----

    OSStatus ensure_connected(Clock::time_point deadline) {
        while (connecting_) {
            if (!wait(deadline)) return kAudioHardwareNotRunningError;
        }
        if (ready_ && context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return kNoErr;
        connecting_ = true;
        const OSStatus status = connect(deadline);
        connecting_ = false;
        pa_threaded_mainloop_signal(loop_, 0);
        return status;
    }

    OSStatus connect(Clock::time_point deadline) {
        drop_context();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kestrimon-agent");
        if (context_ == nullptr) return kAudioHardwareNotRunningError;
        pa_context_set_state_callback(context_, on_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            drop_context();
            return kAudioHardwareNotRunningError;
        }
        const bool settled = wait_for(deadline, [&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
            drop_context();
            return kAudioHardwareNotRunningError;
        }
        pa_context_set_subscribe_callback(context_, on_event, this);
        Success subscribed{loop_};
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                               PA_SUBSCRIPTION_MASK_SERVER);
        if (!run(pa_context_subscribe(context_, mask, collect_success, &subscribed), deadline) || !subscribed.ok) {
            drop_context();
            return kAudioHardwareNotRunningError;
        }
        // What the subscription compares later events with.
        seen_.clear();
        const auto sinks = list(Kind::Sink, deadline);
        const auto server = server_info(deadline);
        if (!sinks || !server) {
            drop_context();
            return kAudioHardwareNotRunningError;
        }
        for (const Node& sink : *sinks) seen_[sink.index] = Seen{sink.volume, sink.mute};
        default_sink_ = *server;
        ready_ = true;
        if (lost_) {
            lost_ = false;
            announce_outputs();
        }
        return kNoErr;
    }

    void drop_context() {
        ready_ = false;
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    static void on_state(pa_context* context, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->ready_) {
            // The server went away: everything may have changed. The next
            // call reconnects.
            self->ready_ = false;
            self->lost_ = true;
            self->announce_outputs();
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
    }

    // Waits for a signal from the loop, or until the deadline. False once the
    // deadline has passed.
    bool wait(Clock::time_point deadline) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        struct timeval when {};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(left.count()));
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        pa_time_event* timer = api->time_new(api, &when, on_timer, loop_);
        pa_threaded_mainloop_wait(loop_);
        if (timer != nullptr) api->time_free(timer);
        return true;
    }

    template <class Done>
    bool wait_for(Clock::time_point deadline, Done done) {
        while (!done()) {
            if (!wait(deadline)) return done();
        }
        return true;
    }

    // Runs one request to its end; false if it failed, was cancelled or timed out.
    bool run(pa_operation* operation, Clock::time_point deadline) {
        if (operation == nullptr) return false;
        const bool finished =
            wait_for(deadline, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!finished) pa_operation_cancel(operation);
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

    // ---- queries (loop lock held, connected) ----

    std::optional<std::vector<Node>> list(Kind kind, Clock::time_point deadline) {
        Collect collect{loop_, {}};
        pa_operation* operation = kind == Kind::Sink ? pa_context_get_sink_info_list(context_, collect_sink, &collect)
                                                     : pa_context_get_source_info_list(context_, collect_source, &collect);
        if (!run(operation, deadline) || collect.failed) return std::nullopt;
        return std::move(collect.nodes);
    }

    std::optional<std::string> server_info(Clock::time_point deadline) {
        ServerInfo server{loop_, std::nullopt};
        if (!run(pa_context_get_server_info(context_, collect_server, &server), deadline)) return std::nullopt;
        return server.default_sink;
    }

    AudioObjectID id_of(Kind kind, const std::string& name) {
        const auto [found, added] = ids_.try_emplace(Key{kind, name}, next_id_);
        if (added) {
            names_.emplace(next_id_, found->first);
            ++next_id_;
        }
        return found->second;
    }

    kestrimon::Result<Node, OSStatus> node_of_object(AudioObjectID object, Clock::time_point deadline) {
        const auto named = names_.find(object);
        if (named == names_.end()) return kestrimon::fail(kAudioHardwareBadObjectError);
        const auto& [kind, name] = named->second;
        Collect collect{loop_, {}};
        pa_operation* operation =
            kind == Kind::Sink ? pa_context_get_sink_info_by_name(context_, name.c_str(), collect_sink, &collect)
                               : pa_context_get_source_info_by_name(context_, name.c_str(), collect_source, &collect);
        if (!run(operation, deadline)) {
            return kestrimon::fail(ready_ ? kAudioHardwareBadObjectError : kAudioHardwareNotRunningError);
        }
        if (collect.nodes.empty()) return kestrimon::fail(kAudioHardwareBadObjectError);  // gone
        return std::move(collect.nodes.front());
    }

    OSStatus system_property(const PropertyAddress& address, Clock::time_point deadline, Value& out) {
        if (address.scope != kAudioObjectPropertyScopeGlobal || address.element != kAudioObjectPropertyElementMain) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (address.selector == kAudioHardwarePropertyDevices) {
            const auto sinks = list(Kind::Sink, deadline);
            const auto sources = sinks ? list(Kind::Source, deadline) : std::nullopt;
            if (!sinks || !sources) return not_running_or(kAudioHardwareUnspecifiedError);
            std::vector<std::uint32_t> ids;
            for (const Node& node : *sinks) ids.push_back(id_of(Kind::Sink, node.name));
            for (const Node& node : *sources) ids.push_back(id_of(Kind::Source, node.name));
            out = Value::words(ids);
            return kNoErr;
        }
        if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
            const auto name = server_info(deadline);
            if (!name) return not_running_or(kAudioHardwareUnspecifiedError);
            out = Value::words({name->empty() ? kAudioObjectUnknown : id_of(Kind::Sink, *name)}, true);
            return kNoErr;
        }
        return kAudioHardwareUnknownPropertyError;
    }

    static OSStatus device_property(bool service, AudioObjectID object, const Node& node,
                                    const PropertyAddress& address, Value& out) {
        const bool main = address.element == kAudioObjectPropertyElementMain;
        const bool sink = node.kind == Kind::Sink;
        if (address.scope == kAudioObjectPropertyScopeGlobal && main) {
            switch (address.selector) {
                case kAudioDevicePropertyDeviceUID: out = Value::string(node.name); return kNoErr;
                case kAudioObjectPropertyName: out = Value::string(node.description); return kNoErr;
                case kAudioDevicePropertyTransportType: out = Value::words({detail::transport_type(node.traits)}); return kNoErr;
                default: return kAudioHardwareUnknownPropertyError;
            }
        }
        if (address.selector == kAudioDevicePropertyStreams && main &&
            (address.scope == kAudioDevicePropertyScopeOutput || address.scope == kInputScope)) {
            const bool has_stream = sink == (address.scope == kAudioDevicePropertyScopeOutput);
            out = has_stream ? Value::words({kStreamIdBase + object}) : Value::words({});
            return kNoErr;
        }
        if (!sink || address.scope != kAudioDevicePropertyScopeOutput) return kAudioHardwareUnknownPropertyError;
        switch (address.selector) {
            case kAudioHardwareServiceDeviceProperty_VirtualMainVolume:
                if (!service || !main) return kAudioHardwareUnknownPropertyError;
                out = Value::scalar(fraction(pa_cvolume_max(&node.volume)), true);
                return kNoErr;
            case kAudioDevicePropertyVolumeScalar:
                if (main || address.element > node.volume.channels) return kAudioHardwareUnknownPropertyError;
                out = Value::scalar(fraction(node.volume.values[address.element - 1]), true);
                return kNoErr;
            case kAudioDevicePropertyMute:
                if (!main) return kAudioHardwareUnknownPropertyError;
                out = Value::words({node.mute ? 1u : 0u}, true);
                return kNoErr;
            case kAudioDevicePropertyPreferredChannelsForStereo: {
                if (!main) return kAudioHardwareUnknownPropertyError;
                std::uint32_t left = 0;
                std::uint32_t right = 0;
                for (std::uint32_t i = 0; i < node.map.channels; ++i) {
                    if (node.map.map[i] == PA_CHANNEL_POSITION_FRONT_LEFT && left == 0) left = i + 1;
                    if (node.map.map[i] == PA_CHANNEL_POSITION_FRONT_RIGHT && right == 0) right = i + 1;
                }
                if (left == 0 || right == 0) return kAudioHardwareUnknownPropertyError;
                out = Value::words({left, right});
                return kNoErr;
            }
            default: return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus set_system_property(const PropertyAddress& address, std::uint32_t size, const void* data,
                                 Clock::time_point deadline) {
        Value current;
        if (const OSStatus status = system_property(address, deadline, current); status != kNoErr) return status;
        if (!current.settable) return kAudioHardwareIllegalOperationError;
        if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
        AudioObjectID id = 0;
        std::memcpy(&id, data, sizeof id);
        const auto named = names_.find(id);
        if (named == names_.end()) return kAudioHardwareBadObjectError;
        if (named->second.first != Kind::Sink) return kAudioHardwareIllegalOperationError;
        Success set{loop_};
        if (!run(pa_context_set_default_sink(context_, named->second.second.c_str(), collect_success, &set),
                 deadline)) {
            return not_running_or(kAudioHardwareUnspecifiedError);
        }
        return set.ok ? kNoErr : kAudioHardwareBadDeviceError;  // the sink went away meanwhile
    }

    OSStatus set_device_property(bool service, AudioObjectID object, const Node& node, const PropertyAddress& address,
                                 std::uint32_t size, const void* data, Clock::time_point deadline) {
        Value current;
        if (const OSStatus status = device_property(service, object, node, address, current); status != kNoErr) {
            return status;
        }
        if (!current.settable) return kAudioHardwareIllegalOperationError;
        if (size != current.size()) return kAudioHardwareBadPropertySizeError;
        Success set{loop_};
        pa_operation* operation = nullptr;
        if (address.selector == kAudioDevicePropertyMute) {
            std::uint32_t muted = 0;
            std::memcpy(&muted, data, sizeof muted);
            operation = pa_context_set_sink_mute_by_index(context_, node.index, muted != 0, collect_success, &set);
        } else {
            float value = 0;
            std::memcpy(&value, data, sizeof value);
            if (!std::isfinite(value)) return kParamErr;
            pa_cvolume volume = node.volume;
            if (address.selector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) {
                pa_cvolume_scale(&volume, to_volume(value));  // keeps the balance between channels
            } else {
                volume.values[address.element - 1] = to_volume(value);
            }
            operation = pa_context_set_sink_volume_by_index(context_, node.index, &volume, collect_success, &set);
        }
        if (!run(operation, deadline)) return not_running_or(kAudioHardwareUnspecifiedError);
        return set.ok ? kNoErr : kAudioHardwareBadDeviceError;
    }

    OSStatus not_running_or(OSStatus status) const { return ready_ ? status : kAudioHardwareNotRunningError; }

    // ---- change subscription (on the loop's thread) ----

    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<Impl*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(context, on_server_changed, self)) pa_operation_unref(op);
            return;
        }
        if (what == PA_SUBSCRIPTION_EVENT_NEW || what == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (facility == PA_SUBSCRIPTION_EVENT_SINK && what == PA_SUBSCRIPTION_EVENT_REMOVE) self->seen_.erase(index);
            self->fire(kAudioObjectSystemObject,
                       {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
        }
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && what != PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (pa_operation* op = pa_context_get_sink_info_by_index(context, index, on_sink_changed, self)) {
                pa_operation_unref(op);
            }
        }
    }

    static void on_server_changed(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (info == nullptr) return;
        const std::string name = text_or(info->default_sink_name);
        if (name == self->default_sink_) return;
        self->default_sink_ = name;
        self->fire(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain});
    }

    static void on_sink_changed(pa_context*, const pa_sink_info* info, int, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (info == nullptr) return;
        const bool mute = info->mute != 0;
        const auto [entry, added] = self->seen_.try_emplace(info->index, Seen{info->volume, mute});
        if (added) return;  // a new sink: announced as a device-list change
        Seen& seen = entry->second;
        const bool volume_changed = !pa_cvolume_equal(&seen.volume, &info->volume);
        const bool mute_changed = seen.mute != mute;
        seen = Seen{info->volume, mute};
        const AudioObjectID id = self->id_of(Kind::Sink, text_or(info->name));
        if (volume_changed) {
            self->fire(id, {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput,
                            kAudioObjectPropertyElementMain});
        }
        if (mute_changed) {
            self->fire(id, {kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementMain});
        }
    }

    void announce_outputs() {
        fire(kAudioObjectSystemObject,
             {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
        fire(kAudioObjectSystemObject,
             {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    }

    // Calls the listeners for this change. The listener lock is held while
    // they run, so a removed listener is never running or called afterwards.
    void fire(AudioObjectID object, const PropertyAddress& changed) {
        const std::lock_guard lock(listener_lock_);
        for (const Listener& listener : listeners_) {
            if (listener.object == object && detail::listener_hears(listener.address, changed)) {
                listener.proc(object, 1, &changed, listener.client_data);
            }
        }
    }

    const std::chrono::milliseconds timeout_;
    pa_threaded_mainloop* loop_;

    // Guarded by the loop lock.
    pa_context* context_ = nullptr;
    bool connecting_ = false;
    bool ready_ = false;
    bool lost_ = false;  // a connection was lost and has not come back yet
    std::map<Key, AudioObjectID> ids_;
    std::map<AudioObjectID, Key> names_;
    AudioObjectID next_id_ = kAudioObjectSystemObject + 1;
    std::map<std::uint32_t, Seen> seen_;  // by sink index
    std::string default_sink_;

    std::mutex listener_lock_;
    std::vector<Listener> listeners_;
};

PulseHal::PulseHal(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}
PulseHal::~PulseHal() = default;

namespace {

OSStatus copy_out(const Value& value, std::uint32_t& io_size, void* data) {
    return detail::hand_out(value.text.has_value(), value.text, value.bytes, io_size, data);
}

}  // namespace

OSStatus PulseHal::get_property_data_size(AudioObjectID object, const PropertyAddress& address, std::uint32_t& size) {
    Value value;
    const OSStatus status = impl_->lookup(false, object, address, value);
    if (status == kNoErr) size = value.size();
    return status;
}

OSStatus PulseHal::get_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                                     void* data) {
    Value value;
    const OSStatus status = impl_->lookup(false, object, address, value);
    return status == kNoErr ? copy_out(value, io_size, data) : status;
}

OSStatus PulseHal::set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                                     const void* data) {
    return impl_->store(false, object, address, size, data);
}

bool PulseHal::has_property(AudioObjectID object, const PropertyAddress& address) {
    Value value;
    return impl_->lookup(false, object, address, value) == kNoErr;
}

OSStatus PulseHal::is_property_settable(AudioObjectID object, const PropertyAddress& address, bool& settable) {
    Value value;
    const OSStatus status = impl_->lookup(false, object, address, value);
    if (status == kNoErr) settable = value.settable;
    return status;
}

OSStatus PulseHal::add_property_listener(AudioObjectID object, const PropertyAddress& address,
                                         PropertyListenerProc listener, void* client_data) {
    return impl_->add_listener(object, address, listener, client_data);
}

OSStatus PulseHal::remove_property_listener(AudioObjectID object, const PropertyAddress& address,
                                            PropertyListenerProc listener, void* client_data) {
    return impl_->remove_listener(object, address, listener, client_data);
}

bool PulseHal::service_has_property(AudioObjectID object, const PropertyAddress& address) {
    Value value;
    return impl_->lookup(true, object, address, value) == kNoErr;
}

OSStatus PulseHal::service_is_property_settable(AudioObjectID object, const PropertyAddress& address, bool& settable) {
    Value value;
    const OSStatus status = impl_->lookup(true, object, address, value);
    if (status == kNoErr) settable = value.settable;
    return status;
}

OSStatus PulseHal::service_get_property_data(AudioObjectID object, const PropertyAddress& address,
                                             std::uint32_t& io_size, void* data) {
    Value value;
    const OSStatus status = impl_->lookup(true, object, address, value);
    return status == kNoErr ? copy_out(value, io_size, data) : status;
}

OSStatus PulseHal::service_set_property_data(AudioObjectID object, const PropertyAddress& address,
                                             std::uint32_t size, const void* data) {
    return impl_->store(true, object, address, size, data);
}

}  // namespace kestrimon_audio
