// Shared by the tests of the agent and of everything built on it: an agent
// on mock audio with its identity in a test's folder, a store that can be
// told to fail, a recording wrapper around the mock backend, and event
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "store/store.hpp"
#include "kestrimon/testkit/files.hpp"

namespace kestrimon::agent::testing {

using testkit::read_file;
using testkit::write_file;
using testkit::TempDir;

struct TestAgentOptions {
    // The backend; a fresh MockAudio when none is given.
    std::shared_ptr<audio::AudioBackend> audio{};
    Endpoint endpoint{"studio.local", "Studio", 47801, true};
    Clocks clocks{};
};

// An agent whose identity lives in `dir`/identity.json: loaded when a test
// has put one there, made and saved otherwise. Fails the test and answers
// null when the agent cannot be created.
inline std::shared_ptr<Agent> make_test_agent(const std::filesystem::path& dir, TestAgentOptions options = {}) {
    if (!options.audio) options.audio = std::make_shared<audio::MockAudio>();
    auto created = Agent::create(std::move(options.audio), std::make_unique<store::FileStore>(dir / "identity.json"),
                                 std::move(options.endpoint), std::move(options.clocks));
    if (!created) {
        ADD_FAILURE() << "cannot create the agent: " << created.error();
        return nullptr;
    }
    return std::move(created).value();
}

// The real FileStore, with its saves counted, and loads or saves that can be
// made to fail.
class ProbeStore final : public store::Store {
public:
    struct Probe {
        std::atomic<int> saves{0};
        std::optional<std::string> load_error;
        std::optional<std::string> save_error;
    };

    ProbeStore(std::filesystem::path path, std::shared_ptr<Probe> probe)
        : file_(std::move(path)), probe_(std::move(probe)) {}

    Result<std::optional<store::Identity>, std::string> load() override {
        if (probe_->load_error) return fail(*probe_->load_error);
        return file_.load();
    }
    Status save(const store::Identity& identity) override {
        ++probe_->saves;
        if (probe_->save_error) return fail(*probe_->save_error);
        return file_.save(identity);
    }

private:
    store::FileStore file_;
    std::shared_ptr<Probe> probe_;
};

// MockAudio with every setter call written down.
class RecordingAudio final : public audio::AudioBackend {
public:
    audio::AudioResult<audio::AudioSnapshot> snapshot() override { return mock.snapshot(); }
    audio::AudioResult<std::vector<audio::Output>> outputs() override { return mock.outputs(); }
    audio::AudioResult<void> set_volume(float volume) override {
        calls.push_back("set_volume " + std::to_string(volume));
        return mock.set_volume(volume);
    }
    audio::AudioResult<void> set_muted(bool muted) override {
        calls.push_back(std::string("set_muted ") + (muted ? "true" : "false"));
        return mock.set_muted(muted);
    }
    audio::AudioResult<void> select_output(std::string_view uid) override {
        calls.push_back("select_output " + std::string(uid));
        return mock.select_output(uid);
    }
    void watch(audio::ChangedCallback callback) override { mock.watch(std::move(callback)); }

    audio::MockAudio mock;
    std::vector<std::string> calls;
};

struct Fixture {
    TempDir dir;
    std::shared_ptr<ProbeStore::Probe> probe = std::make_shared<ProbeStore::Probe>();
    std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();

    std::filesystem::path store_path() const { return dir / "identity.json"; }

    Result<std::shared_ptr<Agent>, std::string> create(Endpoint endpoint = {"studio.local", "Studio", 47801, true},
                                                       Clocks clocks = {},
                                                       std::chrono::milliseconds save_retry = kSaveRetry) {
        return Agent::create(audio, std::make_unique<ProbeStore>(store_path(), probe), std::move(endpoint),
                             std::move(clocks), AudioControl::kBound, save_retry);
    }
};

// Everything the subscription holds now, as short texts.
inline std::vector<std::string> drain(EventSubscription& events) {
    std::vector<std::string> seen;
    while (auto item = events.try_recv()) {
        if (const auto* lag = std::get_if<Lagged>(&*item)) {
            seen.push_back("lagged " + std::to_string(lag->missed));
            continue;
        }
        if (std::holds_alternative<Closed>(*item)) {
            seen.push_back("closed");
            break;
        }
        seen.push_back(std::visit(
            [](const auto& e) -> std::string {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, event::State>) return "state";
                if constexpr (std::is_same_v<E, event::Outputs>) return "outputs";
                if constexpr (std::is_same_v<E, event::DevicesChanged>) return "devicesChanged";
                if constexpr (std::is_same_v<E, event::Paired>) return "paired " + e.device_id;
                if constexpr (std::is_same_v<E, event::Revoked>) return "revoked " + e.device_id;
                if constexpr (std::is_same_v<E, event::GoingAway>) return "goingAway";
                if constexpr (std::is_same_v<E, event::ShowWindow>) return "showWindow";
                if constexpr (std::is_same_v<E, event::Unsaved>) return "unsaved " + e.error;
                if constexpr (std::is_same_v<E, event::CodesRefused>) return "codesRefused " + e.peer;
            },
            std::get<Event>(*item)));
    }
    return seen;
}

}  // namespace kestrimon::agent::testing
