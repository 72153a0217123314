#include "kestrimon_audio/pulse_hal.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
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

// value: 0.0 ... 1.0, as prepare() has checked.
pa_volume_t to_volume(float value) {
    return static_cast<pa_volume_t>(std::lround(value * static_cast<float>(PA_VOLUME_NORM)));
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
    support::NodeTraits traits;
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

bool same_node(const Node& a, const Node& b) {
    return a.name == b.name && a.description == b.description && a.traits.driver == b.traits.driver &&
           a.traits.bus == b.traits.bus && a.traits.form_factor == b.traits.form_factor &&
           a.traits.api == b.traits.api && a.traits.port == b.traits.port && a.traits.hardware == b.traits.hardware;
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

constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLongestRetry{500};
// How long a new default output may take to show after the server took it.
constexpr std::chrono::milliseconds kDefaultSettles{1000};

struct timeval after(std::chrono::microseconds delay) {
    struct timeval when {};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<std::int64_t>(delay.count(), 0)));
    return when;
}

}  // namespace

// The mirror: what the server last reported of itself, its sinks and its
// sources, kept by the change subscription and by the read-back after each
// write. Property reads are answered from it alone, so a read never waits on
// the server; writes are one request each, answered when the server has
// acknowledged it and its new state has been read back.
//
// Threads: libpulse's loop thread ("audio-pulse") runs every callback with
// the loop lock held; writers hold the loop lock while they wait (libpulse
// releases it during the wait). The mirror itself has a lock of its own,
// held only while it is read or updated, never while waiting, so a reader
// never waits on the loop or on the server.
class PulseHal::Impl {
public:
    explicit Impl(std::chrono::milliseconds timeout) : timeout_(timeout), loop_(pa_threaded_mainloop_new()) {
        if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_set_name(loop_, "audio-pulse");
        // The first connection is waited for (bounded), so that a HAL made at
        // start-up answers at once; later ones happen in the background.
        const auto deadline = Clock::now() + timeout_;
        const LoopLock lock(loop_);
        connect();
        wait_for(deadline, [&] { return attempts_ > 0; });
    }

    ~Impl() {
        if (loop_ == nullptr) return;
        {
            const LoopLock lock(loop_);
            closing_ = true;
            if (timer_ != nullptr) {
                api()->time_free(timer_);
                timer_ = nullptr;
            }
            drop_context();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Looks a property up in the mirror: its value, or the status saying why
    // there is none.
    OSStatus lookup(bool service, AudioObjectID object, const PropertyAddress& address, Value& out) {
        const std::lock_guard lock(mirror_lock_);
        if (!ready_) return kAudioHardwareNotRunningError;
        if (object == kAudioObjectSystemObject) return system_property(address, out);
        const Node* node = node_of_object(object);
        if (node == nullptr) return kAudioHardwareBadObjectError;
        return device_property(service, object, *node, address, out);
    }

    std::uint64_t generation() const { return generation_.load(); }

    OSStatus store(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                   const void* data) {
        if (loop_ == nullptr) return kAudioHardwareNotRunningError;
        Write write;
        if (const OSStatus status = prepare(service, object, address, size, data, write); status != kNoErr) {
            return status;
        }
        const auto deadline = Clock::now() + timeout_;
        const LoopLock lock(loop_);
        if (context_ == nullptr || !ready()) return kAudioHardwareNotRunningError;
        return write.default_sink ? set_default(*write.default_sink, deadline) : set_sink(write, deadline);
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
    using Key = std::pair<Kind, std::string>;

    // One write, worked out from the mirror before the server is asked.
    struct Write {
        std::optional<std::string> default_sink;  // a new default sink, or:
        std::uint32_t sink = PA_INVALID_INDEX;
        std::optional<bool> mute;
        std::optional<pa_cvolume> volume;
    };

    // The changes one update of the mirror makes listeners hear.
    struct Heard {
        bool devices = false;
        bool default_output = false;
        std::vector<std::pair<AudioObjectID, PropertySelector>> device_changes = {};
    };

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

    bool ready() {
        const std::lock_guard lock(mirror_lock_);
        return ready_;
    }

    // ---- connection (loop lock held) ----

    // Starts one connection attempt; its outcome arrives in on_state.
    void connect() {
        drop_context();
        context_ = pa_context_new(api(), "kestrimon-agent");
        if (context_ == nullptr) {
            attempt_failed();
            return;
        }
        pa_context_set_state_callback(context_, on_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            attempt_failed();
            return;
        }
        // A server that accepts the connection but never answers (a stopped
        // process) is given up on after the timeout.
        arm(timeout_);
    }

    void drop_context() {
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        fetching_ = 0;
    }

    void arm(std::chrono::microseconds delay) {
        const struct timeval when = after(delay);
        if (timer_ == nullptr) {
            timer_ = api()->time_new(api(), &when, on_timer, this);
        } else {
            api()->time_restart(timer_, &when);
        }
    }

    void disarm() {
        if (timer_ != nullptr) {
            api()->time_free(timer_);
            timer_ = nullptr;
        }
    }

    // The attempt failed or the connection was lost: the mirror empties (and
    // listeners hear that everything may have changed), and the next attempt
    // comes after a growing pause.
    void attempt_failed() {
        ++attempts_;
        lose();
        if (closing_) return;
        arm(retry_);
        retry_ = std::min(retry_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
        pa_threaded_mainloop_signal(loop_, 0);
    }

    void lose() {
        bool was_ready = false;
        {
            const std::lock_guard lock(mirror_lock_);
            was_ready = std::exchange(ready_, false);
            sinks_.clear();
            sources_.clear();
            default_sink_.clear();
            ++generation_;
        }
        // The context is dropped on the timer, outside its own callbacks.
        retiring_ = true;
        if (was_ready) announce(Heard{.devices = true, .default_output = true});
    }

    static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<Impl*>(data);
        self->disarm();
        if (self->closing_) return;
        if (self->context_ != nullptr && !self->retiring_) {
            // The connect attempt ran out of time.
            pa_context_set_state_callback(self->context_, nullptr, nullptr);
            self->attempt_failed();
            return;
        }
        self->retiring_ = false;
        self->connect();
    }

    static void on_state(pa_context* context, void* data) {
        auto* self = static_cast<Impl*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            self->subscribe_and_fetch();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            self->disarm();
            self->attempt_failed();
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // Subscribes, then reads the server, its sinks and its sources; once all
    // three have answered, the mirror is ready. Events that arrive meanwhile
    // ask for what changed after these reads, so their answers come later.
    void subscribe_and_fetch() {
        pa_context_set_subscribe_callback(context_, on_event, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                               PA_SUBSCRIPTION_MASK_SERVER);
        fetched_sinks_.clear();
        fetched_sources_.clear();
        fetched_default_.clear();
        fetching_ = 3;
        const bool sent = issue(pa_context_subscribe(context_, mask, nullptr, nullptr)) &&
                          issue(pa_context_get_server_info(context_, on_fetched_server, this)) &&
                          issue(pa_context_get_sink_info_list(context_, on_fetched_sink, this)) &&
                          issue(pa_context_get_source_info_list(context_, on_fetched_source, this));
        if (!sent) {
            disarm();
            attempt_failed();
        }
    }

    static bool issue(pa_operation* operation) {
        if (operation == nullptr) return false;
        pa_operation_unref(operation);
        return true;
    }

    static void on_fetched_server(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (info != nullptr) self->fetched_default_ = text_or(info->default_sink_name);
        self->fetched();
    }
    static void on_fetched_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (info != nullptr) {
            self->fetched_sinks_.push_back(node_of(Kind::Sink, *info, (info->flags & PA_SINK_HARDWARE) != 0));
        }
        if (eol != 0) self->fetched();
    }
    static void on_fetched_source(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (info != nullptr) {
            self->fetched_sources_.push_back(node_of(Kind::Source, *info, (info->flags & PA_SOURCE_HARDWARE) != 0));
        }
        if (eol != 0) self->fetched();
    }

    void fetched() {
        if (fetching_ == 0 || --fetching_ > 0) return;
        disarm();
        {
            const std::lock_guard lock(mirror_lock_);
            for (Node& node : fetched_sinks_) sinks_[node.index] = std::move(node);
            for (Node& node : fetched_sources_) sources_[node.index] = std::move(node);
            default_sink_ = fetched_default_;
            ready_ = true;
            ++generation_;
        }
        ++attempts_;
        retry_ = kFirstRetry;
        // Whoever listens re-reads everything: after a reconnection any of it
        // may have changed.
        announce(Heard{.devices = true, .default_output = true});
        pa_threaded_mainloop_signal(loop_, 0);
    }

    // Waits for a signal from the loop, or until the deadline. False once the
    // deadline has passed. Loop lock held.
    bool wait(Clock::time_point deadline) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const struct timeval when = after(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
        pa_time_event* timer = api()->time_new(api(), &when, on_wake, loop_);
        pa_threaded_mainloop_wait(loop_);
        if (timer != nullptr) api()->time_free(timer);
        return true;
    }

    static void on_wake(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
    }

    template <class Done>
    bool wait_for(Clock::time_point deadline, Done done) {
        while (!done()) {
            if (!wait(deadline)) return done();
        }
        return true;
    }

    // ---- the mirror (mirror lock held) ----

    AudioObjectID id_of(Kind kind, const std::string& name) {
        const auto [found, added] = ids_.try_emplace(Key{kind, name}, next_id_);
        if (added) {
            names_.emplace(next_id_, found->first);
            ++next_id_;
        }
        return found->second;
    }

    const Node* node_of_object(AudioObjectID object) const {
        const auto named = names_.find(object);
        if (named == names_.end()) return nullptr;
        const auto& [kind, name] = named->second;
        for (const auto& [index, node] : kind == Kind::Sink ? sinks_ : sources_) {
            if (node.name == name) return &node;
        }
        return nullptr;  // gone
    }

    OSStatus system_property(const PropertyAddress& address, Value& out) {
        if (address.scope != kAudioObjectPropertyScopeGlobal || address.element != kAudioObjectPropertyElementMain) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (address.selector == kAudioHardwarePropertyDevices) {
            std::vector<std::uint32_t> ids;
            for (const auto& [index, node] : sinks_) ids.push_back(id_of(Kind::Sink, node.name));
            for (const auto& [index, node] : sources_) ids.push_back(id_of(Kind::Source, node.name));
            out = Value::words(ids);
            return kNoErr;
        }
        if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
            out = Value::words({default_sink_.empty() ? kAudioObjectUnknown : id_of(Kind::Sink, default_sink_)}, true);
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
                case kAudioDevicePropertyTransportType: out = Value::words({support::transport_type(node.traits)}); return kNoErr;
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

    // Works out a write from the mirror: the checks a property write makes,
    // and what to ask of the server.
    OSStatus prepare(bool service, AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                     const void* data, Write& write) {
        const std::lock_guard lock(mirror_lock_);
        if (!ready_) return kAudioHardwareNotRunningError;
        Value current;
        if (object == kAudioObjectSystemObject) {
            if (const OSStatus status = system_property(address, current); status != kNoErr) return status;
            if (!current.settable) return kAudioHardwareIllegalOperationError;
            if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
            AudioObjectID id = 0;
            std::memcpy(&id, data, sizeof id);
            const auto named = names_.find(id);
            if (named == names_.end()) return kAudioHardwareBadObjectError;
            if (named->second.first != Kind::Sink) return kAudioHardwareIllegalOperationError;
            write.default_sink = named->second.second;
            return kNoErr;
        }
        const Node* node = node_of_object(object);
        if (node == nullptr) return kAudioHardwareBadObjectError;
        if (const OSStatus status = device_property(service, object, *node, address, current); status != kNoErr) {
            return status;
        }
        if (!current.settable) return kAudioHardwareIllegalOperationError;
        if (size != current.size()) return kAudioHardwareBadPropertySizeError;
        write.sink = node->index;
        if (address.selector == kAudioDevicePropertyMute) {
            std::uint32_t muted = 0;
            std::memcpy(&muted, data, sizeof muted);
            write.mute = muted != 0;
            return kNoErr;
        }
        float value = 0;
        std::memcpy(&value, data, sizeof value);
        if (!(value >= 0.0f && value <= 1.0f)) return kParamErr;  // a number outside the range, or none
        pa_cvolume volume = node->volume;
        if (address.selector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) {
            pa_cvolume_scale(&volume, to_volume(value));  // keeps the balance between channels
        } else {
            volume.values[address.element - 1] = to_volume(value);
        }
        write.volume = volume;
        return kNoErr;
    }

    // ---- writes (loop lock held) ----

    // What one write waits for: the server's acknowledgement, and a read-back
    // of the state it changed that the server answered after the write.
    struct Exchange {
        Impl* self = nullptr;
        bool acknowledged = false;
        bool succeeded = false;
        bool read_back = false;
        bool read_early = false;  // the read-back was answered before the acknowledgement
        int pending = 0;
    };

    static void on_acknowledged(pa_context*, int success, void* data) {
        auto* exchange = static_cast<Exchange*>(data);
        exchange->acknowledged = true;
        exchange->succeeded = success != 0;
        --exchange->pending;
        pa_threaded_mainloop_signal(exchange->self->loop_, 0);
    }

    static void on_read_back_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* exchange = static_cast<Exchange*>(data);
        if (info != nullptr) {
            exchange->self->update(Kind::Sink, node_of(Kind::Sink, *info, (info->flags & PA_SINK_HARDWARE) != 0));
        }
        if (eol == 0) return;
        exchange->read_back = true;
        exchange->read_early = !exchange->acknowledged;
        --exchange->pending;
        pa_threaded_mainloop_signal(exchange->self->loop_, 0);
    }

    static void on_read_back_server(pa_context*, const pa_server_info* info, void* data) {
        auto* exchange = static_cast<Exchange*>(data);
        if (info != nullptr) exchange->self->update_default(text_or(info->default_sink_name));
        exchange->read_back = true;
        exchange->read_early = !exchange->acknowledged;
        --exchange->pending;
        pa_threaded_mainloop_signal(exchange->self->loop_, 0);
    }

    // Sends the write and, right behind it, the read-back: PulseAudio answers
    // both in order, one round trip in all. A server that acknowledges only
    // later (pipewire-pulse) answers the read-back first; it is then asked
    // once more.
    template <class Send, class ReadBack>
    OSStatus exchange(Send send, ReadBack read_back, Clock::time_point deadline) {
        Exchange exchange{.self = this};
        const auto run = [&](pa_operation* operation) {
            if (operation == nullptr) return false;
            ++exchange.pending;
            pa_operation_unref(operation);
            return true;
        };
        if (!run(send(&exchange)) || !run(read_back(&exchange))) return give_up();
        if (!wait_for(deadline, [&] { return exchange.pending == 0 || context_ == nullptr || !ready(); })) {
            return give_up();
        }
        if (exchange.pending != 0) return kAudioHardwareNotRunningError;  // the connection went meanwhile
        if (!exchange.succeeded) return kAudioHardwareBadDeviceError;     // the sink went away meanwhile
        if (exchange.read_early) {
            if (!run(read_back(&exchange))) return give_up();
            if (!wait_for(deadline, [&] { return exchange.pending == 0 || context_ == nullptr || !ready(); })) {
                return give_up();
            }
            if (exchange.pending != 0) return kAudioHardwareNotRunningError;
        }
        return kNoErr;
    }

    // The server did not answer in time, or a request could not be sent: it
    // counts as gone, so that later calls fail at once instead of waiting
    // too, and a new connection is tried in the background. The context is
    // dropped here and now, which cancels the requests still out, whose
    // callbacks refer to the caller's stack.
    OSStatus give_up() {
        if (context_ != nullptr) {
            drop_context();
            disarm();
            attempt_failed();
        }
        return kAudioHardwareNotRunningError;
    }

    OSStatus set_sink(const Write& write, Clock::time_point deadline) {
        const std::uint32_t sink = write.sink;
        return exchange(
            [&](Exchange* e) {
                if (write.mute) return pa_context_set_sink_mute_by_index(context_, sink, *write.mute, on_acknowledged, e);
                return pa_context_set_sink_volume_by_index(context_, sink, &*write.volume, on_acknowledged, e);
            },
            [&](Exchange* e) { return pa_context_get_sink_info_by_index(context_, sink, on_read_back_sink, e); },
            deadline);
    }

    // A new default sink. PipeWire applies it a little later than it
    // acknowledges it (WirePlumber makes the choice), so once the server has
    // acknowledged it this waits, bounded, until the server reports the new
    // default; whatever it reports then is what the mirror holds.
    OSStatus set_default(const std::string& name, Clock::time_point deadline) {
        const OSStatus status = exchange(
            [&](Exchange* e) { return pa_context_set_default_sink(context_, name.c_str(), on_acknowledged, e); },
            [&](Exchange* e) { return pa_context_get_server_info(context_, on_read_back_server, e); }, deadline);
        if (status != kNoErr) return status;
        wait_for(std::min(deadline, Clock::now() + kDefaultSettles), [&] {
            const std::lock_guard lock(mirror_lock_);
            return !ready_ || default_sink_ == name;
        });
        return ready() ? kNoErr : kAudioHardwareNotRunningError;
    }

    // ---- change subscription (loop thread) ----

    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<Impl*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            issue(pa_context_get_server_info(context, on_server_changed, self));
            return;
        }
        const Kind kind = facility == PA_SUBSCRIPTION_EVENT_SINK ? Kind::Sink : Kind::Source;
        if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->remove(kind, index);
            return;
        }
        if (kind == Kind::Sink) {
            issue(pa_context_get_sink_info_by_index(context, index, on_sink_changed, self));
        } else {
            issue(pa_context_get_source_info_by_index(context, index, on_source_changed, self));
        }
    }

    static void on_server_changed(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (info != nullptr) self->update_default(text_or(info->default_sink_name));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void on_sink_changed(pa_context*, const pa_sink_info* info, int, void* data) {
        if (info == nullptr) return;
        static_cast<Impl*>(data)->update(Kind::Sink, node_of(Kind::Sink, *info, (info->flags & PA_SINK_HARDWARE) != 0));
    }

    static void on_source_changed(pa_context*, const pa_source_info* info, int, void* data) {
        if (info == nullptr) return;
        static_cast<Impl*>(data)->update(Kind::Source,
                                         node_of(Kind::Source, *info, (info->flags & PA_SOURCE_HARDWARE) != 0));
    }

    // Puts a node as the server reported it into the mirror, and tells the
    // listeners what that changed.
    void update(Kind kind, Node node) {
        Heard heard;
        {
            const std::lock_guard lock(mirror_lock_);
            if (!ready_) return;
            auto& nodes = kind == Kind::Sink ? sinks_ : sources_;
            const auto found = nodes.find(node.index);
            if (found == nodes.end()) {
                heard.devices = true;
                nodes.emplace(node.index, std::move(node));
            } else {
                Node& old = found->second;
                heard.devices = !same_node(old, node);
                if (kind == Kind::Sink) {
                    const AudioObjectID id = id_of(kind, node.name);
                    if (!pa_cvolume_equal(&old.volume, &node.volume)) {
                        heard.device_changes.emplace_back(id, kAudioDevicePropertyVolumeScalar);
                    }
                    if (old.mute != node.mute) heard.device_changes.emplace_back(id, kAudioDevicePropertyMute);
                }
                old = std::move(node);
            }
            ++generation_;
        }
        announce(heard);
    }

    void remove(Kind kind, std::uint32_t index) {
        {
            const std::lock_guard lock(mirror_lock_);
            if (!ready_ || (kind == Kind::Sink ? sinks_ : sources_).erase(index) == 0) return;
            ++generation_;
        }
        announce(Heard{.devices = true});
    }

    void update_default(std::string name) {
        {
            const std::lock_guard lock(mirror_lock_);
            if (!ready_ || name == default_sink_) return;
            default_sink_ = std::move(name);
            ++generation_;
        }
        announce(Heard{.default_output = true});
    }

    void announce(const Heard& heard) {
        const PropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                      kAudioObjectPropertyElementMain};
        const PropertyAddress default_output{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
        if (heard.devices) fire(kAudioObjectSystemObject, devices);
        if (heard.default_output) fire(kAudioObjectSystemObject, default_output);
        for (const auto& [id, selector] : heard.device_changes) {
            fire(id, {selector, kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementMain});
        }
    }

    // Calls the listeners for this change. The listener lock is held while
    // they run, so a removed listener is never running or called afterwards.
    void fire(AudioObjectID object, const PropertyAddress& changed) {
        const std::lock_guard lock(listener_lock_);
        for (const Listener& listener : listeners_) {
            if (listener.object == object && support::listener_hears(listener.address, changed)) {
                listener.proc(object, 1, &changed, listener.client_data);
            }
        }
    }

    const std::chrono::milliseconds timeout_;
    pa_threaded_mainloop* loop_;

    // Guarded by the loop lock.
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;  // the connect timeout, or the pause before the next attempt
    bool retiring_ = false;           // the context failed and is dropped when the timer fires
    bool closing_ = false;
    int attempts_ = 0;  // connection attempts that have ended, either way
    std::chrono::milliseconds retry_ = kFirstRetry;
    int fetching_ = 0;  // answers still to come before the mirror is ready
    std::vector<Node> fetched_sinks_;
    std::vector<Node> fetched_sources_;
    std::string fetched_default_;

    // The mirror.
    std::mutex mirror_lock_;
    bool ready_ = false;
    std::map<std::uint32_t, Node> sinks_;    // by index: the server's order
    std::map<std::uint32_t, Node> sources_;
    std::string default_sink_;
    std::map<Key, AudioObjectID> ids_;  // kept across reconnections: ids stay stable per name
    std::map<AudioObjectID, Key> names_;
    AudioObjectID next_id_ = kAudioObjectSystemObject + 1;
    // Moved, with the mirror's lock held, by every change of the mirror;
    // read without the lock.
    std::atomic<std::uint64_t> generation_{0};

    std::mutex listener_lock_;
    std::vector<Listener> listeners_;
};

PulseHal::PulseHal(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}
PulseHal::~PulseHal() = default;

namespace {

OSStatus copy_out(const Value& value, std::uint32_t& io_size, void* data) {
    return support::hand_out(value.text.has_value(), value.text, value.bytes, io_size, data);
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

std::optional<std::uint64_t> PulseHal::generation() { return impl_->generation(); }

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
