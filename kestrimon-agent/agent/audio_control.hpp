// The agent's audio side: turns the audio backend's answers into protocol
// messages, applies commands, and runs the audio work that network code asks
// for on a thread of its own ("audio"), so that a sound server that stalls
// never holds up a network thread. Network code awaits each answer for at
// most a bound, after which it gets the audio error instead. The state last
// read is kept, rendered, for as long as nothing changes, so that a state
// request can be answered without the audio thread. Events, and who sends
// the messages, are left to the Agent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/audio.hpp"
#include "protocol/protocol.hpp"

namespace kestrimon::agent {

// The error message for an audio failure: "unsupported", "unknownOutput" or
// "audio" with the error's text.
protocol::Message audio_error_message(const audio::AudioError& error);

// An output as messages describe it.
protocol::Output to_protocol(const audio::Output& output);

class AudioControl {
public:
    // How long network code waits for an audio answer.
    static constexpr std::chrono::milliseconds kBound{2000};

    explicit AudioControl(std::shared_ptr<audio::AudioBackend> backend, std::chrono::milliseconds bound = kBound);
    // Waits for the audio call in progress, if any; queued ones are dropped.
    ~AudioControl();
    AudioControl(const AudioControl&) = delete;
    AudioControl& operator=(const AudioControl&) = delete;

    // On the caller's thread, for callers that may wait (start-up, the
    // change callback, the menu).
    protocol::Message state_message() const;
    protocol::Message outputs_message() const;
    protocol::Message apply(const protocol::Command& command) const;

    // On the audio thread; the coroutine resumes on its own executor with the
    // answer, or with the audio error once the bound has passed, exactly
    // once. Calls run one at a time in the order they were made, so a caller
    // that awaits each answer before asking again sees its commands applied
    // in order. A call whose caller has stopped waiting is not started.
    boost::asio::awaitable<protocol::Message> async_state_message();
    boost::asio::awaitable<protocol::Message> async_outputs_message();
    boost::asio::awaitable<protocol::Message> async_apply(const protocol::Command& command);

    // The state message and its JSON (no replyTo), read afresh on the
    // caller's thread like state_message(); the JSON is kept as the current
    // state while nothing changes (a null JSON for an error message).
    std::pair<protocol::Message, std::shared_ptr<const std::string>> rendered_state() const;
    // The JSON of the state last read, if nothing has changed since it was
    // read: the backend's generation has not moved and no command has been
    // applied. Null otherwise, and always with a backend that keeps no
    // generation; the caller then asks async_state_message(). Answers at
    // once on any thread.
    std::shared_ptr<const std::string> current_state_json() const;

    audio::AudioBackend& backend() const { return *backend_; }

private:
    // What a kept state was read at: the backend's generation and the count
    // of commands applied.
    struct Version {
        std::uint64_t backend = 0;
        std::uint64_t commands = 0;
        bool operator==(const Version&) const = default;
    };
    std::optional<Version> version() const;
    protocol::Message change(const protocol::Command& command) const;

    boost::asio::awaitable<protocol::Message> run(std::function<protocol::Message()> work);

    const std::shared_ptr<audio::AudioBackend> backend_;
    const std::chrono::milliseconds bound_;
    mutable std::atomic<std::uint64_t> commands_{0};  // moved after each command, once the backend has it
    mutable std::mutex kept_lock_;
    mutable Version kept_version_;
    mutable std::shared_ptr<const std::string> kept_state_;  // the JSON of the state read at kept_version_
    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    std::thread thread_;
};

}  // namespace kestrimon::agent
