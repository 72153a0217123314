// The audio thread behind the awaitable answers: where the work runs, the
// bound, the order of calls and exactly one answer each.
#include "agent/audio_control.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrimon::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// MockAudio whose calls can be held at a gate, with each call written down
// together with the thread it ran on.
class GatedAudio final : public audio::AudioBackend {
public:
    audio::AudioResult<audio::AudioSnapshot> snapshot() override {
        pass("snapshot");
        return mock.snapshot();
    }
    audio::AudioResult<std::vector<audio::Output>> outputs() override {
        pass("outputs");
        return mock.outputs();
    }
    audio::AudioResult<void> set_volume(float volume) override {
        pass("set_volume " + std::to_string(volume));
        return mock.set_volume(volume);
    }
    audio::AudioResult<void> set_muted(bool muted) override {
        pass(std::string("set_muted ") + (muted ? "true" : "false"));
        return mock.set_muted(muted);
    }
    audio::AudioResult<void> select_output(std::string_view uid) override {
        pass("select_output " + std::string(uid));
        return mock.select_output(uid);
    }
    void watch(audio::ChangedCallback callback) override { mock.watch(std::move(callback)); }

    void close() {
        const std::lock_guard lock(lock_);
        closed_ = true;
    }
    void open() {
        {
            const std::lock_guard lock(lock_);
            closed_ = false;
        }
        changed_.notify_all();
    }
    std::vector<std::string> calls() {
        const std::lock_guard lock(lock_);
        return calls_;
    }
    std::vector<std::string> threads() {
        const std::lock_guard lock(lock_);
        return threads_;
    }

    audio::MockAudio mock;

private:
    void pass(std::string call) {
        std::unique_lock lock(lock_);
        calls_.push_back(std::move(call));
        threads_.push_back(thread_name());
        changed_.wait(lock, [&] { return !closed_; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::vector<std::string> calls_;
    std::vector<std::string> threads_;
};

protocol::Message unreachable() {
    return protocol::message::Error{protocol::ErrorCode::Audio, "no sound server is reachable (PulseAudio or PipeWire)",
                                    std::nullopt};
}

struct AudioControlTest : ::testing::Test {
    std::shared_ptr<GatedAudio> audio = std::make_shared<GatedAudio>();
    asio::io_context network;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(network);
};

TEST_F(AudioControlTest, WorkRunsOnTheAudioThreadAndResumesOnTheCallersStrand) {
    AudioControl control(audio);
    std::vector<protocol::Message> answers;
    bool resumed_on_strand = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            answers.push_back(co_await control.async_apply(protocol::command::SetVolume{0.25f}));
            resumed_on_strand = strand.running_in_this_thread();
            answers.push_back(co_await control.async_outputs_message());
            // A command that owns memory (the uid) goes through intact. (Named
            // here: GCC 12 destroys a temporary in a co_await expression twice.)
            const protocol::Command monitor = protocol::command::SelectOutput{"DisplayPort-1"};
            answers.push_back(co_await control.async_apply(monitor));
            const protocol::Command unknown = protocol::command::SelectOutput{"no-such-output"};
            answers.push_back(co_await control.async_apply(unknown));
        },
        asio::detached);
    network.run();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(std::get<protocol::message::State>(answers[0]).volume, 0.25f);
    EXPECT_EQ(answers[1], control.outputs_message());
    EXPECT_EQ(answers[2], control.state_message());
    EXPECT_EQ(std::get<protocol::message::State>(answers[2]).output.uid, "DisplayPort-1");
    EXPECT_EQ(protocol::to_json(answers[3]),
              R"({"type":"error","code":"unknownOutput","message":"no output with uid no-such-output"})");
    EXPECT_TRUE(resumed_on_strand);
    const std::vector<std::string> threads = audio->threads();
    ASSERT_GE(threads.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(threads[i], "audio") << audio->calls()[i];
}

TEST_F(AudioControlTest, AStalledBackendGetsTheAudioErrorAtTheBoundAndTheNetworkThreadRunsOn) {
    AudioControl control(audio, 200ms);
    audio->close();
    std::vector<protocol::Message> answers;
    int ticks = 0;
    // Three callers at once: the first is stuck in the backend, the other two
    // wait behind it; each gets exactly one answer once the bound has passed.
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            strand,
            [&, i]() -> asio::awaitable<void> {
                // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
                protocol::Message answer;
                if (i == 1) {
                    answer = co_await control.async_apply(protocol::command::SetMuted{true});
                } else {
                    answer = co_await control.async_state_message();
                }
                answers.push_back(std::move(answer));
            },
            asio::detached);
    }
    // Meanwhile the network thread keeps serving other work.
    asio::co_spawn(
        network,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(network);
            for (int i = 0; i < 5; ++i) {
                tick.expires_after(10ms);
                co_await tick.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::detached);
    network.run();
    EXPECT_EQ(ticks, 5);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) EXPECT_EQ(protocol::to_json(answer), protocol::to_json(unreachable()));

    // Once the backend answers again, the calls whose callers stopped waiting
    // are not started: the mute was never set behind the phone's back.
    audio->open();
    network.restart();
    std::optional<protocol::Message> later;
    asio::co_spawn(
        strand, [&]() -> asio::awaitable<void> { later = co_await control.async_state_message(); }, asio::detached);
    network.run();
    EXPECT_EQ(audio->calls(), (std::vector<std::string>{"snapshot", "snapshot"}));
    EXPECT_EQ(later, control.state_message());
    EXPECT_EQ(audio->mock.snapshot()->muted, false);
}

TEST_F(AudioControlTest, CallsRunInTheOrderTheyWereMade) {
    AudioControl control(audio);
    audio->close();  // all queue up behind the first
    std::vector<std::string> answered;
    const float volumes[] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (const float volume : volumes) {
        asio::co_spawn(
            strand,
            [&, volume]() -> asio::awaitable<void> {
                const auto answer = co_await control.async_apply(protocol::command::SetVolume{volume});
                answered.push_back(protocol::to_json(answer));
            },
            asio::detached);
    }
    // A sequential caller too: each command after the previous answer.
    std::vector<float> seen;
    asio::co_spawn(
        asio::make_strand(network),
        [&]() -> asio::awaitable<void> {
            for (const bool muted : {true, false, true}) {
                const auto answer = co_await control.async_apply(protocol::command::SetMuted{muted});
                seen.push_back(std::get<protocol::message::State>(answer).muted.value_or(false) ? 1.0f : 0.0f);
            }
        },
        asio::detached);
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        audio->open();
    });
    network.run();
    opener.join();
    std::vector<std::string> sets;
    for (const std::string& call : audio->calls()) {
        if (call.rfind("set_volume", 0) == 0) sets.push_back(call);
    }
    EXPECT_EQ(sets, (std::vector<std::string>{"set_volume 0.100000", "set_volume 0.200000", "set_volume 0.300000",
                                              "set_volume 0.400000"}));
    EXPECT_EQ(answered.size(), 4u);
    EXPECT_EQ(seen, (std::vector<float>{1.0f, 0.0f, 1.0f}));
}

TEST_F(AudioControlTest, DroppedWhileCallsAreQueuedEveryCallerStillGetsOneAnswer) {
    std::vector<protocol::Message> answers;
    {
        auto control = std::make_unique<AudioControl>(audio, 200ms);
        audio->close();
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                strand,
                [&, c = control.get()]() -> asio::awaitable<void> {
                    answers.push_back(co_await c->async_state_message());
                },
                asio::detached);
        }
        network.poll();  // the calls are handed over
        std::thread opener([&] {
            std::this_thread::sleep_for(50ms);
            audio->open();
        });
        control.reset();  // waits for the call in progress; the queued ones are dropped
        opener.join();
    }
    network.run();
    ASSERT_EQ(answers.size(), 3u);
}

TEST_F(AudioControlTest, ACallerWhoseExecutorGoesAwayIsNeverAnsweredAndTheNextCallerIs) {
    AudioControl control(audio);
    audio->close();
    {
        asio::io_context short_lived;
        asio::co_spawn(
            short_lived, [&]() -> asio::awaitable<void> { co_await control.async_state_message(); }, asio::detached);
        short_lived.poll();
        while (audio->calls().empty()) std::this_thread::sleep_for(1ms);  // the audio thread is on it
    }  // the caller's executor is gone while its call is out
    audio->open();
    std::optional<protocol::Message> later;
    asio::co_spawn(
        strand, [&]() -> asio::awaitable<void> { later = co_await control.async_state_message(); }, asio::detached);
    network.run();
    EXPECT_EQ(later, control.state_message());
}

// MockAudio that answers a volume write together with the state after it,
// as the system backend does, and writes its calls down.
class ReadBackAudio final : public audio::AudioBackend {
public:
    audio::AudioResult<audio::AudioSnapshot> snapshot() override {
        calls.push_back("snapshot");
        return mock.snapshot();
    }
    audio::AudioResult<std::vector<audio::Output>> outputs() override { return mock.outputs(); }
    audio::AudioResult<void> set_volume(float volume) override {
        calls.push_back("set_volume " + std::to_string(volume));
        return mock.set_volume(volume);
    }
    audio::AudioResult<audio::AudioSnapshot> set_volume_and_snapshot(float volume) override {
        calls.push_back("set_volume_and_snapshot " + std::to_string(volume));
        if (auto set = mock.set_volume(volume); !set) return fail(set.error());
        return mock.snapshot();
    }
    audio::AudioResult<void> set_muted(bool muted) override { return mock.set_muted(muted); }
    audio::AudioResult<void> select_output(std::string_view uid) override { return mock.select_output(uid); }
    void watch(audio::ChangedCallback callback) override { mock.watch(std::move(callback)); }

    audio::MockAudio mock;
    std::vector<std::string> calls;
};

// A volume command is limited once, here, and answered with the state the
// backend read back as it wrote: no second look at the output.
TEST(AudioControlVolume, AVolumeCommandIsOneWriteWithItsReadBack) {
    const float nan = std::nanf("");
    const struct {
        const char* what;
        protocol::Command command;
        float volume;
        std::vector<std::string> calls;
    } cases[] = {
        {"set", protocol::command::SetVolume{0.3f}, 0.3f, {"set_volume_and_snapshot 0.300000"}},
        {"set above one", protocol::command::SetVolume{1.7f}, 1.0f, {"set_volume_and_snapshot 1.000000"}},
        {"set not a number", protocol::command::SetVolume{nan}, 0.0f, {"set_volume_and_snapshot 0.000000"}},
        {"step", protocol::command::StepVolume{0.25f}, 0.75f, {"snapshot", "set_volume_and_snapshot 0.750000"}},
    };
    for (const auto& c : cases) {
        const auto audio = std::make_shared<ReadBackAudio>();
        AudioControl control(audio);
        const protocol::Message answer = control.apply(c.command);
        EXPECT_EQ(audio->calls, c.calls) << c.what;
        const auto* state = std::get_if<protocol::message::State>(&answer);
        ASSERT_NE(state, nullptr) << c.what;
        EXPECT_EQ(state->volume, c.volume) << c.what;
        EXPECT_EQ(answer, control.state_message()) << c.what;
    }
    // Without the control the answer is the backend's error, as before.
    const auto audio = std::make_shared<ReadBackAudio>();
    ASSERT_TRUE(audio->mock.select_output("DisplayPort-1"));
    AudioControl control(audio);
    EXPECT_EQ(control.apply(protocol::command::SetVolume{0.5f}),
              (protocol::Message{protocol::message::Error{protocol::ErrorCode::Unsupported,
                                                          "output has no volume control", std::nullopt}}));
}

}  // namespace
}  // namespace kestrimon::agent
