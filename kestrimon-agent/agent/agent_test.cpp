/*
 * Runs the agent against mock audio backends and a store in a temporary directory, from first
 * start to shutdown. Commands go in through audio().apply(), and the replies are compared as whole
 * protocol messages. Backend changes reach the agent through the callback it gave to watch() and
 * come out as events on subscribed streams. All of that happens on the calling thread, so most
 * tests read events with no waiting; the concurrent test at the end uses a blocking reader
 * instead. A test has to subscribe before it makes a change, because a stream carries nothing from
 * before its subscription.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "agent/test_support.hpp"

namespace kestrimon::agent {
namespace {

using namespace testing;
namespace msg = protocol::message;
namespace cmd = protocol::command;

// The mock starts on the speakers at volume 0.5, unmuted. The monitor has neither volume nor mute
// control, so selecting it gives states with both values empty and makes volume and mute commands
// fail as unsupported.
const audio::Output kSpeakers{"BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", true, true};
const audio::Output kMonitor{"DisplayPort-1", "Monitor", "displayport", false, false};

// The last field, the reply reference, stays empty because AudioControl leaves it empty in its
// answers; a value there would break the whole-message comparisons.
protocol::Message state(std::optional<float> volume, std::optional<bool> muted, const audio::Output& output) {
    return msg::State{volume, muted, to_protocol(output), std::nullopt};
}
protocol::Message error(protocol::ErrorCode code, std::string text) {
    return msg::Error{code, std::move(text), std::nullopt};
}

// The DNS names in the certificate's subject alternative names, in order.
std::vector<std::string> certificate_names(const std::vector<std::uint8_t>& der) {
    // d2i_X509 moves the pointer it is given past the bytes it has parsed, so it gets a separate
    // variable.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return {"<not a certificate>"};
    std::vector<std::string> names;
    // Returns null when the certificate has no such extension, which the loop condition checks and
    // GENERAL_NAMES_free accepts. Otherwise the list is a fresh allocation that has to be freed
    // here, apart from the certificate.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            // The length is passed explicitly because an ASN.1 string is counted, not ended by a
            // zero byte.
            names.emplace_back(reinterpret_cast<const char*>(dns->data), static_cast<std::size_t>(dns->length));
        }
    }
    GENERAL_NAMES_free(sans);
    X509_free(cert);
    return names;
}

// ---- Construction ----

TEST(AgentCreate, FirstStartGeneratesAndSavesOnceLaterStartsLoadIt) {
    Fixture f;
    std::string server_id;
    std::string fingerprint;
    {
        // The inner scope destroys this agent before the second start, so what the second one
        // knows of the identity comes from the store.
        auto agent = f.create();
        ASSERT_TRUE(agent) << agent.error();
        EXPECT_EQ(f.probe->saves, 1);
        EXPECT_TRUE((*agent)->registry().devices().empty());
        server_id = (*agent)->registry().server_id();
        fingerprint = (*agent)->registry().fingerprint();
        EXPECT_EQ(server_id.size(), 16u);
        EXPECT_EQ(fingerprint.size(), 64u);
        const auto [cert, key] = (*agent)->registry().tls_material();
        EXPECT_EQ(certificate_names(cert), (std::vector<std::string>{"studio.local", "localhost"}));
        EXPECT_FALSE(key.empty());
    }
    // A later start with another host name keeps the stored identity.
    auto again = f.create({"renamed.local", "Renamed", 47801, true});
    ASSERT_TRUE(again) << again.error();
    // The probe counts over both starts: still one save means that the second start loaded the
    // identity and wrote nothing.
    EXPECT_EQ(f.probe->saves, 1);
    EXPECT_EQ((*again)->registry().server_id(), server_id);
    EXPECT_EQ((*again)->registry().fingerprint(), fingerprint);
    EXPECT_EQ(certificate_names((*again)->registry().tls_material().first),
              (std::vector<std::string>{"studio.local", "localhost"}));
}

TEST(AgentCreate, UnreadableStoreStopsWithNothingGeneratedOrSaved) {
    Fixture f;
    // The broken text is read back below, to show that a failed load leaves the file as it was and
    // does not replace it with a new identity.
    write_file(f.store_path(), "{ not json");
    auto agent = f.create();
    ASSERT_FALSE(agent);
    EXPECT_FALSE(agent.error().empty());
    EXPECT_EQ(f.probe->saves, 0);
    EXPECT_EQ(read_file(f.store_path()), "{ not json");

    f.probe->load_error = "keychain: locked";
    auto locked = f.create();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "keychain: locked");
    EXPECT_EQ(f.probe->saves, 0);
}

TEST(AgentCreate, FailedFirstSaveStopsConstruction) {
    Fixture f;
    // With nothing stored, the first start has to save what it generated. An agent running on an
    // unsaved identity would come up with a different one next time, so the save error is returned
    // in place of an agent.
    f.probe->save_error = "disk full";
    auto agent = f.create();
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error(), "disk full");
    EXPECT_FALSE(std::filesystem::exists(f.store_path()));
}

TEST(Agent, HelloNamesTheServerAndBothCapabilitiesInOrder) {
    Fixture f;
    // The quotes in the name are expected back unescaped, since message values are compared here,
    // not their JSON.
    auto agent = f.create({"studio.local", "Studio \"A\"", 47801, true});
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)->hello(), protocol::Message(msg::Hello{(*agent)->registry().server_id(), "Studio \"A\"",
                                                              {protocol::Capability::Volume,
                                                               protocol::Capability::Outputs}}));
    EXPECT_EQ((*agent)->endpoint().port, 47801);
}

// ---- Commands ----

struct ApplyCase {
    std::string name;
    // Applied first to set the scene; their answers are ignored and their setter calls are cleared
    // from the record.
    std::vector<protocol::Command> before;
    protocol::Command command;
    protocol::Message reply;
    std::vector<std::string> calls;  // setter calls made by the command itself
};

TEST(AgentApply, EveryCommandAnswersWithTheStateReadBackOrTheError) {
    // Clamping alone would let this through, as comparisons with it are false. The expected 0.0
    // comes from the separate check in clamp_volume.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Stepping from 0.95 by 0.1 gives 1.05, which is limited to 1.0 before the backend sees it.
    // StepVolume and ToggleMute read the snapshot first and stop there when the control is
    // missing, so no setter call is expected; SetVolume goes straight to the backend and does
    // leave one. "step down" expects the same 32-bit sum the code makes, so rounding cannot upset
    // the exact comparison. The unknown uid differs from the monitor's in case alone.
    const std::vector<ApplyCase> cases = {
        {"set volume", {}, cmd::SetVolume{0.3f}, state(0.3f, false, kSpeakers), {"set_volume 0.300000"}},
        {"set volume above one", {}, cmd::SetVolume{1.7f}, state(1.0f, false, kSpeakers), {"set_volume 1.000000"}},
        {"set volume below zero", {}, cmd::SetVolume{-2.0f}, state(0.0f, false, kSpeakers), {"set_volume 0.000000"}},
        {"set volume not a number", {}, cmd::SetVolume{nan}, state(0.0f, false, kSpeakers), {"set_volume 0.000000"}},
        {"step up past one", {cmd::SetVolume{0.95f}}, cmd::StepVolume{0.1f}, state(1.0f, false, kSpeakers),
         {"set_volume 1.000000"}},
        {"step down", {}, cmd::StepVolume{-0.2f}, state(0.5f + -0.2f, false, kSpeakers), {"set_volume 0.300000"}},
        {"step below zero", {}, cmd::StepVolume{-3.0f}, state(0.0f, false, kSpeakers), {"set_volume 0.000000"}},
        {"step without volume", {cmd::SelectOutput{"DisplayPort-1"}}, cmd::StepVolume{0.1f},
         error(protocol::ErrorCode::Unsupported, "output has no volume control"), {}},
        {"set volume without volume", {cmd::SelectOutput{"DisplayPort-1"}}, cmd::SetVolume{0.5f},
         error(protocol::ErrorCode::Unsupported, "output has no volume control"), {"set_volume 0.500000"}},
        {"set muted", {}, cmd::SetMuted{true}, state(0.5f, true, kSpeakers), {"set_muted true"}},
        {"toggle", {cmd::SetMuted{true}}, cmd::ToggleMute{}, state(0.5f, false, kSpeakers), {"set_muted false"}},
        {"toggle without mute", {cmd::SelectOutput{"DisplayPort-1"}}, cmd::ToggleMute{},
         error(protocol::ErrorCode::Unsupported, "output has no mute control"), {}},
        {"select answers the state", {}, cmd::SelectOutput{"DisplayPort-1"},
         state(std::nullopt, std::nullopt, kMonitor), {"select_output DisplayPort-1"}},
        {"select unknown", {}, cmd::SelectOutput{"displayport-1"},
         error(protocol::ErrorCode::UnknownOutput, "no output with uid displayport-1"),
         {"select_output displayport-1"}},
        {"get state", {}, cmd::GetState{}, state(0.5f, false, kSpeakers), {}},
        {"get outputs", {}, cmd::GetOutputs{}, msg::Outputs{{to_protocol(kSpeakers), to_protocol(kMonitor)}, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case puts volume, mute and output back to their starting values.
        Fixture f;
        auto agent = f.create();
        ASSERT_TRUE(agent);
        for (const auto& step : c.before) (void)(*agent)->audio().apply(step);
        f.audio->calls.clear();
        EXPECT_EQ((*agent)->audio().apply(c.command), c.reply);
        // Reads are not recorded, so a step that takes a snapshot and then sets the volume shows
        // one call.
        EXPECT_EQ(f.audio->calls, c.calls);
    }
}

// A backend that fails every operation with a message of its own.
class BrokenAudio final : public audio::AudioBackend {
public:
    audio::AudioResult<audio::AudioSnapshot> snapshot() override { return fail(broken()); }
    audio::AudioResult<std::vector<audio::Output>> outputs() override { return fail(broken()); }
    audio::AudioResult<void> set_volume(float) override { return fail(broken()); }
    audio::AudioResult<void> set_muted(bool) override { return fail(broken()); }
    audio::AudioResult<void> select_output(std::string_view) override { return fail(broken()); }
    void watch(audio::ChangedCallback callback) override { callback_ = std::move(callback); }
    // Needs an agent made on this backend first, since that is what hands over the callback.
    void fire(audio::Changed changed) { callback_(changed); }

private:
    // An error of kind Other is the one that maps to the "audio" code; the text passes through
    // unchanged.
    static audio::AudioError broken() { return audio::AudioError::other("audio device is gone"); }
    audio::ChangedCallback callback_;
};

TEST(AgentApply, OtherAudioFailuresBecomeAudioErrorsAlsoInEvents) {
    TempDir dir;
    auto audio = std::make_shared<BrokenAudio>();
    auto agent = make_test_agent(dir.path(), {.audio = audio});
    // Failing audio does not stop an agent from being made; it shows in the answers.
    ASSERT_TRUE(agent);
    const auto broken = error(protocol::ErrorCode::Audio, "audio device is gone");
    for (const protocol::Command& c : std::vector<protocol::Command>{
             cmd::SetVolume{0.1f}, cmd::StepVolume{0.1f}, cmd::ToggleMute{}, cmd::SelectOutput{"x"},
             cmd::GetState{}, cmd::GetOutputs{}}) {
        EXPECT_EQ(agent->audio().apply(c), broken);
    }
    auto events = agent->subscribe();
    // One change of the outputs yields two events, the list and then the state. When the reads
    // behind them fail, both are still sent, with the error as their message.
    audio->fire({.outputs_changed = true});
    auto first = events.try_recv();
    auto second = events.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::get<event::Outputs>(std::get<Event>(*first)).message, broken);
    EXPECT_EQ(std::get<event::State>(std::get<Event>(*second)).message, broken);
}

// ---- Events ----

TEST(AgentEvents, AChangeIsPushedBeforeApplyReturns) {
    Fixture f;
    auto agent = f.create();
    ASSERT_TRUE(agent);
    auto events = (*agent)->subscribe();
    // The mock reports the change from inside the setter, so the event is already queued when the
    // reply comes back, and try_recv finds it.
    const auto reply = (*agent)->audio().apply(cmd::SetVolume{0.3f});
    auto item = events.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<event::State>(std::get<Event>(*item)).message, reply);
    // A volume change pushes the state alone; selecting an output, below, also pushes the list.
    EXPECT_EQ(drain(events), std::vector<std::string>{});

    (void)(*agent)->audio().apply(cmd::SelectOutput{"DisplayPort-1"});
    EXPECT_EQ(drain(events), (std::vector<std::string>{"outputs", "state"}));
    (void)(*agent)->audio().apply(cmd::ToggleMute{});  // fails: nothing changes, nothing pushed
    (void)(*agent)->audio().apply(cmd::GetOutputs{});
    // Muting is refused on the monitor before any setter is called, and GetOutputs just reads.
    EXPECT_EQ(drain(events), std::vector<std::string>{});
}

TEST(AgentEvents, OutputsEventCarriesTheNewListThenStateTheNewOutput) {
    Fixture f;
    auto agent = f.create();
    ASSERT_TRUE(agent);
    auto events = (*agent)->subscribe();
    ASSERT_TRUE(f.audio->mock.select_output("DisplayPort-1"));  // a change made outside the agent
    auto outputs = events.try_recv();
    auto now = events.try_recv();
    ASSERT_TRUE(outputs && now);
    // The list is the same as before the switch, as an output's description does not say whether
    // it is selected. A client learns that from the state event that follows.
    EXPECT_EQ(std::get<event::Outputs>(std::get<Event>(*outputs)).message,
              protocol::Message(msg::Outputs{{to_protocol(kSpeakers), to_protocol(kMonitor)}, std::nullopt}));
    EXPECT_EQ(std::get<event::State>(std::get<Event>(*now)).message, state(std::nullopt, std::nullopt, kMonitor));
}

TEST(AgentEvents, PushedEventsCarryTheirMessageRenderedOnce) {
    Fixture f;
    auto agent = f.create();
    ASSERT_TRUE(agent);
    auto events = (*agent)->subscribe();
    auto other = (*agent)->subscribe();
    ASSERT_TRUE(f.audio->mock.select_output("DisplayPort-1"));
    auto outputs = events.try_recv();
    auto now = events.try_recv();
    ASSERT_TRUE(outputs && now);
    const auto& pushed_outputs = std::get<event::Outputs>(std::get<Event>(*outputs));
    const auto& pushed_state = std::get<event::State>(std::get<Event>(*now));
    // Checked before the dereferences below: a state that could not be read has an error message
    // and no kept JSON.
    ASSERT_TRUE(pushed_outputs.json && pushed_state.json);
    EXPECT_EQ(*pushed_outputs.json, protocol::to_json(pushed_outputs.message));
    EXPECT_EQ(*pushed_state.json, protocol::to_json(pushed_state.message));
    EXPECT_EQ(pushed_state.message, state(std::nullopt, std::nullopt, kMonitor));
    // Every subscriber gets the same rendered text, not a copy of its own.
    (void)other.try_recv();
    // The outputs event was queued first and has just been taken off, so this one is the state.
    auto other_state = other.try_recv();
    ASSERT_TRUE(other_state);
    EXPECT_EQ(std::get<event::State>(std::get<Event>(*other_state)).json, pushed_state.json);
}

TEST(AgentEvents, LateSubscribersMissEarlierEventsAndSlowOnesAreToldTheyLagged) {
    Fixture f;
    auto agent = f.create();
    ASSERT_TRUE(agent);
    (*agent)->emit(event::DevicesChanged{});  // nobody listens yet
    auto slow = (*agent)->subscribe();
    // The stream keeps the newest 256 events. Of 300 sent, 1 to 44 are lost, and the reader gets
    // "lagged 44" and then 45 to 300.
    for (int i = 1; i <= 300; ++i) (*agent)->emit(event::Paired{std::to_string(i)});
    std::vector<std::string> expected{"lagged 44"};
    for (int i = 45; i <= 300; ++i) expected.push_back("paired " + std::to_string(i));
    EXPECT_EQ(drain(slow), expected);

    auto late = (*agent)->subscribe();
    (*agent)->emit(event::DevicesChanged{});
    // After the lag notice and the backlog are drained, the slow reader is level again and gets no
    // second notice.
    EXPECT_EQ(drain(slow), std::vector<std::string>{"devicesChanged"});
    EXPECT_EQ(drain(late), std::vector<std::string>{"devicesChanged"});
}

TEST(AgentEvents, DroppedAgentClosesTheStreamAndItsCallbackDoesNothing) {
    Fixture f;
    auto agent = f.create();
    ASSERT_TRUE(agent);
    auto events = (*agent)->subscribe();
    std::weak_ptr<Agent> weak = *agent;
    // Assigning an error destroys the shared pointer held here, the last strong reference, so the
    // agent ends on this line while the stream and the backend live on.
    agent = fail(std::string("dropped"));
    EXPECT_TRUE(weak.expired());  // the backend's callback did not keep it alive
    EXPECT_EQ(drain(events), std::vector<std::string>{"closed"});
    EXPECT_TRUE(f.audio->set_volume(0.2f));  // the callback finds no agent and returns
}

// Subscribers and backends may call straight back into the agent: neither an
// event nor a backend call is made with an agent lock held.
class ReentrantAudio final : public audio::AudioBackend {
public:
    audio::AudioResult<audio::AudioSnapshot> snapshot() override {
        touch();
        return mock.snapshot();
    }
    audio::AudioResult<std::vector<audio::Output>> outputs() override {
        touch();
        return mock.outputs();
    }
    audio::AudioResult<void> set_volume(float v) override {
        touch();
        return mock.set_volume(v);
    }
    audio::AudioResult<void> set_muted(bool m) override { return mock.set_muted(m); }
    audio::AudioResult<void> select_output(std::string_view uid) override { return mock.select_output(uid); }
    void watch(audio::ChangedCallback callback) override { mock.watch(std::move(callback)); }

    void touch() {
        // The agent owns its backend, so a strong pointer back would keep both alive for good. It
        // is also empty until the test sets it, which makes touch() do nothing while the agent is
        // being built.
        if (auto a = agent.lock()) {
            (void)a->registry().devices();
            (void)a->registry().server_id();
            (void)a->registry().authenticate("token");
            a->pairing().cancel();
        }
    }
    audio::MockAudio mock;
    std::weak_ptr<Agent> agent;
};

TEST(AgentEvents, NoLockIsHeldAcrossBackendCallsOrEvents) {
    TempDir dir;
    auto audio = std::make_shared<ReentrantAudio>();
    const std::shared_ptr<Agent> agent = make_test_agent(dir.path(), {.audio = audio});
    ASSERT_TRUE(agent);
    audio->agent = agent;

    auto events = agent->subscribe();
    int woken = 0;
    // Runs on the thread that pushes the event, inside the call that caused it. With an ordinary
    // mutex, a lock still held there would show as a hang, not as a failed expectation.
    events.set_waker([&] {
        ++woken;
        (void)agent->registry().devices();
        (void)agent->registry().fingerprint();
        (void)agent->audio().state_message();
        (void)agent->pairing().begin();
    });
    EXPECT_EQ(agent->audio().apply(cmd::SetVolume{0.4f}), state(0.4f, false, kSpeakers));
    // Made after the volume command because backend reads and volume changes cancel pairing
    // through touch(), which would take this offer away.
    const auto offer = agent->pairing().begin();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(agent->pairing().pair(offer.code, "phone"));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(agent->registry().revoke(agent->registry().devices().front().id));
    // One wake for the state event, two for pairing and two for revoking. Nothing is received in
    // between, so the waker runs for each event, not just when the queue stops being empty.
    EXPECT_EQ(woken, 1 + 2 + 2);
    // The waker refers to locals of this test, so it is removed before they go out of scope.
    events.set_waker({});
}

TEST(AgentEvents, ConcurrentCommandsAndReadersFinish) {
    TempDir dir;
    const std::shared_ptr<Agent> agent = make_test_agent(dir.path());
    ASSERT_TRUE(agent);
    auto events = agent->subscribe();
    std::thread reader([&] {
        // Reads until the end marker sent after every phone has finished.
        for (;;) {
            auto item = events.recv();
            if (std::holds_alternative<Closed>(item)) return;
            // Lag notices are skipped like other events. Lagging drops the oldest events, so the
            // marker, sent last, still arrives however far behind the reader is.
            if (auto* e = std::get_if<Event>(&item); e && std::holds_alternative<event::DevicesChanged>(*e)) return;
        }
    });
    std::vector<std::thread> phones;
    for (int t = 0; t < 4; ++t) {
        phones.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The offset by t gives the four threads four different commands at the same i.
                switch ((t + i) % 4) {
                    case 0: (void)agent->audio().apply(cmd::StepVolume{0.01f}); break;
                    case 1: (void)agent->audio().apply(cmd::ToggleMute{}); break;
                    // This case needs t + i to leave 2 when divided by 4, so i % 8 can be 2 for
                    // thread 0 alone: it picks the monitor at i = 2, 10, 18 and the speakers at 6,
                    // 14, 22. The other threads pick the speakers here. Steps and toggles that
                    // meet the monitor fail, which is fine as answers are ignored.
                    case 2: (void)agent->audio().apply(cmd::SelectOutput{i % 8 == 2 ? "DisplayPort-1" : "BuiltInSpeakerDevice"}); break;
                    default: (void)agent->audio().apply(cmd::GetOutputs{}); break;
                }
            }
        });
    }
    // Joined before the marker is sent, so that no command's event can follow it.
    for (auto& p : phones) p.join();
    agent->emit(event::DevicesChanged{});
    reader.join();
    // The final volume and mute depend on how the threads interleaved, so just the kind of message
    // is checked.
    EXPECT_TRUE(std::holds_alternative<msg::State>(agent->audio().state_message()));
}

}  // namespace
}  // namespace kestrimon::agent
