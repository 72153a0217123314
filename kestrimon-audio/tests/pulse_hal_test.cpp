// The device layer over the PulseAudio HAL, against a real server.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrimon_audio/device.hpp"
#include "kestrimon_audio/pulse_hal.hpp"
#include "pulse_fixture.hpp"


namespace kestrimon_audio {
namespace {

using namespace std::chrono_literals;
using testing::default_sink;
using testing::pactl;
using testing::sink_muted;
using testing::sink_names;
using testing::sink_volumes;

// One raw volume unit, with 65536 as 100 %. pactl's 40 % is stored as 26214, which reads back as
// 0.399994, so comparisons with round fractions need this much room.
constexpr float kStep = 1.0f / 65536.0f;

PropertyAddress outp(PropertySelector selector, PropertyElement element = kAudioObjectPropertyElementMain) {
    return {selector, kAudioDevicePropertyScopeOutput, element};
}

// The listed device with this uid, once the HAL has seen it (a sink just
// loaded with pactl reaches it through the change notification). A missing
// one fails the test; the exception ends it, so that the fixture still puts
// the server back.
Device find_device(const std::shared_ptr<Hal>& hal, const std::string& uid) {
    Result<std::vector<Device>> devices = output_devices(hal);
    // Refills the outer `devices` at each try, so the list searched below is the very one that
    // passed the check. A fresh query there could already differ.
    const auto listed = [&] {
        devices = output_devices(hal);
        return devices && std::any_of(devices->begin(), devices->end(), [&](const Device& d) { return d.uid() == uid; });
    };
    if (testing::eventually(listed)) {
        for (Device& device : *devices) {
            if (device.uid() == uid) return device;
        }
    }
    // Tells a server that answered without this sink apart from one that gave an error.
    const std::string why = devices ? "no device " + uid : devices.error().text();
    ADD_FAILURE() << why;
    throw std::runtime_error(why);
}

// Receives changes until `wanted` arrives (true) or 10 s pass (false).
bool receive_until(ChangeReceiver& changes, Change wanted) {
    // One deadline for the whole wait: unrelated changes use up time but do not extend it. They
    // are also thrown away, so a test must wait for changes in the order it expects them; one
    // skipped here cannot be received later.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto next = changes.receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (next.status == ChangeReceiver::Status::Received && next.change == wanted) return true;
        // A closed channel will deliver nothing more, so there is no point in waiting out the
        // deadline.
        if (next.status == ChangeReceiver::Status::Closed) return false;
    }
    return false;
}

struct PulseHalTest : testing::PulseTest {
    std::shared_ptr<Hal> hal;
    void SetUp() override {
        // Must come first: it sets PULSE_SERVER, which has to name the server under test before
        // the HAL is made.
        PulseTest::SetUp();
        hal = std::make_shared<PulseHal>();
    }
};

// Compares the HAL's list with pactl's, order included. "speakers" and "hdmi_out" are not created
// here, so the server must already have them under these descriptions.
TEST_P(PulseHalTest, OutputDevicesAreTheSinksWithTheirDescriptions) {
    add_null_sink("kestrimon_test_extra", "Test-Extra");
    find_device(hal, "kestrimon_test_extra");  // once the HAL has seen it
    const auto devices = output_devices(hal);
    ASSERT_TRUE(devices) << devices.error().text();
    std::vector<std::string> uids;
    for (const Device& device : *devices) {
        uids.push_back(device.uid());
        EXPECT_EQ(device.transport(), Transport::Virtual) << device.uid();
        EXPECT_EQ(device.volume_control().kind, VolumeControl::Kind::VirtualMain) << device.uid();
        EXPECT_EQ(device.mute_control().kind, MuteControl::Kind::Main) << device.uid();
    }
    EXPECT_EQ(uids, sink_names());
    EXPECT_EQ(find_device(hal, "speakers").name(), "Speakers");
    EXPECT_EQ(find_device(hal, "hdmi_out").name(), "HDMI-Monitor");
    EXPECT_EQ(find_device(hal, "kestrimon_test_extra").name(), "Test-Extra");

    // Sources are devices too, but without output streams.
    const auto all = get_vec(*hal, kAudioObjectSystemObject,
                             {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0});
    ASSERT_TRUE(all);
    // Each null sink brings a monitor source, so the full device list must be longer than the list
    // of outputs.
    EXPECT_GT(all->size(), devices->size());
    // Ids are stable for a name.
    EXPECT_EQ(find_device(hal, "speakers").id(), find_device(hal, "speakers").id());
}

// Null sinks stand in for hardware by carrying its properties. usb, bluetooth and raop decide the
// transport, but a null sink marked pci is still expected to be Virtual, as is "speakers", which
// gets no property here.
TEST_P(PulseHalTest, TransportComesFromTheSinksModuleAndProperties) {
    add_null_sink("kestrimon_test_usb", "USB", "", "device.bus=usb");
    add_null_sink("kestrimon_test_bt", "BT", "", "device.bus=bluetooth");
    add_null_sink("kestrimon_test_raop", "RAOP", "", "device.api=raop");
    add_null_sink("kestrimon_test_pci", "PCI", "", "device.bus=pci");
    // Loaded last and built on two sinks the server must already have. TearDown unloads it first.
    load_module("module-combine-sink sink_name=kestrimon_test_combined slaves=speakers,headphones");
    const struct {
        const char* uid;
        Transport transport;
    } cases[] = {
        {"kestrimon_test_usb", Transport::Usb},           {"kestrimon_test_bt", Transport::Bluetooth},
        {"kestrimon_test_raop", Transport::AirPlay},      {"kestrimon_test_pci", Transport::Virtual},
        // pipewire-pulse does not tell a combined sink from any other node.
        {"kestrimon_test_combined", on_pipewire() ? Transport::Virtual : Transport::Aggregate},
        {"speakers", Transport::Virtual},
    };
    for (const auto& c : cases) EXPECT_EQ(find_device(hal, c.uid).transport(), c.transport) << c.uid;
}

TEST_P(PulseHalTest, VolumeAndMuteAreThoseOfTheSink) {
    const Device speakers = find_device(hal, "speakers");
    pactl("set-sink-volume speakers 40%");
    pactl("set-sink-mute speakers 1");
    // pactl's change arrives some time after the command returns, hence the polling. The fallback
    // -1 lies outside 0 ... 1, so a missing volume can never pass for a match.
    EXPECT_TRUE(testing::eventually([&] { return std::abs(speakers.volume()->value_or(-1) - 0.40f) <= kStep; }));
    EXPECT_TRUE(testing::eventually([&] { return speakers.muted()->value_or(false); }));

    ASSERT_TRUE(speakers.set_volume(0.25f));
    ASSERT_TRUE(speakers.set_muted(false));
    // 0.25 * 65536 = 16384 on both channels. Asked once without polling, because set_volume must
    // not return before the server has the new value.
    EXPECT_EQ(sink_volumes("speakers"), (std::vector<unsigned>{16384, 16384}));
    EXPECT_FALSE(sink_muted("speakers"));

    // A write answers once the server's new state is in the mirror.
    EXPECT_EQ(speakers.muted()->value_or(true), false);
    // Again no polling: a read straight after the write has to show it. The fallbacks are chosen
    // to fail, so a missing value does not count as success.
    EXPECT_NEAR(speakers.volume()->value_or(-1), 0.25f, kStep);

    // Above 100 % reads as full volume.
    pactl("set-sink-volume speakers 150%");
    // 150 % is 98304 raw, or 1.5 before limiting, and the result must be exactly 1.0.
    EXPECT_TRUE(testing::eventually([&] { return speakers.volume()->value_or(-1) == 1.0f; }));
}

// The volume of a sink is that of its loudest channel, and a write scales the others along with
// it. 40 % and 20 % are 26214 and 13107 and read as 0.40; writing 0.8 doubles both, to about 52429
// and 26214. The tolerance of 1 allows for rounding.
TEST_P(PulseHalTest, SettingTheVolumeKeepsTheBalance) {
    const Device speakers = find_device(hal, "speakers");
    pactl("set-sink-volume speakers 40% 20%");
    EXPECT_TRUE(testing::eventually([&] { return std::abs(speakers.volume()->value_or(-1) - 0.40f) <= kStep; }));
    ASSERT_TRUE(speakers.set_volume(0.8f));
    const auto volumes = sink_volumes("speakers");
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_NEAR(volumes[0], 52429, 1);
    EXPECT_NEAR(volumes[1], 26214, 1);

    // Silence keeps nothing to scale: every channel gets the new volume.
    pactl("set-sink-volume speakers 0");
    // Waits until the HAL has seen the silence, so that the write below meets the zero case and
    // not the volumes from before.
    EXPECT_TRUE(testing::eventually([&] { return speakers.volume()->value_or(-1) == 0.0f; }));
    ASSERT_TRUE(speakers.set_volume(0.5f));
    EXPECT_EQ(sink_volumes("speakers"), (std::vector<unsigned>{32768, 32768}));
}

// Elements count channels from 1 in the sink's own order. This map puts front-right first, so left
// is element 2 and right is element 1, and the stereo pair, left before right, is {2, 1}.
TEST_P(PulseHalTest, ChannelsAndTheirStereoPair) {
    add_null_sink("kestrimon_test_swapped", "Swapped", "channels=2 channel_map=front-right,front-left");
    const Device swapped = find_device(hal, "kestrimon_test_swapped");
    std::uint32_t pair[2] = {};
    std::uint32_t size = sizeof pair;
    ASSERT_EQ(hal->get_property_data(swapped.id(), outp(kAudioDevicePropertyPreferredChannelsForStereo), size, pair),
              kNoErr);
    EXPECT_EQ(pair[0], 2u);
    EXPECT_EQ(pair[1], 1u);

    // One channel element written alone.
    const float half = 0.5f;
    ASSERT_EQ(hal->set_property_data(swapped.id(), outp(kAudioDevicePropertyVolumeScalar, 2), sizeof half, &half),
              kNoErr);
    // Element 2 is the second channel: 0.5 * 65536 = 32768. The first keeps the 65536 that the new
    // sink started with.
    EXPECT_EQ(sink_volumes("kestrimon_test_swapped"), (std::vector<unsigned>{65536, 32768}));

    // Elements past the channels, bad sizes, non-numbers and volumes outside
    // 0 ... 1 (the caller limits them) are refused.
    const PropertyAddress third = outp(kAudioDevicePropertyVolumeScalar, 3);
    EXPECT_FALSE(hal->has_property(swapped.id(), third));
    EXPECT_EQ(hal->set_property_data(swapped.id(), third, sizeof half, &half), kAudioHardwareUnknownPropertyError);
    // Eight bytes where a four-byte float is expected; the size alone must get it refused.
    const double wide = 0.5;
    EXPECT_EQ(hal->set_property_data(swapped.id(), outp(kAudioDevicePropertyVolumeScalar, 1), sizeof wide, &wide),
              kAudioHardwareBadPropertySizeError);
    // NaN needs its own case: it compares false with both limits, so a check for "below 0 or above
    // 1" would let it through.
    for (const float refused : {std::nanf(""), 1.7f, -0.2f, std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(hal->set_property_data(swapped.id(), outp(kAudioDevicePropertyVolumeScalar, 1), sizeof refused,
                                         &refused),
                  kParamErr)
            << refused;
        // The same values through the other way of writing, the virtual main volume, which must
        // refuse them too.
        EXPECT_EQ(hal->service_set_property_data(swapped.id(), outp(kAudioHardwareServiceDeviceProperty_VirtualMainVolume),
                                                 sizeof refused, &refused),
                  kParamErr)
            << refused;
    }
    EXPECT_EQ(sink_volumes("kestrimon_test_swapped"), (std::vector<unsigned>{65536, 32768})) << "left as it was";
    // Names are read-only.
    EXPECT_EQ(hal->set_property_data(swapped.id(), {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0},
                                     sizeof half, &half),
              kAudioHardwareIllegalOperationError);
}

TEST_P(PulseHalTest, DefaultOutputIsTheDefaultSink) {
    const Device headphones = find_device(hal, "headphones");
    // The new default is read back without polling, from the server and from the HAL, so the call
    // may return only when both have it.
    ASSERT_TRUE(set_default_output(*hal, headphones.id()));
    EXPECT_EQ(default_sink(), "headphones");
    EXPECT_EQ(*default_output_id(*hal), headphones.id());
    pactl("set-default-sink hdmi_out");
    EXPECT_TRUE(testing::eventually([&] {
        const auto device = default_output(hal);
        return device && device->uid() == "hdmi_out";
    }));

    // Only a sink can be the default output.
    const auto all = get_vec(*hal, kAudioObjectSystemObject,
                             {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0});
    ASSERT_TRUE(all);
    // Takes the last device to be a source, so this relies on the device list ending with one. It
    // exists but cannot be an output, which is a different error from the unknown id below.
    EXPECT_EQ(set_default_output(*hal, all->back()).error(), Error(kAudioHardwareIllegalOperationError));
    EXPECT_EQ(set_default_output(*hal, 999999).error(), Error(kAudioHardwareBadObjectError));
    // Neither refused call may have moved the default.
    EXPECT_EQ(default_sink(), "hdmi_out");
}

TEST_P(PulseHalTest, ChangesMadeOutsideReachTheWatcher) {
    // Fixes the starting point: the watcher follows the default output, so the volume and mute
    // changes below must be made on this sink, and the later switch to headphones is sure to be a
    // change.
    pactl("set-default-sink speakers");
    auto created = Watcher::create(hal);
    ASSERT_TRUE(created) << created.error().text();
    auto& [watcher, changes] = *created;
    EXPECT_EQ(watcher.followed(), find_device(hal, "speakers").id());

    pactl("set-sink-volume speakers 33%");
    EXPECT_TRUE(receive_until(changes, Change::Volume));
    // Writes the opposite of the present state, because setting a mute that already holds would
    // change nothing and give no notification.
    pactl(std::string("set-sink-mute speakers ") + (sink_muted("speakers") ? "0" : "1"));
    EXPECT_TRUE(receive_until(changes, Change::Mute));
    pactl("set-default-sink headphones");
    EXPECT_TRUE(receive_until(changes, Change::DefaultOutput));
    add_null_sink("kestrimon_test_new", "New");
    EXPECT_TRUE(receive_until(changes, Change::Devices));
}

KESTRIMON_ON_BOTH_SOUND_SERVERS(PulseHalTest);

// The socket path does not exist, so connecting fails. Listing devices, asking for the default and
// creating a watcher must each report this as an error result and not as an empty answer.
TEST(PulseHalNoServer, CallsFailAtOnceWithAReadableError) {
    setenv("PULSE_SERVER", "unix:/nonexistent/kestrimon/native", 1);
    const auto hal = std::make_shared<PulseHal>(2s);
    const auto devices = output_devices(hal);
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().text(), "OSStatus 'stop': no sound server is reachable");
    EXPECT_EQ(default_output(hal).error(), Error(kAudioHardwareNotRunningError));
    EXPECT_EQ(Watcher::create(hal).error(), Error(kAudioHardwareNotRunningError));
}

using testing::PrivateServer;

// The HAL is made while nothing listens on the socket, then the server starts at that same path.
// The listener has to be accepted without a server and be called when one appears, with no further
// call from the test to prompt it.
TEST(PulseHalReconnect, AServerThatWasNotThereAtFirstIsFoundWhenItComes) {
    PrivateServer server;
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    const auto hal = std::make_shared<PulseHal>(2s);
    EXPECT_EQ(output_devices(hal).error(), Error(kAudioHardwareNotRunningError));
    struct Heard {
        std::mutex lock;
        std::condition_variable changed;
        bool devices = false;
    } heard;
    const PropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    // Captures nothing, so that it converts to the plain function pointer the HAL takes; its state
    // comes in through `data`. The lock is needed because the call can come from another thread
    // than the one waiting below.
    const auto listener = [](AudioObjectID, std::uint32_t, const PropertyAddress*, void* data) -> OSStatus {
        auto* seen = static_cast<Heard*>(data);
        const std::lock_guard lock(seen->lock);
        seen->devices = true;
        seen->changed.notify_all();
        return kNoErr;
    };
    ASSERT_EQ(hal->add_property_listener(kAudioObjectSystemObject, devices, listener, &heard), kNoErr);
    ASSERT_TRUE(server.start());
    {
        std::unique_lock lock(heard.lock);
        // The flag covers a notification that arrives before the wait begins, which the condition
        // variable alone would miss.
        EXPECT_TRUE(heard.changed.wait_for(lock, 10s, [&] { return heard.devices; }));
    }
    EXPECT_EQ(find_device(hal, "private").name(), "Private");
    // `heard` is declared after `hal` and so destroyed before it; a listener still registered then
    // would be left with a dangling pointer.
    hal->remove_property_listener(kAudioObjectSystemObject, devices, listener, &heard);
}

// A paused server keeps its socket open, so the HAL sees no disconnect and can only notice by an
// answer that does not come. Reads go on until a write times out; after that the same device gives
// errors until the server continues.
TEST(PulseHalReconnect, AStoppedServerAnswersReadsFromTheMirrorAndAWriteGivesUpOnIt) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "cannot start a private pulseaudio";
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    // Short, because the write below waits all of it. The 5 s limit there leaves ample room for a
    // slow machine.
    const auto hal = std::make_shared<PulseHal>(500ms);
    const Device device = find_device(hal, "private");
    auto created = Watcher::create(hal);
    ASSERT_TRUE(created) << created.error().text();
    auto& [watcher, changes] = *created;

    server.pause();
    // Nothing can change while it is stopped: what the mirror holds is right.
    EXPECT_TRUE(device.volume());
    // A write waits for the timeout, then the server counts as gone.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.set_volume(0.3f).error(), Error(kAudioHardwareNotRunningError));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(receive_until(changes, Change::Devices));
    // The same read succeeded before the write: once the server counts as gone, the old values are
    // no longer given out.
    EXPECT_EQ(device.volume().error(), Error(kAudioHardwareNotRunningError));
    EXPECT_EQ(device.set_muted(true).error(), Error(kAudioHardwareNotRunningError));

    // Going on again, it is found again.
    server.resume();
    // Uses the Device from before the loss, so its id must still stand for the same sink after
    // reconnecting.
    EXPECT_TRUE(testing::eventually([&] { return device.volume().has_value(); }, 10s));
    EXPECT_TRUE(device.set_volume(0.3f)) << "after the server went on";
    EXPECT_NEAR(device.volume()->value_or(-1), 0.3f, kStep);
}

// Follows one watcher through the loss and return of its server. Both are announced as Devices and
// then DefaultOutput, and the waits below take them in that order.
TEST(PulseHalReconnect, LostServerIsAnnouncedAndTheNextCallReconnects) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "cannot start a private pulseaudio";
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    const auto hal = std::make_shared<PulseHal>(2s);
    ASSERT_EQ(find_device(hal, "private").name(), "Private");
    auto created = Watcher::create(hal);
    ASSERT_TRUE(created) << created.error().text();
    auto& [watcher, changes] = *created;

    server.stop();
    EXPECT_TRUE(receive_until(changes, Change::Devices));
    EXPECT_EQ(output_devices(hal).error().text(), "OSStatus 'stop': no sound server is reachable");

    // The HAL reconnects on its own and says so; nobody has to ask first.
    EXPECT_TRUE(receive_until(changes, Change::DefaultOutput));  // the loss
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(receive_until(changes, Change::Devices));  // the return
    EXPECT_TRUE(receive_until(changes, Change::DefaultOutput));
    const auto devices = output_devices(hal);
    ASSERT_TRUE(devices) << devices.error().text();
    // The change subscription is back too.
    const std::string pactl_here = "PULSE_SERVER=" + server.server() + " pactl ";
    // The restarted server has loaded its sink anew, unmuted, so muting it is a real change. Only
    // a renewed subscription can bring it to the watcher.
    ASSERT_EQ(testing::run(pactl_here + "set-sink-mute private 1").status, 0);
    EXPECT_TRUE(receive_until(changes, Change::Mute));
}

}  // namespace
}  // namespace kestrimon_audio
