/*
 * Exercises device loading, volume and mute, the output list, the default output and change
 * watching against a simulated HAL, without audio hardware. A test puts properties into a SimHal,
 * goes through Device, Watcher or the free functions, then compares results, errors and the stored
 * values. Injected failures serve two ends: they force error paths, and they show that a call was
 * not made, since it would have failed. A Device chooses its controls while loading, so properties
 * are set up before load(), and failures meant for later calls are added after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrimon_audio/device.hpp"
#include "kestrimon_audio/sim_hal.hpp"

namespace kestrimon_audio {
namespace {

using namespace std::chrono_literals;
using Call = SimHal::Call;

PropertyAddress outp(PropertySelector selector, PropertyElement element = kAudioObjectPropertyElementMain) {
    return {selector, kAudioDevicePropertyScopeOutput, element};
}
PropertyAddress glob(PropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// SimHal files this selector under the service, so tests read it back with service_float_value.
const PropertyAddress kVmvc = outp(kAudioHardwareServiceDeviceProperty_VirtualMainVolume);
const PropertyAddress kDefault = glob(kAudioHardwarePropertyDefaultOutputDevice);
const PropertyAddress kDevices = glob(kAudioHardwarePropertyDevices);
// A wildcard element covers the main control and each channel, so one registration hears a change
// to any of them.
const PropertyAddress kVolumeAny = outp(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyElementWildcard);
const PropertyAddress kMuteAny = outp(kAudioDevicePropertyMute, kAudioObjectPropertyElementWildcard);

// A device with neither main controls nor a preferred pair, so both volume and mute fall to
// channels 1 and 2. Volumes start at 0.5 and nothing is muted, which later checks use as the
// unchanged state.
SimDevice stereo(std::string uid) {
    return SimDevice{.uid = uid, .name = uid + " name", .channel_volumes = {0.5f, 0.5f}, .channel_mutes = {false, false}};
}

// Loads a device that the test expects to be loadable. It uses EXPECT because the ASSERT macros
// return without a value and do not compile here. The message is evaluated just on failure, when
// there is an error to print.
Device load(const std::shared_ptr<SimHal>& hal, AudioObjectID id) {
    auto device = Device::load(hal, id);
    EXPECT_TRUE(device) << device.error().text();
    return std::move(*device);
}

TEST(ErrorText, FourPrintableBytesAsCodeOtherwiseDecimal) {
    // A status is shown as text if its four bytes, highest first, are printable: 1970171760 is
    // 0x756E6F70, the letters u, n, o, p. The bounds are tested from both sides: a space passes,
    // while 0x7F and 0x19 turn the whole status into a decimal number. The last row has an
    // explanation added after the code.
    const struct {
        OSStatus status;
        const char* text;
    } cases[] = {
        {1970171760, "OSStatus 'unop'"},
        {kAudioHardwareUnsupportedOperationError, "OSStatus 'unop'"},
        {kAudioHardwareUnknownPropertyError, "OSStatus 'who?'"},
        {static_cast<OSStatus>(fourcc("uid ")), "OSStatus 'uid '"},  // space is printable
        {-50, "OSStatus -50"},
        {-1, "OSStatus -1"},
        {0x7F414243, "OSStatus 2134983235"},  // DEL is not printable
        {0x41424319, "OSStatus 1094861593"},
        {kAudioHardwareNotRunningError, "OSStatus 'stop': no sound server is reachable"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.status).text(), c.text) << c.status;
}

TEST(Transport, TypesMapToTheirNamesAndEverythingElseIsOther) {
    // Two pairs of types share a name: Bluetooth LE is reported as bluetooth and an auto aggregate
    // as aggregate. A type outside the known ones, and 0, must become "other" and not an error.
    const struct {
        std::uint32_t type;
        const char* name;
    } cases[] = {
        {kAudioDeviceTransportTypeBuiltIn, "builtin"},     {kAudioDeviceTransportTypeUSB, "usb"},
        {kAudioDeviceTransportTypeBluetooth, "bluetooth"}, {kAudioDeviceTransportTypeBluetoothLE, "bluetooth"},
        {kAudioDeviceTransportTypeHDMI, "hdmi"},           {kAudioDeviceTransportTypeDisplayPort, "displayport"},
        {kAudioDeviceTransportTypeAirPlay, "airplay"},     {kAudioDeviceTransportTypeAggregate, "aggregate"},
        {kAudioDeviceTransportTypeAutoAggregate, "aggregate"}, {kAudioDeviceTransportTypeVirtual, "virtual"},
        {fourcc("pci "), "other"},                          {0, "other"},
    };
    for (const auto& c : cases) {
        auto hal = std::make_shared<SimHal>();
        const auto id = hal->add_device(SimDevice{.uid = "d", .name = "D", .transport = c.type});
        EXPECT_EQ(transport_name(load(hal, id).transport()), c.name) << c.type;
    }
    auto hal = std::make_shared<SimHal>();
    // With nullopt add_device leaves the property out, so the read fails with an unknown property.
    // Loading must still succeed, which the load() helper checks.
    const auto unreadable = hal->add_device(SimDevice{.uid = "d", .name = "D", .transport = std::nullopt});
    EXPECT_EQ(load(hal, unreadable).transport(), Transport::Other);
}

// The order is virtual main, main, then a channel pair. Volume and mute are probed separately, so
// a device can have a main volume and channel mutes, as in the second case.
TEST(DeviceLoad, ControlsAreProbedInOrder) {
    using V = VolumeControl::Kind;
    using M = MuteControl::Kind;
    // The expected controls carry the pair's channel numbers. A preferred pair of 3 and 4 on a
    // device with controls for just 1 and 2 gives none: there is no falling back to 1 and 2 once a
    // pair was read. A pair with one control missing gives none as well.
    const struct {
        const char* what;
        SimDevice device;
        VolumeControl volume;
        MuteControl mute;
    } cases[] = {
        {"virtual main wins over main and channels",
         {.uid = "a", .name = "A", .virtual_main_volume = 0.5f, .main_volume = 0.5f, .channel_volumes = {0.1f, 0.2f},
          .main_mute = false},
         {V::VirtualMain},
         {M::Main}},
        {"main wins over channels",
         {.uid = "a", .name = "A", .main_volume = 0.5f, .channel_volumes = {0.1f, 0.2f}, .channel_mutes = {true, true}},
         {V::Main},
         {M::Channels, 1, 2}},
        {"channels 1 and 2 when the stereo pair is unreadable",
         {.uid = "a", .name = "A", .channel_volumes = {0.1f, 0.2f}, .channel_mutes = {false, false}},
         {V::Channels, 1, 2},
         {M::Channels, 1, 2}},
        {"the preferred stereo pair",
         {.uid = "a", .name = "A", .channel_volumes = {0.1f, 0.2f, 0.3f, 0.4f},
          .channel_mutes = {false, false, false, false}, .stereo_pair = std::pair{3u, 4u}},
         {V::Channels, 3, 4},
         {M::Channels, 3, 4}},
        {"a preferred pair without controls is none",
         {.uid = "a", .name = "A", .channel_volumes = {0.1f, 0.2f}, .channel_mutes = {false, false},
          .stereo_pair = std::pair{3u, 4u}},
         {V::None},
         {M::None}},
        {"one channel only is none",
         {.uid = "a", .name = "A", .channel_volumes = {0.1f}, .channel_mutes = {true}},
         {V::None},
         {M::None}},
        {"no controls", {.uid = "a", .name = "A"}, {V::None}, {M::None}},
    };
    // A new SimHal per case keeps one case's properties and failures out of the next; c.what names
    // the row that failed.
    for (const auto& c : cases) {
        auto hal = std::make_shared<SimHal>();
        const Device device = load(hal, hal->add_device(c.device));
        EXPECT_EQ(device.volume_control(), c.volume) << c.what;
        EXPECT_EQ(device.mute_control(), c.mute) << c.what;
    }
}

TEST(DeviceLoad, ReadOnlyOrUnanswerableControlsAreSkipped) {
    auto hal = std::make_shared<SimHal>();
    const auto id = hal->add_device(stereo("a"));
    // These three would win over the channels by probing order. Being read-only, they must be
    // passed over, not end the search.
    hal->put_float(id, kVmvc, 0.5f, /*settable=*/false);
    hal->put_float(id, outp(kAudioDevicePropertyVolumeScalar), 0.5f, /*settable=*/false);
    hal->put_words(id, outp(kAudioDevicePropertyMute), {0}, /*settable=*/false);
    EXPECT_EQ(load(hal, id).volume_control(), (VolumeControl{VolumeControl::Kind::Channels, 1, 2}));
    EXPECT_EQ(load(hal, id).mute_control(), (MuteControl{MuteControl::Kind::Channels, 1, 2}));

    // A settable-query that fails counts as not settable.
    hal->fail(Call::IsSettable, id, kAudioDevicePropertyVolumeScalar, kParamErr, 2);
    // The query fails for element 2 alone. Channel 1 is still settable, but a pair needs both, so
    // no volume control is left.
    EXPECT_EQ(load(hal, id).volume_control().kind, VolumeControl::Kind::None);
}

TEST(DeviceLoad, FailsOnlyWhenUidOrNameCannotBeRead) {
    auto hal = std::make_shared<SimHal>();
    const auto id = hal->add_device(stereo("a"));
    // The UID stays readable, so the error has to come from the name. The status must reach the
    // caller unchanged.
    hal->fail(Call::Get, id, kAudioObjectPropertyName, kAudioHardwareBadObjectError);
    auto device = Device::load(hal, id);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().text(), "OSStatus '!obj'");

    // Injected failures last until cleared; without this the name would still fail too, and the
    // error could not be pinned to the UID.
    hal->clear_failures();
    hal->fail(Call::Get, id, kAudioDevicePropertyDeviceUID, kParamErr);
    EXPECT_EQ(Device::load(hal, id).error(), Error(kParamErr));

    hal->clear_failures();
    hal->put_string(id, glob(kAudioDevicePropertyDeviceUID), std::nullopt);  // a null string
    // The read itself succeeds here and hands out a null string, so there is no HAL status to pass
    // on; the error is -1.
    EXPECT_EQ(Device::load(hal, id).error(), Error(-1));

    // Unknown object.
    EXPECT_EQ(Device::load(hal, 999).error(), Error(kAudioHardwareUnknownPropertyError));
}

TEST(DeviceLoad, KeepsUidAndName) {
    auto hal = std::make_shared<SimHal>();
    // The accented letters take two bytes each in UTF-8, so a conversion that loses or alters
    // bytes would show.
    const auto id = hal->add_device(SimDevice{.uid = "AppleHDA:1", .name = "Haut-parleurs intégrés"});
    const Device device = load(hal, id);
    EXPECT_EQ(device.id(), id);
    EXPECT_EQ(device.uid(), "AppleHDA:1");
    EXPECT_EQ(device.name(), "Haut-parleurs intégrés");
}

// One device per kind of control, each with a different volume, so a read from the wrong device or
// control gives a wrong number.
TEST(DeviceVolume, ReadsTheControlItWasLoadedWith) {
    auto hal = std::make_shared<SimHal>();
    const auto virtual_main = hal->add_device({.uid = "v", .name = "V", .virtual_main_volume = 0.7f});
    const auto main = hal->add_device({.uid = "m", .name = "M", .main_volume = 0.3f});
    const auto channels = hal->add_device({.uid = "c", .name = "C", .channel_volumes = {0.2f, 0.6f}});
    const auto none = hal->add_device({.uid = "n", .name = "N"});
    EXPECT_EQ(*load(hal, virtual_main).volume(), 0.7f);
    EXPECT_EQ(*load(hal, main).volume(), 0.3f);
    // The mean, (0.2 + 0.6) / 2, is computed and may be off by rounding, hence the tolerant
    // comparison. The values above are copied and must match exactly.
    EXPECT_FLOAT_EQ(load(hal, channels).volume()->value(), 0.4f);  // the mean of both channels
    // Having no volume control is a successful read of nothing, not an error.
    EXPECT_EQ(*load(hal, none).volume(), std::nullopt);

    // Either channel failing is the error.
    hal->fail(Call::Get, channels, kAudioDevicePropertyVolumeScalar, kParamErr, 2);
    // Element 1 reads well, yet its value must not be returned in place of the error from element
    // 2.
    EXPECT_EQ(load(hal, channels).volume().error(), Error(kParamErr));
    // The virtual main volume is read through the service, so the failure is set on ServiceGet;
    // one set on Get would not match.
    hal->fail(Call::ServiceGet, virtual_main, kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
              kAudioHardwareNotRunningError);
    EXPECT_EQ(load(hal, virtual_main).volume().error(), Error(kAudioHardwareNotRunningError));
}

TEST(DeviceMute, StereoDeviceIsMutedOnlyWhenBothChannelsAre) {
    // The four rows cover both channels in full: the device's state is left and right together, so
    // one muted channel still counts as unmuted.
    const struct {
        bool left, right, muted;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& c : cases) {
        auto hal = std::make_shared<SimHal>();
        const auto id = hal->add_device({.uid = "s", .name = "S", .channel_mutes = {c.left, c.right}});
        const auto muted = load(hal, id).muted();
        // Checks that the read worked; the line below then compares the value, which would be
        // nullopt if no mute control had been found.
        ASSERT_TRUE(muted);
        EXPECT_EQ(*muted, c.muted) << c.left << c.right;
    }
}

// The right channel matters just when the left is muted. A failure placed on it shows whether it
// was read, and stays in force to the end of the test.
TEST(DeviceMute, RightChannelIsReadOnlyWhenLeftIsMuted) {
    auto hal = std::make_shared<SimHal>();
    const auto id = hal->add_device({.uid = "s", .name = "S", .channel_mutes = {false, true}});
    const Device device = load(hal, id);
    hal->fail(Call::Get, id, kAudioDevicePropertyMute, kParamErr, 2);
    EXPECT_EQ(*device.muted(), false);  // the failing right channel was not read
    // Changes the stored value directly, without a HAL write. With the left channel now muted the
    // right one has to be read, and its failure comes out.
    hal->put_words(id, outp(kAudioDevicePropertyMute, 1), {1}, true);
    EXPECT_EQ(device.muted().error(), Error(kParamErr));
    hal->fail(Call::Get, id, kAudioDevicePropertyMute, kAudioHardwareBadDeviceError, 1);
    // Both channels would fail now. The left channel's status is returned because it is read
    // first.
    EXPECT_EQ(device.muted().error(), Error(kAudioHardwareBadDeviceError));
}

TEST(DeviceMute, MainMuteAndNone) {
    auto hal = std::make_shared<SimHal>();
    const auto main = hal->add_device({.uid = "m", .name = "M", .main_mute = true});
    const auto none = hal->add_device({.uid = "n", .name = "N"});
    EXPECT_EQ(*load(hal, main).muted(), true);
    // As with volume, no mute control reads as nullopt, while setting it below is an error.
    EXPECT_EQ(*load(hal, none).muted(), std::nullopt);
    ASSERT_TRUE(load(hal, main).set_muted(false));
    // Looks at the stored word itself, so the check does not depend on muted() reading back
    // correctly.
    EXPECT_EQ(hal->word_value(main, outp(kAudioDevicePropertyMute)), 0u);
    EXPECT_EQ(load(hal, none).set_muted(true).error().text(), "OSStatus 'unop'");
}

// The value goes to the HAL as it is: limiting it is the caller's, and
// refusing what is out of range the HAL's.
TEST(DeviceSetVolume, WritesTheValueAsItIsWhereTheControlSays) {
    // 1.7 and -0.2 lie outside the usual range of 0 to 1 and must be stored as given. SimHal's
    // write checks the size and not the range, so any limiting by Device would show.
    const struct {
        float requested, written;
    } cases[] = {{1.7f, 1.7f}, {-0.2f, -0.2f}, {0.25f, 0.25f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
    for (const auto& c : cases) {
        auto hal = std::make_shared<SimHal>();
        const auto v = hal->add_device({.uid = "v", .name = "V", .virtual_main_volume = 0.5f});
        const auto m = hal->add_device({.uid = "m", .name = "M", .main_volume = 0.5f});
        // Three channels with a pair of 2 and 3: channel 1 has a control but is outside the pair,
        // so it must keep its 0.5.
        const auto ch = hal->add_device(
            {.uid = "c", .name = "C", .channel_volumes = {0.5f, 0.5f, 0.5f}, .stereo_pair = std::pair{2u, 3u}});
        ASSERT_TRUE(load(hal, v).set_volume(c.requested));
        ASSERT_TRUE(load(hal, m).set_volume(c.requested));
        ASSERT_TRUE(load(hal, ch).set_volume(c.requested));
        // Each control is read back from where SimHal keeps it; float_value would give nullopt for
        // the virtual main volume.
        EXPECT_EQ(hal->service_float_value(v, kVmvc), c.written) << c.requested;
        EXPECT_EQ(hal->float_value(m, outp(kAudioDevicePropertyVolumeScalar)), c.written) << c.requested;
        EXPECT_EQ(hal->float_value(ch, outp(kAudioDevicePropertyVolumeScalar, 1)), 0.5f) << "not in the pair";
        EXPECT_EQ(hal->float_value(ch, outp(kAudioDevicePropertyVolumeScalar, 2)), c.written) << c.requested;
        EXPECT_EQ(hal->float_value(ch, outp(kAudioDevicePropertyVolumeScalar, 3)), c.written) << c.requested;
    }
}

TEST(DeviceSetVolume, NoControlIsUnsupportedAndAFailedLeftChannelStopsTheWrite) {
    auto hal = std::make_shared<SimHal>();
    const auto none = hal->add_device({.uid = "n", .name = "N"});
    const auto set = load(hal, none).set_volume(0.5f);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), "OSStatus 'unop'");

    const auto ch = hal->add_device(stereo("c"));
    const Device device = load(hal, ch);
    // Set after loading, and on element 1 alone, so a write to element 2 would go through and be
    // seen.
    hal->fail(Call::Set, ch, kAudioDevicePropertyVolumeScalar, kAudioHardwareIllegalOperationError, 1);
    EXPECT_EQ(device.set_volume(0.9f).error(), Error(kAudioHardwareIllegalOperationError));
    // Still 0.5, which shows that the right channel was not written after the left one failed.
    EXPECT_EQ(hal->float_value(ch, outp(kAudioDevicePropertyVolumeScalar, 2)), 0.5f);

    // Left set, right failed: the device stays half-changed and says so.
    hal->clear_failures();
    // Now the right channel fails after the left is written. There is no rollback: the left keeps
    // 0.9 while the caller gets the error.
    hal->fail(Call::Set, ch, kAudioDevicePropertyVolumeScalar, kParamErr, 2);
    EXPECT_EQ(device.set_volume(0.9f).error(), Error(kParamErr));
    EXPECT_EQ(hal->float_value(ch, outp(kAudioDevicePropertyVolumeScalar, 1)), 0.9f);

    // The same rule for mute.
    hal->fail(Call::Set, ch, kAudioDevicePropertyMute, kParamErr, 1);
    EXPECT_EQ(device.set_muted(true).error(), Error(kParamErr));
    // The right channel is still unmuted, so the write stopped at the left one.
    EXPECT_EQ(hal->word_value(ch, outp(kAudioDevicePropertyMute, 2)), 0u);
}

TEST(OutputDevices, ListsOnlyLoadableDevicesWithOutputStreamsInOrder) {
    auto hal = std::make_shared<SimHal>();
    hal->add_device(stereo("first"));
    // No output streams leaves an empty stream list, which is how an input-only device looks here.
    hal->add_device({.uid = "microphone", .name = "Mic", .output_streams = 0});
    const auto broken = hal->add_device(stereo("broken"));
    const auto no_streams = hal->add_device(stereo("streams-unreadable"));
    hal->add_device(stereo("last"));
    // Three reasons to be left out are spread among the good devices: no output streams, a name
    // that cannot be read and a stream list whose size cannot be read. None of them may fail the
    // listing as a whole.
    hal->fail(Call::Get, broken, kAudioObjectPropertyName, kParamErr);
    hal->fail(Call::GetSize, no_streams, kAudioDevicePropertyStreams, kAudioHardwareBadObjectError);

    const auto devices = output_devices(hal);
    ASSERT_TRUE(devices);
    std::vector<std::string> uids;
    for (const Device& device : *devices) uids.push_back(device.uid());
    // Comparing vectors checks the order too, which is the one the devices were added in.
    EXPECT_EQ(uids, (std::vector<std::string>{"first", "last"}));

    // Without the device list there is nothing to go through, so this failure, unlike one on a
    // single device, is returned.
    hal->fail(Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioHardwareNotRunningError);
    EXPECT_EQ(output_devices(hal).error(), Error(kAudioHardwareNotRunningError));
}

TEST(GetVec, SizeUnderFourBytesIsEmptyWithoutReading) {
    auto hal = std::make_shared<SimHal>();
    const auto id = hal->add_device(stereo("a"));
    // No words gives a property that exists with size 0, so the size query succeeds and the vector
    // must come back empty.
    hal->put_words(id, glob(fourcc("test")), {});
    hal->fail(Call::Get, id, fourcc("test"), kParamErr);  // a read would fail
    const auto values = get_vec(*hal, id, glob(fourcc("test")));
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());

    hal->put_words(id, glob(fourcc("more")), {7, 8, 9});
    // Three words are 12 bytes, which must come back as three values in the same order.
    EXPECT_EQ(*get_vec(*hal, id, glob(fourcc("more"))), (std::vector<std::uint32_t>{7, 8, 9}));
}

TEST(DefaultOutput, GetAndSet) {
    auto hal = std::make_shared<SimHal>();
    const auto a = hal->add_device(stereo("a"));
    const auto b = hal->add_device(stereo("b"));
    // Puts the default in place directly, so the first reads do not depend on set_default_output
    // working.
    hal->put_default_output(a);
    EXPECT_EQ(*default_output_id(*hal), a);
    EXPECT_EQ(default_output(hal)->uid(), "a");
    ASSERT_TRUE(set_default_output(*hal, b));
    // Reading the default again and loading it shows that the id written was that of b.
    EXPECT_EQ(default_output(hal)->uid(), "b");

    // Get and Set fail with different statuses, so each error can be traced to its own call.
    hal->fail(Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kParamErr);
    EXPECT_EQ(default_output(hal).error().text(), "OSStatus -50");
    hal->fail(Call::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(set_default_output(*hal, a).error().text(), "OSStatus 'nope'");
}

using Registrations = std::vector<SimHal::Registration>;

// The registrations expected while a device is followed. The order counts, because listeners()
// reports them as they were made: the two on the system object first, then volume and mute on the
// device.
Registrations watching(AudioObjectID device) {
    return {{kAudioObjectSystemObject, kDefault},
            {kAudioObjectSystemObject, kDevices},
            {device, kVolumeAny},
            {device, kMuteAny}};
}

// GoogleTest builds a new fixture for each test, so registrations and failures do not carry over.
// hal must stay declared before a and b, since members are initialized in that order and both ids
// come from it.
struct WatcherTest : ::testing::Test {
    std::shared_ptr<SimHal> hal = std::make_shared<SimHal>();
    AudioObjectID a = hal->add_device(stereo("a"));
    AudioObjectID b = hal->add_device(stereo("b"));
    void SetUp() override { hal->put_default_output(a); }
};

TEST_F(WatcherTest, CreateListensToTheSystemAndTheDefaultDeviceAndDropRemovesAll) {
    {
        auto created = Watcher::create(hal);
        ASSERT_TRUE(created) << created.error().text();
        // Device a was made the default in SetUp, and create() follows it without a call to
        // follow().
        EXPECT_EQ(created->first.followed(), a);
        EXPECT_EQ(hal->listeners(), watching(a));
        // Moving the watcher keeps the listeners valid and removes them once.
        Watcher moved(std::move(created->first));
        EXPECT_EQ(hal->listeners(), watching(a));
    }
    // Both the moved watcher and the one it was moved from are gone here, and the four
    // registrations with them.
    EXPECT_TRUE(hal->listeners().empty());
}

// Creating a watcher makes four registrations. Whichever step fails, those already made must be
// taken back: if the fourth fails, three have to be removed.
TEST_F(WatcherTest, FailedCreateLeavesNoListener) {
    const struct {
        const char* what;
        // Each row arms its own failure, either by the number of the AddListener call or by
        // address.
        std::function<void(SimHal&)> break_it;
    } cases[] = {
        {"first system listener", [](SimHal& h) { h.fail_nth(Call::AddListener, 1, kParamErr); }},
        {"second system listener", [](SimHal& h) { h.fail_nth(Call::AddListener, 2, kParamErr); }},
        {"default output read",
         [](SimHal& h) {
             h.fail(Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kParamErr);
         }},
        {"volume listener", [](SimHal& h) { h.fail_nth(Call::AddListener, 3, kParamErr); }},
        {"mute listener", [](SimHal& h) { h.fail_nth(Call::AddListener, 4, kParamErr); }},
    };
    for (const auto& c : cases) {
        // Drops the previous row's failure but not the call counts. The numbers still work, since
        // fail_nth counts from the calls made so far: after one call, n = 2 means the third.
        hal->clear_failures();
        c.break_it(*hal);
        auto created = Watcher::create(hal);
        ASSERT_FALSE(created) << c.what;
        // The rows share one status, so a single check shows that the cause is passed on and not
        // replaced by an error from cleaning up.
        EXPECT_EQ(created.error(), Error(kParamErr)) << c.what;
        EXPECT_TRUE(hal->listeners().empty()) << c.what;
    }
}

TEST_F(WatcherTest, FollowMovesDeviceListenersAndTheSameDeviceChangesNothing) {
    auto created = Watcher::create(hal);
    ASSERT_TRUE(created);
    Watcher& watcher = created->first;

    // Following the same device must not touch the listeners at all.
    hal->fail(Call::AddListener, a, kAudioDevicePropertyVolumeScalar, kParamErr);
    hal->fail(Call::RemoveListener, a, kAudioDevicePropertyVolumeScalar, kParamErr);
    ASSERT_TRUE(watcher.follow(a));
    EXPECT_EQ(hal->listeners(), watching(a));
    hal->clear_failures();

    ASSERT_TRUE(watcher.follow(b));
    EXPECT_EQ(watcher.followed(), b);
    // The system registrations stay at the front, as they are not touched, and nothing is left on
    // a.
    EXPECT_EQ(hal->listeners(), watching(b));

    // A failed follow leaves nothing on the new device and follows nothing.
    hal->fail(Call::AddListener, a, kAudioDevicePropertyMute, kAudioHardwareBadObjectError);
    EXPECT_EQ(watcher.follow(a).error(), Error(kAudioHardwareBadObjectError));
    // The watcher does not return to b: its registrations are gone and no device is followed,
    // while the two on the system object stay.
    EXPECT_EQ(watcher.followed(), std::nullopt);
    EXPECT_EQ(hal->listeners(), (Registrations{{kAudioObjectSystemObject, kDefault},
                                               {kAudioObjectSystemObject, kDevices}}));
    hal->clear_failures();
    // After the failure a can be followed again, so the failed attempt must not have recorded a as
    // the followed device.
    ASSERT_TRUE(watcher.follow(a));
    EXPECT_EQ(hal->listeners(), watching(a));
}

TEST_F(WatcherTest, ListenerSendsOneChangePerKnownAddress) {
    auto created = Watcher::create(hal);
    ASSERT_TRUE(created);
    ChangeReceiver& changes = created->second;
    // The name address is there to be ignored: it matches no registration on the system object.
    hal->fire(kAudioObjectSystemObject, {kDefault, kDevices, glob(kAudioObjectPropertyName)});
    // The wildcard volume registration hears elements 1 and 2 in one call and must send a change
    // for each, so Volume is expected twice.
    hal->fire(a, {outp(kAudioDevicePropertyVolumeScalar, 1), outp(kAudioDevicePropertyVolumeScalar, 2),
                  outp(kAudioDevicePropertyMute), glob(kAudioObjectPropertyName)});
    hal->fire(b, {outp(kAudioDevicePropertyMute)});  // not followed: nobody listens

    std::vector<Change> received;
    for (;;) {
        // Nothing has to be waited for: fire() calls the listeners before it returns, so the
        // changes are already in the channel.
        const auto next = changes.receive_for(0ms);
        if (next.status != ChangeReceiver::Status::Received) {
            // An empty channel must report TimedOut and not Closed, because the watcher still
            // exists.
            EXPECT_EQ(next.status, ChangeReceiver::Status::TimedOut);
            break;
        }
        received.push_back(next.change);
    }
    // The order follows the registrations, then the addresses within each call.
    EXPECT_EQ(received, (std::vector<Change>{Change::DefaultOutput, Change::Devices, Change::Volume, Change::Volume,
                                             Change::Mute}));
}

TEST_F(WatcherTest, WritesThroughTheHalReachTheChannelAndItClosesOnDrop) {
    auto created = Watcher::create(hal);
    ASSERT_TRUE(created);
    // Moved out so that the receiver outlives the watcher destroyed below.
    ChangeReceiver changes = std::move(created->second);
    // This changes the system default but not what the watcher follows, so the mute writes on a
    // next are still heard.
    ASSERT_TRUE(set_default_output(*hal, b));
    ASSERT_TRUE(load(hal, a).set_muted(true));
    {
        // Destroyed at the end of this block, which ends the sending side of the channel.
        const Watcher dropped = std::move(created->first);
    }
    // Changes sent before the drop are still received, then the channel is closed.
    EXPECT_EQ(changes.receive(), Change::DefaultOutput);
    EXPECT_EQ(changes.receive(), Change::Mute);
    EXPECT_EQ(changes.receive(), Change::Mute);  // both channels were written
    // Once the three changes are taken, receive() returns nullopt and does not block, so a loop
    // over it can end.
    EXPECT_EQ(changes.receive(), std::nullopt);
    // The timed form tells a closed channel apart from one that is merely empty, for which it
    // would report TimedOut.
    EXPECT_EQ(changes.receive_for(10ms).status, ChangeReceiver::Status::Closed);
}

}  // namespace
}  // namespace kestrimon_audio
