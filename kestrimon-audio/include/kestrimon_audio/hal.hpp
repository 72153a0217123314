// The audio hardware abstraction the device layer talks to: property calls
// on audio objects, addressed by (selector, scope, element), with statuses
// and listeners in the style of the CoreAudio AudioObject and
// AudioHardwareService calls. The device layer above never sees how a HAL
// reaches the sound system; PulseHal (pulse_hal.hpp) talks to a PulseAudio
// server and SimHal (sim_hal.hpp) keeps simulated devices in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrimon_audio {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using PropertySelector = std::uint32_t;
using PropertyScope = std::uint32_t;
using PropertyElement = std::uint32_t;

// A four-character code as one big-endian 32-bit value: fourcc("dev#").
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct PropertyAddress {
    PropertySelector selector = 0;
    PropertyScope scope = 0;
    PropertyElement element = 0;

    bool operator==(const PropertyAddress&) const = default;
};

// Statuses. 0 is success; the others are CoreAudio's own values.
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourcc("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourcc("unop"));

// Objects, scopes and elements.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr PropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr PropertyScope kAudioDevicePropertyScopeOutput = fourcc("outp");
inline constexpr PropertyScope kAudioObjectPropertyScopeWildcard = fourcc("****");
inline constexpr PropertySelector kAudioObjectPropertySelectorWildcard = fourcc("****");
inline constexpr PropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr PropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

// Selectors.
inline constexpr PropertySelector kAudioHardwarePropertyDevices = fourcc("dev#");
inline constexpr PropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
inline constexpr PropertySelector kAudioDevicePropertyStreams = fourcc("stm#");
inline constexpr PropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");
inline constexpr PropertySelector kAudioObjectPropertyName = fourcc("lnam");
inline constexpr PropertySelector kAudioDevicePropertyTransportType = fourcc("tran");
inline constexpr PropertySelector kAudioHardwareServiceDeviceProperty_VirtualMainVolume = fourcc("vmvc");
inline constexpr PropertySelector kAudioDevicePropertyVolumeScalar = fourcc("volm");
inline constexpr PropertySelector kAudioDevicePropertyMute = fourcc("mute");
inline constexpr PropertySelector kAudioDevicePropertyPreferredChannelsForStereo = fourcc("dch2");

// Transport types ('tran' values).
inline constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourcc("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourcc("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourcc("blea");
inline constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourcc("hdmi");
inline constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourcc("dprt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAirPlay = fourcc("airp");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourcc("grup");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAutoAggregate = fourcc("fgrp");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourcc("virt");

// Called by a HAL when properties of an object changed, on a thread of the
// HAL's own, with the changed addresses. It must not call back into the HAL.
using PropertyListenerProc = OSStatus (*)(AudioObjectID object, std::uint32_t address_count,
                                          const PropertyAddress* addresses, void* client_data);

// String properties ('uid ', 'lnam') are read as one StringRef (pointer
// sized): a string the HAL allocates with new and hands over, which the
// caller owns and deletes, as CoreAudio callers release a CFString. A HAL may
// hand back a null StringRef.
using StringRef = std::string*;

// The property calls. Every call is thread-safe. Sizes are in bytes; for a
// get, io_size holds the buffer's size on entry and the bytes written on
// return. Listener matching follows CoreAudio: a listener added for an
// address with a wildcard selector, scope or element hears every change that
// matches the other parts.
class Hal {
public:
    virtual ~Hal() = default;

    virtual OSStatus get_property_data_size(AudioObjectID object, const PropertyAddress& address,
                                            std::uint32_t& size) = 0;
    virtual OSStatus get_property_data(AudioObjectID object, const PropertyAddress& address,
                                       std::uint32_t& io_size, void* data) = 0;
    virtual OSStatus set_property_data(AudioObjectID object, const PropertyAddress& address, std::uint32_t size,
                                       const void* data) = 0;
    virtual bool has_property(AudioObjectID object, const PropertyAddress& address) = 0;
    virtual OSStatus is_property_settable(AudioObjectID object, const PropertyAddress& address,
                                          bool& settable) = 0;
    virtual OSStatus add_property_listener(AudioObjectID object, const PropertyAddress& address,
                                           PropertyListenerProc listener, void* client_data) = 0;
    // Once this returns, the listener is not running and will not be called
    // again for this registration.
    virtual OSStatus remove_property_listener(AudioObjectID object, const PropertyAddress& address,
                                              PropertyListenerProc listener, void* client_data) = 0;

    // The hardware-service variants, which serve the virtual main volume.
    virtual bool service_has_property(AudioObjectID object, const PropertyAddress& address) = 0;
    virtual OSStatus service_is_property_settable(AudioObjectID object, const PropertyAddress& address,
                                                  bool& settable) = 0;
    virtual OSStatus service_get_property_data(AudioObjectID object, const PropertyAddress& address,
                                               std::uint32_t& io_size, void* data) = 0;
    virtual OSStatus service_set_property_data(AudioObjectID object, const PropertyAddress& address,
                                               std::uint32_t size, const void* data) = 0;

    // Not a CoreAudio call: a count that moves with every change of what the
    // property calls answer, before any read can see the change. A reader
    // that finds the same count before and after its reads saw the state of
    // that count, and may keep what it made of them until the count moves.
    // Nothing when the HAL keeps no count (then nothing read may be kept).
    virtual std::optional<std::uint64_t> generation() { return std::nullopt; }
};

}  // namespace kestrimon_audio
