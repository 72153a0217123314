// The system backend over the simulated HAL, and (built as a second program
// with KESTRIMON_WITH_SOUND_SERVER) over the real PulseAudio server.
#include "audio/core_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kestrimon_audio/sim_hal.hpp"

#ifdef KESTRIMON_WITH_SOUND_SERVER
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent/audio_control.hpp"
#include "kestrimon/testkit/process.hpp"
#include "kestrimon_audio/pulse_hal.hpp"
#include "protocol/protocol.hpp"
#include "pulse_fixture.hpp"
#include "server/router.hpp"
#include "server/test_support.hpp"
#endif

namespace kestrimon::audio {
namespace {

using namespace std::chrono_literals;
namespace ka = kestrimon_audio;
using Call = ka::SimHal::Call;

// Collects the callbacks of a backend's watcher; shared with the detached
// watcher thread, which keeps it alive for as long as it runs.
class Recorder {
public:
    // Runs on the detached watcher thread while the test waits on its own, so the list is touched
    // only under the lock. The notification is sent after the inner scope has released it, so a
    // woken waiter need not block again.
    void add(Changed changed) {
        {
            const std::lock_guard lock(lock_);
            calls_.push_back(changed.outputs_changed);
        }
        ready_.notify_all();
    }
    // The callbacks so far, once there are at least `count` of them (or after 10 s).
    std::vector<bool> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        // The list is copied out under the lock. It can hold more than `count` entries when
        // further callbacks have already come, which lets a test that compares the size or the
        // whole list notice a burst split in two. On a timeout the shorter list is returned, so
        // the comparison fails with its contents shown instead of hanging.
        std::unique_lock lock(lock_);
        ready_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
        return calls_;
    }
    // The closure holds a shared pointer, not `this`: the watcher thread is detached and can still
    // call back after the test body has returned and dropped its own reference.
    ChangedCallback callback(const std::shared_ptr<Recorder>& self) {
        return [self](Changed changed) { self->add(changed); };
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    // One entry per callback in order of arrival, holding its `outputs_changed` flag. For example
    // {true, false} is a batch that touched the outputs followed by one with only volume or mute
    // changes.
    std::vector<bool> calls_;
};

// Passes every call on to another HAL, counts the property reads by
// selector, and lets a test wait until listeners are registered.
class ListenedHal final : public ka::Hal {
public:
    // Must be set before the first call, since the overrides dereference it without a check. It is
    // also read without the lock, so a test assigns it before it starts a watcher thread on this
    // HAL.
    std::shared_ptr<ka::Hal> wrapped;

    // Reads (plain and service) of `selector` since the last reset.
    int reads(ka::PropertySelector selector) {
        const std::lock_guard lock(lock_);
        // Indexing inserts a zero for a selector that has not been read, so the answer is then 0.
        return reads_[selector];
    }
    // Only the read counts start again; the listener count is kept, so a reset does not disturb
    // `wait_for_listeners`.
    void reset_reads() {
        const std::lock_guard lock(lock_);
        reads_.clear();
    }

    // Waits on the number of successful registrations since this object was made, not on how many
    // are active now. It is therefore good for seeing a watcher start, but not for seeing it move
    // from one device to another. False means 10 s passed first.
    bool wait_for_listeners(std::size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, 10s, [&] { return listeners_ >= count; });
    }

    // Size queries are passed on uncounted, so reading a property by asking for its size and then
    // its data counts as one read.
    ka::OSStatus get_property_data_size(ka::AudioObjectID o, const ka::PropertyAddress& a, std::uint32_t& s) override {
        return wrapped->get_property_data_size(o, a, s);
    }
    ka::OSStatus get_property_data(ka::AudioObjectID o, const ka::PropertyAddress& a, std::uint32_t& s,
                                   void* d) override {
        // Counted before the call is passed on, so a read that fails counts too.
        count(a.selector);
        return wrapped->get_property_data(o, a, s, d);
    }
    ka::OSStatus set_property_data(ka::AudioObjectID o, const ka::PropertyAddress& a, std::uint32_t s,
                                   const void* d) override {
        return wrapped->set_property_data(o, a, s, d);
    }
    bool has_property(ka::AudioObjectID o, const ka::PropertyAddress& a) override { return wrapped->has_property(o, a); }
    ka::OSStatus is_property_settable(ka::AudioObjectID o, const ka::PropertyAddress& a, bool& s) override {
        return wrapped->is_property_settable(o, a, s);
    }
    ka::OSStatus add_property_listener(ka::AudioObjectID o, const ka::PropertyAddress& a, ka::PropertyListenerProc p,
                                       void* c) override {
        // The wrapped HAL is called without the lock held, so whatever it does while registering
        // cannot block on this object's counters. Only a registration that succeeded is counted,
        // and by the time a waiter wakes the listener is in place.
        const ka::OSStatus status = wrapped->add_property_listener(o, a, p, c);
        if (status == ka::kNoErr) {
            const std::lock_guard lock(lock_);
            ++listeners_;
            changed_.notify_all();
        }
        return status;
    }
    ka::OSStatus remove_property_listener(ka::AudioObjectID o, const ka::PropertyAddress& a,
                                          ka::PropertyListenerProc p, void* c) override {
        // The listener count is left as it is; see `wait_for_listeners`.
        return wrapped->remove_property_listener(o, a, p, c);
    }
    bool service_has_property(ka::AudioObjectID o, const ka::PropertyAddress& a) override {
        return wrapped->service_has_property(o, a);
    }
    ka::OSStatus service_is_property_settable(ka::AudioObjectID o, const ka::PropertyAddress& a, bool& s) override {
        return wrapped->service_is_property_settable(o, a, s);
    }
    ka::OSStatus service_get_property_data(ka::AudioObjectID o, const ka::PropertyAddress& a, std::uint32_t& s,
                                           void* d) override {
        // Service reads go into the same map as plain ones, so a volume read through the service's
        // virtual main volume is found by the same `reads` call.
        count(a.selector);
        return wrapped->service_get_property_data(o, a, s, d);
    }
    ka::OSStatus service_set_property_data(ka::AudioObjectID o, const ka::PropertyAddress& a, std::uint32_t s,
                                           const void* d) override {
        return wrapped->service_set_property_data(o, a, s, d);
    }

private:
    void count(ka::PropertySelector selector) {
        const std::lock_guard lock(lock_);
        ++reads_[selector];
    }

    std::mutex lock_;
    std::map<ka::PropertySelector, int> reads_;
    std::condition_variable changed_;
    std::size_t listeners_ = 0;
};

#ifndef KESTRIMON_WITH_SOUND_SERVER

// An address in the output scope. Element 0 is the main element and the channels count from 1, so
// `outp(selector, 2)` means the second channel.
ka::PropertyAddress outp(ka::PropertySelector selector, ka::PropertyElement element = 0) {
    return {selector, ka::kAudioDevicePropertyScopeOutput, element};
}
ka::PropertyAddress glob(ka::PropertySelector selector) { return {selector, ka::kAudioObjectPropertyScopeGlobal, 0}; }

// A notification for channel 1 rather than the main element. The watcher registers with the
// wildcard element, so tests can fire this address and still be heard.
const ka::PropertyAddress kVolume = outp(ka::kAudioDevicePropertyVolumeScalar, 1);
const ka::PropertyAddress kMute = outp(ka::kAudioDevicePropertyMute);
const ka::PropertyAddress kDefault = glob(ka::kAudioHardwarePropertyDefaultOutputDevice);
const ka::PropertyAddress kDevices = glob(ka::kAudioHardwarePropertyDevices);

// Four devices that differ in their controls: one volume and mute for the whole device, no
// controls, no output streams, and controls per channel. `hal` has to stay the first member,
// because the initializers of the devices and of `backend` use it in order of declaration.
struct SimBackend : ::testing::Test {
    std::shared_ptr<ka::SimHal> hal = std::make_shared<ka::SimHal>();
    ka::AudioObjectID speakers = hal->add_device({.uid = "BuiltInSpeakerDevice",
                                                  .name = "MacBook Pro Speakers",
                                                  .transport = ka::kAudioDeviceTransportTypeBuiltIn,
                                                  .virtual_main_volume = 0.5f,
                                                  .main_mute = false});
    // Neither volume nor mute is given, so both control kinds are None and the setters must refuse
    // this output.
    ka::AudioObjectID monitor = hal->add_device(
        {.uid = "DisplayPort-1", .name = "Monitor", .transport = ka::kAudioDeviceTransportTypeDisplayPort});
    // With no output streams it is a device but not an output: the list leaves it out, and its uid
    // cannot be selected.
    ka::AudioObjectID microphone = hal->add_device({.uid = "Mic", .name = "Microphone", .output_streams = 0});
    // The channels differ on purpose: the volume read is their mean, (0.2 + 0.4) / 2 = 0.3, which
    // neither channel has by itself.
    ka::AudioObjectID headphones = hal->add_device({.uid = "USB-Headphones",
                                                    .name = "Headphones",
                                                    .transport = ka::kAudioDeviceTransportTypeUSB,
                                                    .channel_volumes = {0.2f, 0.4f},
                                                    .channel_mutes = {true, true}});
    CoreAudio backend{hal};

    void SetUp() override { hal->put_default_output(speakers); }
};

TEST_F(SimBackend, OutputsAreTheDevicesWithOutputStreams) {
    const auto outputs = backend.outputs();
    ASSERT_TRUE(outputs) << outputs.error().message();
    // The outputs come in the order in which the devices were added, with the microphone left out.
    EXPECT_EQ(*outputs, (std::vector<Output>{
                            {"BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", true, true},
                            {"DisplayPort-1", "Monitor", "displayport", false, false},
                            {"USB-Headphones", "Headphones", "usb", true, true},
                        }));
    // The list itself now fails to load. This status has no wording of its own in the backend, so
    // the device layer's text reaches the caller unchanged.
    hal->fail(Call::Get, ka::kAudioObjectSystemObject, ka::kAudioHardwarePropertyDevices, ka::kParamErr);
    const auto failed = backend.outputs();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AudioError::other("OSStatus -50"));
}

TEST_F(SimBackend, SnapshotOfTheDefaultOutput) {
    auto snapshot = backend.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, (AudioSnapshot{{"BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", true, true},
                                        0.5f, false}));

    hal->put_default_output(headphones);
    snapshot = backend.snapshot();
    ASSERT_TRUE(snapshot);
    // The mean is computed in floating point, hence the tolerant comparison. The fallback of -1
    // lies outside the volume range, so an absent value fails the check instead of being
    // dereferenced.
    EXPECT_FLOAT_EQ(snapshot->volume.value_or(-1), 0.3f);
    EXPECT_EQ(snapshot->muted, true);

    hal->put_default_output(monitor);
    snapshot = backend.snapshot();
    ASSERT_TRUE(snapshot);
    // The snapshot as a whole succeeds; an output without controls has absent values, not an
    // error.
    EXPECT_EQ(snapshot->volume, std::nullopt);
    EXPECT_EQ(snapshot->muted, std::nullopt);
}

TEST_F(SimBackend, UnreadableValuesAreAbsentButTheControlsRemain) {
    // Volume is read through the service and mute through a plain read, so the two failures are
    // planted on different calls. The mute failure uses the status that elsewhere becomes the
    // message about the missing sound server. Here it must not, because `snapshot_of` turns a
    // failed value into an absent one and never passes it to `other`.
    hal->fail(Call::ServiceGet, speakers, ka::kAudioHardwareServiceDeviceProperty_VirtualMainVolume, ka::kParamErr);
    hal->fail(Call::Get, speakers, ka::kAudioDevicePropertyMute, ka::kAudioHardwareNotRunningError);
    const auto snapshot = backend.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->volume, std::nullopt);
    EXPECT_EQ(snapshot->muted, std::nullopt);
    EXPECT_TRUE(snapshot->output.can_set_volume);
    EXPECT_TRUE(snapshot->output.can_mute);
}

TEST_F(SimBackend, DefaultOutputFailuresAreOtherWithTheStatusText) {
    // These four operations begin by loading the default output, so one planted failure reaches
    // them all. It stays in force over the repeated calls until `clear_failures`.
    hal->fail(Call::Get, ka::kAudioObjectSystemObject, ka::kAudioHardwarePropertyDefaultOutputDevice,
              ka::kAudioHardwareNotRunningError);
    const AudioError expected = AudioError::other("no sound server is reachable (PulseAudio or PipeWire)");
    EXPECT_EQ(backend.snapshot().error(), expected);
    EXPECT_EQ(backend.set_volume(0.5f).error(), expected);
    EXPECT_EQ(backend.set_volume_and_snapshot(0.5f).error(), expected);
    EXPECT_EQ(backend.set_muted(true).error(), expected);

    // Without this the planted failure would still answer the read of the default output, and the
    // unknown device id would never be looked up.
    hal->clear_failures();
    hal->put_default_output(4242);  // a device that went away
    EXPECT_EQ(backend.snapshot().error(), AudioError::other("OSStatus 'who?'"));
}

TEST_F(SimBackend, SettersActOnTheDefaultOutput) {
    // The speakers take their volume through the service's virtual main volume and their mute on
    // the main element, which is where the two checks look.
    ASSERT_TRUE(backend.set_volume(0.25f));
    ASSERT_TRUE(backend.set_muted(true));
    EXPECT_EQ(hal->service_float_value(speakers, outp(ka::kAudioHardwareServiceDeviceProperty_VirtualMainVolume)),
              0.25f);
    EXPECT_EQ(hal->word_value(speakers, kMute), 1u);

    hal->put_default_output(headphones);
    ASSERT_TRUE(backend.set_volume(0.75f));
    ASSERT_TRUE(backend.set_muted(false));
    // Both channels get the requested value itself. Starting from 0.2 and 0.4, scaling to keep the
    // balance would have given 0.5 and 1.0 instead, with the same mean of 0.75.
    EXPECT_EQ(hal->float_value(headphones, outp(ka::kAudioDevicePropertyVolumeScalar, 1)), 0.75f);
    EXPECT_EQ(hal->float_value(headphones, outp(ka::kAudioDevicePropertyVolumeScalar, 2)), 0.75f);
    EXPECT_EQ(hal->word_value(headphones, outp(ka::kAudioDevicePropertyMute, 2)), 0u);

    // The mute control exists, so the check for a missing control passes and the error comes from
    // the write itself.
    hal->fail(Call::Set, headphones, ka::kAudioDevicePropertyMute, ka::kAudioHardwareIllegalOperationError);
    EXPECT_EQ(backend.set_muted(true).error(), AudioError::other("OSStatus 'nope'"));
}

TEST_F(SimBackend, SettersOnAnOutputWithoutTheControlAreNoControl) {
    hal->put_default_output(monitor);
    const auto volume = backend.set_volume(0.5f);
    ASSERT_FALSE(volume);
    EXPECT_EQ(volume.error().kind(), AudioError::Kind::NoControl);
    EXPECT_EQ(volume.error().message(), "output has no volume control");
    // Both volume calls go through `write_volume`, so they must give the same error. The combined
    // call returns it as it is and takes no snapshot.
    EXPECT_EQ(backend.set_volume_and_snapshot(0.5f).error(), volume.error());
    EXPECT_EQ(backend.set_muted(true).error().message(), "output has no mute control");
}

// A volume command's write and its answer share one load of the output
// (each load reads 'uid ' once) and one read of its state, made after the
// write; the two calls one after the other load it twice.
TEST_F(SimBackend, SetVolumeAndSnapshotLoadsTheOutputOnce) {
    // Hides the fixture's backend with one that reaches the same simulated devices through the
    // counting HAL. The fixture's `hal` stays in use to look at the stored values without adding
    // to the counts.
    auto counted = std::make_shared<ListenedHal>();
    counted->wrapped = hal;
    CoreAudio backend(counted);
    const AudioSnapshot expected{{"BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", true, true}, 0.25f, false};

    ASSERT_TRUE(backend.set_volume(0.25f));
    const auto read = backend.snapshot();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
    // One load for the write and one for the snapshot.
    EXPECT_EQ(counted->reads(ka::kAudioDevicePropertyDeviceUID), 2);
    EXPECT_EQ(counted->reads(ka::kAudioHardwarePropertyDefaultOutputDevice), 2);

    // Counting starts again here; without it the combined call would bring the uid count to 3
    // instead of 1.
    counted->reset_reads();
    const auto answered = backend.set_volume_and_snapshot(0.25f);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, expected);
    EXPECT_EQ(counted->reads(ka::kAudioDevicePropertyDeviceUID), 1);
    EXPECT_EQ(counted->reads(ka::kAudioHardwarePropertyDefaultOutputDevice), 1);
    EXPECT_EQ(counted->reads(ka::kAudioHardwareServiceDeviceProperty_VirtualMainVolume), 1);
    EXPECT_EQ(counted->reads(ka::kAudioDevicePropertyMute), 1);
    EXPECT_EQ(hal->service_float_value(speakers, outp(ka::kAudioHardwareServiceDeviceProperty_VirtualMainVolume)),
              0.25f);
}

TEST_F(SimBackend, SelectOutputByExactUidOfAListedDevice) {
    ASSERT_TRUE(backend.select_output("USB-Headphones"));
    EXPECT_EQ(hal->word_value(ka::kAudioObjectSystemObject, kDefault), headphones);

    // An input device's uid, a uid that differs only in case, and an empty one. None equals the
    // uid of a listed output, so the loop in `select_output` finds nothing and the default stays
    // where the first selection put it.
    for (const char* uid : {"Mic", "usb-headphones", ""}) {
        const auto selected = backend.select_output(uid);
        ASSERT_FALSE(selected) << uid;
        EXPECT_EQ(selected.error(), AudioError::unknown_output(uid));
        EXPECT_EQ(hal->word_value(ka::kAudioObjectSystemObject, kDefault), headphones) << uid;
    }
    EXPECT_EQ(backend.select_output("Mic").error().message(), "no output with uid Mic");

    // This uid is listed, so the lookup succeeds and the failure comes from setting the new
    // default.
    hal->fail(Call::Set, ka::kAudioObjectSystemObject, ka::kAudioHardwarePropertyDefaultOutputDevice, ka::kParamErr);
    EXPECT_EQ(backend.select_output("DisplayPort-1").error(), AudioError::other("OSStatus -50"));
}

// Watching, with a quiet window long enough that a burst fired from this
// thread can never be split by scheduling delays.
struct SimWatch : SimBackend {
    // A second backend on the same simulated HAL. Only this one is watched; the `backend`
    // inherited from the base fixture has no watcher thread.
    CoreAudio slow{hal, 300ms};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    void SetUp() override {
        // The default output has to be in place before the watch starts, so that the watcher finds
        // the speakers to follow and registers on them too.
        SimBackend::SetUp();
        slow.watch(recorder->callback(recorder));
        // Four registrations: the default output and the device list on the system object, then
        // volume and mute on the default output. A notification fired before they exist would
        // reach nobody. A failed assertion in SetUp also keeps the test body from running.
        ASSERT_TRUE(hal->wait_for_listeners(4, 10s)) << "the watcher never registered its listeners";
    }
};

TEST_F(SimWatch, ABurstIsOneCallbackThatSaysWhetherOutputsChanged) {
    // The flags of the five notifications are false, false, true, false, false. They are combined
    // with a logical or, so the single change of the device list in the middle makes the whole
    // batch true, and the later volume and mute changes do not clear it.
    hal->fire(speakers, {kVolume});
    hal->fire(speakers, {kMute});
    hal->fire(ka::kAudioObjectSystemObject, {kDevices});
    hal->fire(speakers, {kVolume});
    hal->fire(speakers, {kMute});
    EXPECT_EQ(recorder->wait_for(1), std::vector<bool>{true});

    // A volume-only burst afterwards is the second callback: the first burst gave exactly one.
    for (int i = 0; i < 5; ++i) hal->fire(speakers, {kVolume});
    // Each batch works out its flag afresh, so the true of the first does not carry over into a
    // batch of five volume changes.
    EXPECT_EQ(recorder->wait_for(2), (std::vector<bool>{true, false}));
}

TEST_F(SimWatch, FollowsTheNewDefaultOutput) {
    ASSERT_TRUE(slow.select_output("USB-Headphones"));
    // The watcher follows the new default before it calls back. Once this wait returns, the
    // registrations have already moved and can be compared without waiting again.
    EXPECT_EQ(recorder->wait_for(1), std::vector<bool>{true});
    const std::vector<ka::SimHal::Registration> expected = {
        {ka::kAudioObjectSystemObject, kDefault},
        {ka::kAudioObjectSystemObject, kDevices},
        {headphones, outp(ka::kAudioDevicePropertyVolumeScalar, ka::kAudioObjectPropertyElementWildcard)},
        {headphones, outp(ka::kAudioDevicePropertyMute, ka::kAudioObjectPropertyElementWildcard)},
    };
    EXPECT_EQ(hal->listeners(), expected);

    hal->fire(speakers, {kVolume, kMute});  // the old default: no longer heard
    ASSERT_TRUE(slow.set_volume(0.9f));     // the new default: heard
    EXPECT_EQ(recorder->wait_for(2), (std::vector<bool>{true, false}));
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux keeps one directory per thread here, with the thread's name in `comm`. A thread that
    // ends during the walk leaves a file that cannot be opened, which gives an empty name and does
    // no harm to the search.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

TEST(CoreAudioWatch, NamedThreadWithTheDefaultQuietWindowReportsASingleChange) {
    auto hal = std::make_shared<ka::SimHal>();
    const auto device = hal->add_device({.uid = "d", .name = "D", .main_mute = false});
    hal->put_default_output(device);
    CoreAudio backend(hal);
    auto recorder = std::make_shared<Recorder>();
    backend.watch(recorder->callback(recorder));
    // The thread takes its name before it builds the watcher, so once the listeners are registered
    // the name can be looked up without a race.
    ASSERT_TRUE(hal->wait_for_listeners(4, 10s));
    const std::vector<std::string> names = thread_names();
    EXPECT_NE(std::ranges::find(names, "audio-watch"), names.end());
    ASSERT_TRUE(backend.set_muted(true));
    // One mute change with nothing after it: the batch closes when the quiet window runs out, and
    // the flag is false because the outputs stayed the same.
    EXPECT_EQ(recorder->wait_for(1), std::vector<bool>{false});
}

// Signals when the last copy of the callback that holds it is dropped.
class DropSignal {
public:
    class Token {
    public:
        explicit Token(std::shared_ptr<DropSignal> signal) : signal_(std::move(signal)) {}
        // Runs on whichever thread drops the last reference to the token. The guard is released at
        // the end of this body, before the member `signal_` is destroyed, so the mutex outlives
        // its use even if this token held the last reference to the signal.
        ~Token() {
            const std::lock_guard lock(signal_->lock_);
            signal_->dropped_ = true;
            signal_->done_.notify_all();
        }

    private:
        std::shared_ptr<DropSignal> signal_;
    };
    bool wait() {
        std::unique_lock lock(lock_);
        return done_.wait_for(lock, 10s, [&] { return dropped_; });
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool dropped_ = false;
};

TEST(CoreAudioWatch, AWatcherThatCannotStartSaysSoAndDropsTheCallback) {
    auto hal = std::make_shared<ka::SimHal>();
    // This status is not the one for a sound server that is not running, so `create_watcher` gives
    // up at once instead of waiting for a server to come.
    hal->fail(Call::AddListener, ka::kAudioObjectSystemObject, ka::kAudioHardwarePropertyDevices,
              ka::kAudioHardwareBadObjectError);
    CoreAudio backend(hal);
    auto signal = std::make_shared<DropSignal>();
    ::testing::internal::CaptureStderr();
    // Copies of the callback share one token, and the test keeps only the signal. The signal can
    // therefore fire only after the watcher thread has let go of its callback.
    backend.watch([token = std::make_shared<DropSignal::Token>(signal)](Changed) {});
    // Has to come before the captured text is read. The thread writes its message before it
    // returns from `run_watcher` and drops the callback, so after this wait the message is
    // complete.
    const bool dropped = signal->wait();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dropped);
    EXPECT_EQ(err, "audio: cannot watch for changes: OSStatus '!obj'\n");
    // A watcher that fails while it is being set up leaves no registration behind.
    EXPECT_TRUE(hal->listeners().empty());
}


#else  // KESTRIMON_WITH_SOUND_SERVER

using ka::testing::default_sink;
using ka::testing::pactl;
using ka::testing::sink_muted;
using ka::testing::sink_names;
using ka::testing::sink_volumes;

// One step of PulseAudio's volume scale, on which 65536 is 100 %. Volumes are compared within one
// step because a fraction such as 0.6 falls between two steps: 0.6 * 65536 = 39321.6.
constexpr float kStep = 1.0f / 65536.0f;

// Sink name -> description, from pactl's long listing.
std::vector<std::pair<std::string, std::string>> sink_descriptions() {
    std::istringstream lines(pactl("list sinks"));
    std::vector<std::pair<std::string, std::string>> sinks;
    for (std::string line; std::getline(lines, line);) {
        // Fields are indented in the listing, so the prefix is looked for after the leading
        // blanks. A name opens a new entry and a description fills the latest one; 6 and 13 are
        // the lengths of the two prefixes. A description before the first name is skipped, since
        // there is no entry to hold it.
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const std::string field = line.substr(start);
        if (field.rfind("Name: ", 0) == 0) sinks.emplace_back(field.substr(6), "");
        if (field.rfind("Description: ", 0) == 0 && !sinks.empty()) sinks.back().second = field.substr(13);
    }
    return sinks;
}

// The loudest channel stands for the sink, as a fraction of 65536: channels at 32768 and 16384
// give 0.5. A sink with no volumes listed gives 0.
float pactl_volume(const std::string& sink) {
    const auto volumes = sink_volumes(sink);
    unsigned loudest = 0;
    for (const unsigned volume : volumes) loudest = std::max(loudest, volume);
    return static_cast<float>(loudest) / 65536.0f;
}


struct PulseBackend : ka::testing::PulseTest {
    // Starts with no HAL behind it. A test that needs counts or listener waits puts a PulseHal
    // into `wrapped` first; the others use `backend` and leave this alone.
    std::shared_ptr<ListenedHal> watched = std::make_shared<ListenedHal>();
    std::shared_ptr<CoreAudio> backend;
    void SetUp() override {
        PulseTest::SetUp();
        // Made here and not as a member initializer, so that the base fixture's SetUp has run
        // before the HAL is created.
        backend = std::make_shared<CoreAudio>(std::make_shared<ka::PulseHal>(), 300ms);
    }
};

TEST_P(PulseBackend, OutputsAndStateAsPactlShowsThem) {
    const auto outputs = backend->outputs();
    ASSERT_TRUE(outputs) << outputs.error().message();
    std::vector<Output> expected;
    for (const auto& [name, description] : sink_descriptions()) {
        expected.push_back(Output{name, description, "virtual", true, true});
    }
    EXPECT_EQ(*outputs, expected);

    pactl("set-sink-volume " + default_sink() + " 37%");
    // pactl is another process, so its change reaches the HAL's mirror a moment later and has to
    // be waited for.
    EXPECT_TRUE(ka::testing::eventually(
        [&] { return std::abs(backend->snapshot()->volume.value_or(-1) - 0.37f) <= kStep; }));
    const auto snapshot = backend->snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->output.uid, default_sink());
    EXPECT_NEAR(snapshot->volume.value_or(-1), 0.37f, kStep);
    EXPECT_NEAR(snapshot->volume.value_or(-1), pactl_volume(default_sink()), kStep);
    EXPECT_EQ(snapshot->muted, sink_muted(default_sink()));
}

// A setVolume command through the agent's audio side on the real server:
// limited once (1.7 is written as 100 %), the default output loaded once,
// and the answer is the state read back after the write.
TEST_P(PulseBackend, ASetVolumeCommandLoadsTheOutputOnceAndAnswersTheNewState) {
    pactl("set-default-sink speakers");
    watched->wrapped = std::make_shared<ka::PulseHal>();
    agent::AudioControl control(std::make_shared<CoreAudio>(watched, 300ms));
    const struct {
        float requested, expected;
    } cases[] = {{0.3f, 0.3f}, {1.7f, 1.0f}, {-0.5f, 0.0f}};
    for (const auto& c : cases) {
        // The counts start again for each command, so the one load expected below belongs to that
        // command alone.
        watched->reset_reads();
        const protocol::Message answer = control.apply(protocol::command::SetVolume{c.requested});
        EXPECT_EQ(watched->reads(ka::kAudioDevicePropertyDeviceUID), 1) << c.requested;
        const auto* state = std::get_if<protocol::message::State>(&answer);
        ASSERT_NE(state, nullptr) << protocol::to_json(answer);
        EXPECT_EQ(state->output.uid, "speakers");
        EXPECT_NEAR(state->volume.value_or(-1), c.expected, kStep) << c.requested;
        EXPECT_NEAR(pactl_volume("speakers"), c.expected, kStep) << c.requested;
        // Reads the state once more, which loads the output again; the load count was checked
        // before this for that reason.
        EXPECT_EQ(protocol::to_json(answer), protocol::to_json(control.state_message())) << "the state as it reads now";
    }
}

TEST_P(PulseBackend, SettersChangeWhatPactlReports) {
    ASSERT_TRUE(backend->select_output("headphones"));
    EXPECT_EQ(default_sink(), "headphones");
    ASSERT_TRUE(backend->set_volume(0.6f));
    EXPECT_NEAR(pactl_volume("headphones"), 0.6f, kStep);
    ASSERT_TRUE(backend->set_muted(true));
    EXPECT_TRUE(sink_muted("headphones"));
    ASSERT_TRUE(backend->set_muted(false));
    EXPECT_FALSE(sink_muted("headphones"));

    const auto unknown = backend->select_output("Headphones");  // a description, not a uid
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), AudioError::unknown_output("Headphones"));
    // A source is no output.
    EXPECT_EQ(backend->select_output("speakers.monitor").error(), AudioError::unknown_output("speakers.monitor"));
    // The two refused selections have left the server's default as it was.
    EXPECT_EQ(default_sink(), "headphones");
}

// The state requests answer from the state last read while the mirror of
// the sound server has not changed; every change the mirror has, from a
// command or from another program, is in the next answer.
TEST_P(PulseBackend, AStateRequestSeesEveryChangeTheMirrorHas) {
    pactl("set-default-sink speakers");
    pactl("set-sink-mute speakers 0");
    server::testing::TestAgent test_agent(false, backend);
    agent::Agent& agent = *test_agent.agent;
    const auto routes = server::router(test_agent.agent);
    const server::testing::Device phone = server::testing::pair_device(agent);
    // Sends the request straight to the router with the paired phone's token and returns the body
    // as text, so that answers can be compared whole with the JSON of a state message.
    const auto state = [&] {
        const server::HttpRequest request{"GET", "/api/v1/state", {{"authorization", "Bearer " + phone.token}}, {}, false, std::nullopt};
        return server::testing::handle(*routes, request).response.body.str();
    };
    const auto volume_of = [](const std::string& json) {
        // The number starts 9 characters after the match, the length of the key with its quotes
        // and colon. A body without the key, such as an error, gives -1, which is no volume and
        // fails the comparison.
        const std::size_t at = json.find("\"volume\":");
        return at == std::string::npos ? -1.0f : std::strtof(json.c_str() + at + 9, nullptr);
    };
    const auto mirror_volume = [&] { return backend->snapshot()->volume.value_or(-1); };
    EXPECT_EQ(state(), protocol::to_json(agent.audio().state_message()));

    // A command: the answer to the next request has it.
    agent.audio().apply(protocol::command::SetVolume{0.55f});
    // Asked once and without waiting: the command has returned, so its effect must already be in
    // the answer.
    EXPECT_NEAR(volume_of(state()), 0.55f, kStep);

    // Other programs: as soon as the mirror has the change, so has the answer.
    pactl("set-sink-volume speakers 66%");
    // Only the mirror is waited for. The request after it is made once, so an answer still taken
    // from the state read earlier would fail the test instead of being hidden by a retry.
    ASSERT_TRUE(ka::testing::eventually([&] { return std::abs(mirror_volume() - 0.66f) <= kStep; }));
    EXPECT_NEAR(volume_of(state()), 0.66f, kStep);
    pactl("set-sink-mute speakers 1");
    ASSERT_TRUE(ka::testing::eventually([&] { return backend->snapshot()->muted == true; }));
    EXPECT_NE(state().find("\"muted\":true"), std::string::npos);
    pactl("set-default-sink headphones");
    ASSERT_TRUE(ka::testing::eventually([&] { return backend->snapshot()->output.uid == "headphones"; }));
    EXPECT_NE(state().find("\"uid\":\"headphones\""), std::string::npos);
    EXPECT_EQ(state(), protocol::to_json(agent.audio().state_message()));
}

TEST_P(PulseBackend, ChangesMadeWithPactlAreOneDebouncedCallbackEach) {
    // Done before the HAL and the watcher exist, so that this change is not reported as a callback
    // of its own.
    pactl("set-default-sink speakers");
    auto recorder = std::make_shared<Recorder>();
    watched->wrapped = std::make_shared<ka::PulseHal>();
    CoreAudio watching(watched, 300ms);
    watching.watch(recorder->callback(recorder));
    ASSERT_TRUE(watched->wait_for_listeners(4)) << "the watcher never registered its listeners";
    // The callback counts below are cumulative from here, and starting the watcher is expected to
    // have added none.
    const std::size_t before = 0;

    // Several changes in a burst: one callback.
    pactl("set-sink-volume speakers 30%");
    pactl("set-sink-mute speakers 1");
    pactl("set-sink-volume speakers 31%");
    auto calls = recorder->wait_for(before + 1);
    // The exact size is checked, so a burst reported in two parts can fail here or at a later
    // count. Each notification restarts the 300 ms window, so the gap between two pactl runs has
    // to stay below that, not the length of the whole burst.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_FALSE(calls.back());

    // A new default: outputs changed, and the new default is followed.
    pactl("set-default-sink hdmi_out");
    calls = recorder->wait_for(before + 2);
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_TRUE(calls.back());
    // The previous wait ended with a callback, and the watcher follows the new default before it
    // calls back, so this change on hdmi_out is heard.
    pactl("set-sink-volume hdmi_out 44%");
    calls = recorder->wait_for(before + 3);
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_FALSE(calls.back());
    EXPECT_NEAR(watching.snapshot()->volume.value_or(-1), 0.44f, kStep);
}

TEST_P(PulseBackend, SelectOutputAnswersTheChosenOutput) {
    // The reply to selectOutput names the new output on both servers, though
    // PipeWire applies a new default a moment after acknowledging it.
    agent::AudioControl control(backend);
    // Ends on headphones, which is the sink the volume check after the loop reads.
    for (const char* uid : {"headphones", "hdmi_out", "speakers", "headphones"}) {
        const protocol::Message reply = control.apply(protocol::command::SelectOutput{uid});
        const auto* state = std::get_if<protocol::message::State>(&reply);
        ASSERT_NE(state, nullptr) << protocol::to_json(reply);
        EXPECT_EQ(state->output.uid, uid);
        // Asks the server itself right after the reply, so a reply that only repeated the
        // requested uid would not pass.
        EXPECT_EQ(default_sink(), uid);
    }
    // And a volume reply shows the server's volume after the change.
    const protocol::Message reply = control.apply(protocol::command::SetVolume{0.42f});
    const auto* state = std::get_if<protocol::message::State>(&reply);
    ASSERT_NE(state, nullptr) << protocol::to_json(reply);
    EXPECT_NEAR(state->volume.value_or(-1), 0.42f, kStep);
    EXPECT_NEAR(pactl_volume("headphones"), 0.42f, kStep);
}

TEST(PulseBackendNoServer, OperationsFailWithOneReadableLine) {
    // Set before the HAL is created so that it looks for a socket that does not exist. The
    // variable belongs to the whole process and is not put back afterwards.
    setenv("PULSE_SERVER", "unix:/nonexistent/kestrimon/native", 1);
    CoreAudio backend(std::make_shared<ka::PulseHal>(2s));
    const AudioError expected = AudioError::other("no sound server is reachable (PulseAudio or PipeWire)");
    EXPECT_EQ(backend.snapshot().error(), expected);
    EXPECT_EQ(backend.outputs().error(), expected);
    EXPECT_EQ(backend.set_volume(0.5f).error(), expected);
    EXPECT_EQ(backend.set_volume_and_snapshot(0.5f).error(), expected);
    EXPECT_EQ(backend.set_muted(true).error(), expected);
    // The list of outputs fails to load before any uid is compared, so this reports the missing
    // server and not an unknown output.
    EXPECT_EQ(backend.select_output("speakers").error(), expected);
    EXPECT_EQ(expected.message().find('\n'), std::string::npos);
}

// A WebSocket client (the server tests' scripted python client) whose
// messages are read one line at a time while it runs.
class WebSocketClient {
public:
    WebSocketClient(const server::testing::TestServer& server, const std::string& token, int messages)
        : process_({"/usr/bin/python3", server::testing::script("ws_client.py"), server.ws_url(), token,
                    "recv:" + std::to_string(messages)}) {}

    // The next message. When the client ends or falls silent first: what it
    // wrote to its standard error, the reason the failed check then shows.
    std::string next() {
        if (auto message = process_.line(testkit::ChildProcess::Out)) return *message;
        // Gives the client up to two seconds to end, so that its error text is there when it is
        // read.
        process_.wait(std::chrono::seconds(2));
        return process_.seen(testkit::ChildProcess::Err);
    }

private:
    testkit::ChildProcess process_;
};

TEST_P(PulseBackend, PactlChangesReachAWebSocketSessionAsOnePushPerBurst) {
    pactl("set-default-sink speakers");
    pactl("set-sink-mute speakers 0");
    watched->wrapped = std::make_shared<ka::PulseHal>();
    server::testing::TestServer server(/*tls=*/false, std::make_shared<CoreAudio>(watched, 300ms));
    ASSERT_TRUE(watched->wait_for_listeners(4)) << "the agent's watcher never registered its listeners";
    const server::testing::Device phone = server::testing::pair_device(server.agent());
    agent::Agent& agent = server.agent();

    // Seven messages: hello, state and outputs on connecting, one state for the burst, outputs and
    // state for the new default, and one state for the last mute change. The client is told the
    // number up front, so an added or removed push changes this sum.
    WebSocketClient client(server, phone.token, 3 + 1 + 2 + 1);
    EXPECT_EQ(client.next(), protocol::to_json(agent.hello()));
    EXPECT_EQ(client.next(), protocol::to_json(agent.audio().state_message()));
    EXPECT_EQ(client.next(), protocol::to_json(agent.audio().outputs_message()));

    // Volume and mute together: one state push.
    pactl("set-sink-volume speakers 41%");
    pactl("set-sink-mute speakers 1");
    const std::string state = client.next();
    EXPECT_EQ(state, protocol::to_json(agent.audio().state_message()));
    EXPECT_NE(state.find("\"muted\":true"), std::string::npos) << state;

    // A new default: the outputs, then the state. Had the burst above been
    // pushed twice, a second state would come first here.
    pactl("set-default-sink headphones");
    EXPECT_EQ(client.next(), protocol::to_json(agent.audio().outputs_message()));
    const std::string switched = client.next();
    EXPECT_EQ(switched, protocol::to_json(agent.audio().state_message()));
    EXPECT_NE(switched.find("\"uid\":\"headphones\""), std::string::npos) << switched;

    // And the new default is watched; this push also shows the switch was pushed once.
    pactl(std::string("set-sink-mute headphones ") + (sink_muted("headphones") ? "0" : "1"));
    const std::string toggled = client.next();
    EXPECT_EQ(toggled, protocol::to_json(agent.audio().state_message()));
    // A second push of the switch would carry the same text as `switched`, so a different text
    // shows that this one comes from the mute change.
    EXPECT_NE(toggled, switched);
}

KESTRIMON_ON_BOTH_SOUND_SERVERS(PulseBackend);

// The next `count` audio events, as "outputs" or "state", with ":error" when
// they carry an error message; fewer when 10 s pass first.
std::vector<std::string> next_events(agent::EventSubscription& events, std::size_t count) {
    std::vector<std::string> seen;
    // One deadline for all the events together, not 10 s for each. A short list therefore tells
    // the caller that time ran out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Returns at once when nothing is queued, hence the pause of a millisecond between tries.
        // Items that are not an event are passed over without counting.
        const auto item = events.try_recv();
        if (!item) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto* event = std::get_if<agent::Event>(&*item);
        if (event == nullptr) continue;
        const auto describe = [](const char* kind, const protocol::Message& message) {
            return std::string(kind) + (std::holds_alternative<protocol::message::Error>(message) ? ":error" : "");
        };
        if (const auto* outputs = std::get_if<agent::event::Outputs>(event)) seen.push_back(describe("outputs", outputs->message));
        if (const auto* state = std::get_if<agent::event::State>(event)) seen.push_back(describe("state", state->message));
    }
    return seen;
}

TEST(PulseBackendRestart, TheAgentPushesOnItsOwnWhenTheSoundServerGoesAndComesBack) {
    ka::testing::PrivateServer sound;
    ASSERT_TRUE(sound.start()) << "cannot start a private pulseaudio";
    // The HAL below is created after this, so it connects to the private server. Stopping that
    // server then leaves the shared ones alone.
    setenv("PULSE_SERVER", sound.server().c_str(), 1);
    auto watched = std::make_shared<ListenedHal>();
    watched->wrapped = std::make_shared<ka::PulseHal>(1s);
    server::testing::TestServer server(/*tls=*/false, std::make_shared<CoreAudio>(watched));
    ASSERT_TRUE(watched->wait_for_listeners(4)) << "the agent's watcher never registered its listeners";
    // Subscribed before the server is stopped, so that the events this causes are in the queue
    // when the test looks for them.
    auto events = server.agent().subscribe();

    sound.stop();
    // Losing the server counts as a change of the outputs, so both messages are pushed, each
    // carrying the error because neither can be read any more.
    EXPECT_EQ(next_events(events, 2), (std::vector<std::string>{"outputs:error", "state:error"}));
    // Throws if the message is a state, which fails the test, so the message text is only looked
    // at on an error.
    const auto away = std::get<protocol::message::Error>(server.agent().audio().state_message());
    EXPECT_EQ(away.message, "no sound server is reachable (PulseAudio or PipeWire)");

    ASSERT_TRUE(sound.start());
    EXPECT_EQ(next_events(events, 2), (std::vector<std::string>{"outputs", "state"}));
    EXPECT_EQ(std::get<protocol::message::State>(server.agent().audio().state_message()).output.uid, "private");
}

// PipeWire restarted as a desktop restarts it: pipewire, WirePlumber and
// pipewire-pulse all stopped, then started again. A private instance, since
// the shared one serves other tests at the same time. While it comes back
// the agent may see it before WirePlumber has chosen the default output, so
// what counts is that a good state arrives on its own and names that output.
TEST(PulseBackendRestart, TheAgentPushesOnItsOwnWhenPipeWireIsRestarted) {
    // The process id keeps runs that share the temporary directory apart.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kestrimon-pipewire-" + std::to_string(::getpid()));
    // A shell prefix that sets the variable for one run of the script. It ends with a space so
    // that the action, such as pipewire-stop, can be appended directly.
    const std::string services =
        "KESTRIMON_SERVICES='" + dir.string() + "' '" KESTRIMON_SOURCE_DIR "/scripts/services.sh' ";
    struct Cleanup {
        std::string services;
        std::filesystem::path dir;
        // Runs on every way out of the test, including a failed assertion that returns early. It
        // is declared before the agent's server and so destroyed after it, which means PipeWire is
        // stopped only once the agent is gone.
        ~Cleanup() {
            ka::testing::run(services + "pipewire-stop");
            // The form that reports through an error code is used because an exception leaving a
            // destructor would end the process.
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{services, dir};
    ASSERT_EQ(ka::testing::run(services + "pipewire-start").status, 0) << "cannot start a private PipeWire";
    setenv("PULSE_SERVER", ("unix:" + (dir / "pipewire/run/pulse/native").string()).c_str(), 1);
    auto watched = std::make_shared<ListenedHal>();
    watched->wrapped = std::make_shared<ka::PulseHal>(1s);
    server::testing::TestServer server(/*tls=*/false, std::make_shared<CoreAudio>(watched));
    ASSERT_TRUE(watched->wait_for_listeners(4)) << "the agent's watcher never registered its listeners";
    ASSERT_EQ(std::get<protocol::message::State>(server.agent().audio().state_message()).output.uid, "speakers");
    auto events = server.agent().subscribe();

    ASSERT_EQ(ka::testing::run(services + "pipewire-stop").status, 0);
    EXPECT_EQ(next_events(events, 2), (std::vector<std::string>{"outputs:error", "state:error"}));

    ASSERT_EQ(ka::testing::run(services + "pipewire-start").status, 0);
    std::vector<std::string> seen;
    // Takes events one at a time until a plain "state" comes; "state:error" is a different string
    // and does not end the loop. Each round waits up to 10 s, and a round that brings nothing
    // stops the loop and leaves the checks below to fail with the list so far.
    while (std::find(seen.begin(), seen.end(), "state") == seen.end()) {
        const std::vector<std::string> next = next_events(events, 1);
        if (next.empty()) break;
        seen.push_back(next.front());
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "outputs"), seen.end()) << ::testing::PrintToString(seen);
    ASSERT_NE(std::find(seen.begin(), seen.end(), "state"), seen.end()) << ::testing::PrintToString(seen);
    // Read afresh instead of taken from the event, so it shows the default output as it stands
    // after the restart.
    EXPECT_EQ(std::get<protocol::message::State>(server.agent().audio().state_message()).output.uid, "speakers");
}

TEST(PulseBackendRestart, AnAgentStartedBeforeTheSoundServerPushesOnceItComes) {
    // The object gives its address before it is started, so the agent can be pointed at a server
    // that is not there yet.
    ka::testing::PrivateServer sound;
    setenv("PULSE_SERVER", sound.server().c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Created after the capture of standard error has begun, because its watcher writes the line
    // about waiting soon after it starts.
    server::testing::TestServer server(/*tls=*/false, std::make_shared<CoreAudio>(std::make_shared<ka::PulseHal>(1s)));
    auto events = server.agent().subscribe();
    EXPECT_TRUE(std::holds_alternative<protocol::message::Error>(server.agent().audio().state_message()));

    ASSERT_TRUE(sound.start()) << "cannot start a private pulseaudio";
    // The watcher had to wait, so its first batch counts as a change of the outputs without
    // needing a notification. That is why both messages come although no listener was registered
    // when the server arrived.
    EXPECT_EQ(next_events(events, 2), (std::vector<std::string>{"outputs", "state"}));
    // And changes are watched from then on.
    ASSERT_EQ(ka::testing::run("PULSE_SERVER=" + sound.server() + " pactl set-sink-mute private 1").status, 0);
    EXPECT_EQ(next_events(events, 1), std::vector<std::string>{"state"});
    EXPECT_EQ(std::get<protocol::message::State>(server.agent().audio().state_message()).muted, true);
    // Searched for and not compared whole, since the agent may write other lines to standard error
    // as well.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "audio: no sound server is reachable (PulseAudio or PipeWire); waiting for one\n"),
              std::string::npos);
}

#endif  // KESTRIMON_WITH_SOUND_SERVER

}  // namespace
}  // namespace kestrimon::audio
