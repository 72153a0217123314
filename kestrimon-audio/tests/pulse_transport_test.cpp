/*
 * Feeds a table of made-up audio nodes through transport_type, transport_from_type and
 * transport_name, and compares the name that comes out with the expected one. The cases mix
 * driver, bus, port and node name so that several clues compete in one node.
 */
#include "pulse_transport.hpp"

#include <gtest/gtest.h>

#include "kestrimon_audio/device.hpp"

namespace kestrimon_audio::support {
namespace {

// A misleading clue must lose: the null sink stays virtual though its name is "hdmi_out", and also
// when it claims a PCI bus and hardware. The HDMI case carries "DisplayPort" in its port text and
// must still give "hdmi".
TEST(PulseTransport, DriverAndPropertiesGiveTheTransport) {
    const struct {
        const char* what;
        // Fields a case leaves out keep their defaults, so "not hardware" and "no bus" test
        // exactly the absence of that one trait.
        NodeTraits node;
        const char* transport;
    } cases[] = {
        {"internal card", {.name = "alsa_output.pci-0000_00_1f.3.analog-stereo", .driver = "module-alsa-card.c",
                           .bus = "pci", .port = "analog-output-speaker Speakers", .hardware = true}, "builtin"},
        {"internal by form factor", {.name = "alsa_output.platform-sound.stereo", .driver = "module-alsa-card.c",
                                     .bus = "platform", .form_factor = "internal", .hardware = true}, "builtin"},
        {"HDMI port of a PCI card", {.name = "alsa_output.pci-0000_01_00.1.hdmi-stereo", .driver = "module-alsa-card.c",
                                     .bus = "pci", .port = "hdmi-output-0 HDMI / DisplayPort", .hardware = true}, "hdmi"},
        {"DisplayPort by name", {.name = "alsa_output.pci-0000_01_00.1.DisplayPort-1", .driver = "PipeWire",
                                 .bus = "pci", .hardware = true}, "displayport"},
        {"USB headset", {.name = "alsa_output.usb-Logitech_G435-00.analog-stereo", .driver = "module-alsa-card.c",
                         .bus = "usb", .form_factor = "headset", .hardware = true}, "usb"},
        {"Bluetooth", {.name = "bluez_sink.00_11_22_33_44_55.a2dp_sink", .driver = "module-bluez5-device.c",
                       .bus = "bluetooth", .hardware = true}, "bluetooth"},
        {"combined", {.name = "combined", .driver = "module-combine-sink.c"}, "aggregate"},
        {"RAOP module", {.name = "raop_output.living-room", .driver = "module-raop-sink.c"}, "airplay"},
        {"RAOP api", {.name = "raop_sink.living-room", .driver = "PipeWire", .api = "raop"}, "airplay"},
        {"null sink", {.name = "hdmi_out", .driver = "module-null-sink.c"}, "virtual"},
        {"null sink claiming a bus", {.name = "x", .driver = "module-null-sink.c", .bus = "pci", .hardware = true},
         "virtual"},
        {"no bus", {.name = "echo-cancel-sink", .driver = "module-echo-cancel.c", .hardware = true}, "virtual"},
        {"not hardware", {.name = "tunnel.host.sink", .driver = "module-tunnel-sink-new.c", .bus = "pci"}, "virtual"},
        {"some other bus", {.name = "alsa_output.firewire", .driver = "module-alsa-card.c", .bus = "firewire",
                            .hardware = true}, "other"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong case, labelled
    // by its `what`.
    for (const auto& c : cases) {
        EXPECT_EQ(transport_name(transport_from_type(transport_type(c.node))), c.transport) << c.what;
    }
}

}  // namespace
}  // namespace kestrimon_audio::support
