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

// One call made for network code, as the audio thread sees it: the caller's
// handler and executor until the call is answered (or the caller's executor
// shuts down). Answering happens under the lock, so it never races with that
// shutdown.
class Call {
public:
    Call(asio::any_completion_handler<void(protocol::Message)> handler, asio::any_io_executor executor)
        : pending_(Pending{std::move(handler), std::move(executor)}) {}

    bool waiting() {
        const std::lock_guard guard(lock_);
        return pending_.has_value();
    }

    // Completes the caller's handler with `message` on its executor; after
    // that, or after drop, it does nothing. `then` runs first, there.
    template <class Then>
    void answer(protocol::Message message, Then then) {
        const std::lock_guard guard(lock_);
        if (!pending_) return;
        auto executor = pending_->executor;
        asio::post(executor, [pending = std::move(*pending_), message = std::move(message),
                              then = std::move(then)]() mutable {
            then();
            std::move(pending.handler)(std::move(message));
        });
        pending_.reset();
    }

    // Completes the handler here and now (the caller's executor is running
    // this), if nobody has.
    void answer_here(protocol::Message message) {
        std::optional<Pending> pending;
        {
            const std::lock_guard guard(lock_);
            pending = std::exchange(pending_, std::nullopt);
        }
        if (pending) std::move(pending->handler)(std::move(message));
    }

    void drop() {
        std::optional<Pending> pending;
        const std::lock_guard guard(lock_);
        pending = std::exchange(pending_, std::nullopt);
    }

private:
    struct Pending {
        asio::any_completion_handler<void(protocol::Message)> handler;
        asio::any_io_executor executor;
    };
    std::mutex lock_;
    std::optional<Pending> pending_;
};

// Rides along with the bound's timer. Destroyed without having run, it
// means the caller's executor is shutting down with the call still out: the
// handler and the executor are dropped then, so that the audio thread keeps
// nothing of an executor that is going away.
struct Abandon {
    explicit Abandon(std::shared_ptr<Call> c) : call(std::move(c)) {}
    Abandon(Abandon&&) noexcept = default;  // leaves the moved-from one empty
    Abandon& operator=(Abandon&&) = delete;
    ~Abandon() {
        if (call) call->drop();
    }
    std::shared_ptr<Call> call;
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

protocol::Output to_protocol(const audio::Output& output) {
    return {output.uid, output.name, output.transport, output.can_set_volume, output.can_mute};
}

namespace {

// The state message of a snapshot, or the error of a failed one.
protocol::Message state_of(const audio::AudioResult<audio::AudioSnapshot>& snapshot) {
    if (!snapshot) return audio_error_message(snapshot.error());
    return protocol::message::State{
        .volume = snapshot->volume,
        .muted = snapshot->muted,
        .output = to_protocol(snapshot->output),
        .reply_to = std::nullopt,
    };
}

}  // namespace

protocol::Message AudioControl::state_message() const { return state_of(backend_->snapshot()); }

protocol::Message AudioControl::outputs_message() const {
    auto outputs = backend_->outputs();
    if (!outputs) return audio_error_message(outputs.error());
    std::vector<protocol::Output> described;
    described.reserve(outputs->size());
    for (const audio::Output& output : *outputs) described.push_back(to_protocol(output));
    return protocol::message::Outputs{.outputs = std::move(described), .reply_to = std::nullopt};
}

protocol::Message AudioControl::apply(const protocol::Command& command) const {
    const bool reads_only = std::holds_alternative<protocol::command::GetState>(command) ||
                            std::holds_alternative<protocol::command::GetOutputs>(command);
    protocol::Message answer = change(command);
    // Whatever the backend's own count says, a state kept from before the
    // command is not served after it.
    if (!reads_only) ++commands_;
    return answer;
}

std::pair<protocol::Message, std::shared_ptr<const std::string>> AudioControl::rendered_state() const {
    const std::optional<Version> before = version();
    protocol::Message message = state_message();
    if (!std::holds_alternative<protocol::message::State>(message)) return {std::move(message), nullptr};
    auto json = std::make_shared<const std::string>(protocol::to_json(message));
    if (before) {
        // Kept only when nothing changed while it was read; looked at under
        // the lock, so that a slower reader never puts back an older state.
        const std::lock_guard lock(kept_lock_);
        if (version() == before) {
            kept_version_ = *before;
            kept_state_ = json;
        }
    }
    return {std::move(message), std::move(json)};
}

std::shared_ptr<const std::string> AudioControl::current_state_json() const {
    const std::optional<Version> now = version();
    if (!now) return nullptr;
    const std::lock_guard lock(kept_lock_);
    return kept_state_ && kept_version_ == *now ? kept_state_ : nullptr;
}

std::optional<AudioControl::Version> AudioControl::version() const {
    const std::optional<std::uint64_t> backend = backend_->generation();
    if (!backend) return std::nullopt;
    return Version{.backend = *backend, .commands = commands_.load()};
}

protocol::Message AudioControl::change(const protocol::Command& command) const {
    audio::AudioBackend& audio = *backend_;
    // A change answers with the state read back afresh, or with its error.
    // A volume is limited here, once, and the backend reads the state back
    // as it writes it.
    const auto after = [this](const audio::AudioResult<void>& changed) {
        return changed ? state_message() : audio_error_message(changed.error());
    };
    return std::visit(
        Overloaded{
            [&](const protocol::command::SetVolume& c) {
                return state_of(audio.set_volume_and_snapshot(clamp_volume(c.value)));
            },
            [&](const protocol::command::StepVolume& c) {
                const auto snapshot = audio.snapshot();
                if (!snapshot) return audio_error_message(snapshot.error());
                if (!snapshot->volume) return audio_error_message(audio::AudioError::no_control("volume"));
                const float stepped = *snapshot->volume + c.delta;  // summed in 32 bits, then limited
                return state_of(audio.set_volume_and_snapshot(clamp_volume(stepped)));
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

// These hand the work over and return run's awaitable as it is, without a
// coroutine frame of their own, and the command is taken by reference and
// copied into the work: GCC 12 destroys by-value arguments of calls made
// inside a co_await expression twice.
asio::awaitable<protocol::Message> AudioControl::async_state_message() {
    return run([this] { return rendered_state().first; });
}

asio::awaitable<protocol::Message> AudioControl::async_outputs_message() {
    return run([this] { return outputs_message(); });
}

asio::awaitable<protocol::Message> AudioControl::async_apply(const protocol::Command& command) {
    return run([this, command] { return apply(command); });
}

// Whoever comes first, the audio thread with the answer or the bound's timer
// with the audio error, completes the caller's handler on the caller's
// executor; the other finds it answered. The timer belongs to the caller's
// side alone (its own wait holds it); the audio thread only ever holds a weak
// reference to it, so it is never destroyed away from its executor.
asio::awaitable<protocol::Message> AudioControl::run(std::function<protocol::Message()> work) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(protocol::Message)>(
        [this, work = std::move(work)](auto handler) mutable {
            // The coroutine's own executor, an I/O executor that a timer can use.
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto deadline = std::make_shared<asio::steady_timer>(executor, bound_);
            auto call = std::make_shared<Call>(std::move(handler), std::move(executor));
            deadline->async_wait(
                [deadline, abandon = Abandon(call)](boost::system::error_code ec) mutable {
                    const std::shared_ptr<Call> call = std::move(abandon.call);
                    if (ec) return;
                    call->answer_here(
                        audio_error_message(audio::AudioError::other(std::string(audio::kNoSoundServer))));
                });
            asio::post(context_, [call, weak_deadline = std::weak_ptr<asio::steady_timer>(deadline),
                                  work = std::move(work)] {
                if (!call->waiting()) return;  // the caller has its answer already
                call->answer(work(), [weak_deadline] {
                    if (const auto deadline = weak_deadline.lock()) deadline->cancel();
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace kestrimon::agent
