#include "agent/audio_control.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrimon::agent {

namespace asio = boost::asio;

namespace {

protocol::ErrorCode error_code(const audio::AudioError& error) {
    switch (error.kind()) {
        case audio::AudioError::Kind::NoControl:
            return protocol::ErrorCode::Unsupported;
        case audio::AudioError::Kind::UnknownOutput:
            return protocol::ErrorCode::UnknownOutput;
        case audio::AudioError::Kind::Other:
            break;
    }
    return protocol::ErrorCode::Audio;
}

// Limits a volume to 0.0 ... 1.0. A value that is not a number counts as
// below the range rather than reaching the audio system.
float clamp_volume(float volume) {
    if (std::isnan(volume)) return 0.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One call made for network code: the caller's handler until it is
// answered, its executor, and the timer of its bound.
struct Call {
    Call(asio::any_completion_handler<void(protocol::Message)> handler, asio::any_io_executor executor,
         std::chrono::milliseconds bound)
        : executor(std::move(executor)), deadline(this->executor, bound), handler_(std::move(handler)) {}

    bool waiting() {
        const std::lock_guard guard(lock_);
        return static_cast<bool>(handler_);
    }
    // The handler, the first time; empty afterwards.
    asio::any_completion_handler<void(protocol::Message)> take() {
        const std::lock_guard guard(lock_);
        return std::move(handler_);
    }

    const asio::any_io_executor executor;
    asio::steady_timer deadline;

private:
    std::mutex lock_;
    asio::any_completion_handler<void(protocol::Message)> handler_;
};

}  // namespace

protocol::Message audio_error_message(const audio::AudioError& error) {
    return protocol::message::Error{.code = error_code(error), .message = error.message(), .reply_to = std::nullopt};
}

AudioControl::AudioControl(std::shared_ptr<audio::AudioBackend> backend, std::chrono::milliseconds bound)
    : backend_(std::move(backend)), bound_(bound), keep_running_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "audio");
        context_.run();
    });
}

AudioControl::~AudioControl() {
    keep_running_.reset();
    context_.stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // cannot happen with the agent's own ownership, but never join oneself
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

protocol::Message AudioControl::state_message() const {
    auto snapshot = backend_->snapshot();
    if (!snapshot) return audio_error_message(snapshot.error());
    return protocol::message::State{
        .volume = snapshot->volume,
        .muted = snapshot->muted,
        .output = std::move(snapshot->output),
        .reply_to = std::nullopt,
    };
}

protocol::Message AudioControl::outputs_message() const {
    auto outputs = backend_->outputs();
    if (!outputs) return audio_error_message(outputs.error());
    return protocol::message::Outputs{.outputs = std::move(*outputs), .reply_to = std::nullopt};
}

protocol::Message AudioControl::apply(const protocol::Command& command) const {
    audio::AudioBackend& audio = *backend_;
    // A change answers with the state read back afresh, or with its error.
    const auto after = [this](const audio::AudioResult<void>& changed) {
        return changed ? state_message() : audio_error_message(changed.error());
    };
    return std::visit(
        Overloaded{
            [&](const protocol::command::SetVolume& c) { return after(audio.set_volume(clamp_volume(c.value))); },
            [&](const protocol::command::StepVolume& c) {
                const auto snapshot = audio.snapshot();
                if (!snapshot) return audio_error_message(snapshot.error());
                if (!snapshot->volume) return audio_error_message(audio::AudioError::no_control("volume"));
                const float stepped = *snapshot->volume + c.delta;  // summed in 32 bits, then limited
                return after(audio.set_volume(clamp_volume(stepped)));
            },
            [&](const protocol::command::SetMuted& c) { return after(audio.set_muted(c.value)); },
            [&](const protocol::command::ToggleMute&) {
                const auto snapshot = audio.snapshot();
                if (!snapshot) return audio_error_message(snapshot.error());
                if (!snapshot->muted) return audio_error_message(audio::AudioError::no_control("mute"));
                return after(audio.set_muted(!*snapshot->muted));
            },
            [&](const protocol::command::SelectOutput& c) { return after(audio.select_output(c.uid)); },
            [&](const protocol::command::GetState&) { return state_message(); },
            [&](const protocol::command::GetOutputs&) { return outputs_message(); },
        },
        command);
}

asio::awaitable<protocol::Message> AudioControl::async_state_message() {
    co_return co_await run([this] { return state_message(); });
}

asio::awaitable<protocol::Message> AudioControl::async_outputs_message() {
    co_return co_await run([this] { return outputs_message(); });
}

asio::awaitable<protocol::Message> AudioControl::async_apply(protocol::Command command) {
    co_return co_await run([this, command = std::move(command)] { return apply(command); });
}

// Whoever comes first, the audio thread with the answer or the bound's timer
// with the audio error, takes the caller's handler out of the shared slot and
// completes it on the caller's executor; the other finds the slot empty. The
// timer is only touched on the caller's executor.
asio::awaitable<protocol::Message> AudioControl::run(std::function<protocol::Message()> work) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(protocol::Message)>(
        [this](auto handler, std::function<protocol::Message()> work) {
            // The coroutine's own executor, an I/O executor that a timer can use.
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto call = std::make_shared<Call>(std::move(handler), std::move(executor), bound_);
            call->deadline.async_wait([call](boost::system::error_code ec) {
                if (ec) return;
                if (auto handler = call->take()) {
                    std::move(handler)(audio_error_message(audio::AudioError::other(std::string(audio::kNoSoundServer))));
                }
            });
            asio::post(context_, [call, work = std::move(work)] {
                if (!call->waiting()) return;  // the caller has its answer already
                protocol::Message message = work();
                auto handler = call->take();
                if (!handler) return;
                asio::post(call->executor,
                           [call, handler = std::move(handler), message = std::move(message)]() mutable {
                               call->deadline.cancel();
                               std::move(handler)(std::move(message));
                           });
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace kestrimon::agent
