// The Hal of a PulseAudio server (or PipeWire through pipewire-pulse), over
// libpulse's threaded main loop. Sinks are output devices with one output
// stream each; sources are devices without output streams. Object ids are
// stable for the life of the process per sink or source name; the system
// object is 1. The server is found the way libpulse finds it (PULSE_SERVER,
// else the user's session server); no server is ever spawned.
//
// Properties served:
//   system object: 'dev#' (sinks, then sources), 'dOut' (the default sink,
//     settable with a sink's id)
//   each device: 'uid ' (the sink or source name), 'lnam' (its description),
//     'tran' (a transport type guessed from its properties), 'stm#'
//   each sink, output scope: 'vmvc' through the service calls (the overall
//     volume as a fraction of 100 %, kept balanced when written), 'volm' on
//     channels 1..n, 'mute' on the main element, 'dch2' (front left and right);
//     a volume written outside 0.0 ... 1.0 is refused with kParamErr
//
// Reads are answered from a mirror of the server kept in memory (server
// info, sinks and sources), fed by the server's change subscription, so they
// never wait on the server. A write is one request, answered once the server
// has acknowledged it and the changed state has been read back into the
// mirror; a new default output is waited for (bounded) until the server
// reports it, as PipeWire applies it a moment after acknowledging it.
//
// While no server is reachable every call fails at once with
// kAudioHardwareNotRunningError, and the HAL reconnects in the background
// with a growing pause (50 ms up to 500 ms). A server that does not answer a
// write within the timeout counts as gone too. Listeners hear 'dev#' when a
// sink or source comes, goes or changes its description, 'dOut' when the
// default sink changes, and 'volm' or 'mute' (main element) when a sink's
// volume or mute changes; losing the server and reconnecting to it are
// announced as 'dev#' and 'dOut'.
#pragma once

#include <chrono>
#include <memory>

#include "kestrimon_audio/hal.hpp"

namespace kestrimon_audio {

class PulseHal final : public Hal {
public:
    // Waits up to `timeout` for the first connection, which also bounds
    // every later connection attempt and every write.
    explicit PulseHal(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
    ~PulseHal() override;
    PulseHal(const PulseHal&) = delete;
    PulseHal& operator=(const PulseHal&) = delete;

    OSStatus get_property_data_size(AudioObjectID object, const PropertyAddress& address,
                                    std::uint32_t& size) override;
    OSStatus get_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                               void* data) override;
    OSStatus set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                               const void* data) override;
    bool has_property(AudioObjectID object, const PropertyAddress& address) override;
    OSStatus is_property_settable(AudioObjectID object, const PropertyAddress& address, bool& settable) override;
    OSStatus add_property_listener(AudioObjectID object, const PropertyAddress& address,
                                   PropertyListenerProc listener, void* client_data) override;
    OSStatus remove_property_listener(AudioObjectID object, const PropertyAddress& address,
                                      PropertyListenerProc listener, void* client_data) override;
    bool service_has_property(AudioObjectID object, const PropertyAddress& address) override;
    OSStatus service_is_property_settable(AudioObjectID object, const PropertyAddress& address,
                                          bool& settable) override;
    OSStatus service_get_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t& io_size,
                                       void* data) override;
    OSStatus service_set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                                       const void* data) override;
    // Moves with every update of the mirror, under the mirror's lock.
    std::optional<std::uint64_t> generation() override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrimon_audio
