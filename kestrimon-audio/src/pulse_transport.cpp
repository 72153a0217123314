/*
 * Sorts a sink or source into a CoreAudio transport type through a run of ordered text checks on
 * its traits; the first match returns, so the order decides whenever several would fit.
 */
#include "pulse_transport.hpp"

#include <algorithm>
#include <cctype>

#include "kestrimon_audio/hal.hpp"

namespace kestrimon_audio::support {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string lower(std::string text) {
    // Taking unsigned char keeps tolower() defined for bytes above 127, as found in UTF-8 names.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::uint32_t transport_type(const NodeTraits& node) {
    if (contains(node.driver, "module-combine-sink")) return kAudioDeviceTransportTypeAggregate;
    if (contains(node.driver, "module-raop") || node.api == "raop") return kAudioDeviceTransportTypeAirPlay;
    if (node.bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (node.bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    if (node.bus.empty() || !node.hardware || contains(node.driver, "module-null-sink")) {
        return kAudioDeviceTransportTypeVirtual;
    }
    // Tested before the pci bus because an HDMI output can sit on a pci card: port "HDMI 1" with
    // bus "pci" gives HDMI, not built-in.
    const std::string names = lower(node.port + " " + node.name);
    if (contains(names, "hdmi")) return kAudioDeviceTransportTypeHDMI;
    if (contains(names, "displayport")) return kAudioDeviceTransportTypeDisplayPort;
    if (node.bus == "pci" || node.form_factor == "internal") return kAudioDeviceTransportTypeBuiltIn;
    return kAudioDeviceTransportTypeUnknown;
}

}  // namespace kestrimon_audio::support
