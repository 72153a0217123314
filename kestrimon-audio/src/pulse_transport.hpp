// How a PulseAudio sink or source is attached, guessed from its driver and
// properties, as a CoreAudio transport type.
#pragma once

#include <cstdint>
#include <string>

namespace kestrimon_audio::support {

struct NodeTraits {
    std::string name = {};    // the sink or source name
    std::string driver = {};  // the module that made it, e.g. "module-null-sink.c"
    std::string bus = {};     // device.bus
    std::string form_factor = {};  // device.form_factor
    std::string api = {};     // device.api
    std::string port = {};    // the active port's name and description
    bool hardware = false;    // PA_SINK_HARDWARE / PA_SOURCE_HARDWARE
};

// Combined sinks are aggregate, RAOP sinks AirPlay, then USB and Bluetooth by
// bus; anything without a bus, not hardware, or a null sink is virtual; then
// HDMI or DisplayPort by the port or name, built-in cards by bus or form
// factor, and unknown otherwise.
std::uint32_t transport_type(const NodeTraits& node);

}  // namespace kestrimon_audio::support
