/*
 * Puts audio errors into words and simulates an audio system in memory. A setter of the mock
 * changes the current output under the state lock, raises the generation count, releases that lock
 * and then runs the listener under a second lock, so the listener can read the new state back. A
 * setter that fails returns before the count moves and notifies nobody.
 */
#include "audio/audio.hpp"

#include <utility>

namespace kestrimon::audio {

std::string AudioError::message() const {
    switch (kind_) {
        case Kind::NoControl:
            return "output has no " + payload_ + " control";
        case Kind::UnknownOutput:
            return "no output with uid " + payload_;
        case Kind::Other:
            break;
    }
    // An Other error already carries its whole message, so the payload goes out unchanged.
    return payload_;
}

// These are two separate calls, so a change made by another thread in between can show up in the
// answer. A failed set returns its own error and takes no snapshot.
AudioResult<AudioSnapshot> AudioBackend::set_volume_and_snapshot(float volume) {
    if (auto set = set_volume(volume); !set) return fail(set.error());
    return snapshot();
}

MockOutput MockOutput::make(std::string uid, std::string name, std::string transport, std::optional<float> volume,
                            std::optional<bool> muted) {
    // Both flags follow from whether a value is present: a volume of 0.5 gives can_set_volume
    // true, nullopt gives false. The setters test the same optionals, so flags and refusals agree.
    return MockOutput{
        .output = Output{.uid = std::move(uid),
                         .name = std::move(name),
                         .transport = std::move(transport),
                         .can_set_volume = volume.has_value(),
                         .can_mute = muted.has_value()},
        .volume = volume,
        .muted = muted,
    };
}

MockAudio::MockAudio()
    : outputs_{MockOutput::make("BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", 0.5f, false),
               MockOutput::make("DisplayPort-1", "Monitor", "displayport", std::nullopt, std::nullopt)} {}

AudioResult<AudioSnapshot> MockAudio::snapshot() {
    const std::lock_guard lock(state_lock_);
    // The index is always valid: it starts at 0, select_output stores it after a match, and the
    // list keeps its size.
    const MockOutput& current = outputs_[current_];
    return AudioSnapshot{.output = current.output, .volume = current.volume, .muted = current.muted};
}

AudioResult<std::vector<Output>> MockAudio::outputs() {
    const std::lock_guard lock(state_lock_);
    std::vector<Output> list;
    list.reserve(outputs_.size());
    for (const MockOutput& mock : outputs_) list.push_back(mock.output);
    return list;
}

AudioResult<void> MockAudio::set_volume(float volume) {
    {
        const std::lock_guard lock(state_lock_);
        MockOutput& current = outputs_[current_];
        if (!current.volume) return fail(AudioError::no_control("volume"));
        current.volume = volume;
        // Raised before the lock is released, so a snapshot that shows the new volume cannot come
        // before the new count.
        ++generation_;
    }
    notify(Changed{.outputs_changed = false});
    return {};
}

AudioResult<void> MockAudio::set_muted(bool muted) {
    {
        const std::lock_guard lock(state_lock_);
        MockOutput& current = outputs_[current_];
        if (!current.muted) return fail(AudioError::no_control("mute"));
        current.muted = muted;
        ++generation_;
    }
    notify(Changed{.outputs_changed = false});
    return {};
}

AudioResult<void> MockAudio::select_output(std::string_view uid) {
    {
        const std::lock_guard lock(state_lock_);
        std::size_t index = 0;
        while (index < outputs_.size() && outputs_[index].output.uid != uid) ++index;
        if (index == outputs_.size()) return fail(AudioError::unknown_output(uid));
        // Choosing the output that is already current still raises the count and notifies.
        current_ = index;
        ++generation_;
    }
    notify(Changed{.outputs_changed = true});
    return {};
}

void MockAudio::watch(ChangedCallback callback) {
    ChangedCallback previous;
    {
        const std::lock_guard lock(listener_lock_);
        previous = std::exchange(listener_, std::move(callback));
    }
    // The old callback is destroyed outside the lock: it may own things whose
    // destructors reach back into this backend.
}

// Holding the listener lock during the call lets one callback run at a time and makes watch wait
// for it to finish. A callback must therefore not call watch or a setter that succeeds: either
// would lock this mutex again on the same thread.
void MockAudio::notify(Changed changed) {
    // Called with the state lock released: the callback reads the state back.
    const std::lock_guard lock(listener_lock_);
    if (listener_) listener_(changed);
}

}  // namespace kestrimon::audio
