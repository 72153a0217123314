// The agent's audio side: turns the audio backend's answers into protocol
// messages, applies commands, and runs the audio work that network code asks
// for on a thread of its own ("audio"), so that a sound server that stalls
// never holds up a network thread. Network code awaits each answer for at
// most a bound, after which it gets the audio error instead. Events, and who
// sends the messages, are left to the Agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/audio.hpp"
#include "protocol/protocol.hpp"

namespace kestrimon::agent {

// The error message for an audio failure: "unsupported", "unknownOutput" or
// "audio" with the error's text.
protocol::Message audio_error_message(const audio::AudioError& error);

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

    audio::AudioBackend& backend() const { return *backend_; }

private:
    boost::asio::awaitable<protocol::Message> run(std::function<protocol::Message()> work);

    const std::shared_ptr<audio::AudioBackend> backend_;
    const std::chrono::milliseconds bound_;
    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    std::thread thread_;
};

}  // namespace kestrimon::agent
